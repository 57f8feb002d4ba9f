// The steps of precise retention that do not price, shared with the per-plan memory fit and
// the unit tests: planned operand types, a candidate's requirements, and the selection over
// candidates already priced.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/planning/candidate_retention.hpp"
#include "tavix_codegen/mid/plan.hpp"

namespace tavix_codegen::mid::detail {

// An operation as its requirements see it: the inputs' shapes (as far as both lists reach)
// and the output shape, each in the required format. The formats in which the inputs actually
// arrive play no part.
struct PlannedTypes {
  std::vector<TensorType> inputs;
  TensorType output;
};
[[nodiscard]] PlannedTypes planned_types(std::span<const OperandRequirement> input_requirements,
                                         const OperandRequirement& output_requirement,
                                         std::span<const TensorType> inputs,
                                         const graph::TensorShape& output);

[[nodiscard]] OperatorRequirements requirements_of(const OperatorCandidate& candidate);

// Frontier per class, sort and selection over candidates priced in the same order.
[[nodiscard]] std::vector<OperatorCandidate>
retain_priced_candidates(std::vector<OperatorCandidate> candidates,
                         std::span<const OperatorCandidateObjective> objectives,
                         std::uint64_t width);

} // namespace tavix_codegen::mid::detail
