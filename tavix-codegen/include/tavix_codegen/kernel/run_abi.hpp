// The calling convention of a kernel run: the convention its kernel has under the requirements the
// run satisfies, and the checks of the run against it (operand count, one view per operand,
// element-count divisibility). Availability is left to the callers that need a symbol.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "tavix_codegen/kernel/abi.hpp"
#include "tavix_codegen/low/kernel_run.hpp"
#include "tavix_codegen/mid/operator.hpp"

namespace tavix_codegen::kernel {

[[nodiscard]] std::expected<KernelAbi, KernelAbiError>
tile_kernel_abi(const mid::TileKernelSpec& kernel, const low::KernelRequirements& requirements);

// The first failure in the order: convention, operand count, fragmented operand, element count.
[[nodiscard]] std::expected<KernelAbi, KernelAbiError>
validate_kernel_run(const low::KernelRun& run);

// The product of the output view's physical extent sizes.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> element_count(const low::KernelRun& run);

// The tanh-approximated half-precision GELU, when the requirements allow it: one F16 input in
// exactly the output's layout and an F16 output.
[[nodiscard]] std::optional<StaticText> gelu_symbol(const low::KernelRequirements& requirements);

} // namespace tavix_codegen::kernel
