// Row counts, matrix extents, attention shapes, rearrangement keys and scalar argument values
// measured on kernel runs.
#include <bit>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/graph/options.hpp"
#include "tavix_codegen/kernel/measurements.hpp"
#include "tavix_codegen/kernel/run_abi.hpp"

namespace tavix_codegen::kernel {
namespace {

using namespace testing;
namespace spec = mid::tile_kernel_spec;

// Expected text for every case where GEMM rows cannot be measured.
const std::string missing_rows = text(kernel_abi_error::MissingGemmRows{});

// The one view serves as both inputs and the output, so the output layout requirement alone
// decides how rows are counted.
low::KernelRun measured_gemm_run(low::ShardView output,
                                 const mid::Layout& output_layout = row_major()) {
  return kernel_run(
      spec::Gemm{.multiply = f16, .inner_block = 64, .output_columns = 64},
      operator_requirements({requirement(f16), requirement(f16)}, requirement(f16, output_layout)),
      {output, output}, output);
}

// Rows are the product of every axis except the column axis, using physical sizes. Row-major {2,
// 16, 64} skips the last axis: 2 × 16 = 32. The transposed output skips the 16 instead: 2 × 64 =
// 128. The padded view counts its physical 16, not the covered 12. A zero-column matrix still has
// 16 rows. A vector's empty product is 1. Zero rows, no axes, a transposed vector, or 65536 ×
// 65536 × 8 all fail.
TEST(GemmRows, MultiplyEveryPhysicalSizeButTheColumnAxis) {
  struct Case {
    std::string name;
    low::ShardView output;
    bool transposed;
    std::string expected;
  };
  const Case cases[] = {
      {"row-major", full_view(0, {2, 16, 64}), false, "32"},
      {"transposed output", full_view(0, {2, 16, 64}), true, "128"},
      {"padded rows", view(0, {{0, 12, 16}, {0, 40, 64}}), false, "16"},
      {"empty columns", full_view(0, {16, 0}), false, "16"},
      {"vector", full_view(0, {64}), false, "1"},
      {"empty rows", full_view(0, {2, 0, 64}), false, missing_rows},
      {"rank 0", full_view(0, {}), false, missing_rows},
      {"transposed vector", full_view(0, {64}), true, missing_rows},
      {"overflow", full_view(0, {65536, 65536, 8}), false, missing_rows},
  };
  for (const Case& c : cases) {
    const auto rows = gemm_rows(measured_gemm_run(
        c.output, c.transposed ? panel(mid::PanelOrder::TransposedOutput) : row_major()));
    EXPECT_EQ(rows ? std::to_string(*rows) : outcome(rows), c.expected) << c.name;
  }
}

// A Rearrange run carries conversion requirements, not operator requirements, so GEMM rows cannot
// be read from it.
TEST(GemmRows, NeedAnOperatorsRequirements) {
  const low::ShardView output = full_view(0, {16, 64});
  EXPECT_EQ(outcome(gemm_rows(kernel_run(spec::Rearrange{.from = row_major(), .to = row_major()},
                                         conversion(requirement(f16), requirement(f16)), {output},
                                         output))),
            mismatch);
}

// The second flag picks the last axis over the second-to-last. The first flag picks the covered
// span (48 − 8 = 40, or 10) over the padded extent (64, or 16).
TEST(MatrixExtent, ReadsTheLastTwoAxes) {
  const low::KernelRun run = measured_gemm_run(view(0, {{0, 3, 3}, {8, 48, 72}, {0, 10, 16}}));
  EXPECT_EQ(matrix_extent(run, true, false), 40u);
  EXPECT_EQ(matrix_extent(run, false, false), 64u);
  EXPECT_EQ(matrix_extent(run, true, true), 10u);
  EXPECT_EQ(matrix_extent(run, false, true), 16u);

  // A vector has only a last axis, so asking for the second-to-last fails; a rank-0 view has
  // neither.
  const low::KernelRun vector = measured_gemm_run(view(0, {{0, 10, 16}}));
  EXPECT_EQ(matrix_extent(vector, true, true), 10u);
  EXPECT_EQ(outcome(matrix_extent(vector, false, false)), mismatch);
  EXPECT_EQ(outcome(matrix_extent(measured_gemm_run(view(0, {})), false, true)), mismatch);
}

// The output aliases the query view, and every operand takes the same f32 requirement.
low::KernelRun measured_attention_run(spec::FlashAttention attention,
                                      std::vector<low::ShardView> inputs) {
  const low::ShardView output = inputs.front();
  return kernel_run(attention, uniform_requirements(inputs.size(), f32), std::move(inputs), output);
}

// Default options, with F32 accumulation, form the baseline that each rejected case alters.
const spec::FlashAttention attention{.options = {}, .accumulate = mid::AccumulationPrecision::F32};

// Matrices come from the leading axis (4), rows from each operand's second-to-last axis, and
// widths from the last. The value's width is its covered 80. With no scale given, the bits are
// those of 0.125, which is 1/√64 for the 64-wide query.
TEST(AttentionShape, MeasuresQueryKeyAndValue) {
  const auto shape = attention_shape(
      measured_attention_run(attention, {full_view(0, {4, 128, 64}), full_view(1, {4, 256, 64}),
                                         view(2, {{0, 4, 4}, {0, 250, 256}, {0, 80, 80}})}));
  ASSERT_TRUE(shape) << outcome(shape);
  EXPECT_EQ(*shape, (AttentionKernelShape{.matrices = 4,
                                          .query_rows = 128,
                                          .key_rows = 256,
                                          .query_dimension = 64,
                                          .value_dimension = 80,
                                          .scale_bits = std::bit_cast<std::uint32_t>(0.125f)}));

  // A rank-2 run counts as one matrix. An explicit scale replaces the default, and its float bits
  // are passed through unchanged.
  spec::FlashAttention scaled = attention;
  scaled.options.scale = graph::attention_scale::value(0.3f);
  const auto matrix = attention_shape(measured_attention_run(
      scaled, {full_view(0, {32, 16}), full_view(1, {48, 16}), full_view(2, {48, 8})}));
  ASSERT_TRUE(matrix) << outcome(matrix);
  EXPECT_EQ(matrix->matrices, 1u);
  EXPECT_EQ(matrix->scale_bits, std::bit_cast<std::uint32_t>(0.3f));
}

// The rank-4 baseline passes with batch axes 2 × 3. Each case then changes one thing. Causal
// masking, F16 accumulation, another kernel, a missing operand, or a second value view all give a
// mismatch. So do a value flattened to rank 3 (6 matrices, but a different rank), rank-1 operands,
// differing batch axes, a key width off from the query, and value rows off from key rows.
TEST(AttentionShape, RejectsWhatTheOnlineKernelCannotRun) {
  const low::ShardView query = full_view(0, {2, 3, 32, 16});
  const low::ShardView key = full_view(1, {2, 3, 48, 16});
  const low::ShardView value = full_view(2, {2, 3, 48, 8});
  ASSERT_TRUE(attention_shape(measured_attention_run(attention, {query, key, value})));

  spec::FlashAttention causal = attention;
  causal.options.causal = true;
  spec::FlashAttention half_accumulation = attention;
  half_accumulation.accumulate = mid::AccumulationPrecision::F16;
  low::KernelRun fragmented = measured_attention_run(attention, {query, key, value});
  fragmented.inputs[2].views.push_back(value);
  const low::KernelRun gelu = kernel_run(spec::Gelu{}, uniform_requirements(1), {query}, query);

  struct Case {
    std::string name;
    low::KernelRun run;
  };
  const Case cases[] = {
      {"causal", measured_attention_run(causal, {query, key, value})},
      {"f16 accumulation", measured_attention_run(half_accumulation, {query, key, value})},
      {"another kernel", gelu},
      {"two operands", measured_attention_run(attention, {query, key})},
      {"fragmented value", fragmented},
      {"rank mismatch", measured_attention_run(attention, {query, key, full_view(2, {6, 48, 8})})},
      {"rank 1", measured_attention_run(
                     attention, {full_view(0, {16}), full_view(1, {16}), full_view(2, {16})})},
      {"key batch",
       measured_attention_run(attention, {query, full_view(1, {2, 4, 48, 16}), value})},
      {"value batch", measured_attention_run(attention, {query, key, full_view(2, {1, 3, 48, 8})})},
      {"key width",
       measured_attention_run(attention, {query, full_view(1, {2, 3, 48, 32}), value})},
      {"value rows", measured_attention_run(attention, {query, key, full_view(2, {2, 3, 40, 8})})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(attention_shape(c.run)), mismatch) << c.name;

  // 65536 × 65536 matrices overflow the element count, which is reported as its own error rather
  // than a mismatch.
  EXPECT_EQ(outcome(attention_shape(measured_attention_run(
                attention, {full_view(0, {65536, 65536, 2, 8}), full_view(1, {65536, 65536, 4, 8}),
                            full_view(2, {65536, 65536, 4, 8})}))),
            text(kernel_abi_error::ElementCountOverflow{}));
}

// Only left panels, transposed-right panels and plain block-major orders map to a rearrangement
// target. Other panel orders, row-major and transposed block-major orders yield nothing.
TEST(RearrangeTarget, FromElementOrders) {
  EXPECT_EQ(rearrange_target::from_order(panel(mid::PanelOrder::Left).order),
            RearrangeTarget{rearrange_target::PanelLeft{}});
  EXPECT_EQ(rearrange_target::from_order(panel(mid::PanelOrder::TransposedRight).order),
            RearrangeTarget{rearrange_target::PanelTransposedRight{}});
  EXPECT_EQ(rearrange_target::from_order(block_major(32, 8).order),
            (RearrangeTarget{rearrange_target::BlockMajor{.row_block = 32, .column_block = 8}}));
  for (const mid::PanelOrder order : {mid::PanelOrder::TransposedLeft, mid::PanelOrder::Output,
                                      mid::PanelOrder::TransposedOutput})
    EXPECT_EQ(rearrange_target::from_order(panel(order).order), std::nullopt);
  EXPECT_EQ(rearrange_target::from_order(row_major().order), std::nullopt);
  EXPECT_EQ(rearrange_target::from_order(mid::element_order::BlockMajor{
                mid::block_major_order::TransposedMatrix{.row_block = 64, .column_block = 16}}),
            std::nullopt);

  // The body index follows the target kind, 0 through 2, and ignores block sizes.
  EXPECT_EQ(rearrange_target::body_index(rearrange_target::PanelLeft{}), 0u);
  EXPECT_EQ(rearrange_target::body_index(rearrange_target::PanelTransposedRight{}), 1u);
  EXPECT_EQ(rearrange_target::body_index(rearrange_target::BlockMajor{1, 2}), 2u);
}

// For transposed-right panels and block-major targets, a row count below 64, paired with 64 as the
// second argument, zeroes both counts in the key. Partial blocks then share one specialization.
// Left panels, a second argument of 32, and a full 64 rows all keep their counts.
TEST(RearrangementSpecialization, SharesPartialBlocksOfSixtyFourRows) {
  const RearrangeTarget right = rearrange_target::PanelTransposedRight{};
  const RearrangeTarget left = rearrange_target::PanelLeft{};
  const RearrangeTarget blocks = rearrange_target::BlockMajor{64, 16};
  EXPECT_EQ(rearrangement_specialization(right, 40, 64, 10, 16),
            (RearrangementKey{right, 0, 64, 0, 16}));
  EXPECT_EQ(rearrangement_specialization(blocks, 63, 64, 10, 32),
            (RearrangementKey{blocks, 0, 64, 0, 32}));
  EXPECT_EQ(rearrangement_specialization(left, 40, 64, 10, 16),
            (RearrangementKey{left, 40, 64, 10, 16}));
  EXPECT_EQ(rearrangement_specialization(right, 40, 32, 10, 16),
            (RearrangementKey{right, 40, 32, 10, 16}));
  EXPECT_EQ(rearrangement_specialization(right, 64, 64, 10, 16),
            (RearrangementKey{right, 64, 64, 10, 16}));
}

// Validates the ABI first, so an invalid run reports that error before any values are computed.
std::string values_of(const low::KernelRun& run) {
  const auto abi = validate_kernel_run(run);
  if (!abi)
    return outcome(abi);
  const auto values = scalar_values(run, *abi);
  if (!values)
    return outcome(values);
  return tavix_platform::render(*values);
}

// Values follow the ABI's argument names. ReductionSum{4} gives 4 − 1 = 3 and then 16 elements (2
// × 8). The GEMM exponent −3 is stored as an unsigned 32-bit value: 2³² − 3 = 4294967293. The
// merge flags become 0 or 1 in the order initial, final.
TEST(ScalarValues, ComputedByArgumentName) {
  const low::ShardView sixteen = full_view(0, {2, 8});
  EXPECT_EQ(values_of(kernel_run(spec::ReductionSum{4}, uniform_requirements(2), {sixteen, sixteen},
                                 sixteen)),
            "[3, 16]");
  EXPECT_EQ(values_of(kernel_run(spec::Gelu{}, uniform_requirements(1), {sixteen}, sixteen)),
            "[16]");
  EXPECT_EQ(values_of(kernel_run(spec::Gemm{.multiply = f8(-3)}, uniform_requirements(2),
                                 {sixteen, sixteen}, sixteen)),
            "[4294967293]");
  EXPECT_EQ(values_of(kernel_run(spec::AttentionMerge{.initial = false, .final_block = true},
                                 uniform_requirements(2), {sixteen, sixteen}, sixteen)),
            "[0, 1]");
  EXPECT_EQ(values_of(kernel_run(spec::AttentionMerge{.initial = true, .final_block = false},
                                 uniform_requirements(2), {sixteen, sixteen}, sixteen)),
            "[1, 0]");
  EXPECT_EQ(
      values_of(kernel_run(spec::Cast{.from = f16, .to = f32},
                           conversion(requirement(f16), requirement(f32)), {sixteen}, sixteen)),
      "[16]");
}

// The key for a 40-row partial block may zero its counts, but the arguments still carry the run's
// own 40, 64, 10 and 16. The body index of the target sits in the middle.
TEST(ScalarValues, RearrangementsGetTheirOwnExtentsNotTheSharedKey) {
  const low::ShardView output = view(0, {{0, 40, 64}, {0, 10, 16}});
  for (const auto& [to, index] :
       {std::pair{block_major(16, 16), 2u}, std::pair{block_major(64, 32), 2u},
        std::pair{panel(mid::PanelOrder::TransposedRight), 1u},
        std::pair{panel(mid::PanelOrder::Left), 0u}})
    EXPECT_EQ(
        values_of(kernel_run(spec::Rearrange{.from = row_major(), .to = to},
                             conversion(requirement(f16), requirement(f16, to)), {output}, output)),
        fmt::format("[40, 64, {}, 10, 16]", index));
}

// A hand-made ABI asks GELU for arguments it has no value for; each must fail rather than be
// filled with a default.
TEST(ScalarValues, FailOnAnArgumentTheKernelCannotFill) {
  const low::ShardView output = full_view(0, {4, 8});
  const low::KernelRun gelu = kernel_run(spec::Gelu{}, uniform_requirements(1), {output}, output);
  // Fixed registers with a chosen name list, so only the scalar arguments vary between cases.
  const auto with_arguments = [](std::vector<StaticText> names) {
    return KernelAbi{.symbols = kernel_symbols::Exact{"s"},
                     .availability = KernelAvailability::Implemented,
                     .output_register = 2,
                     .input_registers = {3},
                     .scalar_arguments = scalar_arguments(1, names),
                     .return_register = 10};
  };
  for (const StaticText name : {"num_partials", "scale_exponent", "initial_block", "final_block",
                                "target_order", "left_broadcast_stride", "unknown"})
    EXPECT_EQ(outcome(scalar_values(gelu, with_arguments({"element_count", name}))), mismatch)
        << name;
  // A rearrangement into an order without a target has no target order.
  const low::KernelRun generic =
      kernel_run(spec::Rearrange{.from = row_major(), .to = panel(mid::PanelOrder::Output)},
                 conversion(requirement(f16), requirement(f16)), {output}, output);
  // The Output panel order has no rearrangement target, so target_order cannot be filled.
  EXPECT_EQ(outcome(scalar_values(generic, with_arguments({"target_order"}))), mismatch);
  // The element count is measured even when no argument reads it.
  const low::ShardView huge = full_view(0, {65536, 65536});
  // 65536 × 65536 = 2³² elements overflow 32 bits, which fails even with an empty argument list.
  EXPECT_EQ(outcome(scalar_values(
                kernel_run(spec::AttentionSoftmax{}, uniform_requirements(1), {huge}, huge),
                with_arguments({}))),
            text(kernel_abi_error::ElementCountOverflow{}));
}

} // namespace
} // namespace tavix_codegen::kernel
