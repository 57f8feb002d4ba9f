// Candidate objectives and compatibility classes: the two keys of precise retention.
#include "tavix_codegen/mid/planning/candidate_retention.hpp"

namespace tavix_codegen::mid {

// A candidate dominates another only when it is no worse on every one of the six objectives and
// the two objectives also differ under !=, so an identical objective never dominates. Example:
// cycles 10 against 12 with the other five equal dominates; cycles 10 against 12 together with
// total 5 against 4 dominates in neither direction.
bool OperatorCandidateObjective::dominates(const OperatorCandidateObjective& other) const {
  return cycles <= other.cycles && standard <= other.standard && interleaved <= other.interleaved &&
         total <= other.total && maximum_standard_allocation <= other.maximum_standard_allocation &&
         exchange_rows <= other.exchange_rows && *this != other;
}

// The class records kinds, not sizes. Orientation and reduction staging come from a BlockedGemm
// dispatch. Each input adds its order kind, memory class and local staging, in input order. The
// output adds its order kind, memory class and the tiled axes, without their partition counts. So
// candidates that differ only in block sizes or partition counts land in one class.
OperatorCandidateCompatibility
operator_candidate_compatibility(const OperatorCandidate& candidate) {
  OperatorCandidateCompatibility compatibility;
  // Any other dispatch leaves orientation and reduction staging at their defaults; a BlockedGemm
  // records its staging only when its distribution is a ParallelReduction.
  if (const auto* gemm = std::get_if<operator_dispatch::BlockedGemm>(&candidate.dispatch)) {
    compatibility.orientation = gemm->orientation;
    if (const auto* reduction =
            std::get_if<gemm_distribution::ParallelReduction>(&gemm->distribution))
      compatibility.reduction_staging = reduction->reduction_staging;
  }
  compatibility.inputs.reserve(candidate.inputs.size());
  for (const OperandRequirement& input : candidate.inputs)
    compatibility.inputs.push_back(
        InputCompatibility{.order = element_order_compatibility(input.format.layout.order),
                           .memory_class = input.format.layout.memory_class,
                           .local_staging = input.local_staging});
  const Layout& output = candidate.output.format.layout;
  compatibility.output.order = element_order_compatibility(output.order);
  compatibility.output.memory_class = output.memory_class;
  for (const AxisTiling& axis : output.tiling.axes)
    compatibility.output.axes.push_back(axis.axis);
  return compatibility;
}

} // namespace tavix_codegen::mid
