// The mid-level entry up to the plan search: its error order, the program of a graph without
// operations with its memory peaks and events, and the shape-aware widening of the candidates.
#include "tavix_codegen/mid/lowering/lower.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support.hpp"
#include "mid/cases/mid_case_support.hpp"
#include "mid/lowering/lower_configuration.hpp"
#include "mid/planning/first_occurrences.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/planning/candidates.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::mid {
namespace {

using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::Level;
using tavix_platform::log::ScopedSubscriber;
using testing::F16;
using testing::F32;

// Turns log fields into "name=value" strings in their recorded order, so a single equality checks
// both which fields were logged and their order.
std::vector<std::string> field_list(const std::vector<tavix_platform::log::Field>& fields) {
  std::vector<std::string> list;
  for (const auto& field : fields)
    list.push_back(field.name + "=" + field.value);
  return list;
}

// The graph's only input has neither a format nor an automatic entry, so reading inputs first
// would fail with MissingInputType; getting EmptyTileGroup instead shows the tile count is checked
// first, and only after the span has opened.
TEST(Lower, ZeroTilesFailBeforeAnyInputIsLookedAt) {
  graph::ComputeGraph graph;
  const graph::ValueId input = tests::required(graph.host_input("x", {64, 32}));
  (void)tests::required(graph.gelu(input));
  CapturingSubscriber capture;
  const ScopedSubscriber guard(capture);

  const auto result = lower(graph, PipelineConfig::create(0), cost::Tavix21CostModel{});

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LoweringError(lowering_error::EmptyTileGroup{}));
  const auto spans = capture.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "tavix_codegen.mid.lower");
  EXPECT_EQ(spans[0].level, Level::Info);
  EXPECT_EQ(spans[0].target, "tavix_codegen::mid");
  // The span records the requested tile count, 0, and the graph's operation count, 1 for the GELU,
  // even though lowering then fails.
  EXPECT_EQ(field_list(spans[0].fields),
            (std::vector<std::string>{"tile_count=0", "operations=1"}));
  // No event at all: lowering stops before it reaches the "selected operator plans" summary.
  EXPECT_TRUE(capture.events().empty());
}

// Only `typed` has a format. `first` is a parameter and `second` a host input, both without one.
// The error names `first`, the one created earlier, so the check covers parameters too and reports
// the first missing input in creation order.
TEST(Lower, NamesTheFirstInputWithoutAFormat) {
  graph::ComputeGraph graph;
  const graph::ValueId typed = tests::required(graph.host_input("typed", {8, 8}));
  const graph::ValueId first = tests::required(graph.parameter("first", {8, 8}));
  (void)tests::required(graph.host_input("second", {8, 8}));
  const PipelineConfig config = PipelineConfig::create(8).with_automatic_input(typed, F16);

  const auto result = lower(graph, config, cost::Tavix21CostModel{});

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LoweringError(lowering_error::MissingInputType{first}));
}

// Two inputs listed as outputs in the other order: the host input automatic F16 over 8 tiles
// (row-sharded: 8 rows of 32 a tile, 512 bytes), the parameter explicit F32 replicated on every
// tile (16 x 8 x 4 = 512 bytes a tile).
struct InputOnlyProgram {
  graph::ComputeGraph graph;
  graph::ValueId host;
  graph::ValueId weights;
  // Replaced in the constructor; this default only supplies the 8 tiles that the builder calls
  // start from.
  PipelineConfig config = PipelineConfig::create(8);

  InputOnlyProgram() {
    host = tests::required(graph.host_input("host", {64, 32}));
    weights = tests::required(graph.parameter("weights", {16, 8}));
    // Outputs are listed weights first, the reverse of input order, so the test can tell output
    // order apart from input order.
    EXPECT_TRUE(graph.set_outputs({weights, host}));
    // The builder calls take the configuration as an rvalue and return the updated one, hence the
    // move back into the same member.
    config = std::move(config).with_automatic_input(host, F16).with_input(
        weights, tests::format(F32, Layout::row_major(TensorTiling::replicated(8))));
  }
};

