// Scenario case of the tile memory map: random requests around a fixed reservation come back
// aligned, as long as asked, and never overlap one another or the reservation.
#include <algorithm>
#include <cstdint>
#include <source_location>
#include <vector>

#include "memory/cases/memory_cases.hpp"
#include "tavix_codegen/memory/tile_memory_map.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::memory::tests {

TAVIX_CASE(randomized_memory_requests_are_aligned_bounded_and_disjoint) {
  tavix_platform::CaseRng rng(0x6D656D6F7279); // "memory"
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    TileMemoryMap map = TileMemoryMap::create();
    const auto fixed = map.reserve("fixed", AddressRange{0x50000, 0x58000});
    TAVIX_INVARIANT(fixed.has_value(), "case {}: {}", iteration,
                    tavix_platform::render(fixed.error()));

    const auto count = rng.range_inclusive<std::uint32_t>(1, 24);
    for (std::uint32_t index = 0; index < count; ++index) {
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
      if (!allocation)
        continue;
      if (allocation->range.start % alignment != 0)
        tavix_platform::throw_invariant_violation(
            "assertion failed: allocation.range.start.is_multiple_of(alignment)",
            std::source_location::current());
      TAVIX_INVARIANT_EQ(allocation->range.end - allocation->range.start, bytes, "case {}",
                         iteration);
    }

    std::vector<AddressRange> ranges;
    for (const MemoryAllocation& allocation : map.allocations)
      ranges.push_back(allocation.reserved);
    std::ranges::sort(ranges, {}, &AddressRange::start);
    for (std::size_t index = 1; index < ranges.size(); ++index)
      if (ranges[index - 1].end > ranges[index].start)
        tavix_platform::throw_invariant_violation(
            "assertion failed: ranges.windows(2).all(|pair| pair[0].end <= pair[1].start)",
            std::source_location::current());
  }
}

} // namespace tavix_codegen::memory::tests
