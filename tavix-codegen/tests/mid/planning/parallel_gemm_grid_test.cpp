// The parallel-reduction grid search before pricing: eligibility, grid proxies, the proxy
// frontier, the variants of a frontier grid, and the two layout adjusters.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "mid/planning/parallel_gemm_grid.hpp"
#include "planning_test_support.hpp"
#include "tavix_codegen/mid/plan_contract.hpp"
#include "tavix_codegen/mid/planning/candidates.hpp"
#include "tavix_codegen/mid/planning/parallel_gemm.hpp"
#include "tavix_platform/case_rng.hpp"

namespace tavix_codegen::mid {
namespace {

using testing::f16_inputs;
using testing::panel_grid_seed;
using enum MemoryClass;
using graph::TensorShape;
using tensor_axis::FromEnd;

// Wraps parallel_gemm_problem for inputs the test expects to be eligible. A missing problem
// records a non-fatal failure, and the default-constructed fallback lets the test continue instead
// of throwing from value().
ParallelGemmProblem problem_of(const OperatorCandidate& candidate,
                               const std::vector<TensorType>& inputs,
                               GemmOrientation orientation = GemmOrientation::Normal) {
  const auto problem = parallel_gemm_problem(candidate, inputs, orientation);
  EXPECT_TRUE(problem.has_value());
  return problem.value_or(ParallelGemmProblem{});
}

// (r, c, i)
using Partitions = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>;

// Projects grids to (row, column, inner) partition tuples in their given order. Comparisons then
// check frontier membership and order without the proxy numbers.
std::vector<Partitions> partitions_of(const std::vector<ParallelGemmGrid>& grids) {
  std::vector<Partitions> result;
  for (const ParallelGemmGrid& grid : grids)
    result.emplace_back(grid.row_partitions, grid.column_partitions, grid.inner_partitions);
  return result;
}

// Arguments follow ParallelGemmGrid's aggregate order: the four proxies (compute, communication,
// temporary bytes, idle tiles), then r, c and i.
ParallelGemmGrid grid(std::uint64_t compute, std::uint64_t communication, std::uint64_t temporary,
                      std::uint64_t idle, std::uint16_t r, std::uint16_t c, std::uint16_t i) {
  return ParallelGemmGrid{compute, communication, temporary, idle, r, c, i};
}

// Both std::get calls throw std::bad_variant_access unless the candidate dispatches as a blocked
// GEMM with a parallel-reduction distribution.
const gemm_distribution::ParallelReduction& distribution_of(const OperatorCandidate& candidate) {
  return std::get<gemm_distribution::ParallelReduction>(
      std::get<operator_dispatch::BlockedGemm>(candidate.dispatch).distribution);
}

// A 64 × 64 by 64 × 64 F16 product on 8 tiles. The 64 inner elements make 4 inner groups, so i = 2
// and i = 4 are the usable inner counts.
TEST(ParallelGemmGrids, SquareProductOnEightTiles) {
  const ParallelGemmProblem problem =
      problem_of(panel_grid_seed(8), f16_inputs({64, 64}, {64, 64}));
  // Grids come grouped by inner count, with falling row count inside each group. Only (1, 3, 2)
  // leaves tiles idle: 8 − 6 = 2.
  const std::vector<ParallelGemmGrid> grids = parallel_gemm_grids(problem);
  // i = 3 leaves its last inner partition without a group.
  EXPECT_EQ(grids,
            (std::vector{grid(1792, 104, 8192, 0, 4, 1, 2), grid(1152, 132, 8192, 0, 2, 2, 2),
                         grid(1664, 260, 16384, 2, 1, 3, 2), grid(832, 194, 8192, 0, 1, 4, 2),
                         grid(1152, 420, 16384, 0, 2, 1, 4), grid(832, 450, 16384, 0, 1, 2, 4)}));
  // (1, 4, 2) dominates (1, 3, 2).
  const std::vector<ParallelGemmGrid> frontier = parallel_gemm_proxy_frontier(grids);
  // The frontier is sorted by compute, then communication: 832/194 before 832/450, then 1152/132
  // before 1152/420, then 1792.
  EXPECT_EQ(partitions_of(frontier),
            (std::vector<Partitions>{{1, 4, 2}, {1, 2, 4}, {2, 2, 2}, {2, 1, 4}, {4, 1, 2}}));

  // Only (2, 2, 2) has a rows-fast result grid; M is even, so nothing is padded.
  std::vector<std::size_t> counts;
  // Each grid gets 2 memory classes × 2 reduction stagings = 4 variants. (2, 2, 2) doubles that
  // with its second grid order.
  for (const ParallelGemmGrid& kept : frontier)
    counts.push_back(parallel_gemm_variants(panel_grid_seed(8), problem, kept, false).size());
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 8, 4, 4}));
}

