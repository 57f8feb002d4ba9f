/*
 * Exercises TileMemoryMap, which hands out tile memory either by reserving an exact range or by
 * allocating a request first-fit from a sorted free list. An allocation records its payload range
 * and a reserved range that extends past the payload by the guard and the end rounding; the
 * leading alignment gap stays free. Free ranges and reserved ranges together must cover the map
 * with no gap, overlap or empty range. Every refused call returns a MemoryLayoutError and leaves
 * the map equal to a copy taken before it, which the tests check by comparing whole maps. A seeded
 * random walk checks the covering invariant after each step.
 */
#include "tavix_codegen/memory/tile_memory_map.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_platform/case_rng.hpp"

namespace tavix_codegen::memory {
namespace {

namespace error = memory_layout_error;

// Defaults: end alignment 1, no guard, and bounds spanning the whole map.
MemoryRequest request(std::uint32_t bytes, std::uint32_t alignment, std::uint32_t end_alignment = 1,
                      std::uint32_t guard_after = 0,
                      AddressRange bounds = {TILE_MEMORY_MAP_START, TILE_MEMORY_MAP_END}) {
  return MemoryRequest{.name = "buffer",
                       .bytes = bytes,
                       .alignment = alignment,
                       .bounds = bounds,
                       .end_alignment = end_alignment,
                       .guard_after = guard_after};
}

// The map's invariant: free and reserved ranges are disjoint and cover the map exactly.
void expect_covers_map(const TileMemoryMap& map) {
  // Each allocation's payload must sit inside its reserved range.
  std::vector<AddressRange> ranges = map.free;
  for (const MemoryAllocation& allocation : map.allocations) {
    ranges.push_back(allocation.reserved);
    EXPECT_LE(allocation.reserved.start, allocation.range.start);
    EXPECT_LE(allocation.range.end, allocation.reserved.end);
  }
  // After sorting, a cursor walks from the map start: each range must begin where the last ended
  // and be non-empty, and the last must end at the map end, so any gap, overlap or empty range
  // fails.
  std::ranges::sort(ranges);
  std::uint32_t cursor = TILE_MEMORY_MAP_START;
  for (const AddressRange& range : ranges) {
    ASSERT_EQ(range.start, cursor) << tavix_platform::render(map);
    ASSERT_LT(range.start, range.end) << tavix_platform::render(map);
    cursor = range.end;
  }
  EXPECT_EQ(cursor, TILE_MEMORY_MAP_END);
  // The free list itself must also stay sorted.
  EXPECT_TRUE(std::ranges::is_sorted(map.free));
}

TEST(TileMemoryMap, ReservationSplitsItsFreeRange) {
  TileMemoryMap map = TileMemoryMap::create();
  // The map starts as one free range beginning at 0x4C000, and this reservation splits it in two.
  const auto fixed = map.reserve("fixed", {0x50000, 0x58000});
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(*fixed, (MemoryAllocation{"fixed", {0x50000, 0x58000}, {0x50000, 0x58000}}));
  EXPECT_EQ(map.free,
            (std::vector<AddressRange>{{0x4C000, 0x50000}, {0x58000, TILE_MEMORY_MAP_END}}));
  // Ranges at the map's edges leave no empty free range behind.
  ASSERT_TRUE(map.reserve("low", {0x4C000, 0x50000}).has_value());
  ASSERT_TRUE(map.reserve("high", {0xE0000, TILE_MEMORY_MAP_END}).has_value());
  EXPECT_EQ(map.free, (std::vector<AddressRange>{{0x58000, 0xE0000}}));
  expect_covers_map(map);
}

TEST(TileMemoryMap, RefusedReservationsNameTheirRangeAndChangeNothing) {
  TileMemoryMap map = TileMemoryMap::create();
  ASSERT_TRUE(map.reserve("fixed", {0x50000, 0x58000}).has_value());
  const TileMemoryMap before = map;
  struct Case {
    AddressRange range;
    MemoryLayoutError expected;
  };
  // One byte of overlap at either edge of the fixed range counts, and a range starting below
  // 0x4C000 is reported as an overlap too; empty and reversed ranges are Invalid instead.
  const Case cases[] = {
      {{0x57000, 0x59000}, error::Overlap{"other", 0x57000, 0x59000}},
      {{0x4FFFF, 0x50001}, error::Overlap{"other", 0x4FFFF, 0x50001}},
      {{0x4B000, 0x4C100}, error::Overlap{"other", 0x4B000, 0x4C100}},
      {{0xE7000, 0xE8001}, error::Overlap{"other", 0xE7000, 0xE8001}},
      {{0x60000, 0x60000}, error::Invalid{"other"}},
      {{0x60001, 0x60000}, error::Invalid{"other"}},
  };
  for (const Case& c : cases) {
    const auto result = map.reserve("other", c.range);
    ASSERT_FALSE(result.has_value()) << tavix_platform::render(c.range);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(map, before);
  }
}

TEST(TileMemoryMap, AllocationsAlignTheRemainderOfAFreeRange) {
  TileMemoryMap map = TileMemoryMap::create();
  // 4096 alignment puts the second allocation at the next boundary, 0x4D000, leaving 0x4C004 to
  // 0x4D000 free.
  const auto first = map.allocate(request(4, 4096));
  const auto second = map.allocate(request(4, 4096));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->range, (AddressRange{0x4C000, 0x4C004}));
  EXPECT_EQ(second->range, (AddressRange{0x4D000, 0x4D004}));
  EXPECT_EQ(second->reserved, second->range);
  // The alignment gap stays free for a smaller alignment.
  const auto third = map.allocate(request(8, 4));
  ASSERT_TRUE(third.has_value());
  // First fit finds that gap before any higher free range.
  EXPECT_EQ(third->range, (AddressRange{0x4C004, 0x4C00C}));
  EXPECT_EQ(map.allocations.size(), 3u);
  EXPECT_EQ(map.allocations[0].name, "buffer");
  expect_covers_map(map);
}

TEST(TileMemoryMap, GuardAndEndAlignmentAreReservedBeyondThePayload) {
  TileMemoryMap map = TileMemoryMap::create();
  const auto guarded = map.allocate(request(200, 4, 256, 64));
  ASSERT_TRUE(guarded.has_value());
  // The payload is 200 bytes, 0xC8; the reserved 264 bytes round up to 512, 0x200.
  EXPECT_EQ(guarded->range, (AddressRange{0x4C000, 0x4C0C8}));
  // 200 + 64 bytes rounded up to 256.
  EXPECT_EQ(guarded->reserved, (AddressRange{0x4C000, 0x4C200}));
  EXPECT_EQ(map.allocations.back(), *guarded);
  const auto next = map.allocate(request(4, 4));
  ASSERT_TRUE(next.has_value());
  // The next request starts right after the reserved end, not after the payload.
  EXPECT_EQ(next->range.start, 0x4C200u);
  expect_covers_map(map);
}

TEST(TileMemoryMap, FirstFitTakesTheLowestRangeInsideTheBounds) {
  TileMemoryMap map = TileMemoryMap::create();
  ASSERT_TRUE(map.reserve("a", {0x4C100, 0x60000}).has_value());
  // The free range below "a" is too small; the next one is taken although it is huge.
  const auto big = map.allocate(request(0x200, 16));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->range.start, 0x60000u);
  // The bounds move the start up, and a guard that would leave them is refused.
  const auto bounded = map.allocate(request(0x100, 0x100, 1, 0, {0x70010, 0x70300}));
  ASSERT_TRUE(bounded.has_value());
  // 0x70010 aligned up to 0x100 gives 0x70100, and 0x100 bytes end at 0x70200, inside the bounds.
  EXPECT_EQ(bounded->range, (AddressRange{0x70100, 0x70200}));
  const TileMemoryMap before = map;
  // The lowest aligned start, 0x70200, puts the payload end at 0x70300 and the guarded end at
  // 0x70401, one byte past the bound, and later starts end further out; the error names the
  // payload size, not the guard.
  const auto outside = map.allocate(request(0x100, 0x100, 1, 0x101, {0x70200, 0x70400}));
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), MemoryLayoutError(error::OutOfMemory{"buffer", 0x100}));
  EXPECT_EQ(map, before);
  expect_covers_map(map);
}

