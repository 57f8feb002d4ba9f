// The interface's three defaulted operations.
#include "tavix_codegen/cost/cost_model.hpp"

#include <algorithm>

#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::cost {

// Starts from operator_cycles at the required input types. It then adds a rearrangement cost for
// each DispatchSlices input whose source layout differs from the required one. The loop runs over
// the shortest of the three sequences, so mismatched lengths never index past an end, and inputs
// beyond that count are not charged. Every addition saturates at the uint64 maximum instead of
// wrapping.
std::uint64_t CostModel::operator_transition_cycles(const mid::MidOperator& mid_operator,
                                                    const mid::OperatorDispatch& dispatch,
                                                    const mid::OperatorRequirements& requirements,
                                                    std::span<const mid::TensorType> source_inputs,
                                                    std::span<const mid::TensorType> inputs,
                                                    const mid::TensorType& output) const {
  std::uint64_t total = operator_cycles(mid_operator, dispatch, requirements, inputs, output);
  const std::size_t positions =
      std::min({source_inputs.size(), inputs.size(), requirements.inputs.size()});
  for (std::size_t position = 0; position < positions; ++position) {
    // Inputs with any other materialization add nothing here.
    if (requirements.inputs[position].materialization !=
        mid::OperandMaterialization::DispatchSlices)
      continue;
    const mid::Layout& source_layout = source_inputs[position].format.layout;
    const mid::TensorType& required = inputs[position];
    const mid::Layout& required_layout = required.format.layout;
    // Matching layouts need no rearrangement, so they are skipped without calling the pricing at
    // all.
    if (source_layout == required_layout)
      continue;
    // The strategy comes from the source and required layout pair. The shape and precision passed
    // in are those of the required input.
    const RearrangementCost rearrangement =
        rearrangement_cost(required.shape, required.format.precision,
                           mid::layout_conversion_strategy(source_layout, required_layout),
                           source_layout, required_layout);
    total = tavix_platform::saturating_add(total, rearrangement.cycles);
  }
  return total;
}

// This default returns a value-initialized footprint, whatever the operator, dispatch or tensors.
ExchangeFootprint CostModel::operator_exchange_footprint(const mid::MidOperator&,
                                                         const mid::OperatorDispatch&,
                                                         const mid::OperatorRequirements&,
                                                         std::span<const mid::TensorType>,
                                                         const mid::TensorType&) const {
  return ExchangeFootprint{};
}

// This default charges the deferred input exactly the producer cycles it is given and ignores the
// transform and all three tensor types.
std::uint64_t CostModel::deferred_input_cycles(const mid::DeferredTransform&,
                                               const mid::TensorType&, const mid::TensorType&,
                                               const mid::TensorType&, const mid::OperatorDispatch&,
                                               std::uint64_t producer_cycles) const {
  return producer_cycles;
}

} // namespace tavix_codegen::cost
