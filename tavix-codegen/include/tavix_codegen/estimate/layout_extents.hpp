// Where each tile's shard lies inside a tensor: the tile regions of a layout as per-axis
// element ranges, with their intersection and element count. The conversion-traffic estimate
// and the scenario cases' independent reference both build on these.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::graph {
struct TensorShape;
}
namespace tavix_codegen::mid {
struct Layout;
}

namespace tavix_codegen::estimate {

// A half-open element range along one axis.
struct ExtentRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  auto operator<=>(const ExtentRange&) const = default;
};
TAVIX_DESCRIBE(ExtentRange, start, end)

// One range per tensor axis, in axis order.
using ExtentList = std::vector<ExtentRange>;

// Part of the tensor that one tile stores.
struct TileRegion {
  std::uint16_t tile = 0;
  ExtentList extents;
  auto operator<=>(const TileRegion&) const = default;
};
TAVIX_DESCRIBE(TileRegion, tile, extents)

// The regions of every tile, in ascending tile order; a linear layout gives a tile one region
// per row its element range touches. Absent when the layout does not fit the shape.
[[nodiscard]] std::optional<std::vector<TileRegion>> layout_extents(const graph::TensorShape& shape,
                                                                    const mid::Layout& layout);

// Per axis (larger start, smaller end); absent when the lists differ in length or any axis has
// an empty overlap.
[[nodiscard]] std::optional<ExtentList> intersect_ranges(const ExtentList& a, const ExtentList& b);

// The product of the range lengths, saturating; an empty list counts one element.
[[nodiscard]] std::uint64_t range_elements(const ExtentList& extents);

} // namespace tavix_codegen::estimate
