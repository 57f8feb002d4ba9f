// Operator-plan enumeration: for one graph operation, every plan the mid-level search may choose
// from, in a fixed order (head-split layouts, blocked attention, tile-local pointwise plans,
// configured candidates with their grid and parameter-storage variants), each fitting a tile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavix_codegen/graph/operation.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/operator_candidate.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"

namespace tavix_codegen::cost {
class MemoizedCostModel;
} // namespace tavix_codegen::cost

namespace tavix_codegen::mid {

struct PipelineConfig;

// One enumerated operator plan, unpriced. Unlike `OperatorPlan` it carries no exchange footprint
// and no deferred inputs; the lowering prices and completes it.
struct Plan {
  // `operator` is a keyword.
  MidOperator operator_;
  OperatorDispatch dispatch;
  OperatorRequirements requirements;
  // Set only on head-split layout plans.
  std::optional<DeferredOutputPlan> deferred_output;

  bool operator==(const Plan&) const = default;
};

// The kinds correspond and the options are equal; matrix-product precisions and attention
// accumulation are not compared. A repeat matches nothing.
[[nodiscard]] bool operator_matches(const graph::OperationKind& kind, const MidOperator& op);

// `MayAliasInputs` narrowed to the inputs the output may really share; the other aliasings
// unchanged.
[[nodiscard]] OutputAliasing resolved_output_aliasing(const OperatorCandidate& candidate,
                                                      std::span<const TensorType> inputs,
                                                      const graph::TensorShape& output);

// The candidate with the weight operand at `input_index` stored block-major over a grid of its
// own that leaves each tile as few blocks as possible; empty unless the candidate is a blocked
// matrix product whose requirement there is a block-major matrix (with a nonzero row block) of
// a rank-2-or-more input, with output column blocks of at least 64.
[[nodiscard]] std::vector<OperatorCandidate>
independent_parameter_storage(const OperatorCandidate& candidate,
                              std::span<const TensorType> inputs, std::uint64_t input_index,
                              const PipelineConfig& config);

// The plan's estimated operator peak against the tile: interleaved at most 425984 bytes, and
// standard plus interleaved plus the reservation within the budget (at most 588064). Looser
// than the beam-branch rule: no bank rounding, no allocation test.
[[nodiscard]] bool plan_fits_operator_memory(const Plan& plan, std::span<const TensorType> inputs,
                                             const graph::TensorShape& output,
                                             const PipelineConfig& config);

// Every feasible plan of `operation` with its inputs in these types (`parameter_inputs` flags
// the graph parameters among them). Empty when there is none. The order is part of the
// contract: the lowering expands plans in list order and earlier plans win ties. `costs` only
// prices the parallel-reduction grids.
[[nodiscard]] std::vector<Plan>
plans(const graph::Operation& operation, std::span<const TensorType> inputs,
      const std::vector<bool>& parameter_inputs, const graph::TensorShape& output,
      const PipelineConfig& config, const cost::MemoizedCostModel& costs,
      bool distributed_result_is_useful);

} // namespace tavix_codegen::mid
