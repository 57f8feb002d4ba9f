// Scenario case of the per-tile memory fit of a beam branch: the standard peak, the interleaved
// peak in whole banks and the reservation must fit side by side, even where the coincident
// total of both classes would fit.
#include <algorithm>
#include <cstdint>

#include "mid/cases/mid_cases.hpp"
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid::tests {

TAVIX_CASE(randomized_memory_peaks_reserve_disjoint_class_arenas) {
  using tavix_platform::saturating_add;
  constexpr std::uint64_t BUDGET = TAVIX21_TILE_DATA_BYTES;
  tavix_platform::CaseRng rng(0x636C6173735F7372);
  std::uint64_t arena_rejections = 0;
  for (std::uint32_t iteration = 0; iteration < 2048; ++iteration) {
    const auto standard = rng.range_inclusive<std::uint64_t>(0, BUDGET);
    const auto interleaved = rng.range_inclusive<std::uint64_t>(0, TAVIX21_INTERLEAVED_BYTES);
    const auto reservation = rng.range_inclusive<std::uint64_t>(0, BUDGET / 4);
    // The coincident peak of both classes: no smaller than either, no larger than their sum.
    const auto total = rng.range_inclusive<std::uint64_t>(std::max(standard, interleaved),
                                                          saturating_add(standard, interleaved));
    const MemoryPeaks peaks{.standard = standard, .interleaved = interleaved, .total = total};

    const std::uint64_t banked =
        tavix_platform::div_ceil<std::uint64_t>(interleaved, TAVIX21_INTERLEAVED_BANK_BYTES) *
        TAVIX21_INTERLEAVED_BANK_BYTES;
    const std::uint64_t required = saturating_add(saturating_add(standard, banked), reservation);
    const bool fits = peaks.fits_tavix21_with_budget(reservation, BUDGET);
    TAVIX_INVARIANT_EQ(fits, required <= BUDGET, "random case {}: {}", iteration,
                       tavix_platform::render(peaks));
    if (saturating_add(reservation, total) <= BUDGET && required > BUDGET) {
      ++arena_rejections;
      TAVIX_INVARIANT(!fits, "random case {}", iteration);
    }
  }
  TAVIX_INVARIANT(arena_rejections > 0,
                  "no draw had a coincident peak that fits beside arenas that do not");
}

} // namespace tavix_codegen::mid::tests
