// The kernel build plan of hand-made programs: its units, flags, retained symbols and symbol
// tables, and the kernels that cannot be planned.
#include <bit>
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
using mid::GemmWeightLoad;

spec::Gemm gemm(GemmKernelMode mode, GemmWeightLoad weights = GemmWeightLoad::Standard,
                const mid::Precision& precision = f16, std::uint32_t columns = 32) {
  return {.multiply = precision,
          .accumulate = mid::AccumulationPrecision::F32,
          .mode = mode,
          .weights = weights,
          .inner_block = 64,
          .output_columns = columns};
}

// The output and left views follow the row count; the right view is fixed at 64 × 32.
low::KernelRun gemm_run(const spec::Gemm& kernel, std::uint32_t rows) {
  const low::ShardView output = full_view(0, {rows, kernel.output_columns});
  return kernel_run(kernel, uniform_requirements(2, f32),
                    {full_view(1, {rows, 64}), full_view(2, {64, 32})}, output);
}

// Same failure handling as in the call tests: a non-fatal failure is recorded and an empty plan
// keeps the test going.
KernelBuildPlan planned(const low::LowProgram& program) {
  auto plan = KernelBuildPlan::from_program(program);
  if (!plan)
    ADD_FAILURE() << "planning failed: " << outcome(plan);
  return plan.value_or(KernelBuildPlan{});
}

// Phases, checkpoints and tiles with no runs add nothing, so the plan equals a default-constructed
// one.
TEST(KernelBuildPlan, AProgramWithoutKernelsNeedsNothing) {
  ProgramBuilder builder(3);
  builder.phase_and_checkpoint();
  EXPECT_EQ(planned(builder.program), KernelBuildPlan{});
  EXPECT_EQ(planned(ProgramBuilder(1).program), KernelBuildPlan{});
}

