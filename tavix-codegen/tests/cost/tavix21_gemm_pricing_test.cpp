// The Tavix21 matrix-product price term by term: the matrix-unit kernel model, weight feed and
// owner penalty, packing, local staging, operand and partial-sum exchange, result remap and the
// capacity penalty of a product whose memory does not fit the tile.
#include "tavix_codegen/cost/tavix21_cost_model.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/mid/layout.hpp"

namespace tavix_codegen::cost {
namespace {

using mid::GemmOrientation;
using mid::GridOrder;
using mid::Layout;
using mid::LocalOperandStaging;
using mid::MemoryClass;
using mid::TensorType;
using test_support::F16;
using test_support::F32;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
const mid::Precision F8 = mid::precision::F8E4M3{};

mid::OperatorDispatch blocked_gemm(std::uint32_t inner_block, std::uint32_t column_block,
                                   GemmOrientation orientation = GemmOrientation::Normal,
                                   mid::GemmDistribution distribution = {}) {
  const mid::tile_kernel_spec::Gemm kernel{
      .multiply = F16, .inner_block = inner_block, .output_columns = column_block};
  mid::tile_kernel_spec::Gemm accumulate = kernel;
  accumulate.mode = mid::GemmKernelMode::Accumulate;
  return mid::operator_dispatch::BlockedGemm{.initialize = kernel,
                                             .accumulate = accumulate,
                                             .inner_block = inner_block,
                                             .output_column_block = column_block,
                                             .orientation = orientation,
                                             .distribution = distribution};
}

mid::MidOperator gemm(const mid::Precision& multiply) {
  return mid::mid_operator::Gemm{.multiply = multiply};
}

// Every operand completed and read in place, except the staging asked of the right operand.
mid::OperatorRequirements
requirements_for(const std::vector<TensorType>& inputs, const TensorType& output,
                 std::size_t right_index = 1,
                 LocalOperandStaging right_staging = LocalOperandStaging::Direct) {
  mid::OperatorRequirements requirements{.output =
                                             mid::OperandRequirement::create(output.format, 8)};
  for (std::size_t index = 0; index < inputs.size(); ++index) {
    const auto staging = index == right_index ? right_staging : LocalOperandStaging::Direct;
    requirements.inputs.push_back(
        mid::OperandRequirement::create(inputs[index].format, 8).with_local_staging(staging));
  }
  return requirements;
}

// Activations [64, 128] in row panels over 4 tiles, block-major weights [128, 256] whose column
// blocks of 64 lie one per tile, the output [64, 256] in 16-row panels over the same 4 tiles.
// Each tile computes 16 x 256 outputs over k = 128 and receives the 192 weight columns it lacks.
struct OutputStationaryProduct {
  TensorType left = TensorType::create({64, 128}, F16, Layout::panel_left(64, 4));
  TensorType right = TensorType::create(
      {128, 256}, F16,
      Layout::block_major_matrix_storage(64, 64, 4, 1, 1, MemoryClass::Tavix21Standard));
  TensorType output = TensorType::create({64, 256}, F16, Layout::panel_output(4));
  mid::OperatorDispatch dispatch = blocked_gemm(64, 64);

