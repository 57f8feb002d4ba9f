// How a tensor is cut over tiles: axis references, axis tilings and tensor tilings, the
// tile-index model that ties a tile number to partition coordinates, and the layout error.
//
// Tile t holds partition coordinate (t div stride_k) mod partitions_k of axis k. By default
// the replicas are the fastest-varying part of the tile index and each axis's stride is the
// running product of the replicas and the earlier partitions; an explicit stride replaces its
// own axis's stride only.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tavix_platform/describe.hpp"
#include "tavix_platform/hash.hpp"

namespace tavix_codegen::mid {

namespace tensor_axis {
// Axis `index` counted from the first, 0 being the first.
struct FromStart {
  std::uint16_t index = 0;
  auto operator<=>(const FromStart&) const = default;
};
TAVIX_DESCRIBE(FromStart, index)

// Axis `index` counted from the end, 1 being the last.
struct FromEnd {
  std::uint16_t index = 0;
  auto operator<=>(const FromEnd&) const = default;
};
TAVIX_DESCRIBE(FromEnd, index)

// The whole tensor flattened into one axis.
struct Linear {
  auto operator<=>(const Linear&) const = default;
};
TAVIX_DESCRIBE(Linear)
} // namespace tensor_axis

// `FromEnd(1)` and `FromStart(rank - 1)` name the same axis but are different values.
using TensorAxis = std::variant<tensor_axis::FromStart, tensor_axis::FromEnd, tensor_axis::Linear>;

namespace layout_error {
struct EmptyTileGroup {
  bool operator==(const EmptyTileGroup&) const = default;
};
TAVIX_DESCRIBE(EmptyTileGroup)

struct EmptyAxisTiling {
  bool operator==(const EmptyAxisTiling&) const = default;
};
TAVIX_DESCRIBE(EmptyAxisTiling)

struct TileCountOverflow {
  bool operator==(const TileCountOverflow&) const = default;
};
TAVIX_DESCRIBE(TileCountOverflow)

struct AxisOutOfRange {
  TensorAxis axis;
  std::uint64_t rank = 0;
  bool operator==(const AxisOutOfRange&) const = default;
};
TAVIX_DESCRIBE(AxisOutOfRange, axis, rank)

// The resolved axis.
struct DuplicateAxis {
  std::uint64_t axis = 0;
  bool operator==(const DuplicateAxis&) const = default;
};
TAVIX_DESCRIBE(DuplicateAxis, axis)

// `block_size` carries the padding multiple.
struct IndivisibleAxis {
  std::uint64_t axis = 0;
  std::uint32_t extent = 0;
  std::uint32_t block_size = 0;
  bool operator==(const IndivisibleAxis&) const = default;
};
TAVIX_DESCRIBE(IndivisibleAxis, axis, extent, block_size)

// The resolved axis.
struct ExtentOverflow {
  std::uint64_t axis = 0;
  bool operator==(const ExtentOverflow&) const = default;
};
TAVIX_DESCRIBE(ExtentOverflow, axis)

struct TileCountMismatch {
  std::uint16_t declared = 0;
  std::uint32_t implied = 0;
  bool operator==(const TileCountMismatch&) const = default;
};
TAVIX_DESCRIBE(TileCountMismatch, declared, implied)

struct InvalidTileMapping {
  bool operator==(const InvalidTileMapping&) const = default;
};
TAVIX_DESCRIBE(InvalidTileMapping)
} // namespace layout_error

// The layout validator's error. Each variant has an English sentence of its own (`to_string`)
// besides the derived rendering.
using LayoutError = std::variant<layout_error::EmptyTileGroup, layout_error::EmptyAxisTiling,
                                 layout_error::TileCountOverflow, layout_error::AxisOutOfRange,
                                 layout_error::DuplicateAxis, layout_error::IndivisibleAxis,
                                 layout_error::ExtentOverflow, layout_error::TileCountMismatch,
                                 layout_error::InvalidTileMapping>;

// E.g. "axis FromEnd(4) is outside rank 3".
[[nodiscard]] std::string to_string(const LayoutError& error);

namespace tensor_axis {
// The axis number within `rank`; `Linear` and every axis outside the rank fail.
[[nodiscard]] std::expected<std::uint64_t, LayoutError> resolve(const TensorAxis& axis,
                                                                std::uint64_t rank);
} // namespace tensor_axis

// `Reject`: the extent must already be a multiple; `Zero`: it is padded with zeros up to one.
enum class Padding : std::uint8_t { Reject, Zero };
TAVIX_DESCRIBE_ENUM(Padding, Reject, Zero)

// How one axis is cut over tiles: `partitions` parts, each a contiguous run of whole blocks of
// `block_size` elements.
struct AxisTiling {
  TensorAxis axis;
  std::uint16_t partitions = 0;
  std::uint32_t block_size = 0;
  std::uint32_t padding_multiple = 0;
  Padding padding = Padding::Reject;
  std::optional<std::uint16_t> tile_stride;

  // The padding multiple equals the block size; no explicit stride.
  [[nodiscard]] static AxisTiling create(TensorAxis axis, std::uint16_t partitions,
                                         std::uint32_t block_size, Padding padding);
  [[nodiscard]] AxisTiling with_tile_stride(std::uint16_t stride) const;

  auto operator<=>(const AxisTiling&) const = default;
};
TAVIX_DESCRIBE(AxisTiling, axis, partitions, block_size, padding_multiple, padding, tile_stride)

struct TensorTiling {
  // The tiles the layout occupies, replicas included.
  std::uint16_t tile_count = 0;
  // How many tiles hold each combination of partition coordinates.
  std::uint16_t replicas = 0;
  std::vector<AxisTiling> axes;

  // The whole tensor on every tile.
  [[nodiscard]] static TensorTiling replicated(std::uint16_t tile_count);
  // The flattened tensor in grains of `grain` elements.
  [[nodiscard]] static TensorTiling linear(std::uint16_t tile_count, std::uint32_t grain);
  // `axis` split into one part per tile, in blocks of one element.
  [[nodiscard]] static TensorTiling sharded(TensorAxis axis, std::uint16_t tile_count);

  // The grain of a tiling whose only axis tiling is `Linear`.
  [[nodiscard]] std::optional<std::uint32_t> linear_grain() const;
  // One tile-index stride per axis tiling, in order.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, LayoutError> axis_strides() const;

  auto operator<=>(const TensorTiling&) const = default;
};
TAVIX_DESCRIBE(TensorTiling, tile_count, replicas, axes)

// The fast test that the multi-partition axes form one mixed-radix chain above a base that
// divides the replicas; only tilings that fail it need the count over every tile.
[[nodiscard]] bool has_regular_tile_mapping(const TensorTiling& tiling,
                                            std::span<const std::uint32_t> strides);

} // namespace tavix_codegen::mid

// Parts of the rearrangement-cost cache key.
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::tensor_axis::FromStart);
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::tensor_axis::FromEnd);
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::tensor_axis::Linear);
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::AxisTiling);
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::TensorTiling);
