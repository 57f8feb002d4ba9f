// The convention of every tile kernel under the requirements of its run, and the checks of a run
// against it.
#include "tavix_codegen/kernel/run_abi.hpp"

#include <initializer_list>
#include <type_traits>
#include <utility>

#include "kernel/run_fields.hpp"
#include "tavix_codegen/kernel/measurements.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::kernel {

namespace {

namespace spec = mid::tile_kernel_spec;

// tile_kernel_abi compares a GELU symbol against this one to mark the kernel Required rather than
// Implemented.
constexpr StaticText unsupported_gelu_symbol = "tavix_stack_unsupported_gelu";
constexpr StaticText reduce_sum_symbol = "tavix_stack_reduce_sum_f16";

bool is_f16(const mid::Precision& precision) {
  return std::holds_alternative<mid::precision::F16>(precision);
}

// Builds a convention in which input i is given register 3+i, so two inputs get registers 3 and 4.
// The scalar arguments are built from the input count and the names passed in.
KernelAbi convention(KernelSymbols symbols, KernelAvailability availability,
                     std::uint8_t input_count, std::initializer_list<StaticText> names) {
  KernelAbi abi{.symbols = std::move(symbols), .availability = availability};
  for (std::uint8_t input = 0; input < input_count; ++input) {
    // The checked cast keeps the register within 8 bits. The callers in this file pass at most
    // three inputs.
    const auto input_register = tavix_platform::checked_cast<std::uint8_t>(3 + input);
    TAVIX_INVARIANT(input_register.has_value(), "input {} has no 8-bit register", input);
    abi.input_registers.push_back(*input_register);
  }
  abi.scalar_arguments = scalar_arguments(input_count, {names.begin(), names.end()});
  return abi;
}

// A GEMM needs operator requirements, so a conversion run is rejected. An interleaved weight load
// is accepted only with an F16 multiply.
[[nodiscard]] std::expected<KernelAbi, KernelAbiError>
gemm_convention(const spec::Gemm& gemm, const low::KernelRequirements& requirements) {
  if (detail::operator_requirements(requirements) == nullptr)
    return std::unexpected(kernel_abi_error::RequirementMismatch{});
  if (gemm.weights == mid::GemmWeightLoad::Interleaved && !is_f16(gemm.multiply))
    return std::unexpected(kernel_abi_error::RequirementMismatch{});
  // The symbols and their availability depend on the multiply precision, the mode, the weight load
  // and the output columns together.
  auto [symbols, availability] =
      gemm_symbols(gemm.multiply, gemm.mode, gemm.weights, gemm.output_columns);
  // Both branches take two inputs; only the F8E4M3 multiply adds the scale_exponent argument.
  if (std::holds_alternative<mid::precision::F8E4M3>(gemm.multiply))
    return convention(std::move(symbols), availability, 2, {"scale_exponent"});
  return convention(std::move(symbols), availability, 2, {});
}

// The flash-attention kernel exists for half-precision inputs accumulated into a single-precision
// output only.
KernelAvailability flash_attention_availability(const low::KernelRequirements& requirements) {
  // The result is Required for a conversion run, for an output that is not F32, or for any input
  // that is not F16.
  const mid::OperatorRequirements* operator_requirements =
      detail::operator_requirements(requirements);
  if (operator_requirements == nullptr ||
      !std::holds_alternative<mid::precision::F32>(operator_requirements->output.format.precision))
    return KernelAvailability::Required;
  for (const mid::OperandRequirement& input : operator_requirements->inputs)
    if (!is_f16(input.format.precision))
      return KernelAvailability::Required;
  return KernelAvailability::Implemented;
}

// Only half-precision row-major sources into the block-major matrix, left-panel and
// transposed-right-panel orders have a specialised kernel.
bool specialised_rearrangement(const spec::Rearrange& rearrange,
                               const mid::Precision& working_precision) {
  // The accepted targets are exactly those that rearrange_target::from_order recognises, so the
  // two must stay in step.
  return is_f16(working_precision) &&
         std::holds_alternative<mid::element_order::RowMajor>(rearrange.from.order) &&
         rearrange_target::from_order(rearrange.to.order).has_value();
}

} // namespace

