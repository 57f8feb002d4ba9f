#include "tavix_codegen/place/arena.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_platform/render.hpp"

namespace tavix_codegen::place {
namespace {

using Ranges = std::vector<ByteRange>;

TEST(AlignUp, ZeroMeansOneAndOtherAlignmentsMustBePowersOfTwo) {
  struct Case {
    std::uint32_t value;
    std::uint32_t alignment;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {5, 0, 5},
      {5, 1, 5},
      {5, 4, 8},
      {8, 4, 8},
      {0, 0x8000, 0},
      {0x80001, 0x8000, 0x88000},
      {0x88000, 0x8000, 0x88000},
      {0x88001, 0x8000, 0x90000},
      {5, 3, std::nullopt},
      {5, 12, std::nullopt},
      {0xFFFFFFFF, 1, 0xFFFFFFFF},
      {0xFFFFFFFD, 4, std::nullopt},
      {0xFFFFFFFC, 4, 0xFFFFFFFC},
  };
  for (const Case& c : cases) {
    const auto result = align_up(c.value, c.alignment);
    if (!c.expected) {
      ASSERT_FALSE(result.has_value()) << c.value << " " << c.alignment;
      EXPECT_EQ(result.error(), PlacementError(placement_error::Overflow{}));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.value << " " << c.alignment;
    EXPECT_EQ(*result, *c.expected) << c.value << " " << c.alignment;
  }
}

TEST(Arena, StorageIsReusedOnlyAfterTheLastEvent) {
  for (const bool compact_low : {true, false}) {
    Arena disjoint = Arena::create({{0, 1000}}, compact_low);
    EXPECT_EQ(disjoint.allocate(100, 4, 1, 3), 0u);
    EXPECT_EQ(disjoint.allocate(100, 4, 4, 6), 0u);
    // Event 3 is shared: the first block is still live.
    Arena touching = Arena::create({{0, 1000}}, compact_low);
    EXPECT_EQ(touching.allocate(100, 4, 1, 3), 0u);
    EXPECT_EQ(touching.allocate(100, 4, 3, 6), 100u);
    EXPECT_EQ(touching.maximum_cursor(), 200u);
  }
}

TEST(Arena, CompactLowTakesTheLowestFitAndTheStandardRuleTheTightest) {
  // [200, 250) fits a 50-byte block exactly.
  const Ranges ranges = {{0, 100}, {200, 250}, {300, 1000}};
  Arena compact = Arena::create(ranges, true);
  EXPECT_EQ(compact.allocate(50, 1, 0, 0), 0u);
  Arena standard = Arena::create(ranges, false);
  EXPECT_EQ(standard.allocate(50, 1, 0, 0), 200u);
  // Equal leftovers: the lower address wins.
  Arena even = Arena::create({{0, 100}, {200, 300}}, false);
  EXPECT_EQ(even.allocate(60, 1, 0, 0), 0u);
  // The alignment counts: [0, 100) aligned to 64 leaves 36 bytes, [200, 300) at 256 leaves 4.
  Arena aligned = Arena::create({{0, 100}, {200, 300}}, false);
  EXPECT_EQ(aligned.allocate(40, 64, 0, 0), 256u);
  EXPECT_EQ(aligned.free, (Ranges{{0, 100}, {200, 256}, {296, 300}}));
}

TEST(Arena, NoCandidateLeavesTheReleasesDone) {
  Arena arena = Arena::create({{0, 100}}, true);
  EXPECT_EQ(arena.allocate(60, 4, 1, 1), 0u);
  EXPECT_EQ(arena.allocate(20, 4, 1, 5), 60u);
  // The first block is released, but 90 bytes fit nowhere.
  EXPECT_EQ(arena.allocate(90, 4, 2, 2), std::nullopt);
  EXPECT_EQ(arena.free, (Ranges{{0, 60}, {80, 100}}));
  EXPECT_EQ(arena.active, (std::vector<ActiveAllocation>{{5, 60, 20}}));
  // An alignment that is not a power of two rules every range out.
  EXPECT_EQ(arena.allocate(4, 3, 2, 2), std::nullopt);
  EXPECT_EQ(arena.allocate(4, 0, 2, 2), 0u);
}

TEST(Arena, ReleaseJoinsExactlyAdjacentRangesAcrossArenaRanges) {
  Arena arena = Arena::create({{0x586E0, 0x80000}, {0x80000, 0xE8000}}, false);
  // Fills the first range exactly, then dies.
  EXPECT_EQ(arena.allocate(0x80000 - 0x586E0, 4, 1, 1), 0x586E0u);
  EXPECT_EQ(arena.free, (Ranges{{0x80000, 0xE8000}}));
  // Larger than either range: fits only once the release joins them.
  EXPECT_EQ(arena.allocate(0x70000, 4, 2, 2), 0x586E0u);
  EXPECT_EQ(arena.maximum_cursor(), 0x586E0u + 0x70000u);

  Arena gaps = Arena::create({{0, 100}}, true);
  gaps.free = {{0, 10}, {30, 40}};
  gaps.release(20, 30);
  EXPECT_EQ(gaps.free, (Ranges{{0, 10}, {20, 40}}));
  gaps.release(10, 20);
  EXPECT_EQ(gaps.free, (Ranges{{0, 40}}));
}

TEST(Arena, UnusedRangesAreWhatNoAllocationEverCovered) {
  // The second block was made after the first was released; the occupied list keeps both.
  Arena arena = Arena::create({{0, 100}}, true);
  arena.occupied = {{10, 20}, {15, 30}};
  EXPECT_EQ(arena.unused_ranges(), (Ranges{{0, 10}, {30, 100}}));
  // Blocks placed and released in turn all count.
  Arena reused = Arena::create({{0, 100}}, true);
  EXPECT_EQ(reused.allocate(40, 1, 1, 1), 0u);
  EXPECT_EQ(reused.allocate(10, 1, 1, 9), 40u);
  EXPECT_EQ(reused.allocate(20, 1, 2, 2), 0u);
  EXPECT_EQ(reused.unused_ranges(), (Ranges{{50, 100}}));

  // Per arena range in the given order, an occupied block over a range edge clipped.
  Arena split = Arena::create({{200, 300}, {0, 100}}, false);
  split.occupied = {{50, 250}, {260, 270}};
  EXPECT_EQ(split.unused_ranges(), (Ranges{{250, 260}, {270, 300}, {0, 50}}));
  Arena untouched = Arena::create({{0, 100}, {100, 100}}, false);
  EXPECT_EQ(untouched.unused_ranges(), (Ranges{{0, 100}}));
}

TEST(Arena, MaximumCursorStartsAtTheFirstRange) {
  Arena arena = Arena::create({{0x80000, 0xE8000}}, true);
  EXPECT_EQ(arena.maximum_cursor(), 0x80000u);
  EXPECT_EQ(arena.allocate(1, 4, 0, 0), 0x80000u);
  EXPECT_EQ(arena.maximum_cursor(), 0x80001u);
  EXPECT_EQ(tavix_platform::render(arena.active), "[(0, 524288, 1)]");
}

} // namespace
} // namespace tavix_codegen::place
