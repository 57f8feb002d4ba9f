// The graph builder: inputs, sequences, operations, repeat regions and outputs, each call
// validated before anything is drawn or stored.
#include "tavix_codegen/graph/compute_graph.hpp"

#include <utility>

#include "graph/builder_steps.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::graph {

void ComputeGraph::require_not_building_body() const {
  TAVIX_INVARIANT(!building_body_, "the graph changed while a repeat body was being built");
}

// The name is validated before an id is drawn, so an empty name leaves the counter untouched. Ids
// come from next_value_, which RegionBuilder also draws from by reference, so graph and body
// values share one numbering.
[[nodiscard]] std::expected<ValueId, GraphError>
ComputeGraph::input(std::string_view name, GraphInputKind kind, TensorShape shape) {
  // Every mutating ComputeGraph method checks this first, so nothing is added to the graph while a
  // repeat body builder runs with building_body_ set.
  require_not_building_body();
  std::string owned_name = TAVIX_TRY(detail::nonempty(name));
  const ValueId id{detail::draw_id(next_value_, "value")};
  values_.insert(id);
  // The shape is copied into shapes_ here because the next statement moves it into the input
  // record; swapping the two would store a moved-from shape.
  shapes_.emplace(id, shape);
  inputs_.push_back(GraphInput{
      .name = std::move(owned_name), .kind = kind, .value = id, .shape = std::move(shape)});
  return id;
}

[[nodiscard]] std::expected<ValueId, GraphError> ComputeGraph::host_input(std::string_view name,
                                                                          TensorShape shape) {
  return input(name, GraphInputKind::Host, std::move(shape));
}

[[nodiscard]] std::expected<ValueId, GraphError> ComputeGraph::parameter(std::string_view name,
                                                                         TensorShape shape) {
  return input(name, GraphInputKind::Parameter, std::move(shape));
}

// Every entry must be a known value with the first entry's shape, and the error names the first
// differing position: shapes [2,3], [2,3], [3,2] give SequenceShape{2}. An empty list is accepted,
// but any repeat iterating it fails with ShortSequence because count is at least 1.
[[nodiscard]] std::expected<ValueSequenceId, GraphError>
ComputeGraph::value_sequence(std::string_view name, const std::vector<ValueId>& values) {
  require_not_building_body();
  std::string owned_name = TAVIX_TRY(detail::nonempty(name));
  TAVIX_TRY(detail::validate_inputs(values, values_));
  if (!values.empty()) {
    const TensorShape& first = tavix_platform::must_find(shapes_, values.front());
    for (std::size_t entry = 1; entry < values.size(); ++entry) {
      if (tavix_platform::must_find(shapes_, values[entry]) != first)
        return std::unexpected(graph_error::SequenceShape{entry});
    }
  }
  const ValueSequenceId id{detail::draw_id(next_sequence_, "sequence")};
  sequences_.push_back(ValueSequence{.id = id, .name = std::move(owned_name), .values = values});
  return id;
}

[[nodiscard]] std::expected<ValueId, GraphError>
ComputeGraph::inferred_result(OperationKind kind, std::vector<ValueId> inputs) {
  require_not_building_body();
  // The Scope bundles this graph's operations, values, shapes and both counters for
  // detail::inferred_result. RegionBuilder passes its own containers with the same counters.
  return detail::inferred_result(
      detail::Scope{operations_, values_, shapes_, next_operation_, next_value_}, std::move(kind),
      std::move(inputs));
}

[[nodiscard]] std::expected<ValueId, GraphError> ComputeGraph::gemm(ValueId left, ValueId right) {
  return gemm_with_options(left, right, GemmOptions{});
}

[[nodiscard]] std::expected<ValueId, GraphError>
ComputeGraph::gemm_with_options(ValueId left, ValueId right, GemmOptions options) {
  return inferred_result(operation_kind::Gemm{options}, {left, right});
}

[[nodiscard]] std::expected<ValueId, GraphError> ComputeGraph::gelu(ValueId input) {
  return inferred_result(operation_kind::Gelu{}, {input});
}

[[nodiscard]] std::expected<ValueId, GraphError> ComputeGraph::add(ValueId left, ValueId right) {
  return inferred_result(operation_kind::Add{AddOptions{}}, {left, right});
}

[[nodiscard]] std::expected<ValueId, GraphError> ComputeGraph::split_heads(ValueId input,
                                                                           std::uint32_t heads) {
  return inferred_result(operation_kind::SplitHeads{SplitHeadsOptions{heads}}, {input});
}

