// Symbol choices of the kernels whose symbol follows from their parameters alone, and the
// registers of scalar arguments.
#include "tavix_codegen/kernel/abi.hpp"

#include <fmt/format.h>

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::kernel {

namespace {

// 0 for F8E4M3, 1 for F16, 2 for F32: the precision kind without the F8 scale exponent.
std::size_t precision_kind(const mid::Precision& precision) {
  // Both lookup tables below are indexed by this value, so their entries follow the same order.
  return precision.index();
}

std::string_view precision_prefix(const mid::Precision& precision) {
  static constexpr std::string_view prefixes[] = {"f8", "f16", "f32"};
  return prefixes[precision_kind(precision)];
}

} // namespace

KernelSymbols exact_symbol(const mid::Precision& precision, StaticText f16_symbol,
                           StaticText f32_symbol) {
  // F8 has no exact kernel here; it gets a fixed symbol that marks it unsupported instead of an
  // error.
  if (std::holds_alternative<mid::precision::F16>(precision))
    return kernel_symbols::Exact{f16_symbol};
  if (std::holds_alternative<mid::precision::F32>(precision))
    return kernel_symbols::Exact{f32_symbol};
  return kernel_symbols::Exact{"tavix_stack_unsupported_f8_kernel"};
}

StaticText cast_symbol(const mid::Precision& from, const mid::Precision& to) {
  // Rows are the source kind, columns the target kind: F8E4M3, F16, F32.
  static constexpr StaticText symbols[3][3] = {
      {"tavix_stack_cast_identity", "tavix_stack_cast_f8_f16", "tavix_stack_cast_f8_f32"},
      {"tavix_stack_cast_f16_f8", "tavix_stack_cast_identity", "tavix_stack_cast_f16_f32"},
      {"tavix_stack_cast_f32_f8", "tavix_stack_cast_f32_f16", "tavix_stack_cast_identity"}};
  // F16 to F32 picks row 1, column 2, which is tavix_stack_cast_f16_f32, and equal kinds share the
  // identity cast.
  return symbols[precision_kind(from)][precision_kind(to)];
}

// F8 multiplication maps to one fixed symbol per mode and is marked Required. Other precisions get
// small-row and large-row names built from prefix, mode, weight load and columns: F16, accumulate,
// interleaved and 128 columns give tavix_stack_gemm_f16_accumulate_small_rows_interleaved_c128 and
// the matching large_rows name.
std::pair<KernelSymbols, KernelAvailability> gemm_symbols(const mid::Precision& multiply,
                                                          mid::GemmKernelMode mode,
                                                          mid::GemmWeightLoad weights,
                                                          std::uint32_t output_columns) {
  // Any mode other than Initialize takes the accumulate symbols.
  const bool initialize = mode == mid::GemmKernelMode::Initialize;
  if (std::holds_alternative<mid::precision::F8E4M3>(multiply))
    return {kernel_symbols::Exact{initialize ? "tavix_stack_gemm_f8_init"
                                             : "tavix_stack_gemm_f8_accumulate"},
            KernelAvailability::Required};
  const std::string_view weight_suffix =
      weights == mid::GemmWeightLoad::Interleaved ? "_interleaved" : "";
  const std::string_view operation = initialize ? "init" : "accumulate";
  const std::string_view prefix = precision_prefix(multiply);
  return {kernel_symbols::RowSpecialized{
              .small = fmt::format("tavix_stack_gemm_{}_{}_small_rows{}_c{}", prefix, operation,
                                   weight_suffix, output_columns),
              .large = fmt::format("tavix_stack_gemm_{}_{}_large_rows{}_c{}", prefix, operation,
                                   weight_suffix, output_columns)},
          KernelAvailability::Implemented};
}

std::vector<ScalarArgument> scalar_arguments(std::uint8_t input_count,
                                             std::span<const StaticText> names) {
  std::vector<ScalarArgument> arguments;
  arguments.reserve(names.size());
  for (std::size_t index = 0; index < names.size(); ++index) {
    // Scalar arguments follow the inputs after three registers, in the order of names: two inputs
    // with two names use registers 5 and 6. input_count + 3 + index must stay at most 255 to fit
    // in 8 bits.
    const auto register_number =
        tavix_platform::checked_cast<std::uint8_t>(std::size_t{input_count} + 3 + index);
    TAVIX_INVARIANT(register_number.has_value(),
                    "scalar argument {} after {} inputs has no 8-bit register", index, input_count);
    arguments.push_back({.register_number = *register_number, .name = names[index]});
  }
  return arguments;
}

} // namespace tavix_codegen::kernel
