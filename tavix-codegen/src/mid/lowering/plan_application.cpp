// Applying one operator plan to one beam branch, and the format conversions it inserts. Runs on
// the search's worker threads, each call on its own copy of a branch; the rearrangement cache of
// the memoizing model is the only thing the calls share.
#include "tavix_codegen/mid/lowering/plan_application.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "log_targets.hpp"
#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_codegen/estimate/memory_estimate.hpp"
#include "tavix_codegen/estimate/region_peak.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/graph/operation.hpp"
#include "tavix_codegen/mid/lowering/beam.hpp"
#include "tavix_codegen/mid/lowering/beam_pruning.hpp"
#include "tavix_codegen/mid/lowering/lowering_state.hpp"
#include "tavix_codegen/mid/plan_contract.hpp"
#include "tavix_codegen/mid/planning/plans.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::mid {

namespace {

// Every conversion's input and output requirement uses this alignment.
constexpr std::uint32_t CONVERSION_ALIGNMENT = 8;

// A conversion is streamed when its output is materialized as dispatch slices rather than
// completely.
bool is_streamed(const MidOperation& operation) {
  return operation.conversion_plan && operation.conversion_plan->output.materialization ==
                                          OperandMaterialization::DispatchSlices;
}

// The operation that produced `value` and offers it as a view, with the input it is a view of.
struct DeferredProducer {
  // Points into the producer's operator plan inside the searched list, so it is valid only while
  // that list is unchanged.
  const DeferredOutputPlan* offer;
  // The producer's input that `source_input` selects, which the view is taken from.
  MidValueId source;
};

// Searches the whole list for the operation whose single result is `value`, so producers with
// several results never match. Returns nothing when there is no offer or when the offer names an
// input position the producer lacks.
std::optional<DeferredProducer> deferred_producer(MidValueId value,
                                                  const OperationList& operations) {
  const auto producer =
      std::find_if(operations.begin(), operations.end(), [&](const MidOperation& operation) {
        return operation.results.size() == 1 && operation.results.front() == value;
      });
  if (producer == operations.end() || !producer->operator_plan ||
      !producer->operator_plan->deferred_output)
    return std::nullopt;
  const DeferredOutputPlan& offer = *producer->operator_plan->deferred_output;
  if (offer.source_input >= producer->inputs.size())
    return std::nullopt;
  return DeferredProducer{&offer, producer->inputs[offer.source_input]};
}

// Whether `bound` reaches `converted` unconverted or through one streamed conversion, the only
// ways a consumer can read a deferred view slice by slice.
bool reads_view_directly(MidValueId bound, MidValueId converted, const OperationList& operations) {
  // The unconverted case needs no search. Otherwise the only accepted link is a single-input,
  // single-result streamed conversion from `bound` to `converted`.
  if (bound == converted)
    return true;
  return std::any_of(operations.begin(), operations.end(), [&](const MidOperation& operation) {
    return operation.inputs.size() == 1 && operation.inputs.front() == bound &&
           operation.results.size() == 1 && operation.results.front() == converted &&
           is_streamed(operation);
  });
}

std::vector<Layout> layouts_of(std::span<const TensorType> types) {
  std::vector<Layout> layouts;
  layouts.reserve(types.size());
  for (const TensorType& type : types)
    layouts.push_back(type.format.layout);
  return layouts;
}

// Whether storage holds the tensor in its format: the element order stores every piece its
// tiling cuts, and block-major blocks are whole row groups of the matrix unit at the precision.
bool format_stores(const TensorType& type) {
  // A layout whose element order does not fit its shards is rejected before the block check.
  if (!element_order_fits_shards(type))
    return false;
  const auto* block_major = std::get_if<element_order::BlockMajor>(&type.format.layout.order);
  if (block_major == nullptr)
    return true;
  // The row block is read from whichever block-order alternative is held. If the precision's panel
  // micro dimension were 8, a row block of 16 would pass and one of 12 would fail.
  const std::uint32_t row_block = std::visit(
      [](const auto& blocks) -> std::uint32_t { return blocks.row_block; }, block_major->order);
  return row_block % precision::panel_micro_dimension(type.format.precision) == 0;
}

TensorType with_format(const TensorType& type, const Precision& precision, const Layout& layout) {
  return TensorType{type.shape, TensorFormat{precision, layout}};
}

// Appends a local cast whose result is derived from `value`, sharing its origin and storage group.
// The layout is kept. The cycles come from the cost model for the old type at the new precision.
template <typename Operations>
MidValueId cast_precision(MidValueId value, const Precision& precision, graph::OperationId source,
                          const cost::MemoizedCostModel& costs, LoweringState& state,
                          Operations& operations) {
  const TensorType old_type = state.get(value).tensor_type;
  TensorType new_type = old_type;
  new_type.format.precision = precision;
  const MidValueId result = state.derived_value(value, new_type);
  operations.push_back(MidOperation{
      .source = source,
      .inputs = {value},
      .results = {result},
      .kind = mid_operation_kind::CastPrecision{old_type.format.precision, precision},
      .operator_plan = std::nullopt,
      .conversion_plan =
          ConversionPlan{.kernel = tile_kernel_spec::Cast{old_type.format.precision, precision},
                         .input = OperandRequirement::create(old_type.format, CONVERSION_ALIGNMENT),
                         .output =
                             OperandRequirement::create(new_type.format, CONVERSION_ALIGNMENT),
                         .strategy = ConversionStrategy::LocalKernel},
      .estimated_cycles = costs.cast_cycles(old_type, precision),
      .memory = estimate::conversion_memory_estimate(old_type, new_type),
  });
  return result;
}

// Appends a rearrangement at the value's current precision. The strategy comes from the two
// layouts, and the price at the new type decides both the cycles and any exchange bytes.
template <typename Operations>
MidValueId rearrange(MidValueId value, const Layout& layout, OperandMaterialization materialization,
                     graph::OperationId source, const cost::MemoizedCostModel& costs,
                     LoweringState& state, Operations& operations) {
  const TensorType old_type = state.get(value).tensor_type;
  TensorType new_type = old_type;
  new_type.format.layout = layout;
  const MidValueId result = state.derived_value(value, new_type);
  const Layout& from = old_type.format.layout;
  const ConversionStrategy strategy = layout_conversion_strategy(from, layout);
  const cost::RearrangementCost price =
      costs.rearrangement_cost(new_type.shape, new_type.format.precision, strategy, from, layout);
  MidOperation rearrangement{
      .source = source,
      .inputs = {value},
      .results = {result},
      .kind = mid_operation_kind::Rearrange{from, layout},
      .operator_plan = std::nullopt,
      .conversion_plan =
          ConversionPlan{.kernel = tile_kernel_spec::Rearrange{from, layout},
                         .input = OperandRequirement::create(old_type.format, CONVERSION_ALIGNMENT),
                         .output = OperandRequirement::create(new_type.format, CONVERSION_ALIGNMENT)
                                       .with_materialization(materialization),
                         .strategy = strategy},
      .estimated_cycles = price.cycles,
      .memory = estimate::conversion_memory_estimate(old_type, new_type),
  };
  // Only data that changes tiles needs an exchange program; a new order or memory class alone
  // is converted in place on each tile.
  if (from.tiling != layout.tiling)
    rearrangement.memory.exchange_row_bytes = price.exchange_row_bytes;
  // The result is returned after the push, so callers chain further conversions onto it.
  operations.push_back(std::move(rearrangement));
  return result;
}

// A cast keeps its input's layout, which may hold the narrower elements in pieces that are not
// whole panels or blocks at the target precision. Then the layout changes first, at the input's
// precision, where both ends store the value.
bool rearranges_before_casting(const TensorType& type, const TensorFormat& target) {
  return type.format.precision != target.precision && type.format.layout != target.layout &&
         !format_stores(with_format(type, target.precision, type.format.layout)) &&
         format_stores(with_format(type, type.format.precision, target.layout)) &&
         format_stores(with_format(type, target.precision, target.layout));
}

// Returns the value in `target`, appending zero, one or two conversions. It may also fix an
// automatic input's layout in `state` as a side effect.
template <typename Operations>
MidValueId ensure_format_in(MidValueId value, TensorFormat target,
                            OperandMaterialization materialization, graph::OperationId source,
                            const cost::MemoizedCostModel& costs, LoweringState& state,
                            Operations& operations) {
  // An automatic input takes the consumer's layout in place; only a precision change remains.
  // Where its own precision cannot be stored in that layout it keeps the one it has instead and
  // is converted like any other value.
  if (state.automatic_inputs.contains(value) &&
      automatic_input_keeps_layout(state.get(value).tensor_type, target)) {
    const Layout layout = state.get(value).tensor_type.format.layout;
    (void)state.retarget_automatic_input(value, layout);
  } else if (state.retarget_automatic_input(value, target.layout) &&
             state.get(value).tensor_type.format.precision == target.precision) {
    return value;
  }

  // The rearrangement feeds the cast whole, so only a last rearrangement can be streamed.
  if (rearranges_before_casting(state.get(value).tensor_type, target)) {
    // The first rearrangement is always complete, because the cast reads the whole tensor.
    value = rearrange(value, target.layout, OperandMaterialization::Complete, source, costs, state,
                      operations);
    return cast_precision(value, target.precision, source, costs, state, operations);
  }
  // In the usual order the cast comes first, so that the rearrangement is last and can take the
  // requested materialization.
  if (state.get(value).tensor_type.format.precision != target.precision)
    value = cast_precision(value, target.precision, source, costs, state, operations);
  if (state.get(value).tensor_type.format.layout != target.layout)
    value = rearrange(value, target.layout, materialization, source, costs, state, operations);
  return value;
}

} // namespace

