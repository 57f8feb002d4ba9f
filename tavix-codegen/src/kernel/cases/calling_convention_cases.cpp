// Scenario cases of the kernel calling conventions on random matrix-product and GELU kernels:
// every half- and single-precision product gets row-specialised symbols in the two-pointer
// convention, and every GELU whose output keeps its input's layout gets the supported kernel.
#include "kernel/cases/kernel_cases.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "case_requirement.hpp"
#include "tavix_codegen/kernel/run_abi.hpp"
#include "tavix_codegen/low/kernel_run.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::kernel::tests {

namespace {

// Iterations per case; each one draws fresh random inputs.
constexpr int ITERATIONS = 64;

// An operator's requirements whose output aliasing is `Fresh`, without memory relations.
low::KernelRequirements operator_requirements(std::vector<mid::OperandRequirement> inputs,
                                              mid::OperandRequirement output) {
  // Fixes aliasing to Fresh and leaves memory relations empty, so each case varies only the kernel
  // and the operand requirements.
  return low::kernel_requirements::Operator{
      mid::OperatorRequirements{.inputs = std::move(inputs),
                                .output = std::move(output),
                                .output_aliasing = mid::output_aliasing::Fresh{},
                                .memory_relations = {}}};
}

// Stops the case on a convention error, showing its rendering.
constexpr case_support::Requirement<int> required_abi{"case {}: no calling convention"};

} // namespace

// Draws precision, mode, weight loading and one of three output column counts, all with a 64 inner
// block. Every product must be implemented with row-specialised symbols.
TAVIX_CASE(randomized_gemm_abis_resolve_to_retained_symbols) {
  tavix_platform::CaseRng rng(0x61626921);
  constexpr std::array<std::uint32_t, 3> column_counts{32, 64, 128};
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    const bool half = rng.fair_bool();
    const mid::Precision precision =
        half ? mid::Precision{mid::precision::F16{}} : mid::Precision{mid::precision::F32{}};
    const mid::GemmKernelMode mode =
        rng.fair_bool() ? mid::GemmKernelMode::Initialize : mid::GemmKernelMode::Accumulate;
    // Only half-precision products may load interleaved weights.
    const mid::GemmWeightLoad weights =
        half && rng.fair_bool() ? mid::GemmWeightLoad::Interleaved : mid::GemmWeightLoad::Standard;
    // Row-major, replicated over one tile, in the standard memory class; both inputs and the
    // output share this requirement.
    const mid::Layout layout{.order = mid::element_order::RowMajor{},
                             .tiling = mid::TensorTiling::replicated(1),
                             .memory_class = mid::MemoryClass::Tavix21Standard};
    const mid::OperandRequirement requirement =
        mid::OperandRequirement::create({.precision = precision, .layout = layout}, 8);
    const mid::tile_kernel_spec::Gemm kernel{
        .multiply = precision,
        .accumulate = mid::AccumulationPrecision::F32,
        .mode = mode,
        .weights = weights,
        .inner_block = 64,
        .output_columns = column_counts[rng.range<std::size_t>(0, column_counts.size())]};

    // required_abi stops the case on a convention error and puts the iteration in its message.
    const KernelAbi abi = required_abi(
        tile_kernel_abi(kernel, operator_requirements({requirement, requirement}, requirement)),
        iteration);
    TAVIX_INVARIANT_EQ(abi.availability, KernelAvailability::Implemented, "case {}: {}", iteration,
                       kernel);
    TAVIX_INVARIANT(std::holds_alternative<kernel_symbols::RowSpecialized>(abi.symbols),
                    "case {}: {} has symbols {}", iteration, kernel,
                    tavix_platform::render(abi.symbols));
    // Products take their two operand pointers in registers 3 and 4 and return in register 10,
    // whatever precision, mode or column count was drawn.
    TAVIX_INVARIANT_EQ(abi.input_registers, (std::vector<std::uint8_t>{3, 4}), "case {}",
                       iteration);
    TAVIX_INVARIANT_EQ(abi.return_register, std::uint8_t{10}, "case {}", iteration);
  }
}

TAVIX_CASE(randomized_gelu_abis_select_supported_layout_paths) {
  tavix_platform::CaseRng rng(0x67656C75);
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    // Tiles range from 1 to 32 as powers of two, and each iteration picks one of two layouts; the
    // output always keeps the input's layout.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(0, 5));
    const mid::Layout input_layout =
        rng.fair_bool() ? mid::Layout::panel_left_result(tiles) : mid::Layout::row_sharded(tiles);
    const mid::Layout output_layout = input_layout;
    const auto requirement = [](const mid::Layout& layout) {
      return mid::OperandRequirement::create({.precision = mid::precision::F16{}, .layout = layout},
                                             8);
    };

    const KernelAbi abi =
        required_abi(tile_kernel_abi(mid::tile_kernel_spec::Gelu{},
                                     operator_requirements({requirement(input_layout)},
                                                           requirement(output_layout))),
                     iteration);
    TAVIX_INVARIANT_EQ(abi.availability, KernelAvailability::Implemented, "case {}: {} tiles",
                       iteration, tiles);
    TAVIX_INVARIANT_EQ(abi.input_registers, std::vector<std::uint8_t>{3}, "case {}", iteration);
    // Beyond the input pointer in register 3, the first scalar argument must sit in register 4.
    TAVIX_INVARIANT(
        !abi.scalar_arguments.empty() && abi.scalar_arguments.front().register_number == 4,
        "case {}: scalar arguments {}", iteration, tavix_platform::render(abi.scalar_arguments));
    // The exact symbol matches the one the GELU build unit retains, so GELU calls resolve to that
    // compiled entry.
    TAVIX_INVARIANT_EQ(abi.symbols,
                       KernelSymbols{kernel_symbols::Exact{"tavix_stack_gelu_tanh_approx_f16"}},
                       "case {}: {} tiles, layout {}", iteration, tiles, input_layout);
  }
}

} // namespace tavix_codegen::kernel::tests