// Rows are collected per key across tiles, modes and repeat bodies. Here 48, 16, 32, 32 become
// {16, 32, 48}. Ascending rows pair up into one unit, (16, 32), and the leftover 48 forms a unit
// on its own.
TEST(KernelBuildPlan, GemmRowCountsPairUpIntoUnits) {
  ProgramBuilder builder(4);
  builder.run(0, gemm_run(gemm(GemmKernelMode::Initialize), 48))
      .run(1, gemm_run(gemm(GemmKernelMode::Accumulate), 16))
      .run(2, gemm_run(gemm(GemmKernelMode::Initialize), 32))
      .repeat(3, {gemm_run(gemm(GemmKernelMode::Accumulate), 32)});
  const KernelBuildPlan plan = planned(builder.program);

  // A unit's suffix names the inner block, the column count and its small and large row counts. A
  // leftover row count is written twice.
  const std::string pair = "_k64_c32_r16_r32";
  const std::string single = "_k64_c32_r48_r48";
  // Each unit defines init and accumulate symbols at both sizes, so mode never splits units. The
  // single-row unit adds GEMM_SINGLE_ROWS=1 and retains only its two small symbols.
  const std::vector<KernelCompilation> units{
      {.source = "gemm_f16_panel.S",
       .name = "gemm_f16_k64_c32_r16_r32",
       .flags = {"-DGEMM_SMALL_ROWS=16", "-DGEMM_LARGE_ROWS=32", "-DGEMM_OUTPUT_COLUMNS=32",
                 "-DGEMM_INNER_BLOCK_DIMENSION=64",
                 "-DGEMM_INIT_SMALL_SYMBOL=tavix_stack_gemm_f16_init_small_rows" + pair,
                 "-DGEMM_INIT_LARGE_SYMBOL=tavix_stack_gemm_f16_init_large_rows" + pair,
                 "-DGEMM_ACCUMULATE_SMALL_SYMBOL=tavix_stack_gemm_f16_accumulate_small_rows" + pair,
                 "-DGEMM_ACCUMULATE_LARGE_SYMBOL=tavix_stack_gemm_f16_accumulate_large_rows" +
                     pair},
       .retained_symbols = {"tavix_stack_gemm_f16_init_small_rows" + pair,
                            "tavix_stack_gemm_f16_init_large_rows" + pair,
                            "tavix_stack_gemm_f16_accumulate_small_rows" + pair,
                            "tavix_stack_gemm_f16_accumulate_large_rows" + pair}},
      {.source = "gemm_f16_panel.S",
       .name = "gemm_f16_k64_c32_r48_r48",
       .flags = {"-DGEMM_SMALL_ROWS=48", "-DGEMM_LARGE_ROWS=48", "-DGEMM_OUTPUT_COLUMNS=32",
                 "-DGEMM_INNER_BLOCK_DIMENSION=64",
                 "-DGEMM_INIT_SMALL_SYMBOL=tavix_stack_gemm_f16_init_small_rows" + single,
                 "-DGEMM_INIT_LARGE_SYMBOL=tavix_stack_gemm_f16_init_large_rows" + single,
                 "-DGEMM_ACCUMULATE_SMALL_SYMBOL=tavix_stack_gemm_f16_accumulate_small_rows" +
                     single,
                 "-DGEMM_ACCUMULATE_LARGE_SYMBOL=tavix_stack_gemm_f16_accumulate_large_rows" +
                     single,
                 "-DGEMM_SINGLE_ROWS=1"},
       .retained_symbols = {"tavix_stack_gemm_f16_init_small_rows" + single,
                            "tavix_stack_gemm_f16_accumulate_small_rows" + single}}};
  EXPECT_EQ(plan.compilations, units);

  const GemmKey key{.multiply = f16,
                    .weights = GemmWeightLoad::Standard,
                    .inner_block = 64,
                    .output_columns = 32};
  // The plan keeps the collected rows for each key, sorted and without duplicates.
  EXPECT_EQ(plan.gemm_rows, (std::map<GemmKey, std::vector<std::uint32_t>>{{key, {16, 32, 48}}}));
  const auto symbol_key = [&](GemmKernelMode mode, std::uint32_t rows) {
    return GemmSymbolKey{.multiply = f16,
                         .weights = GemmWeightLoad::Standard,
                         .inner_block = 64,
                         .output_columns = 32,
                         .mode = mode,
                         .rows = rows};
  };
  // Every collected row count gets a symbol in both modes, including pairs such as Accumulate at
  // 48 that never ran. 16 maps to the pair's small symbols, 32 to its large ones, and 48 to the
  // single unit's small symbols.
  const std::map<GemmSymbolKey, std::string> symbols{
      {symbol_key(GemmKernelMode::Initialize, 16), "tavix_stack_gemm_f16_init_small_rows" + pair},
      {symbol_key(GemmKernelMode::Initialize, 32), "tavix_stack_gemm_f16_init_large_rows" + pair},
      {symbol_key(GemmKernelMode::Initialize, 48), "tavix_stack_gemm_f16_init_small_rows" + single},
      {symbol_key(GemmKernelMode::Accumulate, 16),
       "tavix_stack_gemm_f16_accumulate_small_rows" + pair},
      {symbol_key(GemmKernelMode::Accumulate, 32),
       "tavix_stack_gemm_f16_accumulate_large_rows" + pair},
      {symbol_key(GemmKernelMode::Accumulate, 48),
       "tavix_stack_gemm_f16_accumulate_small_rows" + single}};
  EXPECT_EQ(plan.gemm_symbols, symbols);
  // Only GEMMs were run, so the attention, attention-stage and rearrangement tables stay empty.
  EXPECT_TRUE(plan.attention_symbols.empty());
  EXPECT_TRUE(plan.attention_stage_symbols.empty());
  EXPECT_TRUE(plan.rearrange_symbols.empty());

  // retained_symbols lists every unit's retained symbols in unit order.
  EXPECT_EQ(
      plan.retained_symbols(),
      (std::vector<std::string_view>{units[0].retained_symbols[0], units[0].retained_symbols[1],
                                     units[0].retained_symbols[2], units[0].retained_symbols[3],
                                     units[1].retained_symbols[0], units[1].retained_symbols[1]}));
}

