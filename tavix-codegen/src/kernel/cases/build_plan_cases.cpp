// Scenario case of kernel build planning on lowered batched matrix products: when every tile runs
// the same row count the plan compiles one single-row specialisation, and every kernel run calls
// a symbol that unit keeps and becomes a compute step of that symbol.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kernel/cases/kernel_cases.hpp"
#include "low/cases/low_case_support.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/kernel/materialization.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::kernel::tests {

namespace {

using low::tests::checked_product;
using low::tests::required;

// Matches a whole flag string such as -DGEMM_SINGLE_ROWS=1 exactly; a prefix does not count.
bool has_flag(const KernelCompilation& unit, std::string_view flag) {
  return std::ranges::find(unit.flags, flag) != unit.flags.end();
}

} // namespace

// Each of 32 iterations lowers one batched product with 1, 2, 4 or 8 tiles and 1 to 12 rows per
// tile. Every tile runs the same row count, so the plan must hold a single unit for one row count.
TAVIX_CASE(randomized_gemm_plans_compile_and_select_scheduled_row_specializations) {
  tavix_platform::CaseRng rng(0x73706563); // "spec"
  std::size_t runs_checked = 0;
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(0, 3));
    const auto rows_per_tile = rng.range_inclusive<std::uint32_t>(1, 12);
    const auto batch = rng.range_inclusive<std::uint32_t>(1, 4);

    // Rows are tiles times rows per tile, e.g. 4 tiles of 5 rows give 20, with 64 inner columns
    // against a 64 by 64 weight.
    const low::tests::GemmGraph gemm =
        low::tests::gemm_graph({batch, checked_product(tiles, rows_per_tile), 64}, {64, 64});
    const mid::PipelineConfig config = low::tests::with_panel_gemm_inputs(
        mid::PipelineConfig::create(tiles).with_active_tile_counts({tiles}), gemm, tiles);

    const mid::MidGraph mid = required(mid::lower(gemm.graph, config, cost::Tavix21CostModel{}));
    const low::LowProgram low = required(low::lower_to_tiles(mid, config));
    const KernelBuildPlan plan = required(KernelBuildPlan::from_program(low));

    // Stand-ins for a placement: one 64 KiB slot per shard.
    std::map<low::LowShardId, std::uint32_t> addresses;
    for (const low::LowShard& shard : low.shards) {
      // The shard at position p gets 0x60000 + p * 0x10000. An overflow in either step leaves the
      // address empty and stops the case.
      const auto offset = tavix_platform::checked_mul(std::uint32_t{0x10000}, shard.id.position);
      const auto address =
          offset ? tavix_platform::checked_add(std::uint32_t{0x60000}, *offset) : offset;
      TAVIX_INVARIANT(address.has_value(), "case {}: shard {} has no 32-bit address", iteration,
                      shard.id.position);
      addresses.emplace(shard.id, *address);
    }

    // One key with one row count yields exactly one matrix-product unit and no other unit.
    TAVIX_INVARIANT_EQ(plan.compilations.size(), std::size_t{1}, "case {}", iteration);
    TAVIX_INVARIANT(!plan.gemm_rows.empty() && !plan.gemm_rows.begin()->second.empty(),
                    "case {}: the plan has no planned matrix-product rows", iteration);
    const KernelCompilation& unit = plan.compilations[0];
    // Builds the expected define from the first planned row count of the first key.
    const std::string small_rows =
        fmt::format("-DGEMM_SMALL_ROWS={}", plan.gemm_rows.begin()->second.front());
    TAVIX_INVARIANT(has_flag(unit, small_rows), "case {}: unit flags {} lack {}", iteration,
                    tavix_platform::render(unit.flags), small_rows);
    TAVIX_INVARIANT(has_flag(unit, "-DGEMM_SINGLE_ROWS=1"),
                    "case {}: unit flags {} lack the single-row define", iteration,
                    tavix_platform::render(unit.flags));
    // A pair of one retains only its small init and accumulate symbols.
    TAVIX_INVARIANT_EQ(unit.retained_symbols.size(), std::size_t{2}, "case {}", iteration);

    const std::vector<std::string_view> retained = plan.retained_symbols();
    const std::map<low::LowShardId, TileAddress> no_overrides;
    for (const low::TileWorkList& list : low.tiles)
      for (const low::TileWorkRef step : low.work(list)) {
        const auto* kernel_step = std::get_if<low::tile_work_ref::Kernel>(&step);
        if (kernel_step == nullptr)
          continue;
        // Each kernel run must resolve to a symbol that some unit retains, and must take no extra
        // arguments.
        const PlannedKernelCall call = required(plan.call(kernel_step->run));
        TAVIX_INVARIANT(std::ranges::find(retained, std::string_view{call.symbol}) !=
                            retained.end(),
                        "case {}: {} is not a retained symbol", iteration, call.symbol);
        TAVIX_INVARIANT(call.arguments.empty(), "case {}: {} takes arguments {}", iteration,
                        call.symbol, tavix_platform::render(call.arguments));
        // Materialising with no overrides must keep the planned symbol and give two input
        // addresses, one for each product operand.
        const ComputeStep compute = required(
            materialize_kernel_run(kernel_step->run, low.shards, addresses, plan, no_overrides));
        TAVIX_INVARIANT_EQ(compute.symbol, call.symbol, "case {}", iteration);
        TAVIX_INVARIANT_EQ(compute.input_addresses.size(), std::size_t{2}, "case {}", iteration);
        ++runs_checked;
      }
  }
  // Guards against a road that stops producing kernel runs and leaves nothing to check.
  TAVIX_INVARIANT(runs_checked > 0, "no iteration lowered a kernel run");
}

} // namespace tavix_codegen::kernel::tests
