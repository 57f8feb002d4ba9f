// The memory-element rule. `spans_share_effective_memory_element` runs for every pair of
// accesses the transfer timing compares, so it works on the elements' index ranges instead of
// listing them; the elements of a range are consecutive within each region.
#include "tavix_codegen/exchange/scheduling/memory_element.hpp"

#include <algorithm>
#include <optional>

#include "tavix_codegen/mid/memory.hpp"
#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::exchange {

namespace {

// The range's end; both operations saturate, so a range never wraps past the u32 maximum.
std::uint32_t range_end(std::uint32_t address, std::uint32_t words) {
  // Example: address 100 with 3 words ends at byte 112.
  return tavix_platform::saturating_add(address, tavix_platform::saturating_mul(words, 4u));
}

struct ElementRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

struct RegionRanges {
  std::optional<ElementRange> standard;
  std::optional<ElementRange> interleaved;
};

// Splits the byte range at the interleaved base. Bytes below the base map to standard elements
// counted from address 0; bytes at or above it map to interleaved elements counted from the base.
// `end - 1` is used so the last byte's element is included. An empty range, from 0 words or a
// saturated start, yields neither region.
RegionRanges element_ranges(std::uint32_t address, std::uint32_t words) {
  const std::uint32_t end = range_end(address, words);
  RegionRanges ranges;
  if (address >= end)
    return ranges;
  if (address < mid::TAVIX21_INTERLEAVED_MEMORY_BASE) {
    const std::uint32_t standard_end = std::min(end, mid::TAVIX21_INTERLEAVED_MEMORY_BASE);
    ranges.standard = ElementRange{address / mid::STANDARD_MEMORY_ELEMENT_BYTES,
                                   (standard_end - 1) / mid::STANDARD_MEMORY_ELEMENT_BYTES};
  }
  if (end > mid::TAVIX21_INTERLEAVED_MEMORY_BASE) {
    const std::uint32_t start = std::max(address, mid::TAVIX21_INTERLEAVED_MEMORY_BASE);
    ranges.interleaved = ElementRange{
        (start - mid::TAVIX21_INTERLEAVED_MEMORY_BASE) / mid::INTERLEAVED_MEMORY_ELEMENT_BYTES,
        (end - 1 - mid::TAVIX21_INTERLEAVED_MEMORY_BASE) / mid::INTERLEAVED_MEMORY_ELEMENT_BYTES};
  }
  return ranges;
}

// Closed ranges meet when each starts no later than the other ends. A region absent from either
// side never overlaps.
bool overlap(const std::optional<ElementRange>& left, const std::optional<ElementRange>& right) {
  return left && right && left->first <= right->last && right->first <= left->last;
}

} // namespace

std::vector<ExchangeMemoryElement> effective_memory_elements(std::uint32_t address,
                                                             std::uint32_t words) {
  const std::uint32_t end = range_end(address, words);
  std::vector<ExchangeMemoryElement> elements;
  std::uint32_t cursor = address;
  // Each step advances the cursor to the current element's end or to the range end. The element
  // end is computed with saturation, so the walk stops even at the top of the u32 range. A range
  // crossing the base switches region at the base.
  while (cursor < end) {
    const bool interleaved = cursor >= mid::TAVIX21_INTERLEAVED_MEMORY_BASE;
    const std::uint32_t base = interleaved ? mid::TAVIX21_INTERLEAVED_MEMORY_BASE : 0;
    const std::uint32_t size =
        interleaved ? mid::INTERLEAVED_MEMORY_ELEMENT_BYTES : mid::STANDARD_MEMORY_ELEMENT_BYTES;
    const std::uint32_t index = (cursor - base) / size;
    elements.push_back(ExchangeMemoryElement{.interleaved = interleaved, .index = index});
    const std::uint32_t element_end =
        tavix_platform::saturating_add(base, tavix_platform::saturating_mul(index + 1, size));
    cursor = std::min(element_end, end);
  }
  return elements;
}

bool spans_share_effective_memory_element(std::uint32_t left_address, std::uint32_t left_words,
                                          std::uint32_t right_address, std::uint32_t right_words) {
  const RegionRanges left = element_ranges(left_address, left_words);
  const RegionRanges right = element_ranges(right_address, right_words);
  // Standard and interleaved elements never match each other, so only same-region ranges are
  // compared.
  return overlap(left.standard, right.standard) || overlap(left.interleaved, right.interleaved);
}

} // namespace tavix_codegen::exchange
