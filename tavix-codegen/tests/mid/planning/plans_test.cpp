// Operator-plan enumeration: matching, the head-split, blocked-attention and tile-local plans,
// configured candidates each followed by its variants, parameter storage,
// aliasing resolution and the per-plan memory fit.
#include <gtest/gtest.h>

#include <vector>

#include "planning_test_support.hpp"
#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_codegen/mid/plan_contract.hpp"
#include "tavix_codegen/mid/planning/candidates.hpp"
#include "tavix_codegen/mid/planning/parallel_gemm.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/planning/plans.hpp"

namespace tavix_codegen::mid {
namespace {

using enum MemoryClass;
using graph::TensorShape;
namespace kinds = graph::operation_kind;

using Costs = cost::MemoizedCostModel;

// Builds an operation with id 0 and no inputs or results. Only its kind reaches `plans`; the
// tensor types are passed to it separately.
graph::Operation operation(graph::OperationKind kind) {
  return graph::Operation{.id = {0}, .inputs = {}, .results = {}, .kind = std::move(kind)};
}

// Runs plan enumeration with a counting cost model, memoized over the config's tile count. An
// empty `parameters` vector marks no input as a parameter. The last test rebuilds the same model
// and Costs to compose its expected plans.
std::vector<Plan> enumerate(const graph::OperationKind& kind, const std::vector<TensorType>& inputs,
                            const TensorShape& output, const PipelineConfig& config,
                            std::vector<bool> parameters = {}) {
  const testing::CountingCostModel model;
  const Costs costs(model, config.tile_count);
  return plans(operation(kind), inputs, parameters, output, config, costs, false);
}

// Turns a candidate into the plan enumeration would emit for it: its operator and dispatch, its
// requirements with aliasing resolved against the actual inputs and output, and no deferred
// output.
Plan plan_of(const OperatorCandidate& candidate, const std::vector<TensorType>& inputs,
             const TensorShape& output) {
  return Plan{candidate.operator_, candidate.dispatch,
              OperatorRequirements{candidate.inputs, candidate.output,
                                   resolved_output_aliasing(candidate, inputs, output),
                                   candidate.memory_relations},
              std::nullopt};
}

// Returns a reference into `plan`. Every caller passes an element of a named vector, so the
// reference lives as long as that vector.
const Layout& output_layout(const Plan& plan) {
  return plan.requirements.output.format.layout;
}

// Each pair checks one rule of matching a graph kind to a mid operator. Gemm options such as the
// second transpose flag must agree, while the operator's precision and accumulation are ignored.
// SplitHeads compares its head count, and FlashAttention compares its causal flag.
TEST(OperatorMatches, KindsAndOptions) {
  const MidOperator plain_gemm =
      mid_operator::Gemm{{}, precision::F32{}, AccumulationPrecision::F32};
  const MidOperator f8_gemm =
      mid_operator::Gemm{{}, precision::F8E4M3{3}, AccumulationPrecision::F16};
  const MidOperator transposed_gemm =
      mid_operator::Gemm{{false, true}, precision::F16{}, AccumulationPrecision::F16};
  const MidOperator scaled_attention = mid_operator::FlashAttention{
      {false, graph::attention_scale::value(0.5f)}, AccumulationPrecision::F32};
  const graph::OperationKind gemm = kinds::Gemm{};
  EXPECT_TRUE(operator_matches(gemm, plain_gemm));
  EXPECT_TRUE(operator_matches(gemm, f8_gemm));
  EXPECT_FALSE(operator_matches(gemm, transposed_gemm));
  EXPECT_TRUE(operator_matches(kinds::Gemm{{false, true}}, transposed_gemm));
  EXPECT_TRUE(operator_matches(kinds::Gelu{}, mid_operator::Gelu{}));
  EXPECT_FALSE(operator_matches(kinds::Gelu{}, mid_operator::Add{}));
  EXPECT_FALSE(operator_matches(kinds::Add{}, mid_operator::Gelu{}));
  EXPECT_TRUE(operator_matches(kinds::Add{}, mid_operator::Add{}));
  EXPECT_TRUE(operator_matches(kinds::SplitHeads{{4}}, mid_operator::SplitHeads{{4}}));
  // The same operator kind with 4 heads against 8 heads fails, so the head count takes part in the
  // match.
  EXPECT_FALSE(operator_matches(kinds::SplitHeads{{4}}, mid_operator::SplitHeads{{8}}));
  // Accumulation is not compared, the scale is, by its bits.
  EXPECT_TRUE(operator_matches(kinds::FlashAttention{{false, graph::attention_scale::value(0.5f)}},
                               scaled_attention));
  // The default attention options lack the explicit 0.5 scale of the operator, so they do not
  // match.
  EXPECT_FALSE(operator_matches(kinds::FlashAttention{}, scaled_attention));
  // Same scale, but the causal flag differs, which is enough to reject.
  EXPECT_FALSE(operator_matches(kinds::FlashAttention{{true, graph::attention_scale::value(0.5f)}},
                                scaled_attention));
  EXPECT_FALSE(operator_matches(kinds::Repeat{}, mid_operator::Gelu{}));
}

TEST(Plans, HeadSplitLayouts) {
  // One row-sharded F16 tensor of 512 columns is split into 8 heads, giving an 8 x 100 x 64
  // output, since 512 / 8 = 64.
  const std::vector<TensorType> input{
      TensorType::create({1, 100, 512}, precision::F16{}, Layout::row_sharded(4))};
  const kinds::SplitHeads split{{8}};
  const std::vector<Plan> found = enumerate(split, input, {8, 100, 64}, PipelineConfig::create(64));
  // Exactly three plans come out, one per head layout, in query, key, block-major key/value order.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(output_layout(found[0]), Layout::attention_query(8, 8));
  EXPECT_EQ(output_layout(found[1]), Layout::attention_key(8, 2));
  EXPECT_EQ(output_layout(found[2]), Layout::attention_block_major_key_value(8, 2));
  // All three plans share everything but the output layout. The input keeps its own format at
  // alignment 8, the output stays F16 and fresh, and a deferred transform splits the last axis
  // into 8 leading pieces.
  for (const Plan& plan : found) {
    EXPECT_EQ(plan.operator_, MidOperator{mid_operator::SplitHeads{{8}}});
    EXPECT_EQ(plan.dispatch, OperatorDispatch{operator_dispatch::SplitHeads{}});
    EXPECT_EQ(plan.requirements.inputs,
              std::vector{OperandRequirement::create(input[0].format, 8)});
    EXPECT_EQ(plan.requirements.output.format.precision, Precision{precision::F16{}});
    EXPECT_EQ(plan.requirements.output_aliasing, OutputAliasing{output_aliasing::Fresh{}});
    EXPECT_EQ(plan.deferred_output,
              (DeferredOutputPlan{0, deferred_transform::SplitLastAxisIntoLeading{8}, 0}));
  }
  // At F8E4M3 a panel is 32 columns wide: heads 16 wide keep only the block-major layout, which
  // stores every piece; heads 32 wide keep all three.
  for (const auto& [width, layouts] : {std::pair{16u, 1u}, std::pair{32u, 3u}}) {
    // The last axis is 2 * width so that splitting it into 2 heads leaves heads exactly `width`
    // columns wide.
    const std::vector<TensorType> f8_input{
        TensorType::create({1, 64, 2 * width}, precision::F8E4M3{}, Layout::row_sharded(4))};
    const std::vector<Plan> f8_found =
        enumerate(kinds::SplitHeads{{2}}, f8_input, {2, 64, width}, PipelineConfig::create(8));
    ASSERT_EQ(f8_found.size(), layouts) << width;
    // In both cases the block-major key/value layout is the last plan, so it is the one kept when
    // only one survives.
    EXPECT_EQ(output_layout(f8_found.back()), Layout::attention_block_major_key_value(2, 1))
        << width;
  }
  // Four tiles leave none per stream; 65536 streams do not fit u16.
  EXPECT_TRUE(enumerate(split, input, {8, 100, 64}, PipelineConfig::create(4)).empty());
  // 65536 heads in the output shape trigger the u16 limit even with 64 tiles.
  EXPECT_TRUE(enumerate(split, input, {65536, 4, 4}, PipelineConfig::create(64)).empty());
}

// Builds query, key and value tensors of F16 that are head-sharded over 4 tiles. Queries and keys
// share a width of 40, keys and values share `key_rows`, and values are `value_width` wide, 72 by
// default. Tests give the output shape as (heads, query_rows, value_width).
std::vector<TensorType> attention_inputs(std::uint32_t heads, std::uint32_t query_rows,
                                         std::uint32_t key_rows, std::uint32_t value_width = 72) {
  const Layout any = Layout::head_sharded(4);
  return {TensorType::create({heads, query_rows, 40}, precision::F16{}, any),
          TensorType::create({heads, key_rows, 40}, precision::F16{}, any),
          TensorType::create({heads, key_rows, value_width}, precision::F16{}, any)};
}

TEST(Plans, BlockedAttentionComesFirst) {
  // 4 heads, 100 query rows and 128 key rows on 64 tiles.
  const std::vector<TensorType> inputs = attention_inputs(4, 100, 128);
  const std::vector<Plan> found =
      enumerate(kinds::FlashAttention{}, inputs, {4, 100, 72}, PipelineConfig::create(64));
  ASSERT_FALSE(found.empty());
  const Plan& blocked = found[0];
  // Builds the expected F16 gemm kernel spec with F32 accumulation, Initialize mode and standard
  // weight load. Only the inner and column sizes vary between the two products.
  const auto product = [](std::uint32_t inner, std::uint32_t columns) {
    return tile_kernel_spec::Gemm{precision::F16{},
                                  AccumulationPrecision::F32,
                                  GemmKernelMode::Initialize,
                                  GemmWeightLoad::Standard,
                                  inner,
                                  columns};
  };
  EXPECT_EQ(blocked.operator_, (MidOperator{mid_operator::FlashAttention{
                                   graph::AttentionOptions{}, AccumulationPrecision::F32}}));
  // The whole dispatch is compared by value, both kernel specs and the four trailing numbers
  // together.
  EXPECT_EQ(blocked.dispatch, (OperatorDispatch{operator_dispatch::BlockedAttention{
                                  product(48, 64), product(64, 80), 7, 64, 48, 80}}));
  // Each attention operand is required with alignment 8 and read as dispatch slices.
  const auto operand = [](Layout layout) {
    return OperandRequirement::create(TensorFormat{precision::F16{}, std::move(layout)}, 8)
        .with_materialization(OperandMaterialization::DispatchSlices);
  };
  EXPECT_EQ(
      blocked.requirements.inputs,
      (std::vector{operand(Layout::attention_query(4, 16)), operand(Layout::attention_key(4, 2)),
                   operand(Layout::attention_block_major_key_value(4, 2))}));
  // The blocked plan writes F32 in the attention-output layout, while its inputs stay F16.
  EXPECT_EQ(blocked.requirements.output,
            OperandRequirement::create(
                TensorFormat{precision::F32{}, Layout::attention_output(4, 16)}, 8));
  EXPECT_FALSE(blocked.deferred_output.has_value());
}

TEST(Plans, AttentionWithoutEnoughTilesGetsNoPlanAtAll) {
  // The configured pointwise attention over four tiles matches the four heads below, whose
  // keys and values have the queries' shape, as its tile-local reading needs.
  const PipelineConfig four_tiles = PipelineConfig::create(4);
  // Key and value rows equal the query rows, and the value width is 40 like the queries, so all
  // three tensors have the same shape.
  const std::vector<TensorType> small = attention_inputs(4, 8, 8, 40);
  const std::vector<Plan> with_blocked =
      enumerate(kinds::FlashAttention{}, small, {4, 8, 40}, four_tiles);
  // At least two plans: the blocked plan comes first, then the configured pointwise one.
  ASSERT_GE(with_blocked.size(), 2u);
  EXPECT_TRUE(
      std::holds_alternative<operator_dispatch::BlockedAttention>(with_blocked[0].dispatch));
  EXPECT_TRUE(std::holds_alternative<operator_dispatch::Pointwise>(with_blocked[1].dispatch));

  // 16 heads x 32 key partitions exceed 64 tiles; no key rows give no key partition.
  EXPECT_TRUE(enumerate(kinds::FlashAttention{}, attention_inputs(16, 100, 2048), {16, 100, 72},
                        PipelineConfig::create(64))
                  .empty());
  // Zero key rows yield an empty list, not just a missing blocked plan.
  EXPECT_TRUE(enumerate(kinds::FlashAttention{}, attention_inputs(4, 8, 0), {4, 8, 72}, four_tiles)
                  .empty());

  // Causal attention and an empty query skip only the blocked plan.
  for (const auto& [causal, query_rows] : {std::pair{true, 8u}, std::pair{false, 0u}}) {
    const std::vector<Plan> found =
        enumerate(kinds::FlashAttention{{causal, graph::attention_scale::InverseSqrtQueryWidth{}}},
                  attention_inputs(4, query_rows, 8), {4, query_rows, 72}, four_tiles);
    for (const Plan& plan : found)
      EXPECT_FALSE(std::holds_alternative<operator_dispatch::BlockedAttention>(plan.dispatch));
    // Only the non-causal, empty-query case is asserted to still have a plan. The causal case is
    // checked solely for the absence of a blocked plan.
    if (!causal) {
      EXPECT_FALSE(found.empty());
    }
  }
}

// A GELU over `tiles` tiles that keeps its input's layout, with input alignment `alignment`.
OperatorCandidate flat_gelu(std::uint16_t tiles, std::uint32_t alignment = 8) {
  // Builds a candidate over an F32 row-sharded layout of `tiles` tiles. Only input 0's alignment
  // is then overridden, so the output keeps the candidate's own alignment.
  OperatorCandidate candidate = format_preserving_unary_candidate(
      mid_operator::Gelu{}, TensorFormat{precision::F32{}, Layout::row_sharded(tiles)});
  candidate.inputs[0].alignment = alignment;
  return candidate;
}

// Replaces the configured candidate list, so enumeration sees only the given candidates in the
// given order.
PipelineConfig with_candidates(std::uint16_t tile_count,
                               std::vector<OperatorCandidate> candidates) {
  PipelineConfig config = PipelineConfig::create(tile_count);
  config.operator_candidates = std::move(candidates);
  return config;
}

TEST(Plans, TileLocalSplitsKeepTheUndominatedTileCounts) {
  // A panel input in interleaved memory, so the order-retaining linear layouts differ from the
  // logical-linear ones.
  const TensorType input =
      TensorType::create({6, 16}, precision::F32{}, Layout::panel_left_result(2));
  const std::vector<TensorType> inputs{input};
  // Grains of 2 elements: 2 tiles split no row, 3 tiles none either, 4 tiles two rows.
  const PipelineConfig config = with_candidates(4, {flat_gelu(2), flat_gelu(3), flat_gelu(4)});
  const std::vector<Plan> found = enumerate(kinds::Gelu{}, inputs, {6, 16}, config);

  std::vector<Layout> layouts;
  for (const Plan& plan : found)
    layouts.push_back(output_layout(plan));
  // The expected list holds both linear layouts for 3 tiles, then both for 4 tiles, then the input
  // layout. It holds no linear layout for 2 tiles.
  const Layout as_input = input.format.layout;
  // The three configured candidates adopt the input layout and so become one plan.
  EXPECT_EQ(layouts, (std::vector{as_input.with_retained_order_linear_ownership(3, 2),
                                  Layout::logical_linear(3, 2),
                                  as_input.with_retained_order_linear_ownership(4, 2),
                                  Layout::logical_linear(4, 2), as_input}));
  // The first four plans are the tile-local splits. Each requires its input in exactly the
  // output's format, aligns to 8, may alias input 0, and uses the same dispatch whatever the tile
  // count.
  for (std::size_t index = 0; index < 4; ++index) {
    const Plan& plan = found[index];
    EXPECT_EQ(plan.requirements.inputs, std::vector{plan.requirements.output});
    EXPECT_EQ(plan.requirements.output.alignment, 8u);
    EXPECT_EQ(plan.requirements.output_aliasing,
              (OutputAliasing{output_aliasing::MayAliasInputs{{0}}}));
    EXPECT_EQ(plan.dispatch, flat_gelu(2).dispatch);
  }

  // Only the first candidate of a tile count counts: 32-byte grains of 8 elements first.
  const std::vector<Plan> first_wins = enumerate(
      kinds::Gelu{}, inputs, {6, 16}, with_candidates(4, {flat_gelu(3, 32), flat_gelu(3)}));
  ASSERT_GE(first_wins.size(), 2u);
  // Index 1 is where the 3-tile logical-linear layout sat in the earlier list; here it carries
  // grain 8 instead of 2.
  EXPECT_EQ(output_layout(first_wins[1]), Layout::logical_linear(3, 8));
  // Equal layouts give one plan: for a row-major input in standard memory the two linear
  // layouts coincide.
  const std::vector<TensorType> row_major{
      TensorType::create({6, 16}, precision::F32{}, Layout::row_sharded(2))};
  const std::vector<Plan> coinciding = enumerate(kinds::Gelu{}, row_major, {6, 16}, config);
  // Two linear plans, one per split tile count, plus a third plan whose layout is not checked
  // here.
  ASSERT_EQ(coinciding.size(), 3u);
  EXPECT_EQ(output_layout(coinciding[0]), Layout::logical_linear(3, 2));
  EXPECT_EQ(output_layout(coinciding[1]), Layout::logical_linear(4, 2));

  PipelineConfig always = config;
  always.conversion_streaming = ConversionStreamingPolicy::Always;
  // With conversion streaming set to Always, the same three candidates collapse to a single plan.
  EXPECT_EQ(enumerate(kinds::Gelu{}, inputs, {6, 16}, always).size(), 1u);
  // An output shape of 16 x 6 against the 6 x 16 input leaves no plan at all.
  EXPECT_EQ(enumerate(kinds::Gelu{}, inputs, {16, 6}, config).size(), 0u);
}

TEST(Plans, TileLocalSkipsTileCountsWithoutAGrainEach) {
  // 16 F16 elements in 4-element grains: the default candidates over 64 down to 8 tiles would
  // leave tiles empty, so four tiles is the most a plan uses.
  const std::vector<TensorType> inputs{
      TensorType::create({4, 4}, precision::F16{}, Layout::panel_left_result(4))};
  const std::vector<Plan> found =
      enumerate(kinds::Gelu{}, inputs, {4, 4}, PipelineConfig::create(64));
  ASSERT_FALSE(found.empty());
  // Rows of 4 elements are no whole panels, so no linear layout keeps the input's panels.
  EXPECT_EQ(output_layout(found[0]), Layout::logical_linear(4, 4));
  // Every layout must pad the 4 x 4 shape. Linear-grain layouts must also use at most 4 tiles and
  // keep row-major order.
  for (const Plan& plan : found) {
    EXPECT_TRUE(output_layout(plan).padded_shape({4, 4}).has_value());
    if (output_layout(plan).tiling.linear_grain().has_value()) {
      EXPECT_LE(output_layout(plan).tiling.tile_count, 4);
      EXPECT_EQ(output_layout(plan).order, ElementOrder{element_order::RowMajor{}});
    }
  }
}

TEST(Plans, FormatPoliciesAdaptCandidatesToTheInputs) {
  // A row-sharded input over 2 tiles, while the candidate is built for 4. The policy must
  // therefore adapt the tiling.
  const TensorType input = TensorType::create({8, 64}, precision::F32{}, Layout::row_sharded(2));
  const std::vector<TensorType> inputs{input};

  // Preserving the tiling keeps the output's own order and memory class.
  OperatorCandidate tiling = flat_gelu(4);
  // Policy index 0 names the input whose tiling is adopted. The candidate's output moves to
  // interleaved memory and its dispatch broadcasts inputs to the output.
  tiling.format_policy = operator_format_policy::PreserveInputTiling{0};
  tiling.output.format.layout.memory_class = Tavix21Interleaved;
  // An output in other memory cannot take over the input's storage.
  tiling.output_aliasing = output_aliasing::Fresh{};
  tiling.dispatch = operator_dispatch::Pointwise{tile_kernel_spec::Gelu{},
                                                 PointwiseInputMapping::BroadcastToOutput};
  const std::vector<Plan> adopted =
      enumerate(kinds::Gelu{}, inputs, {8, 64}, with_candidates(4, {tiling}));
  // The single plan takes the input's layout for input 0. Its output takes the same layout except
  // for the memory class, which stays interleaved.
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].requirements.inputs[0].format.layout, input.format.layout);
  Layout expected_output = input.format.layout;
  expected_output.memory_class = Tavix21Interleaved;
  EXPECT_EQ(output_layout(adopted[0]), expected_output);

