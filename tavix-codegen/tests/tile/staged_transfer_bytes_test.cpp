// Planned roads whose part-word transfers go through compact buffers, followed byte by byte
// in placed tile memory: every byte of a value's shards, and every byte a kernel writes, is
// labelled with its element's logical coordinates, the tiles' local copies and the exchange
// stage's own chunks move the labels in program order, and every byte a copy out of a compact
// buffer writes must carry the coordinates of the element the destination stores there.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_codegen/exchange/transfer_preparation.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/render.hpp"
#include "tile/cases/road.hpp"
#include "tile/road_graphs.hpp"

namespace tavix_codegen::tile {
namespace {

// Where a byte came from: the value, its element's row-major index in the value's shape and
// the byte within the element. Zero for a byte no value shard held.
struct Label {
  std::uint32_t value = 0;
  std::uint32_t element = 0;
  std::uint32_t byte = 0;

  bool operator==(const Label&) const = default;
};

// The label every byte of the shard's storage would carry if it held the shard's own elements;
// nothing for padding.
std::vector<std::optional<Label>> own_labels(const low::LowShard& shard, std::uint32_t value) {
  const std::uint32_t size =
      static_cast<std::uint32_t>(mid::precision::bytes(shard.tensor_type.format.precision));
  const low::ShardView whole{.shard = shard.id, .extents = shard.extents};
  std::vector<std::optional<Label>> labels(storage::shard_storage_bytes(shard).value());
  const std::vector<std::uint32_t>& dimensions = shard.tensor_type.shape.dimensions;
  std::vector<std::uint32_t> coordinates;
  for (const low::ShardExtent& extent : shard.extents)
    coordinates.push_back(extent.start);
  const std::vector<storage::ByteSpan> spans =
      storage::logical_view_byte_spans(shard, whole).value();
  for (const storage::ByteSpan& span : spans)
    for (std::uint32_t offset = span.offset; offset < span.offset + span.bytes; offset += size) {
      bool inside = true;
      std::uint32_t element = 0;
      for (std::size_t axis = 0; axis < coordinates.size(); ++axis) {
        inside = inside && coordinates[axis] < shard.extents[axis].logical_end;
        element = element * dimensions[axis] + coordinates[axis];
      }
      for (std::uint32_t byte = 0; byte < size && inside; ++byte)
        labels[offset + byte] = Label{.value = value, .element = element, .byte = byte};
      // The next element in row-major order of the shard's box.
      for (std::size_t axis = coordinates.size(); axis-- > 0;) {
        if (++coordinates[axis] < shard.extents[axis].physical_end)
          break;
        coordinates[axis] = shard.extents[axis].start;
      }
    }
  return labels;
}

// Leading axes of one element leave every element's row-major index as it is.
std::vector<std::uint32_t> without_unit_axes(const graph::TensorShape& shape) {
  auto first = shape.dimensions.begin();
  while (first != shape.dimensions.end() && *first == 1)
    ++first;
  return {first, shape.dimensions.end()};
}

struct TileMemory {
  const low::LowProgram& program;
  const place::Placement& placement;
  // Indexed by tile address.
  std::vector<std::vector<Label>> tiles;
  std::uint64_t checked = 0;

  std::uint32_t address(low::LowShardId shard, std::uint32_t offset) const {
    return placement.shard_addresses.at(shard) + offset;
  }

  // A kernel writes the elements of its output view, each at its own place.
  void run(const low::KernelRun& run) {
    const low::LowShard& output = program.shards[run.output.shard.index()];
    const std::vector<std::optional<Label>> labels = own_labels(output, output.id.index() + 1);
    const std::vector<storage::ByteSpan> spans =
        storage::view_byte_spans(output, run.output).value();
    for (const storage::ByteSpan& span : spans)
      for (std::uint32_t offset = span.offset; offset < span.offset + span.bytes; ++offset)
        tiles.at(output.tile).at(address(output.id, offset)) = labels[offset].value_or(Label{});
  }