  std::uint64_t price(const mid::Precision& multiply = F16,
                      LocalOperandStaging right_staging = LocalOperandStaging::Direct) const {
    const std::vector<TensorType> inputs{left, right};
    return Tavix21CostModel{}.operator_cycles(gemm(multiply), dispatch,
                                              requirements_for(inputs, output, 1, right_staging),
                                              inputs, output);
  }
};

// Terms shared by the variants below. Exchange: 192 columns x 128 x 2 bytes at 4 bytes per
// cycle, plus two phases (k / inner block).
constexpr std::uint64_t OPERAND_EXCHANGE = 49152 / 4 + 2 * 600;
// The panel kernel: 16 rows, 4 column groups, 4 micro-groups per call, 2 x 4 calls.
constexpr std::uint64_t STANDARD_PANEL_KERNEL = 2 * 4 * (294 + 4 * (256 + 1063));
constexpr std::uint64_t INTERLEAVED_PANEL_KERNEL = 2 * 4 * (294 + 4 * (256 + 940));

TEST(Tavix21Gemm, BlockMajorWeightsStreamedFromStandardMemoryPayTheOwnerPenalty) {
  // 65536 weight bytes, all owned by one inner partition: the owner's share is fed at 8 bytes
  // per cycle where 16 would do, once per exchange phase: (8192 - 4096) x 2.
  const OutputStationaryProduct product;
  EXPECT_EQ(product.price(), STANDARD_PANEL_KERNEL + 8192 + OPERAND_EXCHANGE);
}

TEST(Tavix21Gemm, LocallyStagedWeightsAreCopiedAndReadAsInterleaved) {
  const OutputStationaryProduct product;
  const std::uint64_t staging_copy = (65536 + 5) / 6 + 11;
  EXPECT_EQ(product.price(F16, LocalOperandStaging::MatchRemote),
            INTERLEAVED_PANEL_KERNEL + 8192 + staging_copy + OPERAND_EXCHANGE);
}

TEST(Tavix21Gemm, InterleavedWeightsNeedNoPanelBufferAndAreCheaper) {
  OutputStationaryProduct product;
  const std::uint64_t standard = product.price();
  product.right.format.layout =
      Layout::block_major_matrix_storage(64, 64, 4, 1, 1, MemoryClass::Tavix21Interleaved);
  EXPECT_EQ(product.price(), INTERLEAVED_PANEL_KERNEL + OPERAND_EXCHANGE);
  EXPECT_LT(product.price(), standard);
}

TEST(Tavix21Gemm, RowMajorWeightsArePackedIntoPanels) {
  OutputStationaryProduct product;
  product.right.format.layout = Layout::row_major(
      mid::TensorTiling{.tile_count = 4,
                        .replicas = 1,
                        .axes = {mid::AxisTiling::create(mid::tensor_axis::FromEnd{1}, 4, 64,
                                                         mid::Padding::Reject)}});
  // Packing reads and writes the 65536 consumed bytes at 8 bytes per cycle.
  EXPECT_EQ(product.price(), STANDARD_PANEL_KERNEL + 65536 * 2 / 8 + OPERAND_EXCHANGE);
}

TEST(Tavix21Gemm, WithoutTheMatrixUnitTheKernelIsArithmeticOrWeightFeedPlusCalls) {
  // F8E4M3 has no matrix-unit model: max(4096 x 2 x 128 / 256, 65536 / 8) + 8 calls.
  const OutputStationaryProduct product;
  EXPECT_EQ(product.price(F8), 8192 + 8 * 11 + 8192 + OPERAND_EXCHANGE);
  // An inner block that is no multiple of 16 leaves the matrix unit too.
  OutputStationaryProduct unaligned;
  unaligned.dispatch = blocked_gemm(40, 64);
  const std::uint64_t calls = ((128 + 39) / 40) * 256 / 64 * 11;
  // k = 128 takes 4 inner blocks of 40, so 4 exchange phases.
  const std::uint64_t exchange = 49152 / 4 + 4 * 600;
  const std::uint64_t owner_penalty = 4096 * 4;
  EXPECT_EQ(unaligned.price(), 8192 + calls + owner_penalty + exchange);
}

TEST(Tavix21Gemm, SwappedOrientationReadsKAndColumnsFromTheSecondToLastAxes) {
  // Transposed weights [256, 128] on the left, transposed activations [128, 64] on the right,
  // all on one tile. k = 128 comes from inputs[1]'s rows and the 256 output columns from the
  // output's rows: 64 rows per column, 2 x 4 calls; the weights are packed into panels.
  const Layout one_tile = Layout::row_major(mid::TensorTiling::replicated(1));
  const std::vector<TensorType> inputs{TensorType::create({256, 128}, F16, one_tile),
                                       TensorType::create({128, 64}, F16, one_tile)};
  const TensorType output = TensorType::create({256, 64}, F16, one_tile);
  const std::uint64_t kernel = 2 * 4 * (294 + 4 * (64 * 64 / 4 + 1063));
  const std::uint64_t packing = 256 * 128 * 2 * 2 / 8;
  EXPECT_EQ(Tavix21CostModel{}.operator_cycles(gemm(F16),
                                               blocked_gemm(64, 64, GemmOrientation::Swapped),
                                               requirements_for(inputs, output, 0), inputs, output),
            kernel + packing);
}

TEST(Tavix21Gemm, ParallelReductionOverOneInnerPartitionHasNoRemotePartials) {
  // 2 x 2 grid, one inner partition; the partial layout is the output's, so no remap. Each tile
  // computes 32 x 64 outputs over k = 256: 4 calls of 32 rows. Exchange: weights
  // 256 x 64 x 2 and activations 32 x 256 x 2 at 4 bytes per cycle, plus one phase.
  const std::vector<TensorType> inputs{
      TensorType::create({64, 256}, F16, Layout::panel_left_parallel_grid(64, 4, 2, 2, 1)),
      TensorType::create(
          {256, 128}, F16,
          Layout::block_major_matrix_storage(64, 64, 2, 1, 2, MemoryClass::Tavix21Standard))};
  const TensorType output = TensorType::create(
      {64, 128}, F16, Layout::panel_output_grid(64, 4, 2, 2, GridOrder::ColumnsFast));
  const auto dispatch =
      blocked_gemm(64, 64, GemmOrientation::Normal,
                   mid::gemm_distribution::ParallelReduction{.row_partitions = 2,
                                                             .column_partitions = 2,
                                                             .inner_partitions = 1,
                                                             .result_row_partitions = 1,
                                                             .result_column_partitions = 1});
  const std::uint64_t kernel = 4 * 1 * (294 + 4 * (64 * 32 / 4 + 1063));
  const std::uint64_t exchange = (32768 + 16384) / 4 + 600;
  EXPECT_EQ(Tavix21CostModel{}.operator_cycles(gemm(F16), dispatch,
                                               requirements_for(inputs, output), inputs, output),
            kernel + exchange);
}

TEST(Tavix21Gemm, StreamedParallelReductionChargesEpochsRedistributionAndRemap) {
  // 2 x 2 x 2 grid with the result's columns split once more over 8 tiles. The weights are
  // split along k, so they are streamed: each tile's 32768 weight bytes are half its owner's.
  const std::vector<TensorType> inputs{
      TensorType::create({64, 256}, F16, Layout::panel_left_parallel_grid(64, 8, 2, 2, 2)),
      TensorType::create(
          {256, 256}, F16,
          Layout::block_major_matrix_storage(64, 64, 2, 2, 2, MemoryClass::Tavix21Standard))};
  const TensorType output = TensorType::create(
      {64, 256}, F16, Layout::panel_output_grid(64, 8, 2, 4, GridOrder::ColumnsFast));
  const auto dispatch = blocked_gemm(64, 64, GemmOrientation::Normal,
                                     mid::gemm_distribution::ParallelReduction{
                                         .row_partitions = 2,
                                         .column_partitions = 2,
                                         .inner_partitions = 2,
                                         .result_row_partitions = 1,
                                         .result_column_partitions = 2,
                                         .reduction_staging = mid::ReductionStaging::Streamed});
  // 32 x 128 partial outputs per tile over a local k of 128: 2 x 2 calls.
  const std::uint64_t kernel = 2 * 2 * (294 + 4 * (64 * 32 / 4 + 1063));
  // (16384 / 8 - 16384 / 16) for each of the 4 phases of k = 256 in inner blocks of 64.
  const std::uint64_t owner_penalty = (2048 - 1024) * 4;
  // Weights 128 x 128 x 2 and activations 32 x 128 x 2 in, one remote partial of the 4096-byte
  // result shard, one reduction epoch and one exchange epoch, two partial transfers, one
  // reduction call, and the redistribution of the result shard.
  const std::uint64_t exchange =
      (32768 + 8192) / 4 + 4096 / 4 + 2 * 600 + 2 * 4096 + 11 + (4096 / 4 + 600);
  // The remap of the larger of the 8192-byte partial and the 4096-byte result shards.
  const std::uint64_t result_remap = 8192 / 4 + 600;
  EXPECT_EQ(Tavix21CostModel{}.operator_cycles(gemm(F16), dispatch,
                                               requirements_for(inputs, output), inputs, output),
            kernel + owner_penalty + exchange + result_remap);
}

TEST(Tavix21Gemm, AProductThatDoesNotFitTheTileIsInfeasible) {
  // 1024 x 256 F16 outputs per tile: 512 KiB of interleaved memory, more than the 13 banks.
  OutputStationaryProduct product;
  product.output = TensorType::create({4096, 256}, F16, Layout::panel_output(4));
  product.left = TensorType::create({4096, 128}, F16, Layout::panel_left(64, 4));
  EXPECT_GE(product.price(), TAVIX21_INFEASIBLE_CYCLES);
  // Over 64 tiles the same product fits.
  product.output.format.layout = Layout::panel_output(64);
  product.left.format.layout = Layout::panel_left(64, 64);
  EXPECT_LT(product.price(), TAVIX21_INFEASIBLE_CYCLES);
}

TEST(Tavix21Gemm, AMissingRightOperandIsInfeasible) {
  const TensorType left = TensorType::create({64, 128}, F16, Layout::row_sharded(4));
  const TensorType output = TensorType::create({64, 256}, F16, Layout::row_sharded(4));
  const std::vector<TensorType> inputs{left};
  const mid::OperatorDispatch pointwise =
      mid::operator_dispatch::Pointwise{.kernel = mid::tile_kernel_spec::Gelu{}};
  // The weight feed alone is ceil((2^64 - 1) / 8) = 2^61.
  EXPECT_GE(Tavix21CostModel{}.operator_cycles(gemm(F16), pointwise,
                                               requirements_for(inputs, output), inputs, output),
            std::uint64_t{1} << 61);
}

struct PanelCase {
  const char* name;
  mid::Precision multiply;
  mid::OperatorDispatch dispatch;
  bool interleaved_right;
  bool staged_local_weights;
  std::uint64_t output_columns_per_tile;
  std::optional<std::uint64_t> cycles;
};

TEST(Tavix21PanelKernel, CallsPerInnerAndColumnBlock) {
  const mid::OperatorDispatch pointwise =
      mid::operator_dispatch::Pointwise{.kernel = mid::tile_kernel_spec::Gelu{}};
  // 4096 outputs in 64 columns over k = 128: 64 rows, 4 column groups, 2 x 1 calls.
  const PanelCase cases[] = {
      {"standard weights", F16, blocked_gemm(64, 64), false, false, 64, 2 * 8642},
      {"interleaved weights", F16, blocked_gemm(64, 64), true, false, 64, 2 * 8150},
      {"locally staged weights", F16, blocked_gemm(64, 64), false, true, 64, 2 * 8150},
      {"f32 multiply", F32, blocked_gemm(64, 64), false, false, 64, 2 * 25182},
      {"f32 ignores interleaving", F32, blocked_gemm(64, 64), true, false, 64, 2 * 25182},
      {"column blocks of 32", F16, blocked_gemm(64, 32), false, false, 64,
       2 * 2 * (294 + 4 * (32 * 64 / 4 + 2 * 1063 / 4 + 1))},
      {"f8 multiply", F8, blocked_gemm(64, 64), false, false, 64, std::nullopt},
      {"inner block 40", F16, blocked_gemm(40, 64), false, false, 64, std::nullopt},
      {"column block 24", F16, blocked_gemm(64, 24), false, false, 64, std::nullopt},
      {"zero inner block", F16, blocked_gemm(0, 64), false, false, 64, std::nullopt},
      {"zero column block", F16, blocked_gemm(64, 0), false, false, 64, std::nullopt},
      {"no output columns", F16, blocked_gemm(64, 64), false, false, 0, std::nullopt},
      {"not blocked", F16, pointwise, false, false, 64, std::nullopt},
  };
  for (const PanelCase& test : cases) {
    const TensorType right = TensorType::create(
        {128, 64}, F16,
        Layout::block_major_matrix_storage(64, 64, 1, 1, 1,
                                           test.interleaved_right ? MemoryClass::Tavix21Interleaved
                                                                  : MemoryClass::Tavix21Standard));
    EXPECT_EQ(panel_kernel_cycles(test.multiply, test.dispatch, &right, test.staged_local_weights,
                                  4096, test.output_columns_per_tile, 128),
              test.cycles)
        << test.name;
  }
}

TEST(Tavix21PanelKernel, AMissingRightOperandReadsAsStandardMemory) {
  EXPECT_EQ(panel_kernel_cycles(F16, blocked_gemm(64, 64), nullptr, false, 4096, 64, 128),
            2 * 8642);
}

TEST(Tavix21StandardToInterleavedCopy, SixBytesPerCyclePlusACall) {
  EXPECT_EQ(standard_to_interleaved_copy_cycles(0), 11u);
  EXPECT_EQ(standard_to_interleaved_copy_cycles(6), 12u);
  EXPECT_EQ(standard_to_interleaved_copy_cycles(7), 13u);
  EXPECT_EQ(standard_to_interleaved_copy_cycles(MAX), MAX / 6 + 1 + 11);
}

} // namespace
} // namespace tavix_codegen::cost
