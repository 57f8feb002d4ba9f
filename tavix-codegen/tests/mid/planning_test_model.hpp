// A small cost model for the planning tests: operator prices from a function of the plan,
// every other price fixed, and a count of the operator and footprint calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include "tavix_codegen/cost/cost_model.hpp"

namespace tavix_codegen::mid::testing {

// Passes itself to CostModelDefaults as the template argument. Tests can replace price to choose
// which dispatch is cheapest, and read the two counters to see how often operators and footprints
// were queried.
struct CountingCostModel : cost::CostModelDefaults<CountingCostModel> {
  using Price = std::function<std::uint64_t(const OperatorDispatch&, const OperatorRequirements&)>;

  // By default every operator costs 1000 cycles, so all candidates cost the same until price is
  // replaced.
  Price price = [](const OperatorDispatch&, const OperatorRequirements&) {
    return std::uint64_t{1000};
  };
  // Mutable atomics let the const query methods count, and concurrent queries increment without
  // losing calls.
  mutable std::atomic<std::uint64_t> operator_calls{0};
  mutable std::atomic<std::uint64_t> footprint_calls{0};

  std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch& dispatch,
                                const OperatorRequirements& requirements,
                                std::span<const TensorType>, const TensorType&) const {
    ++operator_calls;
    return price(dispatch, requirements);
  }
  // Every cast costs 1 cycle, whatever the type and target precision.
  std::uint64_t cast_cycles(const TensorType&, const Precision&) const { return 1; }
  cost::RearrangementCost rearrangement_cost(const graph::TensorShape&, const Precision&,
                                             const ConversionStrategy&, const Layout&,
                                             const Layout&) const {
    // Every rearrangement returns a value-initialized cost.
    return {};
  }
  cost::ExchangeFootprint operator_exchange_footprint(const MidOperator&, const OperatorDispatch&,
                                                      const OperatorRequirements&,
                                                      std::span<const TensorType>,
                                                      const TensorType&) const {
    // Each footprint query is counted. The empty footprint it returns estimates 0 row bytes.
    ++footprint_calls;
    return {};
  }
};

} // namespace tavix_codegen::mid::testing
