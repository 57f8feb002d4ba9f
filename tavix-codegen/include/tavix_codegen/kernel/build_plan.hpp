// The kernel build plan: which kernel sources the tile toolchain compiles for one program, under
// which unit names, flags and defines, which symbols each unit must keep, and the tables that name
// the specialised symbol of every kernel run. Planned after placement and before the exchange
// stage; tile-program lowering calls every kernel run through it.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavix_codegen/kernel/abi.hpp"
#include "tavix_codegen/kernel/measurements.hpp"
#include "tavix_codegen/low/kernel_run.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::low {
struct LowProgram;
struct TileWorkList;
} // namespace tavix_codegen::low

namespace tavix_codegen::kernel {

// One compilation unit of the kernel library.
struct KernelCompilation {
  // The kernel source file; the sources lie outside the system.
  StaticText source;
  // Unique within a plan.
  std::string name;
  // Toolchain options in order: optimisation options and "-D" defines.
  std::vector<std::string> flags;
  // The symbols the toolchain must keep in the unit's output.
  std::vector<std::string> retained_symbols;

  bool operator==(const KernelCompilation&) const = default;
};
TAVIX_DESCRIBE(KernelCompilation, source, name, flags, retained_symbols)

// The matrix-product kernels one unit family serves: both modes and every accumulation share it.
struct GemmKey {
  mid::Precision multiply;
  mid::GemmWeightLoad weights = mid::GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;

  auto operator<=>(const GemmKey&) const = default;
};
TAVIX_DESCRIBE(GemmKey, multiply, weights, inner_block, output_columns)

// One specialised matrix-product symbol.
struct GemmSymbolKey {
  mid::Precision multiply;
  mid::GemmWeightLoad weights = mid::GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;
  mid::GemmKernelMode mode = mid::GemmKernelMode::Initialize;
  std::uint32_t rows = 0;

  auto operator<=>(const GemmSymbolKey&) const = default;
};
TAVIX_DESCRIBE(GemmSymbolKey, multiply, weights, inner_block, output_columns, mode, rows)

// A blocked-attention stage kernel at one row count.
struct AttentionStage {
  mid::TileKernelSpec kernel;
  std::uint32_t rows = 0;

  bool operator==(const AttentionStage&) const = default;
};
TAVIX_DESCRIBE(AttentionStage, kernel, rows)

struct AttentionStageSymbol {
  mid::TileKernelSpec kernel;
  std::uint32_t rows = 0;
  std::string symbol;

  bool operator==(const AttentionStageSymbol&) const = default;
};
TAVIX_DESCRIBE(AttentionStageSymbol, kernel, rows, symbol)

// The symbol a kernel run calls and the values of its scalar arguments, in convention order.
struct PlannedKernelCall {
  std::string symbol;
  std::vector<std::uint32_t> arguments;

  bool operator==(const PlannedKernelCall&) const = default;
};
TAVIX_DESCRIBE(PlannedKernelCall, symbol, arguments)

// The distinct shapes met while walking a program's work lists, across all tiles and repeat bodies,
// so the units follow the shapes and not the tile count.
struct KernelCollection {
  std::map<GemmKey, std::set<std::uint32_t>> gemm_rows;
  bool gelu = false;
  bool reduction = false;
  std::set<RearrangementKey> rearrangements;
  std::set<AttentionKernelShape> attention_shapes;
  // In the order first met, without repeats.
  std::vector<AttentionStage> attention_stages;
};

struct KernelBuildPlan {
  // In emission order.
  std::vector<KernelCompilation> compilations;
  // The ascending distinct row counts planned for each key.
  std::map<GemmKey, std::vector<std::uint32_t>> gemm_rows;
  std::map<GemmSymbolKey, std::string> gemm_symbols;
  std::map<AttentionKernelShape, std::string> attention_symbols;
  // In the order the stages were first met.
  std::vector<AttentionStageSymbol> attention_stage_symbols;
  std::map<RearrangementKey, std::string> rearrange_symbols;

  // Fails with the first kernel run (tile order, work-list order, repeat bodies in place) that
  // breaks its convention, needs an unavailable kernel or cannot be measured.
  [[nodiscard]] static std::expected<KernelBuildPlan, KernelAbiError>
  from_program(const low::LowProgram& program);

  // Every unit's retained symbols, units in order, duplicates kept; they live as long as the plan.
  [[nodiscard]] std::vector<std::string_view> retained_symbols() const;

  [[nodiscard]] std::expected<PlannedKernelCall, KernelAbiError>
  call(const low::KernelRun& run) const;

  bool operator==(const KernelBuildPlan&) const = default;
};
TAVIX_DESCRIBE(KernelBuildPlan, compilations, gemm_rows, gemm_symbols, attention_symbols,
               attention_stage_symbols, rearrange_symbols)

// Adds one work list's kernels, repeat bodies at their place, to the collection.
[[nodiscard]] std::expected<void, KernelAbiError>
collect_kernels(const low::LowProgram& program, const low::TileWorkList& work_list,
                KernelCollection& collection);

// e.g. tavix_stack_gemm_f16_init_large_rows_k64_c32_r16_r32.
[[nodiscard]] std::string specialized_gemm_symbol(std::string_view prefix, mid::GemmKernelMode mode,
                                                  std::string_view weight_suffix,
                                                  std::uint32_t inner_block,
                                                  std::uint32_t output_columns,
                                                  std::string_view size, std::uint32_t small_rows,
                                                  std::uint32_t large_rows);

} // namespace tavix_codegen::kernel
