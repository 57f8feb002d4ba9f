// The id of a mid-level value: its u32 position in the program's one value list, so ids are
// unique across the top level and every repeat body and a program holds at most 2^32 values.
#pragma once

#include <compare>
#include <cstdint>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

struct MidValueId {
  std::uint32_t position = 0;

  // The caller converts a list length to u32 itself.
  [[nodiscard]] static constexpr MidValueId from_index(std::uint32_t position) {
    return MidValueId{position};
  }
  [[nodiscard]] constexpr std::uint64_t index() const { return position; }

  auto operator<=>(const MidValueId&) const = default;
};
TAVIX_DESCRIBE(MidValueId, position)

} // namespace tavix_codegen::mid
