// Candidate objectives, compatibility classes and the precise retention built on them.
#include <gtest/gtest.h>

#include <vector>

#include "mid/parallel_gemm_grid.hpp"
#include "tavix_codegen/mid/candidate_retention.hpp"
#include "tavix_codegen/mid/candidates.hpp"

namespace tavix_codegen::mid {
namespace {

using enum MemoryClass;

// a.dominates(other) holds only when other is no better than a in every field and worse in at
// least one. So cycles 12 against 10, with the rest equal, is dominated. An identical objective is
// not dominated. A mix of better and worse fields is not dominated either way.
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
  // The message prints cycles and the fifth field, since those are the two fields the mixed case
  // trades against each other.
  for (const auto& [other, dominated] : cases)
    EXPECT_EQ(a.dominates(other), dominated)
        << other.cycles << " " << other.maximum_standard_allocation;
}

TEST(OperatorCandidateCompatibility, DispatchDecidesOrientationAndStaging) {
  // Catalogue for four tiles: its first entry is the product used as the seed below, and its last
  // entry is the pointwise operator.
  const std::vector<OperatorCandidate> catalogue = operator_candidates_for_tile_count(4);

  // A pointwise dispatch has no product orientation and no reduction staging. It still records one
  // compatibility for each of its three inputs and the output axes it tiles.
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
  // The seed is the stationary product. It takes a Left panel and a block-major matrix directly
  // from standard memory, and it writes a Left panel into interleaved memory over the last two
  // axes.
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

  // Two 64 x 64 F16 operands, enough to build a product problem in the Swapped orientation.
  const std::vector<TensorType> inputs{TensorType::create({64, 64}, precision::F16{}, {}),
                                       TensorType::create({64, 64}, precision::F16{}, {})};
  const auto problem = parallel_gemm_problem(seed, inputs, GemmOrientation::Swapped);
  ASSERT_TRUE(problem.has_value());
  // With this grid, expansion yields eight variants. Indexes 0, 1, 3 and 5 are read below, each as
  // a different staging or memory choice.
  const std::vector<OperatorCandidate> variants =
      parallel_gemm_variants(seed, *problem, ParallelGemmGrid{0, 0, 0, 0, 1, 2, 2}, false);
  ASSERT_EQ(variants.size(), 8u);
  // The variant's class carries the problem's Swapped orientation and a Streamed reduction.
  // Variant 0 differs from it only by a Complete reduction.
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
  // The candidates must really differ first, or the equal classes below would prove nothing.
  ASSERT_NE(other_grid[1], variants[1]);
  EXPECT_EQ(operator_candidate_compatibility(other_grid[1]), reduced);
}

} // namespace
} // namespace tavix_codegen::mid