TEST(ParallelGemmGrids, F32OutputOnFourTiles) {
  // On 4 tiles with 4 inner groups the only grids are (2, 1, 2), (1, 2, 2) and (1, 1, 4). Each
  // uses all 4 tiles, so every idle count is 0.
  OperatorCandidate candidate = panel_grid_seed(4);
  candidate.output.format.precision = precision::F32{};
  const ParallelGemmProblem problem = problem_of(candidate, f16_inputs({64, 64}, {64, 64}));
  const std::vector<ParallelGemmGrid> grids = parallel_gemm_grids(problem);
  EXPECT_EQ(grids,
            (std::vector{grid(2304, 200, 32768, 0, 2, 1, 2), grid(1664, 260, 32768, 0, 1, 2, 2),
                         grid(1664, 836, 65536, 0, 1, 1, 4)}));
  // Nothing is dominated, because (1, 1, 4) is compared only against grids with 4 inner
  // partitions. The list is again ordered by compute, then communication.
  EXPECT_EQ(partitions_of(parallel_gemm_proxy_frontier(grids)),
            (std::vector<Partitions>{{1, 2, 2}, {1, 1, 4}, {2, 1, 2}}));
}

TEST(ParallelGemmGrids, FrontierOnlyComparesGridsOfOneInnerCount) {
  // The second grid is better in every proxy but has another inner-partition count.
  const std::vector<ParallelGemmGrid> grids{grid(10, 10, 10, 1, 1, 1, 2), grid(5, 5, 5, 0, 1, 1, 3),
                                            grid(4, 5, 5, 0, 1, 2, 3), grid(4, 5, 5, 0, 2, 1, 3)};
  // Equal proxies do not dominate each other; the sort then falls back to the partitions.
  EXPECT_EQ(partitions_of(parallel_gemm_proxy_frontier(grids)),
            (std::vector<Partitions>{{1, 2, 3}, {2, 1, 3}, {1, 1, 2}}));
}

// 64 tiles keep the tile count from limiting anything, so only the inner length bounds i. Inner
// groups are 16-element blocks rounded up: 16 → 1, 17 and 32 → 2, 80 → 5.
TEST(ParallelGemmGrids, InnerPartitionCounts) {
  const struct {
    std::uint32_t inner;
    std::vector<std::uint16_t> inner_partitions;
  } cases[] = {
      // One inner group: nothing to reduce.
      {16, {}},
      {17, {2}},
      {32, {2}},
      // Five groups: i = 4 gives 2 groups each and leaves the last partition empty.
      {80, {2, 3, 5}},
  };
  for (const auto& [inner, expected] : cases) {
    const ParallelGemmProblem problem =
        problem_of(panel_grid_seed(64), f16_inputs({64, inner}, {inner, 64}));
    std::vector<std::uint16_t> found;
    // Collapses runs of equal inner counts. This relies on parallel_gemm_grids returning grids
    // grouped by inner partitions.
    for (const ParallelGemmGrid& admitted : parallel_gemm_grids(problem))
      if (found.empty() || found.back() != admitted.inner_partitions)
        found.push_back(admitted.inner_partitions);
    EXPECT_EQ(found, expected) << inner;
  }
}

// problem_of expects a problem for each shape, so only the grid search comes back empty, in both
// orientations. With 1 tile there is no room for two inner partitions.
TEST(ParallelGemmGrids, NoGridForDegenerateProblems) {
  const struct {
    std::uint16_t tiles;
    TensorShape left;
    TensorShape right;
  } cases[] = {
      {1, {64, 64}, {64, 64}},
      {8, {0, 64}, {64, 64}},
      {8, {64, 64}, {64, 0}},
  };
  for (const auto& [tiles, left, right] : cases)
    for (const GemmOrientation orientation : {GemmOrientation::Normal, GemmOrientation::Swapped})
      EXPECT_TRUE(parallel_gemm_grids(
                      problem_of(panel_grid_seed(tiles), f16_inputs(left, right), orientation))
                      .empty())
          << tiles;
}

