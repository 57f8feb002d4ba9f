// The driver's compound-ejection branch: one candidate composed over the incumbent's frontier
// levels.
#include <cstdint>
#include <optional>
#include <utility>

#include "exchange/search/search_driver_state.hpp"
#include "tavix_codegen/exchange/search/ejection_chains.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::exchange {

namespace {

// The pass budget handed to the composition of the candidate.
constexpr std::uint64_t COMPOUND_PASSES = 32;

} // namespace

[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_compound_ejection_search(ScheduleSearch& search) {
  // The candidate is built from the incumbent as the earlier branches left it.
  const std::optional<EjectionChainCandidate> candidate = compound_terminal_ejection_order(
      search.pending, search.tile_count, search.incumbent, COMPOUND_PASSES);
  // Having no candidate is not an error; the branch ends without writing a report line.
  if (!candidate)
    return {};
  MaterializedSchedule materialized = TAVIX_TRY(search.materialize(candidate->order));
  // The line is written before accept, so it logs a candidate even when that candidate is then
  // refused.
  search.report("exchange compound-ejection candidate: transfers={} passes={} initiatingMoves={} "
                "propagatedMoves={} changedTransfers={} changedResources={} "
                "relaxedResourceArcs={} firstDifference={} incumbent={} exact={}",
                search.pending.size(), candidate->pattern.front(), candidate->initiating_moves,
                candidate->propagated_moves, candidate->changed_transfers,
                candidate->changed_resources, candidate->relaxed_resource_arcs,
                candidate->first_difference, schedule_plateau_score(search.incumbent),
                schedule_plateau_score(materialized));
  // Replaces the incumbent only on a strictly lower horizon; otherwise the candidate is discarded.
  search.accept(std::move(materialized), COMPOUND_TERMINAL_EJECTION_STRATEGY);
  return {};
}

} // namespace tavix_codegen::exchange