// Three keys with one row count each give three single-row units, sorted by key.
TEST(KernelBuildPlan, KeysInOrderWithInterleavedAndSingleRowFlags) {
  ProgramBuilder builder(3);
  builder.run(0, gemm_run(gemm(GemmKernelMode::Initialize, GemmWeightLoad::Standard, f32), 8))
      .run(1, gemm_run(gemm(GemmKernelMode::Initialize, GemmWeightLoad::Interleaved), 16))
      .run(2, gemm_run(gemm(GemmKernelMode::Initialize, GemmWeightLoad::Standard), 24));
  const KernelBuildPlan plan = planned(builder.program);
  ASSERT_EQ(plan.compilations.size(), 3u);
  // F16 before F32, standard before interleaved weights.
  EXPECT_EQ(plan.compilations[0].name, "gemm_f16_k64_c32_r24_r24");
  // F32 builds from its own source file, and its single-row unit likewise retains only small
  // symbols.
  EXPECT_EQ(plan.compilations[2].name, "gemm_f32_k64_c32_r8_r8");
  EXPECT_EQ(plan.compilations[2].source, "gemm_f32_64_panel.S");
  EXPECT_EQ(plan.compilations[2].retained_symbols,
            (std::vector<std::string>{"tavix_stack_gemm_f32_init_small_rows_k64_c32_r8_r8",
                                      "tavix_stack_gemm_f32_accumulate_small_rows_k64_c32_r8_r8"}));

  // For interleaved weights the unit name gains "_interleaved" after the precision, and the
  // symbols after "_rows". The flags end with the interleaving flag after the single-row flag.
  const std::string suffix = "_rows_interleaved_k64_c32_r16_r16";
  EXPECT_EQ(
      plan.compilations[1],
      (KernelCompilation{
          .source = "gemm_f16_panel.S",
          .name = "gemm_f16_interleaved_k64_c32_r16_r16",
          .flags = {"-DGEMM_SMALL_ROWS=16", "-DGEMM_LARGE_ROWS=16", "-DGEMM_OUTPUT_COLUMNS=32",
                    "-DGEMM_INNER_BLOCK_DIMENSION=64",
                    "-DGEMM_INIT_SMALL_SYMBOL=tavix_stack_gemm_f16_init_small" + suffix,
                    "-DGEMM_INIT_LARGE_SYMBOL=tavix_stack_gemm_f16_init_large" + suffix,
                    "-DGEMM_ACCUMULATE_SMALL_SYMBOL=tavix_stack_gemm_f16_accumulate_small" + suffix,
                    "-DGEMM_ACCUMULATE_LARGE_SYMBOL=tavix_stack_gemm_f16_accumulate_large" + suffix,
                    "-DGEMM_SINGLE_ROWS=1", "-DGEMM_INTERLEAVED_WEIGHTS=1"},
          .retained_symbols = {"tavix_stack_gemm_f16_init_small" + suffix,
                               "tavix_stack_gemm_f16_accumulate_small" + suffix}}));
}

// Gelu and the reduction take no parameters, so each needs one unit however many tiles run it.
// They are listed after the GEMM unit, Gelu first.
TEST(KernelBuildPlan, GeluAndReductionOnManyTilesNeedOneUnitEach) {
  const low::ShardView output = full_view(0, {4, 16});
  ProgramBuilder builder(8);
  for (std::uint16_t tile = 0; tile < 8; ++tile)
    builder
        .run(tile,
             kernel_run(spec::ReductionSum{2}, uniform_requirements(2), {output, output}, output))
        .run(tile, kernel_run(spec::Gelu{}, uniform_requirements(1), {output}, output));
  builder.run(3, gemm_run(gemm(GemmKernelMode::Initialize), 16));
  const KernelBuildPlan plan = planned(builder.program);
  ASSERT_EQ(plan.compilations.size(), 3u);
  EXPECT_EQ(plan.compilations[0].name, "gemm_f16_k64_c32_r16_r16");
  EXPECT_EQ(plan.compilations[1],
            (KernelCompilation{.source = "gelu_f16.S",
                               .name = "gelu_f16",
                               .flags = {},
                               .retained_symbols = {"tavix_stack_gelu_tanh_approx_f16"}}));
  EXPECT_EQ(plan.compilations[2],
            (KernelCompilation{.source = "reduce_add_f16.S",
                               .name = "reduce_add_f16",
                               .flags = {},
                               .retained_symbols = {"tavix_stack_reduce_sum_f16"}}));
}

