// Tile regions of a layout: a linear layout cuts its balanced grain ranges into rows of the
// last axis; an axis-tiled layout gives each tile one balanced, clipped range per axis.
#include "tavix_codegen/estimate/layout_extents.hpp"

#include <algorithm>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::estimate {

namespace {

using tavix_platform::div_ceil;
using tavix_platform::saturating_mul;

// A validated linear layout has an element count divisible by the grain and at least one grain
// per tile, so every tile's range is non-empty and lies inside the tensor.
std::vector<TileRegion> linear_regions(const graph::TensorShape& shape, std::uint16_t tile_count,
                                       std::uint32_t grain) {
  const std::size_t rank = shape.rank();
  const std::uint64_t grains = shape.elements() / grain;
  const std::uint64_t tiles = tile_count;
  const std::uint64_t width = shape.dimensions.back();
  const std::uint64_t short_grains = grains / tiles;
  const std::uint64_t long_tiles = grains % tiles;

  std::vector<TileRegion> regions;
  for (std::uint64_t tile = 0; tile < tiles; ++tile) {
    const std::uint64_t start_grain = tile * short_grains + std::min(tile, long_tiles);
    const std::uint64_t tile_grains = short_grains + (tile < long_tiles ? 1 : 0);
    const std::uint64_t start = start_grain * grain;
    const std::uint64_t end = start + tile_grains * grain;
    const std::uint64_t first_row = start / width;
    const std::uint64_t end_row = div_ceil(end, width);
    for (std::uint64_t row = first_row; row < end_row; ++row) {
      ExtentList extents(rank);
      std::uint64_t remaining = row;
      for (std::size_t axis = rank - 1; axis-- > 0;) {
        const std::uint64_t dimension = shape.dimensions[axis];
        const auto coordinate = static_cast<std::uint32_t>(remaining % dimension);
        remaining /= dimension;
        extents[axis] = {coordinate, coordinate + 1};
      }
      const std::uint64_t row_start = row == first_row ? start % width : 0;
      const bool last_row = row + 1 == end_row;
      const std::uint64_t row_end = last_row && end % width != 0 ? end % width : width;
      extents[rank - 1] = {static_cast<std::uint32_t>(row_start),
                           static_cast<std::uint32_t>(row_end)};
      regions.push_back({static_cast<std::uint16_t>(tile), std::move(extents)});
    }
  }
  return regions;
}

struct AxisCut {
  std::uint32_t stride = 0;
  std::uint32_t partitions = 0;
  std::uint32_t block_size = 0;
};

// The padded shard of the tile's coordinate, clipped to the logical extent; a shard wholly in
// padding is an empty range.
ExtentRange cut_range(const AxisCut& cut, std::uint16_t tile, std::uint32_t padded_extent,
                      std::uint32_t logical_extent) {
  const std::uint32_t coordinate = (tile / cut.stride) % cut.partitions;
  const std::uint32_t blocks = padded_extent / cut.block_size;
  const std::uint32_t short_blocks = blocks / cut.partitions;
  const std::uint32_t long_coordinates = blocks % cut.partitions;
  const std::uint32_t start_block =
      coordinate * short_blocks + std::min(coordinate, long_coordinates);
  const std::uint32_t shard_blocks = short_blocks + (coordinate < long_coordinates ? 1 : 0);
  const std::uint32_t start = start_block * cut.block_size;
  const std::uint32_t end = start + shard_blocks * cut.block_size;
  return {start, std::max(start, std::min(end, logical_extent))};
}

std::optional<std::vector<TileRegion>> axis_regions(const graph::TensorShape& shape,
                                                    const graph::TensorShape& padded,
                                                    const mid::TensorTiling& tiling) {
  const auto strides = tiling.axis_strides();
  if (!strides)
    return std::nullopt;
  const std::size_t rank = shape.rank();
  // The first axis tiling that resolves to an axis cuts it.
  std::vector<std::optional<AxisCut>> cuts(rank);
  for (std::size_t index = 0; index < tiling.axes.size(); ++index) {
    const mid::AxisTiling& axis_tiling = tiling.axes[index];
    const auto axis = mid::tensor_axis::resolve(axis_tiling.axis, rank);
    if (!axis)
      return std::nullopt;
    if (!cuts[*axis])
      cuts[*axis] = AxisCut{(*strides)[index], axis_tiling.partitions, axis_tiling.block_size};
  }

  std::vector<TileRegion> regions;
  regions.reserve(tiling.tile_count);
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    const auto tile_index = static_cast<std::uint16_t>(tile);
    ExtentList extents(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) {
      extents[axis] = cuts[axis] ? cut_range(*cuts[axis], tile_index, padded.dimensions[axis],
                                             shape.dimensions[axis])
                                 : ExtentRange{0, shape.dimensions[axis]};
    }
    regions.push_back({tile_index, std::move(extents)});
  }
  return regions;
}

} // namespace

std::optional<std::vector<TileRegion>> layout_extents(const graph::TensorShape& shape,
                                                      const mid::Layout& layout) {
  const auto padded = layout.padded_shape(shape);
  if (!padded)
    return std::nullopt;
  if (const auto grain = layout.tiling.linear_grain())
    return linear_regions(shape, layout.tiling.tile_count, *grain);
  return axis_regions(shape, *padded, layout.tiling);
}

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
