// The configuration the mid-level entry plans with: the caller's, or a copy whose default
// operator candidates are widened by the tile counts the graph's extents suggest.
#pragma once

#include <optional>

#include "tavix_codegen/mid/planning/pipeline_config.hpp"

namespace tavix_codegen::graph {
class ComputeGraph;
} // namespace tavix_codegen::graph

namespace tavix_codegen::mid::detail {

// Empty unless shape-aware counts are on and the candidates are still exactly the defaults of
// the tile count: a caller who chose candidates gets them unchanged.
[[nodiscard]] std::optional<PipelineConfig>
shape_aware_configuration(const graph::ComputeGraph& graph, const PipelineConfig& config);

} // namespace tavix_codegen::mid::detail
