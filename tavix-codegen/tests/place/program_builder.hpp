// Hand-made low-level programs for the placement tests: one-axis F8E4M3 shards, so a shard of
// n elements holds exactly n bytes, and work appended to a tile's list or to a repeat body.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/place/placement_error.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::place::testing {

inline constexpr mid::MemoryClass STANDARD = mid::MemoryClass::Tavix21Standard;
inline constexpr mid::MemoryClass INTERLEAVED = mid::MemoryClass::Tavix21Interleaved;

inline low::KernelRequirements
operator_requirements(std::vector<mid::OperandRequirement> inputs = {},
                      mid::OperandRequirement output = {},
                      std::vector<mid::MemoryRelation> relations = {}) {
  return low::kernel_requirements::Operator{mid::OperatorRequirements{
      .inputs = std::move(inputs),
      .output = std::move(output),
      .output_aliasing = mid::output_aliasing::Fresh{},
      .memory_relations = std::move(relations),
  }};
}

inline mid::OperandRequirement aligned(std::uint32_t alignment, std::uint32_t access_tail = 0) {
  mid::OperandRequirement requirement;
  requirement.alignment = alignment;
  requirement.access_tail_bytes = access_tail;
  return requirement;
}

struct ProgramBuilder {
  low::LowProgram program;

  explicit ProgramBuilder(std::uint16_t tiles) {
    program.tile_count = tiles;
    for (std::uint16_t tile = 0; tile < tiles; ++tile)
      program.tiles.push_back(low::TileWorkList{.tile = tile, .work = {}});
  }

  low::TileWorkList& tile(std::uint16_t tile) { return program.tiles[tile]; }

  low::LowShardId shard(std::uint16_t tile, std::uint32_t bytes,
                        mid::MemoryClass memory_class = STANDARD,
                        low::ShardDefinition definition = low::shard_definition::Staging{}) {
    mid::Layout layout = mid::Layout::row_sharded(program.tile_count);
    layout.memory_class = memory_class;
    const auto id = low::LowShardId::from_index(static_cast<std::uint32_t>(program.shards.size()));
    program.shards.push_back(low::LowShard{
        .id = id,
        .tile = tile,
        .tensor_type =
            mid::TensorType::create(graph::TensorShape{bytes}, mid::precision::F8E4M3{}, layout),
        .extents = {low::ShardExtent{
            .axis = 0, .start = 0, .logical_end = bytes, .physical_end = bytes}},
        .definition = std::move(definition),
    });
    return id;
  }

  low::ShardView view(low::LowShardId shard) const {
    return low::ShardView{.shard = shard, .extents = program.shards[shard.index()].extents};
  }

  // A kernel run reading each input as one view and writing `output`.
  void kernel(low::TileWorkList& list, const std::vector<low::LowShardId>& inputs,
              low::LowShardId output,
              low::KernelRequirements requirements = operator_requirements()) {
    std::vector<low::KernelOperand> operands;
    for (const low::LowShardId input : inputs)
      operands.push_back(low::KernelOperand{.views = {view(input)}});
    program.kernel_runs.push_back(low::KernelRun::create(
        low::WorkProvenance{
            .operation = {}, .value = {}, .reason = low::work_reason::OperatorKernel{}},
        low::tile_kernel::Planned{mid::tile_kernel_spec::Gelu{}}, std::move(operands), view(output),
        std::move(requirements)));
    list.work.push_back(low::tile_work::Kernel{
        low::KernelRunId::from_index(static_cast<std::uint32_t>(program.kernel_runs.size() - 1))});
  }

  void copy(low::TileWorkList& list, low::LowShardId source, low::LowShardId destination) {
    program.local_copies.push_back(
        low::LocalCopy{.source = source,
                       .source_offset = 0,
                       .destination = destination,
                       .destination_offset = 0,
                       .bytes = 4,
                       .pattern = low::local_copy_pattern::Contiguous{}});
    list.work.push_back(low::tile_work::LocalCopy{
        low::LocalCopyId::from_index(static_cast<std::uint32_t>(program.local_copies.size() - 1))});
  }

  void checkpoint(low::TileWorkList& list) {
    list.work.push_back(low::tile_work::Checkpoint{graph::OperationId{0}, 0});
  }

  // One phase of whole-shard transfers, entered in every tile's list.
  void
  exchange(const std::vector<std::pair<low::LowShardId, std::vector<low::LowShardId>>>& transfers) {
    const auto id = low::ExchangePhaseId::from_index(
        static_cast<std::uint32_t>(program.exchange_phases.size()));
    low::ExchangePhase phase{
        .id = id,
        .provenance = {.operation = {}, .value = {}, .reason = low::work_reason::OperatorInputs{}},
        .transfers = {}};
    for (const auto& [source, destinations] : transfers) {
      low::LogicalExchange transfer{.source = view(source), .destinations = {}, .order = {}};
      for (const low::LowShardId destination : destinations)
        transfer.destinations.push_back(view(destination));
      phase.transfers.push_back(std::move(transfer));
    }
    program.exchange_phases.push_back(std::move(phase));
    for (low::TileWorkList& list : program.tiles)
      list.work.push_back(low::tile_work::Exchange{id});
  }

  // Appends the run (its body already filled) to `list`.
  void repeat(low::TileWorkList& list, low::RepeatRun run) {
    program.repeat_runs.push_back(std::move(run));
    list.work.push_back(low::tile_work::Repeat{
        low::RepeatRunId::from_index(static_cast<std::uint32_t>(program.repeat_runs.size() - 1))});
  }

  static low::RepeatRun repeat_on(std::uint16_t tile) {
    low::RepeatRun run;
    run.provenance = {.operation = {}, .value = {}, .reason = low::work_reason::Repeat{}};
    run.count = 2;
    run.body.tile = tile;
    return run;
  }

  void output(std::vector<low::LowShardId> shards) {
    program.outputs.push_back(
        low::LowValue{.value = mid::MidValueId::from_index(0), .shards = std::move(shards)});
  }

  void input(std::vector<low::LowShardId> shards) {
    program.inputs.push_back(low::LowInput{.name = "input",
                                           .kind = graph::GraphInputKind::Host,
                                           .value = mid::MidValueId::from_index(0),
                                           .shards = std::move(shards)});
  }
};

// The error of a failed result rendered, or "ok", so a mismatch shows both sides.
template <typename T> std::string outcome(const std::expected<T, PlacementError>& result) {
  if (result)
    return "ok";
  return tavix_platform::render(result.error());
}

inline std::string error_text(const PlacementError& error) {
  return tavix_platform::render(error);
}

} // namespace tavix_codegen::place::testing
