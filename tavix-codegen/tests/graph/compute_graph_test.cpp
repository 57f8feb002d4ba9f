// The graph builder: id drawing, every GraphError variant, the check order of each call, what
// a failed call leaves behind, and repeat regions.
#include "tavix_codegen/graph/compute_graph.hpp"

#include <gtest/gtest.h>

#include "graph/builder_steps.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::graph {
namespace {

// Unwraps a result the test expects to succeed. A failure is recorded with the rendered error,
// which gtest evaluates only when the check fails.
template <typename T> T ok(std::expected<T, GraphError> result) {
  EXPECT_TRUE(result.has_value()) << tavix_platform::render(result.error());
  return std::move(*result);
}

// Returns the error of a result the test expects to fail. If the result holds a value,
// EXPECT_FALSE has recorded that, and EmptyName is returned so error() is not read from a value.
template <typename T> GraphError error_of(const std::expected<T, GraphError>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? GraphError{graph_error::EmptyName{}} : result.error();
}

// What a failed call must leave unchanged, the next ids included.
struct Snapshot {
  std::vector<GraphInput> inputs;
  std::vector<ValueSequence> sequences;
  std::vector<Operation> operations;
  std::vector<ValueId> outputs;
  std::map<ValueId, TensorShape> shapes;
  // Equality compares these five fields only. The id counters are not part of a snapshot and are
  // checked through next_ids.
  bool operator==(const Snapshot&) const = default;
};

// Copies the graph's current inputs, sequences, operations, outputs and value shapes, so a refused
// call can be shown to have changed none of them.
Snapshot snapshot(const ComputeGraph& graph) {
  return {graph.inputs(), graph.sequences(), graph.operations(), graph.outputs(),
          graph.value_shapes()};
}

// Returns the ids the next successful single-result operation draws.
std::pair<OperationId, ValueId> next_ids(ComputeGraph graph, ValueId some_value) {
  // The graph parameter is a copy, so this draw consumes no id of the caller's graph.
  const ValueId result = ok(graph.gelu(some_value));
  return {graph.operations().back().id, result};
}

// A body that ignores its builder and yields the given ids unchanged, whether or not they belong
// to the body.
BodyBuilder yield(std::vector<ValueId> values) {
  return [values](RegionBuilder&,
                  const RepeatArguments&) -> std::expected<std::vector<ValueId>, GraphError> {
    return values;
  };
}

// Inputs and parameters draw value ids but no operation id. The first gemm is therefore operation
// 0 with value 2, and {4, 8} times {8, 2} gives {4, 2}.
TEST(ComputeGraph, IdsFollowCallOrderAcrossKinds) {
  ComputeGraph graph;
  EXPECT_TRUE(graph.operations().empty() && graph.inputs().empty() && graph.outputs().empty());
  const ValueId left = ok(graph.host_input("left", {4, 8}));
  const ValueId right = ok(graph.parameter("right", {8, 2}));
  const ValueId product = ok(graph.gemm(left, right));
  EXPECT_EQ(left, ValueId{0});
  EXPECT_EQ(right, ValueId{1});
  EXPECT_EQ(product, ValueId{2});
  ASSERT_EQ(graph.operations().size(), 1u);
  const Operation& operation = graph.operations()[0];
  EXPECT_EQ(operation.id, OperationId{0});
  EXPECT_EQ(operation.inputs, (std::vector{left, right}));
  EXPECT_EQ(operation.results, std::vector{product});
  EXPECT_EQ(operation.kind, OperationKind{operation_kind::Gemm{}});
  EXPECT_EQ(graph.inputs()[0], (GraphInput{"left", GraphInputKind::Host, left, {4, 8}}));
  EXPECT_EQ(graph.inputs()[1], (GraphInput{"right", GraphInputKind::Parameter, right, {8, 2}}));
  EXPECT_EQ(graph.value_shape(product), (TensorShape{4, 2}));
  // Value 3 was never drawn, so it has no shape.
  EXPECT_EQ(graph.value_shape(ValueId{3}), std::nullopt);
}

TEST(ComputeGraph, InputNamesAndShapes) {
  ComputeGraph graph;
  const Snapshot empty = snapshot(graph);
  // Both input kinds refuse an empty name before drawing anything.
  EXPECT_EQ(error_of(graph.host_input("", {4})), GraphError{graph_error::EmptyName{}});
  EXPECT_EQ(error_of(graph.parameter("", {4})), GraphError{graph_error::EmptyName{}});
  EXPECT_EQ(snapshot(graph), empty);
  // No id was drawn: the first accepted input is value 0. Blank and repeated names pass.
  EXPECT_EQ(ok(graph.host_input(" ", {})), ValueId{0});
  EXPECT_EQ(ok(graph.host_input(" ", {3, 0})), ValueId{1});
  EXPECT_EQ(graph.value_shape(ValueId{0}), TensorShape{});
  EXPECT_EQ(graph.value_shape(ValueId{1}), (TensorShape{3, 0}));
}

TEST(ComputeGraph, OperationsNamingUndefinedValuesChangeNothing) {
  ComputeGraph graph;
  const ValueId x = ok(graph.host_input("x", {4, 4}));
  const Snapshot before = snapshot(graph);
  const auto expected_next = next_ids(graph, x);
  // Value 7 was never drawn, so gemm is refused.
  EXPECT_EQ(error_of(graph.gemm(x, ValueId{7})), GraphError{graph_error::UnknownValue{ValueId{7}}});
  // The first undefined id in argument order is reported.
  EXPECT_EQ(error_of(graph.flash_attention(x, ValueId{9}, ValueId{8})),
            GraphError{graph_error::UnknownValue{ValueId{9}}});
  // Outputs are checked the same way. Nothing of a refused call is kept.
  EXPECT_EQ(error_of(graph.set_outputs({x, ValueId{5}})),
            GraphError{graph_error::UnknownValue{ValueId{5}}});
  EXPECT_EQ(snapshot(graph), before);
  // The failed calls drew no ids: the next gelu still gets the ids it would have had before them.
  EXPECT_EQ(next_ids(graph, x), expected_next);
}

TEST(ComputeGraph, ShapeFailureDrawsNoId) {
  ComputeGraph graph;
  const ValueId a = ok(graph.host_input("a", {4, 8}));
  const ValueId b = ok(graph.host_input("b", {7, 2}));
  const Snapshot before = snapshot(graph);
  // The inner dimensions 8 and 7 differ.
  EXPECT_EQ(error_of(graph.gemm(a, b)),
            GraphError{graph_error::InvalidShape{"GEMM inner dimensions do not match"}});
  EXPECT_EQ(snapshot(graph), before);
  // The next operation gets the ids the failed one would have had.
  ok(graph.gelu(a));
  EXPECT_EQ(graph.operations().back().id, OperationId{0});
  EXPECT_EQ(graph.operations().back().results, std::vector{ValueId{2}});
}

TEST(ComputeGraph, EveryBuilderOperationRecordsItsKind) {
  ComputeGraph graph;
  const ValueId x = ok(graph.host_input("x", {2, 4, 8}));
  const AttentionOptions causal{.causal = true, .scale = attention_scale::value(0.5f)};
  ok(graph.gelu(x));
  ok(graph.add(x, x));
  ok(graph.split_heads(x, 2));
  ok(graph.flash_attention(x, x, x));
  ok(graph.flash_attention_with_options(x, x, x, causal));
  ok(graph.gemm_with_options(x, x, GemmOptions{.transpose_left = false, .transpose_right = true}));
  // Plain calls record default options, AddOptions{} for add and AttentionOptions{} for
  // flash_attention. Only the _with_options calls carry the options they were given.
  const std::vector<OperationKind> expected{
      operation_kind::Gelu{},
      operation_kind::Add{AddOptions{}},
      operation_kind::SplitHeads{SplitHeadsOptions{2}},
      operation_kind::FlashAttention{AttentionOptions{}},
      operation_kind::FlashAttention{causal},
      operation_kind::Gemm{GemmOptions{.transpose_left = false, .transpose_right = true}}};
  ASSERT_EQ(graph.operations().size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    EXPECT_EQ(graph.operations()[index].kind, expected[index]) << index;
    // Operation ids run from 0 to 5 in call order.
    EXPECT_EQ(graph.operations()[index].id, OperationId{static_cast<std::uint32_t>(index)});
  }
  // Splitting {2, 4, 8} into 2 heads gives {4, 4, 4}.
  EXPECT_EQ(graph.value_shape(graph.operations()[2].results[0]), (TensorShape{4, 4, 4}));
}

TEST(ComputeGraph, ValueSequences) {
  ComputeGraph graph;
  const ValueId a = ok(graph.host_input("a", {4}));
  const ValueId b = ok(graph.host_input("b", {4}));
  const ValueId c = ok(graph.host_input("c", {5}));
  const Snapshot before = snapshot(graph);
  // The name is checked first.
  EXPECT_EQ(error_of(graph.value_sequence("", {a})), GraphError{graph_error::EmptyName{}});
  // Definition is checked before any shape is compared.
  EXPECT_EQ(error_of(graph.value_sequence("s", {c, a, ValueId{9}})),
            GraphError{graph_error::UnknownValue{ValueId{9}}});
  // With every value defined, the first value whose shape differs from the first value's is
  // reported by index. Here c, at index 2, is {5} against {4}.
  EXPECT_EQ(error_of(graph.value_sequence("s", {a, b, c})),
            GraphError{graph_error::SequenceShape{2}});
  EXPECT_EQ(snapshot(graph), before);

  // Sequences draw their own ids from 0. An empty list passes, and so does a repeated name.
  EXPECT_EQ(ok(graph.value_sequence("empty", {})), ValueSequenceId{0});
  // Values may repeat within a sequence.
  EXPECT_EQ(ok(graph.value_sequence("empty", {a, b, a})), ValueSequenceId{1});
  ASSERT_EQ(graph.sequences().size(), 2u);
  EXPECT_EQ(graph.sequences()[1], (ValueSequence{ValueSequenceId{1}, "empty", {a, b, a}}));
}

TEST(ComputeGraph, SetOutputsReplaces) {
  ComputeGraph graph;
  const ValueId a = ok(graph.host_input("a", {4}));
  const ValueId b = ok(graph.host_input("b", {4}));
  // Duplicate outputs are accepted. Each call replaces the whole list, and an empty list clears
  // it.
  ASSERT_TRUE(graph.set_outputs({a, b, a}).has_value());
  ASSERT_TRUE(graph.set_outputs({b}).has_value());
  EXPECT_EQ(graph.outputs(), std::vector{b});
  ASSERT_TRUE(graph.set_outputs({}).has_value());
  EXPECT_TRUE(graph.outputs().empty());
}

// Arguments take lower value ids than the body's values, body operations
// lower operation ids than the repeat, and the results the highest value ids.
TEST(Repeat, DrawsArgumentsThenBodyThenResults) {
  ComputeGraph graph;
  const ValueId x = ok(graph.host_input("x", {8, 4}));
  const ValueId w = ok(graph.parameter("w", {4, 4}));
  const ValueSequenceId ws = ok(graph.value_sequence("ws", {w}));
  // Captures the arguments the body receives, so they can be checked after repeat returns.
  RepeatArguments seen;
  // Arguments in order: count, carried, invariants, iterated sequences, body. Here it is one
  // iteration with x carried, no invariants and ws iterated.
  const std::vector<ValueId> results = ok(graph.repeat(
      1, {x}, {}, {ws},
      [&](RegionBuilder& body,
          const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
        seen = arguments;
        const ValueId product = TAVIX_TRY(body.gemm(arguments.carried[0], arguments.iterated[0]));
        return std::vector{product};
      }));
  // x is 0 and w is 1, and the sequence draws no value id, so the carried argument is 2 and the
  // iterated one is 3.
  EXPECT_EQ(seen, (RepeatArguments{{ValueId{2}}, {}, {ValueId{3}}}));
  EXPECT_EQ(results, std::vector{ValueId{5}});
  ASSERT_EQ(graph.operations().size(), 1u);
  const Operation& operation = graph.operations()[0];
  // The body's gemm draws operation 0 before the repeat itself takes 1.
  EXPECT_EQ(operation.id, OperationId{1});
  // Only carried and invariant values are operation inputs. Sequences appear only in
  // iterated_inputs.
  EXPECT_EQ(operation.inputs, std::vector{x});
  const auto& repeat = std::get<operation_kind::Repeat>(operation.kind).repeat;
  EXPECT_EQ(repeat.count, 1u);
  EXPECT_EQ(repeat.carried_inputs, 1u);
  EXPECT_EQ(repeat.invariant_inputs, 0u);
  EXPECT_EQ(repeat.iterated_inputs, std::vector{ws});
  // Body arguments list carried values, then iterated ones. The gemm's value 4 is the yield, and
  // the repeat's result is value 5.
  EXPECT_EQ(repeat.body.arguments, (std::vector{ValueId{2}, ValueId{3}}));
  EXPECT_EQ(repeat.body.yields, std::vector{ValueId{4}});
  ASSERT_EQ(repeat.body.operations.size(), 1u);
  EXPECT_EQ(repeat.body.operations[0].id, OperationId{0});
  EXPECT_EQ(repeat.body.operations[0].results, std::vector{ValueId{4}});
  EXPECT_EQ(repeat.body.value_shapes,
            (std::map<ValueId, TensorShape>{
                {ValueId{2}, {8, 4}}, {ValueId{3}, {4, 4}}, {ValueId{4}, {8, 4}}}));
  EXPECT_EQ(graph.value_shape(ValueId{5}), (TensorShape{8, 4}));
  // Body values never become graph values.
  EXPECT_EQ(graph.value_shape(ValueId{4}), std::nullopt);
  EXPECT_EQ(graph.value_shape(ValueId{2}), std::nullopt);
}

TEST(Repeat, ArgumentsSplitByRoleWithInvariantsAndSeveralSequences) {
  ComputeGraph graph;
  const ValueId carried = ok(graph.host_input("c", {2, 3}));
  const ValueId invariant = ok(graph.host_input("i", {3, 3}));
  const ValueId bias = ok(graph.host_input("b", {3}));
  const ValueSequenceId first = ok(graph.value_sequence("s0", {bias, bias, bias}));
  const ValueSequenceId second = ok(graph.value_sequence("s1", {invariant, invariant}));
  // Two iterations over sequences of lengths 3 ("s0") and 2 ("s1"), passed as s1 then s0. Both are
  // at least as long as the count.
  const std::vector<ValueId> results = ok(graph.repeat(
      2, {carried}, {invariant}, {second, first},
      [&](RegionBuilder& body,
          const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
        // Sequences draw no value ids: the arguments follow the three inputs directly.
        EXPECT_EQ(arguments.carried, std::vector{ValueId{3}});
        EXPECT_EQ(arguments.invariants, std::vector{ValueId{4}});
        EXPECT_EQ(arguments.iterated, (std::vector{ValueId{5}, ValueId{6}}));
        const ValueId product = TAVIX_TRY(body.gemm(arguments.carried[0], arguments.iterated[0]));
        // {2, 3} times {3, 3} is value 7 and the sum is value 8, so the repeat's result is value
        // 9.
        const ValueId sum = TAVIX_TRY(body.add(product, arguments.iterated[1]));
        return std::vector{sum};
      }));
  const Operation& operation = graph.operations().back();
  EXPECT_EQ(operation.inputs, (std::vector{carried, invariant}));
  const auto& repeat = std::get<operation_kind::Repeat>(operation.kind).repeat;
  EXPECT_EQ(repeat.invariant_inputs, 1u);
  EXPECT_EQ(repeat.iterated_inputs, (std::vector{second, first}));
  // Iterated arguments follow the caller's sequence order and take each first value's shape.
  EXPECT_EQ(repeat.body.value_shapes.at(ValueId{5}), (TensorShape{3, 3}));
  EXPECT_EQ(repeat.body.value_shapes.at(ValueId{6}), TensorShape{3});
  EXPECT_EQ(results, std::vector{ValueId{9}});
}

TEST(Repeat, WithoutCarriedValuesHasNoResults) {
  ComputeGraph graph;
  const ValueId x = ok(graph.host_input("x", {2, 2}));
  // With no carried values the body must yield nothing, and the repeat returns no results.
  const std::vector<ValueId> results = ok(graph.repeat(3, {}, {x}, {}, yield({})));
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(graph.operations().back().results.empty());
}

TEST(Repeat, ChecksRunInOrderBeforeAnyIdIsDrawn) {
  ComputeGraph graph;
  const ValueId x = ok(graph.host_input("x", {2, 2}));
  const ValueSequenceId two = ok(graph.value_sequence("two", {x, x}));
  const Snapshot before = snapshot(graph);
  const auto expected_next = next_ids(graph, x);
  // Counts body calls. Every refused case must fail before the body runs.
  int calls = 0;
  const BodyBuilder counted =
      [&](RegionBuilder&,
          const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
    ++calls;
    // Yields the carried arguments unchanged, which matches the yield count and shapes the repeat
    // expects.
    return arguments.carried;
  };
  struct Case {
    std::uint32_t count;
    std::vector<ValueId> carried, invariants;
    std::vector<ValueSequenceId> iterated;
    GraphError expected;
  };
  // Each later case clears the problems reported before it. The last one asks for 3 iterations of
  // a 2-long sequence, reported as ShortSequence{two, 2, 3}.
  const Case cases[] = {
      // A zero count wins over every other problem.
      {0, {ValueId{9}}, {ValueId{8}}, {ValueSequenceId{7}}, graph_error::EmptyRepeat{}},
      {1, {x, ValueId{9}}, {ValueId{8}}, {}, graph_error::UnknownValue{ValueId{9}}},
      {1, {x}, {ValueId{8}}, {ValueSequenceId{7}}, graph_error::UnknownValue{ValueId{8}}},
      {1, {x}, {x}, {two, ValueSequenceId{7}}, graph_error::UnknownSequence{ValueSequenceId{7}}},
      {3, {x}, {}, {two}, graph_error::ShortSequence{two, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(graph.repeat(c.count, c.carried, c.invariants, c.iterated, counted)),
              c.expected)
        << tavix_platform::render(c.expected);
  }
  // No case reached the body, nothing changed, and no id was drawn.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(snapshot(graph), before);
  EXPECT_EQ(next_ids(graph, x), expected_next);
  // A sequence exactly `count` long passes.
  EXPECT_EQ(ok(graph.repeat(2, {x}, {}, {two}, counted)).size(), 1u);
  // The accepted repeat ran the body exactly once, even with a count of 2.
  EXPECT_EQ(calls, 1);
}

// Failures after the arguments are drawn keep those ids (and any the body drew) consumed,
// but leave nothing of the body in the graph.
TEST(Repeat, BodyFailuresConsumeIdsButAddNothing) {
  struct Case {
    const char* name;
    BodyBuilder build;
    GraphError expected;
    // Values drawn beyond the carried argument: the invariant argument plus any body results.
    std::uint32_t values_drawn;
    // Operation ids the body drew. The refused repeat itself draws none.
    std::uint32_t operations_drawn;
  };
  // Values 0 and 1 are graph inputs; the body's carried argument is value 2.
  const Case cases[] = {
      {"too many yields", yield({ValueId{2}, ValueId{2}}), graph_error::YieldArity{1, 2}, 1, 0},
      {"no yields", yield({}), graph_error::YieldArity{1, 0}, 1, 0},
      {"graph value yielded", yield({ValueId{0}}), graph_error::YieldShape{0}, 1, 0},
      {"yield of another shape",
       [](RegionBuilder& body,
          const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
         // {2, 3} plus {4, 2, 3} yields a shape other than the carried {2, 3}. The add has already
         // drawn value 4 and operation 0.
         const ValueId sum = TAVIX_TRY(body.add(arguments.carried[0], arguments.invariants[0]));
         return std::vector{sum};
       },
       graph_error::YieldShape{0}, 2, 1},
      {"body names a graph value",
       [](RegionBuilder& body,
          const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
         // Graph value 0 is unknown inside the body, and the refused gemm draws nothing.
         TAVIX_TRY(body.gemm(arguments.carried[0], ValueId{0}));
         return arguments.carried;
       },
       graph_error::UnknownValue{ValueId{0}}, 1, 0},
      {"body shape error",
       [](RegionBuilder& body,
          const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
         // {2, 3} times {4, 2, 3}: the inner dimensions differ.
         TAVIX_TRY(body.gemm(arguments.carried[0], arguments.invariants[0]));
         return arguments.carried;
       },
       graph_error::InvalidShape{"GEMM inner dimensions do not match"}, 1, 0},
  };
  for (const Case& c : cases) {
    ComputeGraph graph;
    // Inputs take values 0 and 1, so the carried argument is 2 and the invariant one is 3.
    const ValueId x = ok(graph.host_input("x", {2, 3}));
    const ValueId y = ok(graph.host_input("y", {4, 2, 3}));
    const Snapshot before = snapshot(graph);
    EXPECT_EQ(error_of(graph.repeat(1, {x}, {y}, {}, c.build)), c.expected) << c.name;
    EXPECT_EQ(snapshot(graph), before) << c.name;
    // The invariant argument is drawn too: two arguments in all.
    const auto [operation, value] = next_ids(graph, x);
    // For the add case, 2 + 2 + 1 gives 5, past arguments 2 and 3 and the sum 4. For the
    // yield-only cases the next value is 4.
    EXPECT_EQ(value, ValueId{2 + c.values_drawn + 1}) << c.name;
    EXPECT_EQ(operation, OperationId{c.operations_drawn}) << c.name;
  }
}

TEST(Repeat, GraphCannotChangeWhileABodyIsBuilt) {
  ComputeGraph graph;
  const ValueId x = ok(graph.host_input("x", {2, 2}));
  // A body that changes the outer graph while repeat runs. The graph throws InvariantViolation
  // instead of returning an error value.
  const BodyBuilder sneaky =
      [&](RegionBuilder&,
          const RepeatArguments& arguments) -> std::expected<std::vector<ValueId>, GraphError> {
    (void)graph.host_input("late", {1});
    return arguments.carried;
  };
  EXPECT_THROW((void)graph.repeat(1, {x}, {}, {}, sneaky), tavix_platform::InvariantViolation);
  // The graph is usable again afterwards.
  EXPECT_TRUE(graph.gelu(x).has_value());
}

TEST(BuilderSteps, CounterOverflowIsABrokenInvariant) {
  // Starting one below the maximum, the first draw returns max - 1 and leaves the counter at max.
  // The second draw throws instead of returning max.
  std::uint32_t counter = std::numeric_limits<std::uint32_t>::max() - 1;
  EXPECT_EQ(detail::draw_id(counter, "value"), std::numeric_limits<std::uint32_t>::max() - 1);
  EXPECT_THROW((void)detail::draw_id(counter, "value"), tavix_platform::InvariantViolation);
}

} // namespace
} // namespace tavix_codegen::graph
