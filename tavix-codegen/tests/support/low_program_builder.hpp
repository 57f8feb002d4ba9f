// A low-level program written by hand, the common ground of the tests of the stages that consume
// one (placement, kernel planning, exchange and tile lowering): each unit's builder extends it
// with the shards, kernels and phases its tests need.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/layout.hpp"

namespace tavix_codegen::test_support {

// Work done for no operation or value in particular, for `reason`.
inline low::WorkProvenance provenance(low::WorkReason reason = low::work_reason::OperatorKernel{}) {
  return {.operation = {}, .value = {}, .reason = std::move(reason)};
}

// Row-major on one tile.
inline mid::Layout row_major() {
  return mid::Layout::row_sharded(1);
}

// A program of `tiles` empty work lists. Each `add_` appends a record under the next id and
// returns the id, or the work item that runs the record for a caller to place in a list.
struct LowProgramBuilder {
  low::LowProgram program;

  explicit LowProgramBuilder(std::uint16_t tiles) {
    program.tile_count = tiles;
    for (std::uint16_t tile = 0; tile < tiles; ++tile)
      program.tiles.push_back(low::TileWorkList{.tile = tile, .work = {}});
  }

  low::TileWorkList& tile(std::uint16_t tile) { return program.tiles[tile]; }

  // The shard with its `id` set.
  low::LowShardId add_shard(low::LowShard shard) {
    shard.id = low::LowShardId::from_index(static_cast<std::uint32_t>(program.shards.size()));
    program.shards.push_back(std::move(shard));
    return program.shards.back().id;
  }

  // The whole shard.
  low::ShardView view(low::LowShardId shard) const {
    return low::ShardView{.shard = shard, .extents = program.shards[shard.index()].extents};
  }

  low::TileWork add_kernel_run(low::KernelRun run) {
    program.kernel_runs.push_back(std::move(run));
    return low::tile_work::Kernel{
        low::KernelRunId::from_index(static_cast<std::uint32_t>(program.kernel_runs.size() - 1))};
  }

  low::TileWork add_local_copy(low::LocalCopy copy) {
    program.local_copies.push_back(std::move(copy));
    return low::tile_work::LocalCopy{
        low::LocalCopyId::from_index(static_cast<std::uint32_t>(program.local_copies.size() - 1))};
  }

  low::TileWork add_repeat(low::RepeatRun run) {
    program.repeat_runs.push_back(std::move(run));
    return low::tile_work::Repeat{
        low::RepeatRunId::from_index(static_cast<std::uint32_t>(program.repeat_runs.size() - 1))};
  }

  // A phase with its `id` set; no tile's list waits for it yet.
  low::ExchangePhaseId add_phase(low::WorkProvenance provenance,
                                 std::vector<low::LogicalExchange> transfers) {
    const auto id = low::ExchangePhaseId::from_index(
        static_cast<std::uint32_t>(program.exchange_phases.size()));
    program.exchange_phases.push_back(low::ExchangePhase{
        .id = id, .provenance = std::move(provenance), .transfers = std::move(transfers)});
    return id;
  }
};

} // namespace tavix_codegen::test_support
