// The mid-level program: the product of the mid-level lowering and the input of the tile
// lowering. Every value with its concrete tensor type, every operation in execution order with
// its chosen plan (repeats with their planned bodies), the outputs, cycles and memory peaks.
//
// Invariants the tile lowering relies on: `values[i].id` is i, one list serving the whole
// program; every id held anywhere names an entry of `values`; every input of an operation is
// defined before it, by a graph input, an earlier result or the enclosing region's arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/mid/value_id.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

// One graph input of the program.
struct MidInput {
  std::string name;
  graph::GraphInputKind kind = graph::GraphInputKind::Host;
  MidValueId value;

  bool operator==(const MidInput&) const = default;
};
TAVIX_DESCRIBE(MidInput, name, kind, value)

struct MidValue {
  // Always the value's own position in the value list.
  MidValueId id;
  TensorType tensor_type;
  // The graph value this value stands for; a cast or rearrangement result keeps the origin of
  // the value it converts.
  graph::ValueId origin;
  // The head of the value's storage group: itself when made fresh, the converted value's group
  // for a cast or rearrangement result; repeats merge sequences and body values into the groups
  // of the outer values they stand for.
  MidValueId storage_group;

  bool operator==(const MidValue&) const = default;
};
TAVIX_DESCRIBE(MidValue, id, tensor_type, origin, storage_group)

struct MidOperation;

// The body of a repeat.
struct MidRegion {
  // Carried, then invariant, then one per iterated sequence, as the graph region's arguments.
  std::vector<MidValueId> arguments;
  // In execution order.
  std::vector<MidOperation> operations;
  // One per carried value, yielded at the end of an iteration.
  std::vector<MidValueId> yields;
  // One iteration: the sum of the body operations' cycles.
  std::uint64_t estimated_cycles = 0;
  MemoryPeaks peak_memory;
};
TAVIX_DESCRIBE(MidRegion, arguments, operations, yields, estimated_cycles, peak_memory)

// A counted loop with a planned body; mirrors the graph's repeat.
struct MidRepeat {
  std::uint32_t count = 0;
  // The repeat operation's first inputs, carried from iteration to iteration.
  std::uint64_t carried_inputs = 0;
  // The inputs after them that stay the same in every iteration.
  std::uint64_t invariant_inputs = 0;
  // One list per iterated value sequence, its values in order.
  std::vector<std::vector<MidValueId>> iterated_inputs;
  MidRegion body;
};
TAVIX_DESCRIBE(MidRepeat, count, carried_inputs, invariant_inputs, iterated_inputs, body)

namespace mid_operation_kind {
// A graph operator, run as the operation's operator plan says.
struct Operator {
  MidOperator op;
};
TAVIX_DESCRIBE(Operator, op)

// A precision conversion inserted before a consumer.
struct CastPrecision {
  Precision from;
  Precision to;
};
TAVIX_DESCRIBE(CastPrecision, from, to)

// A layout conversion inserted before a consumer.
struct Rearrange {
  Layout from;
  Layout to;
};
TAVIX_DESCRIBE(Rearrange, from, to)

struct Repeat {
  MidRepeat repeat;
};
TAVIX_DESCRIBE(Repeat, repeat)
} // namespace mid_operation_kind

using MidOperationKind =
    std::variant<mid_operation_kind::Operator, mid_operation_kind::CastPrecision,
                 mid_operation_kind::Rearrange, mid_operation_kind::Repeat>;

struct MidOperation {
  // The graph operation it was planned for; for an inserted conversion, the one whose input
  // needed it.
  std::optional<graph::OperationId> source;
  // Operand values in operand order; a repeat's are its carried then its invariant inputs.
  std::vector<MidValueId> inputs;
  std::vector<MidValueId> results;
  MidOperationKind kind;
  // Present on `Operator` operations only.
  std::optional<OperatorPlan> operator_plan;
  // Present on `CastPrecision` and `Rearrange` operations only.
  std::optional<ConversionPlan> conversion_plan;
  // For a repeat, the body's cycles times the count, saturating.
  std::uint64_t estimated_cycles = 0;
  MemoryEstimate memory;
};
TAVIX_DESCRIBE(MidOperation, source, inputs, results, kind, operator_plan, conversion_plan,
               estimated_cycles, memory)

struct MidGraph {
  // One per graph input, in the graph's input order.
  std::vector<MidInput> inputs;
  // Every value of the program, repeat bodies included; ids are positions here.
  std::vector<MidValue> values;
  // The top-level operations in execution order.
  std::vector<MidOperation> operations;
  // The values of the graph outputs, in output order.
  std::vector<MidValueId> outputs;
  // The sum of the top-level operations' cycles.
  std::uint64_t estimated_cycles = 0;
  MemoryPeaks peak_memory;
};
TAVIX_DESCRIBE(MidGraph, inputs, values, operations, outputs, estimated_cycles, peak_memory)

// The total of a program's or a region's operations: the sum of their cycles, saturating at
// 2^64 - 1 so that an infeasible price never wraps into a cheap one.
[[nodiscard]] std::uint64_t total_estimated_cycles(std::span<const MidOperation> operations);

} // namespace tavix_codegen::mid
