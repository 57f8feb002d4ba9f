// Operand-requirement construction, the operands in their required formats, and the yes-or-no
// checks on requirements, memory operands and output aliasing.
#include "tavix_codegen/mid/requirements.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace tavix_codegen::mid {

// A fresh requirement has no access tail, direct local staging and complete materialization. The
// with_* methods each return a copy with one field replaced, which lets the calls be chained
// without changing the original.
OperandRequirement OperandRequirement::create(TensorFormat format, std::uint32_t alignment) {
  return OperandRequirement{.format = std::move(format),
                            .alignment = alignment,
                            .access_tail_bytes = 0,
                            .local_staging = LocalOperandStaging::Direct,
                            .materialization = OperandMaterialization::Complete};
}

OperandRequirement OperandRequirement::with_access_tail(std::uint32_t bytes) const {
  OperandRequirement requirement = *this;
  requirement.access_tail_bytes = bytes;
  return requirement;
}

OperandRequirement OperandRequirement::with_local_staging(LocalOperandStaging staging) const {
  OperandRequirement requirement = *this;
  requirement.local_staging = staging;
  return requirement;
}

OperandRequirement
OperandRequirement::with_materialization(OperandMaterialization replacement) const {
  OperandRequirement requirement = *this;
  requirement.materialization = replacement;
  return requirement;
}

// Pairs each input shape with the required format at the same index. When the counts differ, the
// extra inputs or requirements are dropped. The output is always built from the output
// requirement.
OperandTypes operands_in_required_formats(const OperatorRequirements& requirements,
                                          std::span<const TensorType> inputs,
                                          const graph::TensorShape& output) {
  OperandTypes operands{.inputs = {}, .output = TensorType{output, requirements.output.format}};
  const std::size_t count = std::min(inputs.size(), requirements.inputs.size());
  operands.inputs.reserve(count);
  for (std::size_t index = 0; index < count; ++index)
    operands.inputs.push_back(TensorType{inputs[index].shape, requirements.inputs[index].format});
  return operands;
}

// Alignment must be a power of two, so zero fails. The layout must also produce a padded shape for
// this shape, which is where the layout itself is validated.
bool valid_requirement(const OperandRequirement& requirement, const graph::TensorShape& shape) {
  return std::has_single_bit(requirement.alignment) &&
         requirement.format.layout.padded_shape(shape).has_value();
}

// Only operands that name an input are checked; every other kind of memory operand is accepted.
bool valid_memory_operand(const MemoryOperand& operand, std::uint64_t input_count) {
  if (const auto* input = std::get_if<memory_operand::Input>(&operand))
    return input->index < input_count;
  return true;
}

// The index must lie in both spans. Shapes must be equal and formats identical, while alignment,
// access tail, staging and materialization are not compared.
bool alias_compatible(std::uint64_t index, std::span<const OperandRequirement> requirements,
                      std::span<const TensorType> inputs,
                      const OperandRequirement& output_requirement,
                      const graph::TensorShape& output_shape) {
  return index < requirements.size() && index < inputs.size() &&
         inputs[index].shape == output_shape &&
         requirements[index].format == output_requirement.format;
}

} // namespace tavix_codegen::mid
