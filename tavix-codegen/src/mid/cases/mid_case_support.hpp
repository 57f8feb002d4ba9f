// What the mid-level scenario cases share: a second cost model that prices only the multiply
// precision of matrix products, generators of extents, precisions and formats, and checks of a
// planned program's operation boundaries and conversions.
#pragma once

#include <cstdint>
#include <span>

#include "case_requirement.hpp"
#include "tavix_codegen/cost/cost_model.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/case_rng.hpp"

namespace tavix_codegen::mid::tests {

inline const Precision F16 = precision::F16{};
inline const Precision F32 = precision::F32{};

// A matrix product costs 0 cycles when it multiplies in the precision its own output prefers
// (F16 for an even last extent, F32 for an odd one) and 1 otherwise; everything else is free.
// So a planned program's cost counts its matrix products in the wrong precision.
class ColumnParityCost final : public cost::CostModel {
public:
  ColumnParityCost() = default;

  [[nodiscard]] std::uint64_t operator_cycles(const MidOperator& mid_operator,
                                              const OperatorDispatch& dispatch,
                                              const OperatorRequirements& requirements,
                                              std::span<const TensorType> inputs,
                                              const TensorType& output) const override;
  [[nodiscard]] std::uint64_t cast_cycles(const TensorType& input,
                                          const Precision& to) const override;
  [[nodiscard]] cost::RearrangementCost rearrangement_cost(const graph::TensorShape& shape,
                                                           const Precision& precision,
                                                           const ConversionStrategy& strategy,
                                                           const Layout& from,
                                                           const Layout& to) const override;
};

// An extent in [1, 128].
[[nodiscard]] std::uint32_t dimension(tavix_platform::CaseRng& rng);
// An extent in [1, 4].
[[nodiscard]] std::uint32_t small_dimension(tavix_platform::CaseRng& rng);
// F16 or F32, one Boolean drawn.
[[nodiscard]] Precision precision(tavix_platform::CaseRng& rng);
[[nodiscard]] TensorFormat format(Precision precision, Layout layout);
// Row-major over `tiles`, replicated or with the second-to-last axis sharded, in either memory
// class, F16 or F32; not validated against any shape.
[[nodiscard]] TensorFormat random_format(tavix_platform::CaseRng& rng, std::uint16_t tiles);

// The program's value `id`; an id outside the program stops the case.
[[nodiscard]] const MidValue& value(const MidGraph& program, MidValueId id);

// Stops the case unless the operation's inputs and first result carry exactly these formats.
void assert_operator_signature(const MidGraph& program, const MidOperation& operation,
                               std::span<const TensorFormat> inputs, const TensorFormat& output);

// Stops the case when a cast changes more than the precision, a rearrangement more than the
// layout, or either declares another conversion than its values show. Repeat bodies are not
// entered.
void assert_conversions_are_explicit(const MidGraph& program,
                                     std::span<const MidOperation> operations);

// The builder's result; an error stops the case with its rendering.
inline constexpr case_support::Requirement<> required{"graph builder failed"};

} // namespace tavix_codegen::mid::tests
