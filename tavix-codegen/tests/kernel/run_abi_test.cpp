// The calling convention of every tile kernel under its run's requirements, and the checks of a
// run against it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/kernel/run_abi.hpp"

namespace tavix_codegen::kernel {
namespace {

using namespace testing;
namespace spec = mid::tile_kernel_spec;

// Checks that tile_kernel_abi turns a tile-kernel spec and its run's requirements into a calling
// convention, and that validate_kernel_run checks a kernel run against that convention. The first
// test compares whole KernelAbi values from a table. In all of them the output sits in register 2,
// inputs take registers 3 upward, scalar arguments follow the last input and the return is in
// register 10. Later tests cover which rearrangements get specialised symbols, which requirements
// are rejected, how the gelu symbol is chosen, how element counts come from physical extents, and
// the order in which a run's errors are reported.
struct ConventionCase {
  std::string name;
  mid::TileKernelSpec kernel;
  low::KernelRequirements requirements;
  KernelSymbols symbols;
  KernelAvailability availability;
  std::vector<std::uint8_t> inputs;
  std::vector<ScalarArgument> arguments;
};

// Availability separates a kernel that exists from one a run still needs. The attention cases keep
// the AttentionSpecialized symbols, but only the f32-output operator form is Implemented; an f16
// output, an f32 key or a conversion requirement leave it Required. Unsupported combinations such
// as f8 add still get a full convention that names a placeholder symbol.
TEST(TileKernelAbi, ConventionOfEveryKernel) {
  // Used for the attention operands other than the key and as the conversion input.
  const mid::OperandRequirement f16_row_major = requirement(f16);
  const auto implemented = KernelAvailability::Implemented;
  const auto required = KernelAvailability::Required;
  const ConventionCase cases[] = {
      {"f16 gemm",
       spec::Gemm{.multiply = f16, .inner_block = 64, .output_columns = 64},
       uniform_requirements(2),
       kernel_symbols::RowSpecialized{.small = "tavix_stack_gemm_f16_init_small_rows_c64",
                                      .large = "tavix_stack_gemm_f16_init_large_rows_c64"},
       implemented,
       {3, 4},
       {}},
      {"f8 gemm",
       spec::Gemm{.multiply = f8(-3), .mode = mid::GemmKernelMode::Accumulate},
       uniform_requirements(2),
       kernel_symbols::Exact{"tavix_stack_gemm_f8_accumulate"},
       required,
       {3, 4},
       {{5, "scale_exponent"}}},
      {"gelu",
       spec::Gelu{},
       uniform_requirements(1),
       kernel_symbols::Exact{"tavix_stack_gelu_tanh_approx_f16"},
       implemented,
       {3},
       {{4, "element_count"}}},
      {"reduction",
       spec::ReductionSum{4},
       uniform_requirements(2),
       kernel_symbols::Exact{"tavix_stack_reduce_sum_f16"},
       implemented,
       {3, 4},
       {{5, "num_partials"}, {6, "element_count"}}},
      {"f32 add",
       spec::Add{},
       uniform_requirements(2, f32),
       kernel_symbols::Exact{"tavix_stack_add_f32"},
       required,
       {3, 4},
       {{5, "element_count"}, {6, "left_broadcast_stride"}, {7, "right_broadcast_stride"}}},
      {"f8 add",
       spec::Add{},
       uniform_requirements(2, f8(1)),
       kernel_symbols::Exact{"tavix_stack_unsupported_f8_kernel"},
       required,
       {3, 4},
       {{5, "element_count"}, {6, "left_broadcast_stride"}, {7, "right_broadcast_stride"}}},
      {"attention into f32",
       spec::FlashAttention{.accumulate = mid::AccumulationPrecision::F32},
       uniform_requirements(3, f32),
       kernel_symbols::AttentionSpecialized{},
       implemented,
       {3, 4, 5},
       {}},
      {"attention into f16",
       spec::FlashAttention{},
       uniform_requirements(3, f16),
       kernel_symbols::AttentionSpecialized{},
       required,
       {3, 4, 5},
       {}},
      {"attention with an f32 key",
       spec::FlashAttention{},
       operator_requirements({f16_row_major, requirement(f32), f16_row_major}, requirement(f32)),
       kernel_symbols::AttentionSpecialized{},
       required,
       {3, 4, 5},
       {}},
      {"attention as a conversion",
       spec::FlashAttention{},
       conversion(f16_row_major, requirement(f32)),
       kernel_symbols::AttentionSpecialized{},
       required,
       {3, 4, 5},
       {}},
      {"softmax",
       spec::AttentionSoftmax{.head_dimension = 64, .key_block_columns = 64},
       uniform_requirements(1),
       kernel_symbols::AttentionStageSpecialized{},
       implemented,
       {3},
       {}},
      {"merge",
       spec::AttentionMerge{.initial = true},
       uniform_requirements(2),
       kernel_symbols::AttentionStageSpecialized{},
       implemented,
       {3, 4},
       {{5, "initial_block"}, {6, "final_block"}}},
      {"cast",
       spec::Cast{.from = f16, .to = f32},
       conversion(f16_row_major, requirement(f32)),
       kernel_symbols::Exact{"tavix_stack_cast_f16_f32"},
       required,
       {3},
       {{4, "element_count"}}},
      {"rearrange into block-major",
       spec::Rearrange{.from = row_major(), .to = block_major(32, 16)},
       conversion(f16_row_major, requirement(f16, block_major(32, 16))),
       kernel_symbols::RearrangeSpecialized{},
       implemented,
       {3},
       {{4, "logical_rows"},
        {5, "physical_rows"},
        {6, "target_order"},
        {7, "logical_columns"},
        {8, "physical_columns"}}},
  };
  // Each case supplies only what varies; the fixed output register 2 and return register 10 are
  // added here.
  for (const ConventionCase& c : cases) {
    const KernelAbi expected{.symbols = c.symbols,
                             .availability = c.availability,
                             .output_register = 2,
                             .input_registers = c.inputs,
                             .scalar_arguments = c.arguments,
                             .return_register = 10};
    const auto abi = tile_kernel_abi(c.kernel, c.requirements);
    // ASSERT_TRUE leaves the whole test on the first case that yields an error, so later cases go
    // unchecked until it passes.
    ASSERT_TRUE(abi) << c.name << ": " << outcome(abi);
    EXPECT_EQ(*abi, expected) << c.name << ": " << tavix_platform::render(*abi);
  }
}

// Only an f16 row-major source rearranged into a left panel, a transposed right panel or a plain
// block-major matrix gets RearrangeSpecialized, Implemented, with five scalar arguments. Any other
// precision, source or target falls back to the generic tavix_stack_rearrange symbol, Required and
// with no scalar arguments. The single input is in register 3 either way.
TEST(TileKernelAbi, OnlySomeRearrangementsAreSpecialised) {
  struct Case {
    std::string name;
    mid::Layout from;
    mid::Layout to;
    mid::Precision precision;
    bool specialised;
  };
  // Uses the same 64 by 16 blocks as the specialised block-major case, so only the transposed
  // block order makes this one fall back.
  mid::Layout transposed_block_major = row_major();
  transposed_block_major.order = mid::element_order::BlockMajor{
      mid::block_major_order::TransposedMatrix{.row_block = 64, .column_block = 16}};
  const Case cases[] = {
      {"left panel", row_major(), panel(mid::PanelOrder::Left), f16, true},
      {"transposed right panel", row_major(), panel(mid::PanelOrder::TransposedRight), f16, true},
      {"block-major", row_major(), block_major(64, 16), f16, true},
      {"single precision", row_major(), panel(mid::PanelOrder::Left), f32, false},
      {"panel source", panel(mid::PanelOrder::Output), panel(mid::PanelOrder::Left), f16, false},
      {"transposed block-major", row_major(), transposed_block_major, f16, false},
      {"output panel", row_major(), panel(mid::PanelOrder::Output), f16, false},
      {"transposed left panel", row_major(), panel(mid::PanelOrder::TransposedLeft), f16, false},
      {"row-major target", panel(mid::PanelOrder::Left), row_major(), f16, false},
  };
  for (const Case& c : cases) {
    // Both sides share the case's precision and differ only in layout.
    const auto abi = tile_kernel_abi(
        spec::Rearrange{.from = c.from, .to = c.to},
        conversion(requirement(c.precision, c.from), requirement(c.precision, c.to)));
    ASSERT_TRUE(abi) << c.name;
    if (c.specialised) {
      EXPECT_EQ(abi->symbols, KernelSymbols{kernel_symbols::RearrangeSpecialized{}}) << c.name;
      EXPECT_EQ(abi->availability, KernelAvailability::Implemented) << c.name;
      EXPECT_EQ(abi->scalar_arguments.size(), 5u) << c.name;
    } else {
      EXPECT_EQ(abi->symbols, KernelSymbols{kernel_symbols::Exact{"tavix_stack_rearrange"}})
          << c.name;
      EXPECT_EQ(abi->availability, KernelAvailability::Required) << c.name;
      EXPECT_TRUE(abi->scalar_arguments.empty()) << c.name;
    }
    EXPECT_EQ(abi->input_registers, std::vector<std::uint8_t>{3}) << c.name;
  }
}

// A gemm run needs operator requirements, so a conversion is a mismatch even between identical f16
// operands. Interleaved weight loads are accepted with an f16 multiply but rejected once the
// multiply is f32 or f8.
TEST(TileKernelAbi, RequirementMismatches) {
  const std::string mismatch = text(kernel_abi_error::RequirementMismatch{});
  const spec::Gemm f16_gemm{.multiply = f16, .inner_block = 64, .output_columns = 32};
  EXPECT_EQ(outcome(tile_kernel_abi(f16_gemm, conversion(requirement(f16), requirement(f16)))),
            mismatch);
  spec::Gemm interleaved = f16_gemm;
  interleaved.weights = mid::GemmWeightLoad::Interleaved;
  EXPECT_EQ(outcome(tile_kernel_abi(interleaved, uniform_requirements(2))), "ok");
  // Only the multiply precision changes; the interleaved load stays.
  interleaved.multiply = f32;
  EXPECT_EQ(outcome(tile_kernel_abi(interleaved, uniform_requirements(2))), mismatch);
  interleaved.multiply = f8(0);
  EXPECT_EQ(outcome(tile_kernel_abi(interleaved, uniform_requirements(2))), mismatch);
  // The reduction reads the output's precision, not its inputs'.
  EXPECT_EQ(outcome(tile_kernel_abi(spec::ReductionSum{2}, uniform_requirements(2, f32))),
            mismatch);
}

// gelu_symbol names the f16 tanh kernel only for operator requirements with a single f16 input
// whose layout equals the f16 output's; a panel layout qualifies when both sides share it.
// Whenever it yields nothing, tile_kernel_abi still succeeds with the unsupported gelu symbol,
// marked Required, and keeps the same input register and element_count argument.
TEST(GeluSymbol, NeedsHalfPrecisionInTheOutputsExactLayout) {
  mid::Layout interleaved = row_major();
  interleaved.memory_class = mid::MemoryClass::Tavix21Interleaved;
  const auto supported = std::optional<StaticText>{"tavix_stack_gelu_tanh_approx_f16"};
  EXPECT_EQ(gelu_symbol(uniform_requirements(1)), supported);
  EXPECT_EQ(gelu_symbol(uniform_requirements(1, f16, mid::Layout::panel_left_result(8))),
            supported);

  // Each entry departs from the supported one-input f16 row-major case in one way: input memory
  // class, input tiling, input precision, output precision, input count, or requirement kind.
  const low::KernelRequirements unsupported[] = {
      // Only the memory class differs.
      operator_requirements({requirement(f16, interleaved)}, requirement(f16)),
      operator_requirements({requirement(f16, mid::Layout::row_sharded(2))}, requirement(f16)),
      operator_requirements({requirement(f32)}, requirement(f16)),
      operator_requirements({requirement(f16)}, requirement(f32)),
      operator_requirements({requirement(f16), requirement(f16)}, requirement(f16)),
      conversion(requirement(f16), requirement(f16)),
  };
  for (const low::KernelRequirements& requirements : unsupported) {
    EXPECT_EQ(gelu_symbol(requirements), std::nullopt) << tavix_platform::render(requirements);
    const auto abi = tile_kernel_abi(spec::Gelu{}, requirements);
    ASSERT_TRUE(abi);
    EXPECT_EQ(abi->symbols, KernelSymbols{kernel_symbols::Exact{"tavix_stack_unsupported_gelu"}});
    EXPECT_EQ(abi->availability, KernelAvailability::Required);
    EXPECT_EQ(abi->input_registers, std::vector<std::uint8_t>{3});
    EXPECT_EQ(abi->scalar_arguments, (std::vector<ScalarArgument>{{4, "element_count"}}));
  }
}

// element_count multiplies physical_end minus start over the view's axes. {2,5,6} and {0,3,4} give
// 4 × 4 = 16, no axes give the empty product 1, and a zero-width axis gives 0. 65536 × 65536 =
// 2^32 is reported as ElementCountOverflow, while 65536 × 65535 = 4294901760, just under 2^32, is
// returned.
TEST(ElementCount, MultipliesThePhysicalSizes) {
  // The same view serves as gelu's only input and as its output.
  const auto run = [](low::ShardView output) {
    return kernel_run(spec::Gelu{}, uniform_requirements(1), {output}, output);
  };
  EXPECT_EQ(element_count(run(view(0, {{2, 5, 6}, {0, 3, 4}}))), 16u);
  EXPECT_EQ(element_count(run(view(0, {}))), 1u);
  EXPECT_EQ(element_count(run(view(0, {{0, 7, 7}, {3, 3, 3}}))), 0u);
  EXPECT_EQ(outcome(element_count(run(full_view(0, {65536, 65536})))),
            text(kernel_abi_error::ElementCountOverflow{}));
  EXPECT_EQ(element_count(run(full_view(0, {65536, 65535}))), 65536u * 65535u);
}

// Validation reports a convention error first, then a wrong operand count, then a fragmented
// operand.
TEST(ValidateKernelRun, ChecksTheConventionFirstThenArityThenViews) {
  const spec::Gemm gemm{.multiply = f16, .inner_block = 64, .output_columns = 64};
  const low::ShardView operand = full_view(0, {16, 64});
  // The convention's error comes before any operand is looked at.
  EXPECT_EQ(outcome(validate_kernel_run(kernel_run(
                gemm, conversion(requirement(f16), requirement(f16)), {operand}, operand))),
            text(kernel_abi_error::RequirementMismatch{}));

  low::KernelRun three_inputs =
      kernel_run(gemm, uniform_requirements(2), {operand, operand, operand}, operand);
  // Input 0 is now also fragmented, yet the arity error wins, so the count is checked before any
  // operand's views.
  three_inputs.inputs[0].views.push_back(operand);
  EXPECT_EQ(outcome(validate_kernel_run(three_inputs)),
            text(kernel_abi_error::PointerArity{.expected = 2, .actual = 3}));

  low::KernelRun fragmented =
      kernel_run(gemm, uniform_requirements(2), {operand, operand}, operand);
  fragmented.inputs[1].views.push_back(operand);
  EXPECT_EQ(outcome(validate_kernel_run(fragmented)), text(kernel_abi_error::FragmentedOperand{1}));
  // An operand with no views counts as fragmented too. Operand 0 is now reported ahead of operand
  // 1, so operands are checked in index order.
  fragmented.inputs[0].views.clear();
  EXPECT_EQ(outcome(validate_kernel_run(fragmented)), text(kernel_abi_error::FragmentedOperand{0}));

  // Availability is the callers' business.
  const auto add = validate_kernel_run(
      kernel_run(spec::Add{}, uniform_requirements(2), {operand, operand}, operand));
  // A Required kernel still validates; only its availability flags it.
  ASSERT_TRUE(add) << outcome(add);
  EXPECT_EQ(add->availability, KernelAvailability::Required);
}

// The f16 gelu needs an even physical element count: 3 × 6 = 18 passes, 3 × 5 = 15 fails with
// divisor 2, and 4 × 5 = 20 passes even though the logical count is 15.
TEST(ValidateKernelRun, GeluNeedsAnEvenElementCount) {
  const auto validate = [](const low::KernelRequirements& requirements, low::ShardView output) {
    return outcome(validate_kernel_run(kernel_run(spec::Gelu{}, requirements, {output}, output)));
  };
  EXPECT_EQ(validate(uniform_requirements(1), full_view(0, {3, 6})), "ok");
  EXPECT_EQ(validate(uniform_requirements(1), full_view(0, {3, 5})),
            text(kernel_abi_error::UnsupportedElementCount{
                .symbol = "tavix_stack_gelu_tanh_approx_f16", .count = 15, .divisor = 2}));
  // The unsupported kernel is named all the same.
  EXPECT_EQ(validate(uniform_requirements(1, f32), full_view(0, {3, 5})),
            text(kernel_abi_error::UnsupportedElementCount{
                .symbol = "tavix_stack_unsupported_gelu", .count = 15, .divisor = 2}));
  // Padding counts: 3 logical but 4 physical rows.
  EXPECT_EQ(validate(uniform_requirements(1), view(0, {{0, 3, 4}, {0, 5, 5}})), "ok");
  // A count of 2^32 is reported as overflow rather than as a divisibility error.
  EXPECT_EQ(validate(uniform_requirements(1), full_view(0, {65536, 65536})),
            text(kernel_abi_error::ElementCountOverflow{}));
}

// A reduction needs two or more partials and a physical element count that is a multiple of 8;
// zero elements pass because 0 is a multiple of 8. Whichever condition fails, the error is
// UnsupportedElementCount with the element count and divisor 8, so {1, 24} and {0, 24} report
// count 24 even though 24 divides evenly.
TEST(ValidateKernelRun, ReductionNeedsTwoPartialsAndWholeGroupsOfEight) {
  struct Case {
    std::uint16_t partials;
    std::uint32_t elements;
    bool valid;
  };
  const Case cases[] = {{2, 24, true},  {7, 8, true},   {2, 20, false},
                        {1, 24, false}, {0, 24, false}, {4, 0, true}};
  for (const Case& c : cases) {
    // One unpadded axis of c.elements, shared by both inputs and the output.
    const low::ShardView output = full_view(0, {c.elements});
    const auto result = validate_kernel_run(kernel_run(
        spec::ReductionSum{c.partials}, uniform_requirements(2), {output, output}, output));
    if (c.valid)
      EXPECT_EQ(outcome(result), "ok") << c.partials << " partials, " << c.elements;
    else
      EXPECT_EQ(outcome(result),
                text(kernel_abi_error::UnsupportedElementCount{
                    .symbol = "tavix_stack_reduce_sum_f16", .count = c.elements, .divisor = 8}))
          << c.partials << " partials, " << c.elements;
  }
}

} // namespace
} // namespace tavix_codegen::kernel
