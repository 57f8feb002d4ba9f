// The plans a mid-level operation runs by: the operator plan with its requirements, exchange
// footprint and deferred head-split output and inputs, and the conversion plan of an inserted
// cast or rearrangement with the rule that picks its strategy.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tavix_codegen/cost/footprint/exchange_footprint.hpp"
#include "tavix_codegen/mid/deferred_transform.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/operator_plan_error.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/mid/value_id.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

// The output is offered as a view of input `source_input` instead of being computed.
struct DeferredOutputPlan {
  std::uint64_t source_input = 0;
  DeferredTransform transform;
  // What the operator costs when no consumer claims the view and it is materialized after all.
  std::uint64_t unfused_cycles = 0;

  bool operator==(const DeferredOutputPlan&) const = default;
};
TAVIX_DESCRIBE(DeferredOutputPlan, source_input, transform, unfused_cycles)

// An operator input that consumes such a view directly.
struct DeferredInputPlan {
  // The view, the value the deferred operation produced.
  MidValueId producer;
  // The value the view is taken of.
  MidValueId source;
  DeferredTransform transform;

  bool operator==(const DeferredInputPlan&) const = default;
};
TAVIX_DESCRIBE(DeferredInputPlan, producer, source, transform)

// The plan selected for an operator. It has no equality: nothing compares whole plans.
struct OperatorPlan {
  // `operator` is a keyword; the rendering still names the field "operator".
  MidOperator operator_;
  OperatorDispatch dispatch;
  OperatorRequirements requirements;
  cost::ExchangeFootprint exchange;
  std::optional<DeferredOutputPlan> deferred_output;
  // One entry per input; present where that input consumes a deferred view directly.
  std::vector<std::optional<DeferredInputPlan>> deferred_inputs;

  // The plan contract. `inputs` and `output` are the operands as the plan would see them: the
  // actual shapes in the formats of the plan's requirements. Only the operator, the dispatch and
  // the number of input requirements are read of the plan.
  [[nodiscard]] std::expected<void, OperatorPlanError> validate(std::span<const TensorType> inputs,
                                                                const TensorType& output) const;
};

[[maybe_unused]] inline auto tavix_describe(const OperatorPlan& plan) {
  return tavix_platform::describe_record(
      "OperatorPlan",
      "operator, dispatch, requirements, exchange, deferred_output, deferred_inputs",
      tavix_platform::DescriptionStyle::Named, plan.operator_, plan.dispatch, plan.requirements,
      plan.exchange, plan.deferred_output, plan.deferred_inputs);
}

// How a conversion moves its data. It is part of the key of the hashed rearrangement-cost
// cache; std::hash of an enumeration serves.
enum class ConversionStrategy : std::uint8_t {
  // A precision cast, done on each tile by a kernel over the tile's own shards.
  LocalKernel,
  // Between layouts with the same element order: data moves directly between the intersecting
  // shards of the two tilings.
  DirectRetile,
  // Between element orders: staged in logical element order, then rearranged into the target.
  StageLogicalThenTransform,
};
TAVIX_DESCRIBE_ENUM(ConversionStrategy, LocalKernel, DirectRetile, StageLogicalThenTransform)

namespace conversion_strategy {
// Whether the conversion moves data between intersecting shards of two tilings (false only
// for a local cast).
[[nodiscard]] bool uses_intersections(ConversionStrategy strategy);
} // namespace conversion_strategy

// `DirectRetile` when the element orders are equal (block sizes included), otherwise
// `StageLogicalThenTransform`; tilings and memory classes play no part.
[[nodiscard]] ConversionStrategy layout_conversion_strategy(const Layout& from, const Layout& to);

// The plan of an inserted cast or rearrangement.
struct ConversionPlan {
  // `Cast` or `Rearrange`, copied unchanged into kernel runs.
  TileKernelSpec kernel;
  // The requirement on the converted value.
  OperandRequirement input;
  // The requirement on the result; a rearrangement's carries the consumer's materialization.
  OperandRequirement output;
  ConversionStrategy strategy = ConversionStrategy::LocalKernel;

  bool operator==(const ConversionPlan&) const = default;
};
TAVIX_DESCRIBE(ConversionPlan, kernel, input, output, strategy)

} // namespace tavix_codegen::mid
