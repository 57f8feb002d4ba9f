// The pricing interface every planner calls: three operations a model must supply and three
// with defaults. Costs are u64 cycles combined with saturating arithmetic;
// TAVIX21_INFEASIBLE_CYCLES prices a choice that cannot be carried out.
#pragma once

#include <cstdint>
#include <span>

#include "tavix_codegen/cost/footprint/exchange_footprint.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/deferred_transform.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/describe.hpp"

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

// The pricing interface. Every operation only reads the model and may be called from several
// threads at once. A model overrides the three pure operations and any of the three defaulted
// ones it prices differently; the defaults call the model's own virtual operations, so a
// wrapper's defaults run through the wrapper.
class CostModel {
public:
  virtual ~CostModel() = default;

  [[nodiscard]] virtual std::uint64_t operator_cycles(const mid::MidOperator& mid_operator,
                                                      const mid::OperatorDispatch& dispatch,
                                                      const mid::OperatorRequirements& requirements,
                                                      std::span<const mid::TensorType> inputs,
                                                      const mid::TensorType& output) const = 0;

  [[nodiscard]] virtual std::uint64_t cast_cycles(const mid::TensorType& input,
                                                  const mid::Precision& to) const = 0;

  [[nodiscard]] virtual RearrangementCost
  rearrangement_cost(const graph::TensorShape& shape, const mid::Precision& precision,
                     const mid::ConversionStrategy& strategy, const mid::Layout& from,
                     const mid::Layout& to) const = 0;

  // The operator on its converted inputs plus the rearrangement cycles of every input taken as
  // dispatch slices from another layout. Precisions are not compared and exchange-row bytes
  // are not added; surplus entries of the longer lists are ignored.
  [[nodiscard]] virtual std::uint64_t operator_transition_cycles(
      const mid::MidOperator& mid_operator, const mid::OperatorDispatch& dispatch,
      const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> source_inputs,
      std::span<const mid::TensorType> inputs, const mid::TensorType& output) const;

  // No exchange.
  [[nodiscard]] virtual ExchangeFootprint operator_exchange_footprint(
      const mid::MidOperator& mid_operator, const mid::OperatorDispatch& dispatch,
      const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
      const mid::TensorType& output) const;

  // The producer's unfused cycles, unchanged.
  [[nodiscard]] virtual std::uint64_t deferred_input_cycles(
      const mid::DeferredTransform& transform, const mid::TensorType& source,
      const mid::TensorType& logical_output, const mid::TensorType& consumer_input,
      const mid::OperatorDispatch& consumer_dispatch, std::uint64_t producer_cycles) const;

protected:
  CostModel() = default;
  CostModel(const CostModel&) = default;
  CostModel& operator=(const CostModel&) = default;
};

} // namespace tavix_codegen::cost