[[nodiscard]] std::expected<ValueId, GraphError>
ComputeGraph::flash_attention(ValueId query, ValueId key, ValueId value) {
  return flash_attention_with_options(query, key, value, AttentionOptions{});
}

[[nodiscard]] std::expected<ValueId, GraphError>
ComputeGraph::flash_attention_with_options(ValueId query, ValueId key, ValueId value,
                                           AttentionOptions options) {
  return inferred_result(operation_kind::FlashAttention{options}, {query, key, value});
}

namespace {

// Clears the graph's body flag however the body-building function ends.
class BodyGuard {
public:
  explicit BodyGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~BodyGuard() { flag_ = false; }
  BodyGuard(const BodyGuard&) = delete;
  BodyGuard& operator=(const BodyGuard&) = delete;

private:
  // Holds a reference, so the guard must not outlive the graph whose flag it sets. Copying is
  // deleted so that only one guard clears the flag.
  bool& flag_;
};

} // namespace

// Runs in three phases. First every input and sequence is checked before any id is drawn. Then
// argument ids are drawn, and the builder fills a RegionBuilder while building_body_ blocks
// changes to this graph. Last the yields are checked, and one Repeat operation is appended whose
// results take the carried values' shapes.
[[nodiscard]] std::expected<std::vector<ValueId>, GraphError>
ComputeGraph::repeat(std::uint32_t count, const std::vector<ValueId>& carried,
                     const std::vector<ValueId>& invariants,
                     const std::vector<ValueSequenceId>& iterated, const BodyBuilder& build) {
  require_not_building_body();
  if (count == 0)
    return std::unexpected(graph_error::EmptyRepeat{});
  TAVIX_TRY(detail::validate_inputs(carried, values_));
  TAVIX_TRY(detail::validate_inputs(invariants, values_));

  std::vector<const ValueSequence*> iterated_sequences;
  // Each id is found by a linear scan of sequences_, and an id listed twice gets its own argument
  // each time. For example, count 4 with a three-value sequence fails as ShortSequence with
  // available 3 and required 4.
  for (const ValueSequenceId sequence_id : iterated) {
    const ValueSequence* found = nullptr;
    for (const ValueSequence& sequence : sequences_) {
      if (sequence.id == sequence_id) {
        found = &sequence;
        break;
      }
    }
    if (found == nullptr)
      return std::unexpected(graph_error::UnknownSequence{sequence_id});
    if (found->values.size() < count)
      return std::unexpected(graph_error::ShortSequence{
          .sequence = sequence_id, .available = found->values.size(), .required = count});
    // These pointers into sequences_ stay valid because value_sequence, the one method here that
    // appends to it, refuses to run while the body is built.
    iterated_sequences.push_back(found);
  }

  // From here on the drawn argument ids stay consumed, whatever happens to the body.
  const std::size_t argument_count = carried.size() + invariants.size() + iterated.size();
  // Arguments are laid out as carried values, then invariants, then iterated sequences.
  // argument_shapes is filled in the same order so that positions match in RegionBuilder's
  // constructor.
  std::vector<ValueId> arguments = detail::allocate_values(next_value_, argument_count);
  std::vector<TensorShape> argument_shapes;
  argument_shapes.reserve(argument_count);
  for (const ValueId value : carried)
    argument_shapes.push_back(tavix_platform::must_find(shapes_, value));
  for (const ValueId value : invariants)
    argument_shapes.push_back(tavix_platform::must_find(shapes_, value));
  // A sequence is at least `count` >= 1 long here, so it has a first value.
  for (const ValueSequence* sequence : iterated_sequences)
    argument_shapes.push_back(tavix_platform::must_find(shapes_, sequence->values.front()));

  const auto carried_end = arguments.begin() + static_cast<std::ptrdiff_t>(carried.size());
  const auto invariants_end = carried_end + static_cast<std::ptrdiff_t>(invariants.size());
  // For example, two carried values, one invariant and one iterated sequence split the four drawn
  // ids as [a0,a1], [a2], [a3].
  const RepeatArguments split{.carried = {arguments.begin(), carried_end},
                              .invariants = {carried_end, invariants_end},
                              .iterated = {invariants_end, arguments.end()}};

  // The body's value set starts with only its arguments, yet it draws ids from this graph's
  // counters, so ids stay distinct across graph and body.
  RegionBuilder body(std::move(arguments), argument_shapes, next_operation_, next_value_);
  std::vector<ValueId> yields;
  {
    const BodyGuard guard(building_body_);
    // A builder error leaves repeat at once. The guard's destructor still clears building_body_,
    // and the argument ids and any body ids drawn so far stay consumed.
    yields = TAVIX_TRY(build(body, split));
  }

  // The builder must yield one value per carried input, in the same order, each with its carried
  // input's shape. For example, a carried [8,16] yielded as [8,32] fails with YieldShape at that
  // index.
  if (yields.size() != carried.size())
    return std::unexpected(
        graph_error::YieldArity{.expected = carried.size(), .actual = yields.size()});
  for (std::size_t index = 0; index < yields.size(); ++index) {
    // A yield that is not a body value has no body shape and so differs.
    const auto body_shape = body.shapes_.find(yields[index]);
    if (body_shape == body.shapes_.end() ||
        body_shape->second != tavix_platform::must_find(shapes_, carried[index]))
      return std::unexpected(graph_error::YieldShape{index});
  }
  // finish consumes the builder and moves its arguments, operations, yields and shapes into the
  // region, so body must not be used after this.
  Region region = TAVIX_TRY(std::move(body).finish(std::move(yields)));

  std::vector<TensorShape> result_shapes;
  result_shapes.reserve(carried.size());
  for (const ValueId value : carried)
    result_shapes.push_back(tavix_platform::must_find(shapes_, value));
  // The operation's inputs are the carried values, then the invariant values. Iterated sequences
  // are not inputs; the Repeat kind records them by id, along with the two counts that split the
  // input list.
  std::vector<ValueId> inputs = carried;
  inputs.insert(inputs.end(), invariants.begin(), invariants.end());
  operation_kind::Repeat kind{Repeat{.count = count,
                                     .carried_inputs = carried.size(),
                                     .invariant_inputs = invariants.size(),
                                     .iterated_inputs = iterated,
                                     .body = std::move(region)}};
  return detail::append_operation(
      detail::Scope{operations_, values_, shapes_, next_operation_, next_value_}, std::move(kind),
      std::move(inputs), result_shapes);
}

