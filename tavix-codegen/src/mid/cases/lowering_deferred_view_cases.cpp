// Scenario case of head splits that feed only an attention: the plan search leaves them as
// deferred views that the attention claims, and after tile lowering the attention reads them
// without materializing the splits, in few exchange phases.
#include <algorithm>
#include <cstdint>
#include <variant>
#include <vector>

#include "mid/cases/mid_case_support.hpp"
#include "mid/cases/mid_cases.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid::tests {

namespace {

// Returns true only when the operation is an operator kind and `holds` accepts its operator. Any
// other kind yields false without calling `holds`.
bool is_operator(const MidOperation& operation, auto holds) {
  const auto* kind = std::get_if<mid_operation_kind::Operator>(&operation.kind);
  return kind != nullptr && holds(kind->op);
}

bool is_split_heads(const MidOperation& operation) {
  return is_operator(operation, [](const MidOperator& op) {
    return std::holds_alternative<mid_operator::SplitHeads>(op);
  });
}

bool is_attention(const MidOperation& operation) {
  return is_operator(operation, [](const MidOperator& op) {
    return std::holds_alternative<mid_operator::FlashAttention>(op);
  });
}

} // namespace

// Four seeded iterations each build three projections of one input, split each into heads, and
// feed all three splits only to one flash attention.
TAVIX_CASE(randomized_single_use_views_are_claimed_by_slice_consumers) {
  tavix_platform::CaseRng rng(0x6465666572726564);
  for (std::uint32_t iteration = 0; iteration < 4; ++iteration) {
    const auto heads = rng.range_inclusive<std::uint32_t>(2, 6);
    // Head width is a multiple of 16 and the token count a multiple of 64.
    const std::uint32_t head_width = 16 * rng.range_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t tokens = 64 * rng.range_inclusive<std::uint32_t>(1, 3);
    const std::uint32_t model_width = heads * head_width;
    // Because `tokens` is a multiple of 64, this is an exact block count: 192 tokens give 3 key
    // blocks. The tile count is heads × key_blocks, e.g. 6 × 3 = 18.
    const std::uint32_t key_blocks = tavix_platform::div_ceil(tokens, std::uint32_t{64});
    const auto tiles = tavix_platform::checked_cast<std::uint16_t>(heads * key_blocks);
    TAVIX_INVARIANT(tiles.has_value(), "random case {}: {} tiles", iteration, heads * key_blocks);

    graph::ComputeGraph graph;
    const graph::ValueId input = required(graph.host_input("input", {1, tokens, model_width}));
    std::vector<graph::ValueId> projections;
    std::vector<graph::ValueId> splits;
    // Index 0, 1 and 2 become the first, second and third attention operands. Each split has the
    // attention as its sole consumer.
    for (std::uint32_t index = 0; index < 3; ++index) {
      projections.push_back(required(
          graph.parameter(fmt::format("projection.{}", index), {model_width, model_width})));
      const graph::ValueId projected = required(graph.gemm(input, projections.back()));
      splits.push_back(required(graph.split_heads(projected, heads)));
    }
    const graph::ValueId output = required(graph.flash_attention(splits[0], splits[1], splits[2]));
    required(graph.set_outputs({output}));

    // The input and all three projection weights get automatic F16 formats, and conversion
    // streaming is forced to `Always` for every iteration.
    PipelineConfig config = PipelineConfig::create(*tiles).with_automatic_input(input, F16);
    for (const graph::ValueId projection : projections)
      config = std::move(config).with_automatic_input(projection, F16);
    config.conversion_streaming = ConversionStreamingPolicy::Always;

    auto planned = lower(graph, config, cost::Tavix21CostModel{});
    TAVIX_INVARIANT(planned.has_value(), "random case {}: {}", iteration,
                    tavix_platform::render(planned.error()));
    const MidGraph& lowered = *planned;

    const auto split_count =
        std::count_if(lowered.operations.begin(), lowered.operations.end(), is_split_heads);
    // All three splits must survive lowering as operations. Each one carries zero cycles of its
    // own and a deferred-output plan instead of a materialized result.
    TAVIX_INVARIANT(split_count == 3, "random case {}", iteration);
    for (const MidOperation& operation : lowered.operations) {
      if (!is_split_heads(operation))
        continue;
      TAVIX_INVARIANT(operation.estimated_cycles == 0 && operation.operator_plan &&
                          operation.operator_plan->deferred_output,
                      "random case {}", iteration);
    }
    const auto attention =
        std::find_if(lowered.operations.begin(), lowered.operations.end(), is_attention);
    TAVIX_INVARIANT(attention != lowered.operations.end() && attention->operator_plan,
                    "random case {}", iteration);
    const OperatorPlan& plan = *attention->operator_plan;
    // The attention must hold one deferred-input claim per operand, with every slot filled, so
    // each split's view is claimed rather than copied.
    TAVIX_INVARIANT(plan.deferred_inputs.size() == 3 &&
                        std::all_of(plan.deferred_inputs.begin(), plan.deferred_inputs.end(),
                                    [](const auto& claim) { return claim.has_value(); }),
                    "random case {}", iteration);
    TAVIX_INVARIANT(plan.exchange.phases >= 2, "random case {}", iteration);
    TAVIX_INVARIANT(attention->memory.exchange_row_bytes != 0, "random case {}", iteration);
    // The graph total must equal the per-operation sum, so the splits' zero cycles are what the
    // total reflects.
    TAVIX_INVARIANT(lowered.estimated_cycles == total_estimated_cycles(lowered.operations),
                    "random case {}", iteration);

    // Tile lowering reuses the same config. Only exchange phases whose provenance names the
    // attention's source operation are counted; phases without provenance are excluded.
    auto tiled = low::lower_to_tiles(lowered, config);
    TAVIX_INVARIANT(tiled.has_value(), "random case {}: {}", iteration,
                    low::to_string(tiled.error()));
    const auto attention_phases =
        std::count_if(tiled->exchange_phases.begin(), tiled->exchange_phases.end(),
                      [&](const low::ExchangePhase& phase) {
                        return phase.provenance.operation.has_value() &&
                               phase.provenance.operation == attention->source;
                      });
    // The bound grows with key blocks. For example, 128 tokens give 2 key blocks, allowing at most
    // 4 attention exchange phases.
    TAVIX_INVARIANT(static_cast<std::uint64_t>(attention_phases) <= key_blocks + 2,
                    "random case {}: {} attention exchange phases", iteration, attention_phases);
  }
}

} // namespace tavix_codegen::mid::tests
