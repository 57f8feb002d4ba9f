// The element orders' index and coordinate functions: hand-worked indices, the output
// permutation, the block layout's meaning, bijectivity with its inverse on every order and
// precision, and the order in which the tests fail.
#include "tavix_codegen/storage/element_mapping.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "support.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::storage {
namespace {

using mid::PanelOrder;
using testing::box;
using testing::F16;
using testing::F32;
using testing::F8;
using testing::make_shard;
using testing::matrix;
using testing::outcome;
using testing::panel;
using testing::transposed_matrix;

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

[[nodiscard]] std::expected<std::uint64_t, StorageError>
index_in(const mid::ElementOrder& order, const mid::Precision& precision,
         std::vector<std::uint32_t> widths, std::vector<std::uint32_t> coordinates) {
  return physical_index(make_shard(order, precision, box(widths)), widths, coordinates);
}

TEST(ElementMapping, MicroDimension) {
  EXPECT_EQ(panel_micro_dimension(mid::precision::F8E4M3{.scale_exponent = -3}), 32u);
  EXPECT_EQ(panel_micro_dimension(F8), 32u);
  EXPECT_EQ(panel_micro_dimension(F16), 16u);
  EXPECT_EQ(panel_micro_dimension(F32), 8u);
}

TEST(ElementMapping, WorkedIndices) {
  EXPECT_EQ(panel_matrix_index(PanelOrder::Left, F16, 4, 32, 1, 17), 81u);
  EXPECT_EQ(panel_matrix_index(PanelOrder::Output, F16, 2, 32, 1, 18), 52u);
  const mid::BlockMajorOrder blocks =
      mid::block_major_order::Matrix{.row_block = 32, .column_block = 16};
  EXPECT_EQ(block_major_matrix_index(blocks, F16, 64, 32, 17, 5), 337u);
  EXPECT_EQ(right_matrix_index(F16, 32, 32, 17, 5), 337u);
  // The batch folds into the rows of the `Left` order: flat row 5 of an 8-row matrix.
  EXPECT_EQ(index_in(panel(PanelOrder::Left), F16, {2, 4, 32}, {1, 1, 17}), 209u);
  // The transposed orders place each batch's matrix whole.
  EXPECT_EQ(index_in(panel(PanelOrder::TransposedLeft), F16, {2, 32, 16}, {1, 0, 0}), 512u);
  EXPECT_EQ(index_in(panel(PanelOrder::TransposedLeft), F16, {2, 32, 16}, {1, 31, 15}), 1023u);
}

TEST(ElementMapping, OutputPanelPermutesColumnPairs) {
  const std::vector<std::uint32_t> positions = {0, 1, 4, 5, 8,  9,  12, 13,
                                                2, 3, 6, 7, 10, 11, 14, 15};
  for (std::uint32_t column = 0; column < 16; ++column) {
    EXPECT_EQ(panel_matrix_index(PanelOrder::Output, F32, 1, 16, 0, column), positions[column])
        << column;
    EXPECT_EQ(panel_matrix_coordinates(PanelOrder::Output, F32, 1, 16, positions[column]),
              (MatrixCoordinates{0, column}));
  }
  // The second panel of a 3-row matrix starts after all three rows of the first.
  EXPECT_EQ(panel_matrix_index(PanelOrder::Output, F16, 3, 32, 2, 24), 48u + 32u + 2u);
}

// Each rb x cb block is one contiguous run, blocks in block-row-major order; the transposed
// order blocks the transposed matrix the same way.
TEST(ElementMapping, BlockMajorBlocksAreContiguousInBlockRowMajorOrder) {
  const std::uint32_t rows = 64, columns = 48, row_block = 32, column_block = 16;
  const mid::BlockMajorOrder blocks =
      mid::block_major_order::Matrix{.row_block = 32, .column_block = 16};
  const mid::BlockMajorOrder transposed =
      mid::block_major_order::TransposedMatrix{.row_block = 32, .column_block = 16};
  const std::uint32_t block_elements = row_block * column_block;
  for (std::uint32_t row = 0; row < rows; ++row) {
    for (std::uint32_t column = 0; column < columns; ++column) {
      const std::uint32_t block =
          (row / row_block) * (columns / column_block) + column / column_block;
      const auto index = block_major_matrix_index(blocks, F32, rows, columns, row, column);
      ASSERT_TRUE(index.has_value()) << row << ", " << column;
      EXPECT_EQ(*index / block_elements, block) << row << ", " << column;
      // The tensor [columns, rows] in the transposed order is this matrix read transposed.
      EXPECT_EQ(block_major_matrix_index(transposed, F32, columns, rows, column, row), *index);
    }
  }
}

struct BijectionCase {
  std::string name;
  mid::ElementOrder order;
  mid::Precision precision;
  std::vector<std::uint32_t> widths;
};

// Every box whose dimensions pass an order's tests maps onto 0 .. elements - 1 exactly once,
// and the coordinates of each index are the coordinates it came from.
TEST(ElementMapping, EveryOrderIsABijectionWithItsInverse) {
  const std::vector<BijectionCase> cases = {
      {"row major", mid::element_order::RowMajor{}, F16, {3, 5, 7}},
      {"row major rank 1", mid::element_order::RowMajor{}, F32, {9}},
      {"left f16", panel(PanelOrder::Left), F16, {3, 5, 32}},
      {"left f8", panel(PanelOrder::Left), F8, {2, 3, 64}},
      {"left f32 rank 2", panel(PanelOrder::Left), F32, {7, 24}},
      {"output", panel(PanelOrder::Output), F16, {2, 3, 48}},
      {"output f8", panel(PanelOrder::Output), F8, {5, 32}},
      {"transposed left", panel(PanelOrder::TransposedLeft), F16, {2, 32, 5}},
      {"transposed left f32", panel(PanelOrder::TransposedLeft), F32, {16, 3}},
      {"transposed output", panel(PanelOrder::TransposedOutput), F32, {3, 32, 3}},
      {"transposed right f16", panel(PanelOrder::TransposedRight), F16, {2, 32, 32}},
      {"transposed right f8", panel(PanelOrder::TransposedRight), F8, {16, 64}},
      {"transposed right f32", panel(PanelOrder::TransposedRight), F32, {2, 48, 16}},
      {"matrix", matrix(32, 16), F16, {2, 64, 48}},
      {"matrix f32", matrix(16, 8), F32, {32, 24}},
      {"matrix f8", matrix(32, 32), F8, {2, 32, 64}},
      {"transposed matrix", transposed_matrix(16, 32), F16, {3, 64, 32}},
      {"transposed matrix f32", transposed_matrix(8, 16), F32, {32, 16}},
  };
  for (const BijectionCase& test : cases) {
    SCOPED_TRACE(test.name);
    const low::LowShard shard = make_shard(test.order, test.precision, box(test.widths));
    std::uint64_t elements = 1;
    for (const std::uint32_t width : test.widths)
      elements *= width;
    std::vector<bool> seen(elements, false);
    std::vector<std::uint32_t> coordinates(test.widths.size());
    for (std::uint64_t linear = 0; linear < elements; ++linear) {
      decode_row_major(test.widths, linear, coordinates);
      const auto index = physical_index(shard, test.widths, coordinates);
      ASSERT_TRUE(index.has_value()) << outcome(index);
      ASSERT_LT(*index, elements);
      EXPECT_FALSE(seen[*index]) << "index " << *index << " taken twice";
      seen[*index] = true;
      EXPECT_EQ(physical_coordinates(shard, test.widths, *index), coordinates)
          << "index " << *index;
    }
  }
}

TEST(ElementMapping, RowMajorEncodingAndDecoding) {
  EXPECT_EQ(encode_row_major(std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{}), 0u);
  EXPECT_EQ(encode_row_major(std::vector<std::uint32_t>{3, 4}, std::vector<std::uint32_t>{2, 3}),
            11u);
  // The walk stops at the shorter list.
  EXPECT_EQ(encode_row_major(std::vector<std::uint32_t>{3, 4}, std::vector<std::uint32_t>{2}), 2u);
  EXPECT_EQ(
      outcome(encode_row_major(std::vector<std::uint32_t>{3, 4}, std::vector<std::uint32_t>{1, 4})),
      "error InvalidView");
  const std::vector<std::uint32_t> huge = {U32_MAX, U32_MAX, U32_MAX};
  EXPECT_EQ(outcome(encode_row_major(huge, std::vector<std::uint32_t>{2, 0, 0})), "error Overflow");
  // An invalid coordinate is reported before a later axis overflows.
  EXPECT_EQ(outcome(encode_row_major(huge, std::vector<std::uint32_t>{U32_MAX, 0, 0})),
            "error InvalidView");

  std::vector<std::uint32_t> coordinates(2);
  decode_row_major(std::vector<std::uint32_t>{3, 4}, 17, coordinates);
  // 17 = 4 x 4 + 1: what is left above the first axis (one whole box) is dropped.
  EXPECT_EQ(coordinates, (std::vector<std::uint32_t>{1, 1}));
}

struct FailureCase {
  std::string name;
  mid::ElementOrder order;
  std::vector<std::uint32_t> widths;
  std::vector<std::uint32_t> coordinates;
  std::string expected;
};

TEST(ElementMapping, ShardIndexFailsWithTheFirstFailingTest) {
  const std::vector<FailureCase> cases = {
      {"row major rank 0", mid::element_order::RowMajor{}, {}, {}, "0"},
      {"row major rank 1", mid::element_order::RowMajor{}, {5}, {4}, "4"},
      {"panel rank 1", panel(PanelOrder::Left), {32}, {0}, "error MatrixRank"},
      {"block major rank 1", matrix(16, 16), {32}, {0}, "error MatrixRank"},
      {"row major coordinate at width",
       mid::element_order::RowMajor{},
       {4, 4},
       {0, 4},
       "error InvalidView"},
      {"left coordinate at width", panel(PanelOrder::Left), {4, 32}, {4, 0}, "error InvalidView"},
      {"block major coordinate at width",
       matrix(16, 16),
       {32, 32},
       {0, 32},
       "error BlockMajorBlock(Matrix { row_block: 16, column_block: 16 })"},
      // The range test comes before the block test.
      {"left range before block", panel(PanelOrder::Left), {4, 17}, {4, 0}, "error InvalidView"},
      {"left block", panel(PanelOrder::Left), {4, 17}, {0, 0}, "error PanelBlock(Left)"},
      {"transposed left reports left",
       panel(PanelOrder::TransposedLeft),
       {8, 32},
       {0, 0},
       "error PanelBlock(Left)"},
      {"transposed output reports output",
       panel(PanelOrder::TransposedOutput),
       {8, 32},
       {0, 0},
       "error PanelBlock(Output)"},
      {"transposed right rows",
       panel(PanelOrder::TransposedRight),
       {8, 16},
       {0, 0},
       "error InvalidView"},
      {"row block below micro dimension",
       matrix(8, 16),
       {32, 32},
       {0, 0},
       "error BlockMajorBlock(Matrix { row_block: 8, column_block: 16 })"},
      {"transposed matrix reports matrix",
       transposed_matrix(8, 16),
       {32, 32},
       {0, 0},
       "error BlockMajorBlock(Matrix { row_block: 8, column_block: 16 })"},
      {"zero column block",
       matrix(16, 0),
       {32, 32},
       {0, 0},
       "error BlockMajorBlock(Matrix { row_block: 16, column_block: 0 })"},
      // The batch index is computed before the matrix is looked at.
      {"batch coordinate before block", matrix(8, 16), {2, 32, 32}, {2, 0, 0}, "error InvalidView"},
      // Batches fold into one u32 row count of 2^32.
      {"folded rows overflow",
       panel(PanelOrder::Left),
       {65536, 65536, 16},
       {0, 0, 0},
       "error Overflow"},
      // The second panel of a 2^28-row matrix starts at element 2^32.
      {"panel base overflow", panel(PanelOrder::Left), {1u << 28, 32}, {0, 16}, "error Overflow"},
      // 16 R + 16 (R - 1) + 15 with R = 2^27 - 1 still fits.
      {"last element below overflow",
       panel(PanelOrder::Left),
       {(1u << 27) - 1, 32},
       {(1u << 27) - 2, 31},
       std::to_string((1ull << 32) - 33)},
  };
  for (const FailureCase& test : cases) {
    EXPECT_EQ(outcome(index_in(test.order, F16, test.widths, test.coordinates)), test.expected)
        << test.name;
  }
}

TEST(ElementMapping, CoordinatesFailAsTheIndexDoes) {
  const auto coordinates_in = [](const mid::ElementOrder& order, std::vector<std::uint32_t> widths,
                                 std::uint64_t physical) {
    return physical_coordinates(make_shard(order, F16, box(widths)), widths, physical);
  };
  EXPECT_EQ(outcome(coordinates_in(panel(PanelOrder::Output), {32}, 0)), "error MatrixRank");
  EXPECT_EQ(outcome(coordinates_in(panel(PanelOrder::TransposedOutput), {8, 32}, 0)),
            "error PanelBlock(Output)");
  EXPECT_EQ(outcome(coordinates_in(panel(PanelOrder::TransposedRight), {8, 16}, 0)),
            "error InvalidView");
  EXPECT_EQ(outcome(coordinates_in(transposed_matrix(24, 16), {48, 48}, 0)),
            "error BlockMajorBlock(Matrix { row_block: 24, column_block: 16 })");
  // The index of a `Left` or `Output` element is one u32 over all batches.
  EXPECT_EQ(outcome(coordinates_in(panel(PanelOrder::Left), {2, 16}, 1ull << 32)),
            "error Overflow");
  EXPECT_EQ(outcome(coordinates_in(mid::element_order::RowMajor{}, {3, 4}, 11)), "[2, 3]");
}

// Zero widths and empty inverse matrices are not mapped: they stop the case instead of
// dividing by zero.
TEST(ElementMapping, ZeroDivisorsAreBrokenInvariants) {
  std::vector<std::uint32_t> coordinates(2);
  EXPECT_THROW(decode_row_major(std::vector<std::uint32_t>{3, 0}, 5, coordinates),
               tavix_platform::InvariantViolation);
  EXPECT_THROW((void)panel_matrix_coordinates(PanelOrder::Left, F16, 0, 32, 0),
               tavix_platform::InvariantViolation);
  EXPECT_THROW((void)panel_matrix_coordinates(PanelOrder::Output, F16, 0, 32, 0),
               tavix_platform::InvariantViolation);
  EXPECT_THROW((void)right_matrix_coordinates(F16, 0, 16, 0), tavix_platform::InvariantViolation);
}

} // namespace
} // namespace tavix_codegen::storage
