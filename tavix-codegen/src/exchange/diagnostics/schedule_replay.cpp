// Replaying one snapshot problem: the topology of the card's first tiles, the pending list and
// receive configuration rebuilt from the problem, the search driver, and the phase assembled
// from the finished programs.
#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "tavix_codegen/exchange/inactive.hpp"
#include "tavix_codegen/exchange/scheduling/receive_configuration.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"
#include "tavix_exchange/phase_builder.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::exchange {

namespace {

// Builds a topology over logical tiles 0 to tile_count-1, each mapped through the K720
// logical-to-physical table, and passes on any error from Topology::create.
[[nodiscard]] std::expected<tavix_exchange::Topology, ExchangeLoweringError>
card_prefix(std::uint16_t tile_count) {
  std::vector<std::uint16_t> logical_to_physical;
  logical_to_physical.reserve(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile)
    logical_to_physical.push_back(tavix_exchange::k720_logical_to_physical(tile));
  return TAVIX_TRY(tavix_exchange::Topology::create(std::move(logical_to_physical)));
}

} // namespace

// Runs the replay with default-constructed search options.
[[nodiscard]] std::expected<ExchangeScheduleRun, ExchangeLoweringError>
schedule_exchange_problem(std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  return schedule_exchange_problem_with_options(tile_count, problem,
                                                ExchangeScheduleSearchOptions{});
}

// Follows the same steps as lowering a phase, but starts from a snapshot problem instead of cut
// transfers and builds no repeat patches, so every tile's repeat_patches entry stays empty.
[[nodiscard]] std::expected<ExchangeScheduleRun, ExchangeLoweringError>
schedule_exchange_problem_with_options(std::uint16_t tile_count,
                                       const ExchangeScheduleProblem& problem,
                                       ExchangeScheduleSearchOptions search_options) {
  // Rejects a zero count and any count above the card's tile count before any topology is built;
  // K720_TILE_COUNT + 1, for example, fails here with InvalidSnapshot.
  if (tile_count == 0 || tile_count > tavix_exchange::K720_TILE_COUNT)
    return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::InvalidSnapshot{
        fmt::format("tile count {} is outside the K720 topology", tile_count)});
  const tavix_exchange::Topology topology = TAVIX_TRY(card_prefix(tile_count));
  // The pending list and the receive configuration are rebuilt from the problem alone, so the
  // search sees the same inputs that the lowering stage recorded.
  const std::vector<PendingTransfer> pending = TAVIX_TRY(pending_from_problem(tile_count, problem));
  const ReceiveConfiguration receive = TAVIX_TRY(receive_configuration(pending, tile_count));
  OptimizedSchedule optimized =
      TAVIX_TRY(optimize_pending_schedule(topology, pending, receive.incoming_bases,
                                          receive.receive_counts, tile_count, search_options));

  MaterializedSchedule& schedule = optimized.schedule;
  // finish consumes the builder, so schedule.builder must not be used after this line.
  tavix_exchange::PhasePrograms programs = TAVIX_TRY(std::move(schedule.builder).finish());
  // A mismatch here is returned as an Invariant error, whereas lower_phase asserts the same
  // condition with TAVIX_INVARIANT.
  if (programs.event_cycles != schedule.horizon)
    return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::Invariant{
        fmt::format("phase {} row horizon {} differs from scheduled horizon {}", problem.phase,
                    programs.event_cycles, schedule.horizon)});

  // Every tile starts inactive with an empty program, and the loop below fills both in;
  // incoming_bases is copied because receive is const.
  PhysicalExchangePhase phase{.id = low::ExchangePhaseId::from_index(problem.phase),
                              .active = std::vector<bool>(tile_count, false),
                              .programs = std::vector<std::vector<std::uint32_t>>(tile_count),
                              .incoming_bases = receive.incoming_bases,
                              .tile_event_cycles = std::move(programs.tile_event_cycles),
                              .event_cycles = schedule.horizon,
                              .activities = std::move(schedule.activities),
                              .repeat_patches =
                                  std::vector<std::vector<ExchangeRowPatch>>(tile_count)};
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    std::optional<std::vector<std::uint32_t>>& program = programs.programs[tile];
    phase.active[tile] = program.has_value();
    // Tiles the builder left without a program get the one-word inactive program, so no entry of
    // programs is empty, and active records which tiles had a real one.
    phase.programs[tile] = program ? std::move(*program) : inactive_exchange_program();
  }
  // The search statistics are passed through, so the caller can compare the initial horizon and
  // the endpoint lower bound with the chosen schedule.
  return ExchangeScheduleRun{.phase = std::move(phase),
                             .initial_horizon = optimized.initial_horizon,
                             .endpoint_lower_bound = optimized.endpoint_lower_bound,
                             .neighborhood_improvements = optimized.neighborhood_improvements};
}

} // namespace tavix_codegen::exchange