// Each input holds 512 bytes a tile, so the standard peak is their sum, 1024, and the largest
// single allocation is 512; with no operations, nothing else is ever live.
TEST(Lower, GraphWithoutOperationsYieldsItsInputsAndTheirPeaks) {
  const InputOnlyProgram fixture;

  const auto result = lower(fixture.graph, fixture.config, cost::Tavix21CostModel{});

  ASSERT_TRUE(result) << tavix_platform::render(result.error());
  const MidGraph& program = *result;
  ASSERT_EQ(program.inputs.size(), 2u);
  // Inputs keep graph order and get mid ids in creation order: host is 0 and weights is 1.
  EXPECT_EQ(program.inputs[0], (MidInput{"host", graph::GraphInputKind::Host, MidValueId{0}}));
  EXPECT_EQ(program.inputs[1],
            (MidInput{"weights", graph::GraphInputKind::Parameter, MidValueId{1}}));
  ASSERT_EQ(program.values.size(), 2u);
  // With no operation to fix its layout, the automatic host input settles on row_sharded over the
  // 8 tiles and forms its own storage group.
  EXPECT_EQ(program.values[0],
            (MidValue{MidValueId{0}, TensorType::create({64, 32}, F16, Layout::row_sharded(8)),
                      fixture.host, MidValueId{0}}));
  EXPECT_EQ(program.values[1].tensor_type.format,
            tests::format(F32, Layout::row_major(TensorTiling::replicated(8))));
  EXPECT_EQ(program.values[1].origin, fixture.weights);
  EXPECT_TRUE(program.operations.empty());
  // Outputs follow the set_outputs order: weights (id 1) first, then host (id 0).
  EXPECT_EQ(program.outputs, (std::vector<MidValueId>{MidValueId{1}, MidValueId{0}}));
  EXPECT_EQ(program.estimated_cycles, 0u);
  EXPECT_EQ(program.peak_memory.standard, 1024u);
  // Neither input is placed in interleaved memory, so the interleaved peak stays 0 and the total
  // equals the standard peak.
  EXPECT_EQ(program.peak_memory.interleaved, 0u);
  EXPECT_EQ(program.peak_memory.total, 1024u);
  EXPECT_EQ(program.peak_memory.maximum_standard_allocation, 512u);
}

TEST(Lower, ExplicitFormatWinsOverAnAutomaticEntry) {
  // Not const: the test edits the configuration's automatic table directly, bypassing the builder.
  InputOnlyProgram fixture;
  // Both tables name the parameter, as a caller writing the fields directly can make them.
  fixture.config.automatic_inputs.insert_or_assign(fixture.weights, F16);

  const auto result = lower(fixture.graph, fixture.config, cost::Tavix21CostModel{});

  ASSERT_TRUE(result);
  // The parameter stays F32, as set by with_input, rather than taking the F16 of its automatic
  // entry.
  EXPECT_EQ(result->values[1].tensor_type.format.precision, F32);
}

TEST(Lower, LogsTheSelectedPlansOnceTheProgramIsBuilt) {
  const InputOnlyProgram fixture;
  // Trace level captures everything, yet only the summary event arrives, since there are no
  // operations to describe.
  CapturingSubscriber capture(Level::Trace);
  const ScopedSubscriber guard(capture);

  ASSERT_TRUE(lower(fixture.graph, fixture.config, cost::Tavix21CostModel{}));

  const auto spans = capture.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(field_list(spans[0].fields),
            (std::vector<std::string>{"tile_count=8", "operations=0"}));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "selected operator plans");
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].target, "tavix_codegen::mid");
  // With no operations, every cycle and exchange figure is 0, the peaks are those of the two
  // inputs, and active_tile_counts renders empty.
  EXPECT_EQ(field_list(events[0].fields),
            (std::vector<std::string>{
                "values=2", "operations=0", "estimated_cycles=0", "exchange_row_bytes=0",
                "peak_standard_bytes=1024", "peak_interleaved_bytes=0", "peak_total_bytes=1024",
                "maximum_standard_allocation_bytes=512", "active_tile_counts={}"}));
}

