// Memory placement: every shard of a lowered program that holds data gets a byte address in
// its tile's memory, per memory class and by lifetimes. It sits between tile lowering and
// every stage that needs addresses (the exchange stage, kernel materialization, tile-program
// lowering).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/place/arena.hpp"
#include "tavix_codegen/place/placement_error.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::low {
struct LowProgram;
}

namespace tavix_codegen::place {

// Tile memory as placement sees it: standard data from the data base up to the interleaved
// region by default; interleaved data in the region, which ends with tile memory. Whatever the
// interleaved data of a tile leaves free above it, in whole banks, joins its standard memory.
using mid::TAVIX21_DATA_BASE;
using mid::TAVIX21_INTERLEAVED_MEMORY_BASE;
using mid::TAVIX21_INTERLEAVED_REGION_LIMIT;

struct Placement {
  // Every member of an alias group has its group's address; the groups of an iterated block lie
  // at multiples of its stride from the block's base. A shard is absent only when it is in no
  // iterated group and its whole alias group is unmaterialized and never touched.
  std::map<low::LowShardId, std::uint32_t> shard_addresses;
  // Per tile: the parts of its standard arena that no allocation ever occupied, ascending.
  std::vector<std::vector<ByteRange>> tile_auxiliary_ranges;

  bool operator==(const Placement&) const = default;
};
TAVIX_DESCRIBE(Placement, shard_addresses, tile_auxiliary_ranges)

// Places with the default standard range [TAVIX21_DATA_BASE, TAVIX21_INTERLEAVED_MEMORY_BASE).
[[nodiscard]] std::expected<Placement, PlacementError> place(const low::LowProgram& program);

// The ranges must be non-empty, ascending, non-overlapping (touching is fine) and inside the
// default standard range; otherwise `OutOfMemory` { tile 0, standard, 0 bytes }.
[[nodiscard]] std::expected<Placement, PlacementError>
place_with_standard_ranges(const low::LowProgram& program, std::span<const ByteRange> ranges);

// The memory element of the first member's class (interleaved or standard). `members` are
// shard indices of one alias group, not empty.
[[nodiscard]] std::uint32_t memory_element_size(const low::LowProgram& program,
                                                std::span<const std::uint32_t> members);

} // namespace tavix_codegen::place
