// The builder steps shared by the graph and repeat bodies.
#include "graph/builder_steps.hpp"

#include <limits>
#include <utility>

#include "tavix_codegen/graph/shape_inference.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::graph::detail {

// An empty name fails as EmptyName; any other name is copied.
[[nodiscard]] std::expected<std::string, GraphError> nonempty(std::string_view name) {
  if (name.empty())
    return std::unexpected(graph_error::EmptyName{});
  return std::string(name);
}

// Repeated ids are allowed; only definition is checked.
[[nodiscard]] std::expected<void, GraphError> validate_inputs(std::span<const ValueId> ids,
                                                              const std::set<ValueId>& defined) {
  for (const ValueId id : ids) {
    if (!defined.contains(id))
      return std::unexpected(graph_error::UnknownValue{id});
  }
  return {};
}

// Returns the current value and then increments it. The counter's maximum is never handed out; the
// invariant fires first.
std::uint32_t draw_id(std::uint32_t& counter, std::string_view what) {
  TAVIX_INVARIANT(counter != std::numeric_limits<std::uint32_t>::max(),
                  "the graph's {} id counter overflowed", what);
  return counter++;
}

// The ids are consecutive, drawn one by one from next_value.
std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::size_t count) {
  std::vector<ValueId> ids;
  ids.reserve(count);
  for (std::size_t drawn = 0; drawn < count; ++drawn)
    ids.push_back(ValueId{draw_id(next_value, "value")});
  return ids;
}

// Scope holds references, so even a const Scope changes the graph's lists and counters. The
// operation id is drawn before its result ids, and each result is registered in both values and
// shapes.
[[nodiscard]] std::expected<std::vector<ValueId>, GraphError>
append_operation(const Scope& scope, OperationKind kind, std::vector<ValueId> inputs,
                 std::span<const TensorShape> result_shapes) {
  TAVIX_TRY(validate_inputs(inputs, scope.values));
  const OperationId id{draw_id(scope.next_operation, "operation")};
  std::vector<ValueId> results = allocate_values(scope.next_value, result_shapes.size());
  for (std::size_t position = 0; position < results.size(); ++position) {
    scope.values.insert(results[position]);
    scope.shapes.emplace(results[position], result_shapes[position]);
  }
  scope.operations.push_back(Operation{
      .id = id, .inputs = std::move(inputs), .results = results, .kind = std::move(kind)});
  return results;
}

// Checking definitions first means an undefined input reports UnknownValue before inference sees
// it. A failed inference returns before anything is drawn.
[[nodiscard]] std::expected<ValueId, GraphError>
inferred_result(const Scope& scope, OperationKind kind, std::vector<ValueId> inputs) {
  TAVIX_TRY(validate_inputs(inputs, scope.values));
  const TensorShape shape = TAVIX_TRY(infer_shape(kind, inputs, scope.shapes));
  const std::vector<ValueId> results =
      TAVIX_TRY(append_operation(scope, std::move(kind), std::move(inputs), {&shape, 1}));
  return results.front();
}

} // namespace tavix_codegen::graph::detail
