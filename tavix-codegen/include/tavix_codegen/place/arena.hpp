// The interval allocator of one memory class on one tile. Requests come ordered by their first
// event; storage whose last event lies before a request's first event is released lazily and
// reused, so the arena's footprint follows the liveness of what it holds.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "tavix_codegen/place/placement_error.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::place {

// A half-open byte range [start, end) of tile memory.
struct ByteRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  auto operator<=>(const ByteRange&) const = default;
};
TAVIX_DESCRIBE_TUPLE_AS(ByteRange, "", start, end)

// An allocation not yet released.
struct ActiveAllocation {
  std::uint32_t last = 0;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
  auto operator<=>(const ActiveAllocation&) const = default;
};
TAVIX_DESCRIBE_TUPLE_AS(ActiveAllocation, "", last, address, bytes)

struct Arena {
  // As given at creation; never empty.
  std::vector<ByteRange> ranges;
  // Sorted ascending.
  std::vector<ByteRange> free;
  // In allocation order.
  std::vector<ActiveAllocation> active;
  // Every allocation ever made.
  std::vector<ByteRange> occupied;
  // The highest end of any allocation; the first range's start before any.
  std::uint32_t maximum = 0;
  // Lowest address first (then the tightest fit); otherwise the tightest fit first.
  bool compact_low = false;

  [[nodiscard]] static Arena create(std::vector<ByteRange> ranges, bool compact_low);

  // Releases every allocation last used before `first`, then places the block; no address
  // when no free range holds it at the alignment (a failed alignment rules a range out).
  [[nodiscard]] std::optional<std::uint32_t> allocate(std::uint32_t bytes, std::uint32_t alignment,
                                                      std::uint32_t first, std::uint32_t last);
  // Returns [start, end) to the free list, joining it with exactly adjacent free ranges.
  void release(std::uint32_t start, std::uint32_t end);
  // The parts of the arena's ranges that no allocation ever covered, ascending per range.
  [[nodiscard]] std::vector<ByteRange> unused_ranges() const;
  [[nodiscard]] std::uint32_t maximum_cursor() const { return maximum; }
};

// Rounds up to a power of two; 0 stands for 1. `Overflow` when the alignment is not a power of
// two or the result does not fit u32.
[[nodiscard]] std::expected<std::uint32_t, PlacementError> align_up(std::uint32_t value,
                                                                    std::uint32_t alignment);

} // namespace tavix_codegen::place
