// Scenario cases of the mid-level lowering beyond matrix products: pointwise operators and
// attention planned exactly by the configured candidates, a repeat planned once over its
// iterated weights, and a head-split view that nobody claims charged its cost again.
#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "mid/cases/mid_case_support.hpp"
#include "mid/cases/mid_cases.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid::tests {

namespace {

// Returns a pointer to the operator held inside `operation`, or nullptr for non-operator kinds. It
// points into `operation` and lives only as long as it does.
const MidOperator* operator_of(const MidOperation& operation) {
  const auto* kind = std::get_if<mid_operation_kind::Operator>(&operation.kind);
  return kind == nullptr ? nullptr : &kind->op;
}

// Lowers with the platform cost model, fails the case with the rendered error if lowering fails,
// and otherwise moves the program out.
MidGraph lowered_or_fail(const graph::ComputeGraph& graph, const PipelineConfig& config,
                         std::uint32_t iteration) {
  auto lowered = lower(graph, config, cost::Tavix21CostModel{});
  TAVIX_INVARIANT(lowered.has_value(), "random case {}: {}", iteration,
                  tavix_platform::render(lowered.error()));
  return std::move(*lowered);
}

} // namespace

// In each of 128 iterations, Gelu, Add and FlashAttention each get exactly one candidate with
// random operand formats. The lowered program must use exactly those formats.
TAVIX_CASE(randomized_non_gemm_lowering_honors_operator_plans) {
  tavix_platform::CaseRng rng(0x6164642B);
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    const auto tiles = rng.range_inclusive<std::uint16_t>(1, 64);
    const auto batch = rng.range_inclusive<std::uint32_t>(1, 2);
    // Query rows are a multiple of the tile count. Key and value share `key_rows`, and value
    // channels may differ from query and key channels.
    const std::uint32_t query_rows = tiles * rng.range_inclusive<std::uint32_t>(1, 2);
    const auto key_rows = rng.range_inclusive<std::uint32_t>(1, 8);
    const auto channels = rng.range_inclusive<std::uint32_t>(1, 8);
    const auto value_channels = rng.range_inclusive<std::uint32_t>(1, 8);

    graph::ComputeGraph graph;
    const graph::TensorShape rows_shape{batch, query_rows, channels};
    const graph::ValueId activation = required(graph.host_input("activation", rows_shape));
    const graph::ValueId residual = required(graph.host_input("residual", rows_shape));
    const graph::ValueId query = required(graph.host_input("query", rows_shape));
    const graph::ValueId key = required(graph.host_input("key", {batch, key_rows, channels}));
    const graph::ValueId value_input =
        required(graph.host_input("value", {batch, key_rows, value_channels}));
    // Gelu feeds Add together with the residual, while the attention is independent; both the sum
    // and the attention result are outputs.
    const graph::ValueId activated = required(graph.gelu(activation));
    const graph::ValueId sum = required(graph.add(activated, residual));
    const graph::ValueId attended = required(graph.flash_attention(query, key, value_input));
    required(graph.set_outputs({sum, attended}));

    const TensorFormat gelu_input = random_format(rng, tiles);
    const TensorFormat add_left = random_format(rng, tiles);
    const TensorFormat add_right = random_format(rng, tiles);
    const TensorFormat attention_query = random_format(rng, tiles);
    const TensorFormat attention_key = random_format(rng, tiles);
    const TensorFormat attention_value_format = random_format(rng, tiles);
    const TensorFormat attention_output = random_format(rng, tiles);
    // Gelu's output reuses its input format and Add's reuses its left input format, matching the
    // aliasing of the output onto input 0 declared for both candidates.
    const TensorFormat& gelu_output = gelu_input;
    const TensorFormat& add_output = add_left;
    const AccumulationPrecision attention_accumulate =
        rng.fair_bool() ? AccumulationPrecision::F16 : AccumulationPrecision::F32;

    PipelineConfig config = PipelineConfig::create(tiles);
    // The five graph inputs get their own random formats, drawn after the candidate formats, so
    // they generally differ from what the candidates require.
    for (const graph::ValueId input : {activation, residual, query, key, value_input})
      config.inputs.insert_or_assign(input, random_format(rng, tiles));
    // Every candidate operand requires 8-byte alignment.
    const auto operand = [](const TensorFormat& format) {
      return OperandRequirement::create(format, 8);
    };
    const OutputAliasing aliases_first = output_aliasing::MayAliasInputs{{0}};
    const mid_operator::FlashAttention attention_operator{.options = {},
                                                          .accumulate = attention_accumulate};
    config.operator_candidates = {
        OperatorCandidate::create(mid_operator::Gelu{}, {operand(gelu_input)}, operand(gelu_output))
            .with_output_aliasing(aliases_first),
        OperatorCandidate::create(mid_operator::Add{}, {operand(add_left), operand(add_right)},
                                  operand(add_output))
            .with_output_aliasing(aliases_first),
        // Read as broadcast: a tile-local reading needs inputs cut into the output's shards,
        // which random formats and key lengths seldom give.
        OperatorCandidate::create(
            attention_operator,
            {operand(attention_query), operand(attention_key), operand(attention_value_format)},
            operand(attention_output))
            .with_dispatch(operator_dispatch::Pointwise{
                .kernel = tile_kernel_spec::FlashAttention{.options = attention_operator.options,
                                                           .accumulate = attention_accumulate},
                .input_mapping = PointwiseInputMapping::BroadcastToOutput}),
    };

    const MidGraph lowered = lowered_or_fail(graph, config, iteration);

    // Operator operations are gathered in lowered order; exactly three must appear, in the order
    // Gelu, Add, FlashAttention.
    std::vector<const MidOperation*> operators;
    for (const MidOperation& operation : lowered.operations)
      if (operator_of(operation) != nullptr)
        operators.push_back(&operation);
    TAVIX_INVARIANT(operators.size() == 3, "random case {}: {} operators", iteration,
                    operators.size());

    TAVIX_INVARIANT(std::holds_alternative<mid_operator::Gelu>(*operator_of(*operators[0])),
                    "random case {}: first operator is not Gelu", iteration);
    // Gelu is checked against the formats of its only candidate, and its plan must keep the
    // declared aliasing of the output onto input 0.
    assert_operator_signature(lowered, *operators[0], std::vector{gelu_input}, gelu_output);
    TAVIX_INVARIANT_EQ(operators[0]->operator_plan->requirements.output_aliasing, aliases_first,
                       "random case {}", iteration);

    TAVIX_INVARIANT(std::holds_alternative<mid_operator::Add>(*operator_of(*operators[1])),
                    "random case {}: second operator is not Add", iteration);
    assert_operator_signature(lowered, *operators[1], std::vector{add_left, add_right}, add_output);
    TAVIX_INVARIANT_EQ(operators[1]->operator_plan->requirements.output_aliasing, aliases_first,
                       "random case {}", iteration);

    // `get_if` on the operator pointer gives null when the third operator is not a FlashAttention.
    // Its accumulation must also match the drawn one.
    const auto* attention = std::get_if<mid_operator::FlashAttention>(operator_of(*operators[2]));
    TAVIX_INVARIANT(attention != nullptr && attention->accumulate == attention_accumulate,
                    "random case {}: third operator is {}", iteration,
                    tavix_platform::render(*operator_of(*operators[2])));
    assert_operator_signature(lowered, *operators[2],
                              std::vector{attention_query, attention_key, attention_value_format},
                              attention_output);

    // Checks conversions across the whole top-level operation list, which includes those inserted
    // between the random input formats and the candidate formats.
    assert_conversions_are_explicit(lowered, lowered.operations);
  }
}