  // A different element order, or a different precision, leaves nothing to adapt.
  OperatorCandidate other_order = tiling;
  other_order.inputs[0].format.layout.order = element_order::Panel{PanelOrder::Left};
  OperatorCandidate other_precision = tiling;
  other_precision.inputs[0].format.precision = precision::F16{};
  EXPECT_TRUE(enumerate(kinds::Gelu{}, inputs, {8, 64}, with_candidates(4, {other_order})).empty());
  EXPECT_TRUE(
      enumerate(kinds::Gelu{}, inputs, {8, 64}, with_candidates(4, {other_precision})).empty());
}

TEST(ResolvedOutputAliasing, KeepsOnlyCompatibleInputs) {
  const TensorFormat rows{precision::F16{}, Layout::row_sharded(2)};
  // Input 0 has the output's 8 x 64 shape, while input 1 is 1 x 64. The two formats are identical,
  // so only the shape separates them.
  const std::vector<TensorType> inputs{TensorType{{8, 64}, rows}, TensorType{{1, 64}, rows}};
  const TensorFormat inputs_formats[] = {rows, rows};
  const OperatorCandidate add =
      pointwise_operator_candidate(mid_operator::Add{}, inputs_formats, rows);
  // Listing {1, 0} resolves to {0}: input 1's shape differs from the 8 x 64 output, so it is
  // dropped and the remaining order is kept.
  EXPECT_EQ(resolved_output_aliasing(
                add.with_output_aliasing(output_aliasing::MayAliasInputs{{1, 0}}), inputs, {8, 64}),
            (OutputAliasing{output_aliasing::MayAliasInputs{{0}}}));
  // With only the incompatible input listed, MayAliasInputs stays with an empty list rather than
  // turning into Fresh.
  EXPECT_EQ(resolved_output_aliasing(add.with_output_aliasing(output_aliasing::MayAliasInputs{{1}}),
                                     inputs, {8, 64}),
            (OutputAliasing{output_aliasing::MayAliasInputs{}}));
  // MustAliasInput comes back unchanged even for input 1, so resolution filters only the may-alias
  // list.
  EXPECT_EQ(resolved_output_aliasing(add.with_output_aliasing(output_aliasing::MustAliasInput{1}),
                                     inputs, {8, 64}),
            (OutputAliasing{output_aliasing::MustAliasInput{1}}));
}

