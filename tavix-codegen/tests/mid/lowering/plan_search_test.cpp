// The plan search: its errors and that a failed search changes nothing, the memory report built
// from the smallest rejected branch, which plans an automatic input can feed, the streaming
// variants of each policy, the plan cache shared by branches, and programs and events that do
// not depend on the number of threads.
#include "tavix_codegen/mid/lowering/plan_search.hpp"

#include <charconv>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support.hpp"
#include "mid/cases/mid_case_support.hpp"
#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/lowering/beam.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/lowering/lowering_state.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/parallel_map.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {
namespace {

using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::Event;
using tavix_platform::log::Level;
using tavix_platform::log::ScopedSubscriber;
using testing::F16;
using testing::ROWS;
using testing::TILES;

const TensorFormat REPLICATED{F16, Layout::row_major(TensorTiling::replicated(TILES))};

std::uint64_t number(const Event& event, std::string_view field) {
  const std::string* text = event.find(field);
  std::uint64_t value = 0;
  EXPECT_NE(text, nullptr) << field;
  if (text != nullptr)
    std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

// Read as broadcast to the output: an output tiled unlike the input has no tile-local reading.
OperatorCandidate gelu(const TensorFormat& input, const TensorFormat& output) {
  return OperatorCandidate::create(mid_operator::Gelu{}, {OperandRequirement::create(input, 8)},
                                   OperandRequirement::create(output, 8))
      .with_dispatch(
          operator_dispatch::Pointwise{.kernel = tile_kernel_spec::Gelu{},
                                       .input_mapping = PointwiseInputMapping::BroadcastToOutput});
}

// x -> gelu -> gelu -> matrix product with the weights w, every format fixed by the caller.
struct Chain {
  graph::ComputeGraph graph;
  graph::ValueId x;
  graph::ValueId w;
  graph::ValueId first;
  graph::ValueId second;
  graph::ValueId product;
  PipelineConfig config = PipelineConfig::create(TILES);

  Chain() {
    x = tests::required(graph.host_input("x", {64, 64}));
    w = tests::required(graph.parameter("w", {64, 64}));
    first = tests::required(graph.gelu(x));
    second = tests::required(graph.gelu(first));
    product = tests::required(graph.gemm(second, w));
    tests::required(graph.set_outputs({product}));
    config = std::move(config).with_input(x, ROWS).with_automatic_input(w, F16);
    // Two GELU plans first; the matrix product keeps the defaults of the tile count.
    std::erase_if(config.operator_candidates, [](const OperatorCandidate& candidate) {
      return !std::holds_alternative<mid_operator::Gemm>(candidate.operator_);
    });
    config.operator_candidates.insert(config.operator_candidates.begin(),
                                      {gelu(ROWS, ROWS), gelu(ROWS, REPLICATED)});
  }
};

// The search called as the entry calls it, on the graph inputs in their configured formats.
struct DirectSearch {
  const Chain& chain;
  cost::Tavix21CostModel hardware;
  cost::MemoizedCostModel costs{hardware, TILES};
  std::map<graph::ValueId, MidValueId> values;
  LoweringState state;

  explicit DirectSearch(const Chain& searched) : chain(searched) {
    values.emplace(chain.x, state.value(chain.x, TensorType{{64, 64}, ROWS}));
    values.emplace(chain.w, state.value(chain.w, TensorType{{64, 64}, ROWS}));
    state.parameter_values.insert(values.at(chain.w));
    state.automatic_inputs.insert(values.at(chain.w));
  }

  [[nodiscard]] std::expected<std::vector<MidOperation>, LoweringError>
  run(const std::map<graph::ValueId, graph::TensorShape>& shapes) {
    return lower_operations(chain.graph.operations(), chain.graph.outputs(), values, shapes,
                            chain.graph, chain.config, costs, state, RegionPlanningConstraints{});
  }
};

TEST(PlanSearch, AnEmptyRegionTouchesNothing) {
  const Chain chain;
  DirectSearch search(chain);
  const auto values = search.values;
  const LoweringState state = search.state;

  const auto planned = lower_operations({}, {}, search.values, {}, chain.graph, chain.config,
                                        search.costs, search.state, RegionPlanningConstraints{});

  ASSERT_TRUE(planned);
  EXPECT_TRUE(planned->empty());
  EXPECT_EQ(search.values, values);
  EXPECT_EQ(search.state, state);
}

// Both fail after the first operation has been planned; the caller's map and state must still
// be exactly what they were.
TEST(PlanSearch, FailsWithoutChangingTheCallersBindingsOrState) {
  const Chain chain;
  {
    DirectSearch search(chain);
    search.values.erase(chain.w);
    const auto values = search.values;
    const LoweringState state = search.state;

    const auto planned = search.run(chain.graph.value_shapes());

    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error(), LoweringError(lowering_error::UnknownValue{chain.w}));
    EXPECT_EQ(search.values, values);
    EXPECT_EQ(search.state, state);
  }
  {
    DirectSearch search(chain);
    auto shapes = chain.graph.value_shapes();
    shapes.erase(chain.second);
    const LoweringState state = search.state;

    const auto planned = search.run(shapes);

    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error(), LoweringError(lowering_error::MissingShape{chain.second}));
    EXPECT_EQ(search.state, state);
  }
}

