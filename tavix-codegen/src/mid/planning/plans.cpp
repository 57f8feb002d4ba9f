// The enumeration of one operation's plans, from its four sources in their fixed order, then
// the per-plan memory fit. Every plan enters the list once, at its first place.
#include "tavix_codegen/mid/planning/plans.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "mid/planning/first_occurrences.hpp"
#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_codegen/mid/plan_contract.hpp"
#include "tavix_codegen/mid/planning/parallel_gemm.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid {

namespace {

using tavix_platform::checked_cast;
using tavix_platform::div_ceil;
using tavix_platform::saturating_cast;

// The alignment of every operand requirement the planner builds itself: head-split,
// blocked-attention and tile-local plans.
constexpr std::uint32_t PLAN_ALIGNMENT = 8;

// Copies the candidate's requirements and replaces only their output aliasing; a configured
// candidate's plan never has a deferred output.
Plan plan_of(const OperatorCandidate& candidate, OutputAliasing aliasing) {
  OperatorRequirements requirements = candidate.requirements();
  requirements.output_aliasing = std::move(aliasing);
  return Plan{.operator_ = candidate.operator_,
              .dispatch = candidate.dispatch,
              .requirements = std::move(requirements),
              .deferred_output = std::nullopt};
}

// Head-split plans: a head split produced directly in each layout blocked attention reads its
// query, key and value in, offered as a view of its input.
void append_head_split_plans(const graph::operation_kind::SplitHeads& split,
                             std::span<const TensorType> inputs, const graph::TensorShape& output,
                             std::uint16_t tile_count, std::vector<Plan>& plans) {
  // Only a single input with a rank-3 output qualifies, read as [streams, rows, last]; any other
  // shape adds no plan.
  if (inputs.size() != 1 || output.rank() != 3)
    return;
  // checked_cast yields none for dimensions above the uint16 range; such shapes add nothing, and
  // the zero-streams check keeps the division below from dividing by zero.
  const auto streams = checked_cast<std::uint16_t>(output.dimensions[0]);
  const auto rows = checked_cast<std::uint16_t>(output.dimensions[1]);
  if (!streams || !rows || *streams == 0)
    return;
  // Integer division: 10 tiles over 3 streams gives 3 tiles per stream, and more streams than
  // tiles gives 0.
  const auto tiles_per_stream = static_cast<std::uint16_t>(tile_count / *streams);
  // At most one query partition per row; with 5 rows and 3 tiles per stream, this gives 3
  // partitions.
  const std::uint16_t query_partitions = std::min(*rows, tiles_per_stream);
  // The key partitions count blocks of ATTENTION_KEY_BLOCK_ROWS rows, rounded up, and are capped
  // by the tiles per stream.
  const std::uint16_t key_partitions =
      std::min(div_ceil<std::uint16_t>(*rows, ATTENTION_KEY_BLOCK_ROWS), tiles_per_stream);

  std::vector<Layout> layouts;
  // A zero partition count skips its layouts; when both counts are zero, no head-split plan is
  // added.
  if (query_partitions != 0)
    layouts.push_back(Layout::attention_query(*streams, query_partitions));
  if (key_partitions != 0) {
    // The key layout and the block-major key/value layout share the key partition count, matching
    // the blocked-attention plan's key and value inputs.
    layouts.push_back(Layout::attention_key(*streams, key_partitions));
    layouts.push_back(Layout::attention_block_major_key_value(*streams, key_partitions));
  }
  const TensorType& input = inputs[0];
  for (Layout& layout : layouts) {
    // The input is taken in its own format, and the output keeps the input precision in the target
    // layout; the deferred output records the split as a transform of input 0 into the configured
    // number of heads.
    Plan plan{
        .operator_ = mid_operator::SplitHeads{split.options},
        .dispatch = operator_dispatch::SplitHeads{},
        .requirements =
            OperatorRequirements{
                .inputs = {OperandRequirement::create(input.format, PLAN_ALIGNMENT)},
                .output = OperandRequirement::create(
                    TensorFormat{input.format.precision, std::move(layout)}, PLAN_ALIGNMENT),
                .output_aliasing = output_aliasing::Fresh{},
                .memory_relations = {}},
        .deferred_output = DeferredOutputPlan{
            .source_input = 0,
            .transform = deferred_transform::SplitLastAxisIntoLeading{.parts = split.options.heads},
            .unfused_cycles = 0}};
    // At F8E4M3 a panel is wider than the 16 columns these layouts pad a head to.
    if (element_order_fits_shards(TensorType{output, plan.requirements.output.format}))
      detail::append_unique(plans, std::move(plan));
  }
}

// Rounds up to a multiple of ATTENTION_PANEL_COLUMNS; with a panel width of 16, 70 becomes 80 and
// 64 stays 64. A product that overflows fails the invariant instead of wrapping.
std::uint32_t padded_attention_dimension(std::uint32_t dimension) {
  const auto padded = tavix_platform::checked_mul(div_ceil(dimension, ATTENTION_PANEL_COLUMNS),
                                                  ATTENTION_PANEL_COLUMNS);
  TAVIX_INVARIANT(padded.has_value(), "attention dimension {} cannot be padded to 16", dimension);
  return *padded;
}

// Both attention products multiply in F16, accumulate in F32, and use mode Initialize and standard
// weight loads; only the inner block and output column count differ.
tile_kernel_spec::Gemm attention_product(std::uint32_t inner_block, std::uint32_t output_columns) {
  return tile_kernel_spec::Gemm{.multiply = precision::F16{},
                                .accumulate = AccumulationPrecision::F32,
                                .mode = GemmKernelMode::Initialize,
                                .weights = GemmWeightLoad::Standard,
                                .inner_block = inner_block,
                                .output_columns = output_columns};
}

// Continue lets plans() go on to its other sources, including when the attention is simply
// ineligible; NoPlanAtAll makes plans() return an empty list, dropping even the plans other
// sources would add.
enum class AttentionStep : std::uint8_t { Continue, NoPlanAtAll };

// The blocked-attention plan: a non-causal attention in the layouts the head split above produces.
// Heads over more key partitions than there are tiles cannot run at all, so that ends the
// enumeration.
AttentionStep append_blocked_attention_plan(const graph::operation_kind::FlashAttention& attention,
                                            std::span<const TensorType> inputs,
                                            std::uint16_t tile_count, std::vector<Plan>& plans) {
  // A causal attention, or any input count other than query, key and value, gets no blocked plan
  // but does not end the enumeration.
  if (attention.options.causal || inputs.size() != 3)
    return AttentionStep::Continue;
  const graph::TensorShape& query = inputs[0].shape;
  const graph::TensorShape& key = inputs[1].shape;
  const graph::TensorShape& value = inputs[2].shape;
  if (query.rank() != 3 || key.rank() != 3 || value.rank() != 3)
    return AttentionStep::Continue;
  // All three inputs must share the leading head dimension; the row counts of key and value are
  // not compared with the query's.
  if (query.dimensions[0] != key.dimensions[0] || query.dimensions[0] != value.dimensions[0])
    return AttentionStep::Continue;
  const auto heads = checked_cast<std::uint16_t>(query.dimensions[0]);
  if (!heads || *heads == 0)
    return AttentionStep::Continue;

  const std::uint32_t query_rows = query.dimensions[1];
  // saturating_cast clamps row counts above the uint16 range; with 3 heads on 16 tiles and 2 query
  // rows, this gives min(2, 5) = 2 partitions.
  const std::uint16_t query_partitions = std::min(saturating_cast<std::uint16_t>(query_rows),
                                                  static_cast<std::uint16_t>(tile_count / *heads));
  // More heads than tiles gives 0 query partitions, which falls through to the other sources
  // rather than ending the enumeration.
  if (query_partitions == 0)
    return AttentionStep::Continue;
  const std::uint16_t key_partitions =
      saturating_cast<std::uint16_t>(div_ceil(key.dimensions[1], ATTENTION_KEY_BLOCK_ROWS));
  // widening_mul keeps heads × key partitions from overflowing before the saturating cast; 4 heads
  // × 5 key partitions = 20 on 16 tiles ends the enumeration, as do zero key rows.
  if (key_partitions == 0 || saturating_cast<std::uint16_t>(
                                 tavix_platform::widening_mul(*heads, key_partitions)) > tile_count)
    return AttentionStep::NoPlanAtAll;

  // The query and value widths are padded separately: the query width becomes the inner block of
  // the query-key product, and the value width becomes the output columns of the probability-value
  // product.
  const std::uint32_t padded_query_dimension = padded_attention_dimension(query.dimensions[2]);
  const std::uint32_t padded_value_dimension = padded_attention_dimension(value.dimensions[2]);
  // Every input is required in F16 in the given layout and is materialized as dispatch slices,
  // whatever precision it arrives in.
  const auto operand = [](Layout layout) {
    return OperandRequirement::create(TensorFormat{precision::F16{}, std::move(layout)},
                                      PLAN_ALIGNMENT)
        .with_materialization(OperandMaterialization::DispatchSlices);
  };
  // Each query block gets the row count rounded up, so 100 rows over 16 partitions gives blocks of
  // 7; the output is F32 in the query partitioning.
  Plan plan{
      .operator_ = mid_operator::FlashAttention{.options = attention.options,
                                                .accumulate = AccumulationPrecision::F32},
      .dispatch =
          operator_dispatch::BlockedAttention{
              .query_key = attention_product(padded_query_dimension, ATTENTION_KEY_BLOCK_ROWS),
              .probability_value =
                  attention_product(ATTENTION_KEY_BLOCK_ROWS, padded_value_dimension),
              .query_block_rows = div_ceil<std::uint32_t>(query_rows, query_partitions),
              .key_block_rows = ATTENTION_KEY_BLOCK_ROWS,
              .padded_query_dimension = padded_query_dimension,
              .padded_value_dimension = padded_value_dimension},
      .requirements =
          OperatorRequirements{
              .inputs = {operand(Layout::attention_query(*heads, query_partitions)),
                         operand(Layout::attention_key(*heads, key_partitions)),
                         operand(Layout::attention_block_major_key_value(*heads, key_partitions))},
              .output = OperandRequirement::create(
                  TensorFormat{precision::F32{},
                               Layout::attention_output(*heads, query_partitions)},
                  PLAN_ALIGNMENT),
              .output_aliasing = output_aliasing::Fresh{},
              .memory_relations = {}},
      .deferred_output = std::nullopt};
  // append_unique skips the plan when an equal one is already listed.
  detail::append_unique(plans, std::move(plan));
  return AttentionStep::Continue;
}

// True only for a pointwise dispatch with tile-local input mapping; every other dispatch kind
// gives false.
bool is_tile_local_pointwise(const OperatorCandidate& candidate) {
  const auto* pointwise = std::get_if<operator_dispatch::Pointwise>(&candidate.dispatch);
  return pointwise != nullptr && pointwise->input_mapping == PointwiseInputMapping::TileLocal;
}

// Only an exact PreserveInputLayout on input 0 counts; PreserveInputTiling, or any other index,
// does not.
bool preserves_layout_of_input_zero(const OperatorCandidate& candidate) {
  return candidate.format_policy ==
         OperatorFormatPolicy{operator_format_policy::PreserveInputLayout{0}};
}

// How a candidate's output tile count splits the input's elements: the grain, and the number of
// tile boundaries that fall inside a row of the last axis.
struct LinearSplit {
  std::uint64_t splits = 0;
  std::uint32_t grain = 0;
  // Points into config.operator_candidates, so it is valid only while that list lives unchanged.
  const OperatorCandidate* candidate = nullptr;
};

// The grain is the input alignment in elements, rounded up: an alignment of 8 bytes at 2-byte
// elements gives 4.
std::optional<LinearSplit> linear_split(const OperatorCandidate& candidate, const TensorType& input,
                                        const graph::TensorShape& output) {
  const std::uint64_t elements = output.elements();
  const std::uint64_t element_bytes = precision::bytes(input.format.precision);
  const auto grain = checked_cast<std::uint32_t>(
      div_ceil<std::uint64_t>(candidate.inputs[0].alignment, element_bytes));
  // The element count must be a whole number of grains, and the output must have at least one axis
  // to take a row width from.
  if (!grain || *grain == 0 || elements % *grain != 0 || output.rank() == 0)
    return std::nullopt;
  const std::uint64_t tiles = candidate.output.format.layout.tiling.tile_count;
  const std::uint64_t width = output.dimensions.back();
  const std::uint64_t grains = elements / *grain;
  // Its linear layouts would give some tile no grain, which no layout validation accepts.
  if (tiles == 0 || grains < tiles)
    return std::nullopt;
  LinearSplit split{.splits = 0, .grain = *grain, .candidate = &candidate};
  // Boundary t lies at the first grain of tile t, scaled to elements; it counts as a split when it
  // is not a multiple of the row width, so with width 4 an offset of 6 counts and 8 does not.
  for (std::uint64_t tile = 1; tile < tiles; ++tile) {
    const std::uint64_t offset = tavix_platform::balanced_share(grains, tiles, tile).first * *grain;
    // With width 0, every nonzero offset counts, which also avoids a modulo by zero.
    const bool inside_row = width == 0 ? offset != 0 : offset % width != 0;
    if (inside_row)
      ++split.splits;
  }
  return split;
}

// The tile-local plans' layouts are the planner's own: they meet the contract here, as a
// configured candidate's meet it in `supports`.
bool meets_plan_contract(const Plan& plan, std::span<const TensorType> inputs,
                         const graph::TensorShape& output) {
  // A trial plan with an empty exchange footprint and one empty deferred-input slot per input,
  // built only so that validate can be applied.
  const OperatorPlan trial{
      .operator_ = plan.operator_,
      .dispatch = plan.dispatch,
      .requirements = plan.requirements,
      .exchange = cost::ExchangeFootprint{},
      .deferred_output = std::nullopt,
      .deferred_inputs = std::vector<std::optional<DeferredInputPlan>>(inputs.size(), std::nullopt),
  };
  // The actual operands are recast into the plan's required formats; the contract holds when
  // validate returns a value.
  const OperandTypes planned = operands_in_required_formats(plan.requirements, inputs, output);
  return trial.validate(planned.inputs, planned.output).has_value();
}

// Tile-local plans: a one-input operation that keeps its shape runs on a linear split of the
// elements, input and output split alike, for every tile count no other count beats in tiles and
// splits.
void append_tile_local_plans(const graph::OperationKind& kind, std::span<const TensorType> inputs,
                             const graph::TensorShape& output, const PipelineConfig& config,
                             std::vector<Plan>& plans) {
  // Requires exactly one input whose shape equals the output; the Always conversion-streaming
  // policy disables these plans entirely.
  if (inputs.size() != 1 || inputs[0].shape != output ||
      config.conversion_streaming == ConversionStreamingPolicy::Always)
    return;
  const TensorType& input = inputs[0];

  // Keyed by tile count; try_emplace keeps the first qualifying candidate in configuration order
  // for each count and ignores later ones.
  std::map<std::uint16_t, LinearSplit> flat_candidates;
  for (const OperatorCandidate& candidate : config.operator_candidates) {
    if (!operator_matches(kind, candidate.operator_) || candidate.inputs.size() != 1 ||
        !preserves_layout_of_input_zero(candidate) || !is_tile_local_pointwise(candidate) ||
        candidate.inputs[0].format.precision != input.format.precision)
      continue;
    if (const auto split = linear_split(candidate, input, output))
      flat_candidates.try_emplace(candidate.output.format.layout.tiling.tile_count, *split);
  }

  // More tiles are better, fewer splits are better.
  const auto dominated = [&](std::uint16_t tiles, const LinearSplit& split) {
    // Pareto dominance: {4 tiles, 2 splits} loses to {8, 1}, while {8, 3} and {4, 0} both survive.
    // An entry never dominates itself, because one comparison must be strict.
    return std::any_of(flat_candidates.begin(), flat_candidates.end(), [&](const auto& other) {
      return other.first >= tiles && other.second.splits <= split.splits &&
             (other.first > tiles || other.second.splits < split.splits);
    });
  };
  for (const auto& [tiles, split] : flat_candidates) {
    if (dominated(tiles, split))
      continue;
    // Two layouts for each surviving count: the input's own layout with retained order and linear
    // ownership, and a plain logical linear one. Input and output share one requirement, and the
    // output may alias input 0.
    for (Layout layout :
         {input.format.layout.with_retained_order_linear_ownership(tiles, split.grain),
          Layout::logical_linear(tiles, split.grain)}) {
      const OperandRequirement requirement = OperandRequirement::create(
          TensorFormat{input.format.precision, std::move(layout)}, PLAN_ALIGNMENT);
      Plan plan{.operator_ = split.candidate->operator_,
                .dispatch = split.candidate->dispatch,
                .requirements =
                    OperatorRequirements{.inputs = {requirement},
                                         .output = requirement,
                                         .output_aliasing = output_aliasing::MayAliasInputs{{0}},
                                         .memory_relations = {}},
                .deferred_output = std::nullopt};
      // An input keeps its order only where that order stores the runs.
      if (meets_plan_contract(plan, inputs, output))
        detail::append_unique(plans, std::move(plan));
    }
  }
}

// The candidate with its format policy applied to the actual input formats, or none when the
// inputs do not allow it.
std::optional<OperatorCandidate> adjusted_to_inputs(const OperatorCandidate& candidate,
                                                    std::span<const TensorType> inputs) {
  // A concrete candidate passes unchanged, without looking at the inputs.
  if (std::holds_alternative<operator_format_policy::Concrete>(candidate.format_policy))
    return candidate;
  const bool tiling_only =
      std::holds_alternative<operator_format_policy::PreserveInputTiling>(candidate.format_policy);
  // Any policy other than Concrete and PreserveInputTiling is read as PreserveInputLayout.
  const std::uint16_t index =
      tiling_only
          ? std::get<operator_format_policy::PreserveInputTiling>(candidate.format_policy).input
          : std::get<operator_format_policy::PreserveInputLayout>(candidate.format_policy).input;
  // The preserved index must exist both among the actual inputs and among the candidate's inputs.
  if (index >= inputs.size() || index >= candidate.inputs.size())
    return std::nullopt;
  const TensorFormat& input = inputs[index].format;
  const TensorFormat& required = candidate.inputs[index].format;
  // The actual input, the required input and the candidate output must all share one precision; a
  // layout mismatch is adopted rather than rejected.
  if (input.precision != required.precision ||
      candidate.output.format.precision != required.precision)
    return std::nullopt;
  // Tiling-only preservation copies just the tiling, so the element order must already agree.
  if (tiling_only && input.layout.order != required.layout.order)
    return std::nullopt;

  // The preserved input takes the actual layout; the output takes either its tiling only or the
  // whole layout.
  OperatorCandidate adjusted = candidate;
  adjusted.inputs[index].format.layout = input.layout;
  if (tiling_only)
    adjusted.output.format.layout.tiling = input.layout.tiling;
  else
    adjusted.output.format.layout = input.layout;
  return adjusted;
}

// Configured-candidate plans: every matching candidate, adapted to the inputs, with its parallel-
// reduction grids and parameter-storage variants, wherever the candidate supports the inputs.
void append_configured_plans(const graph::OperationKind& kind, std::span<const TensorType> inputs,
                             const std::vector<bool>& parameter_inputs,
                             const graph::TensorShape& output, const PipelineConfig& config,
                             const cost::MemoizedCostModel& costs,
                             bool distributed_result_is_useful, std::vector<Plan>& plans) {
  for (const OperatorCandidate& configured : config.operator_candidates) {
    if (!operator_matches(kind, configured.operator_))
      continue;
    std::optional<OperatorCandidate> adjusted = adjusted_to_inputs(configured, inputs);
    if (!adjusted)
      continue;
    // The adjusted candidate is placed ahead of its parallel-reduction variants, so that it takes
    // the earlier place in the plan list.
    std::vector<OperatorCandidate> variants = parallel_reduction_candidates(
        *adjusted, inputs, output, config, costs, distributed_result_is_useful);
    variants.insert(variants.begin(), std::move(*adjusted));

    // Later parameter indices also start from the variants added for earlier ones.
    for (std::uint64_t input_index = 0; input_index < parameter_inputs.size(); ++input_index) {
      if (!parameter_inputs[input_index])
        continue;
      // Additions are gathered apart because pushing into variants while looping over it would
      // invalidate the loop; duplicates of variants, or of earlier additions, are skipped.
      std::vector<OperatorCandidate> additions;
      for (const OperatorCandidate& variant : variants)
        for (OperatorCandidate& addition :
             independent_parameter_storage(variant, inputs, input_index, config))
          if (!detail::contains(variants, addition))
            detail::append_unique(additions, std::move(addition));
      for (OperatorCandidate& addition : additions)
        variants.push_back(std::move(addition));
    }

    // Only variants that support the actual inputs and output become plans, with output aliasing
    // resolved against those inputs.
    for (const OperatorCandidate& variant : variants)
      if (variant.supports(inputs, output))
        detail::append_unique(plans,
                              plan_of(variant, resolved_output_aliasing(variant, inputs, output)));
  }
}

} // namespace