// Each of these kernels is Required rather than implemented. Planning fails with Unavailable
// naming the kernel's spec, even though tile 0 holds a plannable GEMM.
TEST(KernelBuildPlan, RequiredKernelsCannotBePlanned) {
  const low::ShardView output = full_view(0, {4, 16});
  const low::KernelRun add =
      kernel_run(spec::Add{}, uniform_requirements(2), {output, output}, output);
  const low::KernelRun cast =
      kernel_run(spec::Cast{.from = f32, .to = f16}, conversion(requirement(f32), requirement(f16)),
                 {output}, output);
  const spec::Gemm f8_gemm = gemm(GemmKernelMode::Initialize, GemmWeightLoad::Standard, f8(2));
  const low::KernelRun generic_rearrange =
      kernel_run(spec::Rearrange{.from = panel(mid::PanelOrder::Output), .to = row_major()},
                 conversion(requirement(f16), requirement(f16)), {output}, output);
  for (const low::KernelRun& run : {add, cast, gemm_run(f8_gemm, 16), generic_rearrange}) {
    ProgramBuilder builder(2);
    builder.run(0, gemm_run(gemm(GemmKernelMode::Initialize), 16)).run(1, run);
    // The expected error needs the spec, which sits inside the run's Planned alternative.
    const mid::TileKernelSpec& kernel = std::get<low::tile_kernel::Planned>(run.kernel()).spec;
    EXPECT_EQ(outcome(KernelBuildPlan::from_program(builder.program)),
              text(kernel_abi_error::Unavailable{kernel}));
  }

  // The first failing run in tile order, repeat bodies at their place.
  ProgramBuilder builder(2);
  // Tile 0's repeat body reaches the cast before tile 0's add and tile 1's add, so the cast is the
  // one named.
  builder.repeat(0, {gemm_run(gemm(GemmKernelMode::Initialize), 16), cast}).run(0, add).run(1, add);
  EXPECT_EQ(outcome(KernelBuildPlan::from_program(builder.program)),
            text(kernel_abi_error::Unavailable{spec::Cast{.from = f32, .to = f16}}));
  // Validation errors end planning too.
  ProgramBuilder odd(1);
  // Gelu over 3 elements fails because its element count must be a multiple of 2.
  odd.run(
      0, kernel_run(spec::Gelu{}, uniform_requirements(1), {full_view(0, {3})}, full_view(0, {3})));
  EXPECT_EQ(outcome(KernelBuildPlan::from_program(odd.program)),
            text(kernel_abi_error::UnsupportedElementCount{
                .symbol = "tavix_stack_gelu_tanh_approx_f16", .count = 3, .divisor = 2}));
}

// Always converts row-major F16 to the target layout, using the target as the output requirement's
// layout.
low::KernelRun rearrange_run(const mid::Layout& to, low::ShardView output) {
  return kernel_run(spec::Rearrange{.from = row_major(), .to = to},
                    conversion(requirement(f16), requirement(f16, to)), {output}, output);
}

