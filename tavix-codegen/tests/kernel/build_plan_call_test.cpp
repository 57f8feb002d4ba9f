// Planned kernel calls: the symbol the build plan holds for a run's shape, and its arguments.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/graph/options.hpp"
#include "tavix_codegen/kernel/build_plan.hpp"

namespace tavix_codegen::kernel {
namespace {

using namespace testing;
namespace spec = mid::tile_kernel_spec;
using mid::GemmKernelMode;

// F16 multiply with F32 accumulation and an inner block of 64, matching the 64-wide inner
// dimension of the views in call_gemm_run.
spec::Gemm call_gemm(GemmKernelMode mode, std::uint32_t columns = 32) {
  return {.multiply = f16,
          .accumulate = mid::AccumulationPrecision::F32,
          .mode = mode,
          .weights = mid::GemmWeightLoad::Standard,
          .inner_block = 64,
          .output_columns = columns};
}

// The output is rows × columns, the left input rows × 64 and the right input 64 × columns.
low::KernelRun call_gemm_run(const spec::Gemm& kernel, std::uint32_t rows) {
  const low::ShardView output = full_view(0, {rows, kernel.output_columns});
  return kernel_run(kernel, uniform_requirements(2, f32),
                    {full_view(1, {rows, 64}), full_view(2, {64, kernel.output_columns})}, output);
}

// If planning fails, the helper records a non-fatal failure and returns an empty plan. The test
// keeps running, and its later expectations then fail with their own messages.
KernelBuildPlan plan_of(ProgramBuilder& builder) {
  auto plan = KernelBuildPlan::from_program(builder.program);
  if (!plan)
    ADD_FAILURE() << "planning failed: " << outcome(plan);
  return plan.value_or(KernelBuildPlan{});
}

// Gives the rendered error, or the symbol followed by its rendered argument list; "[]" means the
// call takes no arguments.
std::string called(const KernelBuildPlan& plan, const low::KernelRun& run) {
  const auto call = plan.call(run);
  if (!call)
    return outcome(call);
  return call->symbol + " " + tavix_platform::render(call->arguments);
}

// Rows 16 and 32 were collected for one key in different modes. They form the pair r16_r32, where
// 16 is the small size and 32 the large.
TEST(KernelBuildPlanCall, GemmRunsCallTheSymbolOfTheirModeAndRows) {
  ProgramBuilder builder(2);
  builder.run(0, call_gemm_run(call_gemm(GemmKernelMode::Initialize), 16))
      .run(1, call_gemm_run(call_gemm(GemmKernelMode::Accumulate), 32));
  const KernelBuildPlan plan = plan_of(builder);

  // Initialize at 32 rows never ran, yet it resolves, because the unit built for the pair defines
  // both modes at both row counts.
  EXPECT_EQ(called(plan, call_gemm_run(call_gemm(GemmKernelMode::Initialize), 32)),
            "tavix_stack_gemm_f16_init_large_rows_k64_c32_r16_r32 []");
  EXPECT_EQ(called(plan, call_gemm_run(call_gemm(GemmKernelMode::Accumulate), 32)),
            "tavix_stack_gemm_f16_accumulate_large_rows_k64_c32_r16_r32 []");
  EXPECT_EQ(called(plan, call_gemm_run(call_gemm(GemmKernelMode::Accumulate), 16)),
            "tavix_stack_gemm_f16_accumulate_small_rows_k64_c32_r16_r32 []");
  // Rows this plan did not collect, and a key it does not hold at all.
  EXPECT_EQ(called(plan, call_gemm_run(call_gemm(GemmKernelMode::Initialize), 48)),
            text(kernel_abi_error::UnplannedGemmRows{48}));
  // 64 output columns make a different key, so even 16 rows are unplanned under it.
  EXPECT_EQ(called(plan, call_gemm_run(call_gemm(GemmKernelMode::Initialize, 64), 16)),
            text(kernel_abi_error::UnplannedGemmRows{16}));
  EXPECT_EQ(called(KernelBuildPlan{}, call_gemm_run(call_gemm(GemmKernelMode::Initialize), 16)),
            text(kernel_abi_error::UnplannedGemmRows{16}));
}

TEST(KernelBuildPlanCall, ExactSymbolsWithTheirArguments) {
  const low::ShardView output = full_view(0, {4, 8});
  // Exact-symbol kernels need no plan entry. Gelu's single argument is its element count, 4 × 8 =
  // 32.
  EXPECT_EQ(called(KernelBuildPlan{},
                   kernel_run(spec::Gelu{}, uniform_requirements(1), {output}, output)),
            "tavix_stack_gelu_tanh_approx_f16 [32]");
  // The reduction's call carries 2 ahead of the element count 32.
  EXPECT_EQ(called(KernelBuildPlan{}, kernel_run(spec::ReductionSum{3}, uniform_requirements(2),
                                                 {output, output}, output)),
            "tavix_stack_reduce_sum_f16 [2, 32]");
}

// Availability is checked before any plan lookup. With an empty plan, Add and the F8 GEMM still
// report Unavailable rather than an unplanned key.
TEST(KernelBuildPlanCall, ChecksTheRunAndItsAvailabilityFirst) {
  const low::ShardView output = full_view(0, {4, 8});
  EXPECT_EQ(called(KernelBuildPlan{},
                   kernel_run(spec::Add{}, uniform_requirements(2), {output, output}, output)),
            text(kernel_abi_error::Unavailable{spec::Add{}}));
  const spec::Gemm f8_gemm{.multiply = f8(1), .inner_block = 64, .output_columns = 8};
  EXPECT_EQ(called(KernelBuildPlan{},
                   kernel_run(f8_gemm, uniform_requirements(2), {output, output}, output)),
            text(kernel_abi_error::Unavailable{f8_gemm}));
  // Gelu takes one pointer, so a second input fails the arity check.
  EXPECT_EQ(called(KernelBuildPlan{},
                   kernel_run(spec::Gelu{}, uniform_requirements(1), {output, output}, output)),
            text(kernel_abi_error::PointerArity{.expected = 1, .actual = 2}));
}

TEST(KernelBuildPlanCall, AttentionRunsCallTheirShapesUnit) {
  // Default options make this attention non-causal with the implicit scale.
  const spec::FlashAttention attention{.options = {},
                                       .accumulate = mid::AccumulationPrecision::F32};
  const auto run = [&](std::uint32_t key_rows) {
    return kernel_run(
        attention, uniform_requirements(3, f32),
        {full_view(0, {128, 64}), full_view(1, {key_rows, 64}), full_view(2, {key_rows, 64})},
        full_view(3, {128, 64}));
  };
  // Only the shape with 256 key rows is planned. The name records one matrix (the views are
  // two-dimensional), q128, k256, d64 and v64, plus a final part.
  ProgramBuilder builder(1);
  builder.run(0, run(256));
  const KernelBuildPlan plan = plan_of(builder);
  EXPECT_EQ(called(plan, run(256)),
            "tavix_stack_flash_attention_online_f16_m1_q128_k256_d64_v64_3e000000 []");
  // 128 key rows is a different attention shape, which this plan never built.
  EXPECT_EQ(called(plan, run(128)), mismatch);
}

TEST(KernelBuildPlanCall, AttentionStagesCallTheSymbolOfTheirKernelAndRows) {
  const spec::AttentionSoftmax softmax{.head_dimension = 64, .key_block_columns = 64};
  const spec::AttentionMerge merge{.value_dimension = 64,
                                   .padded_value_dimension = 64,
                                   .key_block_columns = 64,
                                   .initial = false,
                                   .final_block = true};
  // Across the plan the query rows collected are 16 and 32, so 32 selects the large-query symbol.
  // With only one key block width, the softmax resolves to the small-key form.
  ProgramBuilder builder(2);
  builder.run(0, stage_run(softmax, 16))
      .run(0, stage_run(merge, 16))
      .run(1, stage_run(softmax, 32));
  const KernelBuildPlan plan = plan_of(builder);
  EXPECT_EQ(called(plan, stage_run(softmax, 32)),
            "tavix_stack_attention_softmax_large_query_small_key_f16 []");
  // The merge at 16 rows resolves to the small-query form and, unlike the softmax, carries
  // arguments.
  EXPECT_EQ(called(plan, stage_run(merge, 16)),
            "tavix_stack_attention_merge_small_query_f16 [0, 1]");
  // The pair, not the kernel or the rows alone, must have been planned.
  EXPECT_EQ(called(plan, stage_run(merge, 32)), mismatch);
  // Flipping initial changes the kernel spec, so the pair (spec, 16 rows) was never planned even
  // though the rows were.
  spec::AttentionMerge initial = merge;
  initial.initial = true;
  EXPECT_EQ(called(plan, stage_run(initial, 16)), mismatch);
}

// The huge run itself is planned, next to a softmax that blocked attention needs. The symbol
// lookup therefore succeeds, and only measuring the arguments fails.
TEST(KernelBuildPlanCall, ArgumentsAreMeasuredOnceTheSymbolIsFound) {
  const spec::AttentionMerge merge{.value_dimension = 64,
                                   .padded_value_dimension = 64,
                                   .key_block_columns = 64,
                                   .initial = true,
                                   .final_block = true};
  const spec::AttentionSoftmax softmax{.head_dimension = 64, .key_block_columns = 64};
  // 65536 rows of 65536 columns: the rows fit 32 bits, the element count does not.
  const low::ShardView huge = full_view(0, {65536, 65536});
  // 65536 × 65536 is 2^32 elements, one past the 32-bit range.
  const low::KernelRun run = kernel_run(merge, uniform_requirements(2), {huge, huge}, huge);
  ProgramBuilder builder(1);
  builder.run(0, stage_run(softmax, 16)).run(0, run);
  EXPECT_EQ(called(plan_of(builder), run), text(kernel_abi_error::ElementCountOverflow{}));
}

// A planned rearrangement shares its symbol with runs that have the same physical extents.
TEST(KernelBuildPlanCall, RearrangementsCallTheSharedKeysSymbolWithTheirOwnExtents) {
  const mid::Layout to = panel(mid::PanelOrder::TransposedRight);
  const auto run = [&](std::uint32_t rows, std::uint32_t physical_rows) {
    // The first extent reads as offset, logical size, physical size: 40 or 12 rows within 64, and
    // 10 columns within 16.
    const low::ShardView output = view(0, {{0, rows, physical_rows}, {0, 10, 16}});
    return kernel_run(spec::Rearrange{.from = row_major(), .to = to},
                      conversion(requirement(f16), requirement(f16, to)), {output}, output);
  };
  ProgramBuilder builder(1);
  builder.run(0, run(40, 64));
  const KernelBuildPlan plan = plan_of(builder);
  // The planned run had 40 logical rows and this one has 12. Both reach the same symbol, and the
  // run's own extents travel as arguments.
  EXPECT_EQ(called(plan, run(12, 64)),
            "tavix_stack_rearrange_row_major_to_panel_f16_o1_r0_p64_c0_p16 [12, 64, 1, 10, 16]");
  // Physical rows of 32 instead of 64 make a different key.
  EXPECT_EQ(called(plan, run(12, 32)), mismatch);
}

} // namespace
} // namespace tavix_codegen::kernel
