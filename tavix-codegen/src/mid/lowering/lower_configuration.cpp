// Shape-aware widening of the default operator candidates.
#include "mid/lowering/lower_configuration.hpp"

#include <cstdint>
#include <ranges>
#include <utility>
#include <vector>

#include "mid/planning/first_occurrences.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/planning/candidates.hpp"

namespace tavix_codegen::mid::detail {

// Appends the default candidates of every suggested tile count after the caller's own candidates.
// `first_occurrences` then drops repeats and keeps the earliest, so the original defaults stay
// first and in order.
std::optional<PipelineConfig> shape_aware_configuration(const graph::ComputeGraph& graph,
                                                        const PipelineConfig& config) {
  if (!config.shape_aware_active_tile_counts ||
      config.operator_candidates != default_operator_candidates(config.tile_count))
    return std::nullopt;
  PipelineConfig resolved = config;
  // The counts are derived from the configured tile count and the shapes of every value in the
  // graph.
  const std::vector<std::uint16_t> counts =
      shape_aware_active_tile_counts(config.tile_count, std::views::values(graph.value_shapes()));
  for (const std::uint16_t count : counts)
    for (OperatorCandidate& candidate : operator_candidates_for_tile_count(count))
      resolved.operator_candidates.push_back(std::move(candidate));
  resolved.operator_candidates = first_occurrences(std::move(resolved.operator_candidates));
  return resolved;
}

} // namespace tavix_codegen::mid::detail
