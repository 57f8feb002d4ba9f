// Precise retention of a large candidate family: every candidate is priced (cycles, per-tile
// memory, exchange rows) and grouped by what its formats mean to its neighbours; a Pareto
// frontier per group is kept and thinned to the best of each group plus the best overall.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/operator_candidate.hpp"
#include "tavix_codegen/mid/planning/element_order_compatibility.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::cost {
class CostModel;
} // namespace tavix_codegen::cost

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

// Prices every candidate once through `costs` and returns the retained subset in ascending
// (cycles, total, interleaved, exchange_rows) order: the best of every compatibility class,
// then the best of the rest until `width` are selected.
[[nodiscard]] std::vector<OperatorCandidate> retain_precise_operator_candidates(
    std::vector<OperatorCandidate> candidates, std::span<const TensorType> inputs,
    const graph::TensorShape& output, const cost::CostModel& costs, std::uint64_t width);

} // namespace tavix_codegen::mid
