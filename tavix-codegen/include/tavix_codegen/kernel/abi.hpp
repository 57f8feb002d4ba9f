// The calling convention that generated code and every tile kernel share: the registers of the
// output, the inputs and the named scalar arguments, how the kernel's symbol is chosen, and
// whether the kernel library can provide it, with the symbol choices that need no kernel run.
// Build planning, run measurements and call planning all start from it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::kernel {

// Symbol texts and argument names are literals that live as long as the program.
using StaticText = std::string_view;

// A named 32-bit argument passed in `register_number`; its value is computed from the run by
// its name.
struct ScalarArgument {
  std::uint8_t register_number = 0;
  StaticText name;

  bool operator==(const ScalarArgument&) const = default;
};
TAVIX_DESCRIBE(ScalarArgument, register_number, name)

namespace kernel_symbols {
// One fixed symbol.
struct Exact {
  StaticText symbol;
  bool operator==(const Exact&) const = default;
};
TAVIX_DESCRIBE(Exact, symbol)

// The base names of a matrix-product kernel's small-row and large-row variants; the symbol
// called is looked up in the build plan by row count.
struct RowSpecialized {
  std::string small;
  std::string large;
  bool operator==(const RowSpecialized&) const = default;
};
TAVIX_DESCRIBE(RowSpecialized, small, large)

// Looked up in the build plan by attention shape.
struct AttentionSpecialized {
  bool operator==(const AttentionSpecialized&) const = default;
};
TAVIX_DESCRIBE(AttentionSpecialized)

// Looked up in the build plan by stage kernel and row count.
struct AttentionStageSpecialized {
  bool operator==(const AttentionStageSpecialized&) const = default;
};
TAVIX_DESCRIBE(AttentionStageSpecialized)

// Looked up in the build plan by rearrangement key.
struct RearrangeSpecialized {
  bool operator==(const RearrangeSpecialized&) const = default;
};
TAVIX_DESCRIBE(RearrangeSpecialized)
} // namespace kernel_symbols

using KernelSymbols =
    std::variant<kernel_symbols::Exact, kernel_symbols::RowSpecialized,
                 kernel_symbols::AttentionSpecialized, kernel_symbols::AttentionStageSpecialized,
                 kernel_symbols::RearrangeSpecialized>;

// `Required`: the program needs a kernel that no planned compilation unit provides; planning a
// program or a call with it fails with `Unavailable`.
enum class KernelAvailability : std::uint8_t { Implemented, Required };
TAVIX_DESCRIBE_ENUM(KernelAvailability, Implemented, Required)

struct KernelAbi {
  KernelSymbols symbols;
  KernelAvailability availability = KernelAvailability::Implemented;
  std::uint8_t output_register = 2;
  // Input i in register 3 + i.
  std::vector<std::uint8_t> input_registers;
  // In argument order, in the registers after the inputs.
  std::vector<ScalarArgument> scalar_arguments;
  std::uint8_t return_register = 10;

  bool operator==(const KernelAbi&) const = default;
};
TAVIX_DESCRIBE(KernelAbi, symbols, availability, output_register, input_registers, scalar_arguments,
               return_register)

namespace kernel_abi_error {
// The run's requirements, kernel parameters or operand shapes do not fit the kernel's
// convention or the plan.
struct RequirementMismatch {
  bool operator==(const RequirementMismatch&) const = default;
};
TAVIX_DESCRIBE(RequirementMismatch)

struct PointerArity {
  // The convention's input count.
  std::uint64_t expected = 0;
  // The run's input operand count.
  std::uint64_t actual = 0;
  bool operator==(const PointerArity&) const = default;
};
TAVIX_DESCRIBE(PointerArity, expected, actual)

// The first input operand that is not exactly one view.
struct FragmentedOperand {
  std::uint64_t operand = 0;
  bool operator==(const FragmentedOperand&) const = default;
};
TAVIX_DESCRIBE(FragmentedOperand, operand)

// The kernel's availability is `Required`.
struct Unavailable {
  mid::TileKernelSpec kernel;
  bool operator==(const Unavailable&) const = default;
};
TAVIX_DESCRIBE(Unavailable, kernel)

// No matrix-product row count follows from the run's output view.
struct MissingGemmRows {
  bool operator==(const MissingGemmRows&) const = default;
};
TAVIX_DESCRIBE(MissingGemmRows)

// An element or matrix count does not fit 32 bits.
struct ElementCountOverflow {
  bool operator==(const ElementCountOverflow&) const = default;
};
TAVIX_DESCRIBE(ElementCountOverflow)

// A matrix-product run needs a row specialisation the plan does not hold.
struct UnplannedGemmRows {
  std::uint32_t rows = 0;
  bool operator==(const UnplannedGemmRows&) const = default;
};
TAVIX_DESCRIBE(UnplannedGemmRows, rows)

// The run's element count is not a multiple of what the kernel processes per step.
struct UnsupportedElementCount {
  StaticText symbol;
  std::uint32_t count = 0;
  std::uint32_t divisor = 0;
  bool operator==(const UnsupportedElementCount&) const = default;
};
TAVIX_DESCRIBE(UnsupportedElementCount, symbol, count, divisor)
} // namespace kernel_abi_error

using KernelAbiError =
    std::variant<kernel_abi_error::RequirementMismatch, kernel_abi_error::PointerArity,
                 kernel_abi_error::FragmentedOperand, kernel_abi_error::Unavailable,
                 kernel_abi_error::MissingGemmRows, kernel_abi_error::ElementCountOverflow,
                 kernel_abi_error::UnplannedGemmRows, kernel_abi_error::UnsupportedElementCount>;

// `Exact` of the symbol for that precision; F8 has no kernel and gets a placeholder symbol.
[[nodiscard]] KernelSymbols exact_symbol(const mid::Precision& precision, StaticText f16_symbol,
                                         StaticText f32_symbol);

// Chosen by precision kind alone: the F8 scale exponent is not consulted.
[[nodiscard]] StaticText cast_symbol(const mid::Precision& from, const mid::Precision& to);

[[nodiscard]] std::pair<KernelSymbols, KernelAvailability>
gemm_symbols(const mid::Precision& multiply, mid::GemmKernelMode mode, mid::GemmWeightLoad weights,
             std::uint32_t output_columns);

// Argument j in register input_count + 3 + j.
[[nodiscard]] std::vector<ScalarArgument> scalar_arguments(std::uint8_t input_count,
                                                           std::span<const StaticText> names);

} // namespace tavix_codegen::kernel
