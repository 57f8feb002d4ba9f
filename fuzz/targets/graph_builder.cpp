// Fuzz target: the graph builder and shape inference, driven by a byte-coded sequence of builder
// calls over a small pool of shapes, names and value ids (valid and made up). A failed call must
// leave the graph exactly as it was; a successful one must add one operation whose result shape
// is what shape inference gives for its kind and inputs.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/graph/shape_inference.hpp"
#include "tavix_platform/render.hpp"

namespace {

using namespace tavix_codegen::graph;
using tavix_fuzz::check;
using tavix_fuzz::FuzzInput;

// Zero and 0xFFFFFFFF give empty axes and element counts beyond 32 bits.
constexpr std::uint32_t DIMENSIONS[] = {0, 1, 2, 3, 4, 7, 8, 16, 32, 64, 128, 65536, 0xFFFFFFFF};
// With only five names, later calls often reuse one, so duplicate names reach the builder.
constexpr const char* NAMES[] = {"a", "b", "c", "", "weights"};

// The defaulted == compares all five copied parts member-wise, so any change to inputs, sequences,
// operations, outputs or shapes breaks equality.
struct Snapshot {
  std::vector<GraphInput> inputs;
  std::vector<ValueSequence> sequences;
  std::vector<Operation> operations;
  std::vector<ValueId> outputs;
  std::map<ValueId, TensorShape> shapes;

  explicit Snapshot(const ComputeGraph& graph)
      : inputs(graph.inputs()), sequences(graph.sequences()), operations(graph.operations()),
        outputs(graph.outputs()), shapes(graph.value_shapes()) {}
  bool operator==(const Snapshot&) const = default;
};

class GraphFuzz {
public:
  explicit GraphFuzz(FuzzInput& input) : input_(input) {}

  // Calls 0, 1, 7 and 9 are not held to adding an operation, so for them only the rule on failure
  // applies. Every other successful call must add exactly one operation.
  void step() {
    const Snapshot before(graph_);
    const std::uint8_t call = input_.byte() % 10;
    const bool succeeded = apply(call);
    const Snapshot after(graph_);
    if (!succeeded) {
      check(after == before, "builder call {} failed but changed the graph", call);
      return;
    }
    if (call <= 1 || call == 7 || call == 9)
      return;
    check(after.operations.size() == before.operations.size() + 1,
          "builder call {} added {} operations", call,
          after.operations.size() - before.operations.size());
    const Operation& added = after.operations.back();
    // A repeat is not checked against shape inference, since it may yield any number of results.
    if (std::holds_alternative<operation_kind::Repeat>(added.kind))
      return;
    // Inference reads the shapes from before the call, so it sees only values that existed when
    // the builder was called.
    const auto inferred = infer_shape(added.kind, added.inputs, before.shapes);
    check(inferred.has_value(), "shape inference refuses the added operation {}",
          tavix_platform::render(added));
    check(added.results.size() == 1 && graph_.value_shape(added.results[0]) == *inferred,
          "the added operation's result shape is not the inferred {}",
          tavix_platform::render(*inferred));
  }

private:
  TensorShape shape() {
    std::vector<std::uint32_t> dimensions(input_.range<std::size_t>(0, 4));
    for (std::uint32_t& dimension : dimensions)
      dimension = input_.pick(DIMENSIONS);
    return TensorShape(dimensions);
  }

  // Three draws in four reuse a value an earlier call returned. The rest, and every draw before
  // any value exists, give an id from 0 to 40 that may name nothing in the graph.
  ValueId value() {
    if (!values_.empty() && input_.byte() % 4 != 0)
      return input_.pick(values_);
    return ValueId{input_.range<std::uint32_t>(0, 40)};
  }

  std::vector<ValueId> values(std::size_t most) {
    std::vector<ValueId> list(input_.range<std::size_t>(0, most));
    for (ValueId& entry : list)
      entry = value();
    return list;
  }

  AttentionOptions attention_options() {
    // Signed zeros, a negative value, infinity and NaN reach the scale. Without the second flag
    // the scale keeps its default.
    static constexpr float SCALES[] = {0.125F,
                                       1.0F,
                                       0.0F,
                                       -0.0F,
                                       -1.0F,
                                       std::numeric_limits<float>::infinity(),
                                       std::numeric_limits<float>::quiet_NaN()};
    AttentionOptions options;
    options.causal = input_.flag();
    if (input_.flag())
      options.scale = attention_scale::value(input_.pick(SCALES));
    return options;
  }

  // Turns a builder result into success or failure. A successful ValueId is kept so later draws
  // can reuse it, while other result types only report success.
  template <typename T> bool remember(const std::expected<T, GraphError>& result) {
    if (!result)
      return false;
    if constexpr (std::is_same_v<T, ValueId>)
      values_.push_back(*result);
    return true;
  }