// Chooses the symbols, availability, input count and scalar argument names for each kernel kind.
// The working precision is always the output operand's precision, whether the run is an operator
// or a conversion. Only the GEMM and ReductionSum branches can return an error here.
[[nodiscard]] std::expected<KernelAbi, KernelAbiError>
tile_kernel_abi(const mid::TileKernelSpec& kernel, const low::KernelRequirements& requirements) {
  const mid::Precision& working_precision =
      detail::output_requirement(requirements).format.precision;
  return std::visit(
      [&](const auto& variant) -> std::expected<KernelAbi, KernelAbiError> {
        using Kernel = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Kernel, spec::Gemm>) {
          return gemm_convention(variant, requirements);
        } else if constexpr (std::is_same_v<Kernel, spec::Gelu>) {
          // A GELU without a supported symbol still gets a convention, named by the fallback
          // symbol and marked Required.
          const StaticText symbol = gelu_symbol(requirements).value_or(unsupported_gelu_symbol);
          return convention(kernel_symbols::Exact{symbol},
                            symbol == unsupported_gelu_symbol ? KernelAvailability::Required
                                                              : KernelAvailability::Implemented,
                            1, {"element_count"});
        } else if constexpr (std::is_same_v<Kernel, spec::ReductionSum>) {
          // Only an F16 reduction has a convention; any other precision is an error, not a
          // Required kernel.
          if (!is_f16(working_precision))
            return std::unexpected(kernel_abi_error::RequirementMismatch{});
          return convention(kernel_symbols::Exact{reduce_sum_symbol},
                            KernelAvailability::Implemented, 2, {"num_partials", "element_count"});
        } else if constexpr (std::is_same_v<Kernel, spec::Add>) {
          // The symbol follows the working precision, and the kernel is always Required.
          return convention(
              exact_symbol(working_precision, "tavix_stack_add_f16", "tavix_stack_add_f32"),
              KernelAvailability::Required, 2,
              {"element_count", "left_broadcast_stride", "right_broadcast_stride"});
        } else if constexpr (std::is_same_v<Kernel, spec::FlashAttention>) {
          // Three inputs (query, key, value) and no scalar arguments; availability is decided by
          // the requirements.
          return convention(kernel_symbols::AttentionSpecialized{},
                            flash_attention_availability(requirements), 3, {});
        } else if constexpr (std::is_same_v<Kernel, spec::AttentionSoftmax>) {
          return convention(kernel_symbols::AttentionStageSpecialized{},
                            KernelAvailability::Implemented, 1, {});
        } else if constexpr (std::is_same_v<Kernel, spec::AttentionMerge>) {
          // The merge stage's two flags follow its two inputs as scalar arguments.
          return convention(kernel_symbols::AttentionStageSpecialized{},
                            KernelAvailability::Implemented, 2, {"initial_block", "final_block"});
        } else if constexpr (std::is_same_v<Kernel, spec::Cast>) {
          // The symbol is chosen from the source and destination precisions.
          return convention(kernel_symbols::Exact{cast_symbol(variant.from, variant.to)},
                            KernelAvailability::Required, 1, {"element_count"});
        } else {
          // The static_assert makes any new TileKernelSpec alternative fail to compile until it
          // gets its own branch.
          static_assert(std::is_same_v<Kernel, spec::Rearrange>);
          // A rearrangement without a specialised form falls back to the generic symbol, which is
          // Required and has no scalar arguments.
          if (!specialised_rearrangement(variant, working_precision))
            return convention(kernel_symbols::Exact{"tavix_stack_rearrange"},
                              KernelAvailability::Required, 1, {});
          // The names are listed in this order, with target_order between the row and column
          // pairs.
          return convention(kernel_symbols::RearrangeSpecialized{}, KernelAvailability::Implemented,
                            1,
                            {"logical_rows", "physical_rows", "target_order", "logical_columns",
                             "physical_columns"});
        }
      },
      kernel);
}

