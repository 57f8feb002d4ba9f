// The whole-program steps of placement that build the context every tile reads: alias groups
// by union-find, repeat constraints and iterated groups, per-shard requirements and lifetimes.
// Unit-private; `place_with_standard_ranges` runs them in order.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "place/tile_allocation.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/place/placement_error.hpp"

namespace tavix_codegen::low {
struct LowProgram;
struct TileWorkList;
class TileWork;
} // namespace tavix_codegen::low

namespace tavix_codegen::mid {
struct OperandRequirement;
}

namespace tavix_codegen::place {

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
                          std::vector<Requirement>& requirements);

void apply_requirement(Requirement& requirement, const mid::OperandRequirement& operand);

// Every member of a group lies on the tile and in the memory class of its lowest member.
[[nodiscard]] std::expected<void, PlacementError>
validate_alias_groups(const low::LowProgram& program,
                      const std::map<std::uint32_t, std::vector<std::uint32_t>>& members);

// The lifetime of every shard in events counted per tile.
[[nodiscard]] std::vector<Lifetime> collect_lifetimes(const low::LowProgram& program);

} // namespace tavix_codegen::place