// The product has 256 / 16 = 16 inner groups and 4 column groups, so many r × c × i products
// exist. Only those using at least 4 of the 7 tiles are admitted.
TEST(ParallelGemmGrids, EveryGridUsesAtLeastHalfTheTiles) {
  const ParallelGemmProblem problem =
      problem_of(panel_grid_seed(7), f16_inputs({64, 256}, {256, 64}));
  const std::vector<ParallelGemmGrid> grids = parallel_gemm_grids(problem);
  ASSERT_FALSE(grids.empty());
  for (const ParallelGemmGrid& admitted : grids) {
    const auto used =
        admitted.row_partitions * admitted.column_partitions * admitted.inner_partitions;
    EXPECT_GE(used, 4);
    // idle_tiles must equal 7 − used. This also rules out grids over 7 tiles, since the unsigned
    // difference would wrap and not match.
    EXPECT_EQ(admitted.idle_tiles, 7u - static_cast<std::uint64_t>(used));
  }
}

TEST(ParallelGemmGrids, MemoryBoundsAreInclusive) {
  // One grid of one row, one column group and one inner group per partition, so every proxy
  // term is one 16-element block times the element sizes set here.
  ParallelGemmProblem problem{.orientation = GemmOrientation::Normal,
                              .inner = 32,
                              .normal_rows = 1,
                              .rows = 1,
                              .columns = 16,
                              .outer_rows = 1,
                              .tile_count = 2,
                              .column_groups = 1,
                              .inner_groups = 2,
                              .left_element_bytes = 1,
                              .right_element_bytes = 1,
                              .output_element_bytes = 1};
  // Temporary bytes: left 16 x 36737 + right 256 + partial 16 = 588064.
  problem.left_element_bytes = 36737;
  // A left element size of 36737 still fits, and the grid is admitted with exactly 588064
  // temporary bytes.
  ASSERT_EQ(parallel_gemm_grids(problem).size(), 1u);
  EXPECT_EQ(parallel_gemm_grids(problem)[0].temporary_bytes, 588064u);
  // One more byte per left element adds 16 bytes, for 588080, and the grid is rejected. The bound
  // therefore admits 588064 and lies below 588080.
  problem.left_element_bytes = 36738;
  EXPECT_TRUE(parallel_gemm_grids(problem).empty());

  // Partial 16 x 16 plus right 256 x 1663 = 425984.
  problem.left_element_bytes = 1;
  problem.right_element_bytes = 1663;
  problem.output_element_bytes = 16;
  EXPECT_EQ(parallel_gemm_grids(problem).size(), 1u);
  // With 17 output bytes the temporary total is 16 + 425728 + 272 = 426016, still under 588064.
  // This rejection therefore comes from a separate bound on partial plus right bytes, which admits
  // 425984 and rejects 426000.
  problem.output_element_bytes = 17;
  EXPECT_TRUE(parallel_gemm_grids(problem).empty());
}

