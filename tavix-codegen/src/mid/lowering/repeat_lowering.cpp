// Repeat lowering: the body's arguments stand for the outer values in their storage groups, the
// body is planned by the plan search under the constraint that carried values end where they
// started, and the conversions the chosen body still needs are made explicit around it.
#include "tavix_codegen/mid/lowering/repeat_lowering.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_codegen/estimate/region_peak.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/graph/operation.hpp"
#include "tavix_codegen/mid/lowering/beam.hpp"
#include "tavix_codegen/mid/lowering/lowering_state.hpp"
#include "tavix_codegen/mid/lowering/plan_application.hpp"
#include "tavix_codegen/mid/lowering/plan_search.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {

namespace {

using Bindings = std::map<graph::ValueId, MidValueId>;

// One iterated sequence's mid values, now one storage group.
struct IteratedSequence {
  // The members' mid values in sequence order; the first one decides the body argument's tensor
  // type and storage group.
  std::vector<MidValueId> values;
  // True only when every member is in state.parameter_values, so a sequence that mixes parameter
  // and non-parameter members counts as not a parameter.
  bool parameter = false;
  // True only when every member is in state.automatic_inputs; the body argument for the sequence
  // inherits this flag.
  bool automatic = false;
};

// Looks up sequence repeat.iterated_inputs[position] in the graph and resolves each member through
// the bindings. An unbound member returns that lookup's LoweringError. All members are then moved
// into the first member's storage group, and the two flags are computed over the whole sequence.
[[nodiscard]] std::expected<IteratedSequence, LoweringError>
iterated_sequence(const graph::Repeat& repeat, std::uint64_t position, const Bindings& values,
                  const graph::ComputeGraph& graph, LoweringState& state) {
  const graph::ValueSequenceId id = repeat.iterated_inputs[position];
  TAVIX_INVARIANT(id.index < graph.sequences().size(), "repeat iterates unknown sequence {}", id);
  const graph::ValueSequence& sequence = graph.sequences()[id.index];
  // An empty sequence is refused because front() is read just below, and the caller types the body
  // argument from that first member.
  TAVIX_INVARIANT(!sequence.values.empty(), "repeat iterates empty sequence {}", id);
  IteratedSequence iterated;
  for (const graph::ValueId value : sequence.values)
    iterated.values.push_back(TAVIX_TRY(lookup(values, value)));
  // Every iteration's value takes the same place in memory. Values derived from a member before
  // this point keep the group they were given.
  const MidValueId group = state.get(iterated.values.front()).storage_group;
  // Only members in a different group are edited; members already in the group are left as they
  // are.
  for (const MidValueId value : iterated.values)
    if (state.get(value).storage_group != group)
      state.values.edit(value.index()).storage_group = group;
  iterated.parameter =
      std::all_of(iterated.values.begin(), iterated.values.end(),
                  [&](MidValueId value) { return state.parameter_values.contains(value); });
  iterated.automatic =
      std::all_of(iterated.values.begin(), iterated.values.end(),
                  [&](MidValueId value) { return state.automatic_inputs.contains(value); });
  return iterated;
}

const TensorFormat& format_of(const LoweringState& state, MidValueId value) {
  return state.get(value).tensor_type.format;
}

// Resident standard bytes are the body's standard peak minus its exchange rows, saturating at
// zero; interleaved bytes pass through unchanged. For example, a standard peak of 10000, 2000
// exchange rows and interleaved 4096 give live = peak = {8000, 4096}. The exchange bytes are
// reported separately as the summed body figure.
MemoryEstimate repeat_memory(const MemoryPeaks& body_peak, std::uint64_t body_exchange_rows) {
  const MemoryUsage resident{
      .standard = tavix_platform::saturating_sub(body_peak.standard, body_peak.exchange_rows),
      .interleaved = body_peak.interleaved};
  return MemoryEstimate{.live = resident,
                        .temporary = {},
                        .peak = resident,
                        .exchange_row_bytes = body_exchange_rows,
                        .maximum_standard_temporary_allocation = 0};
}

} // namespace

