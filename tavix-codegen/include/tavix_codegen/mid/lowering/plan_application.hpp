// Extending one beam branch by one chosen operator plan: inputs brought to the plan's formats by
// explicit casts and rearrangements, the operator priced with its streamed conversions and fused
// head-split views, its memory estimated, the result bound. Also the branch's memory peaks after
// an operation, and the lookup of a graph value's mid value.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/lowering/lowering_error.hpp"
#include "tavix_codegen/mid/lowering/operation_list.hpp"
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/mid/value_id.hpp"

namespace tavix_codegen::graph {
class ComputeGraph;
struct Operation;
} // namespace tavix_codegen::graph

namespace tavix_codegen::cost {
class MemoizedCostModel;
struct RearrangementKey;
} // namespace tavix_codegen::cost

namespace tavix_codegen::mid {

struct BeamBranch;
struct LoweringState;
struct MidOperation;
struct Plan;

// Whether an automatic input of `type` keeps its own layout when brought to `target` rather
// than taking the target layout in place: its precision differs from the target's and storage
// cannot hold it in the target layout.
[[nodiscard]] bool automatic_input_keeps_layout(const TensorType& type, const TensorFormat& target);

// The value that holds `value` in `target`: the value itself when it already is in that format
// or is an automatic input that only needed its layout fixed; otherwise a cast in the old layout
// and then a rearrangement at the target precision, each appended to `operations` with `source`
// as its graph operation. Where the target precision cannot be stored in the old layout but the
// old precision can in the target layout, the rearrangement comes first, at the old precision.
// `materialization` goes on the output requirement of a rearrangement that comes last.
[[nodiscard]] MidValueId ensure_format(MidValueId value, TensorFormat target,
                                       OperandMaterialization materialization,
                                       graph::OperationId source,
                                       const cost::MemoizedCostModel& costs, LoweringState& state,
                                       std::vector<MidOperation>& operations);
[[nodiscard]] MidValueId ensure_format(MidValueId value, TensorFormat target,
                                       OperandMaterialization materialization,
                                       graph::OperationId source,
                                       const cost::MemoizedCostModel& costs, LoweringState& state,
                                       OperationList& operations);

// Appends `operation` run by `plan` to the branch (`values`, `state`, `operations`) and binds its
// first result. `single_use_inputs` flags, per input, a graph value read once in the region; only
// those may fuse a deferred view. Every input must be bound and the plan must satisfy the plan
// contract.
void apply_selected_plan(const graph::Operation& operation, graph::TensorShape output_shape,
                         Plan plan, const std::vector<bool>& single_use_inputs,
                         const cost::MemoizedCostModel& costs,
                         std::map<graph::ValueId, MidValueId>& values, LoweringState& state,
                         OperationList& operations);

// Appends the rearrangements that `apply_selected_plan` of `operation` and `plan` on this branch
// will price, so that a caller can price them ahead.
void planned_rearrangements(const graph::Operation& operation, const Plan& plan,
                            const std::map<graph::ValueId, MidValueId>& values,
                            const LoweringState& state,
                            std::vector<cost::RearrangementKey>& rearrangements);

// The branch's per-tile peaks after `source[operation_index]`, with only the values that later
// operations or the region's outputs still read kept live at the end. A value whose graph value
// has an entry in `allocation_multiplicity` counts that many times.
[[nodiscard]] MemoryPeaks
beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> initial,
                 std::span<const graph::Operation> source, std::uint64_t operation_index,
                 std::span<const graph::ValueId> required_outputs, const graph::ComputeGraph& graph,
                 const std::map<graph::ValueId, std::uint32_t>& allocation_multiplicity);

// `UnknownValue` when `value` is not bound.
[[nodiscard]] std::expected<MidValueId, LoweringError>
lookup(const std::map<graph::ValueId, MidValueId>& values, graph::ValueId value);

} // namespace tavix_codegen::mid