TEST(TileMemoryMap, RefusedRequestsChangeNothing) {
  struct Case {
    const char* what;
    MemoryRequest request;
    MemoryLayoutError expected;
  };
  // 0xFFFFFFF1 aligned to 16 would be 2^32; 0xFFFFFF80 plus 0x100 passes 2^32; 0xFFFFFF00 plus
  // 0x10 is 0xFFFFFF10, which rounds to 2^32 at end alignment 0x1000. Overflow in the start or the
  // rounding is Invalid, while an overflowing payload just finds no room.
  const Case cases[] = {
      {"no bytes", request(0, 4), error::Invalid{"buffer"}},
      {"alignment 3", request(4, 3), error::Invalid{"buffer"}},
      {"alignment 0", request(4, 0), error::Invalid{"buffer"}},
      {"end alignment 0", request(4, 4, 0), error::Invalid{"buffer"}},
      {"end alignment 12", request(4, 4, 12), error::Invalid{"buffer"}},
      {"empty bounds", request(4, 4, 1, 0, {0x60000, 0x60000}), error::Invalid{"buffer"}},
      {"reversed bounds", request(4, 4, 1, 0, {0x60001, 0x60000}), error::Invalid{"buffer"}},
      {"larger than memory", request(0x9C001, 4), error::OutOfMemory{"buffer", 0x9C001}},
      // Only the bounds start overflows when aligned up.
      {"start overflows", request(4, 16, 1, 0, {0xFFFFFFF1, 0xFFFFFFFF}), error::Invalid{"buffer"}},
      // The payload end overflows: no range fits.
      {"payload overflows", request(0x100, 1, 1, 0, {0xFFFFFF80, 0xFFFFFFFF}),
       error::OutOfMemory{"buffer", 0x100}},
      // The guarded end fits u32, its rounding does not.
      {"end rounding overflows", request(0x10, 1, 0x1000, 0, {0xFFFFFF00, 0xFFFFFFFF}),
       error::Invalid{"buffer"}},
  };
  // One map serves every case, since no refusal may change it.
  TileMemoryMap map = TileMemoryMap::create();
  ASSERT_TRUE(map.reserve("fixed", {0x50000, 0x58000}).has_value());
  const TileMemoryMap before = map;
  for (const Case& c : cases) {
    const auto result = map.allocate(c.request);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    EXPECT_EQ(map, before) << c.what;
  }
}