// Lowers one repeat. It binds body arguments to the outer values, plans the body, and aligns the
// outer inputs, iterated members and yields with the formats the body settled on. Conversions go
// into operations ahead of the repeat. The Repeat operation is appended last, and its results are
// bound in values.
[[nodiscard]] std::expected<void, LoweringError>
lower_repeat(const graph::Operation& operation, const graph::Repeat& repeat, Bindings& values,
             const graph::ComputeGraph& graph, const PipelineConfig& config,
             const cost::MemoizedCostModel& costs, LoweringState& state,
             OperationList& operations) {
  const graph::Region& body = repeat.body;
  const std::uint64_t carried = repeat.carried_inputs;
  const std::uint64_t outer = carried + repeat.invariant_inputs;
  // Carried inputs come first and invariant inputs follow. The body takes one argument per outer
  // input, then one per iterated sequence. Example: 2 carried, 1 invariant and 3 iterated give 3
  // operation inputs, 6 body arguments, 2 yields and 2 results.
  TAVIX_INVARIANT(operation.inputs.size() == outer &&
                      body.arguments.size() == outer + repeat.iterated_inputs.size() &&
                      body.yields.size() == carried && operation.results.size() == carried,
                  "repeat {} does not match its body's arguments and yields", operation.id);

  std::vector<MidValueId> inputs;
  std::vector<TensorType> argument_types;
  for (const graph::ValueId input : operation.inputs) {
    inputs.push_back(TAVIX_TRY(lookup(values, input)));
    argument_types.push_back(state.get(inputs.back()).tensor_type);
  }
  std::vector<IteratedSequence> sequences;
  // Each iterated argument is typed from the first member of its sequence.
  for (std::uint64_t position = 0; position < repeat.iterated_inputs.size(); ++position) {
    sequences.push_back(TAVIX_TRY(iterated_sequence(repeat, position, values, graph, state)));
    argument_types.push_back(state.get(sequences.back().values.front()).tensor_type);
  }

  Bindings body_values;
  std::vector<MidValueId> arguments;
  // Each body argument is a fresh value placed in the storage group of the outer value it stands
  // for, so argument and outer value share storage. The automatic and parameter flags are copied
  // over so the planner treats the argument like its source.
  for (std::uint64_t position = 0; position < body.arguments.size(); ++position) {
    const bool outer_argument = position < outer;
    const MidValueId stands_for =
        outer_argument ? inputs[position] : sequences[position - outer].values.front();
    const MidValueId argument = state.value_in_storage_group(
        body.arguments[position], argument_types[position], state.get(stands_for).storage_group);
    const bool automatic = outer_argument ? state.automatic_inputs.contains(stands_for)
                                          : sequences[position - outer].automatic;
    const bool parameter = outer_argument ? state.parameter_values.contains(stands_for)
                                          : sequences[position - outer].parameter;
    if (automatic)
      state.automatic_inputs.insert(argument);
    if (parameter)
      state.parameter_values.insert(argument);
    body_values.insert_or_assign(body.arguments[position], argument);
    arguments.push_back(argument);
  }

  // Each iterated argument records repeat.count as its allocation copies. Each carried yield must
  // end in its argument's format, so the next iteration receives the format the body was planned
  // for.
  RegionPlanningConstraints constraints;
  for (std::uint64_t position = outer; position < body.arguments.size(); ++position)
    constraints.allocation_copies.insert_or_assign(body.arguments[position], repeat.count);
  for (std::uint64_t position = 0; position < carried; ++position)
    constraints.required_equal_formats.emplace_back(body.yields[position],
                                                    body.arguments[position]);

  // Planning may fix the layout of automatic arguments; the steps below read the arguments'
  // formats only after this call.
  std::vector<MidOperation> body_operations =
      TAVIX_TRY(lower_operations(body.operations, body.yields, body_values, body.value_shapes,
                                 graph, config, costs, state, constraints));

  // Carried inputs are retargeted before the yields are converted below, because the yields are
  // converted to the carried input's format after this step.
  for (std::uint64_t position = 0; position < carried; ++position)
    (void)state.retarget_automatic_input(inputs[position],
                                         format_of(state, arguments[position]).layout);
  // An automatic invariant's argument may have had its layout fixed by the body; the outer value
  // must then arrive in that layout too, converted ahead of the repeat when it cannot take it in
  // place (it is also carried, or passed twice, and already fixed otherwise).
  std::vector<MidValueId> repeat_inputs = inputs;
  for (std::uint64_t position = carried; position < outer; ++position) {
    const TensorFormat& argument_format = format_of(state, arguments[position]);
    (void)state.retarget_automatic_input(inputs[position], argument_format.layout);
    // The conversion is made only when retargeting could not give the outer value the argument's
    // format. The converted value replaces the input in repeat_inputs, while inputs keeps the
    // original value.
    if (format_of(state, inputs[position]) != argument_format)
      repeat_inputs[position] =
          ensure_format(inputs[position], argument_format, OperandMaterialization::Complete,
                        operation.id, costs, state, operations);
  }

  // Every member of every iterated sequence is converted to its argument's format ahead of the
  // repeat, so each iteration reads its member in the format the body expects.
  std::vector<std::vector<MidValueId>> iterated_inputs;
  for (std::uint64_t sequence = 0; sequence < sequences.size(); ++sequence) {
    const TensorFormat target = format_of(state, arguments[outer + sequence]);
    std::vector<MidValueId> converted;
    for (const MidValueId value : sequences[sequence].values)
      converted.push_back(ensure_format(value, target, OperandMaterialization::Complete,
                                        operation.id, costs, state, operations));
    iterated_inputs.push_back(std::move(converted));
  }

  std::vector<MidValueId> yields;
  for (std::uint64_t position = 0; position < carried; ++position) {
    const MidValueId value = TAVIX_TRY(lookup(body_values, body.yields[position]));
    // Yield conversions go into body_operations rather than operations, so they run every
    // iteration and are counted in the body's cycles and peak.
    yields.push_back(ensure_format(value, format_of(state, inputs[position]),
                                   OperandMaterialization::Complete, operation.id, costs, state,
                                   body_operations));
  }

  // Summed after the yield conversions were appended, so their cost is included.
  const std::uint64_t body_cycles = total_estimated_cycles(body_operations);
  // Iterated arguments count repeat.count times in the peak estimate; outer arguments count once.
  std::map<MidValueId, std::uint32_t> multiplicity;
  for (std::uint64_t position = outer; position < arguments.size(); ++position)
    multiplicity.insert_or_assign(arguments[position], repeat.count);
  const MemoryPeaks body_peak = estimate::region_peak_memory_with_multiplicity(
      arguments, body_operations, yields, state.values, multiplicity);
  // Exchange row bytes of all body operations, summed with saturation, are reported by
  // repeat_memory apart from the resident usage.
  std::uint64_t body_exchange_rows = 0;
  for (const MidOperation& body_operation : body_operations)
    body_exchange_rows = tavix_platform::saturating_add(body_exchange_rows,
                                                        body_operation.memory.exchange_row_bytes);

  std::vector<MidValueId> results;
  // Each result takes the carried input's tensor type and storage group, so it occupies the
  // storage the carried value entered with.
  for (std::uint64_t position = 0; position < carried; ++position) {
    const MidValue& input = state.get(inputs[position]);
    TensorType result_type = input.tensor_type;
    const MidValueId group = input.storage_group;
    results.push_back(
        state.value_in_storage_group(operation.results[position], std::move(result_type), group));
    values.insert_or_assign(operation.results[position], results.back());
  }

  // The repeat consumes the possibly converted outer inputs. Its cycle estimate is the body's
  // multiplied by the count, saturating; for example, 1200 body cycles and a count of 8 give 9600.
  operations.push_back(MidOperation{
      .source = operation.id,
      .inputs = std::move(repeat_inputs),
      .results = std::move(results),
      .kind = mid_operation_kind::Repeat{MidRepeat{
          .count = repeat.count,
          .carried_inputs = repeat.carried_inputs,
          .invariant_inputs = repeat.invariant_inputs,
          .iterated_inputs = std::move(iterated_inputs),
          .body = MidRegion{.arguments = std::move(arguments),
                            .operations = std::move(body_operations),
                            .yields = std::move(yields),
                            .estimated_cycles = body_cycles,
                            .peak_memory = body_peak}}},
      .operator_plan = std::nullopt,
      .conversion_plan = std::nullopt,
      .estimated_cycles = tavix_platform::saturating_mul<std::uint64_t>(body_cycles, repeat.count),
      .memory = repeat_memory(body_peak, body_exchange_rows),
  });
  return {};
}

} // namespace tavix_codegen::mid