TEST(IndependentParameterStorage, FewestBlocksPerTile) {
  // Reads the weights layout, input 1, from the first variant; `at` throws if no variant came
  // back.
  const auto weights_layout = [](const std::vector<OperatorCandidate>& variants) {
    return variants.at(0).inputs.at(1).format.layout;
  };
  // The left operand is 64 rows by the weights' first dimension, so the inner sizes agree. Both
  // tensors use a default layout.
  const auto inputs_for = [](TensorShape weights) {
    return std::vector{TensorType::create({64, weights.dimensions.front()}, precision::F16{}, {}),
                       TensorType::create(std::move(weights), precision::F16{}, {})};
  };
  const OperatorCandidate candidate =
      panel_gemm_operator_candidate(precision::F16{}, 64, 16, 64, 16);

  // Four inner and eight column blocks: (4, 4) and (2, 8) both give two blocks on all 16 tiles;
  // fewer column partitions win.
  const auto sixteen = independent_parameter_storage(candidate, inputs_for({256, 512}), 1,
                                                     PipelineConfig::create(16));
  ASSERT_EQ(sixteen.size(), 1u);
  EXPECT_EQ(weights_layout(sixteen),
            Layout::block_major_matrix_storage(64, 64, 4, 4, 1, Tavix21Standard));
  OperatorCandidate expected = candidate;
  expected.inputs[1].format.layout = weights_layout(sixteen);
  // The variant equals the candidate with only the weights layout replaced; every other field is
  // left alone.
  EXPECT_EQ(sixteen[0], expected);

  // 16 inner and 11 column blocks on 64 tiles: 16 x 4 leaves three blocks per tile.
  EXPECT_EQ(weights_layout(independent_parameter_storage(candidate, inputs_for({1000, 700}), 1,
                                                         PipelineConfig::create(64))),
            Layout::block_major_matrix_storage(64, 64, 4, 16, 1, Tavix21Standard));

  // The memory class of the requirement is kept.
  OperatorCandidate interleaved = candidate;
  // Only the weights' memory class changes, and the result must carry it through.
  interleaved.inputs[1].format.layout.memory_class = Tavix21Interleaved;
  EXPECT_EQ(weights_layout(independent_parameter_storage(interleaved, inputs_for({256, 512}), 1,
                                                         PipelineConfig::create(16)))
                .memory_class,
            Tavix21Interleaved);
}

