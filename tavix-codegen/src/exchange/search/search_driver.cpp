// The search driver's road: greedy start, matching waves, the switched-on order searches in
// their fixed order, then the critical-neighbourhood repair until a round no longer shortens
// the phase. Also the scores and bounds the searches share.
#include "tavix_codegen/exchange/search/search_driver.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "exchange/search/order_search_support.hpp"
#include "exchange/search/search_driver_state.hpp"
#include "tavix_codegen/exchange/scheduling/matching_waves.hpp"
#include "tavix_codegen/exchange/scheduling/neighborhood_repair.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::exchange {

namespace {

// One optional order search: its switch, and the driver's branch that runs it.
struct OptionalSearch {
  // Pointer to one of the options' bool switches; the driver reads it as
  // `search_options.*enabled`, so each table entry pairs a switch with its branch without naming
  // the field in code.
  bool ExchangeScheduleSearchOptions::*enabled;
  // Empty for a search this driver does not carry: a switched-on search without a branch is
  // skipped as if its switch were off, and reports nothing.
  std::expected<void, ExchangeLoweringError> (*run)(ScheduleSearch&);
};

// The order in which the driver runs them, which is not the options' field order.
constexpr std::array<OptionalSearch, 7> OPTIONAL_SEARCHES = {{
    {&ExchangeScheduleSearchOptions::shifting_bottleneck, &run_shifting_bottleneck_search},
    {&ExchangeScheduleSearchOptions::critical_window, &run_critical_window_search},
    {&ExchangeScheduleSearchOptions::exact_row_window, &run_exact_row_window_search},
    {&ExchangeScheduleSearchOptions::exact_endpoint_beam, &run_exact_endpoint_beam_search},
    {&ExchangeScheduleSearchOptions::compound_ejection, &run_compound_ejection_search},
    {&ExchangeScheduleSearchOptions::ejection_chain, &run_ejection_chain_search},
    {&ExchangeScheduleSearchOptions::population_search, &run_population_search},
}};

// Repairs the incumbent until a proposal repeats its order or does not shorten it; every
// accepted round lowers the horizon, so the loop ends. Returns the accepted rounds.
[[nodiscard]] std::expected<std::uint64_t, ExchangeLoweringError>
final_repair(ScheduleSearch& search) {
  // Counts accepted repair rounds; the checked addition fails loudly instead of wrapping.
  std::uint64_t improvements = 0;
  while (true) {
    // The proposal is recomputed each round because every accepted round replaces the incumbent it
    // is built from.
    const std::vector<std::uint64_t> repaired = critical_neighborhood_order(
        search.pending, search.tile_count, search.incumbent, search.hazards);
    // An unchanged order would materialize to the same schedule, so the loop stops here without
    // paying for a materialization.
    if (repaired == search.incumbent.order)
      return improvements;
    MaterializedSchedule candidate = TAVIX_TRY(search.materialize(repaired));
    // accept refuses any candidate whose horizon is not strictly lower, so each round that
    // continues has lowered a u32 horizon; this is what bounds the loop.
    if (!search.accept(std::move(candidate), CRITICAL_NEIGHBORHOOD_STRATEGY))
      return improvements;
    improvements =
        tavix_platform::must_fit(tavix_platform::checked_add<std::uint64_t>(improvements, 1),
                                 "neighbourhood improvements overflow");
  }
}

} // namespace

// Writes the bytes to stderr exactly as given, adding no newline, so callers supply any line
// ending.
void write_search_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError>
ScheduleSearch::materialize(std::span<const std::uint64_t> order) const {
  // Every strategy's order goes through this one materialization with the same topology, bases,
  // counts and hazards, so horizons from different searches compare directly.
  return materialize_schedule_order(topology, pending, incoming_bases, receive_counts, tile_count,
                                    order, hazards);
}

bool ScheduleSearch::accept(MaterializedSchedule&& candidate, std::string_view strategy) {
  // Strict test: a tie keeps the incumbent and its strategy name, so the earlier strategy wins
  // ties. With an incumbent horizon of 120, a candidate at 120 is refused and one at 119 replaces
  // it.
  if (schedule_score(candidate) >= schedule_score(incumbent))
    return false;
  incumbent = std::move(candidate);
  selected_kind = strategy;
  return true;
}

// Copying overload for callers that still need the candidate afterwards, such as the window and
// beam states; it applies the same strict rule as the moving overload.
bool ScheduleSearch::accept(const MaterializedSchedule& candidate, std::string_view strategy) {
  if (schedule_score(candidate) >= schedule_score(incumbent))
    return false;
  incumbent = candidate;
  selected_kind = strategy;
  return true;
}

// Acceptance looks only at the horizon; the plateau score below adds tie-breakers that the
// searches use to steer their own states.
std::uint32_t schedule_score(const MaterializedSchedule& schedule) {
  return schedule.horizon;
}

PlateauScore schedule_plateau_score(const MaterializedSchedule& schedule) {
  // The horizon is copied; the other two fields are accumulated over the tiles.
  PlateauScore score{.horizon = schedule.horizon, .tiles_at_horizon = 0, .event_cycle_sum = 0};
  for (std::uint16_t tile = 0; tile < schedule.builder.tile_count(); ++tile) {
    const std::uint32_t cycles = tile_cycles(schedule, tile);
    // A tile whose cycles equal the horizon is critical. With horizon 50 and tile cycles 50, 40,
    // 50, this gives tiles_at_horizon 2 and event_cycle_sum 140.
    if (cycles == schedule.horizon)
      ++score.tiles_at_horizon;
    // At most 65535 sums of u32 values: the u64 total cannot overflow.
    score.event_cycle_sum += cycles;
  }
  return score;
}

