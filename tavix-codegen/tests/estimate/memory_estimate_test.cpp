// Operator and conversion memory estimates: live operands, parallel-reduction staging and
// partials, left slices, the right panel buffer and blocked attention, each hand-worked.
#include "tavix_codegen/estimate/memory_estimate.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/plan.hpp"

namespace tavix_codegen::estimate {
namespace {

using mid::GemmOrientation;
using mid::Layout;
using mid::MemoryUsage;
using mid::OperandMaterialization;
using mid::TensorTiling;
using mid::TensorType;

using test_support::blocked;
using test_support::F16;
using test_support::F32;

mid::OperandRequirement
requirement(const TensorType& tensor,
            OperandMaterialization materialization = OperandMaterialization::Complete,
            std::uint32_t access_tail = 0) {
  return mid::OperandRequirement::create(tensor.format, 8)
      .with_materialization(materialization)
      .with_access_tail(access_tail);
}

TEST(OperatorMemory, LiveOperandsExceptDispatchedSlices) {
  const TensorType standard = TensorType::create({16, 64}, F16, Layout::row_sharded(2));
  const TensorType interleaved = TensorType::create({16, 64}, F16, Layout::panel_output(2));
  const mid::OperatorDispatch pointwise =
      mid::operator_dispatch::Pointwise{.kernel = mid::tile_kernel_spec::Add{}};
  const mid::OperatorRequirements requirements{
      .inputs = {requirement(standard), requirement(interleaved),
                 requirement(standard, OperandMaterialization::DispatchSlices)},
      .output = requirement(standard)};
  // The third input is taken slice by slice; a fourth has no requirement and is not counted.
  const mid::MemoryEstimate estimate = operator_memory_estimate(
      pointwise, requirements, std::vector{standard, interleaved, standard, standard}, standard);
  EXPECT_EQ(estimate, (mid::MemoryEstimate{.live = {2048, 1024},
                                           .temporary = {},
                                           .peak = {2048, 1024},
                                           .exchange_row_bytes = 0,
                                           .maximum_standard_temporary_allocation = 0}));
}

// left [64, 256] x right [256, 128] on a 2 x 2 grid with 2 inner partitions; the left operand
// is staged slice by slice with a 16-byte tail and elements of its own.
struct ParallelProduct {
  mid::gemm_distribution::ParallelReduction reduction{.row_partitions = 2,
                                                      .column_partitions = 2,
                                                      .inner_partitions = 2,
                                                      .result_row_partitions = 1,
                                                      .result_column_partitions = 1};
  TensorType left = TensorType::create({64, 256}, F16, Layout::row_sharded(2));
  TensorType right =
      TensorType::create({256, 128}, F16, Layout::row_major(TensorTiling::replicated(4)));
  TensorType output = TensorType::create(
      {64, 128}, F16, Layout::panel_output_grid(32, 4, 2, 2, mid::GridOrder::ColumnsFast));
  std::vector<mid::MemoryRelation> relations{
      mid::memory_relation::DistinctElements{{mid::memory_operand::Input{0}}}};

