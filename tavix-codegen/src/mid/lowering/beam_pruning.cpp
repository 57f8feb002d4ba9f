// Pareto pruning of the beam and the id-free future state that groups its branches.
#include "tavix_codegen/mid/lowering/beam_pruning.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/parallel_map.hpp"

namespace tavix_codegen::mid {

namespace {

// Storage groups numbered in the order a walk first meets them, so the numbers depend on the
// sharing pattern only, not on the ids.
class StorageClasses {
public:
  // `try_emplace` only inserts on first sight, so groups met in the order 9, 4, 9 get the numbers
  // 0, 1, 0.
  std::uint32_t of(const MidValue& value) {
    const auto [entry, inserted] =
        classes_.try_emplace(value.storage_group, static_cast<std::uint32_t>(classes_.size()));
    return entry->second;
  }

private:
  std::map<MidValueId, std::uint32_t> classes_;
};

struct PendingView {
  graph::ValueId origin;
  MidValueId view;
  MidValueId source;
  // Points into the producing operation's plan inside the branch, so it is only valid while that
  // branch lives unmoved.
  const DeferredOutputPlan* offer;
};

// The view `value` stands for when the last operation that produced it offers its output as one.
std::optional<PendingView> pending_view(graph::ValueId origin, MidValueId value,
                                        const OperationList& operations) {
  // The walk runs backwards, so it finds the last operation whose first result is `value`.
  const auto producer = std::find_if(
      std::make_reverse_iterator(operations.end()), std::make_reverse_iterator(operations.begin()),
      [&](const MidOperation& operation) {
        return !operation.results.empty() && operation.results.front() == value;
      });
  if (producer == std::make_reverse_iterator(operations.begin()) || !producer->operator_plan ||
      !producer->operator_plan->deferred_output)
    return std::nullopt;
  const DeferredOutputPlan& offer = *producer->operator_plan->deferred_output;
  // An out-of-range input index yields no view instead of indexing past the inputs.
  if (offer.source_input >= producer->inputs.size())
    return std::nullopt;
  return PendingView{origin, value, producer->inputs[offer.source_input], &offer};
}

BeamObjective objective(const BeamBranch& branch, const std::set<graph::ValueId>& future_origins,
                        const RegionPlanningConstraints& constraints,
                        const cost::CostModel& costs) {
  const MemoryPeaks& peaks = branch.peak_memory;
  return BeamObjective{
      .cycles = tavix_platform::saturating_add(
          deferred_aware_branch_score(branch, future_origins),
          format_equality_cost(branch, constraints.required_equal_formats, costs)),
      .standard = peaks.standard,
      .interleaved = peaks.interleaved,
      .total = peaks.total,
      .maximum_standard_allocation = peaks.maximum_standard_allocation,
      .standard_contiguous_overflow = peaks.standard_contiguous_overflow,
      .exchange_rows = peaks.exchange_rows,
  };
}

// Adds `candidate` to its group's Pareto frontier, which holds the group's earlier candidates
// in expansion order; counts what it drops.
void join_frontier(std::vector<RankedBeamBranch>& group, RankedBeamBranch candidate,
                   RetainedBeam& counts) {
  const auto equal = [&](const RankedBeamBranch& entry) {
    return entry.objective == candidate.objective;
  };
  // On equal objectives the earlier entry wins and the candidate is dropped; this keeps the
  // frontier free of duplicate objectives.
  if (std::any_of(group.begin(), group.end(), equal)) {
    ++counts.equivalent;
    return;
  }
  const auto dominates_candidate = [&](const RankedBeamBranch& entry) {
    return entry.objective.dominates(candidate.objective);
  };
  if (std::any_of(group.begin(), group.end(), dominates_candidate)) {
    ++counts.dominated;
    return;
  }
  // Only reached when nothing in the group dominates the candidate, so the frontier stays a set of
  // mutually non-dominating objectives.
  counts.dominated += std::erase_if(group, [&](const RankedBeamBranch& entry) {
    return candidate.objective.dominates(entry.objective);
  });
  group.push_back(std::move(candidate));
}

// Every objective field except cycles; cycles already decide the sort order.
constexpr std::array<std::uint64_t BeamObjective::*, 6> MEMORY_OBJECTIVES = {
    &BeamObjective::standard,
    &BeamObjective::interleaved,
    &BeamObjective::total,
    &BeamObjective::maximum_standard_allocation,
    &BeamObjective::standard_contiguous_overflow,
    &BeamObjective::exchange_rows,
};

// The frontier position with the smallest `field`, ties to the cheaper, then the earlier entry.
std::uint64_t best_position(const std::vector<RankedBeamBranch*>& frontier,
                            std::uint64_t BeamObjective::*field) {
  // The frontier is not empty here, since it is only called when it holds more than `width`
  // entries. The strict < keeps the earlier position on a full tie.
  std::uint64_t best = 0;
  for (std::uint64_t position = 1; position < frontier.size(); ++position) {
    const BeamObjective& candidate = frontier[position]->objective;
    const BeamObjective& incumbent = frontier[best]->objective;
    if (std::pair(candidate.*field, candidate.cycles) <
        std::pair(incumbent.*field, incumbent.cycles))
      best = position;
  }
  return best;
}

// Positions of a frontier sorted by (cycles, order) that fill `width` places.
std::set<std::uint64_t> select_positions(const std::vector<RankedBeamBranch*>& frontier,
                                         std::uint64_t width, std::uint64_t& diversity) {
  std::set<std::uint64_t> selected;
  // When everything fits, nothing is chosen and no diversity is counted.
  if (frontier.size() <= width) {
    for (std::uint64_t position = 0; position < frontier.size(); ++position)
      selected.insert(position);
    return selected;
  }
  // The cheapest entry of every format signature, as far as the width allows.
  std::set<FutureFormatCompatibility> represented;
  // The frontier is sorted by cycles, so the first position met with each signature is that
  // signature's cheapest branch.
  for (std::uint64_t position = 0; position < frontier.size() && selected.size() < width;
       ++position) {
    if (!represented.insert(frontier[position]->compatibility).second)
      continue;
    selected.insert(position);
    ++diversity;
  }
  // Position 0 is the cheapest branch overall; it is inserted without counting towards diversity.
  selected.insert(0);
  for (const auto field : MEMORY_OBJECTIVES) {
    if (selected.size() >= width)
      break;
    // A memory best counts as diversity only when the signature pass had not already taken it.
    if (selected.insert(best_position(frontier, field)).second)
      ++diversity;
  }
  // The rest of the width is filled from the cheapest positions; the set ignores the ones already
  // taken.
  for (std::uint64_t position = 0; selected.size() < width; ++position)
    selected.insert(position);
  return selected;
}

// Frees many branches on the pool: thousands of deep copies freed one after another on the
// search's thread would leave it idle.
void release(std::vector<BeamBranch*> dropped) {
  (void)tavix_platform::parallel_map(dropped, [](BeamBranch* branch) {
    // Moving into a local lets the branch's contents be destroyed on the worker when the lambda
    // returns; the returned size only gives `parallel_map` a value, and it is discarded.
    const BeamBranch released = std::move(*branch);
    return released.operations.size();
  });
}

} // namespace

BeamPruning::BeamPruning(const std::set<graph::ValueId>& future_origins,
                         const RegionPlanningConstraints& constraints, const cost::CostModel& costs)
    : future_origins_(future_origins), constraints_(constraints), costs_(costs) {}

// This may be called several times before `finish`; `expanded_` keeps the `order` numbers unique
// across calls.
void BeamPruning::add(std::vector<BeamBranch> branches) {
  // Ranking looks at each branch alone and is most of the work; a block at a time, so that only
  // one signature per group outlives its block.
  struct Ranking {
    FutureBeamState signature;
    BeamObjective objective;
    FutureFormatCompatibility compatibility;
  };
  // Caps how many rankings, and so signatures, are alive at once.
  constexpr std::uint64_t RANKING_BLOCK = 4096;
  for (std::uint64_t first = 0; first < branches.size(); first += RANKING_BLOCK) {
    const std::uint64_t count = std::min<std::uint64_t>(RANKING_BLOCK, branches.size() - first);
    std::vector<Ranking> rankings =
        tavix_platform::parallel_map_range(count, [&](std::size_t offset) {
          const BeamBranch& branch = branches[first + offset];
          return Ranking{
              .signature = future_beam_state(branch, future_origins_, constraints_),
              .objective = objective(branch, future_origins_, constraints_, costs_),
              .compatibility = future_format_compatibility(branch, future_origins_),
          };
        });
    std::vector<Group*> touched;
    for (std::uint64_t offset = 0; offset < count; ++offset) {
      Ranking& ranking = rankings[offset];
      // The signature is moved into the map key; branches with equal signatures share one group.
      Group& group = groups_[std::move(ranking.signature)];
      // Arrivals are cleared after each block, so a group is recorded in `touched` once per block.
      if (group.arrivals.empty())
        touched.push_back(&group);
      group.arrivals.push_back(RankedBeamBranch{
          .branch = std::move(branches[first + offset]),
          .objective = ranking.objective,
          .compatibility = std::move(ranking.compatibility),
          .order = expanded_ + offset,
      });
    }
    rankings.clear();
    // Groups never meet, so each takes its arrivals on its own, and a branch one drops is freed
    // there.
    const std::vector<RetainedBeam> counts =
        tavix_platform::parallel_map(touched, [](Group* group) {
          RetainedBeam group_counts;
          for (RankedBeamBranch& candidate : group->arrivals)
            join_frontier(group->frontier, std::move(candidate), group_counts);
          group->arrivals.clear();
          return group_counts;
        });
    for (const RetainedBeam& group_counts : counts) {
      counts_.dominated += group_counts.dominated;
      counts_.equivalent += group_counts.equivalent;
    }
    expanded_ += count;
  }
}

// The dominance and equivalence counts gathered over every `add` are carried into the result;
// `counts_` and `expanded_` are not reset here.
RetainedBeam BeamPruning::finish(std::uint64_t width) {
  std::vector<RankedBeamBranch*> frontier;
  for (auto& [signature, group] : groups_)
    for (RankedBeamBranch& entry : group.frontier)
      frontier.push_back(&entry);
  // The key is unique, so the order of the groups does not show.
  std::sort(frontier.begin(), frontier.end(),
            [](const RankedBeamBranch* left, const RankedBeamBranch* right) {
              return std::pair(left->objective.cycles, left->order) <
                     std::pair(right->objective.cycles, right->order);
            });
  RetainedBeam result = counts_;
  // The positions come from a `std::set`, so branches are retained in ascending (cycles, order).
  for (const std::uint64_t position : select_positions(frontier, width, result.diversity))
    result.retained.push_back(std::move(frontier[position]->branch));
  // Every frontier entry is released, including those whose branch was just moved into the result.
  std::vector<BeamBranch*> dropped;
  dropped.reserve(frontier.size());
  for (RankedBeamBranch* entry : frontier)
    dropped.push_back(&entry->branch);
  release(std::move(dropped));
  groups_.clear();
  return result;
}

// A one-shot wrapper: a single `add` of all the branches, then `finish`.
RetainedBeam retain_pareto_beam(std::vector<BeamBranch> branches,
                                const std::set<graph::ValueId>& future_origins,
                                const RegionPlanningConstraints& constraints,
                                const cost::CostModel& costs, std::uint64_t width) {
  BeamPruning pruning(future_origins, constraints, costs);
  pruning.add(std::move(branches));
  return pruning.finish(width);
}

FutureBeamState future_beam_state(const BeamBranch& branch,
                                  const std::set<graph::ValueId>& future_origins,
                                  const RegionPlanningConstraints& constraints) {
  const std::set<MidValueId> claims = deferred_claims(branch.operations);
  const LoweringState& state = branch.state;
  StorageClasses classes;
  FutureBeamState future;
  std::vector<PendingView> views;
  for (const graph::ValueId origin : future_origins) {
    const auto bound = branch.values.find(origin);
    if (bound == branch.values.end())
      continue;
    const MidValueId id = bound->second;
    const MidValue& value = state.get(id);
    // An origin without an entry counts as one allocation copy.
    const auto copies = constraints.allocation_copies.find(origin);
    future.values.push_back(FutureValueState{
        .origin = origin,
        .tensor_type = value.tensor_type,
        .automatic_input = state.automatic_inputs.contains(id),
        .parameter = state.parameter_values.contains(id),
        .allocation_copies =
            copies == constraints.allocation_copies.end() ? std::uint32_t{1} : copies->second,
        .storage_class = classes.of(value),
    });
    // Views are collected first and emitted after all the values, so the storage classes of
    // deferred sources are numbered after those of the future values.
    if (std::optional<PendingView> view = pending_view(origin, id, branch.operations))
      views.push_back(*view);
  }
  for (const PendingView& view : views) {
    // The same `classes` numbering is shared, so a source that shares storage with a future value
    // gets that value's number.
    const MidValue& source = state.get(view.source);
    future.deferred.push_back(FutureDeferredState{
        .origin = view.origin,
        .source_type = source.tensor_type,
        .source_automatic_input = state.automatic_inputs.contains(view.source),
        .source_parameter = state.parameter_values.contains(view.source),
        .source_storage_class = classes.of(source),
        .transform = view.offer->transform,
        .unfused_cycles = view.offer->unfused_cycles,
        .claimed = claims.contains(view.view),
    });
  }
  for (const auto& [left, right] : constraints.required_equal_formats) {
    const auto left_bound = branch.values.find(left);
    const auto right_bound = branch.values.find(right);
    // A pair that has either side unbound is recorded as unsatisfied.
    const bool satisfied = left_bound != branch.values.end() &&
                           right_bound != branch.values.end() &&
                           state.get(left_bound->second).tensor_type.format ==
                               state.get(right_bound->second).tensor_type.format;
    future.equal_formats_satisfied.emplace_back(left, right, satisfied);
  }
  return future;
}

} // namespace tavix_codegen::mid
