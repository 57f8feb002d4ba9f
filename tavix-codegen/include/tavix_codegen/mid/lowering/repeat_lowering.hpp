// A graph repeat becomes one mid-level `Repeat` whose body is planned once, by the same plan
// search as the region around it, and never unrolled; carried values keep one format from
// iteration to iteration.
#pragma once

#include <expected>
#include <map>
#include <vector>

#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/mid/lowering/lowering_error.hpp"
#include "tavix_codegen/mid/lowering/operation_list.hpp"
#include "tavix_codegen/mid/value_id.hpp"

namespace tavix_codegen::graph {
class ComputeGraph;
struct Operation;
struct Repeat;
} // namespace tavix_codegen::graph

namespace tavix_codegen::cost {
class MemoizedCostModel;
} // namespace tavix_codegen::cost

namespace tavix_codegen::mid {

struct LoweringState;
struct MidOperation;
struct PipelineConfig;

// Appends the conversions the repeat needs ahead of it and then the repeat to `operations`, and
// binds its results in `values`. On failure the branch may be partly changed and is to be
// abandoned.
[[nodiscard]] std::expected<void, LoweringError>
lower_repeat(const graph::Operation& operation, const graph::Repeat& repeat,
             std::map<graph::ValueId, MidValueId>& values, const graph::ComputeGraph& graph,
             const PipelineConfig& config, const cost::MemoizedCostModel& costs,
             LoweringState& state, OperationList& operations);

} // namespace tavix_codegen::mid
