// The parallel-reduction search entries: both orientations in order, retention through the
// cost model, and the DEBUG event that counts each stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "planning_test_support.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/mid/planning/candidate_retention.hpp"
#include "tavix_codegen/mid/planning/candidates.hpp"
#include "tavix_codegen/mid/planning/parallel_gemm.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::mid {
namespace {

using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::ScopedSubscriber;
using testing::f16_inputs;
using testing::panel_grid_seed;

// Reads the orientation stored in a blocked-GEMM dispatch. std::get throws std::bad_variant_access
// if the dispatch holds any other alternative, so use it only on candidates the parallel-reduction
// search returned.
GemmOrientation orientation_of(const OperatorCandidate& candidate) {
  return std::get<operator_dispatch::BlockedGemm>(candidate.dispatch).orientation;
}

// The event's fields in order, as rendered.
std::vector<std::string> event_fields(const tavix_platform::log::Event& event) {
  // Renders each field as name=value and keeps the event's field order, so a comparison checks the
  // order as well as the values.
  std::vector<std::string> fields;
  for (const auto& field : event.fields)
    fields.push_back(field.name + "=" + field.value);
  return fields;
}

// A square 64x64 product with a 64-deep reduction, searched in the Normal orientation only, must
// emit exactly one DEBUG event carrying each stage's count.
TEST(ParallelReductionCandidates, SquareProductLogsEachStage) {
  CapturingSubscriber capture;
  // While guard lives, log events go to capture, so every event counted below comes from this
  // test's calls.
  const ScopedSubscriber guard(capture);
  testing::CountingCostModel costs;
  const PipelineConfig config = PipelineConfig::create(8);
  const std::vector<OperatorCandidate> retained = parallel_reduction_candidates_for_orientation(
      panel_grid_seed(8), f16_inputs({64, 64}, {64, 64}), {64, 64}, config, costs,
      GemmOrientation::Normal, false);

  // Every variant is priced exactly once.
  EXPECT_EQ(costs.operator_calls, 24u);
  // Each variant also gets one footprint query alongside its price, so the two counters move
  // together.
  EXPECT_EQ(costs.footprint_calls, 24u);
  EXPECT_FALSE(retained.empty());
  // Retention only removes variants, so the result can never exceed the 24 that were generated.
  EXPECT_LE(retained.size(), 24u);

  const auto events = capture.events_named("retained parallel GEMM candidates");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, tavix_platform::log::Level::Debug);
  EXPECT_EQ(events[0].target, "tavix_codegen::mid");
  // The fields must appear in this order. retained_variants is tied to the returned size, so the
  // logged count and the actual result have to agree.
  EXPECT_EQ(event_fields(events[0]),
            (std::vector<std::string>{"orientation=Normal", "generated_grids=6",
                                      "proxy_frontier_grids=5", "generated_variants=24",
                                      "retained_variants=" + std::to_string(retained.size())}));
}

// A beam width of 0 is raised to 1, as the configuration test shows, so retention keeps a single
// candidate in each compatibility class.
TEST(ParallelReductionCandidates, WidthLimitsRetentionToOnePerClass) {
  testing::CountingCostModel costs;
  const PipelineConfig narrow = PipelineConfig::create(8).with_planning_beam_width(0);
  const std::vector<OperatorCandidate> retained = parallel_reduction_candidates_for_orientation(
      panel_grid_seed(8), f16_inputs({64, 64}, {64, 64}), {64, 64}, narrow, costs,
      GemmOrientation::Normal, false);
  // One per class: two memory classes of the stored operand, two reduction stagings, and two
  // orders of the result's axis tilings (a one-column result grid of 64-column blocks is the
  // plain panel output, rows first).
  std::set<OperatorCandidateCompatibility> classes;
  // Collects the compatibility class of each survivor. Eight classes and eight candidates together
  // mean no two survivors share a class.
  for (const OperatorCandidate& candidate : retained)
    classes.insert(operator_candidate_compatibility(candidate));
  EXPECT_EQ(classes.size(), 8u);
  EXPECT_EQ(retained.size(), 8u);
}

