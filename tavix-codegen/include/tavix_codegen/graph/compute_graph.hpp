// The computation graph, the input model of every stage, and its validating builder. Each
// builder call adds exactly what it names or returns a GraphError and leaves the graph as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavix_codegen/graph/graph_error.hpp"
#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/graph/operation.hpp"
#include "tavix_codegen/graph/options.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::graph {

// The graph stores the kind; later stages treat parameters differently from host inputs.
enum class GraphInputKind : std::uint8_t { Host, Parameter };
TAVIX_DESCRIBE_ENUM(GraphInputKind, Host, Parameter)

struct GraphInput {
  std::string name;
  GraphInputKind kind = GraphInputKind::Host;
  ValueId value;
  TensorShape shape;
  bool operator==(const GraphInput&) const = default;
};
TAVIX_DESCRIBE(GraphInput, name, kind, value, shape)

// Existing graph values of one shape that a repeat can iterate over, one per iteration.
struct ValueSequence {
  ValueSequenceId id;
  std::string name;
  std::vector<ValueId> values;
  bool operator==(const ValueSequence&) const = default;
};
TAVIX_DESCRIBE(ValueSequence, id, name, values)

// A repeat body's arguments split by role, handed to the body-building function.
struct RepeatArguments {
  std::vector<ValueId> carried;
  std::vector<ValueId> invariants;
  std::vector<ValueId> iterated;
  bool operator==(const RepeatArguments&) const = default;
};
TAVIX_DESCRIBE(RepeatArguments, carried, invariants, iterated)

class ComputeGraph;

// Builds one repeat body. It lives only while the body-building function runs and draws its
// ids from the graph's counters, so ids stay unique across the graph and all its bodies.
class RegionBuilder {
public:
  [[nodiscard]] std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
  [[nodiscard]] std::expected<ValueId, GraphError> gemm_with_options(ValueId left, ValueId right,
                                                                     GemmOptions options);
  [[nodiscard]] std::expected<ValueId, GraphError> add(ValueId left, ValueId right);

private:
  friend class ComputeGraph;

  RegionBuilder(std::vector<ValueId> arguments, const std::vector<TensorShape>& argument_shapes,
                std::uint32_t& next_operation, std::uint32_t& next_value);

  [[nodiscard]] std::expected<ValueId, GraphError> inferred_result(OperationKind kind,
                                                                   std::vector<ValueId> inputs);
  [[nodiscard]] std::expected<Region, GraphError> finish(std::vector<ValueId> yields) &&;

  std::vector<ValueId> arguments_;
  std::vector<Operation> operations_;
  std::set<ValueId> values_;
  std::map<ValueId, TensorShape> shapes_;
  std::uint32_t& next_operation_;
  std::uint32_t& next_value_;
};

// Builds a repeat body and returns its yields (one per carried value), or an error that
// `ComputeGraph::repeat` returns unchanged.
using BodyBuilder = std::function<std::expected<std::vector<ValueId>, GraphError>(
    RegionBuilder&, const RepeatArguments&)>;

class ComputeGraph {
public:
  ComputeGraph() = default;

  [[nodiscard]] std::expected<ValueId, GraphError> host_input(std::string_view name,
                                                              TensorShape shape);
  [[nodiscard]] std::expected<ValueId, GraphError> parameter(std::string_view name,
                                                             TensorShape shape);
  [[nodiscard]] std::expected<ValueSequenceId, GraphError>
  value_sequence(std::string_view name, const std::vector<ValueId>& values);

  [[nodiscard]] std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
  [[nodiscard]] std::expected<ValueId, GraphError> gemm_with_options(ValueId left, ValueId right,
                                                                     GemmOptions options);
  [[nodiscard]] std::expected<ValueId, GraphError> gelu(ValueId input);
  [[nodiscard]] std::expected<ValueId, GraphError> add(ValueId left, ValueId right);
  [[nodiscard]] std::expected<ValueId, GraphError> split_heads(ValueId input, std::uint32_t heads);
  [[nodiscard]] std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key,
                                                                   ValueId value);
  [[nodiscard]] std::expected<ValueId, GraphError>
  flash_attention_with_options(ValueId query, ValueId key, ValueId value, AttentionOptions options);

  // Returns one result per carried value, in order. `build` is called exactly once.
  [[nodiscard]] std::expected<std::vector<ValueId>, GraphError>
  repeat(std::uint32_t count, const std::vector<ValueId>& carried,
         const std::vector<ValueId>& invariants, const std::vector<ValueSequenceId>& iterated,
         const BodyBuilder& build);

  // Replaces the previous outputs.
  [[nodiscard]] std::expected<void, GraphError> set_outputs(const std::vector<ValueId>& outputs);

  [[nodiscard]] const std::vector<GraphInput>& inputs() const { return inputs_; }
  [[nodiscard]] const std::vector<ValueSequence>& sequences() const { return sequences_; }
  [[nodiscard]] const std::vector<Operation>& operations() const { return operations_; }
  [[nodiscard]] const std::vector<ValueId>& outputs() const { return outputs_; }
  // None for an id that is not a graph-level value, including every repeat-body value.
  [[nodiscard]] std::optional<TensorShape> value_shape(ValueId value) const;
  [[nodiscard]] const std::map<ValueId, TensorShape>& value_shapes() const { return shapes_; }

private:
  [[nodiscard]] std::expected<ValueId, GraphError> input(std::string_view name, GraphInputKind kind,
                                                         TensorShape shape);
  [[nodiscard]] std::expected<ValueId, GraphError> inferred_result(OperationKind kind,
                                                                   std::vector<ValueId> inputs);
  void require_not_building_body() const;

  std::vector<GraphInput> inputs_;
  std::vector<ValueSequence> sequences_;
  std::vector<Operation> operations_;
  std::vector<ValueId> outputs_;
  std::set<ValueId> values_;
  std::map<ValueId, TensorShape> shapes_;
  std::uint32_t next_operation_ = 0;
  std::uint32_t next_value_ = 0;
  std::uint32_t next_sequence_ = 0;
  // Set while a repeat body is built: the body holds the counters, so the graph must not change.
  bool building_body_ = false;
};

} // namespace tavix_codegen::graph