// Each labelled candidate breaks one eligibility condition and must be refused in both
// orientations.
TEST(ParallelGemmProblem, IneligibleCandidatesAndInputs) {
  const std::vector<TensorType> inputs = f16_inputs({64, 64}, {64, 64});
  std::vector<std::pair<const char*, OperatorCandidate>> candidates;

  OperatorCandidate reduced = panel_grid_seed(8);
  // A candidate whose distribution is already a parallel reduction is refused.
  std::get<operator_dispatch::BlockedGemm>(reduced.dispatch).distribution =
      gemm_distribution::ParallelReduction{1, 4, 2, 1, 1, ReductionStaging::Complete};
  candidates.emplace_back("parallel reduction", reduced);
  candidates.emplace_back(
      "128 output columns",
      panel_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 128,
                                         PanelGridShape{8, 1, 8, GridOrder::ColumnsFast},
                                         PanelWeightPlacement::resident(Tavix21Standard)));
  candidates.emplace_back(
      "F32", panel_grid_gemm_operator_candidate(precision::F32{}, 64, 32, 64,
                                                PanelGridShape{8, 1, 8, GridOrder::ColumnsFast},
                                                PanelWeightPlacement::resident(Tavix21Standard)));
  // Only the operator's multiply precision changes to F8E4M3. The operand formats stay F16, yet
  // the candidate is still refused.
  OperatorCandidate f8 = panel_grid_seed(8);
  std::get<mid_operator::Gemm>(f8.operator_).multiply = precision::F8E4M3{0};
  candidates.emplace_back("F8E4M3", f8);
  // Rows over the tiles: the output has one column partition, not eight.
  candidates.emplace_back("row sharded",
                          panel_gemm_operator_candidate(precision::F16{}, 64, 16, 64, 8));
  candidates.emplace_back(
      "interleaved weights",
      panel_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 64,
                                         PanelGridShape{8, 1, 8, GridOrder::ColumnsFast},
                                         PanelWeightPlacement::resident(Tavix21Interleaved)));
  // MatchRemote staging on input 1 is refused. The accepted variants keep Direct there, as
  // NormalGridLayoutsAndDispatch checks.
  OperatorCandidate staged = panel_grid_seed(8);
  staged.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
  candidates.emplace_back("staged weights", staged);
  // back() takes the last catalogue entry, which FourTilesInOrder shows to be flash attention for
  // 4 tiles.
  candidates.emplace_back("attention", operator_candidates_for_tile_count(8).back());

  for (const auto& [name, candidate] : candidates)
    for (const GemmOrientation orientation : {GemmOrientation::Normal, GemmOrientation::Swapped})
      EXPECT_FALSE(parallel_gemm_problem(candidate, inputs, orientation).has_value()) << name;

  // The remaining cases break the inputs instead of the candidate: a third input, a
  // one-dimensional right operand, or too many columns.
  std::vector<TensorType> three = inputs;
  three.push_back(inputs[0]);
  std::vector<TensorType> vector_input = inputs;
  vector_input[1].shape = TensorShape{64};
  // 65536 columns are 4096 groups, but 1048576 do not fit u16 groups.
  std::vector<TensorType> too_wide = f16_inputs({64, 64}, {64, 1048576});
  // 1048576 / 16 = 65536 column groups, one more than 65535, the largest u16. The 65536-column
  // case below needs only 4096.
  for (const std::vector<TensorType>* shapes : {&three, &vector_input, &too_wide})
    EXPECT_FALSE(
        parallel_gemm_problem(panel_grid_seed(8), *shapes, GemmOrientation::Normal).has_value());
  EXPECT_TRUE(parallel_gemm_problem(panel_grid_seed(8), f16_inputs({64, 64}, {64, 65536}),
                                    GemmOrientation::Normal)
                  .has_value());
}

TEST(ParallelGemmProblem, DimensionsPerOrientation) {
  // The leading 3 × 5 fold into 15 outer rows. Rows are 40, inner is 96 (6 groups of 16) and
  // columns are 200, which give ceil(200 / 16) = 13 column groups.
  const std::vector<TensorType> inputs = f16_inputs({3, 5, 40, 96}, {96, 200});
  const ParallelGemmProblem normal =
      problem_of(panel_grid_seed(8), inputs, GemmOrientation::Normal);
  EXPECT_EQ(std::tie(normal.inner, normal.rows, normal.columns, normal.outer_rows,
                     normal.column_groups, normal.inner_groups, normal.tile_count),
            std::make_tuple(96u, 40u, 200u, std::uint64_t{15}, std::uint16_t{13}, std::uint16_t{6},
                            std::uint16_t{8}));
  // Swapped exchanges rows and columns: 200 rows, 40 columns and ceil(40 / 16) = 3 column groups.
  // normal_rows keeps the normal orientation's 40.
  const ParallelGemmProblem swapped =
      problem_of(panel_grid_seed(8), inputs, GemmOrientation::Swapped);
  EXPECT_EQ(std::tie(swapped.rows, swapped.columns, swapped.normal_rows, swapped.column_groups),
            std::make_tuple(200u, 40u, 40u, std::uint16_t{3}));
}

