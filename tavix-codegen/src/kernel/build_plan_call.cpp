// Planning one kernel call: the symbol the build plan holds for the run's shape and the values of
// its scalar arguments.
#include <algorithm>
#include <type_traits>

#include "kernel/run_fields.hpp"
#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/kernel/run_abi.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::kernel {

namespace {

namespace spec = mid::tile_kernel_spec;

std::unexpected<KernelAbiError> mismatch() {
  // Every failed lookup in this file reports this error, except unplanned GEMM rows.
  return std::unexpected<KernelAbiError>(kernel_abi_error::RequirementMismatch{});
}

// The convention's base names are not used: the plan's table names the specialisation.
[[nodiscard]] std::expected<std::string, KernelAbiError> gemm_symbol(const KernelBuildPlan& plan,
                                                                     const low::KernelRun& run) {
  // The row count must be one the plan collected for this GEMM key and must also have a symbol
  // under that key extended by mode and rows. Failing either check reports UnplannedGemmRows with
  // the run's rows.
  const auto* gemm = std::get_if<spec::Gemm>(&detail::run_kernel(run));
  if (gemm == nullptr)
    return mismatch();
  // Rows come from gemm_rows, the same helper collect_run used when planning.
  const std::uint32_t rows = TAVIX_TRY(gemm_rows(run));
  const auto planned_rows = plan.gemm_rows.find(GemmKey{.multiply = gemm->multiply,
                                                        .weights = gemm->weights,
                                                        .inner_block = gemm->inner_block,
                                                        .output_columns = gemm->output_columns});
  const auto symbol = plan.gemm_symbols.find(GemmSymbolKey{.multiply = gemm->multiply,
                                                           .weights = gemm->weights,
                                                           .inner_block = gemm->inner_block,
                                                           .output_columns = gemm->output_columns,
                                                           .mode = gemm->mode,
                                                           .rows = rows});
  if (planned_rows == plan.gemm_rows.end() ||
      std::ranges::find(planned_rows->second, rows) == planned_rows->second.end() ||
      symbol == plan.gemm_symbols.end())
    return std::unexpected(kernel_abi_error::UnplannedGemmRows{rows});
  return symbol->second;
}

[[nodiscard]] std::expected<std::string, KernelAbiError>
attention_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
  if (!std::holds_alternative<spec::FlashAttention>(detail::run_kernel(run)))
    return mismatch();
  // Uses the same attention_shape computation as collect_run, so only shapes seen during planning
  // are found; an unplanned shape is a mismatch.
  const AttentionKernelShape shape = TAVIX_TRY(attention_shape(run));
  const auto symbol = plan.attention_symbols.find(shape);
  if (symbol == plan.attention_symbols.end())
    return mismatch();
  return symbol->second;
}

[[nodiscard]] std::expected<std::string, KernelAbiError>
attention_stage_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
  // Does not check the kernel kind itself. It matches plan entries on the whole kernel spec and
  // the run's row count by linear search.
  const std::uint32_t rows = TAVIX_TRY(gemm_rows(run));
  const mid::TileKernelSpec& kernel = detail::run_kernel(run);
  const auto stage =
      std::ranges::find_if(plan.attention_stage_symbols, [&](const AttentionStageSymbol& entry) {
        return entry.kernel == kernel && entry.rows == rows;
      });
  if (stage == plan.attention_stage_symbols.end())
    return mismatch();
  return stage->symbol;
}

[[nodiscard]] std::expected<std::string, KernelAbiError>
rearrange_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
  const auto* rearrange = std::get_if<spec::Rearrange>(&detail::run_kernel(run));
  if (rearrange == nullptr)
    return mismatch();
  // Rebuilds the key from the target and the four extents exactly as collect_run did. An order
  // with no target, or a specialisation never planned, is a mismatch.
  const std::optional<RearrangeTarget> target = rearrange_target::from_order(rearrange->to.order);
  if (!target)
    return mismatch();
  const std::uint32_t logical_rows = TAVIX_TRY(matrix_extent(run, true, false));
  const std::uint32_t physical_rows = TAVIX_TRY(matrix_extent(run, false, false));
  const std::uint32_t logical_columns = TAVIX_TRY(matrix_extent(run, true, true));
  const std::uint32_t physical_columns = TAVIX_TRY(matrix_extent(run, false, true));
  const auto symbol = plan.rearrange_symbols.find(rearrangement_specialization(
      *target, logical_rows, physical_rows, logical_columns, physical_columns));
  if (symbol == plan.rearrange_symbols.end())
    return mismatch();
  return symbol->second;
}

} // namespace

[[nodiscard]] std::expected<PlannedKernelCall, KernelAbiError>
KernelBuildPlan::call(const low::KernelRun& run) const {
  // Checks the run and its availability again, picks the symbol by the ABI's symbol form and then
  // computes the scalar argument values. The plan is only read, so the method is const.
  const KernelAbi abi = TAVIX_TRY(validate_kernel_run(run));
  if (abi.availability != KernelAvailability::Implemented)
    return std::unexpected(kernel_abi_error::Unavailable{detail::run_kernel(run)});
  std::string symbol = TAVIX_TRY(std::visit(
      [&](const auto& symbols) -> std::expected<std::string, KernelAbiError> {
        using Symbols = std::decay_t<decltype(symbols)>;
        // Exact symbols come straight from the ABI; every specialised form is looked up in the
        // plan, so a shape absent at planning time fails here. The final else handles the
        // rearrangement form.
        if constexpr (std::is_same_v<Symbols, kernel_symbols::Exact>)
          return std::string(symbols.symbol);
        else if constexpr (std::is_same_v<Symbols, kernel_symbols::RowSpecialized>)
          return gemm_symbol(*this, run);
        else if constexpr (std::is_same_v<Symbols, kernel_symbols::AttentionSpecialized>)
          return attention_symbol(*this, run);
        else if constexpr (std::is_same_v<Symbols, kernel_symbols::AttentionStageSpecialized>)
          return attention_stage_symbol(*this, run);
        else
          return rearrange_symbol(*this, run);
      },
      abi.symbols));
  // Measured before the call record exists: an early return out of a braced initializer would skip
  // the destruction of the members already built.
  std::vector<std::uint32_t> arguments = TAVIX_TRY(scalar_values(run, abi));
  return PlannedKernelCall{.symbol = std::move(symbol), .arguments = std::move(arguments)};
}

} // namespace tavix_codegen::kernel
