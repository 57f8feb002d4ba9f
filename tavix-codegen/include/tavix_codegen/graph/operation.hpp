// Graph operations: the tensor operations with their options, and repeat regions whose bodies
// hold operations of their own. Later stages read these records' fields directly.
#pragma once

#include <cstdint>
#include <map>
#include <variant>
#include <vector>

#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/graph/options.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::graph {

struct Operation;

// A repeat body. Its values (arguments and results of its operations) live only here, never
// among the graph's values.
struct Region {
  // One per carried value, then one per invariant value, then one per iterated sequence.
  std::vector<ValueId> arguments;
  std::vector<Operation> operations;
  // One per carried value: what the next iteration carries.
  std::vector<ValueId> yields;
  std::map<ValueId, TensorShape> value_shapes;
  bool operator==(const Region&) const;
};

// A counted loop: `count` iterations of `body`. The operation's inputs are the carried values,
// then the invariant values; iterated sequences are referenced by id only.
struct Repeat {
  std::uint32_t count = 0;
  std::uint64_t carried_inputs = 0;
  std::uint64_t invariant_inputs = 0;
  std::vector<ValueSequenceId> iterated_inputs;
  Region body;
  bool operator==(const Repeat&) const = default;
};
TAVIX_DESCRIBE(Repeat, count, carried_inputs, invariant_inputs, iterated_inputs, body)

namespace operation_kind {
// Inputs left, right.
struct Gemm {
  GemmOptions options;
  bool operator==(const Gemm&) const = default;
};
TAVIX_DESCRIBE(Gemm, options)

struct Gelu {
  bool operator==(const Gelu&) const = default;
};
TAVIX_DESCRIBE(Gelu)

// Inputs left, right.
struct Add {
  AddOptions options;
  bool operator==(const Add&) const = default;
};
TAVIX_DESCRIBE(Add, options)

struct SplitHeads {
  SplitHeadsOptions options;
  bool operator==(const SplitHeads&) const = default;
};
TAVIX_DESCRIBE(SplitHeads, options)

// Inputs query, key, value.
struct FlashAttention {
  AttentionOptions options;
  bool operator==(const FlashAttention&) const = default;
};
TAVIX_DESCRIBE(FlashAttention, options)

// One result per carried value.
struct Repeat {
  graph::Repeat repeat;
  bool operator==(const Repeat&) const = default;
};
TAVIX_DESCRIBE(Repeat, repeat)
} // namespace operation_kind

using OperationKind = std::variant<operation_kind::Gemm, operation_kind::Gelu, operation_kind::Add,
                                   operation_kind::SplitHeads, operation_kind::FlashAttention,
                                   operation_kind::Repeat>;

struct Operation {
  OperationId id;
  std::vector<ValueId> inputs;
  std::vector<ValueId> results;
  OperationKind kind;
  bool operator==(const Operation&) const = default;
};
TAVIX_DESCRIBE(Operation, id, inputs, results, kind)

inline bool Region::operator==(const Region&) const = default;
TAVIX_DESCRIBE(Region, arguments, operations, yields, value_shapes)

} // namespace tavix_codegen::graph
