// The memory fields of a candidate's objective, from the operator memory estimate.
#include "tavix_codegen/estimate/memory_estimate.hpp"
#include "tavix_codegen/mid/candidate_retention.hpp"

namespace tavix_codegen::mid::detail {

// Fills only the memory side of the objective. Cycles and exchange rows are left at zero.
OperatorCandidateObjective memory_objective(const OperatorCandidate& candidate,
                                            const OperatorRequirements& requirements,
                                            const PlannedTypes& planned) {
  // The estimate is computed from the candidate's dispatch, its requirements and the planned input
  // and output types.
  const MemoryEstimate estimate = estimate::operator_memory_estimate(
      candidate.dispatch, requirements, planned.inputs, planned.output);
  // The peak per memory class goes into standard and interleaved, and the summed peak into total.
  // The largest single standard temporary becomes the maximum standard allocation.
  return OperatorCandidateObjective{.cycles = 0,
                                    .standard = estimate.peak.standard,
                                    .interleaved = estimate.peak.interleaved,
                                    .total = estimate.peak.total(),
                                    .maximum_standard_allocation =
                                        estimate.maximum_standard_temporary_allocation,
                                    .exchange_rows = 0};
}

} // namespace tavix_codegen::mid::detail
