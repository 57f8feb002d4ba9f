// Each named layout constructor against the tiling, element order and memory class it must
// build, its special cases, and the validations the planner relies on.
#include "support.hpp"
#include "tavix_codegen/mid/layout.hpp"

#include <gtest/gtest.h>

namespace tavix_codegen::mid {
namespace {

using graph::TensorShape;
using tensor_axis::FromEnd;
using testing::panel;

constexpr MemoryClass STANDARD = MemoryClass::Tavix21Standard;
constexpr MemoryClass INTERLEAVED = MemoryClass::Tavix21Interleaved;

// (FromEnd(from_end), partitions, block, padding) with an optional explicit stride.
AxisTiling axis(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block,
                Padding padding, std::optional<std::uint16_t> stride = std::nullopt) {
  // A nullopt stride leaves the tile stride to be derived from the running product; a given value
  // sets it explicitly.
  AxisTiling tiling = AxisTiling::create(FromEnd{from_end}, partitions, block, padding);
  tiling.tile_stride = stride;
  return tiling;
}

constexpr Padding R = Padding::Reject;
constexpr Padding Z = Padding::Zero;

// Builds the expected layout field by field, so each constructor is compared against its order,
// tile count, replicas, every axis tiling and its memory class.
Layout layout(ElementOrder order, std::uint16_t tile_count, std::uint16_t replicas,
              std::vector<AxisTiling> axes, MemoryClass memory_class) {
  return Layout{.order = std::move(order),
                .tiling = TensorTiling{tile_count, replicas, std::move(axes)},
                .memory_class = memory_class};
}

// The column block is fixed at 16, and only the row block varies.
ElementOrder block_major(std::uint16_t row_block) {
  return element_order::BlockMajor{block_major_order::Matrix{row_block, 16}};
}
ElementOrder transposed_block_major(std::uint16_t row_block) {
  return element_order::BlockMajor{block_major_order::TransposedMatrix{row_block, 16}};
}
const ElementOrder ROW_MAJOR = element_order::RowMajor{};

TEST(LayoutConstructors, OneAxisAndLinearLayouts) {
  // Replicated over three tiles means three replicas and no tiled axis.
  EXPECT_EQ(Layout::row_major(TensorTiling::replicated(3)), layout(ROW_MAJOR, 3, 3, {}, STANDARD));
  EXPECT_EQ(
      Layout::logical_linear(4, 32),
      layout(ROW_MAJOR, 4, 1, {AxisTiling::create(tensor_axis::Linear{}, 4, 32, R)}, STANDARD));
  // Row sharding splits FromEnd{2} over all tiles with block 1, while head sharding splits
  // FromEnd{3}. Both reject padding.
  EXPECT_EQ(Layout::row_sharded(6), layout(ROW_MAJOR, 6, 1, {axis(2, 6, 1, R)}, STANDARD));
  EXPECT_EQ(Layout::head_sharded(6), layout(ROW_MAJOR, 6, 1, {axis(3, 6, 1, R)}, STANDARD));
  // The first argument is the column block: columns stay whole on each tile, zero-padded to a
  // multiple of 32, while rows are split over the tiles.
  EXPECT_EQ(Layout::panel_left(32, 4),
            layout(panel(PanelOrder::Left), 4, 1, {axis(2, 4, 1, R), axis(1, 1, 32, Z)}, STANDARD));
  // Unlike panel_left, the output and left-result panels fix the column block at 64 and use
  // interleaved memory.
  EXPECT_EQ(Layout::panel_output(4), layout(panel(PanelOrder::Output), 4, 1,
                                            {axis(2, 4, 1, R), axis(1, 1, 64, Z)}, INTERLEAVED));
  EXPECT_EQ(
      Layout::panel_left_result(4),
      layout(panel(PanelOrder::Left), 4, 1, {axis(2, 4, 1, R), axis(1, 1, 64, Z)}, INTERLEAVED));
}

TEST(LayoutConstructors, RetainedOrderLinearOwnership) {
  const Layout weights = Layout::block_major_matrix_storage(64, 64, 2, 2, 1, INTERLEAVED);
  // Ownership is retiled to one Linear axis of 8 partitions with block 16, giving 8 tiles and one
  // replica. The block-major(64) order and interleaved memory class are kept.
  EXPECT_EQ(weights.with_retained_order_linear_ownership(8, 16),
            layout(block_major(64), 8, 1, {AxisTiling::create(tensor_axis::Linear{}, 8, 16, R)},
                   INTERLEAVED));
}

TEST(LayoutConstructors, AttentionLayouts) {
  // Heads have stride 1 and rows stride 2, so the head index varies fastest across the 2 x 3 = 6
  // tiles.
  const std::vector<AxisTiling> query_axes{axis(2, 3, 1, R, 2), axis(3, 2, 1, R, 1)};
  EXPECT_EQ(Layout::attention_tiling(2, 3), (TensorTiling{6, 1, query_axes}));
  std::vector<AxisTiling> padded_query = query_axes;
  padded_query.push_back(axis(1, 1, 16, Z));
  EXPECT_EQ(Layout::attention_query(2, 3),
            layout(panel(PanelOrder::Left), 6, 1, padded_query, STANDARD));
  EXPECT_EQ(Layout::attention_output(2, 3), layout(ROW_MAJOR, 6, 1, padded_query, STANDARD));
  // The key splits rows into blocks of 64 and pads them with zeros. Its columns are padded to a
  // multiple of 16, as in the query.
  const std::vector<AxisTiling> key_axes{axis(3, 2, 1, R, 1), axis(2, 3, 64, Z, 2),
                                         axis(1, 1, 16, Z)};
  EXPECT_EQ(Layout::attention_key(2, 3),
            layout(panel(PanelOrder::TransposedRight), 6, 1, key_axes, STANDARD));
  EXPECT_EQ(Layout::attention_block_major_key_value(2, 3),
            layout(block_major(64), 6, 1, key_axes, STANDARD));
  // Tile counts saturate (and then fail validation with a mismatch).
  EXPECT_EQ(Layout::attention_tiling(300, 300).tile_count, 65535);
  EXPECT_EQ(Layout::attention_key(300, 300).tiling.tile_count, 65535);
  // Key rows pad 100 to 128, a multiple of the 64 block, and columns pad 40 to 48. The query keeps
  // its 9 rows, whose axis has block 1.
  EXPECT_EQ(Layout::attention_key(2, 3).padded_shape({2, 100, 40}), (TensorShape{2, 128, 48}));
  EXPECT_EQ(Layout::attention_query(2, 3).padded_shape({2, 9, 40}), (TensorShape{2, 9, 48}));
  const auto saturated = Layout::attention_query(300, 300).padded_shape({300, 300, 16});
  ASSERT_FALSE(saturated.has_value());
  // The error reports the saturated declared count against the 90000 the tiling implies.
  EXPECT_EQ(saturated.error(), (LayoutError{layout_error::TileCountMismatch{65535, 90000}}));
}

TEST(LayoutConstructors, PanelGrids) {
  // Eight tiles hold 4 row partitions twice. ColumnsFast puts the row stride at 2, with replicas
  // varying fastest; RowsFast puts it at 1.
  EXPECT_EQ(
      Layout::panel_left_grid(64, 8, 4, 2, GridOrder::ColumnsFast),
      layout(panel(PanelOrder::Left), 8, 2, {axis(2, 4, 1, R, 2), axis(1, 1, 64, Z)}, STANDARD));
  EXPECT_EQ(
      Layout::panel_left_grid(64, 8, 4, 2, GridOrder::RowsFast),
      layout(panel(PanelOrder::Left), 8, 2, {axis(2, 4, 1, R, 1), axis(1, 1, 64, Z)}, STANDARD));
  // 24 = 2 x 3 x 4 tiles, with 3 replicas and 4 column partitions of block 32 over 2 row
  // partitions. The transposed form swaps the axes those two tilings apply to.
  EXPECT_EQ(
      Layout::panel_left_parallel_grid(32, 24, 2, 3, 4),
      layout(panel(PanelOrder::Left), 24, 3, {axis(1, 4, 32, Z), axis(2, 2, 1, R)}, STANDARD));
  EXPECT_EQ(Layout::panel_transposed_left_parallel_grid(32, 24, 2, 3, 4),
            layout(panel(PanelOrder::TransposedLeft), 24, 3, {axis(2, 4, 32, Z), axis(1, 2, 1, R)},
                   STANDARD));
  EXPECT_EQ(
      Layout::panel_output_replicated_grid(8, 4, 2),
      layout(panel(PanelOrder::Output), 8, 2, {axis(2, 4, 1, R), axis(1, 1, 64, Z)}, INTERLEAVED));
  // The output grid has one replica and splits columns into 2 blocks of 128. ColumnsFast gives
  // columns stride 1 and rows stride 2; RowsFast gives rows stride 1 and columns stride 4.
  EXPECT_EQ(Layout::panel_output_grid(128, 8, 4, 2, GridOrder::ColumnsFast),
            layout(panel(PanelOrder::Output), 8, 1, {axis(1, 2, 128, Z, 1), axis(2, 4, 1, R, 2)},
                   INTERLEAVED));
  EXPECT_EQ(Layout::panel_output_grid(128, 8, 4, 2, GridOrder::RowsFast),
            layout(panel(PanelOrder::Output), 8, 1, {axis(1, 2, 128, Z, 4), axis(2, 4, 1, R, 1)},
                   INTERLEAVED));
  EXPECT_EQ(Layout::panel_left_result_grid(128, 8, 4, 2, GridOrder::RowsFast),
            layout(panel(PanelOrder::Left), 8, 1, {axis(1, 2, 128, Z, 4), axis(2, 4, 1, R, 1)},
                   INTERLEAVED));
  // The transposed output carries the 128-column blocks on FromEnd{2} and the 4 partitions on
  // FromEnd{1}.
  EXPECT_EQ(Layout::panel_transposed_output_grid(128, 8, 4, 2, GridOrder::ColumnsFast),
            layout(panel(PanelOrder::TransposedOutput), 8, 1,
                   {axis(2, 2, 128, Z, 1), axis(1, 4, 1, R, 2)}, INTERLEAVED));
  EXPECT_EQ(Layout::panel_transposed_left_result_grid(128, 8, 4, 2, GridOrder::RowsFast),
            layout(panel(PanelOrder::TransposedLeft), 8, 1,
                   {axis(2, 2, 128, Z, 4), axis(1, 4, 1, R, 1)}, INTERLEAVED));
}

TEST(LayoutConstructors, GridsReturnTheSimplerLayoutInTheirSpecialCases) {
  // With one column partition, tiles equal to the row partitions and a 64 block, the grids
  // collapse to the plain one-axis constructors with derived strides.
  for (const GridOrder order : {GridOrder::ColumnsFast, GridOrder::RowsFast}) {
    EXPECT_EQ(Layout::panel_left_grid(64, 4, 4, 1, order), Layout::panel_left(64, 4));
    EXPECT_EQ(Layout::panel_output_grid(64, 4, 4, 1, order), Layout::panel_output(4));
    EXPECT_EQ(Layout::panel_left_result_grid(64, 4, 4, 1, order), Layout::panel_left_result(4));
    // The transposed grids have no such case: their strides stay explicit.
    EXPECT_TRUE(
        Layout::panel_transposed_output_grid(64, 4, 4, 1, order).tiling.axes[0].tile_stride);
  }
  EXPECT_EQ(Layout::panel_output_replicated_grid(4, 4, 1), Layout::panel_output(4));
  // Only the exact conditions take the special case.
  EXPECT_NE(Layout::panel_output_grid(128, 4, 4, 1, GridOrder::ColumnsFast),
            Layout::panel_output(4));
  // Eight tiles over 4 row partitions keep the explicit stride.
  EXPECT_NE(Layout::panel_left_grid(64, 8, 4, 1, GridOrder::ColumnsFast).tiling.axes[0].tile_stride,
            std::nullopt);
}

TEST(LayoutConstructors, BlockMajorWeights) {
  // Columns are split 4 ways in blocks of 64, while rows are one partition of block 32. That is
  // the same as storage with row block 32, column block 64, 4 column partitions, 1 row partition
  // and 1 replica.
  EXPECT_EQ(Layout::block_major_matrix(32, 4),
            layout(block_major(32), 4, 1, {axis(1, 4, 64, Z, 1), axis(2, 1, 32, Z)}, STANDARD));
  EXPECT_EQ(Layout::block_major_matrix(32, 4),
            Layout::block_major_matrix_storage(32, 64, 4, 1, 1, STANDARD));
  // Eight tiles with 4 replicas and 2 column blocks of 128. The column stride is 4 for RowsFast
  // and 1 for ColumnsFast.
  EXPECT_EQ(Layout::block_major_matrix_grid(64, 128, 8, 4, 2, GridOrder::RowsFast),
            layout(block_major(64), 8, 4, {axis(2, 1, 64, Z), axis(1, 2, 128, Z, 4)}, STANDARD));
  EXPECT_EQ(Layout::block_major_matrix_grid(64, 128, 8, 4, 2, GridOrder::ColumnsFast),
            layout(block_major(64), 8, 4, {axis(2, 1, 64, Z), axis(1, 2, 128, Z, 1)}, STANDARD));
  // 2 column partitions x 2 row partitions x 2 replicas = 8 tiles.
  EXPECT_EQ(Layout::block_major_matrix_storage(64, 64, 2, 2, 2, INTERLEAVED),
            layout(block_major(64), 8, 2, {axis(1, 2, 64, Z, 1), axis(2, 2, 64, Z)}, INTERLEAVED));
  EXPECT_EQ(Layout::transposed_block_major_matrix_storage(64, 64, 2, 2, 2, STANDARD),
            layout(transposed_block_major(64), 8, 2, {axis(2, 2, 64, Z, 1), axis(1, 2, 64, Z)},
                   STANDARD));
  // A tile count beyond u16 becomes 0, which fails validation as an empty tile group.
  const Layout too_many = Layout::block_major_matrix_storage(64, 64, 256, 256, 1, STANDARD);
  // 256 x 256 = 65536 wraps to 0 here, unlike the attention constructors, which saturate.
  EXPECT_EQ(too_many.tiling.tile_count, 0);
  EXPECT_EQ(too_many.padded_shape({128, 128}).error(), LayoutError{layout_error::EmptyTileGroup{}});
  // 255 x 257 = 65535 still fits exactly.
  EXPECT_EQ(Layout::transposed_block_major_matrix_storage(64, 64, 255, 257, 1, STANDARD)
                .tiling.tile_count,
            65535);
}

TEST(LayoutConstructors, ValidateAgainstTheirShapes) {
  // 100 columns pad to 128, the next multiple of the 64 block.
  EXPECT_EQ(Layout::panel_left(64, 4).padded_shape({8, 100}), (TensorShape{8, 128}));
  EXPECT_EQ(Layout::panel_output(4).padded_shape({8, 100}), (TensorShape{8, 128}));
  EXPECT_EQ(Layout::panel_left_grid(64, 8, 4, 2, GridOrder::ColumnsFast).padded_shape({8, 64}),
            (TensorShape{8, 64}));
  // At block 128, 200 columns pad to 256.
  EXPECT_EQ(Layout::panel_output_grid(128, 8, 4, 2, GridOrder::RowsFast).padded_shape({8, 200}),
            (TensorShape{8, 256}));
  // The parallel grid pads 200 columns to a multiple of its 64 block.
  EXPECT_EQ(Layout::panel_left_parallel_grid(64, 24, 2, 3, 4).padded_shape({4, 200}),
            (TensorShape{4, 256}));
  // Copies between the column and inner coordinates: only the full mapping check accepts it.
  const Layout storage = Layout::block_major_matrix_storage(64, 64, 2, 2, 2, STANDARD);
  // The chain test rejects this storage tiling, but padded_shape still accepts it.
  EXPECT_FALSE(has_regular_tile_mapping(storage.tiling, *storage.tiling.axis_strides()));
  EXPECT_EQ(storage.padded_shape({128, 128}), (TensorShape{128, 128}));
  // Rows pad 100 to 128 at block 64, and columns pad 200 to 256 at block 128.
  EXPECT_EQ(Layout::block_major_matrix_grid(64, 128, 8, 4, 2, GridOrder::ColumnsFast)
                .padded_shape({100, 200}),
            (TensorShape{128, 256}));
  // A caller's wrong tile count shows only in validation.
  EXPECT_EQ(Layout::panel_left_grid(64, 9, 4, 2, GridOrder::RowsFast).padded_shape({8, 64}).error(),
            (LayoutError{layout_error::TileCountMismatch{9, 8}}));
}

} // namespace
} // namespace tavix_codegen::mid
