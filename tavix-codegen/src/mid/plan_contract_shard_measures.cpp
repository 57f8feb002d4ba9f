// Shard measures for the plan contract: whether every tile of a layout holds elements, and the
// extent of one tile's shard along an axis, exact or as the largest of a balanced spread.
#include <algorithm>
#include <limits>
#include <vector>

#include "tavix_codegen/mid/plan_contract.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid {

namespace {
// The axis tilings of the tensor's layout that resolve, against the padded rank, to `axis`.
std::vector<const AxisTiling*>
tilings_on_axis(const TensorType& tensor, const graph::TensorShape& padded, std::uint64_t axis) {
  std::vector<const AxisTiling*> tilings;
  for (const AxisTiling& tiling : tensor.format.layout.tiling.axes) {
    const auto resolved = tensor_axis::resolve(tiling.axis, padded.rank());
    if (resolved && *resolved == axis)
      tilings.push_back(&tiling);
  }
  return tilings;
}

std::uint32_t padded_extent(const graph::TensorShape& padded, std::uint64_t axis) {
  TAVIX_INVARIANT(axis < padded.rank(), "shard axis {} outside padded rank {}", axis,
                  padded.rank());
  return padded.dimensions[axis];
}
} // namespace

bool layout_has_empty_shards(const Layout& layout, const graph::TensorShape& shape) {
  const auto padded = layout.padded_shape(shape);
  if (!padded)
    return true;
  const TensorTiling& tiling = layout.tiling;
  // A layout that passed `padded_shape` has nonzero grains, block sizes and partitions.
  if (const auto grain = tiling.linear_grain())
    return shape.elements() / *grain < tiling.tile_count;
  for (const AxisTiling& axis_tiling : tiling.axes) {
    const auto axis = tensor_axis::resolve(axis_tiling.axis, padded->rank());
    if (!axis)
      return true;
    if (padded->dimensions[*axis] / axis_tiling.block_size < axis_tiling.partitions)
      return true;
  }
  return false;
}

bool layout_shards_are_nonempty(const TensorType& tensor) {
  return !layout_has_empty_shards(tensor.format.layout, tensor.shape);
}

[[nodiscard]] std::expected<std::uint32_t, OperatorPlanError>
padded_axis_shard_extent(const TensorType& tensor, const graph::TensorShape& padded,
                         std::uint64_t axis) {
  const std::uint32_t extent = padded_extent(padded, axis);
  const std::vector<const AxisTiling*> tilings = tilings_on_axis(tensor, padded, axis);
  std::uint32_t partitions = 1;
  for (const AxisTiling* tiling : tilings) {
    const auto product = tavix_platform::checked_mul(partitions, std::uint32_t{tiling->partitions});
    if (!product)
      return std::unexpected(OperatorPlanError::InvalidBlocking);
    partitions = *product;
  }
  if (partitions == 0)
    return std::unexpected(OperatorPlanError::InvalidBlocking);
  std::uint32_t shard = extent / partitions;
  for (const AxisTiling* tiling : tilings)
    shard = std::max(shard, tiling->block_size);
  return shard;
}

[[nodiscard]] std::expected<std::uint32_t, OperatorPlanError>
maximum_padded_axis_shard_extent(const TensorType& tensor, const graph::TensorShape& padded,
                                 std::uint64_t axis) {
  const std::uint32_t extent = padded_extent(padded, axis);
  const std::vector<const AxisTiling*> tilings = tilings_on_axis(tensor, padded, axis);
  if (tilings.empty())
    return extent;
  const AxisTiling& tiling = *tilings.front();
  // Nothing can be spread over zero blocks or zero partitions: saturate instead of dividing.
  if (tiling.block_size == 0 || tiling.partitions == 0)
    return std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t blocks = extent / tiling.block_size;
  const std::uint32_t blocks_per_tile =
      tavix_platform::div_ceil(blocks, std::uint32_t{tiling.partitions});
  return tavix_platform::saturating_mul(blocks_per_tile, tiling.block_size);
}

} // namespace tavix_codegen::mid