// A GELU whose only candidate reads its input replicated while the input arrives row-sharded:
// a rearrangement, then the operator.
struct ConvertedGelu {
  graph::ComputeGraph graph;
  // Four tiles. The input is given row-sharded explicitly, so unlike an automatic input it cannot
  // be retargeted to suit its reader.
  PipelineConfig config = PipelineConfig::create(4);

  ConvertedGelu() {
    const graph::ValueId input = tests::required(graph.host_input("x", {64, 32}));
    EXPECT_TRUE(graph.set_outputs({tests::required(graph.gelu(input))}));
    const TensorFormat replicated =
        tests::format(F16, Layout::row_major(TensorTiling::replicated(4)));
    config = std::move(config).with_input(input, tests::format(F16, Layout::row_sharded(4)));
    // Replaces the default candidates with one GELU candidate that reads and writes replicated
    // data. The search then has a single choice, which forces a conversion of the sharded input.
    config.operator_candidates = {
        OperatorCandidate::create(mid_operator::Gelu{}, {OperandRequirement::create(replicated, 8)},
                                  OperandRequirement::create(replicated, 8))};
  }
};

// Two operations come out, the inserted rearrangement (which has no operator plan) and then the
// GELU, and each gets one Debug event in that order.
TEST(Lower, DescribesEverySelectedOperationWhenDebugIsOn) {
  const ConvertedGelu fixture;
  CapturingSubscriber capture(Level::Debug);
  const ScopedSubscriber guard(capture);

  const auto result = lower(fixture.graph, fixture.config, cost::Tavix21CostModel{});

  ASSERT_TRUE(result) << tavix_platform::render(result.error());
  const MidGraph& program = *result;
  ASSERT_EQ(program.operations.size(), 2u);
  const auto events = capture.events_named("selected mid operation");
  ASSERT_EQ(events.size(), 2u);
  for (std::uint64_t index = 0; index < 2; ++index) {
    const MidOperation& operation = program.operations[index];
    // Renders the formats of the given mid values in order, the same way the event field does.
    const auto formats = [&](const std::vector<MidValueId>& ids) {
      std::vector<TensorFormat> list;
      for (const MidValueId id : ids)
        list.push_back(program.values[id.index()].tensor_type.format);
      return tavix_platform::render(list);
    };
    // Stays empty for an operation without an operator plan, which renders as None.
    std::optional<OperatorDispatch> dispatch;
    if (operation.operator_plan)
      dispatch = operation.operator_plan->dispatch;
    EXPECT_EQ(events[index].level, Level::Debug);
    EXPECT_EQ(events[index].target, "tavix_codegen::mid");
    // Both events carry the graph's only operation id, because the rearrangement is attributed to
    // the GELU that needed it.
    EXPECT_EQ(field_list(events[index].fields),
              (std::vector<std::string>{
                  "index=" + std::to_string(index),
                  "source=" + std::to_string(fixture.graph.operations()[0].id.index),
                  "kind=" + tavix_platform::render(operation.kind),
                  "input_formats=" + formats(operation.inputs),
                  "output_formats=" + formats(operation.results),
                  "dispatch=" + tavix_platform::render(dispatch),
                  "estimated_cycles=" + std::to_string(operation.estimated_cycles),
                  "memory=" + tavix_platform::render(operation.memory)}));
  }
  // rfind at position 0 tests for a prefix: the rearrangement's dispatch renders as None and the
  // GELU's as Some(...).
  EXPECT_EQ(events[0].find("dispatch")->rfind("None", 0), 0u);
  EXPECT_EQ(events[1].find("dispatch")->rfind("Some(", 0), 0u);
}

