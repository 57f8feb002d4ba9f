// The exchange stage read top-down: the repeat inputs of the program, then every phase in
// program order by one road (cut on the shared pool, coalesce, schedule, finish, patch), then
// the snapshot of what was scheduled. Only the cut runs in parallel.
#include "tavix_codegen/exchange/lower_exchanges.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tavix_codegen/exchange/coalescing.hpp"
#include "tavix_codegen/exchange/inactive.hpp"
#include "tavix_codegen/exchange/phase_diagnostics.hpp"
#include "tavix_codegen/exchange/receive_configuration.hpp"
#include "tavix_codegen/exchange/search_driver.hpp"
#include "tavix_codegen/exchange/snapshot.hpp"
#include "tavix_codegen/exchange/transfer_preparation.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_exchange/patch.hpp"
#include "tavix_exchange/phase_builder.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/parallel_map.hpp"

namespace tavix_codegen::exchange {

namespace {

using Error = ExchangeLoweringError;
using tavix_platform::log::field;

// Log target for every message in this stage.
constexpr const char* LOG_TARGET = "tavix_codegen::exchange";

// Phases above this many transfers log their progress; the extra passes for it run only then.
constexpr std::uint64_t LARGE_PHASE_TRANSFERS = 1000;

// Every iterated repeat argument and the input shard each iteration binds to it.
using RepeatInputs = std::map<low::LowShardId, std::vector<low::LowShardId>>;

// Holds references to the program, placement and topology, which must outlive it. It is built once
// per lowering and read, never written, by every phase, including the parallel cut.
struct LoweringState {
  const low::LowProgram& program;
  const place::Placement& placement;
  const tavix_exchange::Topology& topology;
  ExchangeLoweringOptions options;
  // Filled once by collect_repeat_inputs before any phase is lowered.
  RepeatInputs repeat_inputs;
};

// Pairs each lowered phase with the problem that is recorded for it in the schedule snapshot.
struct LoweredPhase {
  PhysicalExchangePhase phase;
  ExchangeScheduleProblem problem;
};

// When an argument is bound in several repeat runs, every binding must have the same input list.
// The first binding is kept: [x,y] followed by [x,y] passes, and [x,y] followed by [x,z] fails
// with IncompatibleRepeatRows.
std::expected<RepeatInputs, Error> collect_repeat_inputs(const low::LowProgram& program) {
  RepeatInputs inputs;
  for (const low::RepeatRun& run : program.repeat_runs) {
    for (const low::RepeatIterated& binding : run.iterated) {
      const auto [entry, inserted] = inputs.try_emplace(binding.argument, binding.inputs);
      if (!inserted && entry->second != binding.inputs)
        return std::unexpected<Error>(exchange_lowering_error::IncompatibleRepeatRows{});
    }
  }
  return inputs;
}

// Every logical exchange's chunks, flattened in the phase's order.
std::expected<std::vector<PendingTransfer>, Error> cut_phase(const LoweringState& state,
                                                             const low::ExchangePhase& phase) {
  // prepare_transfer runs once per logical exchange through parallel_map and reads only the
  // shared, const state; an error from the map fails the whole cut.
  std::vector<std::vector<PendingTransfer>> cut = TAVIX_TRY(
      tavix_platform::parallel_map(phase.transfers, [&](const low::LogicalExchange& each) {
        return prepare_transfer(state.program, state.placement, each);
      }));
  std::vector<PendingTransfer> pending;
  for (std::vector<PendingTransfer>& chunks : cut)
    for (PendingTransfer& chunk : chunks)
      pending.push_back(std::move(chunk));
  return pending;
}

// How often the most repeated (tile, address, words) destination occurs; 0 without transfers.
std::uint64_t maximum_identical_destinations(std::span<const PendingTransfer> pending) {
  // Words are part of the key, so the same tile and address with different sizes are counted
  // separately. Two transfers that each write 4 words to tile 3 at address 256 give 2.
  std::map<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>, std::uint64_t> counts;
  std::uint64_t maximum = 0;
  for (const PendingTransfer& transfer : pending)
    for (const TransferDestination& destination : transfer.destinations)
      maximum =
          std::max(maximum, ++counts[{destination.tile, destination.address, transfer.words}]);
  return maximum;
}

// Records the largest number of transfers any single tile takes part in, then each transfer in
// schedule order with its timing, then emits the summary. It must run before the builder is
// finished, because emit reads schedule.builder.
std::expected<void, Error> log_diagnostics(const LoweringState& state,
                                           const low::ExchangePhase& phase,
                                           std::span<const PendingTransfer> pending,
                                           const MaterializedSchedule& schedule) {
  PhaseDiagnostics diagnostics = PhaseDiagnostics::create(state.program.tile_count);
  std::vector<std::uint64_t> roles(state.program.tile_count, 0);
  // roles.at rejects a tile index at or beyond the program's tile count instead of writing past
  // the vector.
  for (const PendingTransfer& transfer : pending)
    for (const std::uint16_t tile : transfer.tiles())
      diagnostics.maximum_endpoint_roles =
          std::max(diagnostics.maximum_endpoint_roles, ++roles.at(tile));
  for (const std::uint64_t index : schedule.order) {
    // An order entry outside timings, or one with no timing, is returned as an Overflow error.
    if (index >= schedule.timings.size() || !schedule.timings[index])
      return std::unexpected<Error>(exchange_lowering_error::Overflow{});
    const MaterializedTiming& timing = *schedule.timings[index];
    const PendingTransfer& transfer = pending[index];
    diagnostics.record(transfer.source, transfer.source_address, transfer.destinations,
                       transfer.words, timing.start, timing.end, timing.blocking_tile);
  }
  diagnostics.emit(phase.id.index(), phase.provenance, schedule.horizon, schedule.tile_availability,
                   schedule.builder);
  return {};
}

// One patch per source-address word of every message the tile sends from an iterated
// argument, with that word as each iteration would have it. The program as scheduled must be
// the first iteration's.
std::expected<std::vector<ExchangeRowPatch>, Error>
repeat_row_patches(const LoweringState& state, std::span<const std::uint32_t> program,
                   std::span<const std::pair<low::LowShardId, std::uint32_t>> sends) {
  // The sender groups are paired with sends by position, so group i is the message of sends[i]; a
  // differing count fails with IncompatibleRepeatRows.
  const std::vector<tavix_exchange::SenderAddressGroup> groups =
      TAVIX_TRY(tavix_exchange::sender_address_instruction_groups(program));
  if (groups.size() != sends.size())
    return std::unexpected<Error>(exchange_lowering_error::IncompatibleRepeatRows{});
  std::vector<ExchangeRowPatch> patches;
  for (std::size_t message = 0; message < groups.size(); ++message) {
    const auto& [shard, source_offset] = sends[message];
    const auto inputs = state.repeat_inputs.find(shard);
    // Messages sent from shards that are not iterated repeat arguments get no patch.
    if (inputs == state.repeat_inputs.end())
      continue;
    for (const tavix_exchange::SenderAddressWord& word : groups[message]) {
      TAVIX_INVARIANT(word.word_index < program.size(), "send word {} outside a {}-word program",
                      word.word_index, program.size());
      // Each iteration's value is the scheduled word re-patched with that iteration's input
      // address plus source_offset plus the word's byte_offset; an input placed at 1000 with
      // source_offset 16 and byte_offset 4 gives 1020. Either addition overflowing fails with
      // Overflow.
      const std::uint32_t scheduled = program[word.word_index];
      std::vector<std::uint32_t> values;
      values.reserve(inputs->second.size());
      for (const low::LowShardId input : inputs->second) {
        const auto placed = state.placement.shard_addresses.find(input);
        if (placed == state.placement.shard_addresses.end())
          return std::unexpected<Error>(exchange_lowering_error::UnplacedShard{});
        std::optional<std::uint32_t> address =
            tavix_platform::checked_add(placed->second, source_offset);
        if (address)
          address = tavix_platform::checked_add(*address, word.byte_offset);
        if (!address)
          return std::unexpected<Error>(exchange_lowering_error::Overflow{});
        std::uint32_t value = scheduled;
        TAVIX_TRY(tavix_exchange::patch_sender_instruction(value, *address));
        values.push_back(value);
      }
      // The first iteration's value must reproduce the scheduled word exactly, which rejects a
      // program scheduled for a different iteration; an empty input list is rejected too.
      if (values.empty() || values.front() != scheduled)
        return std::unexpected<Error>(exchange_lowering_error::IncompatibleRepeatRows{});
      const std::optional<std::uint32_t> word_offset =
          tavix_platform::checked_cast<std::uint32_t>(word.word_index);
      if (!word_offset)
        return std::unexpected<Error>(exchange_lowering_error::Overflow{});
      // One patch per sender word, with one value per iteration in input order.
      patches.push_back(ExchangeRowPatch{.word_offset = *word_offset, .values = std::move(values)});
    }
  }
  return patches;
}

void log_optimized(std::uint32_t phase, const OptimizedSchedule& optimized) {
  const std::uint32_t selected = optimized.schedule.horizon;
  // The lower-bound gap saturates at 0 if the selected horizon is below the bound.
  TAVIX_LOG(Info, LOG_TARGET, "optimized physical exchange schedule", field("phase", phase),
            field("initial_horizon", optimized.initial_horizon),
            field("selected_horizon", selected),
            field("endpoint_lower_bound", optimized.endpoint_lower_bound),
            field("lower_bound_gap",
                  tavix_platform::saturating_sub(selected, optimized.endpoint_lower_bound)),
            field("selected_kind", std::string(optimized.selected_kind)),
            field("neighborhood_improvements", optimized.neighborhood_improvements));
}

// The tile with the longest program, the highest-numbered among equals.
void log_finished(std::uint32_t phase, const PhysicalExchangePhase& lowered) {
  std::uint64_t tile = 0;
  for (std::uint64_t candidate = 1; candidate < lowered.programs.size(); ++candidate)
    if (lowered.programs[candidate].size() >= lowered.programs[tile].size())
      tile = candidate;
  TAVIX_LOG(Info, LOG_TARGET, "finished large physical exchange phase", field("phase", phase),
            field("tile", tile),
            field("row_words", static_cast<std::uint64_t>(lowered.programs[tile].size())),
            field("horizon", lowered.event_cycles));
}

// Cuts and coalesces the phase, records the snapshot problem, schedules, finishes the programs,
// then builds the repeat patches; large phases also log their progress along the way.
std::expected<LoweredPhase, Error> lower_phase(const LoweringState& state,
                                               const low::ExchangePhase& phase) {
  const std::uint16_t tile_count = state.program.tile_count;
  const std::uint32_t phase_index = phase.id.index();
  // Coalescing runs before the problem is recorded, so the snapshot holds the coalesced transfers
  // that the search actually received.
  const std::vector<PendingTransfer> pending =
      coalesce_pending_transfers(TAVIX_TRY(cut_phase(state, phase)));
  const std::uint64_t transfer_count = pending.size();
  const bool large = transfer_count > LARGE_PHASE_TRANSFERS;
  ExchangeScheduleProblem problem = schedule_problem(phase_index, pending);
  const ReceiveConfiguration receive = TAVIX_TRY(receive_configuration(pending, tile_count));

  const std::uint64_t identical = maximum_identical_destinations(pending);
  // Logged for phases above the size threshold, or whenever two destinations share tile, address
  // and word count.
  if (large || identical > 1)
    TAVIX_LOG(Info, LOG_TARGET, "prepared large physical exchange phase",
              field("phase", phase_index), field("transfers", transfer_count),
              field("maximum_identical_destinations", identical));

  OptimizedSchedule optimized = TAVIX_TRY(optimize_pending_schedule(
      state.topology, pending, receive.incoming_bases, receive.receive_counts, tile_count,
      ExchangeScheduleSearchOptions{}));
  if (large)
    log_optimized(phase_index, optimized);

  MaterializedSchedule& schedule = optimized.schedule;
  // Diagnostics must run before finish below, because finish consumes the builder that they read.
  if (state.options.diagnostics)
    TAVIX_TRY(log_diagnostics(state, phase, pending, schedule));

  const std::uint32_t horizon = schedule.horizon;
  tavix_exchange::PhasePrograms finished = TAVIX_TRY(std::move(schedule.builder).finish());
  // Here a mismatch is a hard invariant, while a snapshot replay reports the same condition as an
  // error.
  TAVIX_INVARIANT(finished.event_cycles == horizon,
                  "phase {} programs end at cycle {} but the schedule's horizon is {}", phase_index,
                  finished.event_cycles, horizon);

  PhysicalExchangePhase lowered{.id = phase.id,
                                .active = std::vector<bool>(tile_count, false),
                                .programs = std::vector<std::vector<std::uint32_t>>(tile_count),
                                .incoming_bases = receive.incoming_bases,
                                .tile_event_cycles = std::move(finished.tile_event_cycles),
                                .event_cycles = horizon,
                                .activities = std::move(schedule.activities),
                                .repeat_patches =
                                    std::vector<std::vector<ExchangeRowPatch>>(tile_count)};
  // Tiles without a built program get the one-word inactive program, as in the snapshot replay.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    std::optional<std::vector<std::uint32_t>>& program = finished.programs[tile];
    lowered.active[tile] = program.has_value();
    lowered.programs[tile] = program ? std::move(*program) : inactive_exchange_program();
  }
  // Patches are computed from the final programs, including the one-word inactive ones, paired
  // with each tile's scheduled sends; any tile's failure aborts the phase.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile)
    lowered.repeat_patches[tile] = TAVIX_TRY(
        repeat_row_patches(state, lowered.programs[tile], schedule.scheduled_sends[tile]));