TEST(ParallelGemmVariants, NormalGridLayoutsAndDispatch) {
  const OperatorCandidate candidate = panel_grid_seed(8);
  const ParallelGemmProblem problem = problem_of(candidate, f16_inputs({64, 64}, {64, 64}));
  const ParallelGemmGrid two_by_two = grid(1152, 132, 8192, 0, 2, 2, 2);
  // In the 8-tile square case, (2, 2, 2) is the grid with two grid orders. That gives 2 memory
  // classes × 2 orders × 2 reduction stagings = 8 variants.
  const std::vector<OperatorCandidate> variants =
      parallel_gemm_variants(candidate, problem, two_by_two, false);
  ASSERT_EQ(variants.size(), 8u);

  // Memory class outermost, then grid order, then reduction staging.
  using Shape = std::tuple<MemoryClass, GemmWeightLoad, GridOrder, ReductionStaging>;
  std::vector<Shape> shapes;
  for (const OperatorCandidate& variant : variants) {
    // Grid order is read back from the output's second tiling axis. A tile stride of 1 counts as
    // rows-fast; any other value, including none, counts as columns-fast.
    const auto& kernel = std::get<tile_kernel_spec::Gemm>(
        std::get<operator_dispatch::BlockedGemm>(variant.dispatch).initialize);
    const AxisTiling& output_rows = variant.output.format.layout.tiling.axes.at(1);
    shapes.emplace_back(variant.inputs[1].format.layout.memory_class, kernel.weights,
                        output_rows.tile_stride == std::uint16_t{1} ? GridOrder::RowsFast
                                                                    : GridOrder::ColumnsFast,
                        distribution_of(variant).reduction_staging);
  }
  using enum GridOrder;
  using enum ReductionStaging;
  const auto standard = GemmWeightLoad::Standard;
  const auto interleaved = GemmWeightLoad::Interleaved;
  EXPECT_EQ(shapes, (std::vector<Shape>{{Tavix21Standard, standard, ColumnsFast, Complete},
                                        {Tavix21Standard, standard, ColumnsFast, Streamed},
                                        {Tavix21Standard, standard, RowsFast, Complete},
                                        {Tavix21Standard, standard, RowsFast, Streamed},
                                        {Tavix21Interleaved, interleaved, ColumnsFast, Complete},
                                        {Tavix21Interleaved, interleaved, ColumnsFast, Streamed},
                                        {Tavix21Interleaved, interleaved, RowsFast, Complete},
                                        {Tavix21Interleaved, interleaved, RowsFast, Streamed}}));

  // Two inner groups per partition and two column groups per column partition.
  const OperatorCandidate& first = variants[0];
  // 64 inner elements over 2 inner partitions and 64 columns over 2 column partitions give an
  // inner block and an output column block of 32 each.
  EXPECT_EQ(first.inputs[0].format.layout, Layout::panel_left_parallel_grid(32, 8, 2, 2, 2));
  // The expected layouts apply the same column balancing as the search. In the normal orientation
  // it acts on the last axis.
  Layout weights = Layout::block_major_matrix_storage(32, 32, 2, 2, 1, Tavix21Standard);
  balance_parallel_gemm_columns(weights, FromEnd{1});
  EXPECT_EQ(first.inputs[1].format.layout, weights);
  Layout output = Layout::panel_left_result_grid(32, 4, 2, 2, ColumnsFast);
  balance_parallel_gemm_columns(output, FromEnd{1});
  EXPECT_EQ(first.output.format.layout, output);

  const auto& dispatch = std::get<operator_dispatch::BlockedGemm>(first.dispatch);
  EXPECT_EQ(dispatch.inner_block, 32u);
  EXPECT_EQ(dispatch.output_column_block, 32u);
  EXPECT_EQ(dispatch.orientation, GemmOrientation::Normal);
  EXPECT_EQ(distribution_of(first),
            (gemm_distribution::ParallelReduction{2, 2, 2, 1, 1, Complete}));
  // The Accumulate kernel carries the same 32 × 32 blocks as the dispatch.
  const auto& accumulate = std::get<tile_kernel_spec::Gemm>(dispatch.accumulate);
  EXPECT_EQ(accumulate.mode, GemmKernelMode::Accumulate);
  EXPECT_EQ(std::tie(accumulate.inner_block, accumulate.output_columns), std::make_tuple(32u, 32u));

  // Everything else is the seed's.
  for (const OperatorCandidate& variant : variants) {
    EXPECT_EQ(variant.operator_, candidate.operator_);
    EXPECT_EQ(variant.memory_relations, candidate.memory_relations);
    EXPECT_EQ(variant.inputs[0].access_tail_bytes, 16u);
    EXPECT_EQ(variant.inputs[0].materialization, OperandMaterialization::DispatchSlices);
    EXPECT_EQ(variant.inputs[1].local_staging, LocalOperandStaging::Direct);
    EXPECT_EQ(variant.output.alignment, candidate.output.alignment);
  }
}

