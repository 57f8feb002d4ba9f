// Shard geometry: the rectangle each tile owns of a tensor under its layout (the canonical
// shards of tile lowering), the intersection of two rectangles, and the source rectangle a
// head-split output piece reads. A rectangle is one extent per tensor axis, extent i on axis i.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tavix_codegen/low/lowering/lowering_error.hpp"
#include "tavix_codegen/low/shard.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::low {

// One tile's piece of a tensor.
struct ShardPiece {
  std::uint16_t tile = 0;
  std::vector<ShardExtent> extents;

  bool operator==(const ShardPiece&) const = default;
};
TAVIX_DESCRIBE(ShardPiece, tile, extents)

// The pieces of the tensor in tile order. A linear tiling deals balanced runs of whole grains
// of the flattened tensor, one piece per row a run touches; axis tilings give every tile one
// piece (possibly empty) of balanced whole blocks of the padded shape, replicas sharing theirs.
[[nodiscard]] std::expected<std::vector<ShardPiece>, LowLoweringError>
shard_extents(const mid::TensorType& tensor);

// The overlap of the logical ranges, physical end = logical end; nothing for rectangles of
// different rank or ranges that do not overlap on some axis (touching is not overlapping).
[[nodiscard]] std::optional<std::vector<ShardExtent>>
intersect_extents(std::span<const ShardExtent> left, std::span<const ShardExtent> right);

// The rectangle of the unsplit [batches, rows, channels] source that a piece of one output
// stream of a head split reads, and the first source column of its head.
struct SplitHeadSource {
  std::vector<ShardExtent> extents;
  std::uint32_t column_base = 0;

  bool operator==(const SplitHeadSource&) const = default;
};
TAVIX_DESCRIBE(SplitHeadSource, extents, column_base)

// `InvalidOperatorPlan` unless the output rectangle has three extents, `heads` is nonzero, the
// stream extent covers one stream and the columns end within `head_width`.
[[nodiscard]] std::expected<SplitHeadSource, LowLoweringError>
split_head_source_extents(std::span<const ShardExtent> output, std::uint32_t heads,
                          std::uint32_t head_width);

} // namespace tavix_codegen::low