  mid::MemoryEstimate estimate() const {
    const mid::OperatorRequirements requirements{
        .inputs = {requirement(left, OperandMaterialization::DispatchSlices, 16),
                   requirement(right)},
        .output = requirement(output),
        .memory_relations = relations};
    return operator_memory_estimate(blocked(64, 32, GemmOrientation::Normal, reduction),
                                    requirements, std::vector{left, right}, output);
  }
};

TEST(OperatorMemory, ParallelReductionStagingAndPartials) {
  // Right staging: 2 of 4 inner blocks of 64 by 2 of 4 column blocks of 32, 16384 bytes. Left
  // staging: its 16384-byte shard plus the tail, rounded to 2 standard elements. Partials: the
  // 32 x 64 shard of the 2 x 2 grid, 4096 bytes, one remote partial plus two.
  const ParallelProduct product;
  EXPECT_EQ(product.estimate(),
            (mid::MemoryEstimate{.live = {65536, 4096},
                                 .temporary = {32768, 16384 + 4096},
                                 .peak = {98304, 24576},
                                 .exchange_row_bytes = 0,
                                 .maximum_standard_temporary_allocation = 32768}));
}

TEST(OperatorMemory, ParallelReductionVariants) {
  ParallelProduct product;
  product.relations.clear();
  EXPECT_EQ(product.estimate().temporary, (MemoryUsage{16400, 20480}));
  EXPECT_EQ(product.estimate().maximum_standard_temporary_allocation, 16400u);

  // Staged in interleaved memory, the left slices do not raise the standard allocation.
  product.left = TensorType::create({64, 256}, F16, Layout::panel_output(2));
  EXPECT_EQ(product.estimate().temporary, (MemoryUsage{12288, 16384 + 16400 + 4096}));
  EXPECT_EQ(product.estimate().maximum_standard_temporary_allocation, 0u);

  // Four inner partitions stage three remote partials at once, or one when streamed.
  product.left = TensorType::create({64, 256}, F16, Layout::row_sharded(2));
  product.reduction.inner_partitions = 4;
  EXPECT_EQ(product.estimate().temporary.standard, 4096u * 5u);
  product.reduction.reduction_staging = mid::ReductionStaging::Streamed;
  EXPECT_EQ(product.estimate().temporary.standard, 16400u);

  // A finer result grid sizes the reduced partials by the output's own shards.
  product.reduction = {.row_partitions = 2,
                       .column_partitions = 2,
                       .inner_partitions = 2,
                       .result_row_partitions = 2,
                       .result_column_partitions = 1};
  product.output =
      TensorType::create({64, 128}, F16, Layout::row_major(TensorTiling::replicated(8)));
  EXPECT_EQ(product.estimate().temporary.standard, 16384u * 3u);
  EXPECT_EQ(product.estimate().temporary.interleaved, 16384u + 4096u);
}

TEST(OperatorMemory, LeftSlicesAndRightPanelBuffer) {
  const TensorType left = TensorType::create({64, 256}, F16, Layout::row_sharded(2));
  const TensorType right =
      TensorType::create({256, 128}, F16, Layout::row_major(TensorTiling::replicated(1)));
  const TensorType output = TensorType::create({64, 128}, F16, Layout::row_sharded(1));
  const mid::OperatorRequirements sliced{
      .inputs = {requirement(left, OperandMaterialization::DispatchSlices, 32), requirement(right)},
      .output = requirement(output)};

  // 32 rows of 256 per tile: 32 rows of one 64-wide inner block, plus the tail. The panel
  // buffer holds 4 column blocks of 32 by one inner block of 64.
  const auto estimate =
      operator_memory_estimate(blocked(64, 32), sliced, std::vector{left, right}, output);
  EXPECT_EQ(estimate.temporary, (MemoryUsage{4128, 16384}));

  // Left slices in interleaved memory are replaced, not joined, by the panel buffer.
  const TensorType interleaved_left = TensorType::create({64, 256}, F16, Layout::panel_output(2));
  const mid::OperatorRequirements interleaved_slices{
      .inputs = {requirement(interleaved_left, OperandMaterialization::DispatchSlices),
                 requirement(right)},
      .output = requirement(output)};
  EXPECT_EQ(operator_memory_estimate(blocked(64, 32), interleaved_slices,
                                     std::vector{interleaved_left, right}, output)
                .temporary,
            (MemoryUsage{0, 16384}));

  // An F32 right operand has no panel buffer.
  const TensorType wide_right =
      TensorType::create({256, 128}, F32, Layout::row_major(TensorTiling::replicated(1)));
  EXPECT_EQ(operator_memory_estimate(blocked(64, 32), sliced, std::vector{left, wide_right}, output)
                .temporary,
            (MemoryUsage{4128, 0}));
}

TEST(OperatorMemory, BlockedAttention) {
  const mid::OperatorDispatch attention =
      mid::operator_dispatch::BlockedAttention{.query_key = mid::tile_kernel_spec::Gelu{},
                                               .probability_value = mid::tile_kernel_spec::Gelu{},
                                               .query_block_rows = 32,
                                               .key_block_rows = 64,
                                               .padded_query_dimension = 64,
                                               .padded_value_dimension = 48};
  const Layout layout = Layout::head_sharded(4);
  const TensorType query = TensorType::create({4, 128, 64}, F16, layout);
  const TensorType keys = TensorType::create({4, 256, 64}, F16, layout);
  const TensorType values = TensorType::create({4, 256, 48}, F16, layout);
  const TensorType output = TensorType::create({4, 128, 48}, F16, layout);
  const mid::OperatorRequirements requirements{
      .inputs = {requirement(query), requirement(keys), requirement(values)},
      .output = requirement(output)};
  // 4 key blocks of 7 panels each, shared by 4 query partitions: 7 panels of 64 x 16 per owner.
  const auto estimate =
      operator_memory_estimate(attention, requirements, std::vector{query, keys, values}, output);
  EXPECT_EQ(estimate.temporary,
            (MemoryUsage{64 * 112 * 2 + 7 * 2048 * 2 + 32 * 80 * 2, 32 * 64 * 4}));
  // Without operands every dimension counts 1 and elements 2 bytes.
  EXPECT_EQ(
      operator_memory_estimate(attention, requirements, {}, TensorType::create({}, F16, layout))
          .temporary,
      (MemoryUsage{64 * 112 * 2 + 7 * 2048 * 2 + 32 * 80 * 2, 32 * 64 * 4}));
}

TEST(ConversionMemory, InputAndOutputLiveTogether) {
  const TensorType input = TensorType::create({16, 64}, F16, Layout::row_sharded(2));
  const TensorType output = TensorType::create({16, 64}, F16, Layout::panel_output(4));
  EXPECT_EQ(conversion_memory_estimate(input, output),
            (mid::MemoryEstimate{.live = {1024, 512}, .peak = {1024, 512}}));
}

} // namespace
} // namespace tavix_codegen::estimate
