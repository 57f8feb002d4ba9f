// The Tavix21 prices around an operator: precision casts, layout rearrangements with their
// exchange-row bytes, deferred head-split inputs and operator exchange footprints.
#include "tavix_codegen/cost/tavix21_cost_model.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/mid/layout.hpp"

namespace tavix_codegen::cost {
namespace {

using mid::ConversionStrategy;
using mid::Layout;
using mid::TensorType;
using test_support::F16;
using test_support::F32;

const mid::Precision SCALED_F8 = mid::precision::F8E4M3{.scale_exponent = -3};

const Layout ONE_TILE = Layout::row_major(mid::TensorTiling::replicated(1));

Layout with_order(Layout layout, const mid::ElementOrder& order) {
  layout.order = order;
  return layout;
}

TEST(Tavix21Cast, PricedOnTheLargestShardInAndOut) {
  const Tavix21CostModel model;
  // 8 rows of 64 F16 elements per tile: 1024 bytes in.
  const TensorType tensor = TensorType::create({64, 64}, F16, Layout::row_sharded(8));
  EXPECT_EQ(model.cast_cycles(tensor, F32), (1024 + 2048) / 8 + 11);
  EXPECT_EQ(model.cast_cycles(tensor, SCALED_F8), (1024 + 512) / 8 + 11);
  EXPECT_EQ(model.cast_cycles(tensor, F16), (1024 + 1024) / 8 + 11);
}

TEST(Tavix21Cast, ALayoutThatDoesNotFitCostsMoreThanInfeasible) {
  // Rows split over 4 tiles of a rank-1 tensor: the largest shard is 2^64 - 1 bytes.
  const TensorType tensor = TensorType::create({64}, F16, Layout::row_sharded(4));
  EXPECT_EQ(Tavix21CostModel{}.cast_cycles(tensor, F32), (std::uint64_t{1} << 61) + 11);
}

// [64, 64] F16 from 2 row shards of 32 rows into 4 of 16. Destinations 0 keeps its rows; tile 0
// sends 16 rows to tile 1, tile 1 sends 16 rows each to tiles 2 and 3: three remote fragments
// of 2048 bytes, 6144 bytes from the bus of tiles 0 and 1.
struct Regrid {
  graph::TensorShape shape{64, 64};
  Layout from = Layout::row_sharded(2);
  Layout to = Layout::row_sharded(4);
};

TEST(Tavix21Rearrangement, RemoteRegridChargesExchangeLocalCopiesAndRows) {
  const Tavix21CostModel model;
  const Regrid regrid;
  const std::uint64_t exchange = 6144 / 4 + 126 + 600;
  // The encoded work of 6144 payload bytes, 3 fragments and one phase, in words of 2016 cycles.
  const std::uint64_t rows = (6144 / 4 + 3 * 126 + 600 + 2015) / 2016 * 4;
  EXPECT_EQ(model.rearrangement_cost(regrid.shape, F16, ConversionStrategy::DirectRetile,
                                     regrid.from, regrid.to),
            (RearrangementCost{.cycles = exchange + 2048 / 8 + 288, .exchange_row_bytes = rows}));
  // A staged conversion copies each of the 2048 destination bytes twice.
  EXPECT_EQ(model.rearrangement_cost(regrid.shape, F16,
                                     ConversionStrategy::StageLogicalThenTransform, regrid.from,
                                     regrid.to),
            (RearrangementCost{.cycles = exchange + 4096 / 8 + 288, .exchange_row_bytes = rows}));
}

TEST(Tavix21Rearrangement, EqualTilingsNeedNoExchangeRowsNorPhases) {
  const Tavix21CostModel model;
  const Layout rows = Layout::row_sharded(4);
  const Layout panels = with_order(rows, mid::element_order::Panel{mid::PanelOrder::Left});
  // 16 rows of 64 per tile stay where they are, only their order changes.
  EXPECT_EQ(model.rearrangement_cost({64, 64}, F16, ConversionStrategy::StageLogicalThenTransform,
                                     rows, panels),
            (RearrangementCost{.cycles = 4096 / 8 + 288, .exchange_row_bytes = 0}));
  EXPECT_EQ(model.rearrangement_cost({64, 64}, F16, ConversionStrategy::DirectRetile, rows, rows),
            (RearrangementCost{.cycles = 2048 / 8 + 288, .exchange_row_bytes = 0}));
}

TEST(Tavix21Rearrangement, TrafficThatCannotBeEstimatedIsInfeasibleInBothFields) {
  const RearrangementCost infeasible{.cycles = TAVIX21_INFEASIBLE_CYCLES,
                                     .exchange_row_bytes = TAVIX21_INFEASIBLE_CYCLES};
  const Tavix21CostModel model;
  // No second-to-last axis to shard in a rank-1 tensor, on either side.
  EXPECT_EQ(model.rearrangement_cost({64}, F16, ConversionStrategy::DirectRetile,
                                     Layout::row_sharded(4), ONE_TILE),
            infeasible);
  EXPECT_EQ(model.rearrangement_cost({64}, F16, ConversionStrategy::DirectRetile, ONE_TILE,
                                     Layout::row_sharded(4)),
            infeasible);
}

// A [1, 100, 40] F16 source whose one shard holds 8000 bytes, viewed as [4, 100, 10].
struct DeferredView {
  mid::DeferredTransform transform = mid::deferred_transform::SplitLastAxisIntoLeading{4};
  TensorType source = TensorType::create({1, 100, 40}, F16, ONE_TILE);
  TensorType logical_output = TensorType::create({4, 100, 10}, F16, ONE_TILE);
  mid::OperatorDispatch consumer_dispatch = mid::operator_dispatch::SplitHeads{};

