// Tile regions of a layout, read off the tile boxes of its tiling: a linear layout gives one
// region per row of a tile's grain run, an axis-tiled layout one clipped region per tile.
#include "tavix_codegen/estimate/layout_extents.hpp"

#include <algorithm>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/shard_boxes.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::estimate {

namespace {
using tavix_platform::saturating_mul;
} // namespace

// Returns nullopt when the layout yields no padded shape for `shape`. Otherwise it makes one
// region per box from shard_boxes, in that order, and each axis runs from the box's start to its
// logical end, not to any padded end.
std::optional<std::vector<TileRegion>> layout_extents(const graph::TensorShape& shape,
                                                      const mid::Layout& layout) {
  const auto padded = layout.padded_shape(shape);
  if (!padded)
    return std::nullopt;
  std::vector<TileRegion> regions;
  for (const mid::ShardBox& box : mid::shard_boxes(shape, *padded, layout.tiling)) {
    ExtentList extents;
    extents.reserve(box.extents.size());
    for (const mid::BoxExtent& extent : box.extents)
      extents.push_back({extent.start, extent.logical_end});
    regions.push_back({box.tile, std::move(extents)});
  }
  return regions;
}

// Each axis overlaps from the later start to the earlier end, so {0..8} and {4..12} give {4..8}.
// {0..4} and {4..8} only touch, so they give nullopt, and lists of different rank never intersect.
// Two empty lists give an empty list, not nullopt.
std::optional<ExtentList> intersect_ranges(const ExtentList& a, const ExtentList& b) {
  if (a.size() != b.size())
    return std::nullopt;
  ExtentList intersection(a.size());
  for (std::size_t axis = 0; axis < a.size(); ++axis) {
    const std::uint32_t start = std::max(a[axis].start, b[axis].start);
    const std::uint32_t end = std::min(a[axis].end, b[axis].end);
    if (start >= end)
      return std::nullopt;
    intersection[axis] = {start, end};
  }
  return intersection;
}

// Multiplies the axis widths and saturates rather than wrapping; an empty list counts as one
// element.
std::uint64_t range_elements(const ExtentList& extents) {
  std::uint64_t elements = 1;
  for (const ExtentRange& range : extents) {
    TAVIX_INVARIANT(range.end >= range.start, "range {}..{} ends before it starts", range.start,
                    range.end);
    elements = saturating_mul<std::uint64_t>(elements, range.end - range.start);
  }
  return elements;
}

} // namespace tavix_codegen::estimate