TEST(PlanSearch, RefusesWeightsThatDifferPerBatchEntry) {
  for (const auto& [right, refused] : std::vector<std::pair<graph::TensorShape, bool>>{
           {{2, 64, 64}, true}, {{1, 1, 64, 64}, false}}) {
    graph::ComputeGraph graph;
    const graph::ValueId left = tests::required(graph.host_input("left", {2, 8, 64}));
    const graph::ValueId weights = tests::required(graph.parameter("right", right));
    tests::required(graph.set_outputs({tests::required(graph.gemm(left, weights))}));
    const PipelineConfig config =
        PipelineConfig::create(1).with_automatic_input(left, F16).with_automatic_input(weights,
                                                                                       F16);

    const auto lowered = lower(graph, config, cost::Tavix21CostModel{});

    const bool was_refused =
        !lowered &&
        std::holds_alternative<lowering_error::UnsupportedGemmBatching>(lowered.error());
    EXPECT_EQ(was_refused, refused) << tavix_platform::render(right);
    if (was_refused) {
      EXPECT_EQ(std::get<lowering_error::UnsupportedGemmBatching>(lowered.error()).operation,
                graph.operations().front().id);
    }
  }
}

TEST(PlanSearch, WithoutAnyPlanReportsNoCandidate) {
  Chain chain;
  // The GELU candidates stay; nothing can run the matrix product.
  chain.config.operator_candidates.resize(2);

  const auto lowered = lower(chain.graph, chain.config, cost::Tavix21CostModel{});

  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error(),
            LoweringError(lowering_error::NoCandidate{chain.graph.operations().back().id}));
}

TensorFormat interleaved(TensorFormat format) {
  format.layout.memory_class = MemoryClass::Tavix21Interleaved;
  return format;
}

// Both GELU plans fit the per-plan test, which counts interleaved bytes as they are, but not a
// branch, whose interleaved bytes take whole 32 KiB banks. The error describes the rejected peak
// smallest by (total, interleaved, standard), here the second.
TEST(PlanSearch, ReportsTheSmallestRejectedPeakWhenNothingFits) {
  graph::ComputeGraph graph;
  const graph::ValueId x = tests::required(graph.host_input("x", {64, 64}));
  tests::required(graph.set_outputs({tests::required(graph.gelu(x))}));
  PipelineConfig config = PipelineConfig::create(TILES).with_input(x, ROWS);
  config.operator_candidates = {gelu(ROWS, interleaved(REPLICATED)), gelu(ROWS, interleaved(ROWS))};
  config.standard_memory_reservation_bytes = 1000;
  config.tile_memory_budget_bytes = 12000;
  CapturingSubscriber capture(Level::Trace);
  const ScopedSubscriber guard(capture);

  const auto lowered = lower(graph, config, cost::Tavix21CostModel{});

  ASSERT_FALSE(lowered);
  const auto* error = std::get_if<lowering_error::InsufficientMemory>(&lowered.error());
  ASSERT_NE(error, nullptr) << tavix_platform::render(lowered.error());
  const auto rejected = capture.events_named("rejected planning branch for memory");
  ASSERT_EQ(rejected.size(), 2u);
  const auto key = [](const Event& event) {
    return std::tuple(number(event, "total"), number(event, "interleaved"),
                      number(event, "standard"));
  };
  ASSERT_LT(key(rejected[1]), key(rejected[0]));
  EXPECT_EQ(*error,
            (lowering_error::InsufficientMemory{.operation = graph.operations().front().id,
                                                .standard = number(rejected[1], "standard"),
                                                .standard_reservation = 1000,
                                                .interleaved = number(rejected[1], "interleaved"),
                                                .total = number(rejected[1], "total"),
                                                .standard_contiguous_overflow =
                                                    number(rejected[1], "contiguous_overflow")}));
  EXPECT_NE(rejected[1].find("plan")->find("Gelu"), std::string::npos);
}

