// Boundaries of the checked, saturating and widening helpers.
#include "tavix_platform/arithmetic.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using tavix_platform::balanced_share;
using tavix_platform::checked_add;
using tavix_platform::checked_cast;
using tavix_platform::checked_mul;
using tavix_platform::checked_sub;
using tavix_platform::div_ceil;
using tavix_platform::InvariantViolation;
using tavix_platform::saturating_add;
using tavix_platform::saturating_cast;
using tavix_platform::saturating_mul;
using tavix_platform::saturating_product;
using tavix_platform::saturating_sub;
using tavix_platform::saturating_sum;
using tavix_platform::widening_mul;
using tavix_platform::zero_on_overflow_add;
using tavix_platform::zero_on_overflow_mul;
// These maxima mark the edges each test probes. One step inside a maximum must still succeed, and
// one step past it must fail, clamp or give zero.
constexpr std::uint16_t u16_max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Each pair puts one input just inside the type's range and the next just outside. For example,
// 65536 * 65535 = 4294901760 fits under the uint32 maximum 4294967295, but 65536 * 65536 = 2^32
// does not.
TEST(Arithmetic, CheckedOperationsFailExactlyAtTheBoundary) {
  EXPECT_EQ(checked_add<std::uint16_t>(u16_max - 1, 1), u16_max);
  EXPECT_EQ(checked_add<std::uint16_t>(u16_max, 1), std::nullopt);
  EXPECT_EQ(checked_mul<std::uint32_t>(65536, 65535), 65536u * 65535u);
  EXPECT_EQ(checked_mul<std::uint32_t>(65536, 65536), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint64_t>(0, 1), std::nullopt);
  EXPECT_EQ(checked_mul<std::uint64_t>(std::uint64_t{1} << 32, std::uint64_t{1} << 31),
            std::uint64_t{1} << 63);
  EXPECT_EQ(checked_mul<std::uint64_t>(std::uint64_t{1} << 32, std::uint64_t{1} << 32),
            std::nullopt);
  EXPECT_EQ(checked_add<std::int64_t>(i64_max, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::int64_t>(i64_min, 1), std::nullopt);
  // -1 * i64_min would be 2^63, which is one more than i64_max, so even a sign flip overflows.
  EXPECT_EQ(checked_mul<std::int64_t>(-1, i64_min), std::nullopt);
}

// The result clamps to whichever bound the exact value crossed. Unsigned 3 - 5 gives 0, a signed
// product past the negative end gives i64_min, and one past the positive end gives i64_max.
TEST(Arithmetic, SaturatingOperationsClampToTheNearestBound) {
  EXPECT_EQ(saturating_add<std::uint16_t>(u16_max, 1), u16_max);
  EXPECT_EQ(saturating_mul<std::uint16_t>(256, 256), u16_max);
  // 255 * 257 is exactly 65535, so the product lands on the maximum without overflowing. Clamping
  // and the exact value agree here.
  EXPECT_EQ(saturating_mul<std::uint16_t>(255, 257), 65535);
  EXPECT_EQ(saturating_sub<std::uint32_t>(3, 5), 0u);
  EXPECT_EQ(saturating_mul<std::uint64_t>(u64_max, 2), u64_max);
  EXPECT_EQ(saturating_add<std::uint64_t>(u64_max - 2, 2), u64_max);
  EXPECT_EQ(saturating_add<std::int64_t>(i64_max, 1), i64_max);
  EXPECT_EQ(saturating_add<std::int64_t>(i64_min, -1), i64_min);
  EXPECT_EQ(saturating_sub<std::int64_t>(i64_min, 1), i64_min);
  EXPECT_EQ(saturating_sub<std::int64_t>(i64_max, -1), i64_max);
  EXPECT_EQ(saturating_mul<std::int64_t>(i64_min, 2), i64_min);
  // i64_min * -2 is positive, so it clamps to the upper bound, not the lower.
  EXPECT_EQ(saturating_mul<std::int64_t>(i64_min, -2), i64_max);
}

// An empty sum gives 0 and an empty product gives 1, the identities. Each later case saturates at
// the step where it crosses, not once at the end.
TEST(Arithmetic, SumsAndProductsSaturateStepByStep) {
  EXPECT_EQ(saturating_sum({}), 0u);
  EXPECT_EQ(saturating_product({}), 1u);
  EXPECT_EQ(saturating_sum({std::uint16_t{7}, 5u, u64_max - 12}), u64_max);
  // 3 * 5 = 15, and 15 * (u64_max / 15) is the largest multiple of 15 not above the maximum. The
  // running product therefore stays exact.
  EXPECT_EQ(saturating_product({std::uint16_t{3}, 5u, u64_max / 15}), u64_max - u64_max % 15);
  // Whatever the running product has reached, a final zero factor gives 0.
  EXPECT_EQ(saturating_product({u32_max, u32_max, 0u}), 0u);
  // Left to right: once saturated, a later negative term counts from the bound.
  EXPECT_EQ(saturating_sum<std::int64_t>({i64_max, 1, -1}), i64_max - 1);
  // 65536 * 65536 = 2^32 exceeds the uint32 maximum, so the explicitly uint32 product clamps to
  // u32_max.
  EXPECT_EQ(saturating_product<std::uint32_t>({65536u, 65536u}), u32_max);
}

// A result that overflows becomes 0, while an in-range one such as 3 * 7 = 21 comes back
// unchanged.
TEST(Arithmetic, ZeroOnOverflow) {
  EXPECT_EQ(zero_on_overflow_mul<std::uint32_t>(65536, 65536), 0u);
  EXPECT_EQ(zero_on_overflow_mul<std::uint32_t>(3, 7), 21u);
  EXPECT_EQ(zero_on_overflow_add<std::uint64_t>(u64_max, 1), 0u);
}

// Quotients round toward positive infinity. 8 / 7 gives 2, and signed -7 / 2 = -3.5 gives -3, not
// -4. u64_max / 2 must give exactly 2^63 at the top of the range, and a zero divisor raises
// InvariantViolation.
TEST(Arithmetic, DivCeilRoundsUpAndRefusesZero) {
  EXPECT_EQ(div_ceil<std::uint64_t>(0, 7), 0u);
  EXPECT_EQ(div_ceil<std::uint64_t>(7, 7), 1u);
  EXPECT_EQ(div_ceil<std::uint64_t>(8, 7), 2u);
  EXPECT_EQ(div_ceil<std::uint64_t>(u64_max, 2), std::uint64_t{1} << 63);
  EXPECT_EQ(div_ceil<std::uint32_t>(u32_max, u32_max), 1u);
  EXPECT_EQ(div_ceil<std::int64_t>(-7, 2), -3);
  EXPECT_EQ(div_ceil<std::int64_t>(7, 2), 4);
  EXPECT_THROW((void)div_ceil<std::uint64_t>(5, 0), InvariantViolation);
}

// Each table row is dealt out in full; the shares must follow one another without gap or
// overlap, cover the total, and differ by at most one with the longer shares first.
TEST(Arithmetic, BalancedSharesTileTheTotalInOrderAndRefuseZeroParts) {
  // One table case: a total to deal out over a number of parts.
  struct Row {
    std::uint64_t total;
    std::uint64_t parts;
  };
  for (const Row row : {Row{0, 1}, Row{0, 5}, Row{3, 5}, Row{5, 5}, Row{7, 3}, Row{10, 4},
                        Row{1, 1}, Row{u64_max, 1}, Row{u64_max, 7}, Row{u64_max, u64_max}}) {
    // Every share is the floor quotient, and the first total % parts shares get one more. For 7
    // over 3, shorter is 2 and the remainder is 1, so the shares are 3, 2, 2, starting at 0, 3 and
    // 5.
    const std::uint64_t shorter = row.total / row.parts;
    // At most 16 parts are walked, since a row such as u64_max over u64_max cannot be iterated in
    // full. The last part is checked separately below.
    const std::uint64_t sample = std::min<std::uint64_t>(row.parts, 16);
    std::uint64_t next = 0;
    for (std::uint64_t part = 0; part < sample; ++part) {
      const auto [first, count] = balanced_share(row.total, row.parts, part);
      EXPECT_EQ(first, next) << row.total << " over " << row.parts << ", part " << part;
      EXPECT_EQ(count, shorter + (part < row.total % row.parts ? 1 : 0))
          << row.total << " over " << row.parts << ", part " << part;
      next = first + count;
    }
    // The final share must end exactly at the total, even when the walk stopped after 16 parts.
    const auto [last_first, last_count] = balanced_share(row.total, row.parts, row.parts - 1);
    EXPECT_EQ(last_first + last_count, row.total) << row.total << " over " << row.parts;
  }
  // 10 over 4: 3, 3, 2, 2.
  EXPECT_EQ(balanced_share(10, 4, 1).first, 3u);
  EXPECT_EQ(balanced_share(10, 4, 2).first, 6u);
  EXPECT_EQ(balanced_share(10, 4, 3).count, 2u);
  // Zero parts are refused even when the total is zero too.
  EXPECT_THROW((void)balanced_share(5, 0, 0), InvariantViolation);
  EXPECT_THROW((void)balanced_share(0, 0, 0), InvariantViolation);
}

// The product is formed in a wider type. 65535^2 = 4294836225 fits in 32 bits, and (2^32 - 1)^2 =
// 18446744065119617025 fits in 64 bits.
TEST(Arithmetic, WideningProductsAreExact) {
  EXPECT_EQ(widening_mul(std::uint16_t{u16_max}, std::uint16_t{u16_max}), 4294836225u);
  EXPECT_EQ(widening_mul(u32_max, u32_max), 18446744065119617025ull);
}

// saturating_cast clamps 70000 to 65535 for uint16 but passes it through for uint32. checked_cast
// refuses 2^32 and -1 into unsigned 32 bits, and accepts 65535, which sits exactly at the uint16
// maximum.
TEST(Arithmetic, NarrowingCasts) {
  EXPECT_EQ(saturating_cast<std::uint16_t>(std::uint64_t{70000}), u16_max);
  EXPECT_EQ(saturating_cast<std::uint32_t>(std::uint64_t{70000}), 70000u);
  EXPECT_EQ(checked_cast<std::uint32_t>(std::uint64_t{u32_max} + 1), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint32_t>(std::int64_t{-1}), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint16_t>(std::uint64_t{65535}), u16_max);
}

} // namespace