// Tiles 0 and 1 repeat one transposed-right shape, which gets a single unit. A left panel gets a
// C++ body unit plus an assembly wrapper that binds the call symbol to the body's routine. A
// transposed-right panel gets one assembly unit. Worker support comes last.
TEST(KernelBuildPlan, RearrangementUnitsThenWorkerSupport) {
  const low::ShardView block = full_view(0, {64, 16});
  ProgramBuilder builder(2);
  builder.run(0, rearrange_run(panel(mid::PanelOrder::TransposedRight), block))
      .run(1, rearrange_run(panel(mid::PanelOrder::Left), block))
      .run(1, rearrange_run(panel(mid::PanelOrder::TransposedRight), block));
  const KernelBuildPlan plan = planned(builder.program);

  const std::string left = "o0_r64_p64_c16_p16";
  const std::string right = "o1_r64_p64_c16_p16";
  const std::string left_call = "tavix_stack_rearrange_row_major_to_panel_f16_" + left;
  const std::string right_call = "tavix_stack_rearrange_row_major_to_panel_f16_" + right;
  const std::vector<KernelCompilation> units{
      {.source = "rearrange_f16.cpp",
       .name = "rearrange_f16_body_" + left,
       .flags = {"-O2", "-DREARRANGE_TARGET_ORDER=0", "-DREARRANGE_LOGICAL_ROWS=64",
                 "-DREARRANGE_PHYSICAL_ROWS=64", "-DREARRANGE_LOGICAL_COLUMNS=16",
                 "-DREARRANGE_PHYSICAL_COLUMNS=16", "-DREARRANGE_INNER_DIMENSION=16",
                 "-DREARRANGE_ROW_BLOCK=64", "-DREARRANGE_COLUMN_BLOCK=16",
                 "-DREARRANGE_ROUTINE_NAME=RearrangeRowMajorToPanelF16_" + left},
       .retained_symbols = {}},
      {.source = "rearrange_f16.S",
       .name = "rearrange_f16_wrapper_" + left,
       .flags = {"-DREARRANGE_CALL_SYMBOL=" + left_call,
                 "-DREARRANGE_BODY_SYMBOL=__runBody_RearrangeRowMajorToPanelF16_" + left},
       .retained_symbols = {left_call}},
      {.source = "rearrange_transposed_right_f16.S",
       .name = "rearrange_transposed_right_f16_" + right,
       .flags = {"-DREARRANGE_CALL_SYMBOL=" + right_call},
       .retained_symbols = {right_call}},
      {.source = "worker_support.S",
       .name = "worker_support",
       .flags = {},
       .retained_symbols = {}}};
  EXPECT_EQ(plan.compilations, units);
  // Each symbol is keyed by target and the four extents 64, 64, 16, 16. The two targets here
  // differ only in their panel order.
  const RearrangeTarget right_target = rearrange_target::PanelTransposedRight{};
  EXPECT_EQ(plan.rearrange_symbols,
            (std::map<RearrangementKey, std::string>{
                {{rearrange_target::PanelLeft{}, 64, 64, 16, 16}, left_call},
                {{right_target, 64, 64, 16, 16}, right_call}}));

  // The worker support follows even when every rearrangement took the transposed-right form.
  ProgramBuilder right_only(1);
  // Units 2 and 3 of the list above: the transposed-right unit, then worker support.
  right_only.run(0, rearrange_run(panel(mid::PanelOrder::TransposedRight), block));
  EXPECT_EQ(planned(right_only.program).compilations,
            (std::vector<KernelCompilation>{units[2], units[3]}));
}

// With a 32 × 8 block-major target, the first two runs differ only in logical extents and share
// the r0_p64_c0_p16 unit. The third has 32 physical rows and needs its own. Body and wrapper for
// each, plus worker support, make five units.
TEST(KernelBuildPlan, PartialBlocksShareOneRearrangement) {
  ProgramBuilder builder(3);
  builder.run(0, rearrange_run(block_major(32, 8), view(0, {{0, 40, 64}, {0, 10, 16}})))
      .run(1, rearrange_run(block_major(32, 8), view(0, {{0, 12, 64}, {0, 3, 16}})))
      .run(2, rearrange_run(block_major(32, 8), view(0, {{0, 12, 32}, {0, 16, 16}})));
  const KernelBuildPlan plan = planned(builder.program);
  ASSERT_EQ(plan.compilations.size(), 5u);
  EXPECT_EQ(plan.compilations[0].name, "rearrange_f16_body_o2_r0_p64_c0_p16");
  // Flags 7 and 8 carry the block sizes given to block_major.
  EXPECT_EQ(plan.compilations[0].flags[7], "-DREARRANGE_ROW_BLOCK=32");
  EXPECT_EQ(plan.compilations[0].flags[8], "-DREARRANGE_COLUMN_BLOCK=8");
  EXPECT_EQ(plan.compilations[2].name, "rearrange_f16_body_o2_r12_p32_c16_p16");
  EXPECT_EQ(plan.compilations[4].name, "worker_support");
  EXPECT_EQ(plan.rearrange_symbols.size(), 2u);
}

// Default options: non-causal, with the implicit inverse-square-root scale.
const spec::FlashAttention online_attention{.options = {},
                                            .accumulate = mid::AccumulationPrecision::F32};