// A GELU plan that may take its input as slices: `Never` prices it complete, `WhenRequired`
// both ways (complete first), `Always` only as planned.
// No conversion produces right panels stored transposed: an automatic input is populated in
// them directly, in its own precision. F16 stores panels 16 columns wide a tile; F8's panels are
// 32 wide, so an F8 input feeds no plan that asks for those in F16.
TEST(PlanSearch, AnAutomaticInputFeedsADirectlyPopulatedOrderOnlyWhereItsPrecisionStoresIt) {
  const TensorFormat right_panels{
      F16, Layout{.order = element_order::Panel{PanelOrder::TransposedRight},
                  .tiling = TensorTiling{.tile_count = TILES,
                                         .replicas = 1,
                                         .axes = {AxisTiling::create(tensor_axis::FromEnd{1}, TILES,
                                                                     16, Padding::Reject)}},
                  .memory_class = MemoryClass::Tavix21Standard}};
  for (const Precision& precision : {F16, Precision{precision::F8E4M3{}}}) {
    SCOPED_TRACE(tavix_platform::render(precision));
    graph::ComputeGraph graph;
    const graph::ValueId x = tests::required(graph.host_input("x", {16, 16 * TILES}));
    tests::required(graph.set_outputs({tests::required(graph.gelu(x))}));
    PipelineConfig config = PipelineConfig::create(TILES).with_automatic_input(x, precision);
    config.operator_candidates = {gelu(right_panels, ROWS)};

    const auto lowered = lower(graph, config, cost::Tavix21CostModel{});

    if (precision == F16) {
      ASSERT_TRUE(lowered.has_value()) << tavix_platform::render(lowered.error());
      EXPECT_EQ(lowered->values.at(lowered->inputs.at(0).value.index()).tensor_type.format,
                right_panels);
      continue;
    }
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error(),
              LoweringError(lowering_error::NoCandidate{graph.operations().front().id}));
  }
}

TEST(PlanSearch, StreamingPolicyDecidesTheVariantsOfAPlan) {
  const OperandRequirement sliced = OperandRequirement::create(ROWS, 8).with_materialization(
      OperandMaterialization::DispatchSlices);
  for (const auto& [policy, variants, materialization] :
       std::vector<std::tuple<ConversionStreamingPolicy, std::size_t, OperandMaterialization>>{
           {ConversionStreamingPolicy::Never, 1, OperandMaterialization::Complete},
           {ConversionStreamingPolicy::WhenRequired, 2, OperandMaterialization::Complete},
           {ConversionStreamingPolicy::Always, 1, OperandMaterialization::DispatchSlices}}) {
    graph::ComputeGraph graph;
    const graph::ValueId x = tests::required(graph.host_input("x", {64, 64}));
    tests::required(graph.set_outputs({tests::required(graph.gelu(x))}));
    PipelineConfig config = PipelineConfig::create(TILES).with_input(x, ROWS);
    config.operator_candidates = {OperatorCandidate::create(mid_operator::Gelu{}, {sliced},
                                                            OperandRequirement::create(ROWS, 8))};
    config.conversion_streaming = policy;
    CapturingSubscriber capture(Level::Trace);
    const ScopedSubscriber guard(capture);

    const auto lowered = lower(graph, config, cost::Tavix21CostModel{});

    ASSERT_TRUE(lowered) << tavix_platform::render(lowered.error());
    EXPECT_EQ(capture.events_named("costed operator plan").size(), variants);
    // Equal prices: the first variant wins.
    EXPECT_EQ(lowered->operations.back().operator_plan->requirements.inputs[0].materialization,
              materialization);
  }
}

