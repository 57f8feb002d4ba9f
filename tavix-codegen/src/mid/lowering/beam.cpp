// Pareto dominance of branch objectives and the coarse format signature of a branch.
#include "tavix_codegen/mid/lowering/beam.hpp"

#include <array>

namespace tavix_codegen::mid {

namespace {
// The seven fields `dominates` compares, all to be minimised, with cycles and memory peaks weighed
// alike.
constexpr std::array<std::uint64_t BeamObjective::*, 7> OBJECTIVE_FIELDS = {
    &BeamObjective::cycles,
    &BeamObjective::standard,
    &BeamObjective::interleaved,
    &BeamObjective::total,
    &BeamObjective::maximum_standard_allocation,
    &BeamObjective::standard_contiguous_overflow,
    &BeamObjective::exchange_rows,
};
} // namespace

// An objective dominates when it is no larger on every field and smaller on at least one, so equal
// objectives dominate neither way. For example, (5, 3, …) dominates (5, 4, …) when the rest are
// equal; neither of (4, 9, …) and (5, 3, …) dominates the other.
bool BeamObjective::dominates(const BeamObjective& other) const {
  bool strictly_smaller = false;
  for (const auto field : OBJECTIVE_FIELDS) {
    if (this->*field > other.*field)
      return false;
    strictly_smaller = strictly_smaller || this->*field < other.*field;
  }
  return strictly_smaller;
}

FutureFormatCompatibility
future_format_compatibility(const BeamBranch& branch,
                            const std::set<graph::ValueId>& future_origins) {
  FutureFormatCompatibility compatibility;
  // The set is walked in ascending order and unbound origins are skipped, so two branches with the
  // same formats produce equal values.
  for (const graph::ValueId origin : future_origins) {
    const auto bound = branch.values.find(origin);
    if (bound == branch.values.end())
      continue;
    const TensorFormat& format = branch.state.get(bound->second).tensor_type.format;
    // Only the tiled axes are kept, not their partitions or blocks, which keeps the signature
    // coarse.
    std::vector<TensorAxis> axes;
    axes.reserve(format.layout.tiling.axes.size());
    for (const AxisTiling& axis : format.layout.tiling.axes)
      axes.push_back(axis.axis);
    compatibility.values.emplace_back(origin, format.precision,
                                      element_order_compatibility(format.layout.order),
                                      format.layout.memory_class, std::move(axes));
  }
  return compatibility;
}

} // namespace tavix_codegen::mid
