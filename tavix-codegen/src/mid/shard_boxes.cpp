// The tile boxes of a validated tiling. Every extent is bounded by a u32 dimension of the shape
// or its padded shape, so the narrowing below cannot lose bits.
#include "tavix_codegen/mid/shard_boxes.hpp"

#include <algorithm>
#include <optional>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/tiling.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {

namespace {

// A validated linear tiling has a nonzero grain dividing the element count and at least one
// grain per tile, so every run is non-empty and lies inside the tensor.
std::vector<ShardBox> linear_shard_boxes(const graph::TensorShape& shape, std::uint64_t tiles,
                                         std::uint64_t grain) {
  const std::size_t rank = shape.rank();
  // Rank zero has no last axis to cut into rows, and a zero grain would divide by zero just below.
  TAVIX_INVARIANT(rank != 0 && grain != 0, "linear cut of rank {} in grains of {}", rank, grain);
  const std::uint64_t grains = shape.elements() / grain;
  const std::uint64_t width = shape.dimensions.back();
  std::vector<ShardBox> boxes;
  for (std::uint64_t tile = 0; tile < tiles; ++tile) {
    // Shares are counted in grains, so every cut falls on a grain boundary. Each row a tile's run
    // touches becomes its own box, so one tile can get several boxes. Example: shape [3,4], grain
    // 2, 2 tiles, 3 grains each: tile 0 covers elements 0..6, as row 0 columns 0..4 and row 1
    // columns 0..2.
    const auto [first_grain, tile_grains] = tavix_platform::balanced_share(grains, tiles, tile);
    const std::uint64_t start = first_grain * grain;
    const std::uint64_t end = start + tile_grains * grain;
    const std::uint64_t first_row = start / width;
    const std::uint64_t end_row = tavix_platform::div_ceil(end, width);
    for (std::uint64_t row = first_row; row < end_row; ++row) {
      ShardBox box{.tile = static_cast<std::uint16_t>(tile), .extents = {}};
      box.extents.resize(rank);
      // The leading coordinates of the row, the last leading axis fastest.
      std::uint64_t remaining = row;
      // Walks from the second-to-last axis down to axis 0. For rank 1 it runs no iterations and
      // only the column extent is set.
      for (std::size_t axis = rank - 1; axis-- > 0;) {
        const std::uint64_t dimension = shape.dimensions[axis];
        const auto at = static_cast<std::uint32_t>(remaining % dimension);
        remaining /= dimension;
        box.extents[axis] = {.start = at, .logical_end = at + 1, .physical_end = at + 1};
      }
      // Only the first row can start mid-row and only the last can end mid-row. An end that falls
      // on a row boundary makes the last row span the full width. Continuing the example, tile 1
      // covers 6..12, as row 1 columns 2..4 and row 2 columns 0..4.
      const std::uint64_t column_start = row == first_row ? start % width : 0;
      const std::uint64_t column_end = row + 1 == end_row && end % width != 0 ? end % width : width;
      box.extents[rank - 1] = {.start = static_cast<std::uint32_t>(column_start),
                               .logical_end = static_cast<std::uint32_t>(column_end),
                               .physical_end = static_cast<std::uint32_t>(column_end)};
      boxes.push_back(std::move(box));
    }
  }
  return boxes;
}

std::vector<ShardBox> axis_shard_boxes(const graph::TensorShape& shape,
                                       const graph::TensorShape& padded,
                                       const TensorTiling& tiling) {
  // One box per tile, with one extent per tensor axis. Untiled axes span their whole extent.
  const std::vector<AxisCut> cuts = axis_cuts(shape, padded, tiling);
  std::vector<ShardBox> boxes;
  boxes.reserve(tiling.tile_count);
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    ShardBox box{.tile = static_cast<std::uint16_t>(tile), .extents = {}};
    box.extents.reserve(cuts.size());
    for (const AxisCut& cut : cuts)
      box.extents.push_back(tile_extent(cut, tile));
    boxes.push_back(std::move(box));
  }
  return boxes;
}

} // namespace

std::vector<ShardBox> shard_boxes(const graph::TensorShape& shape, const graph::TensorShape& padded,
                                  const TensorTiling& tiling) {
  // A single Linear axis is cut by element runs. Any other tiling is cut per axis through
  // axis_cuts.
  if (const std::optional<std::uint32_t> grain = tiling.linear_grain())
    return linear_shard_boxes(shape, tiling.tile_count, *grain);
  return axis_shard_boxes(shape, padded, tiling);
}

std::vector<AxisCut> axis_cuts(const graph::TensorShape& shape, const graph::TensorShape& padded,
                               const TensorTiling& tiling) {
  const std::size_t rank = shape.rank();
  TAVIX_INVARIANT(padded.rank() == rank, "padded rank {} of a rank-{} shape", padded.rank(), rank);
  const auto strides = tiling.axis_strides();
  TAVIX_INVARIANT(strides.has_value(), "validated tiling {} has no strides",
                  tavix_platform::render(tiling));
  // Axes the tiling does not name keep block_size zero, which tile_extent reads as the whole axis.
  std::vector<AxisCut> cuts(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    cuts[axis].logical_extent = shape.dimensions[axis];
    cuts[axis].padded_extent = padded.dimensions[axis];
  }
  for (std::size_t index = 0; index < tiling.axes.size(); ++index) {
    const AxisTiling& axis_tiling = tiling.axes[index];
    const auto axis = tensor_axis::resolve(axis_tiling.axis, rank);
    TAVIX_INVARIANT(axis.has_value(), "validated tiling {} names an axis outside rank {}",
                    tavix_platform::render(tiling), rank);
    AxisCut& cut = cuts[*axis];
    // When an axis is named twice, only its first tiling counts.
    if (cut.block_size != 0)
      continue;
    // Strides come from axis_strides by the same index as tiling.axes, and that function rejects a
    // zero stride.
    cut.stride = (*strides)[index];
    cut.partitions = axis_tiling.partitions;
    cut.block_size = axis_tiling.block_size;
  }
  return cuts;
}

BoxExtent tile_extent(const AxisCut& cut, std::uint64_t tile) {
  if (cut.block_size == 0)
    return {.start = 0, .logical_end = cut.logical_extent, .physical_end = cut.padded_extent};
  const std::uint64_t block_size = cut.block_size;
  // The tile's digit on this axis is (tile / stride) % partitions, and that partition gets its
  // balanced share of the padded blocks. Example: padded 8, logical 7, block 2, 2 partitions,
  // stride 1, tile 3: digit 1 gets blocks 2..4, so start 4, physical end 8, logical end 7.
  const auto [first_block, blocks] = tavix_platform::balanced_share(
      cut.padded_extent / block_size, cut.partitions, (tile / cut.stride) % cut.partitions);
  const std::uint64_t start = first_block * block_size;
  const std::uint64_t physical_end = start + blocks * block_size;
  // Empty for a box wholly in the padding.
  const std::uint64_t logical_end =
      std::max(std::min(physical_end, std::uint64_t{cut.logical_extent}), start);
  return {.start = static_cast<std::uint32_t>(start),
          .logical_end = static_cast<std::uint32_t>(logical_end),
          .physical_end = static_cast<std::uint32_t>(physical_end)};
}

} // namespace tavix_codegen::mid
