// The driver's critical-window branch: rounds of the constraint-model window on its own window
// state. A round whose exact materialization does not improve that state teaches the next round
// the cuts and transition costs it did not know yet; an improving round starts the learning
// afresh.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "exchange/search/search_driver_state.hpp"
#include "tavix_codegen/exchange/search/critical_window.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::exchange {

namespace {

// The most rounds run; a round can also end the branch early.
constexpr std::uint64_t WINDOW_ROUNDS = 4;

// Compares everything except the delay, so two costs for the same tile, role and before/after pair
// count as one transition.
bool same_transition(const EncoderTransitionCost& left, const EncoderTransitionCost& right) {
  return left.tile == right.tile && left.role == right.role && left.before == right.before &&
         left.after == right.after;
}

// The learned cuts not already held.
std::vector<EncoderFeedbackCut> new_cuts(std::vector<EncoderFeedbackCut> learned,
                                         const std::vector<EncoderFeedbackCut>& held) {
  // The learned list is taken by value and filtered in place; a cut is dropped when an equal one
  // is already held.
  std::erase_if(learned, [&](const EncoderFeedbackCut& cut) {
    return std::ranges::find(held, cut) != held.end();
  });
  return learned;
}

// The learned costs that are absent or raise a held delay.
std::vector<EncoderTransitionCost> new_costs(std::vector<EncoderTransitionCost> learned,
                                             const std::vector<EncoderTransitionCost>& held) {
  // A cost is dropped only if the same transition is held with a delay at least as large. With a
  // held delay of 5, a learned delay of 3 is dropped and a learned delay of 7 is kept.
  std::erase_if(learned, [&](const EncoderTransitionCost& cost) {
    return std::ranges::any_of(held, [&](const EncoderTransitionCost& known) {
      return same_transition(known, cost) && known.delay >= cost.delay;
    });
  });
  return learned;
}

// Keeps one entry per transition. A new transition is appended, and a known one has its delay
// raised to the larger of the two.
void merge_costs(std::vector<EncoderTransitionCost>& held,
                 const std::vector<EncoderTransitionCost>& learned) {
  for (const EncoderTransitionCost& cost : learned) {
    const auto known = std::ranges::find_if(
        held, [&](const EncoderTransitionCost& entry) { return same_transition(entry, cost); });
    if (known == held.end())
      held.push_back(cost);
    else
      known->delay = std::max(known->delay, cost.delay);
  }
}

} // namespace

[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_critical_window_search(ScheduleSearch& search) {
  // A private copy that moves only when this branch improves it. It is kept apart from the
  // incumbent, which also takes any candidate with a lower horizon.
  MaterializedSchedule window_state = search.incumbent;
  std::vector<EncoderFeedbackCut> feedback;
  std::vector<EncoderTransitionCost> transition_costs;
  for (std::uint64_t round = 1; round <= WINDOW_ROUNDS; ++round) {
    const std::optional<CriticalWindowCandidate> candidate = critical_window_order(
        search.pending, search.tile_count, window_state, feedback, transition_costs);
    if (!candidate)
      return {};
    MaterializedSchedule materialized = TAVIX_TRY(search.materialize(candidate->order));
    const PlateauScore state_score = schedule_plateau_score(window_state);
    const PlateauScore candidate_score = schedule_plateau_score(materialized);
    // Improvement is judged against the window state, not against the incumbent.
    const bool exact_improvement = candidate_score < state_score;

    std::vector<EncoderFeedbackCut> learned_cuts;
    std::vector<EncoderTransitionCost> learned_costs;
    // Learning happens only after a round that fails to improve; an improving round learns
    // nothing.
    if (!exact_improvement) {
      learned_cuts = new_cuts(exact_encoder_feedback_cuts(*candidate, materialized), feedback);
      learned_costs = new_costs(
          exact_encoder_transition_costs(*candidate, window_state, materialized), transition_costs);
    }
    const auto address_cuts = static_cast<std::uint64_t>(
        std::ranges::count_if(learned_cuts, &EncoderFeedbackCut::address_cutover));
    std::int64_t max_learned_delay = 0;
    for (const EncoderTransitionCost& cost : learned_costs)
      max_learned_delay = std::max(max_learned_delay, cost.delay);
    search.report("exchange critical-window candidate: round={} transfers={} window={} "
                  "cpHorizon={} feedback={}/{} learned={} addressCuts={} transitionCosts={}/{} "
                  "learnedTransitionCosts={} maxLearnedDelay={} state={} candidate={}",
                  round, search.pending.size(), candidate->transfer_count,
                  candidate->predicted_horizon, candidate->applied_feedback_cuts, feedback.size(),
                  learned_cuts.size(), address_cuts, candidate->applied_transition_costs,
                  transition_costs.size(), learned_costs.size(), max_learned_delay, state_score,
                  candidate_score);
    // Copying overload, because materialized may still become the window state below.
    search.accept(materialized, CRITICAL_WINDOW_STRATEGY);

    // The old cuts and costs were learned on the previous state, so they are cleared when the
    // state moves.
    if (exact_improvement) {
      window_state = std::move(materialized);
      feedback.clear();
      transition_costs.clear();
      continue;
    }
    // With nothing new learned, the next round would get the same inputs, so the branch stops.
    if (learned_cuts.empty() && learned_costs.empty())
      return {};
    // Cuts are appended as they are, while costs are merged so that each transition keeps its
    // largest delay.
    feedback.insert(feedback.end(), learned_cuts.begin(), learned_cuts.end());
    merge_costs(transition_costs, learned_costs);
  }
  return {};
}

} // namespace tavix_codegen::exchange
