// The beam search that plans one region (the whole graph, or a repeat body) one graph operation
// at a time: every branch tries each plan it can feed, the variants are applied and measured in
// parallel, those that fit tile memory are pruned back to the beam width, and after the last
// operation the cheapest branch is the region's plan.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <vector>

#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/lowering/lowering_error.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/mid/value_id.hpp"

namespace tavix_codegen::graph {
class ComputeGraph;
struct Operation;
} // namespace tavix_codegen::graph

namespace tavix_codegen::cost {
class MemoizedCostModel;
} // namespace tavix_codegen::cost

namespace tavix_codegen::mid {

struct LoweringState;
struct PipelineConfig;
struct RegionPlanningConstraints;

// The chosen plan of `source`, in program order. On success `values` and `state` become the
// chosen branch's; on failure both are left as they were. The result does not depend on the
// number of threads.
[[nodiscard]] std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
    std::span<const graph::Operation> source, std::span<const graph::ValueId> required_outputs,
    std::map<graph::ValueId, MidValueId>& values,
    const std::map<graph::ValueId, graph::TensorShape>& shapes, const graph::ComputeGraph& graph,
    const PipelineConfig& config, const cost::MemoizedCostModel& costs, LoweringState& state,
    const RegionPlanningConstraints& constraints);

} // namespace tavix_codegen::mid
