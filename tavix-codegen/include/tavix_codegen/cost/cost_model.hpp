// The pricing interface every planner calls, generic over the model type: three operations a
// model must supply and three with defaults. Costs are u64 cycles combined with saturating
// arithmetic; TAVIX21_INFEASIBLE_CYCLES prices a choice that cannot be carried out.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>

#include "tavix_codegen/cost/exchange_footprint.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/deferred_transform.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::cost {

// 2^61 - 1: an ordinary price, added and compared like any other and never tested for by
// equality, so an infeasible choice loses against every feasible one of realistic size.
inline constexpr std::uint64_t TAVIX21_INFEASIBLE_CYCLES = (std::uint64_t{1} << 61) - 1;

// The price of converting one tensor between two layouts. The default is a free conversion.
struct RearrangementCost {
  std::uint64_t cycles = 0;
  // Encoded exchange program the conversion adds to tile memory.
  std::uint64_t exchange_row_bytes = 0;
  bool operator==(const RearrangementCost&) const = default;
};
TAVIX_DESCRIBE(RearrangementCost, cycles, exchange_row_bytes)

// Every operation reads the model only, and may be called from several threads at once.
template <typename Model>
concept CostModel = requires(const Model& model, const mid::MidOperator& mid_operator,
                             const mid::OperatorDispatch& dispatch,
                             const mid::OperatorRequirements& requirements,
                             std::span<const mid::TensorType> inputs, const mid::TensorType& tensor,
                             const mid::Precision& precision, const graph::TensorShape& shape,
                             const mid::ConversionStrategy& strategy, const mid::Layout& layout,
                             const mid::DeferredTransform& transform, std::uint64_t cycles) {
  {
    model.operator_cycles(mid_operator, dispatch, requirements, inputs, tensor)
    } -> std::same_as<std::uint64_t>;
  { model.cast_cycles(tensor, precision) } -> std::same_as<std::uint64_t>;
  {
    model.rearrangement_cost(shape, precision, strategy, layout, layout)
    } -> std::same_as<RearrangementCost>;
  {
    model.operator_transition_cycles(mid_operator, dispatch, requirements, inputs, inputs, tensor)
    } -> std::same_as<std::uint64_t>;
  {
    model.operator_exchange_footprint(mid_operator, dispatch, requirements, inputs, tensor)
    } -> std::same_as<ExchangeFootprint>;
  {
    model.deferred_input_cycles(transform, tensor, tensor, tensor, dispatch, cycles)
    } -> std::same_as<std::uint64_t>;
};

// The default bodies of the three operations a model may leave out. A model derives from
// CostModelDefaults<itself> and declares its own version of any it prices differently; the
// defaults call the model's own operations, so a wrapper's defaults run through the wrapper.
template <typename Model> class CostModelDefaults {
public:
  // The operator on its converted inputs plus the rearrangement cycles of every input taken as
  // dispatch slices from another layout. Precisions are not compared and exchange-row bytes
  // are not added; surplus entries of the longer lists are ignored.
  [[nodiscard]] std::uint64_t operator_transition_cycles(
      const mid::MidOperator& mid_operator, const mid::OperatorDispatch& dispatch,
      const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> source_inputs,
      std::span<const mid::TensorType> inputs, const mid::TensorType& output) const {
    const Model& model = static_cast<const Model&>(*this);
    std::uint64_t total =
        model.operator_cycles(mid_operator, dispatch, requirements, inputs, output);
    const std::size_t positions =
        std::min({source_inputs.size(), inputs.size(), requirements.inputs.size()});
    for (std::size_t position = 0; position < positions; ++position) {
      if (requirements.inputs[position].materialization !=
          mid::OperandMaterialization::DispatchSlices)
        continue;
      const mid::Layout& source_layout = source_inputs[position].format.layout;
      const mid::TensorType& required = inputs[position];
      const mid::Layout& required_layout = required.format.layout;
      if (source_layout == required_layout)
        continue;
      const RearrangementCost rearrangement =
          model.rearrangement_cost(required.shape, required.format.precision,
                                   mid::layout_conversion_strategy(source_layout, required_layout),
                                   source_layout, required_layout);
      total = tavix_platform::saturating_add(total, rearrangement.cycles);
    }
    return total;
  }

  // No exchange.
  [[nodiscard]] ExchangeFootprint operator_exchange_footprint(const mid::MidOperator&,
                                                              const mid::OperatorDispatch&,
                                                              const mid::OperatorRequirements&,
                                                              std::span<const mid::TensorType>,
                                                              const mid::TensorType&) const {
    return ExchangeFootprint{};
  }

  // The producer's unfused cycles, unchanged.
  [[nodiscard]] std::uint64_t deferred_input_cycles(
      const mid::DeferredTransform&, const mid::TensorType& /*source*/,
      const mid::TensorType& /*logical_output*/, const mid::TensorType& /*consumer_input*/,
      const mid::OperatorDispatch& /*consumer_dispatch*/, std::uint64_t producer_cycles) const {
    return producer_cycles;
  }
};

} // namespace tavix_codegen::cost
