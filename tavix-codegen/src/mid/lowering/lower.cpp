// The mid-level entry: resolves the configuration, gives every graph input a mid value in its
// explicit or provisional automatic format, plans the operations, then totals the program's
// cycles and memory and reports what it chose.
#include "tavix_codegen/mid/lowering/lower.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "log_targets.hpp"
#include "mid/lowering/lower_configuration.hpp"
#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_codegen/estimate/region_peak.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/lowering/beam.hpp"
#include "tavix_codegen/mid/lowering/lowering_state.hpp"
#include "tavix_codegen/mid/lowering/plan_search.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::mid {

namespace {

using Bindings = std::map<graph::ValueId, MidValueId>;

// An explicit format wins over an automatic precision; an automatic input starts row-sharded
// over every tile until a consumer fixes its layout.
[[nodiscard]] std::expected<std::pair<TensorFormat, bool>, LoweringError>
input_format(const graph::GraphInput& input, const PipelineConfig& config) {
  // An explicit entry is checked first, so a value listed both ways takes its explicit format. The
  // flag reports the input as not automatic.
  if (const auto explicit_format = config.inputs.find(input.value);
      explicit_format != config.inputs.end())
    return std::pair(explicit_format->second, false);
  // Only the precision comes from the configuration. The layout is row-sharded over the configured
  // tile count, and the flag marks it for retargeting.
  if (const auto automatic = config.automatic_inputs.find(input.value);
      automatic != config.automatic_inputs.end())
    return std::pair(TensorFormat{automatic->second, Layout::row_sharded(config.tile_count)}, true);
  // An input with neither entry ends lowering through `TAVIX_TRY` in `lower`.
  return std::unexpected(lowering_error::MissingInputType{input.value});
}

// The tile counts of the first results' layouts; repeat bodies are not visited.
std::set<std::uint16_t> active_tile_counts(std::span<const MidOperation> operations,
                                           const LoweringState& state) {
  // Only the first result's layout is counted, and the set merges operations that share a tile
  // count.
  std::set<std::uint16_t> counts;
  for (const MidOperation& operation : operations)
    if (!operation.results.empty())
      counts.insert(
          state.get(operation.results.front()).tensor_type.format.layout.tiling.tile_count);
  return counts;
}

std::vector<TensorFormat> formats(std::span<const MidValueId> ids, const LoweringState& state) {
  std::vector<TensorFormat> list;
  list.reserve(ids.size());
  for (const MidValueId id : ids)
    list.push_back(state.get(id).tensor_type.format);
  return list;
}

// Writes one debug record per selected operation. The dispatch is an empty optional for
// conversions, which have no operator plan.
void log_selected_operation(std::uint64_t index, const MidOperation& operation,
                            const LoweringState& state) {
  using tavix_platform::log::field;
  std::vector<tavix_platform::log::Field> fields;
  fields.push_back(field("index", index));
  if (operation.source)
    fields.push_back(field("source", operation.source->index));
  fields.push_back(field("kind", operation.kind));
  fields.push_back(field("input_formats", formats(operation.inputs, state)));
  fields.push_back(field("output_formats", formats(operation.results, state)));
  std::optional<OperatorDispatch> dispatch;
  if (operation.operator_plan)
    dispatch = operation.operator_plan->dispatch;
  fields.push_back(field("dispatch", dispatch));
  fields.push_back(field("estimated_cycles", operation.estimated_cycles));
  fields.push_back(field("memory", operation.memory));
  tavix_platform::log::emit(tavix_platform::log::Level::Debug, LOG_TARGET, "selected mid operation",
                            std::move(fields));
}

} // namespace

