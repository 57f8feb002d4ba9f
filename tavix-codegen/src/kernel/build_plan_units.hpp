// The compilation units of a build plan, emitted from the shapes collected over a program.
#pragma once

#include <expected>

#include "tavix_codegen/kernel/build_plan.hpp"

namespace tavix_codegen::kernel::detail {

// Appends every unit in emission order and fills the symbol tables. Fails only when attention
// stages exist but none is a softmax.
[[nodiscard]] std::expected<void, KernelAbiError> emit_units(const KernelCollection& collection,
                                                             KernelBuildPlan& plan);

} // namespace tavix_codegen::kernel::detail