TEST(ParallelGemmVariants, SwappedStoresTheLeftInputOncePerRowPartition) {
  const OperatorCandidate candidate = panel_grid_seed(8);
  const ParallelGemmProblem problem =
      problem_of(candidate, f16_inputs({64, 64}, {64, 64}), GemmOrientation::Swapped);
  const std::vector<OperatorCandidate> variants =
      parallel_gemm_variants(candidate, problem, grid(0, 0, 0, 0, 2, 2, 2), false);
  // Swapped doubles the count to 16, because the stored left input now also comes in both Direct
  // and MatchRemote staging.
  ASSERT_EQ(variants.size(), 16u);
  for (std::size_t index = 0; index < variants.size(); ++index) {
    const OperatorCandidate& variant = variants[index];
    // Direct, Direct, MatchRemote, MatchRemote, ... with Complete and Streamed within each.
    EXPECT_EQ(variant.inputs[0].local_staging,
              index % 4 < 2 ? LocalOperandStaging::Direct : LocalOperandStaging::MatchRemote)
        << index;
    // The stored left input keeps 2 replicas. In this (2, 2, 2) grid every partition count is 2.
    EXPECT_EQ(variant.inputs[0].format.layout.tiling.replicas, 2) << index;
    // The operand roles swap. The left input is required complete, the right one in dispatch
    // slices, and the distinct-elements relation moves to input 1.
    EXPECT_EQ(variant.inputs[0].materialization, OperandMaterialization::Complete);
    EXPECT_EQ(variant.inputs[1].materialization, OperandMaterialization::DispatchSlices);
    EXPECT_EQ(variant.memory_relations,
              (std::vector<MemoryRelation>{memory_relation::DistinctElements{
                  {memory_operand::Output{}, memory_operand::Input{1}}}}));
    EXPECT_EQ(std::get<operator_dispatch::BlockedGemm>(variant.dispatch).orientation,
              GemmOrientation::Swapped);
  }
  Layout stored = Layout::transposed_block_major_matrix_storage(32, 32, 2, 2, 2, Tavix21Standard);
  // In the swapped orientation, balancing acts on the second-from-last axis rather than the last.
  balance_parallel_gemm_columns(stored, FromEnd{2});
  EXPECT_EQ(variants[0].inputs[0].format.layout, stored);
  EXPECT_EQ(variants[0].inputs[1].format.layout,
            Layout::panel_transposed_left_parallel_grid(32, 8, 2, 2, 2));
  Layout output = Layout::panel_transposed_left_result_grid(32, 4, 2, 2, GridOrder::ColumnsFast);
  balance_parallel_gemm_columns(output, FromEnd{2});
  EXPECT_EQ(variants[0].output.format.layout, output);
}

TEST(ParallelGemmVariants, OddRowsAddPaddedCopiesForNormalOnly) {
  const OperatorCandidate candidate = panel_grid_seed(8);
  // 63 rows is odd, so the normal orientation adds copies whose left rows are zero-padded in
  // pairs.
  const std::vector<TensorType> inputs = f16_inputs({63, 64}, {64, 64});
  const ParallelGemmGrid four_rows = grid(0, 0, 0, 0, 4, 1, 2);
  const std::vector<OperatorCandidate> normal =
      parallel_gemm_variants(candidate, problem_of(candidate, inputs), four_rows, false);
  // Per memory class: the plain result, then its padded copy, each with both stagings.
  ASSERT_EQ(normal.size(), 8u);
  // Each padded variant sits two places after the plain variant it copies, so index − 2 is its
  // reference.
  for (const std::size_t padded : {2u, 3u, 6u, 7u}) {
    const AxisTiling& left_rows = normal[padded].inputs[0].format.layout.tiling.axes.at(1);
    EXPECT_EQ(left_rows.axis, TensorAxis{FromEnd{2}});
    EXPECT_EQ(std::tie(left_rows.block_size, left_rows.padding_multiple, left_rows.padding),
              std::make_tuple(2u, 2u, Padding::Zero))
        << padded;
    // The padded output must equal the plain output passed through the row padder. The weight
    // operand must stay identical.
    Layout output = normal[padded - 2].output.format.layout;
    pad_matrix_rows_to_f16_exchange_word(output);
    EXPECT_EQ(normal[padded].output.format.layout, output) << padded;
    EXPECT_EQ(normal[padded].inputs[1], normal[padded - 2].inputs[1]) << padded;
  }
  // The plain variants keep a row block of 1.
  EXPECT_EQ(normal[0].inputs[0].format.layout.tiling.axes.at(1).block_size, 1u);

  const std::vector<OperatorCandidate> swapped = parallel_gemm_variants(
      candidate, problem_of(candidate, inputs, GemmOrientation::Swapped), four_rows, false);
  // Swapped gets no padded copies for the odd rows, so its count stays at 8.
  EXPECT_EQ(swapped.size(), 8u);
  // Seven rows make only four row pairs, too few for five row partitions.
  const std::vector<TensorType> few_rows = f16_inputs({7, 64}, {64, 64});
  // ceil(7 / 2) = 4 padded row pairs cannot fill 5 row partitions. The padded copies are dropped
  // and the 4 plain variants remain.
  const ParallelGemmGrid five_rows = grid(0, 0, 0, 0, 5, 1, 2);
  EXPECT_EQ(
      parallel_gemm_variants(candidate, problem_of(candidate, few_rows), five_rows, false).size(),
      4u);
}

