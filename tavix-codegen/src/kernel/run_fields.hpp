// What the kernel unit reads of a kernel run's shared metadata, in one place.
#pragma once

#include <variant>

#include "tavix_codegen/low/kernel_run.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/requirements.hpp"

namespace tavix_codegen::kernel::detail {

inline const mid::TileKernelSpec& run_kernel(const low::KernelRun& run) {
  return std::get<low::tile_kernel::Planned>(run.kernel()).spec;
}

// The operator's requirements; none for a conversion.
inline const mid::OperatorRequirements*
operator_requirements(const low::KernelRequirements& requirements) {
  if (const auto* op = std::get_if<low::kernel_requirements::Operator>(&requirements))
    return &op->requirements;
  return nullptr;
}

// The output operand's requirement, whose precision is the one every convention reads.
inline const mid::OperandRequirement&
output_requirement(const low::KernelRequirements& requirements) {
  if (const auto* op = operator_requirements(requirements))
    return op->output;
  return std::get<low::kernel_requirements::Conversion>(requirements).output;
}

} // namespace tavix_codegen::kernel::detail
