// Axis resolution, tile-index strides, the chain test and `padded_shape` in its check order,
// with the layout error's sentences.
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/render.hpp"

#include <gtest/gtest.h>

namespace tavix_codegen::mid {
namespace {

using graph::TensorShape;
using tensor_axis::FromEnd;
using tensor_axis::FromStart;
using tensor_axis::Linear;

// Turns either outcome into text, so accepted shapes and error sentences compare in one assertion.
std::string error_text(const std::expected<TensorShape, LayoutError>& result) {
  return result ? "accepted as " + tavix_platform::render(*result) : to_string(result.error());
}

// Builds a row-major layout from a literal tiling, with no constructor checks, so broken tilings
// can reach padded_shape.
Layout tiled(std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes) {
  return Layout::row_major(
      TensorTiling{.tile_count = tile_count, .replicas = replicas, .axes = std::move(axes)});
}

TEST(TensorAxis, Resolve) {
  // FromEnd{k} resolves to rank - k, and FromStart{k} resolves to k. So FromEnd{1} of rank 3 gives
  // 2.
  EXPECT_EQ(tensor_axis::resolve(FromEnd{1}, 3), 2u);
  EXPECT_EQ(tensor_axis::resolve(FromEnd{3}, 3), 0u);
  EXPECT_EQ(tensor_axis::resolve(FromStart{0}, 3), 0u);
  EXPECT_EQ(tensor_axis::resolve(FromStart{2}, 3), 2u);
  // FromEnd{0}, FromEnd past the rank, FromStart at the rank, and Linear all fail, carrying the
  // axis and rank.
  for (const TensorAxis axis : {TensorAxis{FromEnd{4}}, TensorAxis{FromEnd{0}},
                                TensorAxis{FromStart{3}}, TensorAxis{Linear{}}}) {
    const auto result = tensor_axis::resolve(axis, 3);
    ASSERT_FALSE(result.has_value()) << tavix_platform::render(axis);
    EXPECT_EQ(result.error(), (LayoutError{layout_error::AxisOutOfRange{axis, 3}}));
  }
  EXPECT_EQ(to_string(tensor_axis::resolve(FromEnd{4}, 3).error()),
            "axis FromEnd(4) is outside rank 3");
  EXPECT_EQ(to_string(tensor_axis::resolve(Linear{}, 0).error()), "axis Linear is outside rank 0");
}

TEST(TensorTiling, AxisStrides) {
  const auto rows = AxisTiling::create(FromEnd{2}, 3, 1, Padding::Reject);
  const auto columns = AxisTiling::create(FromEnd{1}, 4, 1, Padding::Reject);
  TensorTiling tiling{.tile_count = 24, .replicas = 2, .axes = {rows, columns}};
  // Replicas take the fastest place: 2 replicas put rows at stride 2 and columns at 2 x 3 = 6.
  EXPECT_EQ(tiling.axis_strides(), (std::vector<std::uint32_t>{2, 6}));
  // An explicit stride replaces its own axis's only; the running product goes on.
  tiling.axes[0] = rows.with_tile_stride(1);
  EXPECT_EQ(tiling.axis_strides(), (std::vector<std::uint32_t>{1, 6}));
  tiling.axes[0] = rows.with_tile_stride(0);
  // A zero explicit stride is reported as an empty axis tiling.
  EXPECT_EQ(tiling.axis_strides().error(), LayoutError{layout_error::EmptyAxisTiling{}});
  const auto wide = AxisTiling::create(FromEnd{1}, 65535, 1, Padding::Reject);
  // The product 65535 x 65535 x 65535 overflows, whatever tile count is declared.
  const TensorTiling overflowing{.tile_count = 1, .replicas = 65535, .axes = {wide, wide}};
  EXPECT_EQ(overflowing.axis_strides().error(), LayoutError{layout_error::TileCountOverflow{}});
}

TEST(TensorTiling, RegularTileMapping) {
  const auto axis = [](std::uint16_t partitions) {
    return AxisTiling::create(FromEnd{1}, partitions, 1, Padding::Reject);
  };
  const TensorTiling single{.tile_count = 8, .replicas = 8, .axes = {axis(1)}};
  // A single partition at stride 8 sits just above the 8 replicas.
  EXPECT_TRUE(has_regular_tile_mapping(single, std::vector<std::uint32_t>{8}));
  const TensorTiling chain{.tile_count = 24, .replicas = 2, .axes = {axis(3), axis(4)}};
  // Strides 2 and 6 chain: 2 equals the replicas, and 6 = 2 x 3 partitions.
  EXPECT_TRUE(has_regular_tile_mapping(chain, std::vector<std::uint32_t>{2, 6}));
  const TensorTiling gap{.tile_count = 4, .replicas = 1, .axes = {axis(4)}};
  // At stride 2 on 4 tiles, the coordinates are (t / 2) % 4 = 0, 0, 1, 1, so partitions 2 and 3
  // are never held.
  EXPECT_FALSE(has_regular_tile_mapping(gap, std::vector<std::uint32_t>{2}));
  // The base must divide the replicas.
  const TensorTiling base{.tile_count = 12, .replicas = 3, .axes = {axis(4)}};
  EXPECT_FALSE(has_regular_tile_mapping(base, std::vector<std::uint32_t>{2}));
  // Stride 1 puts the 4 partitions fastest, repeated as 3 consecutive runs over 12 tiles.
  EXPECT_TRUE(has_regular_tile_mapping(base, std::vector<std::uint32_t>{1}));
}

TEST(PaddedShape, PadsZeroAxesAndAcceptsUnevenShards) {
  const Layout rows_over_four = tiled(4, 1,
                                      {AxisTiling::create(FromEnd{2}, 4, 1, Padding::Reject),
                                       AxisTiling::create(FromEnd{1}, 1, 64, Padding::Zero)});
  // Columns pad 100 to 128 at block 64, and an extent already at 128 is unchanged.
  EXPECT_EQ(rows_over_four.padded_shape({8, 100}), (TensorShape{8, 128}));
  EXPECT_EQ(rows_over_four.padded_shape({8, 128}), (TensorShape{8, 128}));
  // Nothing requires every tile to receive rows.
  EXPECT_EQ(
      tiled(4, 1, {AxisTiling::create(FromEnd{2}, 4, 1, Padding::Reject)}).padded_shape({6, 10}),
      (TensorShape{6, 10}));
  // The whole tensor on every tile accepts any shape.
  const Layout everywhere = Layout::row_major(TensorTiling::replicated(5));
  // Rank 0 is accepted and returned as is.
  EXPECT_EQ(everywhere.padded_shape({}), TensorShape{});
  EXPECT_EQ(everywhere.padded_shape({3, 7}), (TensorShape{3, 7}));
}

TEST(PaddedShape, ErrorsInCheckOrder) {
  const auto reject = [](TensorAxis axis, std::uint16_t partitions, std::uint32_t block) {
    return AxisTiling::create(axis, partitions, block, Padding::Reject);
  };
  struct Case {
    const char* name;
    Layout layout;
    TensorShape shape;
    LayoutError expected;
    std::string text;
  };
  AxisTiling multiple_three = reject(FromEnd{1}, 1, 3);
  AxisTiling zero_multiple = reject(FromEnd{1}, 1, 4);
  // Set after create, so the zero padding multiple reaches the validator.
  zero_multiple.padding_multiple = 0;
  // The cases follow the validator's check order, and some also break a later rule. In "padded
  // extent", 4000000001 rounds up to 8000000000, beyond 32 bits. In "same axis twice", FromEnd{1}
  // and FromStart{1} both resolve to 1. In "shared stride", both axes read t % 2, so only the
  // diagonal combinations are held.
  const Case cases[] = {
      {"no tiles",
       tiled(0, 1, {}),
       {4},
       layout_error::EmptyTileGroup{},
       "layout has an empty tile group"},
      {"no replicas",
       tiled(4, 0, {reject(FromEnd{1}, 4, 1)}),
       {4},
       layout_error::EmptyTileGroup{},
       "layout has an empty tile group"},
      {"zero partitions",
       tiled(1, 1, {reject(FromEnd{1}, 0, 1)}),
       {4},
       layout_error::EmptyAxisTiling{},
       "axis tiling must have nonzero partitions and block size"},
      {"zero block",
       tiled(1, 1, {reject(FromEnd{1}, 1, 0)}),
       {4},
       layout_error::EmptyAxisTiling{},
       "axis tiling must have nonzero partitions and block size"},
      {"zero padding multiple",
       tiled(1, 1, {zero_multiple}),
       {4},
       layout_error::EmptyAxisTiling{},
       "axis tiling must have nonzero partitions and block size"},
      {"tile product",
       tiled(1, 65535, {reject(FromEnd{1}, 65535, 1), reject(FromEnd{2}, 65535, 1)}),
       {4, 4},
       layout_error::TileCountOverflow{},
       "tile count calculation overflowed"},
      {"axis outside",
       tiled(4, 1, {reject(FromEnd{3}, 4, 1)}),
       {8, 8},
       layout_error::AxisOutOfRange{FromEnd{3}, 2},
       "axis FromEnd(3) is outside rank 2"},
      {"linear next to another axis",
       tiled(4, 1, {reject(FromEnd{1}, 2, 1), reject(Linear{}, 2, 1)}),
       {8, 8},
       layout_error::AxisOutOfRange{Linear{}, 2},
       "axis Linear is outside rank 2"},
      {"same axis twice",
       tiled(4, 1, {reject(FromEnd{1}, 2, 1), reject(FromStart{1}, 2, 1)}),
       {8, 8},
       layout_error::DuplicateAxis{1},
       "axis 1 is tiled more than once"},
      // The divisibility failure comes before the tile count is compared.
      {"indivisible",
       tiled(8, 1, {multiple_three}),
       {4, 10},
       layout_error::IndivisibleAxis{1, 10, 3},
       "axis 1 extent 10 is not divisible by block size 3"},
      {"padded extent",
       tiled(1, 1, {AxisTiling::create(FromEnd{1}, 1, 4000000000, Padding::Zero)}),
       {4, 4000000001},
       layout_error::ExtentOverflow{1},
       "padded extent for axis 1 overflowed"},
      {"tile count",
       tiled(8, 1, {reject(FromEnd{2}, 2, 1), reject(FromEnd{1}, 2, 1)}),
       {4, 4},
       layout_error::TileCountMismatch{8, 4},
       "layout declares 8 tiles but its tiling implies 4"},
      {"shared stride",
       tiled(4, 1,
             {reject(FromEnd{2}, 2, 1).with_tile_stride(1),
              reject(FromEnd{1}, 2, 1).with_tile_stride(1)}),
       {4, 4},
       layout_error::InvalidTileMapping{},
       "tile strides do not form the declared partition and replica mapping"},
      {"zero explicit stride",
       tiled(2, 1, {reject(FromEnd{1}, 2, 1).with_tile_stride(0)}),
       {4},
       layout_error::EmptyAxisTiling{},
       "axis tiling must have nonzero partitions and block size"},
      // Even where the axis has a single coordinate, which no mapping test looks at.
      {"zero explicit stride of one partition",
       tiled(2, 2, {reject(FromEnd{1}, 1, 1).with_tile_stride(0)}),
       {4},
       layout_error::EmptyAxisTiling{},
       "axis tiling must have nonzero partitions and block size"},
  };
  // Each case must fail with both the expected error value and its sentence.
  for (const Case& c : cases) {
    const auto result = c.layout.padded_shape(c.shape);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected)
        << c.name << ": " << tavix_platform::render(result.error());
    EXPECT_EQ(to_string(result.error()), c.text) << c.name;
  }
}

TEST(PaddedShape, LinearTilings) {
  const Layout linear = Layout::logical_linear(4, 8);
  // 2 x 16 = 32 elements over 4 partitions of block 8 pass. Shapes {2, 12}, {4, 9} and rank 0 fail
  // with the empty-tiling sentence.
  EXPECT_EQ(linear.padded_shape({2, 16}), (TensorShape{2, 16}));
  EXPECT_EQ(error_text(linear.padded_shape({2, 12})),
            "axis tiling must have nonzero partitions and block size");
  EXPECT_EQ(error_text(linear.padded_shape({})),
            "axis tiling must have nonzero partitions and block size");
  EXPECT_EQ(error_text(linear.padded_shape({4, 9})),
            "axis tiling must have nonzero partitions and block size");
  EXPECT_EQ(error_text(Layout::logical_linear(1, 0).padded_shape({8})),
            "axis tiling must have nonzero partitions and block size");
  // Partitions and replicas are not compared with the tile count here.
  Layout mismatched = Layout::logical_linear(2, 4);
  mismatched.tiling.axes[0].partitions = 7;
  mismatched.tiling.replicas = 3;
  // With 7 partitions, 3 replicas and 2 declared tiles, {16} is still accepted.
  EXPECT_EQ(mismatched.padded_shape({16}), TensorShape{16});
  // An element count beyond u64 fails like the other linear failures.
  const std::uint32_t big = 0xFFFFFFFF;
  // Three extents of 0xFFFFFFFF multiply past 64 bits.
  EXPECT_EQ(error_text(Layout::logical_linear(1, 1).padded_shape({big, big, big})),
            "axis tiling must have nonzero partitions and block size");
}

// Replicas away from the fastest place of the tile index fail the chain test but hold every
// coordinate combination on exactly `replicas` tiles.
TEST(PaddedShape, FullMappingCheckAcceptsNonChainTilings) {
  const auto tiling = [](std::uint16_t replicas) {
    // The columns' explicit stride 1 is followed by a derived row stride of replicas x 2. That
    // places the replicas between columns and rows.
    return tiled(static_cast<std::uint16_t>(4 * replicas), replicas,
                 {AxisTiling::create(FromEnd{1}, 2, 1, Padding::Reject).with_tile_stride(1),
                  AxisTiling::create(FromEnd{2}, 2, 1, Padding::Reject)});
  };
  const Layout two_replicas = tiling(2);
  const auto strides = two_replicas.tiling.axis_strides();
  // For 2 replicas, tile t holds column t % 2 and row (t / 4) % 2, so each cell sits on exactly 2
  // tiles.
  ASSERT_EQ(strides, (std::vector<std::uint32_t>{1, 4}));
  EXPECT_FALSE(has_regular_tile_mapping(two_replicas.tiling, *strides));
  EXPECT_EQ(two_replicas.padded_shape({4, 4}), (TensorShape{4, 4}));
  // Three replicas give 12 tiles with rows at stride 6, which is also accepted.
  EXPECT_EQ(tiling(3).padded_shape({4, 4}), (TensorShape{4, 4}));
}

TEST(ElementOrder, RequiresDirectPopulation) {
  using namespace element_order;
  // Transposed block-major orders need direct population at any block size, and so does the
  // TransposedRight panel.
  EXPECT_TRUE(requires_direct_population(BlockMajor{block_major_order::TransposedMatrix{64, 16}}));
  EXPECT_TRUE(requires_direct_population(BlockMajor{block_major_order::TransposedMatrix{1, 1}}));
  EXPECT_TRUE(requires_direct_population(Panel{PanelOrder::TransposedRight}));
  EXPECT_FALSE(requires_direct_population(BlockMajor{block_major_order::Matrix{64, 16}}));
  EXPECT_FALSE(requires_direct_population(RowMajor{}));
  // Every other panel order, like row-major and plain block-major, does not.
  for (const PanelOrder order : {PanelOrder::Left, PanelOrder::TransposedLeft, PanelOrder::Output,
                                 PanelOrder::TransposedOutput})
    EXPECT_FALSE(requires_direct_population(Panel{order}));
}

TEST(LayoutRecords, DerivedRendering) {
  EXPECT_EQ(tavix_platform::render(ElementOrder{element_order::Panel{PanelOrder::Left}}),
            "Panel(Left)");
  EXPECT_EQ(tavix_platform::render(
                ElementOrder{element_order::BlockMajor{block_major_order::Matrix{64, 16}}}),
            "BlockMajor(Matrix { row_block: 64, column_block: 16 })");
  // An absent tile stride renders as None, and the padding multiple defaults to 1.
  EXPECT_EQ(tavix_platform::render(AxisTiling::create(FromEnd{2}, 4, 1, Padding::Reject)),
            "AxisTiling { axis: FromEnd(2), partitions: 4, block_size: 1, padding_multiple: 1, "
            "padding: Reject, tile_stride: None }");
  EXPECT_EQ(tavix_platform::render(LayoutError{layout_error::TileCountMismatch{8, 4}}),
            "TileCountMismatch { declared: 8, implied: 4 }");
}

} // namespace
} // namespace tavix_codegen::mid