// Four matrices, 128 query rows, 256 key rows, a query and key width of query_dimension, and a
// value width of 80.
low::KernelRun attention_run(const spec::FlashAttention& attention, std::uint32_t query_dimension) {
  return kernel_run(attention, uniform_requirements(3, f32),
                    {full_view(0, {4, 128, query_dimension}),
                     full_view(1, {4, 256, query_dimension}), full_view(2, {4, 256, 80})},
                    full_view(3, {4, 128, 80}));
}

// Tiles 0 and 2 run the same shape and share units, while the scaled run on tile 1 gets its own.
// Worker support first, then body and wrapper per shape, make five units.
TEST(KernelBuildPlan, OnlineAttentionUnitsPerShape) {
  spec::FlashAttention scaled = online_attention;
  scaled.options.scale = graph::attention_scale::value(0.3f);
  ProgramBuilder builder(3);
  builder.run(0, attention_run(online_attention, 64))
      .run(1, attention_run(scaled, 64))
      .run(2, attention_run(online_attention, 64));
  const KernelBuildPlan plan = planned(builder.program);

  // The name records matrices, query rows, key rows, query width and value width, then a final
  // part that differs between the implicit and the explicit scale.
  const std::string suffix = "m4_q128_k256_d64_v80_3e000000";
  const std::string call = "tavix_stack_flash_attention_online_f16_" + suffix;
  ASSERT_EQ(plan.compilations.size(), 5u);
  EXPECT_EQ(plan.compilations[0].name, "worker_support");
  EXPECT_EQ(
      plan.compilations[1],
      (KernelCompilation{.source = "flash_attention_online_f16.cpp",
                         .name = "flash_attention_body_" + suffix,
                         .flags = {"-DATTENTION_MATRICES=4", "-DATTENTION_QUERY_ROWS=128",
                                   "-DATTENTION_KEY_ROWS=256", "-DATTENTION_QUERY_DIMENSION=64",
                                   "-DATTENTION_VALUE_DIMENSION=80", "-DATTENTION_SCALE=0.125",
                                   "-DATTENTION_ROUTINE_NAME=FlashAttentionOnlineF16_" + suffix},
                         .retained_symbols = {}}));
  EXPECT_EQ(plan.compilations[2],
            (KernelCompilation{
                .source = "flash_attention_online_f16.S",
                .name = "flash_attention_wrapper_" + suffix,
                .flags = {"-DATTENTION_CALL_SYMBOL=" + call,
                          "-DATTENTION_BODY_SYMBOL=__runBody_FlashAttentionOnlineF16_" + suffix},
                .retained_symbols = {call}}));
  // The explicit 0.3 gives a different final name part and prints as 0.3.
  EXPECT_EQ(plan.compilations[3].name, "flash_attention_body_m4_q128_k256_d64_v80_3e99999a");
  EXPECT_EQ(plan.compilations[3].flags[5], "-DATTENTION_SCALE=0.3");
  ASSERT_EQ(plan.attention_symbols.size(), 2u);
  // The implicit-scale shape comes first in key order.
  EXPECT_EQ(plan.attention_symbols.begin()->second, call);
}

// The scale is written in plain positional notation with the fewest digits that read back to the
// same float. 1/3 therefore needs "0.33333334", while 1e20 and 2.5e-7 are spelled out without an
// exponent. Planning itself accepts the negative scale.
TEST(KernelBuildPlan, AttentionScaleIsTheShortestPositionalDecimal) {
  struct Case {
    float scale;
    std::string define;
  };
  const Case cases[] = {{1.0f, "1"},
                        {0.125f, "0.125"},
                        {0.3f, "0.3"},
                        {1.0f / 3.0f, "0.33333334"},
                        {1e-5f, "0.00001"},
                        {2.5e-7f, "0.00000025"},
                        {1234.5f, "1234.5"},
                        {-0.5f, "-0.5"},
                        {3e10f, "30000000000"},
                        {1e20f, "100000000000000000000"}};
  for (const Case& c : cases) {
    spec::FlashAttention scaled = online_attention;
    scaled.options.scale = graph::attention_scale::value(c.scale);
    ProgramBuilder builder(1);
    builder.run(0, attention_run(scaled, 16));
    const KernelBuildPlan plan = planned(builder.program);
    ASSERT_EQ(plan.compilations.size(), 3u);
    // Unit 1 is the body, after worker support, and its flag 5 is the scale define.
    EXPECT_EQ(plan.compilations[1].flags[5], "-DATTENTION_SCALE=" + c.define);
  }
  // The implicit scale of a width of 2 is 1 / sqrt(2) in single precision.
  ProgramBuilder builder(1);
  builder.run(0, attention_run(online_attention, 2));
  EXPECT_EQ(planned(builder.program).compilations.at(1).flags[5], "-DATTENTION_SCALE=0.70710677");
}

