// The pipeline configuration's defaults and setters, and the active tile counts it draws its
// candidates from.
#include <gtest/gtest.h>

#include <ranges>
#include <vector>

#include "tavix_codegen/mid/planning/candidates.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"

namespace tavix_codegen::mid {
namespace {

using graph::TensorShape;
using graph::ValueId;

// Pins every default of create, so changing a default breaks this test visibly instead of silently
// shifting planning.
TEST(PipelineConfig, CreateSetsTheDefaults) {
  const PipelineConfig config = PipelineConfig::create(4);
  EXPECT_EQ(config.target, HardwareTarget::Tavix21);
  EXPECT_EQ(config.tile_count, 4);
  EXPECT_TRUE(config.inputs.empty());
  EXPECT_TRUE(config.automatic_inputs.empty());
  // The candidate list is derived from the tile count passed to create.
  EXPECT_EQ(config.operator_candidates, default_operator_candidates(4));
  EXPECT_TRUE(config.shape_aware_active_tile_counts);
  EXPECT_EQ(config.planning_beam_width, 64u);
  EXPECT_EQ(config.standard_memory_reservation_bytes, 49152u);
  EXPECT_EQ(config.tile_memory_budget_bytes, 588064u);
  EXPECT_EQ(config.scheduling, SchedulingPolicy::OperatorPlans);
  EXPECT_FALSE(config.profiling.enabled);
  EXPECT_FALSE(config.diagnostic_checkpoints);
  EXPECT_FALSE(config.exchange_diagnostics);
  EXPECT_EQ(config.conversion_streaming, ConversionStreamingPolicy::WhenRequired);
}

TEST(PipelineConfig, BeamWidthIsAtLeastOne) {
  // Zero is clamped up to the minimum of 1. Any width of 1 or more is kept as given.
  EXPECT_EQ(PipelineConfig::create(1).with_planning_beam_width(0).planning_beam_width, 1u);
  EXPECT_EQ(PipelineConfig::create(1).with_planning_beam_width(5).planning_beam_width, 5u);
}

// Setting a value in one input map removes it from the other, so the map written last wins.
// Writing the same map twice replaces the entry rather than adding a second one.
TEST(PipelineConfig, AnInputIsInTheMapSetLast) {
  const ValueId value{3};
  const TensorFormat rows{precision::F16{}, Layout::row_sharded(2)};
  const TensorFormat panel{precision::F16{}, Layout::panel_left(64, 2)};
  const PipelineConfig base = PipelineConfig::create(2);

  // An explicit row-sharded format followed by an automatic F16 precision leaves only the
  // automatic entry.
  const PipelineConfig automatic_last =
      base.with_input(value, rows).with_automatic_input(value, precision::F16{});
  EXPECT_FALSE(automatic_last.inputs.contains(value));
  EXPECT_EQ(automatic_last.automatic_inputs.at(value), Precision{precision::F16{}});

  const PipelineConfig explicit_last =
      base.with_automatic_input(value, precision::F32{}).with_input(value, rows);
  EXPECT_FALSE(explicit_last.automatic_inputs.contains(value));
  EXPECT_EQ(explicit_last.inputs.at(value), rows);

  // The second format replaces the first, leaving one entry.
  const PipelineConfig replaced = base.with_input(value, rows).with_input(value, panel);
  EXPECT_EQ(replaced.inputs.size(), 1u);
  EXPECT_EQ(replaced.inputs.at(value), panel);
  // The setters leave the record they were called on alone.
  EXPECT_TRUE(base.inputs.empty());
}

// Explicit counts replace the candidate list and turn shape-aware counts off, while tile_count
// stays at 4.
TEST(PipelineConfig, ActiveTileCountsReplaceTheCandidates) {
  const PipelineConfig base = PipelineConfig::create(4);
  // A zero count, a count above the four tiles, and an empty list each produce no candidates.
  for (const std::vector<std::uint16_t>& unusable :
       {std::vector<std::uint16_t>{0}, std::vector<std::uint16_t>{5},
        std::vector<std::uint16_t>{}}) {
    const PipelineConfig config = base.with_active_tile_counts(unusable);
    // The streamed size identifies which of the three cases failed.
    EXPECT_TRUE(config.operator_candidates.empty()) << unusable.size();
    EXPECT_FALSE(config.shape_aware_active_tile_counts);
  }

  const PipelineConfig config = base.with_active_tile_counts({2});
  EXPECT_EQ(config.operator_candidates, operator_candidates_for_tile_count(2));
  EXPECT_FALSE(config.shape_aware_active_tile_counts);
  EXPECT_EQ(config.tile_count, 4);

  // Only adjacent repeats merge, so a count given again later repeats its block.
  const std::vector<std::uint16_t> repeated{2, 0, 4, 2};
  // Tracing {2, 0, 4, 2}: 0 adds nothing, and the final 2 is not next to the first 2. The result
  // is therefore the block for 2, then 4, then 2 again.
  const auto of_two = operator_candidates_for_tile_count(2);
  const auto of_four = operator_candidates_for_tile_count(4);
  std::vector<OperatorCandidate> expected = of_two;
  expected.insert(expected.end(), of_four.begin(), of_four.end());
  expected.insert(expected.end(), of_two.begin(), of_two.end());
  EXPECT_EQ(base.with_active_tile_counts(repeated).operator_candidates, expected);
}

// Each list is the capacity itself, then every power of two strictly below it, in descending
// order. 6 gives 6, 4, 2, 1. 8 is itself a power of two and is not repeated. 40000 next drops to
// 32768. Capacity 0 gives just {0}.
TEST(CandidateActiveTileCounts, CapacityThenPowersOfTwoBelow) {
  const struct {
    std::uint16_t capacity;
    std::vector<std::uint16_t> counts;
  } cases[] = {
      {0, {0}},
      {1, {1}},
      {6, {6, 4, 2, 1}},
      {8, {8, 4, 2, 1}},
      {65535, {65535, 32768, 16384, 8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
      {40000, {40000, 32768, 16384, 8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
  };
  for (const auto& [capacity, counts] : cases)
    EXPECT_EQ(candidate_active_tile_counts(capacity), counts) << capacity;
}

TEST(ShapeAwareActiveTileCounts, LargestMultiplesInTheUpperHalf) {
  const std::vector<TensorShape> example{{3, 7}, {5}};
  // With capacity 10, dimension 3 gives 9 and 7 gives 7. Dimension 5 divides 10 and contributes
  // nothing.
  EXPECT_EQ(shape_aware_active_tile_counts(10, example), (std::vector<std::uint16_t>{9, 7}));
  const std::vector<TensorShape> dividing{{16, 8, 1}};
  // Every dimension here divides 16, so no count is produced.
  EXPECT_TRUE(shape_aware_active_tile_counts(16, dividing).empty());
  const std::vector<TensorShape> anything{{3, 7, 2, 100000}};
  // With capacity 1, no dimension yields a count.
  EXPECT_TRUE(shape_aware_active_tile_counts(1, anything).empty());
  // 70000 does not fit u16 and is ignored, repeats are dropped, the result is descending.
  const std::vector<TensorShape> mixed{{70000, 7}, {5, 7}, {9}};
  // With capacity 12, 5 gives 10, 9 gives 9, 7 gives 7 (the duplicate 7 appears once), and 70000
  // is dropped.
  EXPECT_EQ(shape_aware_active_tile_counts(12, mixed), (std::vector<std::uint16_t>{10, 9, 7}));
  // Any range of shapes will do, references to shapes held elsewhere included.
  const std::vector<const TensorShape*> pointers{&example[0], &example[1]};
  // A transform view that yields references must give the same result as the vector of shapes.
  auto referenced =
      pointers |
      std::views::transform([](const TensorShape* shape) -> const TensorShape& { return *shape; });
  EXPECT_EQ(shape_aware_active_tile_counts(10, referenced), (std::vector<std::uint16_t>{9, 7}));
}

} // namespace
} // namespace tavix_codegen::mid
