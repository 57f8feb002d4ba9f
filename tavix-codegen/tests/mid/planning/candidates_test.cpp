// The operator-candidate catalogue: counts and order per tile count, the matrix-product
// constructors and dispatch, the pointwise candidates and element-order compatibility.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tavix_codegen/mid/planning/candidates.hpp"
#include "tavix_codegen/mid/planning/element_order_compatibility.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid {
namespace {

using enum MemoryClass;

// Reads input 1, where the matrix-product candidates here carry their weights. at() throws
// std::out_of_range for a candidate with fewer than two inputs, so pass only product candidates.
const TensorFormat& weights_format(const OperatorCandidate& candidate) {
  return candidate.inputs.at(1).format;
}

// (F16, output column block, weight memory class, weight inner partitions, weight replicas,
// weight staging): what tells the grid matrix products of one grid apart.
using GemmSignature =
    std::tuple<bool, std::uint32_t, MemoryClass, std::uint16_t, std::uint16_t, LocalOperandStaging>;

// Builds the comparison key one field at a time. std::get throws std::bad_variant_access unless
// the candidate dispatches as a blocked GEMM, so only such candidates may be passed.
GemmSignature gemm_signature(const OperatorCandidate& candidate) {
  const Layout& weights = weights_format(candidate).layout;
  std::uint16_t inner_partitions = 0;
  // The inner partition count comes from the weight tiling's second-from-last axis. If several
  // axes match, the last one wins. A tiling without that axis leaves the count at 0.
  for (const AxisTiling& axis : weights.tiling.axes)
    if (axis.axis == TensorAxis{tensor_axis::FromEnd{2}})
      inner_partitions = axis.partitions;
  return {std::holds_alternative<precision::F16>(weights_format(candidate).precision),
          std::get<operator_dispatch::BlockedGemm>(candidate.dispatch).output_column_block,
          weights.memory_class,
          inner_partitions,
          weights.tiling.replicas,
          candidate.inputs.at(1).local_staging};
}

// Worked sums: 4 tiles give 8 + 15 + 17 for the grid blocks plus 3 + 6 = 49. 8 tiles give 8 + 15 +
// 17 + 17 + 9 = 66. 6 tiles give 8 + 15 + 15 + 17 + 9 = 64. 0 tiles leave only the trailing 3 + 6
// = 9.
TEST(OperatorCandidatesForTileCount, CountsPerTileCount) {
  // Per column count: 8 for one row partition, 15 for 2 or an odd number, 17 for an even number
  // above 2; then 3 row-sharded products and 6 pointwise candidates.
  const struct {
    std::uint16_t tile_count;
    std::size_t candidates;
  } cases[] = {{0, 9}, {1, 17}, {2, 32}, {4, 49}, {6, 64}, {8, 66}, {1472, 234}};
  // One EXPECT serves all seven rows, so the tile count is streamed to name the row that fails.
  for (const auto& [tile_count, candidates] : cases)
    EXPECT_EQ(operator_candidates_for_tile_count(tile_count).size(), candidates) << tile_count;
}

TEST(OperatorCandidatesForTileCount, FourTilesInOrder) {
  // With 4 tiles the catalogue splits into index ranges 0–7, 8–22 and 23–39 for grid products,
  // 40–42 for row-sharded products and 43–48 for pointwise candidates. The 8–22 range is not
  // checked here.
  const std::vector<OperatorCandidate> candidates = operator_candidates_for_tile_count(4);
  ASSERT_EQ(candidates.size(), 49u);

  const PanelGridShape one_row{4, 1, 4, GridOrder::ColumnsFast};
  // Comparing whole candidates ties entry 0 to exactly what the grid constructor builds for F16,
  // an output column block of 64 and resident standard weights.
  EXPECT_EQ(candidates[0],
            panel_grid_gemm_operator_candidate(precision::F16{}, 64, 16, 64, one_row,
                                               PanelWeightPlacement::resident(Tavix21Standard)));
  // Entry 1 differs from entry 0 only in weight staging, so copying entry 0 and changing that one
  // field must reproduce it.
  OperatorCandidate staged = candidates[0];
  staged.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
  EXPECT_EQ(candidates[1], staged);

  using enum LocalOperandStaging;
  // Within a row block, the standard-memory F16 blocks 64 and 128 each come as Direct then
  // MatchRemote. Next come the interleaved blocks 64, 128 and 32, Direct only. Last is one non-F16
  // product. The F16 block order matches panel_output_column_blocks(F16).
  const std::vector<GemmSignature> one_row_block{
      {true, 64, Tavix21Standard, 1, 1, Direct},    {true, 64, Tavix21Standard, 1, 1, MatchRemote},
      {true, 128, Tavix21Standard, 1, 1, Direct},   {true, 128, Tavix21Standard, 1, 1, MatchRemote},
      {true, 64, Tavix21Interleaved, 1, 1, Direct}, {true, 128, Tavix21Interleaved, 1, 1, Direct},
      {true, 32, Tavix21Interleaved, 1, 1, Direct}, {false, 64, Tavix21Standard, 1, 1, Direct}};
  // Four row partitions: resident weights have 4 copies, sharded ones none, and the extra
  // two-way interleaved split keeps 2 copies.
  const std::vector<GemmSignature> four_row_block{
      {true, 64, Tavix21Standard, 1, 4, Direct},    {true, 64, Tavix21Standard, 1, 4, MatchRemote},
      {true, 128, Tavix21Standard, 1, 4, Direct},   {true, 128, Tavix21Standard, 1, 4, MatchRemote},
      {true, 64, Tavix21Interleaved, 1, 4, Direct}, {true, 128, Tavix21Interleaved, 1, 4, Direct},
      {true, 32, Tavix21Interleaved, 1, 4, Direct}, {false, 64, Tavix21Standard, 1, 4, Direct},
      {true, 64, Tavix21Standard, 4, 1, Direct},    {true, 64, Tavix21Standard, 4, 1, MatchRemote},
      {true, 128, Tavix21Standard, 4, 1, Direct},   {true, 128, Tavix21Standard, 4, 1, MatchRemote},
      {true, 64, Tavix21Interleaved, 4, 1, Direct}, {true, 128, Tavix21Interleaved, 4, 1, Direct},
      {false, 64, Tavix21Standard, 4, 1, Direct},   {true, 64, Tavix21Interleaved, 2, 2, Direct},
      {true, 128, Tavix21Interleaved, 2, 2, Direct}};
  // Indices 23–39 are the 17 four-row-partition products, the last grid block before the
  // row-sharded products.
  std::vector<GemmSignature> first, last;
  for (std::size_t index = 0; index < 8; ++index)
    first.push_back(gemm_signature(candidates[index]));
  for (std::size_t index = 23; index < 40; ++index)
    last.push_back(gemm_signature(candidates[index]));
  EXPECT_EQ(first, one_row_block);
  EXPECT_EQ(last, four_row_block);

  // The F32 row-sharded entry takes 32 where the F16 ones take 16, the same pairing
  // RequirementsOfTheRowShardedProduct checks.
  EXPECT_EQ(candidates[40], panel_gemm_operator_candidate(precision::F16{}, 64, 16, 64, 4));
  EXPECT_EQ(candidates[41], panel_gemm_operator_candidate(precision::F16{}, 64, 16, 128, 4));
  EXPECT_EQ(candidates[42], panel_gemm_operator_candidate(precision::F32{}, 64, 32, 64, 4));

  const TensorFormat rows_f16{precision::F16{}, Layout::row_sharded(4)};
  const TensorFormat rows_f32{precision::F32{}, Layout::row_sharded(4)};
  // Each Gelu output keeps its input format. Entries 43–45 cover the F16 panel result and the two
  // row-sharded precisions.
  EXPECT_EQ(candidates[43], format_preserving_unary_candidate(
                                mid_operator::Gelu{},
                                TensorFormat{precision::F16{}, Layout::panel_left_result(4)}));
  EXPECT_EQ(candidates[44], format_preserving_unary_candidate(mid_operator::Gelu{}, rows_f16));
  EXPECT_EQ(candidates[45], format_preserving_unary_candidate(mid_operator::Gelu{}, rows_f32));

  // Entry 46 is checked field by field rather than through a constructor. Entry 47 is expected to
  // be the F32 counterpart, and only its output format is compared.
  const OperatorCandidate& add = candidates[46];
  EXPECT_EQ(add.operator_, MidOperator{mid_operator::Add{}});
  EXPECT_EQ(add.inputs, (std::vector{OperandRequirement::create(rows_f16, 8),
                                     OperandRequirement::create(rows_f16, 8)}));
  EXPECT_EQ(add.output, OperandRequirement::create(rows_f16, 8));
  EXPECT_EQ(add.output_aliasing, (OutputAliasing{output_aliasing::MayAliasInputs{{0, 1}}}));
  EXPECT_EQ(add.format_policy, OperatorFormatPolicy{operator_format_policy::Concrete{}});
  EXPECT_EQ(add.dispatch, (OperatorDispatch{operator_dispatch::Pointwise{
                              tile_kernel_spec::Add{}, PointwiseInputMapping::BroadcastToOutput}}));
  EXPECT_EQ(candidates[47].output.format, rows_f32);

  // Flash attention is the last entry. The parallel-GEMM eligibility test takes it with back() on
  // the 8-tile catalogue, so its position matters beyond this test.
  const OperatorCandidate& attention = candidates[48];
  const mid_operator::FlashAttention attention_operator{graph::AttentionOptions{},
                                                        AccumulationPrecision::F32};
  EXPECT_EQ(attention.operator_, MidOperator{attention_operator});
  const TensorFormat heads_f16{precision::F16{}, Layout::head_sharded(4)};
  // All three inputs share one F16 head-sharded requirement with alignment 8. The output switches
  // to F32 and is Fresh rather than MayAliasInputs as for Add.
  EXPECT_EQ(attention.inputs, std::vector(3, OperandRequirement::create(heads_f16, 8)));
  EXPECT_EQ(attention.output.format, (TensorFormat{precision::F32{}, Layout::head_sharded(4)}));
  EXPECT_EQ(attention.output_aliasing, OutputAliasing{output_aliasing::Fresh{}});
  EXPECT_EQ(
      attention.dispatch,
      (OperatorDispatch{operator_dispatch::Pointwise{
          tile_kernel_spec::FlashAttention{graph::AttentionOptions{}, AccumulationPrecision::F32},
          PointwiseInputMapping::TileLocal}}));
}

TEST(OperatorCandidatesForTileCount, WeightBlocksFollowTheCandidateKind) {
  // The row-sharded product keeps 64-column weight blocks even for 128 output columns; a grid
  // product stores its weights in blocks of its own output column block.
  const OperatorCandidate row_sharded =
      panel_gemm_operator_candidate(precision::F16{}, 64, 16, 128, 4);
  EXPECT_EQ(weights_format(row_sharded).layout,
            Layout::block_major_matrix_storage(64, 64, 4, 1, 1, Tavix21Standard));
  // The grid product's weight storage takes a 128-wide block, matching the output_column_block
  // checked below. The row-sharded product above stays at 64.
  const OperatorCandidate grid = panel_grid_gemm_operator_candidate(
      precision::F16{}, 64, 16, 128, PanelGridShape{4, 2, 2, GridOrder::ColumnsFast},
      PanelWeightPlacement::sharded(2, Tavix21Interleaved));
  EXPECT_EQ(weights_format(grid).layout,
            Layout::block_major_matrix_storage(64, 128, 2, 2, 1, Tavix21Interleaved));
  EXPECT_EQ(std::get<operator_dispatch::BlockedGemm>(grid.dispatch).output_column_block, 128u);
}

TEST(PanelGemmOperatorCandidate, RequirementsOfTheRowShardedProduct) {
  // F32 products pair with 32 where F16 ones use 16. Here that 32 shows up as the left alignment,
  // the left access tail and the weight alignment.
  const OperatorCandidate candidate =
      panel_gemm_operator_candidate(precision::F32{}, 64, 32, 64, 8);
  const mid_operator::Gemm gemm{graph::GemmOptions{}, precision::F32{}, AccumulationPrecision::F32};
  EXPECT_EQ(candidate.operator_, MidOperator{gemm});
  const TensorFormat left{precision::F32{}, Layout::panel_left(64, 8)};
  // The left operand is required only in dispatch slices, while the weights checked next must be
  // materialized complete.
  EXPECT_EQ(candidate.inputs.at(0),
            OperandRequirement::create(left, 32).with_access_tail(32).with_materialization(
                OperandMaterialization::DispatchSlices));
  EXPECT_EQ(candidate.inputs.at(1).alignment, 32u);
  EXPECT_EQ(candidate.inputs.at(1).materialization, OperandMaterialization::Complete);
  // Only F16 products write their result in the left-operand panel order.
  EXPECT_EQ(candidate.output, OperandRequirement::create(
                                  TensorFormat{precision::F32{}, Layout::panel_output(8)}, 32));
  EXPECT_EQ(panel_gemm_operator_candidate(precision::F16{}, 64, 16, 64, 8).output.format.layout,
            Layout::panel_left_result(8));
  // The output must not share elements with the left operand, input 0. The swapped parallel
  // variants move this relation to input 1.
  EXPECT_EQ(candidate.memory_relations,
            (std::vector<MemoryRelation>{memory_relation::DistinctElements{
                {memory_operand::Output{}, memory_operand::Input{0}}}}));
  EXPECT_EQ(candidate.format_policy, OperatorFormatPolicy{operator_format_policy::Concrete{}});
  EXPECT_EQ(candidate.output_aliasing, OutputAliasing{output_aliasing::Fresh{}});
}

// The constructor checks the inner partition count and throws InvariantViolation for 0 instead of
// building a candidate.
TEST(PanelGridGemmOperatorCandidate, ZeroInnerPartitionsAreABrokenInvariant) {
  EXPECT_THROW((void)panel_grid_gemm_operator_candidate(
                   precision::F16{}, 64, 16, 64, PanelGridShape{4, 2, 2, GridOrder::ColumnsFast},
                   PanelWeightPlacement::sharded(0, Tavix21Standard)),
               tavix_platform::InvariantViolation);
}

// The expected list is built straight from the definition. Walk the active tile counts for 6 in
// order and append each candidate not yet seen. A duplicate across tile counts therefore keeps its
// first position.
TEST(DefaultOperatorCandidates, ActiveCountsInOrderFirstOccurrenceKept) {
  std::vector<OperatorCandidate> expected;
  for (const std::uint16_t count : candidate_active_tile_counts(6))
    for (const OperatorCandidate& candidate : operator_candidates_for_tile_count(count))
      if (std::find(expected.begin(), expected.end(), candidate) == expected.end())
        expected.push_back(candidate);
  EXPECT_EQ(default_operator_candidates(6), expected);
  // With 0 tiles the default catalogue is just the 0-tile catalogue, the 9 entries from
  // CountsPerTileCount.
  EXPECT_EQ(default_operator_candidates(0), operator_candidates_for_tile_count(0));
}

TEST(BlockedGemmDispatch, KernelsAndBlocks) {
  // An F8E4M3 multiply with F16 accumulation, the pairing gemm_accumulation_precision gives for
  // F8E4M3.
  const MidOperator gemm = mid_operator::Gemm{graph::GemmOptions{true, false},
                                              precision::F8E4M3{-3}, AccumulationPrecision::F16};
  // The transposes do not enter the dispatch, so this is the operator's default dispatch.
  EXPECT_EQ(blocked_gemm_dispatch(gemm, 64), default_dispatch(gemm));

  // For 128 output columns the dispatch holds an Initialize kernel and an Accumulate kernel that
  // differ only in mode. Both use inner block 64 and 128 output columns, with normal orientation
  // and an output-stationary distribution.
  const auto wide = std::get<operator_dispatch::BlockedGemm>(blocked_gemm_dispatch(gemm, 128));
  const tile_kernel_spec::Gemm initialize{precision::F8E4M3{-3},
                                          AccumulationPrecision::F16,
                                          GemmKernelMode::Initialize,
                                          GemmWeightLoad::Standard,
                                          64,
                                          128};
  tile_kernel_spec::Gemm accumulate = initialize;
  accumulate.mode = GemmKernelMode::Accumulate;
  EXPECT_EQ(wide, (operator_dispatch::BlockedGemm{initialize, accumulate, 64, 128,
                                                  GemmOrientation::Normal,
                                                  gemm_distribution::OutputStationary{}}));
}

TEST(BlockedGemmDispatch, AnyOtherOperatorIsUnreachable) {
  try {
    (void)blocked_gemm_dispatch(mid_operator::Gelu{}, 64);
    // Reached only when nothing is thrown. An exception of any other type escapes the try block
    // and also fails the test.
    FAIL() << "expected a broken invariant";
  } catch (const tavix_platform::InvariantViolation& violation) {
    // The message follows the source location.
    EXPECT_TRUE(std::string(violation.what())
                    .ends_with(": internal error: entered unreachable code: blocked GEMM dispatch "
                               "requires a GEMM operator"))
        << violation.what();
  }
}

TEST(GemmPrecisions, OutputBlocksAndAccumulation) {
  // F16 offers three output column blocks in the order 64, 128, 32, the order the interleaved
  // entries of each grid block follow in FourTilesInOrder. F32 and F8E4M3 offer only 64.
  EXPECT_EQ(panel_output_column_blocks(precision::F16{}),
            (std::vector<std::uint32_t>{64, 128, 32}));
  EXPECT_EQ(panel_output_column_blocks(precision::F32{}), (std::vector<std::uint32_t>{64}));
  EXPECT_EQ(panel_output_column_blocks(precision::F8E4M3{5}), (std::vector<std::uint32_t>{64}));
  // F8E4M3 accumulates in F16 just as F16 does. Only F32 accumulates in F32.
  EXPECT_EQ(gemm_accumulation_precision(precision::F32{}), AccumulationPrecision::F32);
  EXPECT_EQ(gemm_accumulation_precision(precision::F16{}), AccumulationPrecision::F16);
  EXPECT_EQ(gemm_accumulation_precision(precision::F8E4M3{0}), AccumulationPrecision::F16);
}

TEST(ElementOrderCompatibility, DropsBlockSizesAndOrdersKinds) {
  using block_major_order::Matrix;
  using block_major_order::TransposedMatrix;
  // Matrix{16, 64} and Matrix{64, 32} map to one value, so block sizes have no effect on
  // compatibility.
  EXPECT_EQ(element_order_compatibility(element_order::BlockMajor{Matrix{16, 64}}),
            element_order_compatibility(element_order::BlockMajor{Matrix{64, 32}}));
  EXPECT_EQ(element_order_compatibility(element_order::BlockMajor{TransposedMatrix{16, 16}}),
            ElementOrderCompatibility{order_compatibility::BlockMajorTransposedMatrix{}});
  EXPECT_EQ(element_order_compatibility(element_order::RowMajor{}),
            ElementOrderCompatibility{order_compatibility::RowMajor{}});
  EXPECT_EQ(element_order_compatibility(element_order::Panel{PanelOrder::TransposedRight}),
            ElementOrderCompatibility{order_compatibility::Panel{PanelOrder::TransposedRight}});

  // Checking each adjacent pair with EXPECT_LT pins the full order: row-major first, then the two
  // block-major kinds, then panels ordered by PanelOrder.
  const std::vector<ElementOrderCompatibility> ascending{
      order_compatibility::RowMajor{}, order_compatibility::BlockMajorMatrix{},
      order_compatibility::BlockMajorTransposedMatrix{},
      order_compatibility::Panel{PanelOrder::Left},
      order_compatibility::Panel{PanelOrder::TransposedOutput}};
  for (std::size_t index = 1; index < ascending.size(); ++index)
    EXPECT_LT(ascending[index - 1], ascending[index]) << index;
}

} // namespace
} // namespace tavix_codegen::mid
