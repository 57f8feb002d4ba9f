// The per-class interval allocator of tile placement and the alignment rule it shares with the
// rest of placement.
#include "tavix_codegen/place/arena.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <tuple>
#include <utility>

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::place {

// Frees begin as a copy of the configured ranges. The high-water mark begins at the first range's
// start, so an arena that never allocates reports that start.
Arena Arena::create(std::vector<ByteRange> ranges, bool compact_low) {
  TAVIX_INVARIANT(!ranges.empty(), "an arena needs at least one range");
  Arena arena;
  arena.free = ranges;
  arena.maximum = ranges.front().start;
  arena.ranges = std::move(ranges);
  arena.compact_low = compact_low;
  return arena;
}

// First releases every active allocation whose last event comes before first. Then it picks the
// best free range by key and splits it around the block. It returns nullopt when no free range can
// hold the aligned block.
std::optional<std::uint32_t> Arena::allocate(std::uint32_t bytes, std::uint32_t alignment,
                                             std::uint32_t first, std::uint32_t last) {
  // An allocation last used at event e is reusable from event e + 1 on.
  std::vector<ActiveAllocation> still_active;
  still_active.reserve(active.size());
  for (const ActiveAllocation& allocation : active) {
    // For example, an allocation with last 3 is released for a request with first 4, but one with
    // last 4 stays active for first 4.
    if (allocation.last < first)
      release(allocation.address, allocation.address + allocation.bytes);
    else
      still_active.push_back(allocation);
  }
  active = std::move(still_active);

  using Key = std::tuple<std::uint32_t, std::uint32_t, std::size_t>;
  std::optional<Key> best_key;
  std::size_t best = 0;
  std::uint32_t best_start = 0;
  for (std::size_t index = 0; index < free.size(); ++index) {
    const auto [base, limit] = free[index];
    const auto start = align_up(base, alignment);
    // A non-power-of-two alignment, or a start that overflows when aligned, makes this range
    // unusable rather than failing the call.
    if (!start)
      continue;
    const auto end = tavix_platform::checked_add(*start, bytes);
    if (!end || *end > limit)
      continue;
    const std::uint32_t leftover = limit - *end;
    // Compact-low takes the lowest start, then the smallest leftover. Otherwise the smallest
    // leftover wins, then the lowest start. The index makes every key unique. For example, with
    // free [0,100) and [200,232) and 32 bytes at alignment 4: compact-low picks 0 (leftover 68),
    // best fit picks 200 (leftover 0).
    const Key key = compact_low ? Key{*start, leftover, index} : Key{leftover, *start, index};
    if (best_key && !(key < *best_key))
      continue;
    best_key = key;
    best = index;
    best_start = *start;
  }
  if (!best_key)
    return std::nullopt;

  const auto [base, limit] = free[best];
  const std::uint32_t end = best_start + bytes;
  // Splitting keeps the alignment gap before the block and the tail after it. For example, base
  // 10, limit 64, alignment 16 and 8 bytes give start 16 and end 24, leaving [10,16) and [24,64).
  free.erase(free.begin() + static_cast<std::ptrdiff_t>(best));
  if (base < best_start)
    free.push_back(ByteRange{base, best_start});
  if (end < limit)
    free.push_back(ByteRange{end, limit});
  // release merges by walking free in start order, so the list is kept sorted. Splitting alone
  // never makes two free pieces touch.
  std::ranges::sort(free);
  active.push_back(ActiveAllocation{last, best_start, bytes});
  // Occupied keeps every allocation ever made, released or not, so unused_ranges sees all storage
  // any allocation touched.
  occupied.push_back(ByteRange{best_start, end});
  maximum = std::max(maximum, end);
  return best_start;
}

// Appends the span, re-sorts, then joins only neighbours whose end equals the next start.
// Overlapping spans are left as separate entries.
void Arena::release(std::uint32_t start, std::uint32_t end) {
  free.push_back(ByteRange{start, end});
  std::ranges::sort(free);
  // Only exact adjacency joins, across the arena's ranges as well.
  std::vector<ByteRange> merged;
  merged.reserve(free.size());
  for (const ByteRange& range : free) {
    if (!merged.empty() && merged.back().end == range.start) {
      merged.back().end = range.end;
      continue;
    }
    merged.push_back(range);
  }
  free = std::move(merged);
}

// Returns the parts of the configured ranges that no allocation ever covered. Occupied spans are
// coalesced first, then each configured range is swept with a cursor.
std::vector<ByteRange> Arena::unused_ranges() const {
  std::vector<ByteRange> sorted = occupied;
  std::ranges::sort(sorted);
  std::vector<ByteRange> covered;
  for (const ByteRange& range : sorted) {
    // Because of the <=, touching spans join as well as overlapping ones.
    if (!covered.empty() && range.start <= covered.back().end) {
      covered.back().end = std::max(covered.back().end, range.end);
      continue;
    }
    covered.push_back(range);
  }

  std::vector<ByteRange> unused;
  for (const ByteRange& range : ranges) {
    std::uint32_t cursor = range.start;
    for (const ByteRange& taken : covered) {
      if (cursor >= range.end)
        break;
      if (taken.end <= cursor || taken.start >= range.end)
        continue;
      // For example, range [0,100) with covered spans [10,20) and [50,60) yields [0,10), [20,50)
      // and [60,100).
      if (cursor < taken.start)
        unused.push_back(ByteRange{cursor, std::min(taken.start, range.end)});
      cursor = std::max(cursor, taken.end);
    }
    if (cursor < range.end)
      unused.push_back(ByteRange{cursor, range.end});
  }
  return unused;
}

[[nodiscard]] std::expected<std::uint32_t, PlacementError> align_up(std::uint32_t value,
                                                                    std::uint32_t alignment) {
  // An alignment of 0 is treated as 1. Non-power-of-two alignments and sums past the 32-bit range
  // are both reported as Overflow.
  const std::uint32_t effective = std::max<std::uint32_t>(alignment, 1);
  if (!std::has_single_bit(effective))
    return std::unexpected<PlacementError>(placement_error::Overflow{});
  const auto sum = tavix_platform::checked_add(value, effective - 1);
  if (!sum)
    return std::unexpected<PlacementError>(placement_error::Overflow{});
  // For example, value 13 at alignment 8 gives 13 + 7 = 20, masked to 16. A value of 16 stays at
  // 16.
  return *sum & ~(effective - 1);
}

} // namespace tavix_codegen::place
