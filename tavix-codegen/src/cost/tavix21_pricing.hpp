// Helpers shared by the Tavix21 model's pricing files: the flops of a multiply-accumulate,
// operand dimensions, reduction epochs, and the matrix-product price that operator pricing hands
// its Gemm operators to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::cost::detail {

// A multiply-accumulate counts two flops.
inline constexpr std::uint64_t FLOPS_PER_MULTIPLY_ACCUMULATE = 2;

// The dimension `from_end` places before the end (1 the last), clamped to the first axis when
// the rank is smaller; absent for a rank-0 shape.
[[nodiscard]] inline std::optional<std::uint64_t>
clamped_dimension_from_end(const graph::TensorShape& shape, std::uint64_t from_end) {
  if (shape.dimensions.empty())
    return std::nullopt;
  const std::uint64_t rank = shape.dimensions.size();
  const std::uint64_t index = rank > from_end ? rank - from_end : 0;
  return shape.dimensions[index];
}

// A parallel reduction's partial sums from the other inner partitions, and the epochs in which
// the reducing tiles receive them: one partial per epoch when streamed, all at once otherwise.
struct ReductionEpochs {
  std::uint16_t other_partials;
  std::uint16_t epochs;
};

[[nodiscard]] inline ReductionEpochs
reduction_epochs(const mid::gemm_distribution::ParallelReduction& reduction) {
  const std::uint16_t other_partials =
      reduction.inner_partitions > 0 ? static_cast<std::uint16_t>(reduction.inner_partitions - 1)
                                     : std::uint16_t{0};
  const std::uint16_t remote_partials_per_stage =
      reduction.reduction_staging == mid::ReductionStaging::Streamed ? std::uint16_t{1}
                                                                     : other_partials;
  return {other_partials,
          tavix_platform::div_ceil<std::uint16_t>(other_partials, remote_partials_per_stage > 0
                                                                      ? remote_partials_per_stage
                                                                      : std::uint16_t{1})};
}

// The full matrix-product price, memory term included.
[[nodiscard]] std::uint64_t gemm_cycles(const mid::Precision& multiply,
                                        const mid::OperatorDispatch& dispatch,
                                        const mid::OperatorRequirements& requirements,
                                        std::span<const mid::TensorType> inputs,
                                        const mid::TensorType& output);

} // namespace tavix_codegen::cost::detail
