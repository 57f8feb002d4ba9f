// Why an operator plan breaks the plan contract. No variant carries data and none has a
// sentence: the planner only needs to know that, and which rule, a plan failed.
#pragma once

#include <cstdint>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

enum class OperatorPlanError : std::uint8_t {
  // The plan or the operator does not have the operand count it needs.
  OperandArity,
  // The dispatch, or a kernel inside it, does not belong to the operator.
  DispatchMismatch,
  // Blocking, partitioning, ranks, precisions or layouts the dispatch cannot run.
  InvalidBlocking,
  // Operands that must share the output's tile group do not.
  IncompatibleTileGroups,
  // A tile of the output layout would hold no element under a dispatch that rejects that.
  EmptyOutputShard,
  // Transposes, or element orders the matrix-product kernels do not read and write.
  UnsupportedGemmLayout,
};
TAVIX_DESCRIBE_ENUM(OperatorPlanError, OperandArity, DispatchMismatch, InvalidBlocking,
                    IncompatibleTileGroups, EmptyOutputShard, UnsupportedGemmLayout)

} // namespace tavix_codegen::mid
