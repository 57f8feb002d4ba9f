// The pointwise dispatch and operand requirements the cost cases price GELU and addition with.
#pragma once

#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"

namespace tavix_codegen::cost::tests {

// A tile-local GELU kernel; the cases use it for the addition as well.
[[nodiscard]] mid::OperatorDispatch pointwise_dispatch();

// One input and the output in `format`, aligned to 8 bytes, a fresh output, no relations.
[[nodiscard]] mid::OperatorRequirements pointwise_requirements(const mid::TensorFormat& format);

} // namespace tavix_codegen::cost::tests
