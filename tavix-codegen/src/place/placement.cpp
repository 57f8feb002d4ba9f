// Whole-program placement: checks the standard ranges, builds the context of alias groups,
// iterated blocks, requirements and lifetimes once, places the tiles in parallel and joins
// their addresses.
#include "tavix_codegen/place/placement.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "place/placement_steps.hpp"
#include "place/tile_allocation.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/parallel_map.hpp"

namespace tavix_codegen::place {

namespace {

// Valid ranges form a nonempty list. Each range must be nonempty and lie in [data base,
// interleaved base). The list must be in start order without overlap. Touching ranges such as
// [a,b) and [b,c) pass.
bool valid_standard_ranges(std::span<const ByteRange> ranges) {
  if (ranges.empty())
    return false;
  for (const ByteRange& range : ranges)
    if (range.start < TAVIX21_DATA_BASE || range.end > TAVIX21_INTERLEAVED_MEMORY_BASE ||
        range.start >= range.end)
      return false;
  for (std::size_t index = 1; index < ranges.size(); ++index)
    if (ranges[index - 1].end > ranges[index].start)
      return false;
  return true;
}

// Unions from aliases and repeats all finish before any root is read. Requirements and lifetimes
// are then folded per root, and roots are filed by tile and class.
[[nodiscard]] std::expected<PlacementContext, PlacementError>
build_context(const low::LowProgram& program, std::span<const ByteRange> standard_ranges) {
  const auto shard_count = static_cast<std::uint32_t>(program.shards.size());
  TAVIX_INVARIANT(program.tiles.size() == program.tile_count, "{} work lists for {} tiles",
                  program.tiles.size(), program.tile_count);
  for (std::size_t tile = 0; tile < program.tiles.size(); ++tile)
    TAVIX_INVARIANT(program.tiles[tile].tile == tile, "work list {} is tile {}'s", tile,
                    program.tiles[tile].tile);
  const ShardSummary shards = summarize_shards(program);
  PlacementContext context;
  context.standard_ranges.assign(standard_ranges.begin(), standard_ranges.end());

  DisjointSets sets = DisjointSets::create(shard_count);
  // A union made after the roots were read could change a root and leave the per-root tables
  // stale.
  for (const auto& [shard, target] : shards.aliases)
    TAVIX_TRY(checked_union(program, sets, shard, target));
  for (const low::TileWorkList& list : program.tiles)
    TAVIX_TRY(collect_repeat_constraints(program, list, sets, context.iterated_groups));

  const std::vector<Requirement> requirements = collect_program_requirements(program, shards.tiles);

  context.root_of_member.resize(shard_count);
  // Each root is a shard index, so the per-root tables are sized by shard count and indexed by
  // root.
  for (std::uint32_t index = 0; index < shard_count; ++index)
    context.root_of_member[index] = sets.find(index);
  context.root_requirements.resize(shard_count);
  for (std::uint32_t index = 0; index < shard_count; ++index)
    merge_requirement(context.root_requirements[context.root_of_member[index]],
                      requirements[index]);
  context.members = GroupMembers::from_roots(context.root_of_member);
  // Validation checks that every member of a group shares the first member's tile and memory
  // class.
  TAVIX_TRY(validate_alias_groups(program, context.members));

  const std::vector<Lifetime> lifetimes = collect_lifetimes(program, shards.tiles);
  context.root_lifetimes.resize(shard_count);
  for (std::uint32_t index = 0; index < shard_count; ++index)
    context.root_lifetimes[context.root_of_member[index]].include(lifetimes[index]);

  context.tile_roots.resize(program.tile_count);
  context.tile_iterated_groups.resize(program.tile_count);
  // Each group is filed under its first member's tile and class, which validation has made the
  // same for every member.
  for (std::uint32_t root = 0; root < shard_count; ++root) {
    const std::span<const std::uint32_t> members = context.members.of(root);
    if (!members.empty())
      context
          .tile_roots[shards.tiles[members.front()]]
                     [class_position(shards.classes[members.front()])]
          .push_back(root);
  }
  // Tiles refer to iterated groups by position in the shared list.
  for (std::size_t position = 0; position < context.iterated_groups.size(); ++position)
    context.tile_iterated_groups[context.iterated_groups[position].tile].push_back(position);
  return context;
}

} // namespace

[[nodiscard]] std::expected<Placement, PlacementError> place(const low::LowProgram& program) {
  // The default single standard range spans from the data base up to the interleaved memory base.
  const ByteRange standard{TAVIX21_DATA_BASE, TAVIX21_INTERLEAVED_MEMORY_BASE};
  return place_with_standard_ranges(program, std::span(&standard, 1));
}

[[nodiscard]] std::expected<Placement, PlacementError>
place_with_standard_ranges(const low::LowProgram& program, std::span<const ByteRange> ranges) {
  if (!valid_standard_ranges(ranges))
    return std::unexpected<PlacementError>(
        placement_error::OutOfMemory{0, mid::MemoryClass::Tavix21Standard, 0});
  const PlacementContext context = TAVIX_TRY(build_context(program, ranges));

  // Tiles share nothing but the read-only program and context.
  auto tiles =
      TAVIX_TRY(tavix_platform::parallel_map_range(program.tile_count, [&](std::size_t tile) {
        return place_tile(program, static_cast<std::uint16_t>(tile), context);
      }));

  // Gathered by shard id first, so the map is built in one ascending pass. A shard lies on
  // one tile, so no id comes twice.
  std::vector<std::uint32_t> addresses(program.shards.size());
  // The placed flags record which slots were written, so only shards a tile placed enter the map.
  std::vector<bool> placed(program.shards.size(), false);
  Placement placement;
  placement.tile_auxiliary_ranges.resize(program.tile_count);
  for (TilePlacement& tile : tiles) {
    for (const auto& [shard, address] : tile.addresses) {
      addresses[shard.index()] = address;
      placed[shard.index()] = true;
    }
    // Each tile's unused standard ranges are moved into the slot of its own tile number.
    placement.tile_auxiliary_ranges[tile.tile] = std::move(tile.unused_standard_ranges);
  }
  for (std::uint32_t index = 0; index < addresses.size(); ++index)
    if (placed[index])
      placement.shard_addresses.emplace_hint(placement.shard_addresses.end(),
                                             low::LowShardId::from_index(index), addresses[index]);
  return placement;
}

} // namespace tavix_codegen::place