// Sources run in a fixed order: head split, blocked attention, tile-local, then configured
// candidates; append_unique keeps each plan at its first place.
std::vector<Plan> plans(const graph::Operation& operation, std::span<const TensorType> inputs,
                        const std::vector<bool>& parameter_inputs, const graph::TensorShape& output,
                        const PipelineConfig& config, const cost::MemoizedCostModel& costs,
                        bool distributed_result_is_useful) {
  std::vector<Plan> plans;
  if (const auto* split = std::get_if<graph::operation_kind::SplitHeads>(&operation.kind))
    append_head_split_plans(*split, inputs, output, config.tile_count, plans);
  if (const auto* attention = std::get_if<graph::operation_kind::FlashAttention>(&operation.kind))
    if (append_blocked_attention_plan(*attention, inputs, config.tile_count, plans) ==
        AttentionStep::NoPlanAtAll)
      return {};
  append_tile_local_plans(operation.kind, inputs, output, config, plans);
  append_configured_plans(operation.kind, inputs, parameter_inputs, output, config, costs,
                          distributed_result_is_useful, plans);
  // Memory fit is checked last, and erase_if keeps the survivors in their order; the result may be
  // empty.
  std::erase_if(plans, [&](const Plan& plan) {
    return !plan_fits_operator_memory(plan, inputs, output, config);
  });
  return plans;
}

} // namespace tavix_codegen::mid
