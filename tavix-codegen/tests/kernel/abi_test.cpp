// Symbol choices and registers of the kernel calling conventions that need no kernel run.
#include <array>
#include <string_view>

#include <gtest/gtest.h>

#include "tavix_codegen/kernel/abi.hpp"

namespace tavix_codegen::kernel {
namespace {

using mid::GemmKernelMode;
using mid::GemmWeightLoad;

const mid::Precision f16 = mid::precision::F16{};
const mid::Precision f32 = mid::precision::F32{};
// Only F8E4M3 carries a parameter, its signed exponent.
mid::Precision f8(std::int8_t exponent) {
  return mid::precision::F8E4M3{exponent};
}

// The cast symbol depends only on the precision kinds. F8 exponents are ignored, so f8(−3) to
// f8(5) is an identity cast, like any cast from a kind to itself.
TEST(CastSymbol, FollowsThePrecisionKindsOnly) {
  struct Case {
    mid::Precision from;
    mid::Precision to;
    std::string_view symbol;
  };
  const Case cases[] = {
      {f8(-3), f8(5), "tavix_stack_cast_identity"}, {f8(0), f16, "tavix_stack_cast_f8_f16"},
      {f8(7), f32, "tavix_stack_cast_f8_f32"},      {f16, f8(-1), "tavix_stack_cast_f16_f8"},
      {f16, f16, "tavix_stack_cast_identity"},      {f16, f32, "tavix_stack_cast_f16_f32"},
      {f32, f8(2), "tavix_stack_cast_f32_f8"},      {f32, f16, "tavix_stack_cast_f32_f16"},
      {f32, f32, "tavix_stack_cast_identity"},
  };
  // On failure the two precisions are rendered to name the case.
  for (const Case& c : cases)
    EXPECT_EQ(cast_symbol(c.from, c.to), c.symbol)
        << tavix_platform::render(c.from) << " -> " << tavix_platform::render(c.to);
}

// F16 takes the first name and F32 the second. F8 maps to the unsupported-kernel symbol at both
// ends and at zero of the int8 exponent range.
TEST(ExactSymbol, PicksByPrecisionAndHasNoF8Kernel) {
  EXPECT_EQ(exact_symbol(f16, "a16", "a32"), KernelSymbols{kernel_symbols::Exact{"a16"}});
  EXPECT_EQ(exact_symbol(f32, "a16", "a32"), KernelSymbols{kernel_symbols::Exact{"a32"}});
  for (const std::int8_t exponent : {std::int8_t{-128}, std::int8_t{0}, std::int8_t{127}})
    EXPECT_EQ(exact_symbol(f8(exponent), "a16", "a32"),
              KernelSymbols{kernel_symbols::Exact{"tavix_stack_unsupported_f8_kernel"}});
}

// F16 and F32 give a small-rows and large-rows symbol pair, marked Implemented. Each name holds
// the precision, the mode word (init or accumulate), "_interleaved" for interleaved weights only,
// and c followed by the column count.
TEST(GemmSymbols, HalfAndSinglePrecisionAreRowSpecialized) {
  EXPECT_EQ(gemm_symbols(f16, GemmKernelMode::Accumulate, GemmWeightLoad::Interleaved, 64),
            std::pair(KernelSymbols{kernel_symbols::RowSpecialized{
                          .small = "tavix_stack_gemm_f16_accumulate_small_rows_interleaved_c64",
                          .large = "tavix_stack_gemm_f16_accumulate_large_rows_interleaved_c64"}},
                      KernelAvailability::Implemented));
  EXPECT_EQ(gemm_symbols(f32, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 128),
            std::pair(KernelSymbols{kernel_symbols::RowSpecialized{
                          .small = "tavix_stack_gemm_f32_init_small_rows_c128",
                          .large = "tavix_stack_gemm_f32_init_large_rows_c128"}},
                      KernelAvailability::Implemented));
}

// F8 gets a single exact symbol per mode, marked Required rather than Implemented. Its name
// carries neither the weight load nor the column count.
TEST(GemmSymbols, EightBitProductsAreRequired) {
  EXPECT_EQ(gemm_symbols(f8(-2), GemmKernelMode::Initialize, GemmWeightLoad::Standard, 32),
            std::pair(KernelSymbols{kernel_symbols::Exact{"tavix_stack_gemm_f8_init"}},
                      KernelAvailability::Required));
  EXPECT_EQ(gemm_symbols(f8(4), GemmKernelMode::Accumulate, GemmWeightLoad::Interleaved, 32),
            std::pair(KernelSymbols{kernel_symbols::Exact{"tavix_stack_gemm_f8_accumulate"}},
                      KernelAvailability::Required));
}

// The k-th name lands in register 3 + first argument + k: a first argument of 2 gives 5, 6, 7 and
// 0 gives 3, 4, 5. An empty name list gives no arguments.
TEST(ScalarArguments, FollowTheInputRegisters) {
  const std::array<StaticText, 3> names{"a", "b", "c"};
  EXPECT_EQ(scalar_arguments(2, names),
            (std::vector<ScalarArgument>{{5, "a"}, {6, "b"}, {7, "c"}}));
  EXPECT_EQ(scalar_arguments(0, names),
            (std::vector<ScalarArgument>{{3, "a"}, {4, "b"}, {5, "c"}}));
  EXPECT_TRUE(scalar_arguments(3, {}).empty());
}

// Kernel ABI errors render like the graph errors: the variant's name with its fields, and strings
// quoted.
TEST(KernelAbiError, RendersByVariantAndFields) {
  EXPECT_EQ(tavix_platform::render(KernelAbiError{kernel_abi_error::PointerArity{2, 3}}),
            "PointerArity { expected: 2, actual: 3 }");
  EXPECT_EQ(tavix_platform::render(KernelAbiError{
                kernel_abi_error::UnsupportedElementCount{"tavix_stack_reduce_sum_f16", 20, 8}}),
            "UnsupportedElementCount { symbol: \"tavix_stack_reduce_sum_f16\", count: 20, "
            "divisor: 8 }");
}

} // namespace
} // namespace tavix_codegen::kernel
