// Matrix-product estimates: the partial-sum tensor, remote operand bytes and exchange phases on
// small hand-worked products, the exchange rate and the panel-buffer decision.
#include "tavix_codegen/estimate/gemm_estimates.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::estimate {
namespace {

using mid::GemmOrientation;
using mid::GridOrder;
using mid::Layout;
using mid::TensorTiling;
using mid::TensorType;

using test_support::blocked;
using test_support::F16;

// A non-product dispatch. The tests below expect it to keep the output as its own partial tensor,
// need no exchange phases and use no panel buffer.
const mid::OperatorDispatch POINTWISE =
    mid::operator_dispatch::Pointwise{.kernel = mid::tile_kernel_spec::Gelu{}};

// Returns a copy of the layout with only its element order replaced.
Layout in_order(Layout layout, mid::ElementOrder order) {
  layout.order = order;
  return layout;
}

// A blocked product without a parallel reduction also keeps the output as its partial tensor.
TEST(GemmPartialTensor, OtherDispatchesComputeTheOutput) {
  const TensorType output = TensorType::create({8, 128}, F16, Layout::panel_output(4));
  EXPECT_EQ(gemm_partial_tensor(POINTWISE, output), output);
  EXPECT_EQ(gemm_partial_tensor(blocked(64, 64), output), output);
}

TEST(GemmPartialTensor, ParallelReductionGridFollowsOrientationAndOutputOrder) {
  const mid::gemm_distribution::ParallelReduction reduction{.row_partitions = 2,
                                                            .column_partitions = 3,
                                                            .inner_partitions = 4,
                                                            .result_row_partitions = 1,
                                                            .result_column_partitions = 1};
  const Layout output_layout = Layout::row_sharded(24);
  const mid::ElementOrder left = mid::element_order::Panel{mid::PanelOrder::Left};
  const mid::ElementOrder transposed_left =
      mid::element_order::Panel{mid::PanelOrder::TransposedLeft};
  struct Row {
    GemmOrientation orientation;
    mid::ElementOrder output_order;
    Layout expected;
  };
  // Each row maps an orientation and output element order to a grid kind. Normal with Left gives
  // the left result grid, and Normal with TransposedLeft gives the output grid. Swapped with
  // TransposedLeft gives the transposed-left result grid, and Swapped with Left gives the
  // transposed output grid. All four share the same 2 × 3 grid arguments.
  const Row rows[] = {
      {GemmOrientation::Normal, left,
       Layout::panel_left_result_grid(32, 6, 2, 3, GridOrder::ColumnsFast)},
      {GemmOrientation::Normal, transposed_left,
       Layout::panel_output_grid(32, 6, 2, 3, GridOrder::ColumnsFast)},
      {GemmOrientation::Swapped, transposed_left,
       Layout::panel_transposed_left_result_grid(32, 6, 2, 3, GridOrder::ColumnsFast)},
      {GemmOrientation::Swapped, left,
       Layout::panel_transposed_output_grid(32, 6, 2, 3, GridOrder::ColumnsFast)},
  };
  for (const Row& row : rows) {
    const TensorType output = TensorType::create({48, 96}, mid::precision::F32{},
                                                 in_order(output_layout, row.output_order));
    const TensorType partial =
        gemm_partial_tensor(blocked(64, 32, row.orientation, reduction), output);
    EXPECT_EQ(partial, TensorType::create({48, 96}, mid::precision::F32{}, row.expected))
        << tavix_platform::render(row.output_order);
  }
}

// Ranges are half-open, so [0, 4) and [4, 8) share no element. The argument order does not change
// the result.
TEST(OverlapLength, HalfOpenRanges) {
  EXPECT_EQ(overlap_length({0, 4}, {2, 6}), 2u);
  EXPECT_EQ(overlap_length({2, 6}, {0, 4}), 2u);
  EXPECT_EQ(overlap_length({0, 4}, {4, 8}), 0u);
  EXPECT_EQ(overlap_length({5, 8}, {0, 2}), 0u);
}

// Output rows split over 2 tiles like the left operand's; the right operand whole on both.
struct Product {
  TensorType left = TensorType::create({4, 64}, F16, Layout::panel_left(64, 2));
  // Replicated on both tiles, so each tile holds all 64 × 32 right elements.
  TensorType right =
      TensorType::create({64, 32}, F16, Layout::row_major(TensorTiling::replicated(2)));
  TensorType output = TensorType::create({4, 32}, F16, Layout::row_sharded(2));
  [[nodiscard]] std::vector<TensorType> inputs() const { return {left, right}; }
};

// Each output tile's rows lie in the left tile of the same number, and the right operand is whole
// everywhere, so both the remote bytes and the phase count are 0.
TEST(GemmRemoteBytes, TilesHoldingEverythingExchangeNothing) {
  const Product product;
  EXPECT_EQ(gemm_remote_bytes_per_tile(product.inputs(), product.output), 0u);
  EXPECT_EQ(gemm_exchange_phase_count(blocked(16, 32), product.inputs(), product.output), 0u);
}

TEST(GemmRemoteBytes, RightOperandSplitAlongItsInnerAxis) {
  // Each tile holds half of the right operand's 64 inner rows: 32 x 32 of the 32 x 64 elements
  // it needs are remote, 2048 bytes.
  Product product;
  product.right = TensorType::create({64, 32}, F16, Layout::row_sharded(2));
  EXPECT_EQ(gemm_remote_bytes_per_tile(product.inputs(), product.output), 2048u);
  // The 64 inner positions over an inner block of 16 give 4 phases.
  EXPECT_EQ(gemm_exchange_phase_count(blocked(16, 32), product.inputs(), product.output), 4u);
  // A pointwise dispatch has no exchange phases even when bytes are remote.
  EXPECT_EQ(gemm_exchange_phase_count(POINTWISE, product.inputs(), product.output), 0u);
  // Swapped, the left operand is input 1 and its inner extent its rows.
  product.right = TensorType::create({96, 32}, F16, Layout::row_sharded(2));
  EXPECT_EQ(gemm_exchange_phase_count(blocked(16, 32, GemmOrientation::Swapped), product.inputs(),
                                      product.output),
            6u);
}

TEST(GemmRemoteBytes, LeftRowsMissingOnEveryBatchEntry) {
  // The left operand's rows lie one per tile over 4 tiles: output tile 1 needs rows 2 and 3 of
  // all 3 batch entries and holds neither: 3 x 2 x 64 elements.
  Product product;
  product.left = TensorType::create({3, 4, 64}, F16, Layout::row_sharded(4));
  product.output = TensorType::create({3, 4, 32}, F16, Layout::row_sharded(2));
  // Output tile 1 holds rows [2, 4), while left tile 1 holds only row 1. The result is 3 × 2 × 64
  // elements at 2 bytes each, which is 768.
  EXPECT_EQ(gemm_remote_bytes_per_tile(product.inputs(), product.output), 768u);
}

// Geometry the estimate cannot place gives the largest u64. This covers a missing right operand, a
// rank-1 right operand and a right tiling that declares 3 tiles for a split over 2.
TEST(GemmRemoteBytes, UnresolvableGeometryIsMaximal) {
  constexpr std::uint64_t unresolved = std::numeric_limits<std::uint64_t>::max();
  const Product product;
  EXPECT_EQ(gemm_remote_bytes_per_tile(std::vector<TensorType>{product.left}, product.output),
            unresolved);
  const TensorType vector =
      TensorType::create({64}, F16, Layout::row_major(TensorTiling::replicated(2)));
  EXPECT_EQ(
      gemm_remote_bytes_per_tile(std::vector<TensorType>{product.left, vector}, product.output),
      unresolved);
  // Declares 3 tiles for a split over 2.
  const TensorType unfit =
      TensorType::create({64, 32}, F16,
                         Layout::row_major(TensorTiling{
                             .tile_count = 3,
                             .replicas = 1,
                             .axes = {mid::AxisTiling::create(mid::tensor_axis::FromEnd{2}, 2, 1,
                                                              mid::Padding::Reject)}}));
  EXPECT_EQ(
      gemm_remote_bytes_per_tile(std::vector<TensorType>{product.left, unfit}, product.output),
      unresolved);
  // Anything exchanged at all needs at least one phase, even unresolvable geometry.
  EXPECT_EQ(gemm_exchange_phase_count(blocked(16, 32), std::vector<TensorType>{product.left, unfit},
                                      product.output),
            4u);
  // An inner block of 0 is rejected with an invariant violation.
  EXPECT_THROW((void)gemm_exchange_phase_count(
                   blocked(0, 32), std::vector<TensorType>{product.left, unfit}, product.output),
               tavix_platform::InvariantViolation);
}

// The rate is 8 bytes per cycle for a row split and for the first block-major layout. The 2 × 2
// block-major layout, a replicated right operand and a missing right operand stay at 4.
TEST(GemmExchangeRate, DoubledForARightOperandSplitAlongRowsOnly) {
  const TensorType left = TensorType::create({4, 64}, F16, Layout::panel_left(64, 2));
  const auto rate = [&](const Layout& right) {
    return gemm_exchange_bytes_per_cycle(
        std::vector<TensorType>{left, TensorType::create({64, 64}, F16, right)});
  };
  EXPECT_EQ(rate(Layout::row_sharded(2)), 8u);
  EXPECT_EQ(
      rate(Layout::block_major_matrix_storage(16, 64, 1, 2, 1, mid::MemoryClass::Tavix21Standard)),
      8u);
  EXPECT_EQ(
      rate(Layout::block_major_matrix_storage(16, 16, 2, 2, 1, mid::MemoryClass::Tavix21Standard)),
      4u);
  EXPECT_EQ(rate(Layout::row_major(TensorTiling::replicated(2))), 4u);
  EXPECT_EQ(gemm_exchange_bytes_per_cycle(std::vector<TensorType>{left}), 4u);
}

// Each row pairs a dispatch, a right operand and an output with the expected buffer and repacking
// flags. A block-major right operand uses the buffer without repacking. One inner block, an
// interleaved right operand, or one column group per tile needs neither.
TEST(GemmPanelBuffer, Decision) {
  const mid::Layout standard = Layout::row_major(TensorTiling::replicated(1));
  const TensorType wide_output = TensorType::create({4, 64}, F16, Layout::row_sharded(1));
  const TensorType narrow_output = TensorType::create({4, 16}, F16, Layout::row_sharded(1));
  struct Row {
    const char* name;
    mid::OperatorDispatch dispatch;
    TensorType right;
    TensorType output;
    bool uses_buffer;
    bool repacks;
  };
  const Row rows[] = {
      {"pointwise", POINTWISE, TensorType::create({128, 64}, F16, standard), wide_output, false,
       false},
      {"right of rank 1", blocked(64, 64), TensorType::create({128}, F16, standard), wide_output,
       true, true},
      {"right streamed along its inner axis", blocked(64, 64),
       TensorType::create({128, 64}, F16, Layout::row_sharded(2)), wide_output, true, true},
      {"right interleaved", blocked(64, 64),
       TensorType::create({128, 64}, F16, Layout::panel_output(1)), wide_output, false, false},
      {"one inner block", blocked(128, 64), TensorType::create({128, 64}, F16, standard),
       wide_output, false, false},
      {"several inner blocks", blocked(64, 64), TensorType::create({128, 64}, F16, standard),
       wide_output, true, true},
      {"several inner blocks, block-major", blocked(64, 64),
       TensorType::create({128, 64}, F16, Layout::block_major_matrix(64, 1)), wide_output, true,
       false},
      {"one column group per tile", blocked(64, 64), TensorType::create({128, 16}, F16, standard),
       narrow_output, false, false},
      // Swapped, the inner axis is the right operand's last: a row split does not stream it.
      {"swapped, rows split", blocked(32, 64, GemmOrientation::Swapped),
       TensorType::create({64, 128}, F16, Layout::row_sharded(2)),
       TensorType::create({64, 4}, F16, Layout::row_sharded(1)), true, true},
  };
  // Both flags are checked for each row, and the row's name identifies any failure.
  for (const Row& row : rows) {
    EXPECT_EQ(gemm_uses_panel_buffer(row.dispatch, row.right, row.output), row.uses_buffer)
        << row.name;
    EXPECT_EQ(gemm_requires_panel_repacking(row.dispatch, row.right, row.output), row.repacks)
        << row.name;
  }
}

} // namespace
} // namespace tavix_codegen::estimate