TEST(ParallelGemmVariants, DistributedResults) {
  const OperatorCandidate candidate = panel_grid_seed(8);
  // Enough rows: the result spreads along the rows.
  const std::vector<OperatorCandidate> by_rows =
      parallel_gemm_variants(candidate, problem_of(candidate, f16_inputs({64, 64}, {64, 64})),
                             grid(0, 0, 0, 0, 4, 1, 2), true);
  // The true flag adds distributed-result variants after the plain ones. Here 64 rows over 4 row
  // partitions leave 16 rows each to spread.
  ASSERT_EQ(by_rows.size(), 8u);
  // The trailing two distribution fields read (1, 1) for a plain result. They become (2, 1) for
  // this row spread and (1, 2) in the column case below.
  EXPECT_EQ(distribution_of(by_rows[2]),
            (gemm_distribution::ParallelReduction{4, 1, 2, 2, 1, ReductionStaging::Complete}));
  Layout rows_output = Layout::panel_left_result_grid(64, 8, 8, 1, GridOrder::ColumnsFast);
  balance_parallel_gemm_columns(rows_output, FromEnd{1});
  EXPECT_EQ(by_rows[2].output.format.layout, rows_output);

  // Two rows on two row partitions leave one row each: the result spreads over 16-column
  // groups instead.
  const std::vector<OperatorCandidate> by_columns =
      parallel_gemm_variants(candidate, problem_of(candidate, f16_inputs({2, 64}, {64, 128})),
                             grid(0, 0, 0, 0, 2, 2, 2), true);
  // (1, 1) in both grid orders, then (1, 2) in columns-fast order only.
  ASSERT_EQ(by_columns.size(), 12u);
  // Index 4 is the first column-spread variant, after the four (1, 1) ones. Its 128 columns over 2
  // column partitions give 64 each, four 16-column groups.
  EXPECT_EQ(distribution_of(by_columns[4]),
            (gemm_distribution::ParallelReduction{2, 2, 2, 1, 2, ReductionStaging::Complete}));
  Layout columns_output = Layout::panel_left_result_grid(16, 8, 2, 4, GridOrder::ColumnsFast);
  balance_parallel_gemm_columns(columns_output, FromEnd{1});
  EXPECT_EQ(by_columns[4].output.format.layout, columns_output);

  // Neither fits: only the plain result.
  EXPECT_EQ(parallel_gemm_variants(candidate, problem_of(candidate, f16_inputs({2, 64}, {64, 32})),
                                   grid(0, 0, 0, 0, 2, 2, 2), true)
                .size(),
            8u);
}

TEST(ParallelGemmVariants, EveryVariantCoversTheProductAndIsSupported) {
  // A fixed-seed randomized check. It makes 64 draws of a tile count from 2 to 64 and m, n, k from
  // 1 to 300, runs each in both orientations over every frontier grid, and requests distributed
  // results on even iterations.
  tavix_platform::CaseRng rng(0x6A09E667F3BCC908);
  for (int iteration = 0; iteration < 64; ++iteration) {
    const auto tiles = rng.range_inclusive<std::uint16_t>(2, 64);
    const auto m = rng.range_inclusive<std::uint32_t>(1, 300);
    const auto n = rng.range_inclusive<std::uint32_t>(1, 300);
    const auto k = rng.range_inclusive<std::uint32_t>(1, 300);
    const OperatorCandidate candidate = panel_grid_seed(tiles);
    const std::vector<TensorType> inputs = f16_inputs({m, k}, {k, n});
    for (const GemmOrientation orientation : {GemmOrientation::Normal, GemmOrientation::Swapped}) {
      const ParallelGemmProblem problem = problem_of(candidate, inputs, orientation);
      // Rows and columns follow the orientation, as DimensionsPerOrientation checks for the
      // problem itself.
      const std::uint32_t rows = orientation == GemmOrientation::Normal ? m : n;
      const std::uint32_t columns = orientation == GemmOrientation::Normal ? n : m;
      for (const ParallelGemmGrid& kept :
           parallel_gemm_proxy_frontier(parallel_gemm_grids(problem)))
        for (const OperatorCandidate& variant :
             parallel_gemm_variants(candidate, problem, kept, iteration % 2 == 0)) {
          const auto& dispatch = std::get<operator_dispatch::BlockedGemm>(variant.dispatch);
          const auto& reduction = distribution_of(variant);
          const std::uint32_t used = std::uint32_t{reduction.row_partitions} *
                                     reduction.column_partitions * reduction.inner_partitions;
          EXPECT_LE(used, tiles) << iteration;
          // The tiles used must be between half the tiles and all of them, the rule
          // EveryGridUsesAtLeastHalfTheTiles checks on grids.
          EXPECT_GE(2 * used, tiles) << iteration;
          EXPECT_LE(reduction.row_partitions, rows) << iteration;
          // Partitions times block must cover the full column and inner extents, and both blocks
          // must stay multiples of 16.
          EXPECT_GE(reduction.column_partitions * dispatch.output_column_block, columns)
              << iteration;
          EXPECT_GE(reduction.inner_partitions * dispatch.inner_block, k) << iteration;
          EXPECT_EQ(dispatch.inner_block % 16, 0u) << iteration;
          EXPECT_EQ(dispatch.output_column_block % 16, 0u) << iteration;
          // The layouts and kernels the search builds are ones the plan contract accepts.
          EXPECT_TRUE(variant.supports(inputs, {m, n})) << iteration;
        }
    }
  }
}

