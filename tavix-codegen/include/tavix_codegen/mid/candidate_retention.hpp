// Precise retention of a large candidate family: every candidate is priced (cycles, per-tile
// memory, exchange rows) and grouped by what its formats mean to its neighbours; a Pareto
// frontier per group is kept and thinned to the best of each group plus the best overall.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/cost/cost_model.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/element_order_compatibility.hpp"
#include "tavix_codegen/mid/operator_candidate.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {

// Per-tile memory in bytes; every field is smaller-is-better.
struct OperatorCandidateObjective {
  std::uint64_t cycles = 0;
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t maximum_standard_allocation = 0;
  std::uint64_t exchange_rows = 0;

  // No field worse than `other`'s and the two not equal.
  [[nodiscard]] bool dominates(const OperatorCandidateObjective& other) const;

  bool operator==(const OperatorCandidateObjective&) const = default;
};
TAVIX_DESCRIBE(OperatorCandidateObjective, cycles, standard, interleaved, total,
               maximum_standard_allocation, exchange_rows)

// What one input requirement presents to its producer.
struct InputCompatibility {
  ElementOrderCompatibility order;
  MemoryClass memory_class = MemoryClass::Tavix21Standard;
  LocalOperandStaging local_staging = LocalOperandStaging::Direct;
  auto operator<=>(const InputCompatibility&) const = default;
};
TAVIX_DESCRIBE_TUPLE(InputCompatibility, order, memory_class, local_staging)

// What the output requirement presents to its consumers: the tiled axes, not their counts.
struct OutputCompatibility {
  ElementOrderCompatibility order;
  MemoryClass memory_class = MemoryClass::Tavix21Standard;
  std::vector<TensorAxis> axes;
  auto operator<=>(const OutputCompatibility&) const = default;
};
TAVIX_DESCRIBE_TUPLE(OutputCompatibility, order, memory_class, axes)

// Candidates with equal compatibility may differ in blocks, partitions, precisions and kernels
// but not in the kinds of formats they show their neighbours. The order only serves set
// membership; it never decides what is retained.
struct OperatorCandidateCompatibility {
  // Present for a blocked matrix product.
  std::optional<GemmOrientation> orientation;
  // Present for a parallel-reduction matrix product.
  std::optional<ReductionStaging> reduction_staging;
  std::vector<InputCompatibility> inputs;
  OutputCompatibility output;
  auto operator<=>(const OperatorCandidateCompatibility&) const = default;
};
TAVIX_DESCRIBE(OperatorCandidateCompatibility, orientation, reduction_staging, inputs, output)

[[nodiscard]] OperatorCandidateCompatibility
operator_candidate_compatibility(const OperatorCandidate& candidate);

namespace detail {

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

// The memory fields of the objective, from the operator memory estimate.
[[nodiscard]] OperatorCandidateObjective memory_objective(const OperatorCandidate& candidate,
                                                          const OperatorRequirements& requirements,
                                                          const PlannedTypes& planned);

// Frontier per class, sort and selection over candidates priced in the same order.
[[nodiscard]] std::vector<OperatorCandidate>
retain_priced_candidates(std::vector<OperatorCandidate> candidates,
                         std::span<const OperatorCandidateObjective> objectives,
                         std::uint64_t width);

} // namespace detail

// Prices every candidate once through `costs` and returns the retained subset in ascending
// (cycles, total, interleaved, exchange_rows) order: the best of every compatibility class,
// then the best of the rest until `width` are selected.
template <cost::CostModel Model>
[[nodiscard]] std::vector<OperatorCandidate> retain_precise_operator_candidates(
    std::vector<OperatorCandidate> candidates, std::span<const TensorType> inputs,
    const graph::TensorShape& output, const Model& costs, std::uint64_t width) {
  std::vector<OperatorCandidateObjective> objectives;
  objectives.reserve(candidates.size());
  for (const OperatorCandidate& candidate : candidates) {
    const detail::PlannedTypes planned =
        detail::planned_types(candidate.inputs, candidate.output, inputs, output);
    const OperatorRequirements requirements = detail::requirements_of(candidate);
    OperatorCandidateObjective objective =
        detail::memory_objective(candidate, requirements, planned);
    objective.exchange_rows =
        costs
            .operator_exchange_footprint(candidate.operator_, candidate.dispatch, requirements,
                                         planned.inputs, planned.output)
            .estimated_row_bytes();
    objective.cycles = costs.operator_cycles(candidate.operator_, candidate.dispatch, requirements,
                                             planned.inputs, planned.output);
    objectives.push_back(objective);
  }
  return detail::retain_priced_candidates(std::move(candidates), objectives, width);
}

} // namespace tavix_codegen::mid
