// Support for the planning tests: a small cost model whose operator prices come from a function
// of the plan and which counts its calls, and readable failure output for planning records.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/cost/cost_model.hpp"
#include "tavix_codegen/mid/planning/candidates.hpp"
#include "tavix_codegen/mid/planning/plans.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid::testing {

// An output-stationary F16 product whose output is one column block per tile: the seed the grid
// search starts from.
inline OperatorCandidate panel_grid_seed(std::uint16_t tiles) {
  // The weights stay resident in the standard memory class. The 16-deep reduction block is why a
  // 16-deep input reduces nothing.
  return panel_grid_gemm_operator_candidate(
      precision::F16{}, 64, 16, 64, PanelGridShape{tiles, 1, tiles, GridOrder::ColumnsFast},
      PanelWeightPlacement::resident(MemoryClass::Tavix21Standard));
}

inline std::vector<TensorType> f16_inputs(graph::TensorShape left, graph::TensorShape right) {
  // Both operands are F16 and row-sharded over one tile. The shapes are moved into the tensor
  // types.
  return {TensorType::create(std::move(left), precision::F16{}, Layout::row_sharded(1)),
          TensorType::create(std::move(right), precision::F16{}, Layout::row_sharded(1))};
}

// Every method ignores the operand types. The counters are mutable so the const overrides can
// increment them, and atomic so counts stay exact even if pricing runs on several threads.
struct CountingCostModel : cost::CostModel {
  using Price = std::function<std::uint64_t(const OperatorDispatch&, const OperatorRequirements&)>;

  // A flat price of 1000 makes every candidate tie unless a test replaces price with a function of
  // the dispatch and requirements.
  Price price = [](const OperatorDispatch&, const OperatorRequirements&) {
    return std::uint64_t{1000};
  };
  mutable std::atomic<std::uint64_t> operator_calls{0};
  mutable std::atomic<std::uint64_t> footprint_calls{0};

  // Counts the call first, then delegates to price, passing only the dispatch and requirements.
  std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch& dispatch,
                                const OperatorRequirements& requirements,
                                std::span<const TensorType>, const TensorType&) const override {
    ++operator_calls;
    return price(dispatch, requirements);
  }
  // Casts cost a flat 1 and rearrangements a default-constructed cost, so neither affects which
  // candidate ranks higher.
  std::uint64_t cast_cycles(const TensorType&, const Precision&) const override { return 1; }
  cost::RearrangementCost rearrangement_cost(const graph::TensorShape&, const Precision&,
                                             const ConversionStrategy&, const Layout&,
                                             const Layout&) const override {
    return {};
  }
  cost::ExchangeFootprint operator_exchange_footprint(const MidOperator&, const OperatorDispatch&,
                                                      const OperatorRequirements&,
                                                      std::span<const TensorType>,
                                                      const TensorType&) const override {
    // Counted so tests can check that each variant's footprint is queried. The footprint returned
    // is empty.
    ++footprint_calls;
    return {};
  }
};

} // namespace tavix_codegen::mid::testing

namespace tavix_codegen::mid {

// GoogleTest finds these PrintTo overloads by argument-dependent lookup in this namespace, so
// failed comparisons show the rendered value instead of a byte dump.
inline void PrintTo(const Layout& layout, std::ostream* out) {
  *out << tavix_platform::render(layout);
}

inline void PrintTo(const OperatorCandidate& candidate, std::ostream* out) {
  *out << tavix_platform::render(candidate);
}

// Prints a plan field by field, so a mismatch shows which part of the plan differs.
inline void PrintTo(const Plan& plan, std::ostream* out) {
  *out << "Plan { operator: " << tavix_platform::render(plan.operator_)
       << ", dispatch: " << tavix_platform::render(plan.dispatch)
       << ", requirements: " << tavix_platform::render(plan.requirements)
       << ", deferred_output: " << tavix_platform::render(plan.deferred_output) << " }";
}

} // namespace tavix_codegen::mid