// The product is 96x64 by 64x48 and is not square, so the two orientations produce different
// candidates.
TEST(ParallelReductionCandidates, NormalThenSwapped) {
  CapturingSubscriber capture;
  const ScopedSubscriber guard(capture);
  testing::CountingCostModel costs;
  const PipelineConfig config = PipelineConfig::create(8);
  const std::vector<TensorType> inputs = f16_inputs({96, 64}, {64, 48});
  const std::vector<OperatorCandidate> both =
      parallel_reduction_candidates(panel_grid_seed(8), inputs, {96, 48}, config, costs, true);

  // Recomputes each orientation on its own with the same inputs. The combined call must match
  // Normal's list followed by Swapped's, element for element.
  std::vector<OperatorCandidate> expected = parallel_reduction_candidates_for_orientation(
      panel_grid_seed(8), inputs, {96, 48}, config, costs, GemmOrientation::Normal, true);
  const std::vector<OperatorCandidate> swapped = parallel_reduction_candidates_for_orientation(
      panel_grid_seed(8), inputs, {96, 48}, config, costs, GemmOrientation::Swapped, true);
  ASSERT_FALSE(expected.empty());
  ASSERT_FALSE(swapped.empty());
  expected.insert(expected.end(), swapped.begin(), swapped.end());
  EXPECT_EQ(both, expected);
  // Checks that all Normal candidates come before any Swapped one, independent of the exact
  // comparison above.
  EXPECT_TRUE(std::is_partitioned(both.begin(), both.end(), [](const OperatorCandidate& c) {
    return orientation_of(c) == GemmOrientation::Normal;
  }));

  const auto events = capture.events_named("retained parallel GEMM candidates");
  // The combined call logs first, once per orientation, and then each single-orientation call logs
  // once. That gives four events, and events 0 and 1 belong to the combined call in the order
  // Normal, Swapped.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(*events[0].find("orientation"), "Normal");
  EXPECT_EQ(*events[1].find("orientation"), "Swapped");
}

// Seeds the search cannot start from are rejected before any work begins: no candidates, no event
// and no pricing. Contrast this with the eligible-but-empty case below.
TEST(ParallelReductionCandidates, IneligibleSeedsLogNothing) {
  CapturingSubscriber capture;
  const ScopedSubscriber guard(capture);
  testing::CountingCostModel costs;
  const PipelineConfig config = PipelineConfig::create(8);
  const std::vector<TensorType> inputs = f16_inputs({64, 64}, {64, 64});
  // A row-sharded product splits its rows, not its output columns, over the tiles.
  for (const OperatorCandidate& candidate :
       {panel_gemm_operator_candidate(precision::F16{}, 64, 16, 64, 8),
        operator_candidates_for_tile_count(8).back()})
    EXPECT_TRUE(
        parallel_reduction_candidates(candidate, inputs, {64, 64}, config, costs, false).empty());
  // An ineligible seed logs nothing at all. It does not log zero counts.
  EXPECT_TRUE(capture.events_named("retained parallel GEMM candidates").empty());
  EXPECT_EQ(costs.operator_calls, 0u);
}

// The 16-deep reduction matches the seed's 16-deep block, so the seed is eligible but no grid is
// generated.
TEST(ParallelReductionCandidates, EligibleWithoutGridsLogsZeros) {
  CapturingSubscriber capture;
  const ScopedSubscriber guard(capture);
  testing::CountingCostModel costs;
  // One inner group: nothing to reduce.
  EXPECT_TRUE(parallel_reduction_candidates(panel_grid_seed(8), f16_inputs({64, 16}, {16, 64}),
                                            {64, 64}, PipelineConfig::create(8), costs, false)
                  .empty());
  const auto events = capture.events_named("retained parallel GEMM candidates");
  // An eligible seed still logs once per orientation, even with nothing to report.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events)
    for (const char* name :
         {"generated_grids", "proxy_frontier_grids", "generated_variants", "retained_variants"})
      EXPECT_EQ(*event.find(name), "0") << name;
  EXPECT_EQ(costs.operator_calls, 0u);
}

// Against the real hardware model, with a beam of 4 and a 256-deep reduction, no candidate the
// model marks infeasible may survive retention.
TEST(ParallelReductionCandidates, HardwareModelKeepsFeasibleCandidates) {
  const cost::Tavix21CostModel hardware;
  const std::vector<TensorType> inputs = f16_inputs({64, 256}, {256, 64});
  const PipelineConfig config = PipelineConfig::create(8).with_planning_beam_width(4);
  const std::vector<OperatorCandidate> retained =
      parallel_reduction_candidates(panel_grid_seed(8), inputs, {64, 64}, config, hardware, true);
  ASSERT_FALSE(retained.empty());
  for (const OperatorCandidate& candidate : retained) {
    const OperatorRequirements requirements = candidate.requirements();
    // Rebuilds the operand types in the formats the candidate requires, so the price here is
    // computed the same way the search computed it.
    const OperandTypes planned = operands_in_required_formats(requirements, inputs, {64, 64});
    EXPECT_LT(hardware.operator_cycles(candidate.operator_, candidate.dispatch, requirements,
                                       planned.inputs, planned.output),
              cost::TAVIX21_INFEASIBLE_CYCLES);
  }
}

} // namespace
} // namespace tavix_codegen::mid
