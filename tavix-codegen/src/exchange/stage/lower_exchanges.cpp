// The exchange stage read top-down: the repeat inputs of the program, then every phase by one
// road (cut, coalesce, schedule, finish, patch), then the snapshot of what was scheduled. The
// phases are lowered on the shared pool, each phase's cut again in parallel; the pool hands what
// they log on in program order.
#include "tavix_codegen/exchange/lower_exchanges.hpp"

#include "exchange/repeat_row_patches.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "log_targets.hpp"
#include "tavix_codegen/exchange/diagnostics/phase_diagnostics.hpp"
#include "tavix_codegen/exchange/inactive.hpp"
#include "tavix_codegen/exchange/scheduling/coalescing.hpp"
#include "tavix_codegen/exchange/scheduling/receive_configuration.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"
#include "tavix_codegen/exchange/snapshot.hpp"
#include "tavix_codegen/exchange/transfer_preparation.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_exchange/phase_builder.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/parallel_map.hpp"

namespace tavix_codegen::exchange {

namespace {

using Error = ExchangeLoweringError;
using tavix_platform::log::field;
using tavix_platform::log::Level;

// Phases above this many transfers log their progress; the extra passes for it run only then.
constexpr std::uint64_t LARGE_PHASE_TRANSFERS = 1000;

// What every phase reads. The references require the program, placement and topology to outlive
// the lowering. The repeat inputs are collected once, before any phase runs.
struct LoweringState {
  const low::LowProgram& program;
  const place::Placement& placement;
  const tavix_exchange::Topology& topology;
  ExchangeLoweringOptions options;
  RepeatInputs repeat_inputs;
};

// Keeps a phase's output and its snapshot problem together, so the parallel results can later be
// split into two lists of the same order.
struct LoweredPhase {
  PhysicalExchangePhase phase;
  ExchangeScheduleProblem problem;
};

// Every logical exchange's chunks, flattened in the phase's order. A failure names the exchange.
[[nodiscard]] std::expected<std::vector<PendingTransfer>, Error>
cut_phase(const LoweringState& state, const low::ExchangePhase& phase) {
  // Each logical exchange is cut independently. The per-exchange chunk lists are then
  // concatenated, so each exchange's chunks stay contiguous.
  std::vector<std::vector<PendingTransfer>> cut = TAVIX_TRY(tavix_platform::parallel_map_range(
      phase.transfers.size(),
      [&](std::size_t index) -> std::expected<std::vector<PendingTransfer>, Error> {
        // A failure is wrapped with the phase id, the exchange's index and the provenance. The
        // inner error is held through a shared pointer because an Error cannot hold another Error
        // by value.
        auto chunks = prepare_transfer(state.program, state.placement, phase.transfers[index]);
        if (!chunks)
          return std::unexpected<Error>(exchange_lowering_error::Transfer{
              .phase = phase.id,
              .transfer = index,
              .provenance = phase.provenance,
              .error = std::make_shared<const Error>(std::move(chunks).error())});
        return chunks;
      }));
  std::vector<PendingTransfer> pending;
  for (std::vector<PendingTransfer>& chunks : cut)
    for (PendingTransfer& chunk : chunks)
      pending.push_back(std::move(chunk));
  return pending;
}

// How often the most repeated (tile, address, words) destination occurs; 0 without transfers.
std::uint64_t maximum_identical_destinations(std::span<const PendingTransfer> pending) {
  // The counts are keyed by (tile, address, words). For example, two 4-word transfers into tile 3
  // at 0x40 give 2. The same tile and address with a different word count is counted separately.
  std::map<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>, std::uint64_t> counts;
  std::uint64_t maximum = 0;
  for (const PendingTransfer& transfer : pending)
    for (const TransferDestination& destination : transfer.destinations)
      maximum =
          std::max(maximum, ++counts[{destination.tile, destination.address, transfer.words}]);
  return maximum;
}

[[nodiscard]] std::expected<void, Error> log_diagnostics(const LoweringState& state,
                                                         const low::ExchangePhase& phase,
                                                         std::span<const PendingTransfer> pending,
                                                         const MaterializedSchedule& schedule) {
  PhaseDiagnostics diagnostics = PhaseDiagnostics::create(state.program.tile_count);
  // Counts, per tile, how many transfers list it among their tiles(). The largest count becomes
  // maximum_endpoint_roles.
  std::vector<std::uint64_t> roles(state.program.tile_count, 0);
  for (const PendingTransfer& transfer : pending)
    for (const std::uint16_t tile : transfer.tiles()) {
      TAVIX_INVARIANT(tile < roles.size(), "transfer tile {} outside {} tiles", tile, roles.size());
      diagnostics.maximum_endpoint_roles =
          std::max(diagnostics.maximum_endpoint_roles, ++roles[tile]);
    }
  // Walks the transfers in scheduled order. An index past the timings, or a transfer without a
  // timing, is reported as Overflow.
  for (const std::uint64_t index : schedule.order) {
    if (index >= schedule.timings.size() || !schedule.timings[index])
      return std::unexpected<Error>(exchange_lowering_error::Overflow{});
    const MaterializedTiming& timing = *schedule.timings[index];
    const PendingTransfer& transfer = pending[index];
    diagnostics.record(transfer.source, transfer.source_address, transfer.destinations,
                       transfer.words, timing.start, timing.end, timing.blocking_tile);
  }
  // Emitted once, after every transfer has been recorded.
  diagnostics.emit(phase.id.index(), phase.provenance, schedule.horizon, schedule.tile_availability,
                   schedule.builder);
  return {};
}

void log_optimized(std::uint32_t phase, const OptimizedSchedule& optimized) {
  // The gap saturates at 0 if the selected horizon is below the lower bound, instead of wrapping.
  const std::uint32_t selected = optimized.schedule.horizon;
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
  // Uses >= so that a later tile with an equal size wins. For example, program sizes {5,7,7} pick
  // tile 2.
  std::uint64_t tile = 0;
  for (std::uint64_t candidate = 1; candidate < lowered.programs.size(); ++candidate)
    if (lowered.programs[candidate].size() >= lowered.programs[tile].size())
      tile = candidate;
  TAVIX_LOG(Info, LOG_TARGET, "finished large physical exchange phase", field("phase", phase),
            field("tile", tile),
            field("row_words", static_cast<std::uint64_t>(lowered.programs[tile].size())),
            field("horizon", lowered.event_cycles));
}

[[nodiscard]] std::expected<LoweredPhase, Error> lower_phase(const LoweringState& state,
                                                             const low::ExchangePhase& phase) {
  const std::uint16_t tile_count = state.program.tile_count;
  const std::uint32_t phase_index = phase.id.index();
  // Cutting comes first, then coalescing. The snapshot problem, the receive configuration and the
  // search all see the coalesced list.
  const std::vector<PendingTransfer> pending =
      coalesce_pending_transfers(TAVIX_TRY(cut_phase(state, phase)));
  const std::uint64_t transfer_count = pending.size();
  // Largeness is judged by the transfer count after coalescing.
  const bool large = transfer_count > LARGE_PHASE_TRANSFERS;
  ExchangeScheduleProblem problem = schedule_problem(phase_index, pending);
  const ReceiveConfiguration receive = TAVIX_TRY(receive_configuration(pending, tile_count));

  // The extra pass over destinations runs only when Info logging is on. It logs when the phase is
  // large or when any destination repeats.
  if (tavix_platform::log::enabled(Level::Info, LOG_TARGET)) {
    const std::uint64_t identical = maximum_identical_destinations(pending);
    if (large || identical > 1)
      TAVIX_LOG(Info, LOG_TARGET, "prepared large physical exchange phase",
                field("phase", phase_index), field("transfers", transfer_count),
                field("maximum_identical_destinations", identical));
  }

  OptimizedSchedule optimized = TAVIX_TRY(optimize_pending_schedule(
      state.topology, pending, receive.incoming_bases, receive.receive_counts, tile_count,
      ExchangeScheduleSearchOptions{}));
  if (large)
    log_optimized(phase_index, optimized);

  // This is a reference into `optimized`. Diagnostics must read it before the builder is moved
  // into finish(), and scheduled_sends is still read after activities is moved out.
  MaterializedSchedule& schedule = optimized.schedule;
  if (state.options.diagnostics)
    TAVIX_TRY(log_diagnostics(state, phase, pending, schedule));

  const std::uint32_t horizon = schedule.horizon;
  tavix_exchange::PhasePrograms finished = TAVIX_TRY(std::move(schedule.builder).finish());
  // The finished programs must end exactly at the schedule's horizon; otherwise the invariant
  // fails for this phase.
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
  // A tile without a program is marked inactive and gets inactive_exchange_program(). This way
  // every tile has a program for the repeat patches below.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    std::optional<std::vector<std::uint32_t>>& program = finished.programs[tile];
    lowered.active[tile] = program.has_value();
    lowered.programs[tile] = program ? std::move(*program) : inactive_exchange_program();
  }
  // Patches are computed from each tile's final program and its scheduled sends. Because of that,
  // this loop must follow the program loop above it.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile)
    lowered.repeat_patches[tile] =
        TAVIX_TRY(repeat_row_patches(state.repeat_inputs, state.placement, lowered.programs[tile],
                                     schedule.scheduled_sends[tile]));

