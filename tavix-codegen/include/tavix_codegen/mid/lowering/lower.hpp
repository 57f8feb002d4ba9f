// The mid-level entry: a computation graph and a pipeline configuration become a planned
// mid-level program, every operation's format and tiling chosen by a beam search priced
// through one caching wrapper around the caller's cost model.
#pragma once

#include <expected>

#include "tavix_codegen/mid/lowering/lowering_error.hpp"
#include "tavix_codegen/mid/program.hpp"

namespace tavix_codegen::graph {
class ComputeGraph;
} // namespace tavix_codegen::graph

namespace tavix_codegen::cost {
class CostModel;
} // namespace tavix_codegen::cost

namespace tavix_codegen::mid {

struct PipelineConfig;

// Changes none of its arguments. `costs` is priced from the search's worker threads too.
[[nodiscard]] std::expected<MidGraph, LoweringError>
lower(const graph::ComputeGraph& graph, const PipelineConfig& config, const cost::CostModel& costs);

} // namespace tavix_codegen::mid
