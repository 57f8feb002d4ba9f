// Cutting the expanded branches of one operation back to the beam width: Pareto frontiers
// within groups of branches that look alike to the operations still to come, then a selection
// that gives the cheapest branches, every distinct format signature and the best branch of each
// memory objective a place. Also the scoring of deferred head-split views shared with the final
// choice of a region's plan, and the graph values an operation reads.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/mid/lowering/beam.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/mid/value_id.hpp"

namespace tavix_codegen::graph {
class ComputeGraph;
struct Operation;
} // namespace tavix_codegen::graph

namespace tavix_codegen::cost {
class CostModel;
} // namespace tavix_codegen::cost

namespace tavix_codegen::mid {

struct RetainedBeam {
  // Ascending by objective cycles, then by expansion order.
  std::vector<BeamBranch> retained;
  // Candidates dropped as dominated plus frontier entries a later candidate displaced.
  std::uint64_t dominated = 0;
  // Candidates whose objective equals one already kept in their group.
  std::uint64_t equivalent = 0;
  // Positions taken for a format signature or a memory objective.
  std::uint64_t diversity = 0;
};

// Pruning fed the expanded branches a block at a time, in expansion order. Each branch joins its
// group's Pareto frontier on arrival, so a dominated or equivalent one is freed with its block
// and only frontier branches stay: what pruning holds follows the frontiers, not the number of
// variants. The result is that of `retain_pareto_beam` on all the blocks at once.
class BeamPruning {
public:
  // `future_origins` are the graph values still named after the current operation; all three
  // are borrowed.
  BeamPruning(const std::set<graph::ValueId>& future_origins,
              const RegionPlanningConstraints& constraints, const cost::CostModel& costs);

  // The next expanded branches.
  void add(std::vector<BeamBranch> branches);
  // How many branches were added.
  [[nodiscard]] std::uint64_t expanded() const { return expanded_; }
  // The selection for `width`, the configured beam width raised to at least 1. Once only.
  [[nodiscard]] RetainedBeam finish(std::uint64_t width);

private:
  struct Group {
    // In expansion order.
    std::vector<RankedBeamBranch> frontier;
    // The current block's branches of the group, in expansion order.
    std::vector<RankedBeamBranch> arrivals;
  };

  const std::set<graph::ValueId>& future_origins_;
  const RegionPlanningConstraints& constraints_;
  const cost::CostModel& costs_;
  std::map<FutureBeamState, Group> groups_;
  // The dominated and equivalent counts so far.
  RetainedBeam counts_;
  std::uint64_t expanded_ = 0;
};

// BeamPruning fed `branches` at once; `future_origins` are the graph values still named after
// the current operation, `width` the configured beam width raised to at least 1.
[[nodiscard]] RetainedBeam retain_pareto_beam(std::vector<BeamBranch> branches,
                                              const std::set<graph::ValueId>& future_origins,
                                              const RegionPlanningConstraints& constraints,
                                              const cost::CostModel& costs, std::uint64_t width);

// The branch's live values and pending views without mid ids: storage groups are numbered afresh
// by first appearance, live values first, then the views' sources.
[[nodiscard]] FutureBeamState future_beam_state(const BeamBranch& branch,
                                                const std::set<graph::ValueId>& future_origins,
                                                const RegionPlanningConstraints& constraints);

// The producers of every deferred input of the operations' operator plans.
[[nodiscard]] std::set<MidValueId> deferred_claims(std::span<const MidOperation> operations);
[[nodiscard]] std::set<MidValueId> deferred_claims(const OperationList& operations);

// The branch's cycles, plus the unfused cost of every unclaimed view whose graph value no
// operation in `possible_future_consumers` can claim any more. Saturating.
[[nodiscard]] std::uint64_t
deferred_aware_branch_score(const BeamBranch& branch,
                            const std::set<graph::ValueId>& possible_future_consumers);

// The cast and rearrangement a branch would still need to bring each bound pair to equal
// formats; the rearrangement is priced at the target precision, as if the cast came first.
[[nodiscard]] std::uint64_t
format_equality_cost(const BeamBranch& branch,
                     std::span<const std::pair<graph::ValueId, graph::ValueId>> equalities,
                     const cost::CostModel& costs);

// Gives every unclaimed view back its unfused cycles; a claimed view stays at 0 because its
// consumer carries the fused cost.
void restore_unclaimed_deferred_costs(std::span<MidOperation> operations);

// The operation's inputs in order, then for a repeat every value of each iterated sequence.
[[nodiscard]] std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation,
                                                                 const graph::ComputeGraph& graph);

} // namespace tavix_codegen::mid
