// The box each tile holds of a tensor under its tiling: the one cut that tile lowering, the
// plan contract and the traffic estimates all read, so that they agree on every tile's shard.
// Who asks of single tiles reads the axis cuts instead of listing every box.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::graph {
struct TensorShape;
}

namespace tavix_codegen::mid {

struct TensorTiling;

// One axis of a box: the shape's elements lie in [start, logical_end), zero padding up to
// `physical_end`.
struct BoxExtent {
  std::uint32_t start = 0;
  std::uint32_t logical_end = 0;
  std::uint32_t physical_end = 0;
  auto operator<=>(const BoxExtent&) const = default;
};
TAVIX_DESCRIBE(BoxExtent, start, logical_end, physical_end)

// A box one tile holds: extent i on axis i.
struct ShardBox {
  std::uint16_t tile = 0;
  std::vector<BoxExtent> extents;
  auto operator<=>(const ShardBox&) const = default;
};
TAVIX_DESCRIBE(ShardBox, tile, extents)

// The boxes in ascending tile order. A linear tiling deals balanced runs of whole grains of the
// flattened tensor, one box a row high per row a run touches; axis tilings give every tile one
// box (possibly empty) of balanced whole blocks of the padded shape on each tiled axis, clipped
// to the shape, replicas sharing theirs. `padded` is the tiling's padded shape of `shape`: the
// tiling has passed `Layout::padded_shape`, which is what makes the cut well defined.
[[nodiscard]] std::vector<ShardBox> shard_boxes(const graph::TensorShape& shape,
                                                const graph::TensorShape& padded,
                                                const TensorTiling& tiling);

// How an axis tiling cuts one axis: the first axis tiling naming the axis deals partition
// (tile div stride) mod partitions to each tile and a balanced share of the padded extent's
// whole blocks to each partition. An uncut axis has a block size of zero and is one piece.
struct AxisCut {
  std::uint32_t stride = 1;
  std::uint16_t partitions = 1;
  std::uint32_t block_size = 0;
  std::uint32_t logical_extent = 0;
  std::uint32_t padded_extent = 0;
  auto operator<=>(const AxisCut&) const = default;
};
TAVIX_DESCRIBE(AxisCut, stride, partitions, block_size, logical_extent, padded_extent)

// One cut per axis of a tiling that is not linear, under the conditions of `shard_boxes`.
[[nodiscard]] std::vector<AxisCut> axis_cuts(const graph::TensorShape& shape,
                                             const graph::TensorShape& padded,
                                             const TensorTiling& tiling);

// Tile `tile`'s extent along the axis, as its box in `shard_boxes` has it.
[[nodiscard]] BoxExtent tile_extent(const AxisCut& cut, std::uint64_t tile);

} // namespace tavix_codegen::mid
