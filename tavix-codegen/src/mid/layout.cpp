// The one validator of a layout against a shape, in its fixed check order: the first failing
// check decides the error. Sizes never wrap: tile counts and extents are checked in u32,
// coordinate numbers in u64 and per-coordinate tile counts in u16.
#include "tavix_codegen/mid/layout.hpp"

#include <limits>
#include <set>
#include <vector>

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::mid {

namespace element_order {

bool requires_direct_population(const ElementOrder& order) {
  if (const auto* block_major = std::get_if<BlockMajor>(&order))
    return std::holds_alternative<block_major_order::TransposedMatrix>(block_major->order);
  if (const auto* panel = std::get_if<Panel>(&order))
    return panel->order == PanelOrder::TransposedRight;
  return false;
}

} // namespace element_order

namespace {

// A linear tiling pads nothing; it needs at least `tile_count` whole grains.
[[nodiscard]] std::expected<graph::TensorShape, LayoutError>
linear_padded_shape(const TensorTiling& tiling, std::uint32_t grain,
                    const graph::TensorShape& shape) {
  const LayoutError empty = layout_error::EmptyAxisTiling{};
  if (shape.rank() == 0 || grain == 0)
    return std::unexpected(empty);
  std::uint64_t elements = 1;
  for (const std::uint32_t dimension : shape.dimensions) {
    const std::optional<std::uint64_t> product =
        tavix_platform::checked_mul(elements, std::uint64_t{dimension});
    if (!product)
      return std::unexpected(empty);
    elements = *product;
  }
  if (elements / grain < tiling.tile_count || elements % grain != 0)
    return std::unexpected(empty);
  return shape;
}

// The full check: every combination of partition coordinates must be held by exactly
// `replicas` tiles. Step 4 of the validator bounds the combinations by the tile count.
[[nodiscard]] std::expected<void, LayoutError>
check_tile_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides) {
  std::uint64_t combinations = 1;
  for (const AxisTiling& axis : tiling.axes) {
    const std::optional<std::uint64_t> product =
        tavix_platform::checked_mul(combinations, std::uint64_t{axis.partitions});
    if (!product)
      return std::unexpected(layout_error::TileCountOverflow{});
    combinations = *product;
  }
  std::vector<std::uint16_t> holders(combinations, 0);
  for (std::uint64_t tile = 0; tile < tiling.tile_count; ++tile) {
    std::uint64_t combination = 0;
    for (std::size_t index = 0; index < tiling.axes.size(); ++index) {
      const std::uint64_t partitions = tiling.axes[index].partitions;
      const std::uint64_t coordinate = (tile / strides[index]) % partitions;
      const std::optional<std::uint64_t> scaled =
          tavix_platform::checked_mul(combination, partitions);
      const std::optional<std::uint64_t> next =
          scaled ? tavix_platform::checked_add(*scaled, coordinate) : std::nullopt;
      if (!next)
        return std::unexpected(layout_error::TileCountOverflow{});
      combination = *next;
    }
    if (holders[combination] == std::numeric_limits<std::uint16_t>::max())
      return std::unexpected(layout_error::TileCountOverflow{});
    ++holders[combination];
  }
  for (const std::uint16_t count : holders) {
    if (count != tiling.replicas)
      return std::unexpected(layout_error::InvalidTileMapping{});
  }
  return {};
}

} // namespace

[[nodiscard]] std::expected<graph::TensorShape, LayoutError>
Layout::padded_shape(const graph::TensorShape& shape) const {
  if (tiling.tile_count == 0 || tiling.replicas == 0)
    return std::unexpected(layout_error::EmptyTileGroup{});
  // A linear tiling leaves replicas and partitions uncompared with the tile count.
  if (const std::optional<std::uint32_t> grain = tiling.linear_grain())
    return linear_padded_shape(tiling, *grain, shape);

  std::uint32_t used_tiles = tiling.replicas;
  std::vector<std::uint32_t> dimensions = shape.dimensions;
  std::set<std::uint64_t> used_axes;
  for (const AxisTiling& axis_tiling : tiling.axes) {
    if (axis_tiling.partitions == 0 || axis_tiling.block_size == 0 ||
        axis_tiling.padding_multiple == 0)
      return std::unexpected(layout_error::EmptyAxisTiling{});
    const std::optional<std::uint32_t> tiles =
        tavix_platform::checked_mul(used_tiles, std::uint32_t{axis_tiling.partitions});
    if (!tiles)
      return std::unexpected(layout_error::TileCountOverflow{});
    used_tiles = *tiles;
    const std::uint64_t axis = TAVIX_TRY(tensor_axis::resolve(axis_tiling.axis, dimensions.size()));
    if (!used_axes.insert(axis).second)
      return std::unexpected(layout_error::DuplicateAxis{axis});
    std::uint32_t& extent = dimensions[axis];
    const std::uint32_t remainder = extent % axis_tiling.padding_multiple;
    if (remainder == 0)
      continue;
    if (axis_tiling.padding == Padding::Reject)
      return std::unexpected(layout_error::IndivisibleAxis{
          .axis = axis, .extent = extent, .block_size = axis_tiling.padding_multiple});
    const std::optional<std::uint32_t> padded =
        tavix_platform::checked_add(extent, axis_tiling.padding_multiple - remainder);
    if (!padded)
      return std::unexpected(layout_error::ExtentOverflow{axis});
    extent = *padded;
  }
  if (used_tiles != tiling.tile_count)
    return std::unexpected(
        layout_error::TileCountMismatch{.declared = tiling.tile_count, .implied = used_tiles});
  const std::vector<std::uint32_t> strides = TAVIX_TRY(tiling.axis_strides());
  if (!has_regular_tile_mapping(tiling, strides))
    TAVIX_TRY(check_tile_mapping(tiling, strides));
  return graph::TensorShape(dimensions);
}

} // namespace tavix_codegen::mid
