// The driver's exact row-window branch: one beam over the 128 incumbent positions around the
// late frontier of the critical tiles.
#include <optional>
#include <utility>

#include "exchange/search/search_driver_state.hpp"
#include "tavix_codegen/exchange/search/exact_beams.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::exchange {

// Runs the exact row-window search once. An error from the window search or from materializing is
// passed back through TAVIX_TRY; finding no window is an ordinary empty success.
[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_exact_row_window_search(ScheduleSearch& search) {
  // TAVIX_TRY unwraps the expected result, and the optional inside is empty when no window
  // candidate exists.
  const std::optional<ExactRowWindowCandidate> candidate = TAVIX_TRY(
      exact_row_state_window_order(search.topology, search.pending, search.incoming_bases,
                                   search.receive_counts, search.tile_count, search.incumbent));
  if (!candidate)
    return {};
  // The proposed order is turned into a full timed schedule so that its plateau score can be
  // compared with the incumbent's.
  MaterializedSchedule materialized = TAVIX_TRY(search.materialize(candidate->order));
  // The incumbent's score is read here, before accept may replace the incumbent.
  search.report("exchange exact-row-window candidate: transfers={} frontier={}/{} window={}..{} "
                "beam={} alternatives={} prefixHorizon={} beamScores={} preview={} incumbent={} "
                "candidate={}",
                search.pending.size(), candidate->horizon_frontier, candidate->frontier_target,
                candidate->begin, candidate->end, candidate->beam_width,
                candidate->evaluated_alternatives, candidate->prefix_horizon,
                candidate->beam_scores, candidate->predicted_score,
                schedule_plateau_score(search.incumbent), schedule_plateau_score(materialized));
  // accept takes the schedule over. It keeps it only on a strictly smaller horizon, and its result
  // is not needed because the report already shows both scores.
  search.accept(std::move(materialized), EXACT_ROW_WINDOW_STRATEGY);
  return {};
}

} // namespace tavix_codegen::exchange
