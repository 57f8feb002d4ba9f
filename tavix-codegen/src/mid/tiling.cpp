// Axis resolution, tile-index strides, the mixed-radix chain test and the layout error's
// sentences.
#include "tavix_codegen/mid/tiling.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {

// Gives one sentence for each LayoutError alternative. The static_assert in the last branch makes
// a new alternative fail to compile until it has its own branch.
std::string to_string(const LayoutError& error) {
  return std::visit(
      [](const auto& variant) -> std::string {
        using Variant = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Variant, layout_error::EmptyTileGroup>) {
          return "layout has an empty tile group";
        } else if constexpr (std::is_same_v<Variant, layout_error::EmptyAxisTiling>) {
          return "axis tiling must have nonzero partitions and block size";
        } else if constexpr (std::is_same_v<Variant, layout_error::TileCountOverflow>) {
          return "tile count calculation overflowed";
        } else if constexpr (std::is_same_v<Variant, layout_error::AxisOutOfRange>) {
          return fmt::format("axis {} is outside rank {}", tavix_platform::render(variant.axis),
                             variant.rank);
        } else if constexpr (std::is_same_v<Variant, layout_error::DuplicateAxis>) {
          return fmt::format("axis {} is tiled more than once", variant.axis);
        } else if constexpr (std::is_same_v<Variant, layout_error::IndivisibleAxis>) {
          return fmt::format("axis {} extent {} is not divisible by block size {}", variant.axis,
                             variant.extent, variant.block_size);
        } else if constexpr (std::is_same_v<Variant, layout_error::ExtentOverflow>) {
          return fmt::format("padded extent for axis {} overflowed", variant.axis);
        } else if constexpr (std::is_same_v<Variant, layout_error::TileCountMismatch>) {
          return fmt::format("layout declares {} tiles but its tiling implies {}", variant.declared,
                             variant.implied);
        } else {
          static_assert(std::is_same_v<Variant, layout_error::InvalidTileMapping>);
          return "tile strides do not form the declared partition and replica mapping";
        }
      },
      error);
}

namespace tensor_axis {

// FromStart counts from 0. FromEnd counts from 1 at the last axis, so with rank 4, FromEnd 1 gives
// 3 and FromEnd 4 gives 0. FromEnd 0, an index past the rank, and any other alternative, Linear
// included, give AxisOutOfRange.
[[nodiscard]] std::expected<std::uint64_t, LayoutError> resolve(const TensorAxis& axis,
                                                                std::uint64_t rank) {
  if (const auto* from_start = std::get_if<FromStart>(&axis);
      from_start && from_start->index < rank)
    return from_start->index;
  if (const auto* from_end = std::get_if<FromEnd>(&axis);
      from_end && from_end->index >= 1 && from_end->index <= rank)
    return rank - from_end->index;
  return std::unexpected(layout_error::AxisOutOfRange{.axis = axis, .rank = rank});
}

} // namespace tensor_axis

// The padding multiple starts equal to the block size. With no explicit tile stride, axis_strides
// derives the stride from the axes before this one.
AxisTiling AxisTiling::create(TensorAxis axis, std::uint16_t partitions, std::uint32_t block_size,
                              Padding padding) {
  return AxisTiling{.axis = axis,
                    .partitions = partitions,
                    .block_size = block_size,
                    .padding_multiple = block_size,
                    .padding = padding,
                    .tile_stride = std::nullopt};
}

AxisTiling AxisTiling::with_tile_stride(std::uint16_t stride) const {
  AxisTiling tiling = *this;
  tiling.tile_stride = stride;
  return tiling;
}

TensorTiling TensorTiling::replicated(std::uint16_t tile_count) {
  // Every tile holds a replica of the whole tensor, and no axis is cut.
  return TensorTiling{.tile_count = tile_count, .replicas = tile_count, .axes = {}};
}

// One Linear axis with tile_count partitions in units of the grain, and padding rejected.
TensorTiling TensorTiling::linear(std::uint16_t tile_count, std::uint32_t grain) {
  return TensorTiling{
      .tile_count = tile_count,
      .replicas = 1,
      .axes = {AxisTiling::create(tensor_axis::Linear{}, tile_count, grain, Padding::Reject)}};
}

// Block size 1 splits the axis element by element into tile_count partitions.
TensorTiling TensorTiling::sharded(TensorAxis axis, std::uint16_t tile_count) {
  return TensorTiling{.tile_count = tile_count,
                      .replicas = 1,
                      .axes = {AxisTiling::create(axis, tile_count, 1, Padding::Reject)}};
}

std::optional<std::uint32_t> TensorTiling::linear_grain() const {
  // Gives a grain only when the tiling has exactly one axis and that axis is Linear. Linear plus
  // other axes gives none.
  if (axes.size() != 1 || !std::holds_alternative<tensor_axis::Linear>(axes.front().axis))
    return std::nullopt;
  return axes.front().block_size;
}

[[nodiscard]] std::expected<std::vector<std::uint32_t>, LayoutError>
TensorTiling::axis_strides() const {
  std::vector<std::uint32_t> strides;
  strides.reserve(axes.size());
  // Default strides form a mixed radix with the replicas as the fastest digit. Example: 2 replicas
  // and axes of 3 and 4 partitions give strides 2 and 6, with a running product of 24. An explicit
  // tile_stride replaces the stride but still advances the running product.
  std::uint32_t running = replicas;
  for (const AxisTiling& axis : axes) {
    const std::uint32_t stride = axis.tile_stride.value_or(running);
    const std::optional<std::uint32_t> next =
        tavix_platform::checked_mul(running, std::uint32_t{axis.partitions});
    if (!next)
      return std::unexpected(layout_error::TileCountOverflow{});
    running = *next;
    // A zero stride, from an explicit zero or from zero replicas, is rejected as an empty tiling.
    if (stride == 0)
      return std::unexpected(layout_error::EmptyAxisTiling{});
    strides.push_back(stride);
  }
  return strides;
}

bool has_regular_tile_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides) {
  // A digit is (stride, partitions) of an axis with more than one partition.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> digits;
  // Axes with one partition select nothing and are ignored. With no axis left, the mapping is
  // trivially regular.
  for (std::size_t index = 0; index < tiling.axes.size() && index < strides.size(); ++index) {
    if (tiling.axes[index].partitions > 1)
      digits.emplace_back(strides[index], tiling.axes[index].partitions);
  }
  if (digits.empty())
    return true;
  // Sorting by stride makes the result independent of axis order.
  std::sort(digits.begin(), digits.end());
  const std::uint32_t base = digits.front().first;
  // The replicas must be a multiple of the smallest stride. Each following stride must equal the
  // previous stride times its partitions. Example: with 2 replicas, digits (2,3) and (6,4) pass,
  // but (2,3) and (4,4) fail because 4 is not 6. An overflowing product also fails.
  if (base == 0 || tiling.replicas % base != 0)
    return false;
  std::uint32_t expected = base;
  for (const auto& [stride, partitions] : digits) {
    if (stride != expected)
      return false;
    const std::optional<std::uint32_t> next = tavix_platform::checked_mul(expected, partitions);
    if (!next)
      return false;
    expected = *next;
  }
  return true;
}

} // namespace tavix_codegen::mid