// Gives the tanh-approximation symbol only for a one-input operator whose input and output are
// both F16 with identical layouts. A conversion run gets nullopt.
std::optional<StaticText> gelu_symbol(const low::KernelRequirements& requirements) {
  const mid::OperatorRequirements* operator_requirements =
      detail::operator_requirements(requirements);
  if (operator_requirements == nullptr || operator_requirements->inputs.size() != 1)
    return std::nullopt;
  const mid::TensorFormat& input = operator_requirements->inputs.front().format;
  const mid::TensorFormat& output = operator_requirements->output.format;
  if (!is_f16(input.precision) || !is_f16(output.precision) || input.layout != output.layout)
    return std::nullopt;
  return "tavix_stack_gelu_tanh_approx_f16";
}

// Multiplies the physical output extents, padding included, with checked multiplication. Extents
// {3, 16, 64} give 3072, and a run with no output axes gives 1.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError>
element_count(const low::KernelRun& run) {
  std::uint32_t count = 1;
  for (const low::ShardExtent& extent : run.output.extents) {
    TAVIX_INVARIANT(extent.physical_end >= extent.start,
                    "output extent of axis {} ends at {} before its start {}", extent.axis,
                    extent.physical_end, extent.start);
    const auto product = tavix_platform::checked_mul(count, extent.physical_end - extent.start);
    if (!product)
      return std::unexpected(kernel_abi_error::ElementCountOverflow{});
    count = *product;
  }
  return count;
}

// Builds the run's convention, then checks it against the run. The input count must match the
// registers, and every operand must be exactly one view, which materialization relies on. A GELU
// count must be even, and a reduction needs two or more partials and a count divisible by 8.
[[nodiscard]] std::expected<KernelAbi, KernelAbiError>
validate_kernel_run(const low::KernelRun& run) {
  const mid::TileKernelSpec& kernel = detail::run_kernel(run);
  KernelAbi abi = TAVIX_TRY(tile_kernel_abi(kernel, run.requirements()));
  if (run.inputs.size() != abi.input_registers.size())
    return std::unexpected(kernel_abi_error::PointerArity{.expected = abi.input_registers.size(),
                                                          .actual = run.inputs.size()});
  for (std::size_t operand = 0; operand < run.inputs.size(); ++operand)
    if (run.inputs[operand].views.size() != 1)
      return std::unexpected(kernel_abi_error::FragmentedOperand{operand});

  if (std::holds_alternative<spec::Gelu>(kernel)) {
    // The GELU branch of tile_kernel_abi always builds an Exact symbol, so the std::get below
    // cannot fail for this kernel.
    const std::uint32_t count = TAVIX_TRY(element_count(run));
    if (count % 2 != 0)
      return std::unexpected(kernel_abi_error::UnsupportedElementCount{
          .symbol = std::get<kernel_symbols::Exact>(abi.symbols).symbol,
          .count = count,
          .divisor = 2});
  }
  // For example, a count of 60 fails because 60 % 8 = 4, while 64 passes.
  if (const auto* reduction = std::get_if<spec::ReductionSum>(&kernel)) {
    const std::uint32_t count = TAVIX_TRY(element_count(run));
    // A sum over fewer than two partials has no kernel either.
    if (reduction->partials < 2 || count % 8 != 0)
      return std::unexpected(kernel_abi_error::UnsupportedElementCount{
          .symbol = reduce_sum_symbol, .count = count, .divisor = 8});
  }
  return abi;
}

} // namespace tavix_codegen::kernel
