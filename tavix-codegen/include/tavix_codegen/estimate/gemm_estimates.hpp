// Matrix-product geometry: the partial-sum tensor a parallel reduction computes on its tiles,
// the operand bytes a tile must receive, the exchange phases and rate, and whether the right
// operand goes through a panel buffer. The hardware model prices matrix products from these.
#pragma once

#include <cstdint>
#include <span>

#include "tavix_codegen/estimate/layout_extents.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"

namespace tavix_codegen::estimate {

// A parallel-reduction product's partial sums, in the output's shape and precision on a grid of
// row by column partitions; every other dispatch computes the output itself.
[[nodiscard]] mid::TensorType gemm_partial_tensor(const mid::OperatorDispatch& dispatch,
                                                  const mid::TensorType& output);

// The length of the overlap of two half-open ranges, 0 when they are disjoint.
[[nodiscard]] std::uint32_t overlap_length(ExtentRange a, ExtentRange b);

// The largest number of operand bytes one output tile receives from other tiles, the operands
// taken in the normal orientation; 2^64 - 1 when the geometry cannot be resolved.
[[nodiscard]] std::uint64_t gemm_remote_bytes_per_tile(std::span<const mid::TensorType> inputs,
                                                       const mid::TensorType& output);

// One phase per inner block of the left operand, when anything is exchanged at all.
[[nodiscard]] std::uint64_t gemm_exchange_phase_count(const mid::OperatorDispatch& dispatch,
                                                      std::span<const mid::TensorType> inputs,
                                                      const mid::TensorType& output);

// Doubled for a right operand split along its rows only.
[[nodiscard]] std::uint64_t gemm_exchange_bytes_per_cycle(std::span<const mid::TensorType> inputs);

[[nodiscard]] bool gemm_uses_panel_buffer(const mid::OperatorDispatch& dispatch,
                                          const mid::TensorType& right,
                                          const mid::TensorType& output);

// A panel buffer filled from a right operand that is not already block-major.
[[nodiscard]] bool gemm_requires_panel_repacking(const mid::OperatorDispatch& dispatch,
                                                 const mid::TensorType& right,
                                                 const mid::TensorType& output);

} // namespace tavix_codegen::estimate