  std::uint64_t price(const TensorType& consumer_input) const {
    return Tavix21CostModel{}.deferred_input_cycles(transform, source, logical_output,
                                                    consumer_input, consumer_dispatch, 777);
  }
};

TEST(Tavix21DeferredInput, SlicesFollowTheConsumersElementOrder) {
  const DeferredView view;
  // Panel TransposedRight: 2 slices of 64 rows by 16 columns, packed at 3 cycles per element.
  const TensorType transposed_right = TensorType::create(
      {4, 100, 40}, F16,
      with_order(ONE_TILE, mid::element_order::Panel{mid::PanelOrder::TransposedRight}));
  EXPECT_EQ(view.price(transposed_right), 8000 + 2 * (256 + 3072 + 512 + 1200));

  // Block-major rows of 32: 4 slices of 32 x 16, packed at 4 cycles per element.
  const TensorType block_major = TensorType::create(
      {4, 100, 40}, F16,
      with_order(ONE_TILE, mid::element_order::BlockMajor{mid::block_major_order::Matrix{32, 16}}));
  EXPECT_EQ(view.price(block_major), 8000 + 4 * (128 + 2048 + 256 + 1200));

  // Row-major over 4 tiles: one slice as tall as the largest shard (4000 elements / 40 columns).
  const TensorType row_major = TensorType::create({4, 100, 40}, F16, Layout::row_sharded(4));
  EXPECT_EQ(view.price(row_major), 8000 + (400 + 3200 + 800 + 1200));
}

TEST(Tavix21DeferredInput, AnInapplicableTransformCostsTheProducer) {
  const TensorType consumer = TensorType::create({4, 100, 10}, F16, ONE_TILE);
  DeferredView no_parts;
  no_parts.transform = mid::deferred_transform::SplitLastAxisIntoLeading{0};
  EXPECT_EQ(no_parts.price(consumer), 777u);
  DeferredView flat_source;
  flat_source.source = TensorType::create({100, 40}, F16, ONE_TILE);
  EXPECT_EQ(flat_source.price(consumer), 777u);
  DeferredView deep_view;
  deep_view.logical_output = TensorType::create({1, 4, 100, 10}, F16, ONE_TILE);
  EXPECT_EQ(deep_view.price(consumer), 777u);
}

TEST(Tavix21DeferredInput, AZeroBlockMajorRowBlockIsInfeasibleNotADivisionByZero) {
  const DeferredView view;
  const TensorType zero_rows = TensorType::create(
      {4, 100, 40}, F16,
      with_order(ONE_TILE, mid::element_order::BlockMajor{mid::block_major_order::Matrix{0, 16}}));
  EXPECT_EQ(view.price(zero_rows), TAVIX21_INFEASIBLE_CYCLES);
  // The transposed block order does not slice by row blocks, so its zero block is harmless:
  // one slice of the whole 16000-element shard, 400 rows of 16 panel columns.
  const TensorType transposed = TensorType::create(
      {4, 100, 40}, F16,
      with_order(ONE_TILE,
                 mid::element_order::BlockMajor{mid::block_major_order::TransposedMatrix{0, 16}}));
  EXPECT_EQ(view.price(transposed), 8000 + (1600 + 12800 + 3200 + 1200));
}

TEST(Tavix21DeferredInput, AZeroWidthConsumerHasNoPanelWork) {
  const DeferredView view;
  const TensorType empty = TensorType::create({4, 100, 0}, F16, ONE_TILE);
  EXPECT_EQ(view.price(empty), 8000 + 1200);
}

mid::OperatorDispatch output_stationary(std::uint32_t inner_block) {
  const mid::tile_kernel_spec::Gemm kernel{.multiply = F16, .inner_block = inner_block};
  return mid::operator_dispatch::BlockedGemm{.initialize = kernel,
                                             .accumulate = kernel,
                                             .inner_block = inner_block,
                                             .output_column_block = 64};
}

mid::OperatorDispatch parallel_reduction(mid::ReductionStaging staging) {
  auto dispatch = std::get<mid::operator_dispatch::BlockedGemm>(output_stationary(34));
  dispatch.distribution = mid::gemm_distribution::ParallelReduction{.row_partitions = 1,
                                                                    .column_partitions = 1,
                                                                    .inner_partitions = 4,
                                                                    .result_row_partitions = 1,
                                                                    .result_column_partitions = 1,
                                                                    .reduction_staging = staging};
  return dispatch;
}

// Two output rows over 2 tiles; the weights [100, columns] lie whole on tile 0, so tile 1
// receives 100 x columns x 2 bytes. k = 100 in inner blocks of 34 takes 3 phases.
ExchangeFootprint product_footprint(std::uint32_t columns, const mid::OperatorDispatch& dispatch,
                                    const Layout& weights = ONE_TILE) {
  const std::vector<TensorType> inputs{TensorType::create({2, 100}, F16, Layout::row_sharded(2)),
                                       TensorType::create({100, columns}, F16, weights)};
  const TensorType output = TensorType::create({2, columns}, F16, Layout::row_sharded(2));
  return Tavix21CostModel{}.operator_exchange_footprint(mid::mid_operator::Gemm{.multiply = F16},
                                                        dispatch, {}, inputs, output);
}

TEST(Tavix21ExchangeFootprint, MatrixProductChunksCoverTheRemoteBytes) {
  // 20000 remote bytes fill 2 chunks of 16592 bytes, fewer than the 3 phases; 100000 fill 7.
  EXPECT_EQ(product_footprint(100, output_stationary(34)), (ExchangeFootprint{3, 3}));
  EXPECT_EQ(product_footprint(500, output_stationary(34)), (ExchangeFootprint{3, 7}));
  // One phase still needs as many chunks as its bytes fill.
  EXPECT_EQ(product_footprint(100, output_stationary(100)), (ExchangeFootprint{1, 2}));
  // With the weights on both tiles nothing is exchanged.
  EXPECT_EQ(product_footprint(100, output_stationary(34),
                              Layout::row_major(mid::TensorTiling::replicated(2))),
            ExchangeFootprint{});
}

TEST(Tavix21ExchangeFootprint, ParallelReductionHasOnePhasePerEpochPlusOne) {
  EXPECT_EQ(product_footprint(100, parallel_reduction(mid::ReductionStaging::Complete)),
            (ExchangeFootprint{2, 2}));
  EXPECT_EQ(product_footprint(100, parallel_reduction(mid::ReductionStaging::Streamed)),
            (ExchangeFootprint{4, 4}));
}

TEST(Tavix21ExchangeFootprint, BlockedAttentionChunksTwoPanelsPerKeyBlock) {
  const mid::TileKernelSpec product = mid::tile_kernel_spec::Gemm{.multiply = F16};
  const mid::OperatorDispatch dispatch =
      mid::operator_dispatch::BlockedAttention{.query_key = product,
                                               .probability_value = product,
                                               .query_block_rows = 64,
                                               .key_block_rows = 128,
                                               .padded_query_dimension = 64,
                                               .padded_value_dimension = 64};
  const std::vector<TensorType> inputs{TensorType::create({64, 64}, F16, ONE_TILE),
                                       TensorType::create({512, 64}, F16, ONE_TILE),
                                       TensorType::create({512, 64}, F16, ONE_TILE)};
  const TensorType output = TensorType::create({64, 64}, F16, ONE_TILE);
  const Tavix21CostModel model;
  const mid::MidOperator attention = mid::mid_operator::FlashAttention{};
  // 4 key blocks and 2 more phases; 8 panels of 16 columns per block, two per chunk.
  EXPECT_EQ(model.operator_exchange_footprint(attention, dispatch, {}, inputs, output),
            (ExchangeFootprint{6, 16}));
  // Without a key input there are no key blocks, only the two fixed phases.
  EXPECT_EQ(model.operator_exchange_footprint(attention, dispatch, {}, {}, output),
            (ExchangeFootprint{2, 0}));
}

TEST(Tavix21ExchangeFootprint, PointwiseHeadSplitAndUnresolvableProductsHaveNone) {
  const Tavix21CostModel model;
  const TensorType tensor = TensorType::create({64, 64}, F16, Layout::row_sharded(4));
  const std::vector<TensorType> one_input{tensor};
  const mid::MidOperator gelu = mid::mid_operator::Gelu{};
  EXPECT_EQ(model.operator_exchange_footprint(
                gelu, mid::operator_dispatch::Pointwise{.kernel = mid::tile_kernel_spec::Gelu{}},
                {}, one_input, tensor),
            ExchangeFootprint{});
  EXPECT_EQ(model.operator_exchange_footprint(gelu, mid::operator_dispatch::SplitHeads{}, {},
                                              one_input, tensor),
            ExchangeFootprint{});
  // A parallel reduction always has phases, but one input leaves its remote bytes unresolved.
  EXPECT_EQ(model.operator_exchange_footprint(mid::mid_operator::Gemm{.multiply = F16},
                                              parallel_reduction(mid::ReductionStaging::Complete),
                                              {}, one_input, tensor),
            ExchangeFootprint{});
}

} // namespace
} // namespace tavix_codegen::cost
