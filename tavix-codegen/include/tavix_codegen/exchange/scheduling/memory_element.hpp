// The memory elements of a tile: the unit at which a send and a receive on one tile may not
// overlap in time. Below the interleaved base (`mid::TAVIX21_INTERLEAVED_MEMORY_BASE`) memory is
// cut into 16 KiB elements counted from address 0; from that base on into 32 KiB interleaved
// elements counted from the base. A byte range touches every element it overlaps. This is the
// rule's one definition: transfer timing, the schedule validator, the exchange-row diagnosis and
// the critical-window search all use it.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

struct ExchangeMemoryElement {
  // From the interleaved base on.
  bool interleaved = false;
  // The element's number inside its region.
  std::uint32_t index = 0;
  auto operator<=>(const ExchangeMemoryElement&) const = default;
};
TAVIX_DESCRIBE(ExchangeMemoryElement, interleaved, index)

// The elements [address, address + 4 × words) touches, in address order; the end saturates at
// the u32 maximum, and 0 words touch none.
[[nodiscard]] std::vector<ExchangeMemoryElement> effective_memory_elements(std::uint32_t address,
                                                                           std::uint32_t words);

// The two ranges touch a common element.
[[nodiscard]] bool spans_share_effective_memory_element(std::uint32_t left_address,
                                                        std::uint32_t left_words,
                                                        std::uint32_t right_address,
                                                        std::uint32_t right_words);

} // namespace tavix_codegen::exchange