TEST(ParallelGemmLayouts, PadRowsToEvenBlocks) {
  // Builds a layout with a column axis and a 4-partition row axis, both rejecting padding. The row
  // block and padding multiple are set to the given values.
  const auto rows_layout = [](std::uint32_t block, std::uint32_t multiple) {
    Layout layout = Layout::row_sharded(4);
    layout.tiling.axes = {AxisTiling::create(FromEnd{1}, 1, 5, Padding::Reject),
                          AxisTiling::create(FromEnd{2}, 4, block, Padding::Reject)};
    layout.tiling.axes[1].padding_multiple = multiple;
    return layout;
  };
  Layout odd = rows_layout(7, 1);
  // A row block of 7 rounds up to 8, with multiple 2 and zero padding.
  pad_matrix_rows_to_f16_exchange_word(odd);
  EXPECT_EQ(odd, [&] {
    Layout expected = rows_layout(8, 2);
    expected.tiling.axes[1].padding = Padding::Zero;
    return expected;
  }());
  // An even block keeps its size and multiple, but its padding still switches from Reject to Zero.
  Layout even = rows_layout(8, 2);
  pad_matrix_rows_to_f16_exchange_word(even);
  EXPECT_EQ(even.tiling.axes[1].block_size, 8u);
  EXPECT_EQ(even.tiling.axes[1].padding_multiple, 2u);
  EXPECT_EQ(even.tiling.axes[1].padding, Padding::Zero);
  // The column axis stays as it was.
  EXPECT_EQ(even.tiling.axes[0], rows_layout(8, 2).tiling.axes[0]);

  // Rounding 0xFFFFFFFF up to an even number would not fit in 32 bits, and the test expects the
  // block size left as it was.
  Layout unrounded = rows_layout(0xFFFFFFFF, 0xFFFFFFFF);
  pad_matrix_rows_to_f16_exchange_word(unrounded);
  EXPECT_EQ(unrounded.tiling.axes[1].block_size, 0xFFFFFFFFu);

  // A head-sharded layout must come out unchanged.
  Layout no_rows = Layout::head_sharded(4);
  const Layout before = no_rows;
  pad_matrix_rows_to_f16_exchange_word(no_rows);
  EXPECT_EQ(no_rows, before);
}

TEST(ParallelGemmLayouts, BalanceColumnsIntoGroups) {
  Layout layout = Layout::panel_output_grid(64, 8, 2, 4, GridOrder::ColumnsFast);
  // Balancing resets the column axis to 16-element blocks with zero padding to multiples of 16, 4
  // partitions and a tile stride of 1.
  balance_parallel_gemm_columns(layout, FromEnd{1});
  const AxisTiling& columns = layout.tiling.axes.at(0);
  EXPECT_EQ(
      std::tie(columns.block_size, columns.padding_multiple, columns.padding, columns.partitions),
      std::make_tuple(16u, 16u, Padding::Zero, std::uint16_t{4}));
  EXPECT_EQ(columns.tile_stride, std::optional<std::uint16_t>{1});

  Layout untouched = Layout::row_sharded(4);
  const Layout before = untouched;
  // A row-sharded layout passes through unchanged.
  balance_parallel_gemm_columns(untouched, FromEnd{1});
  EXPECT_EQ(untouched, before);
}

} // namespace
} // namespace tavix_codegen::mid
