// The one validator of a layout against a shape, in its fixed check order: the first failing
// check decides the error. Sizes never wrap: tile counts and extents are checked in u32,
// coordinate numbers in u64 and per-coordinate tile counts in u16.
#include "tavix_codegen/mid/layout.hpp"

#include <algorithm>
#include <limits>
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

// The chain test widened to gaps: taken by ascending stride, every multi-partition axis starts
// at a multiple of the span (stride x partitions) of the one before, and the tile count is a
// multiple of the last span. The tile index then splits into mixed-radix digits among which sit
// the partition coordinates, so with tile_count = replicas x all partitions (checked before)
// every combination lies on exactly `replicas` tiles. Parameter storage with several copies
// between its column and inner coordinates passes here instead of counting every tile.
// The strides are those of `axis_strides`, recomputed in place: once the tile count has been
// compared, the running product cannot overflow.
bool has_spaced_tile_chain(const TensorTiling& tiling) {
  std::size_t digits = 0;
  for (const AxisTiling& axis : tiling.axes)
    digits += axis.partitions > 1 ? 1 : 0;
  std::uint64_t span = 1;
  std::uint64_t previous_stride = 0;
  for (std::size_t chained = 0; chained < digits; ++chained) {
    // The next digit by stride; a digit sharing its stride with another is never found.
    std::uint64_t next_stride = 0;
    std::uint64_t next_partitions = 0;
    std::uint64_t running = tiling.replicas;
    for (const AxisTiling& axis : tiling.axes) {
      const std::uint64_t stride = axis.tile_stride.value_or(running);
      running *= axis.partitions;
      if (axis.partitions > 1 && stride > previous_stride &&
          (next_partitions == 0 || stride < next_stride)) {
        next_stride = stride;
        next_partitions = axis.partitions;
      }
    }
    if (next_partitions == 0 || next_stride % span != 0)
      return false;
    previous_stride = next_stride;
    span = next_stride * next_partitions;
  }
  return tiling.tile_count % span == 0;
}

// The full check: every combination of partition coordinates must be held by exactly
// `replicas` tiles. The validator has already matched the tiles that the partitions and replicas
// imply against the tile count, which bounds the combinations.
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
  graph::TensorShape padded = shape;
  for (std::size_t index = 0; index < tiling.axes.size(); ++index) {
    const AxisTiling& axis_tiling = tiling.axes[index];
    if (axis_tiling.partitions == 0 || axis_tiling.block_size == 0 ||
        axis_tiling.padding_multiple == 0)
      return std::unexpected(layout_error::EmptyAxisTiling{});
    const std::optional<std::uint32_t> tiles =
        tavix_platform::checked_mul(used_tiles, std::uint32_t{axis_tiling.partitions});
    if (!tiles)
      return std::unexpected(layout_error::TileCountOverflow{});
    used_tiles = *tiles;
    const std::uint64_t rank = padded.rank();
    const std::uint64_t axis = TAVIX_TRY(tensor_axis::resolve(axis_tiling.axis, rank));
    // The earlier axis tilings all resolved.
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      if (*tensor_axis::resolve(tiling.axes[earlier].axis, rank) == axis)
        return std::unexpected(layout_error::DuplicateAxis{axis});
    }
    std::uint32_t& extent = padded.dimensions[axis];
    const std::uint32_t remainder = extent % axis_tiling.padding_multiple;
    if (remainder == 0)
      continue;
    if (axis_tiling.padding == Padding::Reject)
      return std::unexpected(layout_error::IndivisibleAxis{
          .axis = axis, .extent = extent, .block_size = axis_tiling.padding_multiple});
    const std::optional<std::uint32_t> padded_extent =
        tavix_platform::checked_add(extent, axis_tiling.padding_multiple - remainder);
    if (!padded_extent)
      return std::unexpected(layout_error::ExtentOverflow{axis});
    extent = *padded_extent;
  }
  if (used_tiles != tiling.tile_count)
    return std::unexpected(
        layout_error::TileCountMismatch{.declared = tiling.tile_count, .implied = used_tiles});
  // With the tile count matched, `axis_strides` can only fail on an explicit stride of 0.
  if (std::ranges::any_of(tiling.axes,
                          [](const AxisTiling& axis) { return axis.tile_stride == 0; }))
    return std::unexpected(layout_error::EmptyAxisTiling{});
  if (!has_spaced_tile_chain(tiling)) {
    const std::vector<std::uint32_t> strides = TAVIX_TRY(tiling.axis_strides());
    TAVIX_TRY(check_tile_mapping(tiling, strides));
  }
  return padded;
}

} // namespace tavix_codegen::mid
