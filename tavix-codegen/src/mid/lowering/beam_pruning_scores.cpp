// The scores pruning and the final choice of a region share: which deferred views are claimed,
// the cycle score that charges an unclaimed view once nobody can claim it, the cost of unmet
// equal-format pairs, and the graph values an operation reads.
#include "tavix_codegen/mid/lowering/beam_pruning.hpp"

#include <variant>

#include "tavix_codegen/cost/cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/graph/operation.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {

namespace {

// The offer of a view whose result no operation claims.
const DeferredOutputPlan* unclaimed_offer(const MidOperation& operation,
                                          const std::set<MidValueId>& claims) {
  // Yields null when the operation has no operator plan, offers no deferred output, has no result,
  // or when its first result is already among the claims. Only the first result is checked against
  // the claims.
  if (!operation.operator_plan || !operation.operator_plan->deferred_output ||
      operation.results.empty() || claims.contains(operation.results.front()))
    return nullptr;
  return &*operation.operator_plan->deferred_output;
}

// Gathers the producer of every present deferred input across the operations. Operations without
// an operator plan, which are the conversions, add nothing, and a producer claimed twice appears
// once in the set.
template <typename Operations> std::set<MidValueId> claims_of(const Operations& operations) {
  std::set<MidValueId> claims;
  for (const MidOperation& operation : operations) {
    if (!operation.operator_plan)
      continue;
    for (const std::optional<DeferredInputPlan>& input : operation.operator_plan->deferred_inputs)
      if (input)
        claims.insert(input->producer);
  }
  return claims;
}

} // namespace

// The span and list overloads share one template, so both count claims in the same way.
std::set<MidValueId> deferred_claims(std::span<const MidOperation> operations) {
  return claims_of(operations);
}

std::set<MidValueId> deferred_claims(const OperationList& operations) {
  return claims_of(operations);
}

// Sums every operation's estimated cycles with saturation, then adds back the unfused cycles of
// each unclaimed view unless its graph origin may still be claimed by a later consumer. For
// example, take an operation of 10 cycles and a view of 0 cycles whose offer holds 40 unfused
// cycles and which nothing claims. The score is 50 when the view's origin is outside the future
// consumers and 10 when it is inside.
std::uint64_t
deferred_aware_branch_score(const BeamBranch& branch,
                            const std::set<graph::ValueId>& possible_future_consumers) {
  // Claims are counted inside this branch only, so a view is charged only when no operation of the
  // branch reads it.
  const std::set<MidValueId> claims = deferred_claims(branch.operations);
  std::uint64_t score = 0;
  for (const MidOperation& operation : branch.operations) {
    score = tavix_platform::saturating_add(score, operation.estimated_cycles);
    const DeferredOutputPlan* offer = unclaimed_offer(operation, claims);
    // The origin comes from the branch's own state, because the view's first result is a mid value
    // of that branch.
    if (offer == nullptr ||
        possible_future_consumers.contains(branch.state.get(operation.results.front()).origin))
      continue;
    score = tavix_platform::saturating_add(score, offer->unfused_cycles);
  }
  return score;
}

// Prices each source and target pair as a cast plus a rearrangement, charging only the parts whose
// precision or layout differ. A pair is skipped when either value is not yet bound in the branch.
// The sum saturates instead of wrapping.
std::uint64_t
format_equality_cost(const BeamBranch& branch,
                     std::span<const std::pair<graph::ValueId, graph::ValueId>> equalities,
                     const cost::CostModel& costs) {
  std::uint64_t total = 0;
  for (const auto& [source_value, target_value] : equalities) {
    const auto source_bound = branch.values.find(source_value);
    const auto target_bound = branch.values.find(target_value);
    if (source_bound == branch.values.end() || target_bound == branch.values.end())
      continue;
    const TensorType& source = branch.state.get(source_bound->second).tensor_type;
    const TensorType& target = branch.state.get(target_bound->second).tensor_type;
    const Precision& precision = target.format.precision;
    const Layout& from = source.format.layout;
    const Layout& to = target.format.layout;
    // The cast is priced from the source type to the target's precision.
    if (source.format.precision != precision)
      total = tavix_platform::saturating_add(total, costs.cast_cycles(source, precision));
    // The rearrangement is priced at the target's precision, as though the cast came first, using
    // the same strategy choice that `rearrange` uses.
    if (from != to)
      total = tavix_platform::saturating_add(
          total, costs
                     .rearrangement_cost(source.shape, precision,
                                         layout_conversion_strategy(from, to), from, to)
                     .cycles);
  }
  return total;
}

// Replaces rather than adds the unfused cycles, because a view's estimate was set to 0 when its
// plan was applied. A claimed view keeps its 0.
void restore_unclaimed_deferred_costs(std::span<MidOperation> operations) {
  const std::set<MidValueId> claims = deferred_claims(operations);
  for (MidOperation& operation : operations)
    if (const DeferredOutputPlan* offer = unclaimed_offer(operation, claims))
      operation.estimated_cycles = offer->unfused_cycles;
}

// Starts from the direct inputs. A repeat also reads every value of each sequence it iterates, and
// those values are appended in sequence order. Duplicates are kept.
std::vector<graph::ValueId> operation_graph_inputs(const graph::Operation& operation,
                                                   const graph::ComputeGraph& graph) {
  std::vector<graph::ValueId> inputs = operation.inputs;
  const auto* repeat = std::get_if<graph::operation_kind::Repeat>(&operation.kind);
  if (repeat == nullptr)
    return inputs;
  const std::vector<graph::ValueSequence>& sequences = graph.sequences();
  for (const graph::ValueSequenceId sequence : repeat->repeat.iterated_inputs) {
    // A sequence id past the graph's sequence table breaks the graph's own consistency, so it
    // stops lowering rather than being skipped.
    TAVIX_INVARIANT(sequence.index < sequences.size(),
                    "operation {} iterates sequence {}, which the graph does not hold",
                    operation.id, sequence);
    const std::vector<graph::ValueId>& values = sequences[sequence.index].values;
    inputs.insert(inputs.end(), values.begin(), values.end());
  }
  return inputs;
}

} // namespace tavix_codegen::mid
