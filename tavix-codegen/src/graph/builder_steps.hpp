// The steps the graph and a repeat body's builder share: name and definition checks, id
// drawing, and appending an operation to a scope (the graph's lists or a body's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavix_codegen/graph/graph_error.hpp"
#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/graph/operation.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"

namespace tavix_codegen::graph::detail {

// What an operation is appended to: the lists of the graph or of a body, and the graph's
// shared counters.
struct Scope {
  std::vector<Operation>& operations;
  std::set<ValueId>& values;
  std::map<ValueId, TensorShape>& shapes;
  std::uint32_t& next_operation;
  std::uint32_t& next_value;
};

[[nodiscard]] std::expected<std::string, GraphError> nonempty(std::string_view name);

// The first id (in the given order) that is not defined fails.
[[nodiscard]] std::expected<void, GraphError> validate_inputs(std::span<const ValueId> ids,
                                                              const std::set<ValueId>& defined);

// Draws the counter's current value and advances it; running past 2^32 - 1 is a broken
// invariant, not an error value.
std::uint32_t draw_id(std::uint32_t& counter, std::string_view what);

std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::size_t count);

// Nothing is drawn or changed unless the definition check passes.
[[nodiscard]] std::expected<std::vector<ValueId>, GraphError>
append_operation(const Scope& scope, OperationKind kind, std::vector<ValueId> inputs,
                 std::span<const TensorShape> result_shapes);

// Definition check, shape inference, then append with the one inferred result shape.
[[nodiscard]] std::expected<ValueId, GraphError>
inferred_result(const Scope& scope, OperationKind kind, std::vector<ValueId> inputs);

} // namespace tavix_codegen::graph::detail
