// The whole-program steps of placement that build the context every tile reads: alias groups
// by union-find, repeat constraints and iterated groups, per-shard requirements and lifetimes.
// Unit-private; `place_with_standard_ranges` runs them in order.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "place/tile_allocation.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/place/placement_error.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low {
struct LowProgram;
struct TileWorkList;
class TileWork;
} // namespace tavix_codegen::low

namespace tavix_codegen::mid {
struct OperandRequirement;
}

namespace tavix_codegen::place {

// The per-shard records (requirements or lifetimes) that one tile's walk updates. Tiles are
// walked in parallel: a walk updates the records of its own tile's shards in place and queues
// those of shards on other tiles (which a repeat may bind) for the caller, who applies them
// after every walk. Every update is a maximum, minimum or or, so the order never shows.
template <typename Record> struct ShardUpdates {
  std::span<Record> records;
  // The tile of every shard, indexed by shard index.
  std::span<const std::uint16_t> shard_tiles;
  std::uint16_t tile = 0;
  std::vector<std::pair<std::uint32_t, Record>> foreign;

  // The record to update: in place, or a fresh one queued.
  [[nodiscard]] Record& operator[](low::LowShardId shard) {
    TAVIX_INVARIANT(shard.index() < records.size(), "shard {} outside the program's {} shards",
                    shard.index(), records.size());
    if (shard_tiles[shard.index()] == tile)
      return records[shard.index()];
    return foreign.emplace_back(shard.index(), Record{}).second;
  }
};

// Folds `other` into `requirement`: the larger alignment and tail, either's distinct element.
void merge_requirement(Requirement& requirement, const Requirement& other);

// What placement reads of the shards themselves, gathered in one pass over them.
struct ShardSummary {
  // Indexed by shard index; every tile below the program's tile count.
  std::vector<std::uint16_t> tiles;
  std::vector<mid::MemoryClass> classes;
  // (shard, target) of every alias and writable alias, in shard order.
  std::vector<std::pair<low::LowShardId, low::LowShardId>> aliases;
};

[[nodiscard]] ShardSummary summarize_shards(const low::LowProgram& program);

// Union-find over shard indices with path compression.
struct DisjointSets {
  std::vector<std::uint32_t> parents;

  // Every index its own root.
  [[nodiscard]] static DisjointSets create(std::uint32_t length);
  [[nodiscard]] std::uint32_t find(std::uint32_t index);
  // `union` is a keyword. The root of `left` becomes the parent of the root of `right`: the
  // direction decides which member names a group, and so the order of the groups' requests.
  void union_(std::uint32_t left, std::uint32_t right);
};

// Joins two shards that must share storage: both must exist and lie on one tile.
[[nodiscard]] std::expected<void, PlacementError> checked_union(const low::LowProgram& program,
                                                                DisjointSets& sets,
                                                                low::LowShardId left,
                                                                low::LowShardId right);

// Joins the bindings of every repeat run of `list` (bodies included) and collects its iterated
// groups.
[[nodiscard]] std::expected<void, PlacementError>
collect_repeat_constraints(const low::LowProgram& program, const low::TileWorkList& list,
                           DisjointSets& sets, std::vector<IteratedGroup>& iterated_groups);

// Raises the requirements of the shards that the copies and kernel runs of `list` touch.
void collect_requirements(const low::LowProgram& program, const low::TileWorkList& list,
                          ShardUpdates<Requirement>& requirements);

// The requirements of every shard, from every tile's work.
[[nodiscard]] std::vector<Requirement>
collect_program_requirements(const low::LowProgram& program,
                             std::span<const std::uint16_t> shard_tiles);

void apply_requirement(Requirement& requirement, const mid::OperandRequirement& operand);

// Every member of a group lies on the tile and in the memory class of its lowest member.
[[nodiscard]] std::expected<void, PlacementError>
validate_alias_groups(const low::LowProgram& program, const GroupMembers& members);

// The lifetime of every shard in events counted per tile.
[[nodiscard]] std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program,
                                                      std::span<const std::uint16_t> shard_tiles);

} // namespace tavix_codegen::place
