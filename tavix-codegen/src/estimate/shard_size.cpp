// Shard sizes per tile and the balanced tile-axis plans. Replicas add physical elements but
// never enlarge a shard; an axis cut into B blocks over P partitions gives the first B mod P
// coordinates one block more.
#include "tavix_codegen/estimate/shard_size.hpp"

#include <algorithm>
#include <limits>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::estimate {

namespace {

using tavix_platform::div_ceil;
using tavix_platform::saturating_mul;

// Returned wherever the padded shape, the strides or the linear geometry cannot be resolved. Being
// the largest uint64, it is also where a saturated product ends, so an overflowing size and an
// unresolved one read the same.
constexpr std::uint64_t UNRESOLVED_SIZE = std::numeric_limits<std::uint64_t>::max();

// The index of the first axis tiling that resolves to `axis` for `rank`.
std::optional<std::size_t> covering_axis_tiling(const mid::TensorTiling& tiling, std::uint64_t axis,
                                                std::uint64_t rank) {
  // The scan stops at the first match, so a later tiling naming the same axis has no effect here.
  // A tiling whose axis fails to resolve for this rank is skipped.
  for (std::size_t index = 0; index < tiling.axes.size(); ++index) {
    const auto resolved = mid::tensor_axis::resolve(tiling.axes[index].axis, rank);
    if (resolved && *resolved == axis)
      return index;
  }
  return std::nullopt;
}

// Zero grains or tiles are unresolvable geometry rather than a division by zero.
std::uint64_t maximum_linear_shard_elements(const graph::TensorShape& shape,
                                            std::uint16_t tile_count, std::uint32_t grain) {
  if (grain == 0 || tile_count == 0)
    return UNRESOLVED_SIZE;
  // Grains are split over tiles whole, never in part: 10 elements with grain 4 make 3 grains, and
  // over 2 tiles the largest shard holds 2 grains, or 8 elements, more than the 5 of an even
  // split.
  const std::uint64_t grains = div_ceil<std::uint64_t>(shape.elements(), grain);
  const std::uint64_t tile_grains = div_ceil<std::uint64_t>(grains, tile_count);
  return saturating_mul<std::uint64_t>(tile_grains, grain);
}

} // namespace

// Padding counts when the layout yields a padded shape; otherwise the logical shape stands. The
// product saturates, and a replica count of zero gives zero.
std::uint64_t physical_elements(const graph::TensorShape& shape, const mid::Layout& layout) {
  const auto padded = layout.padded_shape(shape);
  const std::uint64_t elements = padded ? padded->elements() : shape.elements();
  return saturating_mul<std::uint64_t>(elements, layout.tiling.replicas);
}

std::uint64_t average_shard_bytes(const mid::TensorType& tensor) {
  const mid::Layout& layout = tensor.format.layout;
  const std::uint64_t bytes = saturating_mul(physical_elements(tensor.shape, layout),
                                             mid::precision::bytes(tensor.format.precision));
  // The total includes every replica, so this is the mean over tiles of all physical bytes. A tile
  // count of zero is read as one, and rounding goes up, so 10 bytes over 3 tiles gives 4.
  return div_ceil<std::uint64_t>(bytes, std::max<std::uint64_t>(layout.tiling.tile_count, 1));
}

// Replicas are not multiplied in here, unlike in the average. A linear grain takes precedence over
// any axis tilings; otherwise the result is the product of each axis's largest partition extent.
std::uint64_t maximum_shard_bytes(const mid::TensorType& tensor) {
  const mid::TensorTiling& tiling = tensor.format.layout.tiling;
  const std::uint64_t element_bytes = mid::precision::bytes(tensor.format.precision);
  if (const auto grain = tiling.linear_grain()) {
    const std::uint64_t elements =
        maximum_linear_shard_elements(tensor.shape, tiling.tile_count, *grain);
    return saturating_mul(elements, element_bytes);
  }
  const auto padded = tensor.format.layout.padded_shape(tensor.shape);
  if (!padded)
    return UNRESOLVED_SIZE;
  const std::uint64_t rank = padded->rank();
  std::uint64_t elements = 1;
  for (std::uint64_t axis = 0; axis < rank; ++axis) {
    const std::uint32_t extent = padded->dimensions[axis];
    // An axis with no covering tiling keeps its whole padded extent in every shard.
    std::uint32_t largest = extent;
    if (const auto index = covering_axis_tiling(tiling, axis, rank)) {
      const mid::AxisTiling& axis_tiling = tiling.axes[*index];
      // Blocks stay whole, and the largest partition takes the rounded-up share: an extent of 12
      // in blocks of 4 over 2 partitions gives 3 blocks, 2 of them in the larger partition, so 8
      // elements.
      const std::uint32_t blocks = extent / axis_tiling.block_size;
      largest = div_ceil<std::uint32_t>(blocks, axis_tiling.partitions) * axis_tiling.block_size;
    }
    elements = saturating_mul<std::uint64_t>(elements, largest);
  }
  return saturating_mul(elements, element_bytes);
}