// Checks the tile count, then resolves the configuration. Each graph input is bound to a mid
// value, and the planner extends those bindings through every operation. The outputs are then
// looked up, and the program's cycles and peak memory are totalled for the log and the result.
[[nodiscard]] std::expected<MidGraph, LoweringError> lower(const graph::ComputeGraph& graph,
                                                           const PipelineConfig& config,
                                                           const cost::CostModel& costs) {
  using tavix_platform::log::field;
  TAVIX_SPAN(span, Info, LOG_TARGET, "tavix_codegen.mid.lower",
             field("tile_count", config.tile_count),
             field("operations", graph.operations().size()));
  // A zero tile count is rejected before anything reads it: the row-sharded layouts and the
  // memoized model both use it.
  if (config.tile_count == 0)
    return std::unexpected(lowering_error::EmptyTileGroup{});

  // Shape-aware resolution returns a widened copy or nothing, and `active` refers to whichever
  // applies for the rest of lowering.
  const std::optional<PipelineConfig> resolved = detail::shape_aware_configuration(graph, config);
  const PipelineConfig& active = resolved ? *resolved : config;
  LoweringState state;
  // The one caching model of this lowering: every branch and worker thread prices through it.
  const cost::MemoizedCostModel memoized(costs, active.tile_count);
  Bindings values;
  std::vector<MidInput> inputs;
  inputs.reserve(graph.inputs().size());

  for (const graph::GraphInput& input : graph.inputs()) {
    auto [format, automatic] = TAVIX_TRY(input_format(input, active));
    // Every branch fixes the layouts of the automatic inputs it reads, which copies the segment
    // holding each: keep that segment to the one value.
    if (automatic)
      state.values.end_segment();
    // Each input gets a fresh mid value whose origin is its graph value and whose type is the
    // input's shape in the chosen format.
    const MidValueId value = state.value(input.value, TensorType{input.shape, std::move(format)});
    // Parameters are recorded so that values derived from them through conversions stay marked as
    // parameters.
    if (input.kind == graph::GraphInputKind::Parameter)
      state.parameter_values.insert(value);
    if (automatic) {
      state.automatic_inputs.insert(value);
      state.values.end_segment();
    }
    // A graph value listed twice among the inputs ends up bound to its last mid value.
    values.insert_or_assign(input.value, value);
    inputs.push_back(MidInput{.name = input.name, .kind = input.kind, .value = value});
  }

  // The planner adds a binding for each operation's results to `values` and appends new values to
  // `state`. The outputs can only be resolved after it returns.
  std::vector<MidOperation> operations =
      TAVIX_TRY(lower_operations(graph.operations(), graph.outputs(), values, graph.value_shapes(),
                                 graph, active, memoized, state, RegionPlanningConstraints{}));

  std::vector<MidValueId> outputs;
  outputs.reserve(graph.outputs().size());
  // An output that no input or operation bound is reported as an unknown value and not skipped.
  for (const graph::ValueId output : graph.outputs()) {
    const auto bound = values.find(output);
    if (bound == values.end())
      return std::unexpected(lowering_error::UnknownValue{output});
    outputs.push_back(bound->second);
  }

  const std::uint64_t estimated_cycles = total_estimated_cycles(operations);
  // The input values, in graph input order, are live from the start when the memory peak is
  // estimated.
  std::vector<MidValueId> initial;
  initial.reserve(inputs.size());
  for (const MidInput& input : inputs)
    initial.push_back(input.value);
  // Because ids are positions, the flattened table lets each operation's ids index it directly.
  std::vector<MidValue> program_values = state.values.to_vector();
  const MemoryPeaks peak_memory =
      estimate::region_peak_memory(initial, operations, outputs, program_values);

  TAVIX_LOG(Info, LOG_TARGET, "selected operator plans", field("values", state.values.size()),
            field("operations", operations.size()), field("estimated_cycles", estimated_cycles),
            field("exchange_row_bytes", peak_memory.exchange_rows),
            field("peak_standard_bytes", peak_memory.standard),
            field("peak_interleaved_bytes", peak_memory.interleaved),
            field("peak_total_bytes", peak_memory.total),
            field("maximum_standard_allocation_bytes", peak_memory.maximum_standard_allocation),
            field("active_tile_counts", active_tile_counts(operations, state)));
  // The check avoids building a field list per operation when debug logging for this target is
  // off.
  if (tavix_platform::log::enabled(tavix_platform::log::Level::Debug, LOG_TARGET))
    for (std::uint64_t index = 0; index < operations.size(); ++index)
      log_selected_operation(index, operations[index], state);

  return MidGraph{
      .inputs = std::move(inputs),
      .values = std::move(program_values),
      .operations = std::move(operations),
      .outputs = std::move(outputs),
      .estimated_cycles = estimated_cycles,
      .peak_memory = peak_memory,
  };
}

} // namespace tavix_codegen::mid