  // Moves the copy's bytes; bytes that leave a compact buffer must land where the destination
  // keeps the same element of the same value's shape.
  void copy(const low::LocalCopy& copy) {
    const low::LowShard& source = program.shards[copy.source.index()];
    const low::LowShard& destination = program.shards[copy.destination.index()];
    const bool from_compact =
        source.tensor_type.shape.rank() == 1 &&
        std::holds_alternative<low::shard_definition::ExchangeStaging>(source.definition);
    std::vector<std::optional<Label>> expected;
    if (from_compact)
      expected = own_labels(destination, 0);
    const auto* strided = std::get_if<low::local_copy_pattern::Strided>(&copy.pattern);
    const std::uint32_t rows = strided ? strided->rows : 1;
    const std::uint32_t row_bytes = strided ? strided->row_bytes : copy.bytes;
    std::vector<Label>& memory = tiles.at(source.tile);
    for (std::uint32_t row = 0; row < rows; ++row)
      for (std::uint32_t byte = 0; byte < row_bytes; ++byte) {
        const std::uint32_t from =
            copy.source_offset + row * (strided ? strided->source_stride : 0) + byte;
        const std::uint32_t to =
            copy.destination_offset + row * (strided ? strided->destination_stride : 0) + byte;
        const Label label = memory.at(address(copy.source, from));
        memory.at(address(copy.destination, to)) = label;
        if (!from_compact)
          continue;
        ++checked;
        ASSERT_TRUE(expected.at(to).has_value()) << "a compact copy writes padding at byte " << to
                                                 << " of shard " << destination.id.index();
        ASSERT_NE(label.value, 0u) << "byte " << to << " of shard " << destination.id.index()
                                   << " receives a byte no value held";
        const low::LowShard& origin = program.shards[label.value - 1];
        ASSERT_EQ(without_unit_axes(origin.tensor_type.shape),
                  without_unit_axes(destination.tensor_type.shape))
            << tavix_platform::render(origin.tensor_type.shape) << " into "
            << tavix_platform::render(destination.tensor_type.shape);
        ASSERT_EQ(label.element, expected.at(to)->element)
            << "byte " << to << " of shard " << destination.id.index() << " from shard "
            << label.value - 1;
        ASSERT_EQ(label.byte, expected.at(to)->byte);
      }
  }
};

// The bytes that copies out of compact buffers checked; fails the test on a misplaced byte.
std::uint64_t follow_staged_bytes(const graph::ComputeGraph& graph,
                                  const mid::PipelineConfig& config) {
  const auto road = tests::take_the_road(graph, config, {.last_stage = tests::RoadStage::Place});
  if (!road) {
    ADD_FAILURE() << tests::describe(road.error());
    return 0;
  }
  const low::LowProgram& program = road->low;

  // Shards without storage are not placed.
  std::vector<std::uint32_t> memory_ends(program.tile_count, 0);
  for (const auto& [shard, address] : road->placement.shard_addresses)
    memory_ends[program.shards[shard.index()].tile] =
        std::max(memory_ends[program.shards[shard.index()].tile],
                 address + storage::shard_storage_bytes(program.shards[shard.index()]).value());
  TileMemory memory{.program = program, .placement = road->placement, .tiles = {}};
  for (const std::uint32_t end : memory_ends)
    memory.tiles.emplace_back(end);
  for (const low::LowShard& shard : program.shards) {
    if (!std::holds_alternative<low::shard_definition::Value>(shard.definition) ||
        !road->placement.shard_addresses.contains(shard.id))
      continue;
    // Labels name the shard (plus one); its shape is the value's.
    const std::vector<std::optional<Label>> labels = own_labels(shard, shard.id.index() + 1);
    for (std::uint32_t offset = 0; offset < labels.size(); ++offset)
      if (labels[offset])
        memory.tiles[shard.tile].at(memory.address(shard.id, offset)) = *labels[offset];
  }

  // Each tile runs its copies up to the next phase, then the phase moves the exchange stage's
  // chunks; kernels leave the labels where they are.
  std::vector<std::size_t> next_step(program.tile_count, 0);
  const auto run_copies_until = [&](std::optional<low::ExchangePhaseId> phase) {
    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile) {
      const auto& work = program.tiles[tile].work;
      for (; next_step[tile] < work.size(); ++next_step[tile]) {
        if (const auto exchange = work[next_step[tile]].get_if<low::tile_work::Exchange>()) {
          if (phase && exchange->phase == *phase) {
            ++next_step[tile];
            break;
          }
          continue;
        }
        if (const auto copy = work[next_step[tile]].get_if<low::tile_work::LocalCopy>())
          memory.copy(program.local_copies[copy->copy.index()]);
        if (const auto kernel = work[next_step[tile]].get_if<low::tile_work::Kernel>())
          memory.run(program.kernel_runs[kernel->run.index()]);
        if (::testing::Test::HasFatalFailure())
          return;
      }
    }
  };
  for (const low::ExchangePhase& phase : program.exchange_phases) {
    run_copies_until(phase.id);
    if (::testing::Test::HasFatalFailure())
      return memory.checked;
    for (const low::LogicalExchange& transfer : phase.transfers) {
      const auto chunks = exchange::prepare_transfer(program, road->placement, transfer);
      if (!chunks) {
        ADD_FAILURE() << tavix_platform::render(chunks.error());
        return memory.checked;
      }
      for (const exchange::PendingTransfer& chunk : *chunks)
        for (const exchange::TransferDestination& destination : chunk.destinations)
          for (std::uint32_t byte = 0; byte < chunk.words * 4; ++byte)
            memory.tiles[destination.tile].at(destination.address + byte) =
                memory.tiles[chunk.source].at(chunk.source_address + byte);
    }
  }
  run_copies_until(std::nullopt);
  return memory.checked;
}

TEST(StagedTransferBytes, EveryStagedByteReachesTheElementItsDestinationReads) {
  struct Case {
    std::string name;
    graph::ComputeGraph graph;
    std::uint16_t tiles = 0;
  };
  const std::vector<Case> cases = {
      {"slices of part words on 6 tiles", testing::part_word_slices_block(), 6},
      {"5 rows, hidden width 71, on 8 tiles", testing::feed_forward(5, 16, 71), 8},
      {"6 rows, hidden width 15, on 4 tiles", testing::feed_forward(6, 48, 15), 4},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_GT(follow_staged_bytes(each.graph, testing::automatic_f16(each.graph, each.tiles)), 0u);
  }
}

// Payloads that end inside a word are padded to the word; the roads that carried them once
// stopped at the exchange stage with `UnalignedPayload`.
TEST(StagedTransferBytes, OddPayloadsTakeTheWholeRoad) {
  for (const auto& [rows, inner, hidden, tiles] :
       std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t>>{
           {5, 16, 71, 8}, {8, 32, 49, 6}, {6, 48, 15, 4}, {6, 64, 1, 5}}) {
    const graph::ComputeGraph graph = testing::feed_forward(rows, inner, hidden);
    const auto road = tests::take_the_road(graph, testing::automatic_f16(graph, tiles));
    EXPECT_TRUE(road.has_value()) << rows << " rows, inner " << inner << ", hidden " << hidden
                                  << " on " << tiles
                                  << " tiles: " << (road ? "" : tests::describe(road.error()));
  }
}

} // namespace
} // namespace tavix_codegen::tile