// At Info, none of the per-operation Debug events are captured, while the Info summary still
// arrives exactly once.
TEST(Lower, BuildsNoOperationDescriptionsBelowDebug) {
  const ConvertedGelu fixture;
  CapturingSubscriber capture(Level::Info);
  const ScopedSubscriber guard(capture);

  ASSERT_TRUE(lower(fixture.graph, fixture.config, cost::Tavix21CostModel{}));

  EXPECT_TRUE(capture.events_named("selected mid operation").empty());
  EXPECT_EQ(capture.events_named("selected operator plans").size(), 1u);
}

// Builds a graph of host inputs only, all named "x", so the shapes alone feed the shape-aware
// configuration.
graph::ComputeGraph graph_of_shapes(const std::vector<graph::TensorShape>& shapes) {
  graph::ComputeGraph graph;
  for (const graph::TensorShape& shape : shapes)
    (void)tests::required(graph.host_input("x", shape));
  return graph;
}

TEST(ShapeAwareConfiguration, WidensTheDefaultsByTheCountsOfTheExtents) {
  // On 16 tiles an extent of 12 suggests 12 tiles; 64 exceeds the capacity.
  const PipelineConfig config = PipelineConfig::create(16);
  // The result is optional; holding a value means the candidates were widened.
  const auto resolved = detail::shape_aware_configuration(graph_of_shapes({{12, 64}}), config);

  ASSERT_TRUE(resolved);
  // The expected list is the defaults first, then the 12-tile candidates, with duplicates dropped
  // keeping the first occurrence, so every default keeps its position.
  std::vector<OperatorCandidate> expected = config.operator_candidates;
  for (OperatorCandidate& candidate : operator_candidates_for_tile_count(12))
    expected.push_back(std::move(candidate));
  // At least one 12-tile candidate is new to the defaults.
  EXPECT_GT(resolved->operator_candidates.size(), config.operator_candidates.size());
  EXPECT_EQ(resolved->operator_candidates, detail::first_occurrences(std::move(expected)));
  // Widening changes only the candidates; the configuration keeps its 16 tiles.
  EXPECT_EQ(resolved->tile_count, 16u);
}

TEST(ShapeAwareConfiguration, KeepsOnlyTheFirstOccurrenceOfACandidate) {
  // On 12 tiles an extent of 8 suggests 8 tiles, whose candidates the defaults already hold.
  const PipelineConfig config = PipelineConfig::create(12);
  const auto resolved = detail::shape_aware_configuration(graph_of_shapes({{8, 3}}), config);

  ASSERT_TRUE(resolved);
  // The widened list equals the defaults unchanged, because everything the shape {8, 3} suggests
  // on 12 tiles is already among them.
  EXPECT_EQ(resolved->operator_candidates, config.operator_candidates);
}

// Each of three configurations yields no widened configuration: one with the switch off, one whose
// default candidates are reordered, and one with chosen active tile counts.
TEST(ShapeAwareConfiguration, LeavesCandidatesTheCallerChose) {
  const graph::ComputeGraph graph = graph_of_shapes({{12, 64}});
  PipelineConfig switched_off = PipelineConfig::create(16);
  switched_off.shape_aware_active_tile_counts = false;
  PipelineConfig reordered = PipelineConfig::create(16);
  // The swap needs two candidates; after it, the list no longer matches the defaults in order.
  ASSERT_GE(reordered.operator_candidates.size(), 2u);
  std::swap(reordered.operator_candidates[0], reordered.operator_candidates[1]);
  PipelineConfig chosen_counts = PipelineConfig::create(16).with_active_tile_counts({16, 8});
  // The switch is turned on again, so the chosen counts alone account for the refusal.
  chosen_counts.shape_aware_active_tile_counts = true;

  EXPECT_FALSE(detail::shape_aware_configuration(graph, switched_off));
  EXPECT_FALSE(detail::shape_aware_configuration(graph, reordered));
  EXPECT_FALSE(detail::shape_aware_configuration(graph, chosen_counts));
}

} // namespace
} // namespace tavix_codegen::mid
