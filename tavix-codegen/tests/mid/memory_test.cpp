// The per-tile memory rule at its boundaries: bank rounding, the fixed capacities, the budget
// and reservation, and the contiguous-standard overflow.
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_platform/render.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tavix_codegen::mid {
namespace {

// Saturation cases below use the full `uint64` range.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t BANK = TAVIX21_INTERLEAVED_BANK_BYTES;

// The standard region is 0x80000 − 0x586E0 = 162080 bytes and the interleaved region is 0xE8000 −
// 0x80000 = 425984 bytes. The tile's data bytes, 588064, are exactly their sum.
TEST(MemoryConstants, MatchTheTileMemoryMap) {
  EXPECT_EQ(TAVIX21_STANDARD_REGION_BYTES, 0x80000u - 0x586E0u);
  EXPECT_EQ(TAVIX21_INTERLEAVED_BYTES, 0xE8000u - 0x80000u);
  EXPECT_EQ(TAVIX21_TILE_DATA_BYTES, 588064u);
}

// `add_class` accumulates per class, so standard becomes 10 + 5 = 15. `total` saturates (MAX + 1
// stays MAX). `saturating_add` works field by field: standard becomes MAX and interleaved becomes
// 20 + 1 = 21.
TEST(MemoryUsage, ArithmeticSaturates) {
  MemoryUsage usage;
  usage.add_class(MemoryClass::Tavix21Standard, 10);
  usage.add_class(MemoryClass::Tavix21Interleaved, 20);
  usage.add_class(MemoryClass::Tavix21Standard, 5);
  EXPECT_EQ(usage, (MemoryUsage{15, 20}));
  EXPECT_EQ(usage.total(), 35u);
  EXPECT_EQ((MemoryUsage{MAX, 1}).total(), MAX);
  EXPECT_EQ(usage.saturating_add(MemoryUsage{MAX, 1}), (MemoryUsage{MAX, 21}));
  usage.add_class(MemoryClass::Tavix21Interleaved, MAX);
  EXPECT_EQ(usage.interleaved, MAX);
}

// Interleaved bytes are capped at 425984 on their own: the second case has the same 588064 total
// as the first but fails. Standard bytes may go past 162080 as long as the total stays within
// 588064.
TEST(MemoryUsage, FitsTavix21AtItsBounds) {
  EXPECT_TRUE((MemoryUsage{162080, 425984}).fits_tavix21());
  EXPECT_FALSE((MemoryUsage{162079, 425985}).fits_tavix21());
  EXPECT_TRUE((MemoryUsage{588064, 0}).fits_tavix21());
  EXPECT_FALSE((MemoryUsage{588065, 0}).fits_tavix21());
  EXPECT_FALSE((MemoryUsage{MAX, MAX}).fits_tavix21());
}

// Interleaved use is rounded up to whole banks, so one byte costs a full bank. MAX saturates
// instead of wrapping to zero.
TEST(MemoryPeaks, AlignedInterleavedBytesRoundsToBanks) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {1, BANK}, {BANK, BANK}, {BANK + 1, 2 * BANK}, {MAX, MAX}};
  for (const auto& [interleaved, aligned] : cases)
    EXPECT_EQ((MemoryPeaks{.interleaved = interleaved}).aligned_interleaved_bytes(), aligned)
        << interleaved;
}

// Above 425984 interleaved bytes nothing fits, even with an unbounded budget.
TEST(MemoryPeaks, FitsWithBudgetAtTheInterleavedAndTotalBounds) {
  EXPECT_TRUE((MemoryPeaks{.interleaved = 425984}).fits_tavix21_with_budget(0, 588064));
  EXPECT_FALSE((MemoryPeaks{.interleaved = 425985}).fits_tavix21_with_budget(0, MAX));
  // Thirteen banks plus the whole standard region fill the tile exactly.
  EXPECT_TRUE(
      (MemoryPeaks{.standard = 162080, .interleaved = 425984}).fits_tavix21_with_budget(0, 588064));
  EXPECT_FALSE(
      (MemoryPeaks{.standard = 162081, .interleaved = 425984}).fits_tavix21_with_budget(0, 588064));
  // A budget above the tile is capped at the tile.
  EXPECT_FALSE(
      (MemoryPeaks{.standard = 162081, .interleaved = 425984}).fits_tavix21_with_budget(0, MAX));
}

// The partitioned bytes are standard plus bank-aligned interleaved plus the reservation, and they
// must not exceed the budget. Here 300000 − BANK − 49152 standard bytes fit exactly, and one more
// byte of standard or of reservation does not. A MAX reservation saturates the sum instead of
// wrapping, so it fails.
TEST(MemoryPeaks, BudgetAndReservationBoundThePartitionedBytes) {
  // One interleaved byte takes a whole bank of the budget.
  const std::uint64_t budget = 300000;
  const std::uint64_t reservation = 49152;
  const std::uint64_t standard = budget - BANK - reservation;
  EXPECT_TRUE((MemoryPeaks{.standard = standard, .interleaved = 1})
                  .fits_tavix21_with_budget(reservation, budget));
  EXPECT_FALSE((MemoryPeaks{.standard = standard + 1, .interleaved = 1})
                   .fits_tavix21_with_budget(reservation, budget));
  EXPECT_FALSE((MemoryPeaks{.standard = standard, .interleaved = 1})
                   .fits_tavix21_with_budget(reservation + 1, budget));
  EXPECT_FALSE((MemoryPeaks{.standard = 1}).fits_tavix21_with_budget(MAX, MAX));
}