// The tile's coordinate on this axis is (tile / stride) mod partitions. With 5 blocks of 4 over 2
// partitions and stride 3, tile 4 has coordinate 1. By the balanced rule, coordinate 0 holds
// blocks [0, 3) and coordinate 1 holds [3, 5), so the range is [12, 20).
ExtentRange TileAxisPlan::range(std::uint16_t tile) const {
  // The stride is a divisor and the partitions a modulus below, so a zero in either fails here
  // instead of dividing by zero.
  TAVIX_INVARIANT(stride != 0 && partitions != 0, "tile-axis plan {} has no tile coordinates",
                  tavix_platform::render(*this));
  const auto [first_block, shard_blocks] =
      tavix_platform::balanced_share(blocks, partitions, (tile / stride) % partitions);
  // Both lie within `blocks`.
  const auto start_block = static_cast<std::uint32_t>(first_block);
  const auto end_block = static_cast<std::uint32_t>(first_block + shard_blocks);
  // Block bounds are scaled to elements in 32 bits. checked_mul yields nothing on overflow, and
  // the invariant turns that into a failure naming the plan and the tile.
  const auto start = tavix_platform::checked_mul(start_block, block_size);
  const auto end = tavix_platform::checked_mul(end_block, block_size);
  TAVIX_INVARIANT(start && end, "tile-axis plan {} overflows at tile {}",
                  tavix_platform::render(*this), tile);
  return {*start, *end};
}

// Unresolvable padding or strides give no plan, while an axis outside the padded rank fails the
// invariant. An untiled axis becomes one block of the full extent in one partition, so every
// tile's range is [0, extent).
std::optional<TileAxisPlan> tile_axis_plan(const mid::TensorType& tensor, std::uint64_t axis) {
  const mid::TensorTiling& tiling = tensor.format.layout.tiling;
  const auto padded = tensor.format.layout.padded_shape(tensor.shape);
  if (!padded)
    return std::nullopt;
  // The strides are indexed like tiling.axes, so the covering tiling's index also selects its
  // stride below.
  const auto strides = tiling.axis_strides();
  if (!strides)
    return std::nullopt;
  const std::uint64_t rank = padded->rank();
  TAVIX_INVARIANT(axis < rank, "axis {} is outside rank {}", axis, rank);
  const std::uint32_t extent = padded->dimensions[axis];
  const auto index = covering_axis_tiling(tiling, axis, rank);
  if (!index)
    return TileAxisPlan{.blocks = 1, .block_size = extent, .partitions = 1, .stride = 1};
  const mid::AxisTiling& axis_tiling = tiling.axes[*index];
  return TileAxisPlan{.blocks = extent / axis_tiling.block_size,
                      .block_size = axis_tiling.block_size,
                      .partitions = axis_tiling.partitions,
                      .stride = (*strides)[*index]};
}

// The rounded-up share is the one the leading coordinates receive, so this is the extent of
// coordinate 0's range: 5 blocks of 4 over 2 partitions give 3 blocks, or 12 elements.
std::uint64_t maximum_axis_shard_extent(const mid::TensorType& tensor, std::uint64_t axis) {
  const auto plan = tile_axis_plan(tensor, axis);
  if (!plan)
    return UNRESOLVED_SIZE;
  return tavix_platform::saturating_mul(div_ceil(plan->blocks, plan->partitions), plan->block_size);
}

} // namespace tavix_codegen::estimate
