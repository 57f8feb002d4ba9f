// A small allocator of named regions of one tile's memory: fixed reservations at given
// addresses and first-fit allocations with a start alignment, an address window, a guard gap
// and an end alignment. It stands apart from shard placement and every other stage.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavix_codegen/mid/memory.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::memory {

// The part of tile memory the map hands out, up to the end of tile memory.
inline constexpr std::uint32_t TILE_MEMORY_MAP_START = 0x4C000;
inline constexpr std::uint32_t TILE_MEMORY_MAP_END = mid::TAVIX21_INTERLEAVED_REGION_LIMIT;

// A half-open byte range [start, end).
struct AddressRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  auto operator<=>(const AddressRange&) const = default;
};
TAVIX_DESCRIBE(AddressRange, start, end)

struct MemoryRequest {
  // Carried into the allocation record and into errors.
  std::string name;
  std::uint32_t bytes = 0;
  // A power of two.
  std::uint32_t alignment = 1;
  // The whole reservation, guard and end rounding included, lies inside.
  AddressRange bounds;
  // A power of two; the reserved end is rounded up to it.
  std::uint32_t end_alignment = 1;
  // Bytes reserved after the payload, before the end is rounded.
  std::uint32_t guard_after = 0;
  bool operator==(const MemoryRequest&) const = default;
};
TAVIX_DESCRIBE(MemoryRequest, name, bytes, alignment, bounds, end_alignment, guard_after)

struct MemoryAllocation {
  std::string name;
  // The payload.
  AddressRange range;
  // What was taken from the free list: the payload, its guard and the end rounding.
  AddressRange reserved;
  bool operator==(const MemoryAllocation&) const = default;
};
TAVIX_DESCRIBE(MemoryAllocation, name, range, reserved)

namespace memory_layout_error {
// A malformed request or reservation, or an alignment that overflows.
struct Invalid {
  std::string name;
  bool operator==(const Invalid&) const = default;
};
TAVIX_DESCRIBE(Invalid, name)

// The reservation is not inside one free range.
struct Overlap {
  std::string name;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const Overlap&) const = default;
};
TAVIX_DESCRIBE(Overlap, name, start, end)

struct OutOfMemory {
  std::string name;
  std::uint32_t bytes = 0;
  bool operator==(const OutOfMemory&) const = default;
};
TAVIX_DESCRIBE(OutOfMemory, name, bytes)
} // namespace memory_layout_error

using MemoryLayoutError = std::variant<memory_layout_error::Invalid, memory_layout_error::Overlap,
                                       memory_layout_error::OutOfMemory>;

// Invariant: the free ranges and the reserved ranges of all allocations are pairwise disjoint
// and together cover [TILE_MEMORY_MAP_START, TILE_MEMORY_MAP_END). A failed call changes
// nothing.
struct TileMemoryMap {
  // Sorted by start.
  std::vector<AddressRange> free;
  // In the order made.
  std::vector<MemoryAllocation> allocations;

  // The whole map free, nothing allocated.
  [[nodiscard]] static TileMemoryMap create();

  // Takes exactly `range`, which must lie inside one free range.
  [[nodiscard]] std::expected<MemoryAllocation, MemoryLayoutError> reserve(std::string_view name,
                                                                           AddressRange range);
  // First fit in ascending address order.
  [[nodiscard]] std::expected<MemoryAllocation, MemoryLayoutError>
  allocate(const MemoryRequest& request);

  bool operator==(const TileMemoryMap&) const = default;
};
TAVIX_DESCRIBE(TileMemoryMap, free, allocations)

// Rounds up to a power-of-two alignment; `Invalid` (name) when the result does not fit u32.
[[nodiscard]] std::expected<std::uint32_t, MemoryLayoutError>
align_up(std::uint32_t value, std::uint32_t alignment, std::string_view name);

} // namespace tavix_codegen::memory