// After the reservation, the lower standard region holds 162080 − 49152 = 112928 bytes. The
// assertion makes the space left above ten banks smaller, so the lower region is the largest
// contiguous space. The overflow is the largest single standard allocation minus that space: 7
// bytes past it overflow by 7.
TEST(MemoryPeaks, ContiguousOverflowWithReservation) {
  const std::uint64_t reservation = 49152;
  const std::uint64_t lower = 162080 - reservation;
  const std::uint64_t upper_after_ten_banks = 425984 - 10 * BANK;
  ASSERT_LT(upper_after_ten_banks, lower);
  MemoryPeaks peaks{.interleaved = 10 * BANK, .maximum_standard_allocation = lower};
  EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(reservation), 0u);
  EXPECT_TRUE(peaks.fits_tavix21_with_budget(reservation, 588064));
  peaks.maximum_standard_allocation = lower + 7;
  EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(reservation), 7u);
  EXPECT_FALSE(peaks.fits_tavix21_with_budget(reservation, 588064));
  // Exchange rows shrink the lower region like the reservation.
  peaks.maximum_standard_allocation = lower;
  // With the allocation back at the lower region's size, 100 exchange rows leave 100 bytes too
  // few, so the overflow is 100.
  peaks.exchange_rows = 100;
  EXPECT_EQ(peaks.standard_contiguous_overflow_with_reservation(reservation), 100u);
  // Without interleaved use the whole interleaved region is free for one allocation.
  const MemoryPeaks no_interleaved{.maximum_standard_allocation = 425984};
  EXPECT_EQ(no_interleaved.standard_contiguous_overflow_with_reservation(reservation), 0u);
  EXPECT_EQ(MemoryPeaks{.maximum_standard_allocation = 425985}
                .standard_contiguous_overflow_with_reservation(reservation),
            1u);
  // The reservation and the rows together cannot take the lower region below zero.
  EXPECT_EQ(
      (MemoryPeaks{.interleaved = 425984, .exchange_rows = MAX, .maximum_standard_allocation = 5})
          .standard_contiguous_overflow_with_reservation(reservation),
      5u);
}

// `observe` keeps a running maximum of each field plus the largest standard allocation, and
// recomputes the overflow with no reservation. Here 12 banks plus one byte round to 13 banks,
// leaving no free top. The lower region is all 162080 bytes, so an allocation of 162080 + 9
// overflows by 9.
TEST(MemoryPeaks, ObserveKeepsPeaksAndRecomputesTheOverflow) {
  MemoryPeaks peaks;
  // Just above twelve banks rounds to all thirteen: the upper capacity is gone.
  peaks.observe(MemoryUsage{.standard = 100, .interleaved = 12 * BANK + 1}, 162080 + 9);
  EXPECT_EQ(peaks.standard, 100u);
  EXPECT_EQ(peaks.interleaved, 12 * BANK + 1);
  EXPECT_EQ(peaks.total, 100 + 12 * BANK + 1);
  EXPECT_EQ(peaks.maximum_standard_allocation, 162080u + 9);
  EXPECT_EQ(peaks.standard_contiguous_overflow, 9u);
  const MemoryPeaks before = peaks;
  // An empty observation changes nothing, because every field is a maximum.
  peaks.observe(MemoryUsage{}, 0);
  EXPECT_EQ(peaks, before);
  // Total is the largest single moment, not the sum of the two peaks.
  peaks.observe(MemoryUsage{.standard = 5000, .interleaved = 0}, 0);
  EXPECT_EQ(peaks.standard, 5000u);
  EXPECT_EQ(peaks.total, 100 + 12 * BANK + 1);
  // `observe` never sets exchange rows.
  EXPECT_EQ(peaks.exchange_rows, 0u);
}

// With one bank in use, the free top of 425984 − BANK is the larger space, and the overflow is
// measured against it. A later smaller allocation leaves the recorded overflow as it was.
TEST(MemoryPeaks, ObserveUsesTheFreeInterleavedTopWhenLarger) {
  MemoryPeaks peaks;
  peaks.observe(MemoryUsage{.interleaved = BANK}, 400000);
  EXPECT_EQ(peaks.standard_contiguous_overflow, 400000 - (425984 - BANK));
  peaks.observe(MemoryUsage{}, 100000);
  EXPECT_EQ(peaks.standard_contiguous_overflow, 400000 - (425984 - BANK));
}

// Exchange rows are taken off the standard peak, saturating at zero: 1000 − 300 = 700, and 10 −
// 300 gives 0. Interleaved bytes are kept.
TEST(MemoryPeaks, ConservativeTensorUsageDropsExchangeRows) {
  EXPECT_EQ((MemoryPeaks{.standard = 1000, .interleaved = 7, .exchange_rows = 300})
                .conservative_tensor_usage(),
            (MemoryUsage{700, 7}));
  EXPECT_EQ((MemoryPeaks{.standard = 10, .exchange_rows = 300}).conservative_tensor_usage(),
            (MemoryUsage{0, 0}));
}

// Rendering lists every field in declaration order, including the zero ones.
TEST(MemoryRecords, DerivedRendering) {
  EXPECT_EQ(tavix_platform::render(MemoryPeaks{.standard = 1, .exchange_rows = 2}),
            "MemoryPeaks { standard: 1, interleaved: 0, total: 0, exchange_rows: 2, "
            "maximum_standard_allocation: 0, standard_contiguous_overflow: 0 }");
  EXPECT_EQ(tavix_platform::render(MemoryClass::Tavix21Interleaved), "Tavix21Interleaved");
}

} // namespace
} // namespace tavix_codegen::mid
