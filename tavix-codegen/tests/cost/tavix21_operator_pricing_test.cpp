// The Tavix21 model's pointwise, head-split and attention prices, and the interface defaults it
// keeps: the transition price and the memoizing wrapper around it.
#include "tavix_codegen/cost/tavix21_cost_model.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_codegen/mid/layout.hpp"

namespace tavix_codegen::cost {
namespace {

using mid::Layout;
using mid::TensorType;
using test_support::F16;

// Every pointwise and attention case here uses this dispatch; Gelu and Add price differently under
// it, so the price follows the mid operator rather than the kernel named here.
const mid::OperatorDispatch POINTWISE =
    mid::operator_dispatch::Pointwise{.kernel = mid::tile_kernel_spec::Gelu{},
                                      .input_mapping = mid::PointwiseInputMapping::TileLocal};

// Each input's requirement comes from its own format and carries the same materialization.
// Complete is the default; the transition test passes DispatchSlices so that the default
// transition charges the rearrangement.
mid::OperatorRequirements operand_requirements_for(
    const std::vector<TensorType>& inputs, const TensorType& output,
    mid::OperandMaterialization materialization = mid::OperandMaterialization::Complete) {
  mid::OperatorRequirements requirements{.output =
                                             mid::OperandRequirement::create(output.format, 8)};
  for (const TensorType& input : inputs)
    requirements.inputs.push_back(
        mid::OperandRequirement::create(input.format, 8).with_materialization(materialization));
  return requirements;
}

// Builds a fresh model for every call, with all inputs completed, so no memoized state carries
// between cases.
std::uint64_t price(const mid::MidOperator& mid_operator, const mid::OperatorDispatch& dispatch,
                    const std::vector<TensorType>& inputs, const TensorType& output) {
  return Tavix21CostModel{}.operator_cycles(
      mid_operator, dispatch, operand_requirements_for(inputs, output), inputs, output);
}

// One pointwise case; cycles is the exact expected price for a {2, 16} tensor row-sharded over
// tiles.
struct PointwiseCase {
  const char* name;
  mid::MidOperator mid_operator;
  std::uint16_t tiles;
  std::uint64_t cycles;
};

// Both follow the output's largest shard: 2 x 16 elements on 2 tiles is 16 elements of work.
TEST(Tavix21Pointwise, GeluAndAdditionFollowTheLargestShard) {
  // Gelu costs 10 per element plus an 11-cycle call: 16 elements give 171. Add costs 1 per 16
  // elements plus the call: 32 elements on one tile give 2 + 11 = 13.
  const PointwiseCase cases[] = {
      {"gelu on 2 tiles", mid::mid_operator::Gelu{}, 2, 10 * 16 + 11},
      {"gelu on 1 tile", mid::mid_operator::Gelu{}, 1, 10 * 32 + 11},
      {"add on 2 tiles", mid::mid_operator::Add{}, 2, 1 + 11},
      {"add on 1 tile", mid::mid_operator::Add{}, 1, 2 + 11},
  };
  for (const PointwiseCase& test : cases) {
    // The same tensor serves as input and output, so only the operator's own work is priced.
    const TensorType tensor = TensorType::create({2, 16}, F16, Layout::row_sharded(test.tiles));
    EXPECT_EQ(price(test.mid_operator, POINTWISE, {tensor}, tensor), test.cycles) << test.name;
  }
}

// Rows are split by ceiling division: 10 rows over 4 tiles give 3 rows of 16, so 48 x 10 + 11 =
// 491.
TEST(Tavix21Pointwise, UnevenShardsArePricedByTheLargest) {
  // 10 rows over 4 tiles: the largest shard holds 3 rows of 16.
  const TensorType tensor = TensorType::create({10, 16}, F16, Layout::row_sharded(4));
  EXPECT_EQ(price(mid::mid_operator::Gelu{}, POINTWISE, {tensor}, tensor), 10 * 48 + 11);
}

// The price is the whole output's bytes, 64 x 64 x 2 = 8192, at 4 bytes per cycle plus 600. The
// output's shard count does not change it, but its replicas do.
TEST(Tavix21SplitHeads, CountsTheWholeOutputWithItsReplicas) {
  const mid::MidOperator split = mid::mid_operator::SplitHeads{};
  const mid::OperatorDispatch dispatch = mid::operator_dispatch::SplitHeads{};
  const TensorType source = TensorType::create({64, 64}, F16, Layout::row_sharded(4));
  // 1, 4 and 64 tiles all give 8192 / 4 + 600 = 2648.
  for (const std::uint16_t tiles : std::initializer_list<std::uint16_t>{1, 4, 64}) {
    const TensorType output = TensorType::create({64, 64}, F16, Layout::row_sharded(tiles));
    EXPECT_EQ(price(split, dispatch, {source}, output), 8192 / 4 + 600) << tiles << " tiles";
  }
  const TensorType replicated =
      TensorType::create({64, 64}, F16, Layout::row_major(mid::TensorTiling::replicated(2)));
  // Two replicas double the bytes: 16384 / 4 + 600 = 4696.
  EXPECT_EQ(price(split, dispatch, {source}, replicated), 2 * 8192 / 4 + 600);
}

// Both products multiply in F16. Queries come in blocks of 8 rows, and the query and value widths
// are padded to 64. Only the key block size varies.
mid::OperatorDispatch blocked_attention(std::uint32_t key_block_rows) {
  const mid::TileKernelSpec product = mid::tile_kernel_spec::Gemm{.multiply = F16};
  return mid::operator_dispatch::BlockedAttention{.query_key = product,
                                                  .probability_value = product,
                                                  .query_block_rows = 8,
                                                  .key_block_rows = key_block_rows,
                                                  .padded_query_dimension = 64,
                                                  .padded_value_dimension = 64};
}

// The pointwise path charges 4 bytes per query row, key and width at six per cycle, rounded up,
// plus the 11-cycle call. The blocked path charges a fixed 2048 plus 44 per key block.
TEST(Tavix21FlashAttention, PointwiseAndBlockedFormulas) {
  const mid::MidOperator attention = mid::mid_operator::FlashAttention{};
  const Layout one_tile = Layout::row_major(mid::TensorTiling::replicated(1));
  const TensorType query = TensorType::create({8, 64}, F16, one_tile);
  const TensorType key = TensorType::create({128, 64}, F16, one_tile);
  const TensorType value = TensorType::create({128, 64}, F16, one_tile);
  const TensorType output = TensorType::create({8, 64}, F16, one_tile);

  // 8 query rows x 128 keys x (64 + 64) widths.
  EXPECT_EQ(price(attention, POINTWISE, {query, key, value}, output),
            (8 * 128 * 128 * 4 + 5) / 6 + 11);
  // 128 keys in blocks of 64 make 2 blocks, so 2048 + 88.
  EXPECT_EQ(price(attention, blocked_attention(64), {query, key, value}, output), 2048 + 2 * 44);
  // A key block that does not divide the keys still takes a block for the rest.
  EXPECT_EQ(price(attention, blocked_attention(96), {query, key, value}, output), 2048 + 2 * 44);

  // Every missing dimension counts 1: one key, a value width of 1, so 512 query rows.
  EXPECT_EQ(price(attention, POINTWISE, {query}, output), (512 * 1 * 65 * 4 + 5) / 6 + 11);
  // With no inputs, the query and value widths both count 1, so 512 x 1 x 2 x 4 bytes.
  EXPECT_EQ(price(attention, POINTWISE, {}, output), (512 * 1 * 2 * 4 + 5) / 6 + 11);
}

// The output is sharded over 8 tiles, yet the price matches the one-tile case, because attention
// reads the output's full shape.
TEST(Tavix21FlashAttention, UsesTheWholeOutputNotAShard) {
  const mid::MidOperator attention = mid::mid_operator::FlashAttention{};
  const Layout one_tile = Layout::row_major(mid::TensorTiling::replicated(1));
  const TensorType query = TensorType::create({8, 64}, F16, one_tile);
  const TensorType key = TensorType::create({128, 64}, F16, one_tile);
  const TensorType sharded_output = TensorType::create({8, 64}, F16, Layout::row_sharded(8));
  EXPECT_EQ(price(attention, blocked_attention(64), {query, key, key}, sharded_output),
            2048 + 2 * 44);
}

// Row-sharded over 2 tiles, needed over 4: the default transition adds the conversion's cycles
// for an input taken as dispatch slices, and nothing for a completed one.
TEST(Tavix21Transition, KeepsTheDefaultThatAddsSlicedRearrangements) {
  const Tavix21CostModel model;
  const mid::MidOperator gelu = mid::mid_operator::Gelu{};
  const TensorType source = TensorType::create({64, 64}, F16, Layout::row_sharded(2));
  const TensorType required = TensorType::create({64, 64}, F16, Layout::row_sharded(4));
  const std::vector<TensorType> sources{source};
  const std::vector<TensorType> inputs{required};
  const std::uint64_t operator_price = price(gelu, POINTWISE, inputs, required);
  const std::uint64_t rearrangement =
      model
          .rearrangement_cost(required.shape, F16, mid::ConversionStrategy::DirectRetile,
                              source.format.layout, required.format.layout)
          .cycles;
  // Pins the conversion price, so the sums below fail clearly here if the rearrangement model
  // changes.
  ASSERT_EQ(rearrangement, 2806u);

  const auto sliced =
      operand_requirements_for(inputs, required, mid::OperandMaterialization::DispatchSlices);
  EXPECT_EQ(model.operator_transition_cycles(gelu, POINTWISE, sliced, sources, inputs, required),
            operator_price + rearrangement);
  const auto complete = operand_requirements_for(inputs, required);
  EXPECT_EQ(model.operator_transition_cycles(gelu, POINTWISE, complete, sources, inputs, required),
            operator_price);

  // Through the wrapper planned for 8 tiles the conversion on 4 tiles counts twice.
  const MemoizedCostModel memoized(model, 8);
  // The wrapper scales the sliced rearrangement by 8 planned tiles over the 4 the conversion uses,
  // so it adds 2 x 2806. The operator price is not scaled.
  EXPECT_EQ(memoized.operator_transition_cycles(gelu, POINTWISE, sliced, sources, inputs, required),
            operator_price + 2 * rearrangement);
}

} // namespace
} // namespace tavix_codegen::cost