  if (large)
    log_finished(phase_index, lowered);
  return LoweredPhase{.phase = std::move(lowered), .problem = std::move(problem)};
}

} // namespace

std::expected<LoweredExchanges, ExchangeLoweringError>
lower_exchanges(const low::LowProgram& program, const place::Placement& placement,
                const tavix_exchange::Topology& topology, ExchangeLoweringOptions options) {
  return lower_static_exchanges(program, placement, topology, options);
}

std::expected<LoweredExchanges, ExchangeLoweringError>
lower_static_exchanges(const low::LowProgram& program, const place::Placement& placement,
                       const tavix_exchange::Topology& topology, ExchangeLoweringOptions options) {
  // Conflicting repeat bindings fail here, before any phase is cut or scheduled.
  RepeatInputs repeat_inputs = TAVIX_TRY(collect_repeat_inputs(program));
  const LoweringState state{.program = program,
                            .placement = placement,
                            .topology = topology,
                            .options = options,
                            .repeat_inputs = std::move(repeat_inputs)};
  LoweredExchanges lowered;
  // The tile count is stored with the problems, so a replay can rebuild a topology of the same
  // size.
  lowered.schedule_snapshot.tile_count = program.tile_count;
  // Phases are lowered one at a time in program order; the first failure aborts and no partial
  // result is returned.
  for (const low::ExchangePhase& phase : program.exchange_phases) {
    LoweredPhase each = TAVIX_TRY(lower_phase(state, phase));
    lowered.phases.push_back(std::move(each.phase));
    lowered.schedule_snapshot.phases.push_back(std::move(each.problem));
  }
  return lowered;
}

} // namespace tavix_codegen::exchange
