// The per-tile memory of one mid-level operation: the tensors live across it and the scratch
// and staging it needs while it runs. The hardware model rejects operators whose peak does not
// fit a tile; the planner and the mid-level lowering record these estimates.
#pragma once

#include <span>

#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/mid/operator.hpp"

namespace tavix_codegen::mid {
struct OperatorRequirements;
struct TensorType;
} // namespace tavix_codegen::mid

namespace tavix_codegen::estimate {

// The tensor's largest shard, in its memory class.
[[nodiscard]] mid::MemoryUsage tensor_memory(const mid::TensorType& tensor);

// Live: the output and every input not taken as dispatch slices. Temporary: the staging and
// partial sums of a parallel reduction, left slices or a right panel buffer of a blocked
// matrix product, the panels and scores of blocked attention.
[[nodiscard]] mid::MemoryEstimate
operator_memory_estimate(const mid::OperatorDispatch& dispatch,
                         const mid::OperatorRequirements& requirements,
                         std::span<const mid::TensorType> inputs, const mid::TensorType& output);

// Input and output live together, nothing temporary.
[[nodiscard]] mid::MemoryEstimate conversion_memory_estimate(const mid::TensorType& input,
                                                             const mid::TensorType& output);

} // namespace tavix_codegen::estimate