TEST(IndependentParameterStorage, NoVariant) {
  const std::vector<TensorType> inputs{TensorType::create({64, 256}, precision::F16{}, {}),
                                       TensorType::create({256, 512}, precision::F16{}, {})};
  const PipelineConfig config = PipelineConfig::create(16);
  const OperatorCandidate candidate =
      panel_gemm_operator_candidate(precision::F16{}, 64, 16, 64, 16);
  // Each named case is a candidate for which no storage variant is expected; the name is printed
  // on failure.
  std::vector<std::pair<const char*, OperatorCandidate>> cases;
  cases.emplace_back("32 output columns", panel_grid_gemm_operator_candidate(
                                              precision::F16{}, 64, 16, 32,
                                              PanelGridShape{16, 1, 16, GridOrder::ColumnsFast},
                                              PanelWeightPlacement::resident(Tavix21Interleaved)));
  OperatorCandidate transposed = candidate;
  transposed.inputs[1].format.layout.order =
      element_order::BlockMajor{block_major_order::TransposedMatrix{64, 16}};
  cases.emplace_back("transposed", transposed);
  OperatorCandidate zero_rows = candidate;
  zero_rows.inputs[1].format.layout.order =
      element_order::BlockMajor{block_major_order::Matrix{0, 16}};
  cases.emplace_back("zero row block", zero_rows);
  // The last default candidate for 16 tiles, under the label the case gives it.
  cases.emplace_back("pointwise", operator_candidates_for_tile_count(16).back());
  for (const auto& [name, tested] : cases)
    EXPECT_TRUE(independent_parameter_storage(tested, inputs, 1, config).empty()) << name;

  std::vector<TensorType> vector_weights = inputs;
  // One-dimensional weights, with the candidate unchanged.
  vector_weights[1].shape = TensorShape{512};
  EXPECT_TRUE(independent_parameter_storage(candidate, vector_weights, 1, config).empty());
  // Input index 2 names no operand of a two-input product, so nothing comes back.
  EXPECT_TRUE(independent_parameter_storage(candidate, inputs, 2, config).empty());
  // The left operand is a panel, not a block-major matrix.
  EXPECT_TRUE(independent_parameter_storage(candidate, inputs, 0, config).empty());
}

