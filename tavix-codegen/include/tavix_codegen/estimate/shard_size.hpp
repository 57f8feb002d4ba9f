// How large the shards of a tensor are per tile (physical elements, average and largest shard
// bytes) and the balanced distribution of one axis over its tile partitions. The cost model
// prices operators by the largest shard and the memory estimates size every tensor by it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "tavix_codegen/estimate/layout_extents.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {
struct TensorType;
}

namespace tavix_codegen::estimate {

// The padded element count (the logical one when the layout does not fit), times the replicas.
[[nodiscard]] std::uint64_t physical_elements(const graph::TensorShape& shape,
                                              const mid::Layout& layout);

// The physical bytes spread evenly over the tiles, rounded up.
[[nodiscard]] std::uint64_t average_shard_bytes(const mid::TensorType& tensor);

// The bytes of the largest shard on any tile; 2^64 - 1 for geometry that cannot be resolved.
[[nodiscard]] std::uint64_t maximum_shard_bytes(const mid::TensorType& tensor);

// One axis's padded extent in whole blocks, balanced over `partitions` tile coordinates: the
// first (blocks mod partitions) coordinates hold one block more.
struct TileAxisPlan {
  std::uint32_t blocks = 0;
  std::uint32_t block_size = 0;
  std::uint32_t partitions = 0;
  std::uint32_t stride = 0;

  // The padded element range of `tile`'s coordinate, not clipped to the logical extent.
  [[nodiscard]] ExtentRange range(std::uint16_t tile) const;

  auto operator<=>(const TileAxisPlan&) const = default;
};
TAVIX_DESCRIBE(TileAxisPlan, blocks, block_size, partitions, stride)

// Absent when the layout does not fit the shape; an axis no tiling covers is one whole block.
// `axis` must be below the rank.
[[nodiscard]] std::optional<TileAxisPlan> tile_axis_plan(const mid::TensorType& tensor,
                                                         std::uint64_t axis);

// The extent of the axis's largest shard in padded elements; 2^64 - 1 without a plan.
[[nodiscard]] std::uint64_t maximum_axis_shard_extent(const mid::TensorType& tensor,
                                                      std::uint64_t axis);

} // namespace tavix_codegen::estimate
