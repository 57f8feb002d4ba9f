// Scenario case of the tile memory map: random requests around a fixed reservation come back
// aligned, as long as asked, and never overlap one another or the reservation.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "memory/cases/memory_cases.hpp"
#include "tavix_codegen/memory/tile_memory_map.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::memory::tests {

// Runs 128 independent maps, and each one has the fixed reservation in place before any random
// request, so later allocations have to fit around it.
TAVIX_CASE(randomized_memory_requests_are_aligned_bounded_and_disjoint) {
  // A fixed seed makes every run draw the same requests, so a failure can be reproduced from the
  // iteration number it reports.
  tavix_platform::CaseRng rng(0x6D656D6F7279); // "memory"
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    TileMemoryMap map = TileMemoryMap::create();
    // This reservation must succeed on a fresh map, and it splits the single free range into the
    // pieces before and after it.
    const auto fixed = map.reserve("fixed", AddressRange{0x50000, 0x58000});
    TAVIX_INVARIANT(fixed.has_value(), "case {}: {}", iteration,
                    tavix_platform::render(fixed.error()));

    // Each map gets 1 to 24 requests.
    const auto count = rng.range_inclusive<std::uint32_t>(1, 24);
    for (std::uint32_t index = 0; index < count; ++index) {
      // Request alignment is a power of two from 4 to 16384 and the end alignment a power of two
      // from 1 to 16384. The size is a multiple of 4 from 4 to 4096 bytes, and the guard is 0 to
      // 64 bytes.
      const std::uint32_t alignment = 1u << rng.range_inclusive<std::uint32_t>(2, 14);
      const std::uint32_t bytes = 4 * rng.range_inclusive<std::uint32_t>(1, 1024);
      const std::uint32_t end_alignment = 1u << rng.range_inclusive<std::uint32_t>(0, 14);
      const auto guard_after = rng.range_inclusive<std::uint32_t>(0, 64);
      const auto allocation = map.allocate(MemoryRequest{
          .name = "random",
          .bytes = bytes,
          .alignment = alignment,
          .bounds = AddressRange{TILE_MEMORY_MAP_START, TILE_MEMORY_MAP_END},
          .end_alignment = end_alignment,
          .guard_after = guard_after,
      });
      // A refused request, such as one that is out of memory, is not an error here; only granted
      // allocations are checked.
      if (!allocation)
        continue;
      TAVIX_INVARIANT(allocation->range.start % alignment == 0,
                      "case {}: allocation at {:#x} for alignment {}", iteration,
                      allocation->range.start, alignment);
      // The payload must be exactly the requested size, even though the reserved span can be
      // longer because of the guard and the end rounding.
      TAVIX_INVARIANT_EQ(allocation->range.end - allocation->range.start, bytes, "case {}",
                         iteration);
    }

    // The overlap check uses reserved spans, which include guards, padding and the fixed
    // reservation. Once they are sorted by start, checking each adjacent pair is enough, because
    // if every span ends before the next one starts, no two spans overlap.
    std::vector<AddressRange> ranges;
    for (const MemoryAllocation& allocation : map.allocations)
      ranges.push_back(allocation.reserved);
    std::ranges::sort(ranges, {}, &AddressRange::start);
    for (std::size_t index = 1; index < ranges.size(); ++index)
      TAVIX_INVARIANT(ranges[index - 1].end <= ranges[index].start,
                      "case {}: reserved ranges [{:#x}, {:#x}) and [{:#x}, {:#x}) overlap",
                      iteration, ranges[index - 1].start, ranges[index - 1].end,
                      ranges[index].start, ranges[index].end);
  }
}

} // namespace tavix_codegen::memory::tests
