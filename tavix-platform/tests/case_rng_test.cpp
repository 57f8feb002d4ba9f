// The case generator is fixed by its seed and draws inside its bounds.
#include "tavix_platform/case_rng.hpp"

#include <cstdint>
#include <set>

#include <gtest/gtest.h>

namespace {

using tavix_platform::CaseRng;

// Two generators with the same seed must agree on all 100 draws. A seed one apart must differ in
// at least one draw.
TEST(CaseRng, SameSeedSameSequence) {
  CaseRng first(0x5EED), second(0x5EED), other(0x5EEE);
  bool differs = false;
  for (int draw = 0; draw < 100; ++draw) {
    const std::uint64_t value = first.next_u64();
    EXPECT_EQ(value, second.next_u64());
    differs |= value != other.next_u64();
  }
  EXPECT_TRUE(differs);
}

TEST(CaseRng, OutputIsPinnedAcrossPlatforms) {
  // xoshiro256** seeded through SplitMix64 from 0: fixed once, never to drift.
  CaseRng rng(0);
  // These constants pin the exact output for seed 0, so any change to the generator or its seeding
  // fails here.
  EXPECT_EQ(rng.next_u64(), 0x99EC5F36CB75F2B4ull);
  EXPECT_EQ(rng.next_u64(), 0xBF6E1F784956452Aull);
}

// 4000 draws are enough to see all 7 values of the closed range -3..3 and all 4 values of the
// half-open range 10..14, which excludes 14.
TEST(CaseRng, BoundedDrawsStayInsideAndReachBothEnds) {
  CaseRng rng(42);
  std::set<int> seen_i8;
  std::set<unsigned> seen_u16;
  for (int draw = 0; draw < 4000; ++draw) {
    const auto small = rng.range_inclusive<std::int8_t>(-3, 3);
    ASSERT_GE(small, -3);
    ASSERT_LE(small, 3);
    seen_i8.insert(small);
    const auto half_open = rng.range<std::uint16_t>(10, 14);
    ASSERT_GE(half_open, 10);
    ASSERT_LT(half_open, 14);
    seen_u16.insert(half_open);
    const float unit = rng.unit_f32();
    ASSERT_GE(unit, 0.0f);
    ASSERT_LT(unit, 1.0f);
  }
  EXPECT_EQ(seen_i8.size(), 7u);
  EXPECT_EQ(seen_u16.size(), 4u);
  (void)rng.range_inclusive<std::uint64_t>(0, UINT64_MAX);
  EXPECT_EQ(rng.range_inclusive<std::uint8_t>(255, 255), 255);
  // A half-open range with equal ends is empty and must be refused.
  EXPECT_THROW((void)rng.range<std::uint32_t>(5, 5), tavix_platform::InvariantViolation);
}

} // namespace
