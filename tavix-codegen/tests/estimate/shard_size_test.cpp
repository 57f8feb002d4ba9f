// Physical elements, average and largest shard bytes (linear, axis-tiled, replicated and
// unresolvable layouts) and the balanced tile-axis plans.
#include "tavix_codegen/estimate/shard_size.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::estimate {
namespace {

using graph::TensorShape;
using mid::AxisTiling;
using mid::Layout;
using mid::Padding;
using mid::TensorTiling;
using mid::TensorType;
using mid::tensor_axis::FromEnd;
using test_support::F16;
using test_support::F32;
using test_support::UNRESOLVED;

// Ten blocks of 2 over 4 partitions of the last axis.
Layout ten_blocks_over_four() {
  return Layout::row_major(
      TensorTiling{.tile_count = 4,
                   .replicas = 1,
                   .axes = {AxisTiling::create(FromEnd{1}, 4, 2, Padding::Reject)}});
}

// Declares 8 tiles where its split implies 4.
Layout mismatched_layout() {
  return Layout::row_major(
      TensorTiling{.tile_count = 8,
                   .replicas = 2,
                   .axes = {AxisTiling::create(FromEnd{2}, 2, 1, Padding::Reject)}});
}

TEST(PhysicalElements, PaddedShapeTimesReplicas) {
  // 100 columns padded to 128, on 2 replicas.
  EXPECT_EQ(physical_elements(TensorShape{8, 100}, Layout::panel_output_replicated_grid(8, 4, 2)),
            8u * 128u * 2u);
  // A layout that does not fit counts the logical elements, still times its replicas.
  EXPECT_EQ(physical_elements(TensorShape{4, 8}, mismatched_layout()), 64u);
}

TEST(ShardBytes, AxisTiledLargestShardIsTheLongestBalancedRun) {
  const TensorType tensor = TensorType::create({20}, F32, ten_blocks_over_four());
  EXPECT_EQ(maximum_shard_bytes(tensor), 3u * 2u * 4u);
  EXPECT_EQ(average_shard_bytes(tensor), 20u);
  // Padding counts: 100 columns in blocks of 64 over one partition store 128 per row.
  EXPECT_EQ(maximum_shard_bytes(TensorType::create({8, 100}, F16, Layout::panel_output(4))),
            2u * 128u * 2u);
}

TEST(ShardBytes, ReplicasDoNotEnlargeAShard) {
  const TensorType tensor =
      TensorType::create({4, 8}, F16, Layout::row_major(TensorTiling::replicated(4)));
  EXPECT_EQ(maximum_shard_bytes(tensor), 64u);
  EXPECT_EQ(average_shard_bytes(tensor), 64u);
}

TEST(ShardBytes, LinearShardsAreWholeGrains) {
  // Ten elements in grains of 1 over 3 tiles: at most 4 per tile.
  EXPECT_EQ(maximum_shard_bytes(TensorType::create({2, 5}, F16, Layout::logical_linear(3, 1))), 8u);
  // 48 elements in grains of 4 over 5 tiles: 12 grains, at most 3 per tile.
  EXPECT_EQ(maximum_shard_bytes(TensorType::create({6, 8}, F32, Layout::logical_linear(5, 4))),
            48u);
}

TEST(ShardBytes, UnresolvableGeometryIsMaximal) {
  EXPECT_EQ(maximum_shard_bytes(TensorType::create({4, 8}, F16, mismatched_layout())), UNRESOLVED);
  // A zero grain or an empty tile group would divide by zero.
  EXPECT_EQ(maximum_shard_bytes(TensorType::create({4, 8}, F16, Layout::logical_linear(2, 0))),
            UNRESOLVED);
  EXPECT_EQ(maximum_shard_bytes(TensorType::create({4, 8}, F16, Layout::logical_linear(0, 4))),
            UNRESOLVED);
  // The average never divides by an empty tile group either.
  EXPECT_EQ(average_shard_bytes(TensorType::create({4, 8}, F16, Layout::logical_linear(0, 4))),
            64u);
}

TEST(TileAxisPlan, TenBlocksOverFourPartitions) {
  const TensorType tensor = TensorType::create({20}, F16, ten_blocks_over_four());
  const auto plan = tile_axis_plan(tensor, 0);
  ASSERT_EQ(plan, (TileAxisPlan{.blocks = 10, .block_size = 2, .partitions = 4, .stride = 1}));
  // 3, 3, 2 and 2 blocks starting at blocks 0, 3, 6 and 8; tile 4 wraps to coordinate 0.
  const ExtentRange expected[] = {{0, 6}, {6, 12}, {12, 16}, {16, 20}, {0, 6}};
  for (std::uint16_t tile = 0; tile < 5; ++tile)
    EXPECT_EQ(plan->range(tile), expected[tile]) << "tile " << tile;
  EXPECT_EQ(maximum_axis_shard_extent(tensor, 0), 6u);
}

TEST(TileAxisPlan, StrideAndUncoveredAxes) {
  // A 2 x 2 grid with columns fastest: the row coordinate advances every second tile.
  const TensorType grid = TensorType::create(
      {8, 256}, F16, Layout::panel_output_grid(64, 4, 2, 2, mid::GridOrder::ColumnsFast));
  const auto rows = tile_axis_plan(grid, 0);
  ASSERT_EQ(rows, (TileAxisPlan{.blocks = 8, .block_size = 1, .partitions = 2, .stride = 2}));
  EXPECT_EQ(rows->range(1), (ExtentRange{0, 4}));
  EXPECT_EQ(rows->range(2), (ExtentRange{4, 8}));
  // An axis without tiling is one block of its padded extent.
  const TensorType sharded = TensorType::create({6, 10}, F16, Layout::row_sharded(3));
  EXPECT_EQ(tile_axis_plan(sharded, 1),
            (TileAxisPlan{.blocks = 1, .block_size = 10, .partitions = 1, .stride = 1}));
  EXPECT_EQ(maximum_axis_shard_extent(sharded, 1), 10u);
  EXPECT_EQ(maximum_axis_shard_extent(sharded, 0), 2u);
}

TEST(TileAxisPlan, AbsentOrOutOfRange) {
  const TensorType mismatched = TensorType::create({4, 8}, F16, mismatched_layout());
  EXPECT_FALSE(tile_axis_plan(mismatched, 0).has_value());
  EXPECT_EQ(maximum_axis_shard_extent(mismatched, 0), UNRESOLVED);
  const TensorType sharded = TensorType::create({6, 10}, F16, Layout::row_sharded(3));
  EXPECT_THROW((void)tile_axis_plan(sharded, 2), tavix_platform::InvariantViolation);
}

} // namespace
} // namespace tavix_codegen::estimate