// True only when the precision changes and the input's current precision cannot be stored in the
// target layout.
bool automatic_input_keeps_layout(const TensorType& type, const TensorFormat& target) {
  return type.format.precision != target.precision &&
         !format_stores(with_format(type, type.format.precision, target.layout));
}

// Both overloads forward to the same template for the two operation containers.
MidValueId ensure_format(MidValueId value, TensorFormat target,
                         OperandMaterialization materialization, graph::OperationId source,
                         const cost::MemoizedCostModel& costs, LoweringState& state,
                         std::vector<MidOperation>& operations) {
  return ensure_format_in(value, std::move(target), materialization, source, costs, state,
                          operations);
}

MidValueId ensure_format(MidValueId value, TensorFormat target,
                         OperandMaterialization materialization, graph::OperationId source,
                         const cost::MemoizedCostModel& costs, LoweringState& state,
                         OperationList& operations) {
  return ensure_format_in(value, std::move(target), materialization, source, costs, state,
                          operations);
}

// Converts each input to its plan requirement and creates the result value. It prices the
// operator, including any fused deferred inputs, and appends the operator. Finally it rebinds the
// graph result to the new value. The plan must have one requirement per input.
void apply_selected_plan(const graph::Operation& operation, graph::TensorShape output_shape,
                         Plan plan, const std::vector<bool>& single_use_inputs,
                         const cost::MemoizedCostModel& costs,
                         std::map<graph::ValueId, MidValueId>& values, LoweringState& state,
                         OperationList& operations) {
  TAVIX_INVARIANT(plan.requirements.inputs.size() == operation.inputs.size(),
                  "operation {} has {} inputs but its plan {} requirements", operation.id,
                  operation.inputs.size(), plan.requirements.inputs.size());
  TAVIX_INVARIANT(!operation.results.empty(), "operation {} has no result", operation.id);

  std::vector<MidValueId> bound_ids;
  std::vector<MidValueId> converted_ids;
  std::vector<TensorType> source_types;
  for (std::uint64_t index = 0; index < operation.inputs.size(); ++index) {
    const auto binding = values.find(operation.inputs[index]);
    TAVIX_INVARIANT(binding != values.end(), "input {} of operation {} is not bound",
                    operation.inputs[index], operation.id);
    const OperandRequirement& requirement = plan.requirements.inputs[index];
    // The list length before conversion shows whether `ensure_format` appended anything.
    const std::uint64_t before = operations.size();
    const MidValueId converted =
        ensure_format(binding->second, requirement.format, requirement.materialization,
                      operation.id, costs, state, operations);
    MidValueId source_value = converted;
    // A streamed conversion is paid by the operator as it dispatches the slices.
    if (operations.size() > before && is_streamed(operations.back())) {
      // The streamed conversion's estimate is zeroed, and its input becomes the source type, so
      // the transition cost sees the type from before streaming.
      operations.edit_back().estimated_cycles = 0;
      source_value = operations.back().inputs.front();
    }
    // The unconverted binding is kept, because the deferred checks trace from it to the converted
    // value.
    bound_ids.push_back(binding->second);
    converted_ids.push_back(converted);
    source_types.push_back(state.get(source_value).tensor_type);
  }

  // The result is created after all conversions, so its id comes after theirs.
  const MidValueId result =
      state.value(operation.results.front(),
                  TensorType{std::move(output_shape), plan.requirements.output.format});
  std::vector<TensorType> converted_types;
  converted_types.reserve(converted_ids.size());
  for (const MidValueId id : converted_ids)
    converted_types.push_back(state.get(id).tensor_type);
  const TensorType& result_type = state.get(result).tensor_type;

  // The transition cycles compare each source type with its converted type and the result type,
  // under the plan's operator and dispatch.
  std::uint64_t cycles = costs.operator_transition_cycles(
      plan.operator_, plan.dispatch, plan.requirements, source_types, converted_types, result_type);

  // There is one slot per input, and an empty slot means that input is not fused.
  std::vector<std::optional<DeferredInputPlan>> deferred_inputs(converted_ids.size());
  for (std::uint64_t index = 0; index < converted_ids.size(); ++index) {
    const MidValueId bound = bound_ids[index];
    // A single-use list shorter than the inputs counts the missing positions as not single-use.
    const bool single_use = index < single_use_inputs.size() && single_use_inputs[index];
    // Fusion needs a single-use input read as dispatch slices, directly or through one streamed
    // conversion.
    if (!single_use ||
        plan.requirements.inputs[index].materialization != OperandMaterialization::DispatchSlices ||
        !reads_view_directly(bound, converted_ids[index], operations))
      continue;
    const std::optional<DeferredProducer> producer = deferred_producer(bound, operations);
    if (!producer)
      continue;
    // The fused cost is priced from the producer's source, the view, the converted type and the
    // dispatch. The view's unfused cycles are passed to it.
    const std::uint64_t fused = costs.deferred_input_cycles(
        producer->offer->transform, state.get(producer->source).tensor_type,
        state.get(bound).tensor_type, converted_types[index], plan.dispatch,
        producer->offer->unfused_cycles);
    cycles = tavix_platform::saturating_add(cycles, fused);
    // Recording the bound value as the producer is what makes the view claimed in
    // `deferred_claims`.
    deferred_inputs[index] = DeferredInputPlan{
        .producer = bound, .source = producer->source, .transform = producer->offer->transform};
  }

  TAVIX_LOG(Trace, LOG_TARGET, "costed operator plan",
            tavix_platform::log::field("source", operation.id.index),
            tavix_platform::log::field("cycles", cycles),
            tavix_platform::log::field("dispatch", plan.dispatch),
            tavix_platform::log::field("input_layouts", layouts_of(converted_types)),
            tavix_platform::log::field("output_layout", result_type.format.layout));

  // The exchange footprint and the memory estimate are computed before the plan's fields are moved
  // into the operation.
  cost::ExchangeFootprint exchange = costs.operator_exchange_footprint(
      plan.operator_, plan.dispatch, plan.requirements, converted_types, result_type);
  MemoryEstimate memory = estimate::operator_memory_estimate(plan.dispatch, plan.requirements,
                                                             converted_types, result_type);
  memory.exchange_row_bytes = exchange.estimated_row_bytes();

  // A view costs nothing until the search gives an unclaimed one its cost back.
  if (plan.deferred_output) {
    // The full price is kept in the offer, so pruning and `restore_unclaimed_deferred_costs` can
    // charge it back.
    plan.deferred_output->unfused_cycles = cycles;
    cycles = 0;
  }

  operations.push_back(MidOperation{
      .source = operation.id,
      .inputs = std::move(converted_ids),
      .results = {result},
      .kind = mid_operation_kind::Operator{plan.operator_},
      .operator_plan = OperatorPlan{.operator_ = std::move(plan.operator_),
                                    .dispatch = std::move(plan.dispatch),
                                    .requirements = std::move(plan.requirements),
                                    .exchange = exchange,
                                    .deferred_output = plan.deferred_output,
                                    .deferred_inputs = std::move(deferred_inputs)},
      .conversion_plan = std::nullopt,
      .estimated_cycles = cycles,
      .memory = memory,
  });
  // The inputs stay bound to their unconverted values: a later consumer converts afresh.
  values.insert_or_assign(operation.results.front(), result);
}

