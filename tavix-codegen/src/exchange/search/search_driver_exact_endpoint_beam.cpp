// The driver's exact endpoint-beam branch: beam rounds on its own endpoint state while they
// improve its plateau score, then critical-neighbourhood repairs of that state while they do.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "exchange/search/search_driver_state.hpp"
#include "tavix_codegen/exchange/scheduling/neighborhood_repair.hpp"
#include "tavix_codegen/exchange/search/exact_beams.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::exchange {

namespace {

// Upper limit on the beam rounds.
constexpr std::uint64_t BEAM_ROUNDS = 4;
// Upper limit on the repair rounds that follow the beam.
constexpr std::uint64_t REPAIR_ROUNDS = 4;

} // namespace

[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_exact_endpoint_beam_search(ScheduleSearch& search) {
  // The branch's own state; it advances only on a better plateau score, independently of the
  // incumbent.
  MaterializedSchedule endpoint_state = search.incumbent;
  for (std::uint64_t round = 1; round <= BEAM_ROUNDS; ++round) {
    const std::optional<ExactEndpointBeamCandidate> candidate =
        TAVIX_TRY(exact_endpoint_sequence_beam_order(search.topology, search.pending,
                                                     search.incoming_bases, search.receive_counts,
                                                     search.tile_count, endpoint_state));
    // With no candidate, only the beam phase ends; the repair below still runs.
    if (!candidate)
      break;
    MaterializedSchedule materialized = TAVIX_TRY(search.materialize(candidate->order));
    const PlateauScore state_score = schedule_plateau_score(endpoint_state);
    const PlateauScore candidate_score = schedule_plateau_score(materialized);
    search.report("exchange exact-endpoint-beam candidate: round={} transfers={} selected={} "
                  "span={}..{} beam={} alternatives={} prefixHorizon={} beamScores={} preview={} "
                  "incumbent={} candidate={}",
                  round, search.pending.size(), candidate->selected_transfers, candidate->begin,
                  candidate->end, candidate->beam_width, candidate->evaluated_alternatives,
                  candidate->prefix_horizon, candidate->beam_scores, candidate->predicted_score,
                  state_score, candidate_score);
    // Every materialized candidate is offered to the incumbent, which takes it only on a strictly
    // lower horizon; the copy keeps materialized free to become the state.
    search.accept(materialized, EXACT_ENDPOINT_BEAM_STRATEGY);
    // The beam stops at the first round that does not improve the state's plateau score.
    if (!(candidate_score < state_score))
      break;
    endpoint_state = std::move(materialized);
  }

  // The repair always follows, on whatever state the beam rounds left.
  for (std::uint64_t round = 1; round <= REPAIR_ROUNDS; ++round) {
    const std::vector<std::uint64_t> repaired = critical_neighborhood_order(
        search.pending, search.tile_count, endpoint_state, search.hazards);
    // An unchanged order ends the branch without materializing it.
    if (repaired == endpoint_state.order)
      return {};
    MaterializedSchedule materialized = TAVIX_TRY(search.materialize(repaired));
    const PlateauScore state_score = schedule_plateau_score(endpoint_state);
    const PlateauScore repaired_score = schedule_plateau_score(materialized);
    search.report("exchange exact-endpoint repair: round={} state={} candidate={}", round,
                  state_score, repaired_score);
    // As in the beam phase, the incumbent takes the repair only on a strictly lower horizon.
    search.accept(materialized, EXACT_ENDPOINT_BEAM_REPAIR_STRATEGY);
    // The repair also stops as soon as its plateau score fails to beat the state.
    if (!(repaired_score < state_score))
      return {};
    endpoint_state = std::move(materialized);
  }
  return {};
}

} // namespace tavix_codegen::exchange
