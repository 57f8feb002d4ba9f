// Repeat lowering through the mid-level entry: the carried value keeps one format around the
// loop, the sequence shares one storage group, the body is priced once and the repeat count
// times, and an automatic invariant input reaches the repeat in the layout its body chose.
#include "tavix_codegen/mid/lowering/repeat_lowering.hpp"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "../support.hpp"
#include "mid/cases/mid_case_support.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::mid {
namespace {

using testing::F16;
using testing::F32;
using testing::ROWS;
using testing::TILES;

// Builds a body of one matrix product whose result is the body's only yield. A graph error from
// `gemm` is passed back unchanged, so the caller's `tests::required` fails on it instead of
// building a repeat with no body.
[[nodiscard]] std::expected<std::vector<graph::ValueId>, graph::GraphError>
multiply(graph::RegionBuilder& body, graph::ValueId left, graph::ValueId right) {
  auto product = body.gemm(left, right);
  if (!product)
    return std::unexpected(product.error());
  return std::vector{*product};
}

// Lowers with the Tavix21 cost model. On failure it records a non-fatal failure carrying the
// rendered error and returns an empty `MidGraph`. Each test's following
// `ASSERT_FALSE(program.operations.empty())` then stops the test before anything indexes a missing
// program.
MidGraph lowered(const graph::ComputeGraph& graph, const PipelineConfig& config) {
  auto program = lower(graph, config, cost::Tavix21CostModel{});
  if (!program)
    ADD_FAILURE() << tavix_platform::render(program.error());
  return program ? std::move(*program) : MidGraph{};
}

// Returns the first top-level operation whose kind is `Repeat`. The exception on a missing repeat
// surfaces as a test failure. The reference points into `program`, so the graph must outlive it.
const MidOperation& repeat_operation(const MidGraph& program) {
  const auto found =
      std::find_if(program.operations.begin(), program.operations.end(), [](const auto& operation) {
        return std::holds_alternative<mid_operation_kind::Repeat>(operation.kind);
      });
  if (found == program.operations.end())
    throw std::runtime_error("the program has no repeat");
  return *found;
}

// Uses `std::get`, so it is only for operations already known to be repeats; any other kind throws
// `bad_variant_access`.
const MidRepeat& repeat_of(const MidOperation& operation) {
  return std::get<mid_operation_kind::Repeat>(operation.kind).repeat;
}

const TensorFormat& format_of(const MidGraph& program, MidValueId value) {
  return tests::value(program, value).tensor_type.format;
}

// The state is carried in F32 while the products read F16 operands: the body must end with the
// conversions that bring each product back to the state's format.
TEST(RepeatLowering, TheCarriedValueEndsEveryIterationInItsOwnFormat) {
  const TensorFormat state_format{F32, Layout::row_sharded(TILES)};
  graph::ComputeGraph graph;
  const graph::ValueId state = tests::required(graph.host_input("state", {64, 64}));
  std::vector<graph::ValueId> weights;
  for (const char* name : {"w0", "w1", "w2"})
    weights.push_back(tests::required(graph.parameter(name, {64, 64})));
  // The three weights form one sequence that the repeat walks one element per iteration. This is
  // why the repeat count passed below is 3, the sequence length.
  const graph::ValueSequenceId sequence = tests::required(graph.value_sequence("weights", weights));
  // The arguments are the count, then the carried values, the invariant values and the iterated
  // sequences. The body sees them under the same three names.
  const auto results = tests::required(
      graph.repeat(3, {state}, {}, {sequence},
                   [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
                     return multiply(body, arguments.carried[0], arguments.iterated[0]);
                   }));
  tests::required(graph.set_outputs({results[0]}));
  // The state's format is pinned explicitly. Each weight is given `ROWS`, so no layout is left to
  // lowering in this test.
  PipelineConfig config = PipelineConfig::create(TILES).with_input(state, state_format);
  for (const graph::ValueId weight : weights)
    config = std::move(config).with_input(weight, ROWS);

  const MidGraph program = lowered(graph, config);
  ASSERT_FALSE(program.operations.empty());
  const MidOperation& operation = repeat_operation(program);
  const MidRepeat& repeat = repeat_of(operation);
  // Program inputs follow declaration order here: the state first, then `w0`..`w2` at indices 1 to
  // 3, which the loop below relies on.
  const MidValueId state_value = program.inputs[0].value;

  // Only the carried state is an operand of the repeat. The iterated weights reach it through
  // `iterated_inputs`, not through `operation.inputs`.
  EXPECT_EQ(operation.inputs, std::vector{state_value});
  EXPECT_EQ(format_of(program, repeat.body.arguments[0]), state_format);
  EXPECT_EQ(format_of(program, repeat.body.yields[0]), state_format);
  EXPECT_EQ(format_of(program, operation.results[0]), state_format);
  EXPECT_EQ(program.outputs, operation.results);
  const auto product = std::find_if(
      repeat.body.operations.begin(), repeat.body.operations.end(), [](const auto& body) {
        return std::holds_alternative<mid_operation_kind::Operator>(body.kind);
      });
  ASSERT_NE(product, repeat.body.operations.end());
  // Guards the premise. If the product already came out in the state's format, the check on the
  // closing conversion below would pass vacuously.
  ASSERT_NE(format_of(program, product->results[0]), state_format)
      << "the product needs no conversion, so nothing is tested";
  // The body's last operation produces exactly the yields and carries a conversion plan. That
  // makes the conversion back to `state_format` the step that closes each iteration.
  EXPECT_EQ(repeat.body.operations.back().results, repeat.body.yields);
  EXPECT_TRUE(repeat.body.operations.back().conversion_plan.has_value());
  tests::assert_conversions_are_explicit(program, repeat.body.operations);

  // The repeat is priced as the body's cost times the count of 3. `saturating_mul` makes a huge
  // body clamp at the `uint64` maximum instead of wrapping to a small cost.
  EXPECT_EQ(repeat.body.estimated_cycles, total_estimated_cycles(repeat.body.operations));
  EXPECT_EQ(operation.estimated_cycles,
            tavix_platform::saturating_mul<std::uint64_t>(repeat.body.estimated_cycles, 3));
  // The result and the body argument share the state's storage group, so the carried value stays
  // in one place across iterations and after the loop.
  EXPECT_EQ(tests::value(program, operation.results[0]).storage_group,
            tests::value(program, state_value).storage_group);
  EXPECT_EQ(tests::value(program, repeat.body.arguments[0]).storage_group,
            tests::value(program, state_value).storage_group);

  // There is one iterated sequence, and it holds one entry per weight.
  ASSERT_EQ(repeat.iterated_inputs.size(), 1u);
  ASSERT_EQ(repeat.iterated_inputs[0].size(), 3u);
  for (std::uint64_t index = 0; index < 3; ++index) {
    const MidValueId weight = program.inputs[1 + index].value;
    // All three weights report the first weight's value id as their storage group, which is how
    // the test sees that the sequence shares one group.
    EXPECT_EQ(tests::value(program, weight).storage_group, program.inputs[1].value);
    // Argument 1 follows the single carried argument 0. Every element the repeat iterates over
    // must already be in that argument's format, so no per-iteration conversion is needed.
    EXPECT_EQ(format_of(program, repeat.iterated_inputs[0][index]),
              format_of(program, repeat.body.arguments[1]));
  }
}

// Builds a two-step repeat whose body multiplies the carried value by one invariant weight, with
// no iterated sequence. `weight` is an out-parameter. When `weight_is_also_carried` is set, the
// same parameter fills both the carried and the invariant slot; otherwise the host state is
// carried.
graph::ComputeGraph invariant_product(bool weight_is_also_carried, graph::ValueId& weight) {
  graph::ComputeGraph graph;
  const graph::ValueId state = tests::required(graph.host_input("state", {64, 64}));
  weight = tests::required(graph.parameter("weight", {64, 64}));
  const graph::ValueId carried = weight_is_also_carried ? weight : state;
  const auto results = tests::required(
      graph.repeat(2, {carried}, {weight}, {},
                   [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
                     return multiply(body, arguments.carried[0], arguments.invariants[0]);
                   }));
  tests::required(graph.set_outputs({results[0]}));
  return graph;
}

// The body fixes the layout of the automatic weight's argument; the weight outside must take
// that layout, or the repeat would hand its body data in another element order.
TEST(RepeatLowering, AnAutomaticInvariantTakesTheLayoutTheBodyChose) {
  graph::ValueId weight;
  const graph::ComputeGraph graph = invariant_product(false, weight);
  // The weight is automatic: only its F16 precision is given, so its layout is left for lowering
  // to choose.
  const PipelineConfig config = PipelineConfig::create(TILES)
                                    .with_input(graph.inputs()[0].value, ROWS)
                                    .with_automatic_input(weight, F16);

  const MidGraph program = lowered(graph, config);
  ASSERT_FALSE(program.operations.empty());
  const MidOperation& operation = repeat_operation(program);
  const MidRepeat& repeat = repeat_of(operation);
  // Inputs follow declaration order, so index 1 is the weight and index 0 is the state.
  const MidValueId weight_value = program.inputs[1].value;

  // If the body kept `row_sharded(TILES)` for the weight's argument, an outer weight in that
  // layout would match by coincidence, and the test could not tell.
  ASSERT_NE(format_of(program, repeat.body.arguments[1]).layout, Layout::row_sharded(TILES))
      << "the body kept the provisional layout, so nothing is tested";
  // The weight feeds the repeat directly. The count of one operation confirms that no conversion
  // was inserted ahead of it.
  EXPECT_EQ(operation.inputs[1], weight_value);
  EXPECT_EQ(format_of(program, weight_value), format_of(program, repeat.body.arguments[1]));
  EXPECT_EQ(program.operations.size(), 1u);
}

// One automatic value passed as both carried and invariant input: it takes the carried
// argument's layout, and is converted to the invariant argument's layout ahead of the repeat.
TEST(RepeatLowering, AnInvariantFixedOtherwiseIsConvertedAheadOfTheRepeat) {
  graph::ValueId weight;
  const graph::ComputeGraph graph = invariant_product(true, weight);
  const PipelineConfig config = PipelineConfig::create(TILES)
                                    .with_input(graph.inputs()[0].value, ROWS)
                                    .with_automatic_input(weight, F16);

  const MidGraph program = lowered(graph, config);
  ASSERT_FALSE(program.operations.empty());
  const MidOperation& operation = repeat_operation(program);
  const MidRepeat& repeat = repeat_of(operation);
  const MidValueId weight_value = program.inputs[1].value;

  // The two arguments must disagree. Otherwise one value could feed both slots and no conversion
  // would be exercised.
  ASSERT_NE(format_of(program, repeat.body.arguments[0]),
            format_of(program, repeat.body.arguments[1]));
  // The shared weight fills the carried slot as itself, in the carried argument's format.
  EXPECT_EQ(operation.inputs[0], weight_value);
  EXPECT_EQ(format_of(program, weight_value), format_of(program, repeat.body.arguments[0]));
  // The invariant slot receives a different value, which must be in the invariant argument's
  // format.
  ASSERT_NE(operation.inputs[1], weight_value);
  EXPECT_EQ(format_of(program, operation.inputs[1]), format_of(program, repeat.body.arguments[1]));
  // The producer of the converted operand is found by its results. It must exist, come before the
  // repeat, and carry the repeat's source.
  const auto conversion = std::find_if(
      program.operations.begin(), program.operations.end(), [&](const MidOperation& candidate) {
        return candidate.results == std::vector{operation.inputs[1]};
      });
  ASSERT_NE(conversion, program.operations.end());
  // `&operation` points into the same vector, so both differences are indices. This compares the
  // conversion's position with the repeat's.
  EXPECT_LT(conversion - program.operations.begin(), &operation - program.operations.data());
  EXPECT_EQ(conversion->source, operation.source);
  tests::assert_conversions_are_explicit(program, program.operations);
}

// With the weight pinned to `ROWS`, the body's argument takes that format. The weight then goes
// straight in, with no conversion and no change of its own format.
TEST(RepeatLowering, LeavesAnInvariantOfAFixedFormatToTheBody) {
  graph::ValueId weight;
  const graph::ComputeGraph graph = invariant_product(false, weight);
  const PipelineConfig config = PipelineConfig::create(TILES)
                                    .with_input(graph.inputs()[0].value, ROWS)
                                    .with_input(weight, ROWS);

  const MidGraph program = lowered(graph, config);
  ASSERT_FALSE(program.operations.empty());
  const MidOperation& operation = repeat_operation(program);
  const MidRepeat& repeat = repeat_of(operation);

  EXPECT_EQ(operation.inputs[1], program.inputs[1].value);
  EXPECT_EQ(format_of(program, program.inputs[1].value), ROWS);
  EXPECT_EQ(format_of(program, repeat.body.arguments[1]), ROWS);
  EXPECT_EQ(program.operations.size(), 1u);
}

} // namespace
} // namespace tavix_codegen::mid
