// Lifetimes: every use of a shard is an event on the tile whose work uses it, counted per tile
// from 1 along the work list. A repeat keeps its binding shards live across all its
// iterations; what the body alone uses lives only between its uses.
#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "place/placement_steps.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/parallel_map.hpp"

namespace tavix_codegen::place {

namespace {

// The shards that one exchange phase touches on each tile, in transfer order (source before
// destinations). Every phase is in every tile's work, so walking all transfers per tile would
// cost tiles x transfers; this index is built once.
struct PhaseTouches {
  // (tile, shard index), grouped by tile in ascending order.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> touches;

  [[nodiscard]] std::span<const std::pair<std::uint16_t, std::uint32_t>>
  on_tile(std::uint16_t tile) const {
    const auto [begin, end] =
        std::ranges::equal_range(touches, tile, {}, [](const auto& touch) { return touch.first; });
    return {begin, end};
  }
};

// One tile's walk over its work.
struct LifetimeWalk {
  const low::LowProgram& program;
  std::span<const PhaseTouches> phases;
  ShardUpdates<Lifetime> lifetimes;

  void touch(low::LowShardId shard, std::uint32_t event) { lifetimes[shard].touch(event); }

  void touch_repeat_bindings(const low::RepeatRun& run, std::uint32_t event) {
    for (const low::RepeatCarried& carried : run.carried)
      for (const low::LowShardId shard :
           {carried.initial, carried.argument, carried.yielded, carried.result})
        touch(shard, event);
    for (const low::RepeatInvariant& invariant : run.invariants) {
      touch(invariant.input, event);
      touch(invariant.argument, event);
    }
    for (const low::RepeatIterated& iterated : run.iterated) {
      for (const low::LowShardId input : iterated.inputs)
        touch(input, event);
      touch(iterated.argument, event);
    }
  }

  // Touches the item's shards at `counter` and moves the counter past the item.
  void touch_work(const low::TileWorkRef& work, std::uint16_t tile, std::uint32_t& counter) {
    const auto next = [](std::uint32_t event) {
      return tavix_platform::saturating_add<std::uint32_t>(event, 1);
    };
    if (const auto* repeat = std::get_if<low::tile_work_ref::Repeat>(&work)) {
      touch_repeat_bindings(repeat->run, counter);
      counter = next(counter);
      for (const low::TileWorkRef& body_work : program.work(repeat->run.body))
        touch_work(body_work, tile, counter);
      const std::uint32_t end = counter;
      touch_repeat_bindings(repeat->run, end);
      counter = next(end);
      return;
    }
    if (const auto* kernel = std::get_if<low::tile_work_ref::Kernel>(&work)) {
      for (const low::KernelOperand& operand : kernel->run.inputs)
        for (const low::ShardView& view : operand.views)
          touch(view.shard, counter);
      touch(kernel->run.output.shard, counter);
    } else if (const auto* copy = std::get_if<low::tile_work_ref::LocalCopy>(&work)) {
      touch(copy->copy.source, counter);
      touch(copy->copy.destination, counter);
    } else if (const auto* exchange = std::get_if<low::tile_work_ref::Exchange>(&work)) {
      for (const auto& [on_tile, shard] : phases[exchange->phase.index()].on_tile(tile))
        touch(low::LowShardId::from_index(shard), counter);
    }
    counter = next(counter);
  }
};

// Phases are indexed independently of each other.
std::vector<PhaseTouches> index_phase_touches(const low::LowProgram& program,
                                              std::span<const std::uint16_t> shard_tiles) {
  return tavix_platform::parallel_map_range(program.exchange_phases.size(), [&](std::size_t phase) {
    PhaseTouches index;
    auto& touches = index.touches;
    for (const low::LogicalExchange& transfer : program.exchange_phases[phase].transfers) {
      const low::LowShardId source = transfer.source.shard;
      touches.emplace_back(shard_tiles[source.index()], source.index());
      for (const low::ShardView& destination : transfer.destinations)
        touches.emplace_back(shard_tiles[destination.shard.index()], destination.shard.index());
    }
    std::ranges::stable_sort(touches, {}, [](const auto& touch) { return touch.first; });
    return index;
  });
}

} // namespace

std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program,
                                        std::span<const std::uint16_t> shard_tiles) {
  std::vector<Lifetime> lifetimes(program.shards.size());
  for (const low::LowInput& input : program.inputs)
    for (const low::LowShardId shard : input.shards) {
      TAVIX_INVARIANT(shard.index() < lifetimes.size(),
                      "input shard {} outside the program's {} "
                      "shards",
                      shard.index(), lifetimes.size());
      lifetimes[shard.index()].touch(0);
    }

  // Outputs are read after a tile's last work item: every output shard on the tile lives to
  // the tile's final event, however many of them the tile holds.
  std::vector<std::vector<low::LowShardId>> output_shards_on_tile(program.tiles.size());
  for (const low::LowValue& output : program.outputs)
    for (const low::LowShardId shard : output.shards) {
      TAVIX_INVARIANT(shard.index() < lifetimes.size(),
                      "output shard {} outside the program's "
                      "{} shards",
                      shard.index(), lifetimes.size());
      const std::uint16_t tile = shard_tiles[shard.index()];
      if (tile < output_shards_on_tile.size())
        output_shards_on_tile[tile].push_back(shard);
    }

  const std::vector<PhaseTouches> phases = index_phase_touches(program, shard_tiles);
  const auto foreign =
      tavix_platform::parallel_map_range(program.tiles.size(), [&](std::size_t position) {
        const low::TileWorkList& list = program.tiles[position];
        LifetimeWalk walk{.program = program,
                          .phases = phases,
                          .lifetimes = {.records = lifetimes,
                                        .shard_tiles = shard_tiles,
                                        .tile = list.tile,
                                        .foreign = {}}};
        std::uint32_t counter = 1;
        for (const low::TileWorkRef& work : program.work(list))
          walk.touch_work(work, list.tile, counter);
        for (const low::LowShardId shard : output_shards_on_tile[position])
          walk.touch(shard, counter);
        return std::move(walk.lifetimes.foreign);
      });
  for (const auto& touches : foreign)
    for (const auto& [shard, lifetime] : touches)
      lifetimes[shard].include(lifetime);

  for (std::size_t index = 0; index < program.shards.size(); ++index)
    if (!lifetimes[index].seen && !std::holds_alternative<low::shard_definition::Unmaterialized>(
                                      program.shards[index].definition))
      lifetimes[index].touch(0);
  return lifetimes;
}

} // namespace tavix_codegen::place
