// Fixtures of the exchange-stage tests: hand-made low-level programs of F32 (or F16) shards on a
// few tiles with a hand-made placement, so that chunk boundaries and addresses can be worked
// out by hand.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "support/low_program_builder.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange {

// Failed comparisons show transfers in their derived form.
inline void PrintTo(const PendingTransfer& transfer, std::ostream* out) {
  *out << tavix_platform::render(transfer);
}

} // namespace tavix_codegen::exchange

namespace tavix_codegen::exchange::testing {

inline const mid::ElementOrder ROW_MAJOR = mid::element_order::RowMajor{};
inline const mid::Precision F32 = mid::precision::F32{};
inline const mid::Precision F16 = mid::precision::F16{};

// Blocks of row_block x column_block elements, stored block after block.
inline mid::ElementOrder block_major(std::uint16_t row_block, std::uint16_t column_block) {
  return mid::element_order::BlockMajor{
      mid::block_major_order::Matrix{.row_block = row_block, .column_block = column_block}};
}

struct ShardSpec {
  std::uint16_t tile = 0;
  // Elements per axis; the shard covers [0, width) on each.
  std::vector<std::uint32_t> widths;
  // Absent for an unplaced shard.
  std::optional<std::uint32_t> address;
  mid::ElementOrder order = ROW_MAJOR;
  mid::Precision precision = F32;
  low::ShardDefinition definition = low::shard_definition::Staging{};
};

struct ProgramBuilder : test_support::LowProgramBuilder {
  place::Placement placement;

  explicit ProgramBuilder(std::uint16_t tile_count) : LowProgramBuilder(tile_count) {}

  low::LowShardId shard(ShardSpec spec) {
    std::vector<low::ShardExtent> extents;
    for (std::size_t axis = 0; axis < spec.widths.size(); ++axis)
      extents.push_back(low::ShardExtent{.axis = static_cast<std::uint16_t>(axis),
                                         .start = 0,
                                         .logical_end = spec.widths[axis],
                                         .physical_end = spec.widths[axis]});
    const low::LowShardId id =
        add_shard(low::LowShard{.tile = spec.tile,
                                .tensor_type = mid::TensorType::create(
                                    graph::TensorShape(spec.widths), spec.precision,
                                    mid::Layout{.order = spec.order,
                                                .tiling = mid::TensorTiling::replicated(1),
                                                .memory_class = mid::MemoryClass::Tavix21Standard}),
                                .extents = std::move(extents),
                                .definition = spec.definition});
    if (spec.address)
      placement.shard_addresses[id] = *spec.address;
    return id;
  }

  void phase(std::vector<low::LogicalExchange> transfers) {
    add_phase(low::WorkProvenance{}, std::move(transfers));
  }
};

// The box [start, end) per axis, without padding.
inline low::ShardView view(low::LowShardId shard,
                           std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> boxes) {
  low::ShardView result{.shard = shard, .extents = {}};
  std::uint16_t axis = 0;
  for (const auto& [start, end] : boxes)
    result.extents.push_back(
        low::ShardExtent{.axis = axis++, .start = start, .logical_end = end, .physical_end = end});
  return result;
}

inline low::LogicalExchange exchange(low::ShardView source,
                                     std::vector<low::ShardView> destinations,
                                     low::ExchangeOrder order = low::ExchangeOrder::Semantic) {
  return low::LogicalExchange{
      .source = std::move(source), .destinations = std::move(destinations), .order = order};
}

} // namespace tavix_codegen::exchange::testing