[[nodiscard]] std::expected<void, GraphError>
ComputeGraph::set_outputs(const std::vector<ValueId>& outputs) {
  require_not_building_body();
  // The outputs are validated before they are assigned, so a failed call keeps the previous
  // outputs, and a successful one replaces them entirely.
  TAVIX_TRY(detail::validate_inputs(outputs, values_));
  outputs_ = outputs;
  return {};
}

std::optional<TensorShape> ComputeGraph::value_shape(ValueId value) const {
  // An id with no recorded shape gives nullopt rather than failing.
  const auto found = shapes_.find(value);
  if (found == shapes_.end())
    return std::nullopt;
  return found->second;
}

RegionBuilder::RegionBuilder(std::vector<ValueId> arguments,
                             const std::vector<TensorShape>& argument_shapes,
                             std::uint32_t& next_operation, std::uint32_t& next_value)
    : arguments_(std::move(arguments)), next_operation_(next_operation), next_value_(next_value) {
  // argument_shapes must have an entry for each argument, matched by position; repeat builds both
  // lists from the same counts.
  for (std::size_t position = 0; position < arguments_.size(); ++position) {
    values_.insert(arguments_[position]);
    shapes_.emplace(arguments_[position], argument_shapes[position]);
  }
}

[[nodiscard]] std::expected<ValueId, GraphError>
RegionBuilder::inferred_result(OperationKind kind, std::vector<ValueId> inputs) {
  // Same inference as the graph's, but the scope holds this body's containers, so lookups find
  // only its arguments and the values made in it.
  return detail::inferred_result(
      detail::Scope{operations_, values_, shapes_, next_operation_, next_value_}, std::move(kind),
      std::move(inputs));
}

[[nodiscard]] std::expected<ValueId, GraphError> RegionBuilder::gemm(ValueId left, ValueId right) {
  return gemm_with_options(left, right, GemmOptions{});
}

[[nodiscard]] std::expected<ValueId, GraphError>
RegionBuilder::gemm_with_options(ValueId left, ValueId right, GemmOptions options) {
  return inferred_result(operation_kind::Gemm{options}, {left, right});
}

[[nodiscard]] std::expected<ValueId, GraphError> RegionBuilder::add(ValueId left, ValueId right) {
  return inferred_result(operation_kind::Add{AddOptions{}}, {left, right});
}

[[nodiscard]] std::expected<Region, GraphError>
RegionBuilder::finish(std::vector<ValueId> yields) && {
  // Rvalue-qualified because it moves out every member, leaving the builder spent. Each yield must
  // be in the body's own value set.
  TAVIX_TRY(detail::validate_inputs(yields, values_));
  return Region{.arguments = std::move(arguments_),
                .operations = std::move(operations_),
                .yields = std::move(yields),
                .value_shapes = std::move(shapes_)};
}

} // namespace tavix_codegen::graph
