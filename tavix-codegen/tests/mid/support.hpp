// Fixtures shared by the mid unit's tests: the precisions, an element order and the four-tile
// formats that the lowering tests build their programs from.
#pragma once

#include <cstdint>
#include <limits>

#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"

namespace tavix_codegen::mid::testing {

inline const Precision F16 = precision::F16{};
inline const Precision F32 = precision::F32{};
inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

inline ElementOrder panel(PanelOrder order) {
  return element_order::Panel{order};
}

// The lowering tests' programs run on four tiles, most values in rows of F16.
inline constexpr std::uint16_t TILES = 4;
inline const TensorFormat ROWS{F16, Layout::row_sharded(TILES)};

} // namespace tavix_codegen::mid::testing