// Lists the rearrangements `ensure_format` would insert for this plan, with their precision and
// strategy, without changing any state. Casts are not listed.
void planned_rearrangements(const graph::Operation& operation, const Plan& plan,
                            const std::map<graph::ValueId, MidValueId>& values,
                            const LoweringState& state,
                            std::vector<cost::RearrangementKey>& rearrangements) {
  // The layouts automatic inputs take from their first reading, as `ensure_format` fixes them.
  std::map<MidValueId, Layout> fixed;
  // Only the positions that both the operation and the plan cover are visited.
  const std::uint64_t inputs = std::min(operation.inputs.size(), plan.requirements.inputs.size());
  for (std::uint64_t index = 0; index < inputs; ++index) {
    const auto binding = values.find(operation.inputs[index]);
    if (binding == values.end())
      continue;
    const MidValueId value = binding->second;
    const TensorType& type = state.get(value).tensor_type;
    const TensorFormat& target = plan.requirements.inputs[index].format;
    auto fixed_layout = fixed.find(value);
    // At the first reading of an automatic input, if the input takes the target layout, it needs
    // no rearrangement and later readings start from that layout. Otherwise its own layout is
    // fixed.
    if (fixed_layout == fixed.end() && state.automatic_inputs.contains(value)) {
      if (!automatic_input_keeps_layout(type, target)) {
        fixed.emplace(value, target.layout);
        continue;
      }
      fixed_layout = fixed.emplace(value, type.format.layout).first;
    }
    // A value fixed by an earlier reading starts from its fixed layout, and any other value from
    // its stored layout.
    const Layout& from = fixed_layout == fixed.end() ? type.format.layout : fixed_layout->second;
    if (from != target.layout)
      rearrangements.push_back(cost::RearrangementKey{
          .shape = type.shape,
          .precision =
              rearranges_before_casting(with_format(type, type.format.precision, from), target)
                  ? type.format.precision
                  : target.precision,
          .strategy = layout_conversion_strategy(from, target.layout),
          .from = from,
          .to = target.layout,
      });
  }
}

