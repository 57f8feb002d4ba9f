// The cycle model of one Tavix21 tile, the model real lowerings plan with: closed formulas over
// shapes, layouts, dispatches and the shard, traffic and memory estimates. It keeps no state and
// never fails; a choice that cannot be carried out costs TAVIX21_INFEASIBLE_CYCLES or more.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tavix_codegen/cost/cost_model.hpp"
#include "tavix_codegen/cost/footprint/exchange_footprint.hpp"
#include "tavix_codegen/mid/deferred_transform.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"

namespace tavix_codegen::cost {

// The matrix-unit (panel) kernel's timing.
struct Tavix21PanelTiming {
  std::uint64_t call_overhead_cycles;
  std::uint64_t columns_per_column_group;
  // An F16 kernel whose weights lie in interleaved memory or are staged locally.
  std::uint64_t interleaved_f16_column_group_cycles;
  // Every other F16 kernel; an F32 kernel takes twice as long.
  std::uint64_t standard_f16_column_group_cycles;
};

inline constexpr Tavix21PanelTiming TAVIX21_PANEL_TIMING{
    .call_overhead_cycles = 294,
    .columns_per_column_group = 16,
    .interleaved_f16_column_group_cycles = 940,
    .standard_f16_column_group_cycles = 1063,
};

// The cycles of one tile's matrix-unit kernel calls: one call per inner block and output column
// block. Absent when the matrix unit cannot run the dispatch (not a blocked product, blocks that
// are zero or not multiples of 16, no output columns, an F8E4M3 multiply). `right` is null when
// the product has no right operand.
[[nodiscard]] std::optional<std::uint64_t>
panel_kernel_cycles(const mid::Precision& multiply, const mid::OperatorDispatch& dispatch,
                    const mid::TensorType* right, bool staged_local_weights,
                    std::uint64_t output_elements_per_tile, std::uint64_t output_columns_per_tile,
                    std::uint64_t k);

// A copy from standard into interleaved memory, 6 bytes per cycle plus one kernel call.
[[nodiscard]] std::uint64_t standard_to_interleaved_copy_cycles(std::uint64_t bytes);

// An empty value: every operation is a pure function of its arguments, safe from any thread.
// The transition price is the interface's default.
class Tavix21CostModel : public CostModel {
public:
  // The time of the operator's most loaded tile.
  [[nodiscard]] std::uint64_t operator_cycles(const mid::MidOperator& mid_operator,
                                              const mid::OperatorDispatch& dispatch,
                                              const mid::OperatorRequirements& requirements,
                                              std::span<const mid::TensorType> inputs,
                                              const mid::TensorType& output) const override;

  // Priced on the input's largest shard.
  [[nodiscard]] std::uint64_t cast_cycles(const mid::TensorType& input,
                                          const mid::Precision& to) const override;

  // An infeasible conversion (its traffic cannot be estimated) costs TAVIX21_INFEASIBLE_CYCLES
  // in both fields.
  [[nodiscard]] RearrangementCost rearrangement_cost(const graph::TensorShape& shape,
                                                     const mid::Precision& precision,
                                                     const mid::ConversionStrategy& strategy,
                                                     const mid::Layout& from,
                                                     const mid::Layout& to) const override;

  [[nodiscard]] ExchangeFootprint operator_exchange_footprint(
      const mid::MidOperator& mid_operator, const mid::OperatorDispatch& dispatch,
      const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
      const mid::TensorType& output) const override;

  // Feeding a consumer from a head-split view slice by slice instead of from a materialized
  // tensor; `producer_cycles` is returned only when the transform does not apply.
  [[nodiscard]] std::uint64_t deferred_input_cycles(const mid::DeferredTransform& transform,
                                                    const mid::TensorType& source,
                                                    const mid::TensorType& logical_output,
                                                    const mid::TensorType& consumer_input,
                                                    const mid::OperatorDispatch& consumer_dispatch,
                                                    std::uint64_t producer_cycles) const override;
};

} // namespace tavix_codegen::cost
