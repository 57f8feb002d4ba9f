// Precise retention: a Pareto frontier per compatibility class, sorted by the main objectives,
// thinned to one representative per class plus the best of the rest.
#include "tavix_codegen/mid/planning/candidate_retention.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "mid/planning/precise_retention.hpp"
#include "tavix_codegen/cost/cost_model.hpp"
#include "tavix_codegen/estimate/memory_estimate.hpp"
#include "tavix_platform/parallel_map.hpp"

namespace tavix_codegen::mid {

namespace {

// The sort key: dominance looks at all six objectives, the order only at these four.
auto sort_key(const OperatorCandidateObjective& objective) {
  return std::tie(objective.cycles, objective.total, objective.interleaved,
                  objective.exchange_rows);
}

} // namespace

namespace detail {

std::vector<OperatorCandidate>
retain_priced_candidates(std::vector<OperatorCandidate> candidates,
                         std::span<const OperatorCandidateObjective> objectives,
                         std::uint64_t width) {
  std::vector<OperatorCandidateCompatibility> compatibilities;
  compatibilities.reserve(candidates.size());
  for (const OperatorCandidate& candidate : candidates)
    compatibilities.push_back(operator_candidate_compatibility(candidate));

  // Entries of different classes never affect each other; equal objectives both stay.
  std::vector<std::size_t> frontier;
  for (std::size_t entry = 0; entry < candidates.size(); ++entry) {
    const auto same_class = [&](std::size_t kept) {
      return compatibilities[kept] == compatibilities[entry];
    };
    if (std::any_of(frontier.begin(), frontier.end(), [&](std::size_t kept) {
          return same_class(kept) && objectives[kept].dominates(objectives[entry]);
        }))
      continue;
    std::erase_if(frontier, [&](std::size_t kept) {
      return same_class(kept) && objectives[entry].dominates(objectives[kept]);
    });
    frontier.push_back(entry);
  }

  std::stable_sort(frontier.begin(), frontier.end(), [&](std::size_t a, std::size_t b) {
    return sort_key(objectives[a]) < sort_key(objectives[b]);
  });

  // The first of every class, however many classes there are; then the best of the rest up to
  // the width.
  std::vector<bool> selected(frontier.size(), false);
  std::uint64_t selected_count = 0;
  std::set<OperatorCandidateCompatibility> seen;
  for (std::size_t position = 0; position < frontier.size(); ++position) {
    if (!seen.insert(compatibilities[frontier[position]]).second)
      continue;
    selected[position] = true;
    ++selected_count;
  }
  for (std::size_t position = 0; position < frontier.size() && selected_count < width; ++position) {
    if (selected[position])
      continue;
    selected[position] = true;
    ++selected_count;
  }

  std::vector<OperatorCandidate> retained;
  for (std::size_t position = 0; position < frontier.size(); ++position)
    if (selected[position])
      retained.push_back(std::move(candidates[frontier[position]]));
  return retained;
}

} // namespace detail

std::vector<OperatorCandidate> retain_precise_operator_candidates(
    std::vector<OperatorCandidate> candidates, std::span<const TensorType> inputs,
    const graph::TensorShape& output, const cost::CostModel& costs, std::uint64_t width) {
  // Each candidate is priced alone; a large matrix product has hundreds of them, and its plans
  // are often the only ones the beam waits for.
  const std::vector<OperatorCandidateObjective> objectives =
      tavix_platform::parallel_map(candidates, [&](const OperatorCandidate& candidate) {
        const OperatorRequirements requirements = candidate.requirements();
        const OperandTypes planned = operands_in_required_formats(requirements, inputs, output);
        const MemoryEstimate memory = estimate::operator_memory_estimate(
            candidate.dispatch, requirements, planned.inputs, planned.output);
        const cost::ExchangeFootprint exchange = costs.operator_exchange_footprint(
            candidate.operator_, candidate.dispatch, requirements, planned.inputs, planned.output);
        const std::uint64_t cycles = costs.operator_cycles(
            candidate.operator_, candidate.dispatch, requirements, planned.inputs, planned.output);
        return OperatorCandidateObjective{.cycles = cycles,
                                          .standard = memory.peak.standard,
                                          .interleaved = memory.peak.interleaved,
                                          .total = memory.peak.total(),
                                          .maximum_standard_allocation =
                                              memory.maximum_standard_temporary_allocation,
                                          .exchange_rows = exchange.estimated_row_bytes()};
      });
  return detail::retain_priced_candidates(std::move(candidates), objectives, width);
}

} // namespace tavix_codegen::mid