// The live values are the required outputs plus every graph input of the source operations after
// `operation_index`, mapped through the branch's bindings. Origins the branch has not bound are
// dropped.
MemoryPeaks
beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> initial,
                 std::span<const graph::Operation> source, std::uint64_t operation_index,
                 std::span<const graph::ValueId> required_outputs, const graph::ComputeGraph& graph,
                 const std::map<graph::ValueId, std::uint32_t>& allocation_multiplicity) {
  std::set<graph::ValueId> live_origins(required_outputs.begin(), required_outputs.end());
  for (std::uint64_t later = operation_index + 1; later < source.size(); ++later)
    for (const graph::ValueId input : operation_graph_inputs(source[later], graph))
      live_origins.insert(input);

  std::vector<MidValueId> live;
  for (const graph::ValueId origin : live_origins)
    if (const auto bound = branch.values.find(origin); bound != branch.values.end())
      live.push_back(bound->second);

  // Each mid value takes the allocation count of its graph origin. Values whose origin has no
  // count are left out.
  std::map<MidValueId, std::uint32_t> multiplicity;
  if (!allocation_multiplicity.empty())
    for (const MidValue& value : branch.state.values)
      if (const auto copies = allocation_multiplicity.find(value.origin);
          copies != allocation_multiplicity.end())
        multiplicity.emplace(value.id, copies->second);

  return estimate::region_peak_memory_with_multiplicity(initial, branch.operations, live,
                                                        branch.state.values, multiplicity);
}

// Converts a missing binding into an unknown-value error instead of an invariant failure.
[[nodiscard]] std::expected<MidValueId, LoweringError>
lookup(const std::map<graph::ValueId, MidValueId>& values, graph::ValueId value) {
  const auto bound = values.find(value);
  if (bound == values.end())
    return std::unexpected(lowering_error::UnknownValue{value});
  return bound->second;
}

} // namespace tavix_codegen::mid
