// The driver's ejection-chain branch: rounds of critical-block candidates from its own chain
// state, scored exactly as one batch. The chain state follows the selected candidate even when
// it is up to 64 cycles longer than the incumbent, a tabu set of order fingerprints keeps it
// from cycling, and a rule that gave a strict improvement is intensified: later rounds try only
// its uniform pattern and stop once a round improves nothing.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "exchange/search/search_driver_state.hpp"
#include "tavix_codegen/exchange/search/ejection_chains.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange {

namespace {

constexpr std::uint64_t CHAIN_ROUNDS = 32;
// Rounds that run without an intensified rule.
constexpr std::uint64_t EXPLORATION_ROUNDS = 3;
// How far above the incumbent horizon a selected candidate may end.
constexpr std::uint32_t CHAIN_THRESHOLD_SLACK = 64;

// One evaluation as its line lists it.
using CandidateSummary =
    std::tuple<std::vector<std::uint64_t>, std::uint64_t, std::uint64_t, std::uint64_t,
               std::uint64_t, bool, std::uint64_t, PlateauScore>;

std::vector<CandidateSummary> summaries(std::span<const ExactEjectionEvaluation> evaluations) {
  std::vector<CandidateSummary> lines;
  for (const ExactEjectionEvaluation& evaluation : evaluations) {
    const EjectionChainCandidate& candidate = evaluation.candidate;
    lines.emplace_back(candidate.pattern, candidate.initiating_moves, candidate.propagated_moves,
                       candidate.changed_transfers, candidate.changed_resources,
                       candidate.relaxed_resource_arcs, candidate.first_difference,
                       evaluation.score);
  }
  return lines;
}

// Smaller is selected. With a descent in reach the horizon leads; without one, the count of
// tiles at the horizon does, which steers the chain state across a plateau. More changed
// transfers, then more propagated moves, break ties.
using SelectionKey =
    std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

SelectionKey selection_key(const ExactEjectionEvaluation& evaluation, bool has_descent) {
  constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();
  const PlateauScore& score = evaluation.score;
  const std::uint64_t fewer_changed = MOST - evaluation.candidate.changed_transfers;
  const std::uint64_t fewer_propagated = MOST - evaluation.candidate.propagated_moves;
  if (has_descent)
    return {score.horizon, score.tiles_at_horizon, score.event_cycle_sum, fewer_changed,
            fewer_propagated};
  return {score.tiles_at_horizon, score.horizon, score.event_cycle_sum, fewer_changed,
          fewer_propagated};
}

bool uses_only_rule(const EjectionChainCandidate& candidate, std::uint64_t rule) {
  return std::ranges::all_of(candidate.pattern, [&](std::uint64_t entry) { return entry == rule; });
}

} // namespace

[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_ejection_chain_search(ScheduleSearch& search) {
  MaterializedSchedule chain_state = search.incumbent;
  std::set<std::uint64_t> tabu = {order_fingerprint(chain_state.order)};
  std::optional<std::uint64_t> intensify_spec;
  for (std::uint64_t round = 0; round < CHAIN_ROUNDS; ++round) {
    if (round >= EXPLORATION_ROUNDS && !intensify_spec)
      return {};
    std::vector<EjectionChainCandidate> candidates =
        critical_block_ejection_chain_orders(search.pending, search.tile_count, chain_state);
    std::erase_if(candidates, [&](const EjectionChainCandidate& candidate) {
      return (intensify_spec && !uses_only_rule(candidate, *intensify_spec)) ||
             tabu.contains(order_fingerprint(candidate.order));
    });
    if (candidates.empty())
      return {};
    const EjectionChainEvaluations batch = TAVIX_TRY(evaluate_ejection_chain_orders(
        search.topology, search.pending, search.incoming_bases, search.receive_counts,
        search.tile_count, chain_state, std::move(candidates)));

    const std::uint32_t threshold = tavix_platform::saturating_add<std::uint32_t>(
        schedule_score(search.incumbent), CHAIN_THRESHOLD_SLACK);
    const std::uint32_t chain_score = schedule_score(chain_state);
    auto within_threshold = [&](const ExactEjectionEvaluation& evaluation) {
      return evaluation.score.horizon <= threshold;
    };
    const bool has_descent =
        std::ranges::any_of(batch.evaluations, [&](const ExactEjectionEvaluation& evaluation) {
          return within_threshold(evaluation) && evaluation.score.horizon < chain_score;
        });
    const ExactEjectionEvaluation* selected = nullptr;
    for (const ExactEjectionEvaluation& evaluation : batch.evaluations) {
      if (within_threshold(evaluation) &&
          (selected == nullptr ||
           selection_key(evaluation, has_descent) < selection_key(*selected, has_descent)))
        selected = &evaluation;
    }

    const std::uint64_t round_number = round + 1;
    const PlateauScore state_score = schedule_plateau_score(chain_state);
    if (selected == nullptr) {
      search.report("exchange ejection-chain rejected: round={} transfers={} sharedPrefix={} "
                    "prefixHorizon={} threshold={} state={} candidates={}",
                    round_number, search.pending.size(), batch.begin, batch.prefix_horizon,
                    threshold, state_score, summaries(batch.evaluations));
      return {};
    }
    MaterializedSchedule materialized = TAVIX_TRY(search.materialize(selected->candidate.order));
    const PlateauScore exact_score = schedule_plateau_score(materialized);
    search.report("exchange ejection-chain candidate: round={} transfers={} sharedPrefix={} "
                  "prefixHorizon={} threshold={} state={} candidates={} selectedPattern={} "
                  "selectedPreview={} selectedExact={}",
                  round_number, search.pending.size(), batch.begin, batch.prefix_horizon, threshold,
                  state_score, summaries(batch.evaluations), selected->candidate.pattern,
                  selected->score, exact_score);
    TAVIX_INVARIANT(selected->score == exact_score,
                    "ejection-chain evaluation {} differs from its materialization {}",
                    tavix_platform::render(selected->score), tavix_platform::render(exact_score));
    tabu.insert(order_fingerprint(materialized.order));

    const bool strict_improvement = schedule_score(materialized) < schedule_score(search.incumbent);
    const bool internal_improvement = exact_score < state_score;
    if (strict_improvement) {
      const std::vector<std::uint64_t>& pattern = selected->candidate.pattern;
      if (!pattern.empty() && uses_only_rule(selected->candidate, pattern.front()))
        intensify_spec = pattern.front();
      search.accept(materialized, CRITICAL_BLOCK_EJECTION_CHAIN_STRATEGY);
    }
    chain_state = std::move(materialized);
    if (intensify_spec && !strict_improvement && !internal_improvement)
      return {};
  }
  return {};
}

} // namespace tavix_codegen::exchange
