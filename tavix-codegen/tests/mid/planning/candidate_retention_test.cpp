// Candidate objectives, compatibility classes and the precise retention built on them.
#include <gtest/gtest.h>

#include <vector>

#include "mid/planning/parallel_gemm_grid.hpp"
#include "mid/planning/precise_retention.hpp"
#include "planning_test_support.hpp"
#include "tavix_codegen/mid/planning/candidate_retention.hpp"
#include "tavix_codegen/mid/planning/candidates.hpp"

namespace tavix_codegen::mid {
namespace {

using enum MemoryClass;

TEST(OperatorCandidateObjective, DominatesNeedsNoWorseFieldAndADifference) {
  const OperatorCandidateObjective a{10, 100, 0, 100, 50, 8};
  const struct {
    OperatorCandidateObjective other;
    bool dominated;
  } cases[] = {
      {{12, 100, 0, 100, 50, 8}, true},
      // Equal sort keys, but a larger allocation.
      {{10, 100, 0, 100, 60, 8}, true},
      {{10, 100, 0, 100, 50, 9}, true},
      {{10, 100, 0, 100, 50, 8}, false},
      // Better in one field, worse in another.
      {{12, 100, 0, 100, 40, 8}, false},
      {{9, 100, 0, 100, 50, 8}, false},
  };
  for (const auto& [other, dominated] : cases)
    EXPECT_EQ(a.dominates(other), dominated)
        << other.cycles << " " << other.maximum_standard_allocation;
}

TEST(OperatorCandidateCompatibility, DispatchDecidesOrientationAndStaging) {
  const std::vector<OperatorCandidate> catalogue = operator_candidates_for_tile_count(4);

  const OperatorCandidateCompatibility pointwise =
      operator_candidate_compatibility(catalogue.back());
  EXPECT_FALSE(pointwise.orientation.has_value());
  EXPECT_FALSE(pointwise.reduction_staging.has_value());
  EXPECT_EQ(pointwise.inputs.size(), 3u);
  EXPECT_EQ(pointwise.inputs[0],
            (InputCompatibility{order_compatibility::RowMajor{}, Tavix21Standard,
                                LocalOperandStaging::Direct}));
  EXPECT_EQ(pointwise.output.axes, (std::vector<TensorAxis>{tensor_axis::FromEnd{3}}));

  const OperatorCandidate& seed = catalogue[0];
  const OperatorCandidateCompatibility stationary = operator_candidate_compatibility(seed);
  EXPECT_EQ(stationary.orientation, GemmOrientation::Normal);
  EXPECT_FALSE(stationary.reduction_staging.has_value());
  EXPECT_EQ(stationary.inputs,
            (std::vector<InputCompatibility>{{order_compatibility::Panel{PanelOrder::Left},
                                              Tavix21Standard, LocalOperandStaging::Direct},
                                             {order_compatibility::BlockMajorMatrix{},
                                              Tavix21Standard, LocalOperandStaging::Direct}}));
  EXPECT_EQ(stationary.output,
            (OutputCompatibility{order_compatibility::Panel{PanelOrder::Left},
                                 Tavix21Interleaved,
                                 {tensor_axis::FromEnd{1}, tensor_axis::FromEnd{2}}}));
  // The staged copy of the same product is another class.
  EXPECT_NE(operator_candidate_compatibility(catalogue[1]), stationary);

  const std::vector<TensorType> inputs{TensorType::create({64, 64}, precision::F16{}, {}),
                                       TensorType::create({64, 64}, precision::F16{}, {})};
  const auto problem = parallel_gemm_problem(seed, inputs, GemmOrientation::Swapped);
  ASSERT_TRUE(problem.has_value());
  const std::vector<OperatorCandidate> variants =
      parallel_gemm_variants(seed, *problem, ParallelGemmGrid{0, 0, 0, 0, 1, 2, 2}, false);
  ASSERT_EQ(variants.size(), 8u);
  const OperatorCandidateCompatibility reduced = operator_candidate_compatibility(variants[1]);
  EXPECT_EQ(reduced.orientation, GemmOrientation::Swapped);
  EXPECT_EQ(reduced.reduction_staging, ReductionStaging::Streamed);
  EXPECT_EQ(operator_candidate_compatibility(variants[0]).reduction_staging,
            ReductionStaging::Complete);
  // Staging and the stored operand's memory class make classes of their own ...
  EXPECT_EQ(operator_candidate_compatibility(variants[3]).inputs[0].local_staging,
            LocalOperandStaging::MatchRemote);
  EXPECT_NE(operator_candidate_compatibility(variants[3]), reduced);
  EXPECT_NE(operator_candidate_compatibility(variants[5]), reduced);
  EXPECT_EQ(operator_candidate_compatibility(variants[5]).inputs[0].memory_class,
            Tavix21Interleaved);
  // ... partition counts and block sizes do not.
  const std::vector<OperatorCandidate> other_grid =
      parallel_gemm_variants(seed, *problem, ParallelGemmGrid{0, 0, 0, 0, 2, 1, 4}, false);
  ASSERT_NE(other_grid[1], variants[1]);
  EXPECT_EQ(operator_candidate_compatibility(other_grid[1]), reduced);
}

// A candidate of class 0 (row-sharded) or 1 (panel), told apart by its tile count.
OperatorCandidate classed_candidate(int candidate_class, std::uint16_t tiles) {
  const Layout layout =
      candidate_class == 0 ? Layout::row_sharded(tiles) : Layout::panel_left_result(tiles);
  return format_preserving_unary_candidate(mid_operator::Gelu{},
                                           TensorFormat{precision::F16{}, layout});
}

struct Entry {
  int candidate_class;
  OperatorCandidateObjective objective;
};

// The positions in `entries` of the retained candidates, in result order.
std::vector<std::size_t> retained(const std::vector<Entry>& entries, std::uint64_t width) {
  std::vector<OperatorCandidate> candidates;
  std::vector<OperatorCandidateObjective> objectives;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    candidates.push_back(
        classed_candidate(entries[index].candidate_class, static_cast<std::uint16_t>(index + 1)));
    objectives.push_back(entries[index].objective);
  }
  std::vector<std::size_t> positions;
  for (const OperatorCandidate& kept :
       detail::retain_priced_candidates(candidates, objectives, width))
    positions.push_back(kept.output.format.layout.tiling.tile_count - 1u);
  return positions;
}

using Positions = std::vector<std::size_t>;

TEST(RetainPrecise, DominanceWithinAClass) {
  const OperatorCandidateObjective a{10, 100, 0, 100, 50, 8};
  const OperatorCandidateObjective slower{12, 100, 0, 100, 50, 8};
  EXPECT_EQ(retained({{0, a}, {0, slower}}, 8), Positions{0});
  EXPECT_EQ(retained({{0, slower}, {0, a}}, 8), Positions{1});
  // Equal sort keys, yet the smaller allocation dominates.
  const OperatorCandidateObjective larger_allocation{10, 100, 0, 100, 60, 8};
  EXPECT_EQ(retained({{0, larger_allocation}, {0, a}}, 8), Positions{1});
  // Equal objectives both stay; the narrowest selection keeps the earlier one.
  EXPECT_EQ(retained({{0, a}, {0, a}}, 8), (Positions{0, 1}));
  EXPECT_EQ(retained({{0, a}, {0, a}}, 1), Positions{0});
  // Another class is never removed by a dominating candidate.
  EXPECT_EQ(retained({{0, a}, {1, slower}}, 8), (Positions{0, 1}));
  EXPECT_EQ(retained({{1, slower}, {0, a}}, 8), (Positions{1, 0}));
}

TEST(RetainPrecise, SelectionByWidth) {
  // One class, five frontier entries trading cycles against memory.
  std::vector<Entry> one_class;
  for (const std::uint64_t cycles : {50u, 10u, 40u, 20u, 30u})
    one_class.push_back({0, {cycles, 100 - cycles, 0, 100 - cycles, 0, 0}});
  EXPECT_EQ(retained(one_class, 1), Positions{1});
  EXPECT_EQ(retained(one_class, 3), (Positions{1, 3, 4}));
  EXPECT_EQ(retained(one_class, 100), (Positions{1, 3, 4, 2, 0}));
  EXPECT_EQ(retained(one_class, 0), Positions{1});

  // Width 1 with two classes: the first entry of each, in sorted order, nothing else.
  std::vector<Entry> two_classes = one_class;
  two_classes.push_back({1, {35, 70, 0, 70, 0, 0}});
  two_classes.push_back({1, {25, 80, 0, 80, 0, 0}});
  EXPECT_EQ(retained(two_classes, 1), (Positions{1, 6}));
  EXPECT_EQ(retained(two_classes, 2), (Positions{1, 6}));
  EXPECT_EQ(retained(two_classes, 4), (Positions{1, 3, 6, 4}));
}

TEST(RetainPrecise, EqualSortKeysKeepFrontierOrder) {
  // Two classes' entries with equal (cycles, total, interleaved, exchange rows): the sort keeps
  // the order in which they entered the frontier.
  const OperatorCandidateObjective first{10, 60, 40, 100, 0, 0};
  const OperatorCandidateObjective second{10, 70, 40, 100, 0, 0};
  const OperatorCandidateObjective cheaper{5, 90, 90, 180, 0, 0};
  EXPECT_EQ(retained({{1, first}, {0, second}, {1, cheaper}}, 8), (Positions{2, 0, 1}));
  EXPECT_EQ(retained({{0, second}, {1, first}, {1, cheaper}}, 8), (Positions{2, 0, 1}));
}

TEST(RetainPrecise, EmptyFamily) {
  EXPECT_TRUE(detail::retain_priced_candidates({}, {}, 4).empty());
}

TEST(RetainPrecise, PricesEveryCandidateOnceThroughTheModel) {
  testing::CountingCostModel costs;
  const std::vector<TensorType> inputs{
      TensorType::create({64, 64}, precision::F16{}, Layout::row_sharded(1))};
  EXPECT_TRUE(retain_precise_operator_candidates({}, inputs, {64, 64}, costs, 4).empty());
  EXPECT_EQ(costs.operator_calls, 0u);
  EXPECT_EQ(costs.footprint_calls, 0u);

  // More tiles cost more cycles here but hold less per tile, so all three stay on the frontier.
  costs.price = [](const OperatorDispatch&, const OperatorRequirements& requirements) {
    return std::uint64_t{requirements.output.format.layout.tiling.tile_count};
  };
  const std::vector<OperatorCandidate> candidates{classed_candidate(0, 4), classed_candidate(0, 1),
                                                  classed_candidate(0, 2)};
  const std::vector<OperatorCandidate> kept =
      retain_precise_operator_candidates(candidates, inputs, {64, 64}, costs, 2);
  EXPECT_EQ(costs.operator_calls, 3u);
  EXPECT_EQ(costs.footprint_calls, 3u);
  EXPECT_EQ(kept, (std::vector{candidates[1], candidates[2]}));
}

} // namespace
} // namespace tavix_codegen::mid
