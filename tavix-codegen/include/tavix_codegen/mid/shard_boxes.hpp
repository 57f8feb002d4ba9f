// The box each tile holds of a tensor under its tiling: the one cut that tile lowering, the
// plan contract and the traffic estimates all read, so that they agree on every tile's shard.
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

} // namespace tavix_codegen::mid
