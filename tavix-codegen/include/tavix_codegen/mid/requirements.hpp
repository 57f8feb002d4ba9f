// What a kernel needs of each operand (format, alignment, readable tail, staging and
// materialization) and what an operator allows or forbids of its operands' memory.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

// `Direct`: a local piece in one contiguous span may be read in place; `MatchRemote`: it is
// staged like the pieces that arrive from other tiles.
enum class LocalOperandStaging : std::uint8_t { Direct, MatchRemote };
TAVIX_DESCRIBE_ENUM(LocalOperandStaging, Direct, MatchRemote)

// `DispatchSlices`: the dispatch may take the operand slice by slice, so a conversion into the
// required format can be streamed into the operator instead of completed first.
enum class OperandMaterialization : std::uint8_t { Complete, DispatchSlices };
TAVIX_DESCRIBE_ENUM(OperandMaterialization, Complete, DispatchSlices)

struct OperandRequirement {
  TensorFormat format;
  // Bytes; a valid requirement has exactly one bit set.
  std::uint32_t alignment = 0;
  // Bytes past the operand's end that the kernel may read; its storage must extend that far.
  std::uint32_t access_tail_bytes = 0;
  LocalOperandStaging local_staging = LocalOperandStaging::Direct;
  OperandMaterialization materialization = OperandMaterialization::Complete;

  // No access tail, `Direct`, `Complete`.
  [[nodiscard]] static OperandRequirement create(TensorFormat format, std::uint32_t alignment);
  [[nodiscard]] OperandRequirement with_access_tail(std::uint32_t bytes) const;
  [[nodiscard]] OperandRequirement with_local_staging(LocalOperandStaging staging) const;
  [[nodiscard]] OperandRequirement
  with_materialization(OperandMaterialization materialization) const;

  bool operator==(const OperandRequirement&) const = default;
};
TAVIX_DESCRIBE(OperandRequirement, format, alignment, access_tail_bytes, local_staging,
               materialization)

namespace output_aliasing {
// The output gets storage of its own.
struct Fresh {
  bool operator==(const Fresh&) const = default;
};
TAVIX_DESCRIBE(Fresh)

// The output may take over the storage of one of these inputs.
struct MayAliasInputs {
  std::vector<std::uint16_t> inputs;
  bool operator==(const MayAliasInputs&) const = default;
};
TAVIX_DESCRIBE(MayAliasInputs, inputs)

// The output is written in place over this input.
struct MustAliasInput {
  std::uint16_t input = 0;
  bool operator==(const MustAliasInput&) const = default;
};
TAVIX_DESCRIBE(MustAliasInput, input)
} // namespace output_aliasing

using OutputAliasing = std::variant<output_aliasing::Fresh, output_aliasing::MayAliasInputs,
                                    output_aliasing::MustAliasInput>;

namespace memory_operand {
struct Output {
  bool operator==(const Output&) const = default;
};
TAVIX_DESCRIBE(Output)

struct Input {
  std::uint16_t index = 0;
  bool operator==(const Input&) const = default;
};
TAVIX_DESCRIBE(Input, index)
} // namespace memory_operand

using MemoryOperand = std::variant<memory_operand::Output, memory_operand::Input>;

namespace memory_relation {
// The listed operands must not share a memory element of tile memory.
struct DistinctElements {
  std::vector<MemoryOperand> operands;
  bool operator==(const DistinctElements&) const = default;
};
TAVIX_DESCRIBE(DistinctElements, operands)
} // namespace memory_relation

using MemoryRelation = std::variant<memory_relation::DistinctElements>;

// What a plan demands of its operands; built from an operator candidate.
struct OperatorRequirements {
  // One per operator input, in operand order.
  std::vector<OperandRequirement> inputs;
  OperandRequirement output;
  OutputAliasing output_aliasing;
  std::vector<MemoryRelation> memory_relations;

  bool operator==(const OperatorRequirements&) const = default;
};
TAVIX_DESCRIBE(OperatorRequirements, inputs, output, output_aliasing, memory_relations)

// An operation as its requirements see it: the actual input shapes (as far as both lists reach)
// and the output shape, each in its required format. The formats in which the inputs actually
// arrive play no part.
struct OperandTypes {
  std::vector<TensorType> inputs;
  TensorType output;
};
[[nodiscard]] OperandTypes operands_in_required_formats(const OperatorRequirements& requirements,
                                                        std::span<const TensorType> inputs,
                                                        const graph::TensorShape& output);

// A power-of-two alignment and a layout that pads the shape.
[[nodiscard]] bool valid_requirement(const OperandRequirement& requirement,
                                     const graph::TensorShape& shape);

[[nodiscard]] bool valid_memory_operand(const MemoryOperand& operand, std::uint64_t input_count);

// Whether the output may share input `index`'s storage: the input has exactly the output shape
// and its requirement the output requirement's format.
[[nodiscard]] bool alias_compatible(std::uint64_t index,
                                    std::span<const OperandRequirement> requirements,
                                    std::span<const TensorType> inputs,
                                    const OperandRequirement& output_requirement,
                                    const graph::TensorShape& output_shape);

} // namespace tavix_codegen::mid
