// The placement of one tile: its alias groups and iterated blocks become allocation requests,
// ordered by lifetime, in the interleaved arena first and then in the standard arena, which
// also gets the whole banks of the interleaved region that the first pass left free.
// Unit-private; whole-program placement builds the context and calls `place_tile` per tile.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/place/arena.hpp"
#include "tavix_codegen/place/placement_error.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::low {
struct LowProgram;
struct LowShard;
} // namespace tavix_codegen::low

namespace tavix_codegen::place {

// What the kernels and copies touching a shard need of its storage.
struct Requirement {
  // Of the start, in bytes.
  std::uint32_t alignment = 0;
  // Bytes after the storage that kernels may read.
  std::uint32_t access_tail = 0;
  // The shard owns whole memory elements of its class.
  bool distinct_element = false;
  bool operator==(const Requirement&) const = default;
};
TAVIX_DESCRIBE(Requirement, alignment, access_tail, distinct_element)

// The first and last event at which a shard or group is used on its tile.
struct Lifetime {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool seen = false;

  void touch(std::uint32_t event);
  // An unseen lifetime changes nothing.
  void include(const Lifetime& other);

  bool operator==(const Lifetime&) const = default;
};
TAVIX_DESCRIBE(Lifetime, first, last, seen)

// The per-iteration inputs of one iterated binding of a repeat run, laid out `stride` bytes
// apart in one block.
struct IteratedGroup {
  std::uint16_t tile = 0;
  std::vector<low::LowShardId> shards;
  std::uint32_t stride = 0;
  std::uint32_t alignment = 0;
  bool operator==(const IteratedGroup&) const = default;
};
TAVIX_DESCRIBE(IteratedGroup, tile, shards, stride, alignment)

// The position of a class in per-class tables.
[[nodiscard]] constexpr std::size_t class_position(mid::MemoryClass memory_class) {
  return memory_class == mid::MemoryClass::Tavix21Interleaved ? 1 : 0;
}

// One block for the arena: an alias group, or an iterated block holding several.
struct AllocationRequest {
  Lifetime lifetime;
  std::uint32_t bytes = 0;
  std::uint32_t alignment = 0;
  // (root, byte offset in the block) of each group placed in it.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> assignments;
  bool operator==(const AllocationRequest&) const = default;
};
TAVIX_DESCRIBE(AllocationRequest, lifetime, bytes, alignment, assignments)

// The members of every alias group: an ordered map from root to the group's ascending shard
// indices, laid out flat in ascending root order.
struct GroupMembers {
  // Indexed by shard index, with one entry more: the group rooted at r is
  // indices[starts[r], starts[r + 1]), empty when r is no root.
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> indices;

  // `root_of_member` is indexed by shard index.
  [[nodiscard]] static GroupMembers from_roots(std::span<const std::uint32_t> root_of_member);
  [[nodiscard]] std::span<const std::uint32_t> of(std::uint32_t root) const {
    return std::span(indices).subspan(starts[root], starts[root + 1] - starts[root]);
  }
};

// Built once for the whole program and read by every tile. Shard indices are positions in the
// program's shard list; a group is named by its root, one of its members.
struct PlacementContext {
  std::vector<ByteRange> standard_ranges;
  // In collection order.
  std::vector<IteratedGroup> iterated_groups;
  GroupMembers members;
  // Indexed by shard index.
  std::vector<std::uint32_t> root_of_member;
  // Indexed by shard index; meaningful at roots: the group's merged requirement and lifetime.
  std::vector<Requirement> root_requirements;
  std::vector<Lifetime> root_lifetimes;
  // Per tile and memory class (standard, interleaved): the roots whose lowest member lies on
  // the tile and in the class, ascending; and per tile the positions of its iterated groups in
  // `iterated_groups`, in order. They spare each tile a walk over every group of the program.
  std::vector<std::array<std::vector<std::uint32_t>, 2>> tile_roots;
  std::vector<std::vector<std::size_t>> tile_iterated_groups;
};

// A tile's placed shards, in the order their groups were placed; each shard once.
using TileAddresses = std::vector<std::pair<low::LowShardId, std::uint32_t>>;

// One tile's part of the placement.
struct TilePlacement {
  std::uint16_t tile = 0;
  TileAddresses addresses;
  std::vector<ByteRange> unused_standard_ranges;
};

[[nodiscard]] mid::MemoryClass memory_class_of(const low::LowShard& shard);

// Places every group of the tile: interleaved, then standard.
[[nodiscard]] std::expected<TilePlacement, PlacementError>
place_tile(const low::LowProgram& program, std::uint16_t tile, const PlacementContext& context);

// Places the tile's groups of one class into `arena` and records their members' addresses.
[[nodiscard]] std::expected<void, PlacementError>
allocate_tile_class(const low::LowProgram& program, std::uint16_t tile,
                    mid::MemoryClass memory_class, const PlacementContext& context,
                    const std::set<std::uint32_t>& grouped_roots, Arena& arena,
                    TileAddresses& addresses);

// The group's block: the largest member storage plus the access tail, in whole elements for a
// distinct-element group.
[[nodiscard]] std::expected<std::uint32_t, PlacementError>
allocation_bytes(const low::LowProgram& program, std::span<const std::uint32_t> members,
                 const Requirement& requirement);

// The requirement's alignment, at least one element for a distinct-element group.
[[nodiscard]] std::uint32_t allocation_alignment(const low::LowProgram& program,
                                                 std::span<const std::uint32_t> members,
                                                 const Requirement& requirement);

void assign_members(TileAddresses& addresses, std::span<const std::uint32_t> members,
                    std::uint32_t address);

} // namespace tavix_codegen::place
