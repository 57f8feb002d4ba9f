// Exact scoring of a batch of ejection-chain candidates: the incumbent prefix that every
// candidate keeps is timed once and forked per candidate, so only the differing suffixes are
// timed again.
#include <algorithm>
#include <utility>

#include "exchange/search/order_search_support.hpp"
#include "tavix_codegen/exchange/search/ejection_chains.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange {

// Returns only the candidates that keep every hazard edge, each with its exact plateau score, plus
// the shared prefix length and the horizon reached after it; any append error aborts the whole
// batch through TAVIX_TRY.
[[nodiscard]] std::expected<EjectionChainEvaluations, ExchangeLoweringError>
evaluate_ejection_chain_orders(const tavix_exchange::Topology& topology,
                               std::span<const PendingTransfer> pending,
                               std::span<const std::uint32_t> incoming_bases,
                               std::span<const std::uint64_t> receive_counts,
                               std::uint16_t tile_count, const MaterializedSchedule& incumbent,
                               std::vector<EjectionChainCandidate> candidates) {
  // The shared prefix ends at the earliest first difference, capped by the incumbent length: with
  // 10 incumbent transfers and candidates first differing at 7 and 4, begin is 4; with no
  // candidates the whole incumbent is the prefix and no evaluation is made.
  std::uint64_t begin = incumbent.order.size();
  for (const EjectionChainCandidate& candidate : candidates)
    begin = std::min(begin, candidate.first_difference);
  const std::vector<std::vector<std::uint64_t>> predecessors =
      hazard_predecessors(pending, tile_count);

  // Appends the transfer after its predecessors' known ends. A candidate needs every end known
  // (false otherwise: it broke a hazard edge); the incumbent prefix reads a missing one as 0.
  auto append_after_predecessors =
      [&](MaterializedSchedule& schedule, std::vector<TilePredecessor>& last_transfer,
          std::vector<std::optional<std::uint32_t>>& completion, std::uint64_t index,
          bool require_known) -> std::expected<bool, ExchangeLoweringError> {
    TAVIX_INVARIANT(index < pending.size(), "ordered transfer {} outside {} transfers", index,
                    pending.size());
    // A transfer with no predecessors, or whose known predecessors all finished at cycle 0, is
    // appended as ready at 0.
    std::uint32_t dependency_ready = 0;
    for (const std::uint64_t before : predecessors[index]) {
      if (completion[before])
        dependency_ready = std::max(dependency_ready, *completion[before]);
      else if (require_known)
        return false;
    }
    // The completion cycle that append returns is stored so that later transfers listing this one
    // as a predecessor can read it.
    completion[index] = TAVIX_TRY(schedule.append(topology, pending, incoming_bases, receive_counts,
                                                  index, dependency_ready, last_transfer));
    return true;
  };

  MaterializedSchedule prefix = MaterializedSchedule::create(tile_count, pending.size());
  std::vector<TilePredecessor> prefix_last_transfer(tile_count);
  std::vector<std::optional<std::uint32_t>> prefix_completion(pending.size());
  // Only incumbent positions below begin are timed here; each candidate is timed from position
  // begin in its own order, even where it still matches the incumbent.
  for (std::uint64_t position = 0; position < begin; ++position) {
    TAVIX_TRY(append_after_predecessors(prefix, prefix_last_transfer, prefix_completion,
                                        incumbent.order[position], false));
  }
  EjectionChainEvaluations result{
      .begin = begin, .prefix_horizon = prefix.builder.event_cycles(), .evaluations = {}};

  for (EjectionChainCandidate& candidate : candidates) {
    MaterializedSchedule schedule = prefix.exact_search_checkpoint();
    // The per-tile last transfers and completion cycles are copied for each candidate, so one
    // candidate's appends never leak into the next.
    std::vector<TilePredecessor> last_transfer = prefix_last_transfer;
    std::vector<std::optional<std::uint32_t>> completion = prefix_completion;
    bool keeps_every_edge = true;
    for (std::uint64_t position = begin; position < candidate.order.size() && keeps_every_edge;
         ++position)
      keeps_every_edge = TAVIX_TRY(append_after_predecessors(schedule, last_transfer, completion,
                                                             candidate.order[position], true));
    // A rejected candidate is skipped, so evaluations may hold fewer entries than candidates, and
    // each entry carries its candidate instead of relying on position.
    if (!keeps_every_edge)
      continue;
    schedule.finish_horizon();
    const PlateauScore score = schedule_plateau_score(schedule);
    result.evaluations.push_back(
        ExactEjectionEvaluation{.candidate = std::move(candidate), .score = score});
  }
  return result;
}

} // namespace tavix_codegen::exchange