// Returns the largest per-tile total of words sent or received. A transfer counts once at its
// source and once at each destination. Example: tile 0 sends 10 words to tiles 1 and 2, and tile 1
// sends 4 words to tile 2. That gives sent {10, 4, 0} and received {0, 10, 14}, so the result is
// 14.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> pending,
                                        std::uint16_t tile_count) {
  std::vector<std::uint64_t> sent(tile_count, 0);
  std::vector<std::uint64_t> received(tile_count, 0);
  auto add = [](std::uint64_t& total, std::uint32_t words) {
    total = tavix_platform::must_fit(tavix_platform::checked_add<std::uint64_t>(total, words),
                                     "endpoint words overflow u64");
  };
  for (const PendingTransfer& transfer : pending) {
    // The tile indices are checked before they index the per-tile totals.
    TAVIX_INVARIANT(transfer.source < tile_count, "source tile {} outside {} tiles",
                    transfer.source, tile_count);
    add(sent[transfer.source], transfer.words);
    for (const TransferDestination& destination : transfer.destinations) {
      TAVIX_INVARIANT(destination.tile < tile_count, "destination tile {} outside {} tiles",
                      destination.tile, tile_count);
      add(received[destination.tile], transfer.words);
    }
  }
  std::uint64_t bound = 0;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile)
    bound = std::max({bound, sent[tile], received[tile]});
  // A total too large for u32 saturates to the u32 maximum instead of wrapping.
  return tavix_platform::saturating_cast<std::uint32_t>(bound);
}

// Lists the critical tiles in ascending order, using the same test as tiles_at_horizon, so the
// list's size equals that count.
std::vector<std::uint16_t> critical_tiles(const MaterializedSchedule& schedule) {
  std::vector<std::uint16_t> tiles;
  for (std::uint16_t tile = 0; tile < schedule.builder.tile_count(); ++tile) {
    if (tile_cycles(schedule, tile) == schedule.horizon)
      tiles.push_back(tile);
  }
  return tiles;
}

BottleneckRole critical_role(const MaterializedSchedule& schedule, std::uint16_t tile) {
  // The tile index is checked before it indexes the availability table.
  TAVIX_INVARIANT(tile < schedule.tile_availability.size(), "tile {} outside {} tiles", tile,
                  schedule.tile_availability.size());
  const TileAvailability& availability = schedule.tile_availability[tile];
  // Receive is chosen only when the send availability is earlier than the receive availability; a
  // tie yields Send.
  return availability.send < availability.receive ? BottleneckRole::Receive : BottleneckRole::Send;
}

[[nodiscard]] std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const tavix_exchange::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint16_t tile_count, ExchangeScheduleSearchOptions search_options) {
  // Forwards to the full overload with the default bottleneck solve time.
  return optimize_pending_schedule(topology, pending, incoming_bases, receive_counts, tile_count,
                                   search_options, BOTTLENECK_SOLVE_SECONDS);
}

[[nodiscard]] std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const tavix_exchange::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint16_t tile_count, ExchangeScheduleSearchOptions search_options,
    double bottleneck_solve_seconds) {
  // The hazards are computed once and shared by the greedy start, the waves, every search and the
  // final repair.
  const HazardEdges hazards = memory_dependencies(pending, tile_count);
  // The incumbent starts as the greedy schedule in the options' input order and keeps the
  // FULL_DUPLEX_STRATEGY label until some candidate is accepted.
  ScheduleSearch search{.topology = topology,
                        .pending = pending,
                        .incoming_bases = incoming_bases,
                        .receive_counts = receive_counts,
                        .tile_count = tile_count,
                        .hazards = hazards,
                        .options = search_options,
                        .incumbent = TAVIX_TRY(materialize_greedy_schedule(
                            topology, pending, incoming_bases, receive_counts, tile_count,
                            search_options.input_order, hazards)),
                        .selected_kind = FULL_DUPLEX_STRATEGY,
                        .bottleneck_solve_seconds = bottleneck_solve_seconds};
  // Recorded before any search runs, so the result can show the start and end horizons side by
  // side.
  const std::uint32_t initial_horizon = schedule_score(search.incumbent);
  // Depends only on the pending transfers, never on an order, so it is computed once.
  const std::uint32_t lower_bound = endpoint_work_lower_bound(pending, tile_count);

  // The wave order is derived from the greedy order; when none is produced, the greedy schedule
  // stays the incumbent.
  if (const std::optional<std::vector<std::uint64_t>> waves = point_to_point_matching_wave_order(
          pending, tile_count, search.incumbent.order, hazards)) {
    MaterializedSchedule candidate = TAVIX_TRY(search.materialize(*waves));
    // The accept result is ignored on purpose: a wave order that does not shorten the horizon is
    // simply dropped.
    search.accept(std::move(candidate), MATCHING_WAVES_STRATEGY);
  }

  // Each switched-on search starts from the incumbent left by the searches before it, so the
  // table's order changes results.
  for (const OptionalSearch& optional : OPTIONAL_SEARCHES) {
    if (search_options.*optional.enabled && optional.run != nullptr)
      TAVIX_TRY(optional.run(search));
  }

  // The repair always runs last, on whichever incumbent survived, even when no optional search
  // ran.
  const std::uint64_t improvements = TAVIX_TRY(final_repair(search));
  return OptimizedSchedule{.schedule = std::move(search.incumbent),
                           .initial_horizon = initial_horizon,
                           .endpoint_lower_bound = lower_bound,
                           .selected_kind = search.selected_kind,
                           .neighborhood_improvements = improvements};
}

} // namespace tavix_codegen::exchange