// In each of 128 iterations, a repeat of 1 to 12 steps multiplies a carried square state by one
// weight per step. The lowering must keep the repeat instead of unrolling it.
TAVIX_CASE(randomized_repeat_lowering_retains_sequences_without_unrolling) {
  tavix_platform::CaseRng rng(0x72657065);
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    const auto tiles = rng.range_inclusive<std::uint16_t>(1, 64);
    // State and weights are size × size, with size equal to the tile count.
    const std::uint32_t size = tiles;
    const auto count = rng.range_inclusive<std::uint32_t>(1, 12);
    const TensorFormat carried_format = format(precision(rng), Layout::row_sharded(tiles));

    graph::ComputeGraph graph;
    const graph::ValueId state = required(graph.host_input("state", {size, size}));
    std::vector<graph::ValueId> weights;
    for (std::uint32_t index = 0; index < count; ++index)
      weights.push_back(required(graph.parameter(fmt::format("weight.{}", index), {size, size})));
    const graph::ValueSequenceId sequence = required(graph.value_sequence("weights", weights));
    // The body multiplies the carried state by this step's iterated weight and yields the product
    // as the next carried value. A Gemm error is passed out as the body's error.
    const std::vector<graph::ValueId> results = required(
        graph.repeat(count, {state}, {}, {sequence},
                     [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                         -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
                       auto product = body.gemm(arguments.carried[0], arguments.iterated[0]);
                       if (!product)
                         return std::unexpected(product.error());
                       return std::vector{*product};
                     }));
    required(graph.set_outputs({results[0]}));

    // Each weight gets an independently drawn precision, so the weights can arrive in different
    // formats.
    PipelineConfig config = PipelineConfig::create(tiles).with_input(state, carried_format);
    for (const graph::ValueId weight : weights)
      config.inputs.insert_or_assign(weight, format(precision(rng), Layout::row_sharded(tiles)));

    const MidGraph lowered = lowered_or_fail(graph, config, iteration);
    const auto repeat_operation = std::find_if(
        lowered.operations.begin(), lowered.operations.end(), [](const MidOperation& operation) {
          return std::holds_alternative<mid_operation_kind::Repeat>(operation.kind);
        });
    TAVIX_INVARIANT(repeat_operation != lowered.operations.end(), "random case {}: no repeat",
                    iteration);
    const MidRepeat& repeat = std::get<mid_operation_kind::Repeat>(repeat_operation->kind).repeat;

    // The lowered repeat keeps the original count and one iterated input list holding one value
    // per step.
    TAVIX_INVARIANT_EQ(repeat.count, count, "random case {}", iteration);
    TAVIX_INVARIANT(repeat.iterated_inputs.size() == 1 && repeat.iterated_inputs[0].size() == count,
                    "random case {}: iterated inputs {}", iteration,
                    tavix_platform::render(repeat.iterated_inputs));
    const std::vector<MidValueId>& iterated = repeat.iterated_inputs[0];
    const TensorFormat& first_format = value(lowered, iterated.front()).tensor_type.format;
    // Even though the weights were drawn with independent precisions, every iterated weight must
    // share the first one's format, so one body plan serves every step.
    TAVIX_INVARIANT(std::all_of(iterated.begin(), iterated.end(),
                                [&](MidValueId weight) {
                                  return value(lowered, weight).tensor_type.format == first_format;
                                }),
                    "random case {}: the iterated weights differ in format", iteration);
    // The body's yield and the graph output must both stay in the carried state's input format.
    TAVIX_INVARIANT_EQ(value(lowered, repeat.body.yields.front()).tensor_type.format,
                       carried_format, "random case {}", iteration);
    TAVIX_INVARIANT_EQ(value(lowered, lowered.outputs.front()).tensor_type.format, carried_format,
                       "random case {}", iteration);
    assert_conversions_are_explicit(lowered, lowered.operations);
    // The repeat body is checked separately, because its operations are not in the top-level list.
    assert_conversions_are_explicit(lowered, repeat.body.operations);
  }
}