// All stages feed one body unit. Query rows {16, 32} set the small and large query sizes, and the
// softmaxes' key blocks {32, 64} set the small and large key rows. The head and value widths of 40
// are padded to 48.
TEST(KernelBuildPlan, BlockedAttentionUnitsFromTheStages) {
  const spec::AttentionSoftmax wide{.head_dimension = 40, .key_block_columns = 64};
  const spec::AttentionSoftmax narrow{.head_dimension = 40, .key_block_columns = 32};
  const spec::AttentionMerge first{.value_dimension = 40,
                                   .padded_value_dimension = 48,
                                   .key_block_columns = 64,
                                   .initial = true,
                                   .final_block = false};
  const spec::AttentionMerge last{.value_dimension = 40,
                                  .padded_value_dimension = 48,
                                  .key_block_columns = 32,
                                  .initial = false,
                                  .final_block = true};
  spec::AttentionMerge middle = first;
  middle.initial = false;
  ProgramBuilder builder(3);
  builder.run(0, stage_run(wide, 16))
      .run(0, stage_run(first, 16))
      .run(1, stage_run(narrow, 32))
      .run(1, stage_run(last, 32))
      .run(2, stage_run(wide, 16))
      .repeat(2, {stage_run(wide, 32), stage_run(middle, 16)});
  const KernelBuildPlan plan = planned(builder.program);

  ASSERT_EQ(plan.compilations.size(), 3u);
  EXPECT_EQ(plan.compilations[0].name, "worker_support");
  EXPECT_EQ(
      plan.compilations[1],
      (KernelCompilation{
          .source = "flash_attention_f16.cpp",
          .name = "flash_attention_blocks_q16_q32_d40_v40",
          .flags = {"-Os", "-DATTENTION_HEAD_DIMENSION=40", "-DATTENTION_PADDED_HEAD_DIMENSION=48",
                    "-DATTENTION_VALUE_DIMENSION=40", "-DATTENTION_PADDED_VALUE_DIMENSION=48",
                    "-DATTENTION_KEY_BLOCK_COLUMNS=64", "-DATTENTION_SMALL_QUERY_ROWS=16",
                    "-DATTENTION_LARGE_QUERY_ROWS=32", "-DATTENTION_SMALL_KEY_ROWS=32",
                    "-DATTENTION_LARGE_KEY_ROWS=64"},
          .retained_symbols = {}}));
  const std::string small_wide = "tavix_stack_attention_softmax_small_query_large_key_f16";
  const std::string small_merge = "tavix_stack_attention_merge_small_query_f16";
  const std::string large_narrow = "tavix_stack_attention_softmax_large_query_small_key_f16";
  const std::string large_merge = "tavix_stack_attention_merge_large_query_f16";
  const std::string large_wide = "tavix_stack_attention_softmax_large_query_large_key_f16";
  // The wrapper retains each distinct stage symbol once, in first-use order. The middle merge at
  // 16 reuses the small-query merge symbol.
  EXPECT_EQ(plan.compilations[2],
            (KernelCompilation{.source = "flash_attention_f16.S",
                               .name = "flash_attention_blocks_wrapper",
                               .flags = {},
                               .retained_symbols = {small_wide, small_merge, large_narrow,
                                                    large_merge, large_wide}}));
  // Each distinct (stage, rows) pair is listed in first-use order. Tile 2's second wide softmax at
  // 16 is a duplicate and is dropped.
  EXPECT_EQ(plan.attention_stage_symbols,
            (std::vector<AttentionStageSymbol>{{wide, 16, small_wide},
                                               {first, 16, small_merge},
                                               {narrow, 32, large_narrow},
                                               {last, 32, large_merge},
                                               {wide, 32, large_wide},
                                               {middle, 16, small_merge}}));
}