  bool apply(std::uint8_t call) {
    switch (call) {
    case 0:
      return remember(graph_.host_input(input_.pick(NAMES), shape()));
    case 1:
      return remember(graph_.parameter(input_.pick(NAMES), shape()));
    case 2: {
      // Operands are drawn into locals first because the order of evaluating function arguments is
      // unspecified. This fixes which bytes feed which operand, so an input replays the same
      // calls.
      const ValueId left = value();
      const ValueId right = value();
      if (!input_.flag())
        return remember(graph_.gemm(left, right));
      return remember(graph_.gemm_with_options(left, right, {input_.flag(), input_.flag()}));
    }
    case 3:
      return remember(graph_.gelu(value()));
    case 4: {
      const ValueId left = value();
      return remember(graph_.add(left, value()));
    }
    case 5: {
      const ValueId source = value();
      return remember(graph_.split_heads(source, input_.pick(DIMENSIONS)));
    }
    case 6: {
      const ValueId query = value();
      const ValueId key = value();
      const ValueId value_input = value();
      if (!input_.flag())
        return remember(graph_.flash_attention(query, key, value_input));
      return remember(
          graph_.flash_attention_with_options(query, key, value_input, attention_options()));
    }
    case 7: {
      const auto sequence = graph_.value_sequence(input_.pick(NAMES), values(4));
      if (sequence)
        sequences_.push_back(*sequence);
      return sequence.has_value();
    }
    case 8:
      return repeat();
    default:
      return graph_.set_outputs(values(3)).has_value();
    }
  }

  // A repeat whose body applies a few products and sums to its arguments and yields some of them.
  bool repeat() {
    static constexpr std::uint32_t COUNTS[] = {0, 1, 2, 3, 8};
    const std::uint32_t count = input_.pick(COUNTS);
    const std::vector<ValueId> carried = values(2);
    const std::vector<ValueId> invariants = values(2);
    // When sequences exist and the flag is set, each iterated sequence is one made earlier;
    // otherwise it is an id from 0 to 5 that may not exist.
    std::vector<ValueSequenceId> iterated(input_.range<std::size_t>(0, 2));
    for (ValueSequenceId& sequence : iterated)
      sequence = !sequences_.empty() && input_.flag()
                     ? input_.pick(sequences_)
                     : ValueSequenceId{input_.range<std::uint32_t>(0, 5)};
    const std::size_t steps = input_.range<std::size_t>(0, 3);
    // All body bytes, three per step plus three for the yields, are drawn before graph_.repeat
    // runs. This way the input consumed does not depend on whether or how often the builder calls
    // the body; two steps take 9 bytes.
    std::vector<std::uint8_t> plan;
    for (std::size_t index = 0; index < 3 * steps + 3; ++index)
      plan.push_back(input_.byte());
    const auto results = graph_.repeat(
        count, carried, invariants, iterated,
        [&](RegionBuilder& body,
            const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
          // Known values start as the carried, invariant and iterated arguments in that order, and
          // grow with each body result.
          std::vector<ValueId> known = arguments.carried;
          known.insert(known.end(), arguments.invariants.begin(), arguments.invariants.end());
          known.insert(known.end(), arguments.iterated.begin(), arguments.iterated.end());
          // Bytes 200 to 255, or any byte while nothing is known, become a raw id equal to the
          // byte. Others index the known values modulo their count, so with three known values
          // byte 7 picks known[1].
          const auto operand = [&](std::uint8_t byte) {
            return known.empty() || byte >= 200 ? ValueId{byte} : known[byte % known.size()];
          };
          for (std::size_t index = 0; index < steps; ++index) {
            const std::uint8_t* step = &plan[3 * index];
            // The step byte modulo 3 picks add, gemm, or gemm with options whose flags are bits 3
            // and 4 of that byte; the next two bytes pick the operands.
            const auto result =
                step[0] % 3 == 0 ? body.add(operand(step[1]), operand(step[2]))
                : step[0] % 3 == 1
                    ? body.gemm(operand(step[1]), operand(step[2]))
                    : body.gemm_with_options(operand(step[1]), operand(step[2]),
                                             {(step[0] & 8) != 0, (step[0] & 16) != 0});
            if (!result)
              return std::unexpected(result.error());
            known.push_back(*result);
          }
          std::vector<ValueId> yields;
          // There is one yield per carried value, plus one more when the last plan byte is a
          // multiple of 3. Yields cycle through the three trailing plan bytes, so two carried
          // values and a last byte of 6 give three yields from plan[3 * steps] onward.
          for (std::size_t index = 0; index < carried.size() + (plan.back() % 3 == 0 ? 1 : 0);
               ++index)
            yields.push_back(operand(plan[3 * steps + index % 3]));
          return yields;
        });
    if (!results)
      return false;
    values_.insert(values_.end(), results->begin(), results->end());
    return true;
  }

  FuzzInput& input_;
  ComputeGraph graph_;
  std::vector<ValueId> values_;
  std::vector<ValueSequenceId> sequences_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  GraphFuzz fuzz(input);
  for (std::size_t calls = 0; calls < 64 && !input.exhausted(); ++calls)
    fuzz.step();
  return 0;
}
