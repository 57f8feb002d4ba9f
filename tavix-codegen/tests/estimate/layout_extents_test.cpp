// Tile regions of linear and axis-tiled layouts (balanced runs, rows of a linear range, clipped
// padding, rank 0), intersections and element counts.
#include "tavix_codegen/estimate/layout_extents.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::estimate {
namespace {

using graph::TensorShape;
using mid::AxisTiling;
using mid::Layout;
using mid::Padding;
using mid::TensorTiling;
using mid::tensor_axis::FromEnd;

TEST(LayoutExtents, LinearRangesAreCutIntoRows) {
  // Ten elements over three tiles: 4, 3 and 3 elements, the middle tile crossing a row.
  const auto regions = layout_extents(TensorShape{2, 5}, Layout::logical_linear(3, 1));
  const std::vector<TileRegion> expected{
      {0, {{0, 1}, {0, 4}}},
      {1, {{0, 1}, {4, 5}}},
      {1, {{1, 2}, {0, 2}}},
      {2, {{1, 2}, {2, 5}}},
  };
  EXPECT_EQ(regions, expected);
}

TEST(LayoutExtents, LinearRangesEndingOnARowBoundaryTakeWholeRows) {
  const auto regions = layout_extents(TensorShape{2, 3, 4}, Layout::logical_linear(2, 4));
  const std::vector<TileRegion> expected{
      {0, {{0, 1}, {0, 1}, {0, 4}}}, {0, {{0, 1}, {1, 2}, {0, 4}}}, {0, {{0, 1}, {2, 3}, {0, 4}}},
      {1, {{1, 2}, {0, 1}, {0, 4}}}, {1, {{1, 2}, {1, 2}, {0, 4}}}, {1, {{1, 2}, {2, 3}, {0, 4}}},
  };
  EXPECT_EQ(regions, expected);
}

TEST(LayoutExtents, AxisTiledShardsAreBalancedAndClippedToTheShape) {
  // Rows 10 in blocks of 1 over 4 partitions: 3, 3, 2, 2. Columns 100 padded to 128 in blocks of
  // 32 over 4 partitions: the last shard [96, 128) is clipped to [96, 100).
  const Layout layout = Layout::row_major(
      TensorTiling{.tile_count = 16,
                   .replicas = 1,
                   .axes = {AxisTiling::create(FromEnd{2}, 4, 1, Padding::Reject),
                            AxisTiling::create(FromEnd{1}, 4, 32, Padding::Zero)}});
  const auto regions = layout_extents(TensorShape{10, 100}, layout);
  ASSERT_TRUE(regions.has_value());
  ASSERT_EQ(regions->size(), 16u);
  EXPECT_EQ((*regions)[0], (TileRegion{0, {{0, 3}, {0, 32}}}));
  EXPECT_EQ((*regions)[1], (TileRegion{1, {{3, 6}, {0, 32}}}));
  EXPECT_EQ((*regions)[3], (TileRegion{3, {{8, 10}, {0, 32}}}));
  EXPECT_EQ((*regions)[12], (TileRegion{12, {{0, 3}, {96, 100}}}));
  EXPECT_EQ((*regions)[15], (TileRegion{15, {{8, 10}, {96, 100}}}));
}

TEST(LayoutExtents, ShardsWhollyInPaddingAreEmpty) {
  // 40 columns padded to 64 in blocks of 16 over 4 partitions: the last shard [48, 64) lies in
  // padding and becomes the empty range at its start.
  const Layout layout = Layout::row_major(
      TensorTiling{.tile_count = 4,
                   .replicas = 1,
                   .axes = {AxisTiling::create(FromEnd{1}, 4, 16, Padding::Zero)}});
  const auto regions = layout_extents(TensorShape{2, 40}, layout);
  ASSERT_TRUE(regions.has_value());
  EXPECT_EQ((*regions)[2], (TileRegion{2, {{0, 2}, {32, 40}}}));
  EXPECT_EQ((*regions)[3], (TileRegion{3, {{0, 2}, {48, 48}}}));
  EXPECT_FALSE(intersect_ranges((*regions)[3].extents, {{0, 2}, {0, 40}}).has_value());
}

TEST(LayoutExtents, ReplicasHoldIdenticalExtents) {
  const auto regions =
      layout_extents(TensorShape{4, 8}, Layout::panel_output_replicated_grid(4, 2, 2));
  const std::vector<TileRegion> expected{
      {0, {{0, 2}, {0, 8}}}, {1, {{0, 2}, {0, 8}}}, {2, {{2, 4}, {0, 8}}}, {3, {{2, 4}, {0, 8}}}};
  EXPECT_EQ(regions, expected);
}

TEST(LayoutExtents, RankZeroGivesEveryTileAnEmptyListOfOneElement) {
  const auto regions =
      layout_extents(TensorShape{}, Layout::row_major(TensorTiling::replicated(3)));
  const std::vector<TileRegion> expected{{0, {}}, {1, {}}, {2, {}}};
  EXPECT_EQ(regions, expected);
  EXPECT_EQ(range_elements({}), 1u);
}

TEST(LayoutExtents, AbsentWhenTheLayoutDoesNotFit) {
  // Declares 3 tiles for a 2-tile split, and 5 elements cannot be cut into grains of 2.
  const Layout mismatched = Layout::row_major(
      TensorTiling{.tile_count = 3,
                   .replicas = 1,
                   .axes = {AxisTiling::create(FromEnd{2}, 2, 1, Padding::Reject)}});
  EXPECT_FALSE(layout_extents(TensorShape{4, 4}, mismatched).has_value());
  EXPECT_FALSE(layout_extents(TensorShape{5}, Layout::logical_linear(2, 2)).has_value());
}

TEST(IntersectRanges, OverlapIsStrict) {
  EXPECT_EQ(intersect_ranges({{0, 4}, {2, 8}}, {{2, 6}, {0, 3}}), (ExtentList{{2, 4}, {2, 3}}));
  // Touching ranges do not overlap.
  EXPECT_FALSE(intersect_ranges({{0, 4}}, {{4, 6}}).has_value());
  EXPECT_FALSE(intersect_ranges({{0, 4}}, {{0, 4}, {0, 1}}).has_value());
  EXPECT_EQ(intersect_ranges({}, {}), ExtentList{});
}

TEST(RangeElements, MultipliesSaturating) {
  EXPECT_EQ(range_elements({{2, 4}, {1, 4}}), 6u);
  EXPECT_EQ(range_elements({{3, 3}, {0, 9}}), 0u);
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(range_elements({{0, max}, {0, max}, {0, max}}),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_THROW((void)range_elements({{5, 4}}), tavix_platform::InvariantViolation);
}

} // namespace
} // namespace tavix_codegen::estimate