TEST(KernelBuildPlan, BlockedAttentionNeedsASoftmaxStage) {
  const spec::AttentionMerge merge{.value_dimension = 24,
                                   .padded_value_dimension = 32,
                                   .key_block_columns = 16,
                                   .initial = true,
                                   .final_block = true};
  ProgramBuilder merges_only(1);
  merges_only.run(0, stage_run(merge, 16));
  // Without any softmax stage, planning reports a requirement mismatch.
  EXPECT_EQ(outcome(KernelBuildPlan::from_program(merges_only.program)),
            text(kernel_abi_error::RequirementMismatch{}));

  // A merge met before any softmax leaves the head dimension at 0.
  ProgramBuilder merge_first(1);
  merge_first.run(0, stage_run(merge, 16))
      .run(0, stage_run(spec::AttentionSoftmax{.head_dimension = 40, .key_block_columns = 16}, 16));
  const KernelBuildPlan plan = planned(merge_first.program);
  ASSERT_EQ(plan.compilations.size(), 3u);
  // The key block define of 16 comes from the merge, and the value width 24 stays unpadded in the
  // name.
  EXPECT_EQ(plan.compilations[1].name, "flash_attention_blocks_q16_q16_d0_v24");
  EXPECT_EQ(plan.compilations[1].flags[2], "-DATTENTION_PADDED_HEAD_DIMENSION=0");
  EXPECT_EQ(plan.compilations[1].flags[5], "-DATTENTION_KEY_BLOCK_COLUMNS=16");
}

TEST(KernelBuildPlan, AttentionStagesNeedRows) {
  ProgramBuilder builder(1);
  builder.run(0,
              stage_run(spec::AttentionSoftmax{.head_dimension = 64, .key_block_columns = 64}, 0));
  // A stage over zero rows cannot be planned.
  EXPECT_EQ(outcome(KernelBuildPlan::from_program(builder.program)),
            text(kernel_abi_error::MissingGemmRows{}));
}

TEST(KernelBuildPlan, SoftmaxWithoutMergeUsesDefaultBlocks) {
  ProgramBuilder builder(1);
  builder.run(0,
              stage_run(spec::AttentionSoftmax{.head_dimension = 17, .key_block_columns = 8}, 16));
  const KernelBuildPlan plan = planned(builder.program);
  ASSERT_EQ(plan.compilations.size(), 3u);
  // With no merge, the value widths are 0 and the key block define falls back to 64. Both query
  // sizes are the single 16 and both key sizes the softmax's 8. Head width 17 pads to 32.
  EXPECT_EQ(plan.compilations[1].flags,
            (std::vector<std::string>{
                "-Os", "-DATTENTION_HEAD_DIMENSION=17", "-DATTENTION_PADDED_HEAD_DIMENSION=32",
                "-DATTENTION_VALUE_DIMENSION=0", "-DATTENTION_PADDED_VALUE_DIMENSION=0",
                "-DATTENTION_KEY_BLOCK_COLUMNS=64", "-DATTENTION_SMALL_QUERY_ROWS=16",
                "-DATTENTION_LARGE_QUERY_ROWS=16", "-DATTENTION_SMALL_KEY_ROWS=8",
                "-DATTENTION_LARGE_KEY_ROWS=8"}));
}

TEST(SpecializedGemmSymbol, NamesEveryParameter) {
  // The symbol is built as prefix, precision, mode word, size with "_rows", the weight suffix,
  // then k inner block, c columns, and r small and r large rows.
  EXPECT_EQ(specialized_gemm_symbol("f16", GemmKernelMode::Initialize, "", 64, 32, "large", 16, 32),
            "tavix_stack_gemm_f16_init_large_rows_k64_c32_r16_r32");
  EXPECT_EQ(specialized_gemm_symbol("f32", GemmKernelMode::Accumulate, "_interleaved", 128, 64,
                                    "small", 8, 8),
            "tavix_stack_gemm_f32_accumulate_small_rows_interleaved_k128_c64_r8_r8");
}

} // namespace
} // namespace tavix_codegen::kernel
