// The tile-lowering entry: canonical shards for every value, the program's operations lowered
// in order, then the inputs, values and outputs collected around the state's records.
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"

#include "log_targets.hpp"
#include "low/lowering/lowering_state.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::low {

namespace {

// Copies the value's canonical shard ids. A value that is unknown, or has no canonical shards,
// returns UnknownValue from value_shards.
[[nodiscard]] std::expected<LowValue, LowLoweringError> low_value(const LoweringState& state,
                                                                  mid::MidValueId value) {
  const std::span<const LowShardId> shards = TAVIX_TRY(state.value_shards(value));
  return LowValue{.value = value, .shards = {shards.begin(), shards.end()}};
}

} // namespace

[[nodiscard]] std::expected<LowProgram, LowLoweringError>
lower_to_tiles(const mid::MidGraph& graph, const mid::PipelineConfig& config) {
  using tavix_platform::log::field;
  TAVIX_SPAN(span, Info, LOG_TARGET, "tavix_codegen.low.lower_to_tiles",
             field("tile_count", config.tile_count), field("operations", graph.operations.size()),
             field("profiling", config.profiling.enabled));
  // This is refused here because LoweringState::create treats a zero tile count as an invariant
  // failure.
  if (config.tile_count == 0)
    return std::unexpected(low_lowering_error::EmptyTileGroup{});

  // create makes the canonical shards. lower_region then appends shards, phases and runs to the
  // same state, so both must finish before inputs, outputs and values are collected.
  LoweringState state = TAVIX_TRY(LoweringState::create(graph, config.tile_count));
  std::vector<TileWorkList> tiles =
      TAVIX_TRY(state.lower_region(graph.operations, graph.outputs, config.diagnostic_checkpoints));

  std::vector<LowInput> inputs;
  inputs.reserve(graph.inputs.size());
  for (const mid::MidInput& input : graph.inputs) {
    // An input keeps its name and kind from the graph and takes its shard ids from its canonical
    // shards.
    LowValue value = TAVIX_TRY(low_value(state, input.value));
    inputs.push_back(LowInput{.name = input.name,
                              .kind = input.kind,
                              .value = input.value,
                              .shards = std::move(value.shards)});
  }
  std::vector<LowValue> outputs;
  outputs.reserve(graph.outputs.size());
  for (const mid::MidValueId output : graph.outputs)
    outputs.push_back(TAVIX_TRY(low_value(state, output)));
  // Values without canonical shards are left out.
  std::vector<LowValue> values;
  for (std::size_t position = 0; position < graph.values.size(); ++position) {
    // The canonical lists are indexed by position in graph.values, so each value's id is read from
    // the graph entry at that same position.
    const std::vector<LowShardId>& shards = state.canonical[position];
    if (!shards.empty())
      values.push_back(LowValue{.value = graph.values[position].id, .shards = shards});
  }

  TAVIX_LOG(Info, LOG_TARGET, "built logical tile schedule", field("shards", state.shards.size()),
            field("exchange_phases", state.phases.size()));
  // The state's records are moved out, so the state must not be read after this point.
  LowProgram program{.tile_count = config.tile_count,
                     .shards = std::move(state.shards),
                     .exchange_phases = std::move(state.phases),
                     .inputs = std::move(inputs),
                     .tiles = std::move(tiles),
                     .kernel_runs = std::move(state.kernel_runs),
                     .local_copies = std::move(state.local_copies),
                     .repeat_runs = std::move(state.repeat_runs),
                     .values = std::move(values),
                     .outputs = std::move(outputs)};
  // Only now is every use of an iterated input's storage known.
  widen_iterated_strides(program);
  return program;
}

} // namespace tavix_codegen::low
