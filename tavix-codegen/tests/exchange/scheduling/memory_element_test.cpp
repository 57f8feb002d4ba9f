// The memory-element rule: 16 KiB elements below 0x80000, 32 KiB interleaved ones from it, and
// the overlap test held against the element lists on random ranges around the boundaries.
#include "tavix_codegen/exchange/scheduling/memory_element.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tavix_platform/case_rng.hpp"

namespace tavix_codegen::exchange {
namespace {

ExchangeMemoryElement standard(std::uint32_t index) {
  return {.interleaved = false, .index = index};
}
ExchangeMemoryElement interleaved(std::uint32_t index) {
  return {.interleaved = true, .index = index};
}

TEST(EffectiveMemoryElements, CutsStandardAndInterleavedMemoryAtTheirOwnSizes) {
  struct Range {
    std::uint32_t address;
    std::uint32_t words;
    std::vector<ExchangeMemoryElement> elements;
  };
  const std::vector<Range> ranges = {
      {0x0, 1, {standard(0)}},
      {0x4000, 0x1000, {standard(1)}},
      {0x3FFC, 2, {standard(0), standard(1)}},
      {0x10000, 0, {}},
      {0x7E000, 4096, {standard(31), interleaved(0)}},
      {0x80000, 0x2000, {interleaved(0)}},
      {0x87FFC, 2, {interleaved(0), interleaved(1)}},
      {0x90000, 80, {interleaved(2)}},
      {0x98000, 80, {interleaved(3)}},
      // The end saturates at the u32 maximum instead of wrapping.
      {0xFFFFFFF0, 8, {interleaved(0x1FFEF)}},
  };
  for (const Range& range : ranges) {
    SCOPED_TRACE(range.address);
    EXPECT_EQ(effective_memory_elements(range.address, range.words), range.elements);
  }
}

TEST(SpansShareEffectiveMemoryElement, SharesAnElementWithoutSharingBytes) {
  // Same standard element, no common byte.
  EXPECT_TRUE(spans_share_effective_memory_element(0x10000, 16, 0x13F00, 16));
  EXPECT_FALSE(spans_share_effective_memory_element(0x10000, 16, 0x14000, 16));
  // Interleaved elements are twice as large: 0x90000 and 0x98000 are neighbours.
  EXPECT_TRUE(spans_share_effective_memory_element(0x90000, 80, 0x97F00, 80));
  EXPECT_FALSE(spans_share_effective_memory_element(0x90000, 80, 0x98000, 80));
  // Standard element 31 and interleaved element 0 are different elements.
  EXPECT_FALSE(spans_share_effective_memory_element(0x7C000, 16, 0x80000, 16));
  EXPECT_TRUE(spans_share_effective_memory_element(0x7E000, 4096, 0x80100, 1));
  EXPECT_FALSE(spans_share_effective_memory_element(0x10000, 0, 0x10000, 16));
}

TEST(SpansShareEffectiveMemoryElement, AgreesWithTheElementListsOnRandomRanges) {
  tavix_platform::CaseRng rng(0x656c656d);
  // Anchors near the region boundary, an element boundary and the top of the address range.
  const std::vector<std::uint32_t> anchors = {0x0, 0x14000, 0x7C000, 0x80000, 0x88000, 0xFFFF0000};
  int shared = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    auto address = [&] {
      const std::uint32_t anchor = anchors[rng.range<std::size_t>(0, anchors.size())];
      return anchor + 4 * rng.range<std::uint32_t>(0, 0x3000);
    };
    const std::uint32_t left_address = address();
    const std::uint32_t right_address = address();
    const auto left_words = rng.range_inclusive<std::uint32_t>(0, 6000);
    const auto right_words = rng.range_inclusive<std::uint32_t>(0, 6000);
    const auto left = effective_memory_elements(left_address, left_words);
    const auto right = effective_memory_elements(right_address, right_words);
    const bool expected = std::ranges::any_of(left, [&](const ExchangeMemoryElement& element) {
      return std::ranges::find(right, element) != right.end();
    });
    ASSERT_EQ(
        spans_share_effective_memory_element(left_address, left_words, right_address, right_words),
        expected)
        << std::hex << left_address << " " << left_words << " " << right_address << " "
        << right_words;
    shared += expected ? 1 : 0;
  }
  EXPECT_GT(shared, 2000);
  EXPECT_LT(shared, 18000);
}

} // namespace
} // namespace tavix_codegen::exchange
