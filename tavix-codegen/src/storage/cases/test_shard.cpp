// The storage cases' test shard and its views.
#include "storage/cases/test_shard.hpp"

#include "tavix_codegen/mid/tensor_type.hpp"

namespace tavix_codegen::storage::tests {

// Each extent covers [0, dimension), with the physical end equal to the logical one, and its axis
// is its position in dimensions; the tensor type pairs the given layout with F16.
low::LowShard shard(const mid::Layout& layout, std::span<const std::uint32_t> dimensions) {
  low::LowShard result{.id = low::LowShardId::from_index(0),
                       .tile = 0,
                       .tensor_type = mid::TensorType::create(graph::TensorShape(dimensions),
                                                              mid::precision::F16{}, layout),
                       .extents = {},
                       .definition = low::shard_definition::Value{mid::MidValueId::from_index(0)}};
  for (std::size_t axis = 0; axis < dimensions.size(); ++axis)
    result.extents.push_back(low::ShardExtent{.axis = static_cast<std::uint16_t>(axis),
                                              .start = 0,
                                              .logical_end = dimensions[axis],
                                              .physical_end = dimensions[axis]});
  return result;
}

// Copies the shard's extents, so the view covers every element of the shard.
low::ShardView full_view(const low::LowShard& shard) {
  return low::ShardView{.shard = shard.id, .extents = shard.extents};
}

// For these test shards each width equals the axis's dimension, which gives the box that the
// coordinate functions walk.
std::vector<std::uint32_t> widths(std::span<const low::ShardExtent> extents) {
  std::vector<std::uint32_t> result;
  result.reserve(extents.size());
  for (const low::ShardExtent& extent : extents)
    result.push_back(extent.physical_end - extent.start);
  return result;
}

} // namespace tavix_codegen::storage::tests