// A GELU reading its F8 input as dispatch slices and writing its whole output on one tile: its
// peak is exactly the output.
Plan one_tile_plan(MemoryClass output_class) {
  // Row-major, replicated over a single tile, in standard memory. The output copies this and
  // changes only the memory class.
  const Layout input{element_order::RowMajor{}, TensorTiling::replicated(1), Tavix21Standard};
  Layout output = input;
  output.memory_class = output_class;
  return Plan{mid_operator::Gelu{}, operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}},
              OperatorRequirements{
                  {OperandRequirement::create(TensorFormat{precision::F8E4M3{0}, input}, 8)
                       .with_materialization(OperandMaterialization::DispatchSlices)},
                  OperandRequirement::create(TensorFormat{precision::F8E4M3{0}, output}, 8),
                  output_aliasing::Fresh{},
                  {}},
              std::nullopt};
}

TEST(PlanFitsOperatorMemory, Boundaries) {
  // The input is a 1-D F8 tensor of `bytes` elements with an output of the same shape. The element
  // count therefore doubles as the byte size being tested.
  const auto fits = [](std::uint32_t bytes, MemoryClass memory_class,
                       const PipelineConfig& config) {
    const std::vector<TensorType> inputs{TensorType::create({bytes}, precision::F8E4M3{0}, {})};
    return plan_fits_operator_memory(one_tile_plan(memory_class), inputs, {bytes}, config);
  };
  const PipelineConfig defaults = PipelineConfig::create(1);
  // With default settings, interleaved memory takes 425984 bytes and rejects one byte more.
  EXPECT_TRUE(fits(425984, Tavix21Interleaved, defaults));
  EXPECT_FALSE(fits(425985, Tavix21Interleaved, defaults));
  // The default reservation leaves 588064 - 49152 bytes.
  EXPECT_TRUE(fits(538912, Tavix21Standard, defaults));
  EXPECT_FALSE(fits(538913, Tavix21Standard, defaults));

  // With no reservation and a budget above the tile, the limit falls back to the tile's 588064
  // bytes.
  PipelineConfig unreserved = defaults;
  unreserved.standard_memory_reservation_bytes = 0;
  unreserved.tile_memory_budget_bytes = 1'000'000;
  // A budget above the tile counts as the tile.
  EXPECT_TRUE(fits(588064, Tavix21Standard, unreserved));
  EXPECT_FALSE(fits(588065, Tavix21Standard, unreserved));
  // A budget below the tile becomes the limit itself, exact to the byte.
  unreserved.tile_memory_budget_bytes = 100'000;
  EXPECT_TRUE(fits(100'000, Tavix21Standard, unreserved));
  EXPECT_FALSE(fits(100'001, Tavix21Standard, unreserved));
  // The reservation is added saturating.
  unreserved.standard_memory_reservation_bytes = std::numeric_limits<std::uint64_t>::max();
  // A maximal reservation saturates instead of wrapping, so even one byte is rejected.
  EXPECT_FALSE(fits(1, Tavix21Standard, unreserved));
}

TEST(Plans, SmallMatrixProductPlansComeCandidateByCandidate) {
  // A: row-sharded; B: a grid seed of the parallel-reduction search; then a GELU that never
  // matches a matrix product.
  const OperatorCandidate row_sharded =
      panel_gemm_operator_candidate(precision::F16{}, 64, 16, 64, 2);
  const OperatorCandidate grid_seed = panel_grid_gemm_operator_candidate(
      precision::F16{}, 64, 16, 64, PanelGridShape{2, 1, 2, GridOrder::ColumnsFast},
      PanelWeightPlacement::resident(Tavix21Standard));
  // The fourth candidate, a GELU, can never contribute to a Gemm enumeration.
  const PipelineConfig config =
      with_candidates(2, {row_sharded, grid_seed, row_sharded, flat_gelu(2)});
  const std::vector<TensorType> inputs{TensorType::create({64, 128}, precision::F16{}, {}),
                                       TensorType::create({128, 64}, precision::F16{}, {})};
  const TensorShape output{64, 64};
  // Only the weights, input 1, are marked as a parameter, which is the input the storage variants
  // re-lay.
  const std::vector<bool> parameters{false, true};
  const std::vector<Plan> found = enumerate(kinds::Gemm{}, inputs, output, config, parameters);

  // The same pieces, composed by hand candidate by candidate in configuration order: the
  // candidate, its retained parallel-reduction grids, then the parameter-storage variants of
  // these; a plan met before is not repeated.
  const testing::CountingCostModel model;
  // Same counting model, the config's 2 tiles and the same false flag as `enumerate`, so the
  // reduction search sees identical costs.
  const Costs costs(model, 2);
  std::vector<Plan> expected;
  // Keeps a plan only if the candidate supports the shapes, the plan fits operator memory and no
  // equal plan is already listed. The equality check is why the repeated row-sharded candidate
  // adds nothing.
  const auto append = [&](const OperatorCandidate& candidate) {
    const Plan plan = plan_of(candidate, inputs, output);
    if (candidate.supports(inputs, output) &&
        plan_fits_operator_memory(plan, inputs, output, config) &&
        std::find(expected.begin(), expected.end(), plan) == expected.end())
      expected.push_back(plan);
  };
  std::size_t grid_plans = 0;
  // Only the two distinct Gemm candidates are composed. The repeat and the GELU would add no plan.
  for (const OperatorCandidate& candidate : {row_sharded, grid_seed}) {
    std::vector<OperatorCandidate> variants{candidate};
    for (const OperatorCandidate& reduced :
         parallel_reduction_candidates(candidate, inputs, output, config, costs, false))
      variants.push_back(reduced);
    // Counts the reduction variants, so the test also proves the grid search produced at least
    // one.
    grid_plans += variants.size() - 1;
    const std::size_t own = variants.size();
    // Loops by index up to `own` because push_back may reallocate `variants`. This also keeps
    // storage variants from being expanded again.
    for (std::size_t index = 0; index < own; ++index)
      for (const OperatorCandidate& stored :
           independent_parameter_storage(variants[index], inputs, 1, config))
        if (std::find(variants.begin(), variants.end(), stored) == variants.end())
          variants.push_back(stored);
    for (const OperatorCandidate& variant : variants)
      append(variant);
  }
  EXPECT_GT(grid_plans, 0u);
  // The enumerated plans must match the hand-composed list exactly, order included.
  EXPECT_EQ(found, expected);
  // The row-sharded candidate comes first, and its repeat adds nothing.
  EXPECT_EQ(found.at(0), plan_of(row_sharded, inputs, output));
}

} // namespace
} // namespace tavix_codegen::mid
