// Collecting the kernel shapes of a program and planning its build from them.
#include "tavix_codegen/kernel/build_plan.hpp"

#include <algorithm>
#include <type_traits>

#include "kernel/build_plan_units.hpp"
#include "kernel/run_fields.hpp"
#include "tavix_codegen/kernel/run_abi.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::kernel {

namespace {

namespace spec = mid::tile_kernel_spec;

[[nodiscard]] std::expected<void, KernelAbiError> collect_run(const low::KernelRun& run,
                                                              KernelCollection& collection) {
  // Validates the run and refuses any kernel that is not Implemented, then records what the build
  // needs for the run's kind. Kinds without a branch add nothing.
  const KernelAbi abi = TAVIX_TRY(validate_kernel_run(run));
  const mid::TileKernelSpec& kernel = detail::run_kernel(run);
  if (abi.availability != KernelAvailability::Implemented)
    return std::unexpected(kernel_abi_error::Unavailable{kernel});

  if (const auto* gemm = std::get_if<spec::Gemm>(&kernel)) {
    const std::uint32_t rows = TAVIX_TRY(gemm_rows(run));
    // Row counts are gathered per GEMM key, so a row count seen twice under one key is stored
    // once.
    collection
        .gemm_rows[GemmKey{.multiply = gemm->multiply,
                           .weights = gemm->weights,
                           .inner_block = gemm->inner_block,
                           .output_columns = gemm->output_columns}]
        .insert(rows);
  } else if (std::holds_alternative<spec::Gelu>(kernel)) {
    collection.gelu = true;
  } else if (std::holds_alternative<spec::ReductionSum>(kernel)) {
    collection.reduction = true;
  } else if (const auto* rearrange = std::get_if<spec::Rearrange>(&kernel)) {
    const std::optional<RearrangeTarget> target = rearrange_target::from_order(rearrange->to.order);
    // Only rearrangements from row-major order to a known target are planned; others are skipped
    // without error.
    if (!std::holds_alternative<mid::element_order::RowMajor>(rearrange->from.order) || !target)
      return {};
    const std::uint32_t logical_rows = TAVIX_TRY(matrix_extent(run, true, false));
    const std::uint32_t physical_rows = TAVIX_TRY(matrix_extent(run, false, false));
    const std::uint32_t logical_columns = TAVIX_TRY(matrix_extent(run, true, true));
    const std::uint32_t physical_columns = TAVIX_TRY(matrix_extent(run, false, true));
    collection.rearrangements.insert(rearrangement_specialization(
        *target, logical_rows, physical_rows, logical_columns, physical_columns));
  } else if (std::holds_alternative<spec::FlashAttention>(kernel)) {
    // KernelBuildPlan::call looks symbols up with the same attention_shape computation, so each
    // recorded shape is matched exactly.
    collection.attention_shapes.insert(TAVIX_TRY(attention_shape(run)));
  } else if (std::holds_alternative<spec::AttentionSoftmax>(kernel) ||
             std::holds_alternative<spec::AttentionMerge>(kernel)) {
    const std::uint32_t rows = TAVIX_TRY(gemm_rows(run));
    AttentionStage stage{.kernel = kernel, .rows = rows};
    // Stages are kept in a vector and deduplicated by linear search, so each kernel and row pair
    // appears once, in first-seen order.
    if (std::ranges::find(collection.attention_stages, stage) == collection.attention_stages.end())
      collection.attention_stages.push_back(std::move(stage));
  }
  return {};
}

} // namespace

[[nodiscard]] std::expected<void, KernelAbiError>
collect_kernels(const low::LowProgram& program, const low::TileWorkList& work_list,
                KernelCollection& collection) {
  // Walks the work list depth-first and descends into every repeat body; entries that are neither
  // a repeat nor a kernel are ignored. The first error stops the walk and leaves the collection
  // partly filled.
  for (const low::TileWorkRef& work : program.work(work_list)) {
    if (const auto* repeat = std::get_if<low::tile_work_ref::Repeat>(&work)) {
      TAVIX_TRY(collect_kernels(program, repeat->run.body, collection));
      continue;
    }
    if (const auto* kernel = std::get_if<low::tile_work_ref::Kernel>(&work))
      TAVIX_TRY(collect_run(kernel->run, collection));
  }
  return {};
}

[[nodiscard]] std::expected<KernelBuildPlan, KernelAbiError>
KernelBuildPlan::from_program(const low::LowProgram& program) {
  KernelCollection collection;
  // Collects over every tile's work list into one collection, then emits compilation units from
  // it, so any collection error means no plan.
  for (const low::TileWorkList& work_list : program.tiles)
    TAVIX_TRY(collect_kernels(program, work_list, collection));
  KernelBuildPlan plan;
  TAVIX_TRY(detail::emit_units(collection, plan));
  return plan;
}

std::vector<std::string_view> KernelBuildPlan::retained_symbols() const {
  std::vector<std::string_view> symbols;
  // Concatenates each compilation's retained symbols in compilation order and keeps any
  // duplicates.
  for (const KernelCompilation& compilation : compilations)
    symbols.insert(symbols.end(), compilation.retained_symbols.begin(),
                   compilation.retained_symbols.end());
  return symbols;
}

} // namespace tavix_codegen::kernel