TEST(TileMemoryMap, RandomRequestsKeepFreeAndReservedRangesCoveringTheMap) {
  tavix_platform::CaseRng rng(0x636F766572); // "cover"
  for (int iteration = 0; iteration < 64; ++iteration) {
    TileMemoryMap map = TileMemoryMap::create();
    for (int step = 0; step < 32; ++step) {
      const TileMemoryMap before = map;
      bool made = false;
      // One step in four reserves a range that may start below 0x4C000 and may be empty; the rest
      // allocate 1 to 0x6000 bytes with power-of-two alignment and end alignment up to 4096, a
      // guard up to 64 and bounds of random width.
      if (rng.range_inclusive(0, 3) == 0) {
        const auto start = rng.range_inclusive<std::uint32_t>(0x4A000, 0xE8000);
        made = map.reserve("fixed", {start, start + rng.range_inclusive<std::uint32_t>(0, 0x8000)})
                   .has_value();
      } else {
        const auto low = rng.range_inclusive<std::uint32_t>(0x4C000, 0xE0000);
        made =
            map.allocate(request(rng.range_inclusive<std::uint32_t>(1, 0x6000),
                                 1u << rng.range_inclusive(0, 12), 1u << rng.range_inclusive(0, 12),
                                 rng.range_inclusive<std::uint32_t>(0, 64),
                                 {low, low + rng.range_inclusive<std::uint32_t>(1, 0x20000)}))
                .has_value();
      }
      // Failed calls must leave the map as it was; successful ones are checked only by the
      // covering invariant.
      if (!made) {
        ASSERT_EQ(map, before) << "iteration " << iteration << " step " << step;
      }
      expect_covers_map(map);
      // An ASSERT inside expect_covers_map returns only from that helper, so the loop checks for a
      // fatal failure itself and stops.
      if (testing::Test::HasFatalFailure())
        return;
    }
  }
}

} // namespace
} // namespace tavix_codegen::memory
