// Shard geometry: the worked linear and axis pieces, grid tilings with replicas and explicit
// strides checked cover by cover, pieces in the padding, layout errors, and the rectangle
// arithmetic of intersections and head splits.
#include "tavix_codegen/low/lowering/shard_geometry.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/case_rng.hpp"

namespace tavix_codegen::low {
namespace {

using mid::tensor_axis::FromEnd;
using mid::tensor_axis::FromStart;

// Builds an unpadded extent: logical and physical ends are the same, so the range holds no
// padding.
ShardExtent range(std::uint16_t axis, std::uint32_t start, std::uint32_t end) {
  return ShardExtent{.axis = axis, .start = start, .logical_end = end, .physical_end = end};
}

// Builds an extent whose padding is the half-open range [logical_end, physical_end); the logical
// elements are [start, logical_end).
ShardExtent padded(std::uint16_t axis, std::uint32_t start, std::uint32_t logical_end,
                   std::uint32_t physical_end) {
  return ShardExtent{
      .axis = axis, .start = start, .logical_end = logical_end, .physical_end = physical_end};
}

mid::TensorType f16(graph::TensorShape shape, mid::Layout layout) {
  return mid::TensorType::create(std::move(shape), mid::precision::F16{}, std::move(layout));
}

// On failure this records the error text and returns an empty vector, so the caller's comparison
// fails visibly instead of reading a missing value.
std::vector<ShardPiece> pieces_of(const mid::TensorType& tensor) {
  auto pieces = shard_extents(tensor);
  EXPECT_TRUE(pieces.has_value()) << to_string(pieces.error());
  return pieces.value_or(std::vector<ShardPiece>{});
}

// In the first case twelve elements make six grains of 2, so tiles 0 and 1 take elements [0, 4)
// and [4, 8) and tiles 2 and 3 take [8, 10) and [10, 12). Tile 1's run crosses from row 0 into row
// 1, so it yields two pieces. Pieces come out ordered by element, not grouped by tile.
TEST(ShardExtents, LinearRunsAreCutAtRows) {
  // Six grains over four tiles: the first two tiles take two.
  EXPECT_EQ(pieces_of(f16({2, 6}, mid::Layout::logical_linear(4, 2))),
            (std::vector<ShardPiece>{{0, {range(0, 0, 1), range(1, 0, 4)}},
                                     {1, {range(0, 0, 1), range(1, 4, 6)}},
                                     {1, {range(0, 1, 2), range(1, 0, 2)}},
                                     {2, {range(0, 1, 2), range(1, 2, 4)}},
                                     {3, {range(0, 1, 2), range(1, 4, 6)}}}));
  // Rows decode over the leading axes, the last fastest.
  EXPECT_EQ(pieces_of(f16({2, 2, 3}, mid::Layout::logical_linear(2, 3))),
            (std::vector<ShardPiece>{{0, {range(0, 0, 1), range(1, 0, 1), range(2, 0, 3)}},
                                     {0, {range(0, 0, 1), range(1, 1, 2), range(2, 0, 3)}},
                                     {1, {range(0, 1, 2), range(1, 0, 1), range(2, 0, 3)}},
                                     {1, {range(0, 1, 2), range(1, 1, 2), range(2, 0, 3)}}}));
  // Ten elements make five grains of 2 over three tiles. The first two tiles take two grains each,
  // giving [0, 4) and [4, 8), and the last takes one, giving [8, 10).
  EXPECT_EQ(pieces_of(f16({10}, mid::Layout::logical_linear(3, 2))),
            (std::vector<ShardPiece>{
                {0, {range(0, 0, 4)}}, {1, {range(0, 4, 8)}}, {2, {range(0, 8, 10)}}}));
}

// Axis 1 is not tiled, so every piece spans all 64 columns. Replicas of a partition are adjacent
// tiles: tiles 0 and 1 hold partition 0, and tiles 2 and 3 hold partition 1.
TEST(ShardExtents, AxisPiecesShareTheirBlocksWithReplicas) {
  // Padded to 12 in blocks of 4: three blocks over two partitions, each held by two replicas.
  const mid::Layout layout = mid::Layout::row_major(
      mid::TensorTiling{.tile_count = 4,
                        .replicas = 2,
                        .axes = {mid::AxisTiling::create(FromStart{0}, 2, 4, mid::Padding::Zero)}});
  const std::vector<ShardExtent> first = {padded(0, 0, 8, 8), range(1, 0, 64)};
  // The second partition owns the single block [8, 12), of which only [8, 10) is tensor data.
  const std::vector<ShardExtent> second = {padded(0, 8, 10, 12), range(1, 0, 64)};
  EXPECT_EQ(pieces_of(f16({10, 64}, layout)),
            (std::vector<ShardPiece>{{0, first}, {1, first}, {2, second}, {3, second}}));
}

// Tiles 1 to 3 lie wholly in the padding. Their logical_end equals their start rather than the
// tensor length 1, so the logical range is empty, never reversed, and the physical range still
// names the tile's padded slot.
TEST(ShardExtents, PiecesWhollyInThePaddingStayEmpty) {
  // One element padded to four, one element per partition.
  mid::AxisTiling tiling = mid::AxisTiling::create(FromEnd{1}, 4, 1, mid::Padding::Zero);
  // Set after create, this raises the padded length of the last axis from 1 to 4, giving each of
  // the four partitions one slot.
  tiling.padding_multiple = 4;
  const mid::Layout layout =
      mid::Layout::row_major(mid::TensorTiling{.tile_count = 4, .replicas = 1, .axes = {tiling}});
  EXPECT_EQ(pieces_of(f16({2, 1}, layout)),
            (std::vector<ShardPiece>{{0, {range(0, 0, 2), padded(1, 0, 1, 1)}},
                                     {1, {range(0, 0, 2), padded(1, 1, 1, 2)}},
                                     {2, {range(0, 0, 2), padded(1, 2, 2, 3)}},
                                     {3, {range(0, 0, 2), padded(1, 3, 3, 4)}}}));
}

// Axis 2 has length 100 and is padded to 128, so column 1 holds logical [64, 100) inside physical
// [64, 128). The copy index, (tile / 2) % 2, does not change a tile's extents. For example, tile 5
// has column 1 and inner 1: rows [64, 128) and columns [64, 100).
TEST(ShardExtents, GridStorageWithCopiesAndExplicitStrides) {
  // Tile = (inner x copies + copy) x column partitions + column, over 2 x 2 blocks of 64.
  const mid::Layout layout = mid::Layout::block_major_matrix_storage(
      64, 64, 2, 2, 2, mid::MemoryClass::Tavix21Interleaved);
  const std::vector<ShardPiece> pieces = pieces_of(f16({3, 128, 100}, layout));
  // There are 2 inner × 2 copies × 2 columns = 8 tiles, one piece each.
  ASSERT_EQ(pieces.size(), 8u);
  for (std::uint16_t tile = 0; tile < 8; ++tile) {
    const std::uint32_t column = tile % 2;
    const std::uint32_t inner = tile / 4;
    EXPECT_EQ(
        pieces[tile],
        (ShardPiece{tile,
                    {range(0, 0, 3), range(1, inner * 64, inner * 64 + 64),
                     padded(2, column * 64, std::min(column * 64 + 64, 100u), column * 64 + 64)}}))
        << "tile " << tile;
  }
}

// Random grid layouts: every element of the tensor lies in the logical part of exactly
// `replicas` pieces, and every piece is whole blocks of the padded shape.
TEST(ShardExtents, RandomGridsCoverEveryElementOncePerReplica) {
  // A fixed seed makes every run draw the same layouts and shapes, so a failure can be repeated.
  tavix_platform::CaseRng rng(0x67726964);
  for (int iteration = 0; iteration < 60; ++iteration) {
    const auto rows = rng.range_inclusive<std::uint16_t>(1, 4);
    const auto columns = rng.range_inclusive<std::uint16_t>(1, 3);
    const auto copies = rng.range_inclusive<std::uint16_t>(1, 3);
    const auto order = rng.fair_bool() ? mid::GridOrder::RowsFast : mid::GridOrder::ColumnsFast;
    // Each constructor gets a tile count matching its grid (rows × columns, or times copies for
    // the parallel grid), so every layout is expected to validate.
    const std::vector<mid::Layout> layouts = {
        mid::Layout::panel_left_grid(16, static_cast<std::uint16_t>(rows * columns), rows, columns,
                                     order),
        mid::Layout::panel_output_grid(32, static_cast<std::uint16_t>(rows * columns), rows,
                                       columns, order),
        mid::Layout::block_major_matrix_storage(16, 32, columns, rows, copies,
                                                mid::MemoryClass::Tavix21Standard),
        mid::Layout::panel_left_parallel_grid(
            16, static_cast<std::uint16_t>(rows * columns * copies), rows, copies, columns),
    };
    // Lengths are drawn freely rather than as block multiples, so most shapes need padding. Shapes
    // stay small enough to tally every element one by one.
    const graph::TensorShape shape{rng.range_inclusive<std::uint32_t>(1, 2),
                                   rng.range_inclusive<std::uint32_t>(1, 70),
                                   rng.range_inclusive<std::uint32_t>(1, 90)};
    for (const mid::Layout& layout : layouts) {
      SCOPED_TRACE("iteration " + std::to_string(iteration) + ": " +
                   tavix_platform::render(layout) + " on " + tavix_platform::render(shape));
      const mid::TensorType tensor = f16(shape, layout);
      const auto padded_shape = layout.padded_shape(shape);
      ASSERT_TRUE(padded_shape.has_value());
      const std::vector<ShardPiece> pieces = pieces_of(tensor);
      // Grid layouts give exactly one piece per tile. Linear layouts can give several, as the
      // first test shows.
      ASSERT_EQ(pieces.size(), layout.tiling.tile_count);
      // Maps each element's coordinates to the number of pieces whose logical part contains it.
      std::map<std::vector<std::uint32_t>, int> holders;
      for (std::size_t index = 0; index < pieces.size(); ++index) {
        EXPECT_EQ(pieces[index].tile, index);
        const std::vector<ShardExtent>& extents = pieces[index].extents;
        ASSERT_EQ(extents.size(), 3u);
        // Only the logical range is walked, so padding never adds keys. An element outside the
        // shape would add an extra key and break the size check below.
        for (std::uint32_t a = extents[0].start; a < extents[0].logical_end; ++a)
          for (std::uint32_t b = extents[1].start; b < extents[1].logical_end; ++b)
            for (std::uint32_t c = extents[2].start; c < extents[2].logical_end; ++c)
              ++holders[{a, b, c}];
        // Physical ends must stay inside the padded shape on their own axis, so no piece reaches
        // past the padded storage.
        for (const ShardExtent& each : extents)
          EXPECT_LE(each.physical_end, padded_shape->dimensions[each.axis]);
      }
      EXPECT_EQ(holders.size(), shape.elements());
      for (const auto& [element, count] : holders)
        EXPECT_EQ(count, layout.tiling.replicas) << tavix_platform::render(element);
    }
  }
}

// Returns "ok" on success, so an unexpectedly valid layout shows up as a readable mismatch.
TEST(ShardExtents, LayoutErrorsPassThrough) {
  const auto error_of = [](const mid::TensorType& tensor) {
    const auto result = shard_extents(tensor);
    return result ? std::string("ok") : to_string(result.error());
  };
  // Seven elements do not divide into grains of 2.
  EXPECT_EQ(error_of(f16({7}, mid::Layout::logical_linear(2, 2))),
            "invalid tensor layout: axis tiling must have nonzero partitions and block size");
  // One axis split into 2 partitions with no replicas implies 2 tiles, which conflicts with the
  // declared 3.
  EXPECT_EQ(error_of(f16({8, 8}, mid::Layout::row_major(mid::TensorTiling{
                                     .tile_count = 3,
                                     .replicas = 1,
                                     .axes = {mid::AxisTiling::create(FromEnd{2}, 2, 1,
                                                                      mid::Padding::Reject)}}))),
            "invalid tensor layout: layout declares 3 tiles but its tiling implies 2");
  // The row-sharded layout names axis FromEnd(2), which a rank-1 tensor does not have.
  EXPECT_EQ(error_of(f16({8}, mid::Layout::row_sharded(2))),
            "invalid tensor layout: axis FromEnd(2) is outside rank 1");
}

// Axis 0 gives [0, 8) ∩ [4, 10) = [4, 8), and axis 1 gives [0, 64) ∩ [32, 96) = [32, 64). The
// result carries no padding.
TEST(IntersectExtents, OverlapOfLogicalRanges) {
  const std::vector<ShardExtent> left = {range(0, 0, 8), range(1, 0, 64)};
  const std::vector<ShardExtent> right = {padded(0, 4, 10, 12), range(1, 32, 96)};
  EXPECT_EQ(intersect_extents(left, right),
            (std::vector<ShardExtent>{range(0, 4, 8), range(1, 32, 64)}));
  // Padding never overlaps: [8, 10) logical, [10, 12) padding.
  EXPECT_EQ(intersect_extents(std::vector{padded(0, 8, 10, 12)}, std::vector{range(0, 10, 12)}),
            std::nullopt);
  // Ranges are half-open, so [0, 4) and [4, 8) share no element and yield nullopt rather than an
  // empty rectangle.
  EXPECT_EQ(intersect_extents(std::vector{range(0, 0, 4)}, std::vector{range(0, 4, 8)}),
            std::nullopt);
  // Rectangles of different rank do not intersect.
  EXPECT_EQ(intersect_extents(left, std::vector{range(0, 0, 8), range(1, 0, 64), range(2, 0, 1)}),
            std::nullopt);
  // The axis numbers are the left rectangle's.
  EXPECT_EQ(intersect_extents(std::vector{range(3, 0, 4)}, std::vector{range(0, 2, 6)}),
            std::vector{range(3, 2, 4)});
}

// Output row 5 with 4 heads decodes as source row 5 / 4 = 1 and head 5 % 4 = 1. The head's columns
// then start at 1 × 16 = 16, so logical [0, 16) maps to [16, 32). The output's padding [16, 20)
// does not carry over.
TEST(SplitHeadSource, MapsOneStreamBackToItsHeadsColumns) {
  const std::vector<ShardExtent> output = {range(0, 5, 6), range(1, 0, 32), padded(2, 0, 16, 20)};
  EXPECT_EQ(split_head_source_extents(output, 4, 16),
            (SplitHeadSource{.extents = {range(0, 1, 2), range(1, 0, 32), range(2, 16, 32)},
                             .column_base = 16}));

  // Renders the error value itself, so each case can pin the exact error kind.
  const auto failure = [](std::vector<ShardExtent> extents, std::uint32_t heads,
                          std::uint32_t head_width) {
    const auto result = split_head_source_extents(extents, heads, head_width);
    return result ? std::string("ok") : tavix_platform::render(result.error());
  };
  // Rows [5, 7) decode to two different heads, so they cannot map back to one head.
  EXPECT_EQ(failure({range(0, 5, 7), range(1, 0, 32), range(2, 0, 16)}, 4, 16),
            "InvalidOperatorPlan(None)");
  // Seventeen columns exceed the head width of 16.
  EXPECT_EQ(failure({range(0, 5, 6), range(1, 0, 32), range(2, 0, 17)}, 4, 16),
            "InvalidOperatorPlan(None)");
  // Zero heads gives no valid decoding.
  EXPECT_EQ(failure(output, 0, 16), "InvalidOperatorPlan(None)");
  // A two-axis rectangle lacks the column axis that the head split needs.
  EXPECT_EQ(failure({range(0, 5, 6), range(1, 0, 32)}, 4, 16), "InvalidOperatorPlan(None)");
  // Head 65535 of width 65538 starts beyond u32.
  EXPECT_EQ(failure({range(0, 65535, 65536), range(1, 0, 1), range(2, 0, 1)}, 65536, 65538),
            "IdOverflow");
}

} // namespace
} // namespace tavix_codegen::low