// The two GELU plans leave two branches whose products read inputs of one shape and parameter
// status; the product's candidates look at no input format, so one enumeration serves both.
TEST(PlanSearch, BranchesWithOneKeyShareOnePlanEnumeration) {
  Chain chain;
  chain.config.planning_beam_width = 2;
  CapturingSubscriber capture(Level::Debug);
  const ScopedSubscriber guard(capture);

  ASSERT_TRUE(lower(chain.graph, chain.config, cost::Tavix21CostModel{}));

  const auto beams = capture.events_named("retained planning beam");
  ASSERT_EQ(beams.size(), 3u);
  EXPECT_EQ(number(beams[1], "expanded"), 4u);
  EXPECT_EQ(number(beams[1], "generated_plan_sets"), 1u);
  EXPECT_EQ(number(beams[1], "plan_cache_hits"), 1u);
  EXPECT_EQ(number(beams[2], "generated_plan_sets") + number(beams[2], "plan_cache_hits"), 2u);
}

TEST(PlanSearch, ABeamWidthOfZeroKeepsOneBranch) {
  Chain chain;
  chain.config.planning_beam_width = 0;
  CapturingSubscriber capture(Level::Debug);
  const ScopedSubscriber guard(capture);

  ASSERT_TRUE(lower(chain.graph, chain.config, cost::Tavix21CostModel{}));

  for (const Event& beam : capture.events_named("retained planning beam"))
    EXPECT_EQ(number(beam, "retained"), 1u);
}

// A small transformer block: projections, head splits, attention, a per-head projection, a
// residual addition and a GELU.
graph::ComputeGraph transformer_block() {
  graph::ComputeGraph block;
  const graph::ValueId input = tests::required(block.host_input("input", {1, 64, 64}));
  std::vector<graph::ValueId> heads;
  for (const char* name : {"query", "key", "value"}) {
    const graph::ValueId weights = tests::required(block.parameter(name, {64, 64}));
    heads.push_back(
        tests::required(block.split_heads(tests::required(block.gemm(input, weights)), 2)));
  }
  const graph::ValueId attended =
      tests::required(block.flash_attention(heads[0], heads[1], heads[2]));
  const graph::ValueId projection = tests::required(block.parameter("output", {1, 32, 64}));
  const graph::ValueId projected = tests::required(block.gemm(attended, projection));
  const graph::ValueId residual = tests::required(block.add(projected, input));
  tests::required(block.set_outputs({tests::required(block.gelu(residual))}));
  return block;
}

// Everything the search tells, in order; the costed-plan events come from the pool's threads
// and may come in any order.
std::vector<std::string> ordered_events(const CapturingSubscriber& capture) {
  std::vector<std::string> events;
  for (const Event& event : capture.events()) {
    if (event.message == "costed operator plan")
      continue;
    std::string line = event.message;
    for (const auto& field : event.fields)
      line += " " + field.name + "=" + field.value;
    events.push_back(std::move(line));
  }
  return events;
}

TEST(PlanSearch, TheProgramDoesNotDependOnTheNumberOfThreads) {
  const graph::ComputeGraph block = transformer_block();
  PipelineConfig config = PipelineConfig::create(8).with_planning_beam_width(4);
  for (const graph::GraphInput& input : block.inputs())
    config = std::move(config).with_automatic_input(input.value, F16);

  std::vector<std::string> programs;
  std::vector<std::vector<std::string>> events;
  for (const std::size_t threads : {1, 2, 8}) {
    CapturingSubscriber capture(Level::Trace);
    const ScopedSubscriber guard(capture);
    tavix_platform::with_pool_threads(threads, [&] {
      const auto lowered = lower(block, config, cost::Tavix21CostModel{});
      ASSERT_TRUE(lowered) << tavix_platform::render(lowered.error());
      programs.push_back(tavix_platform::render(*lowered));
    });
    events.push_back(ordered_events(capture));
  }

  ASSERT_EQ(programs.size(), 3u);
  EXPECT_EQ(programs[1], programs[0]);
  EXPECT_EQ(programs[2], programs[0]);
  EXPECT_EQ(events[1], events[0]);
  EXPECT_EQ(events[2], events[0]);
}

} // namespace
} // namespace tavix_codegen::mid