// Each of 16 iterations lowers a lone head split that is also the graph output, so no consumer
// claims its view.
TAVIX_CASE(randomized_unclaimed_deferred_offers_restore_materialization_cost) {
  tavix_platform::CaseRng rng(0x756E636C61696D65);
  for (std::uint32_t iteration = 0; iteration < 16; ++iteration) {
    const auto batch = rng.range_inclusive<std::uint32_t>(1, 4);
    const auto heads = rng.range_inclusive<std::uint32_t>(1, 8);
    const std::uint32_t rows = 64 * rng.range_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t head_width = 16 * rng.range_inclusive<std::uint32_t>(1, 4);

    graph::ComputeGraph graph;
    const graph::ValueId input =
        required(graph.host_input("input", {batch, rows, heads * head_width}));
    const graph::ValueId output = required(graph.split_heads(input, heads));
    required(graph.set_outputs({output}));
    // The tile count is batch × heads, at most 4 × 8 = 32, so the cast to 16 bits cannot truncate.
    const auto tiles = static_cast<std::uint16_t>(batch * heads);
    const PipelineConfig config = PipelineConfig::create(tiles).with_automatic_input(input, F16);

    const MidGraph lowered = lowered_or_fail(graph, config, iteration);
    const auto split = std::find_if(
        lowered.operations.begin(), lowered.operations.end(), [](const MidOperation& operation) {
          const MidOperator* op = operator_of(operation);
          return op != nullptr && std::holds_alternative<mid_operator::SplitHeads>(*op);
        });
    TAVIX_INVARIANT(split != lowered.operations.end(), "random case {}: no head split", iteration);
    TAVIX_INVARIANT(split->operator_plan && split->operator_plan->deferred_output,
                    "random case {}: the head split offers no view", iteration);
    const DeferredOutputPlan& offer = *split->operator_plan->deferred_output;
    // The split still offers a deferred view, but with no claim it must carry the offer's unfused
    // cost, which must be positive. This contrasts with the zero cost of claimed splits.
    TAVIX_INVARIANT(split->estimated_cycles == offer.unfused_cycles && split->estimated_cycles > 0,
                    "random case {}: the head split costs {} cycles, its offer {}", iteration,
                    split->estimated_cycles, offer.unfused_cycles);
  }
}

} // namespace tavix_codegen::mid::tests