  if (large)
    log_finished(phase_index, lowered);
  return LoweredPhase{.phase = std::move(lowered), .problem = std::move(problem)};
}

} // namespace

// Forwards unchanged to lower_static_exchanges.
[[nodiscard]] std::expected<LoweredExchanges, ExchangeLoweringError>
lower_exchanges(const low::LowProgram& program, const place::Placement& placement,
                const tavix_exchange::Topology& topology, ExchangeLoweringOptions options) {
  return lower_static_exchanges(program, placement, topology, options);
}

[[nodiscard]] std::expected<LoweredExchanges, ExchangeLoweringError>
lower_static_exchanges(const low::LowProgram& program, const place::Placement& placement,
                       const tavix_exchange::Topology& topology, ExchangeLoweringOptions options) {
  // A tile off the card has nowhere to run. Left to the phases, it goes unnoticed while no
  // exchange reaches it, and otherwise fails late without naming a tile.
  if (program.tile_count > topology.tile_count())
    return std::unexpected<Error>(exchange_lowering_error::Exchange(
        tavix_exchange::exchange_error::Tile{static_cast<std::uint16_t>(topology.tile_count())}));
  // A failure here ends the stage before any phase is lowered.
  RepeatInputs repeat_inputs = TAVIX_TRY(collect_repeat_inputs(program));
  const LoweringState state{.program = program,
                            .placement = placement,
                            .topology = topology,
                            .options = options,
                            .repeat_inputs = std::move(repeat_inputs)};
  // Each phase reads only the const inputs, so the phases share one parallel map; the lowest
  // failing phase's error is reported, as when they ran one after another.
  std::vector<LoweredPhase> each_phase = TAVIX_TRY(
      tavix_platform::parallel_map(program.exchange_phases, [&](const low::ExchangePhase& phase) {
        // Each call reads only the shared const state and returns its own phase and problem.
        return lower_phase(state, phase);
      }));

  // Lowered phases and snapshot problems are appended in program order, so the two lists line up
  // by position.
  LoweredExchanges lowered;
  lowered.schedule_snapshot.tile_count = program.tile_count;
  lowered.phases.reserve(each_phase.size());
  lowered.schedule_snapshot.phases.reserve(each_phase.size());
  for (LoweredPhase& each : each_phase) {
    lowered.phases.push_back(std::move(each.phase));
    lowered.schedule_snapshot.phases.push_back(std::move(each.problem));
  }
  return lowered;
}

} // namespace tavix_codegen::exchange
