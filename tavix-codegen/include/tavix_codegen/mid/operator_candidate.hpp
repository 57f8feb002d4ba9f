// Operator candidates: one admissible way to run an operator (dispatch, format policy,
// operand requirements, aliasing and memory relations), matched against graph operations by
// the planner.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

namespace operator_format_policy {
// The requirement formats stand as they are.
struct Concrete {
  bool operator==(const Concrete&) const = default;
};
TAVIX_DESCRIBE(Concrete)

// Requirement `input` and the output requirement take the layout input `input` arrives in.
struct PreserveInputLayout {
  std::uint16_t input = 0;
  bool operator==(const PreserveInputLayout&) const = default;
};
TAVIX_DESCRIBE(PreserveInputLayout, input)

// Requirement `input` takes that input's layout; the output requirement takes its tiling and
// keeps its own element order and memory class.
struct PreserveInputTiling {
  std::uint16_t input = 0;
  bool operator==(const PreserveInputTiling&) const = default;
};
TAVIX_DESCRIBE(PreserveInputTiling, input)
} // namespace operator_format_policy

using OperatorFormatPolicy =
    std::variant<operator_format_policy::Concrete, operator_format_policy::PreserveInputLayout,
                 operator_format_policy::PreserveInputTiling>;

struct OperatorCandidate {
  // `operator` is a keyword; the rendering still names the field "operator".
  MidOperator operator_;
  OperatorDispatch dispatch;
  OperatorFormatPolicy format_policy;
  // One per operator input, in input order.
  std::vector<OperandRequirement> inputs;
  OperandRequirement output;
  OutputAliasing output_aliasing;
  std::vector<MemoryRelation> memory_relations;

  // The operator's default dispatch, `Concrete`, `Fresh`, no memory relations.
  [[nodiscard]] static OperatorCandidate
  create(MidOperator op, std::vector<OperandRequirement> inputs, OperandRequirement output);
  [[nodiscard]] OperatorCandidate with_dispatch(OperatorDispatch replacement) const;
  [[nodiscard]] OperatorCandidate with_output_aliasing(OutputAliasing aliasing) const;
  [[nodiscard]] OperatorCandidate with_memory_relation(MemoryRelation relation) const;
  [[nodiscard]] OperatorCandidate with_preserved_input_layout(std::uint16_t input) const;

  // What a plan of this candidate demands of its operands.
  [[nodiscard]] OperatorRequirements requirements() const;

  // Whether the candidate can run an operation with these input types and this output shape:
  // its requirements fit the shapes, its aliasing and memory relations are well formed, and a
  // trial plan in the requirement formats passes the plan contract. The formats the inputs
  // actually arrive in play no part: converting them is the planner's business.
  [[nodiscard]] bool supports(std::span<const TensorType> inputs,
                              const graph::TensorShape& output) const;

  bool operator==(const OperatorCandidate&) const = default;
};

[[maybe_unused]] inline auto tavix_describe(const OperatorCandidate& candidate) {
  return tavix_platform::describe_record(
      "OperatorCandidate",
      "operator, dispatch, format_policy, inputs, output, output_aliasing, memory_relations",
      tavix_platform::DescriptionStyle::Named, candidate.operator_, candidate.dispatch,
      candidate.format_policy, candidate.inputs, candidate.output, candidate.output_aliasing,
      candidate.memory_relations);
}

// The dispatch a candidate starts with; matrix-product transposes do not enter it.
[[nodiscard]] OperatorDispatch default_dispatch(const MidOperator& op);

} // namespace tavix_codegen::mid
