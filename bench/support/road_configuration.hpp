// The pipeline configuration under which the benchmarks drive the transformer block down the
// whole road (planning, tile lowering, placement and the stages after it).
#pragma once

#include <cstdint>

#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"

namespace tavix_bench {

// Every input automatic in F16, and the default candidates (the shape-aware ones resolved as
// the entry would) without matrix products that multiply in F32: on 1472 tiles the planner
// would otherwise pick one for the query projection, with casts on both sides, which the kernel
// library cannot run.
[[nodiscard]] tavix_codegen::mid::PipelineConfig
road_configuration(const tavix_codegen::graph::ComputeGraph& block, std::uint16_t tiles);

} // namespace tavix_bench
