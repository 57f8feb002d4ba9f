// Runs a transformer block through the whole generator: planning, tile lowering, placement,
// kernel build planning, exchange lowering, tile-program lowering (placed exchange rows checked
// against their phases' data) and emission of every tile's program, on 16, 64, 256 and the 1472
// tiles of a k720 card. Every stage must succeed and every tile program must emit; the first
// failure ends the run of that tile count with the stage's name and its error.
//
// The block is the planning benchmark's, cut to the kernels the kernel library implements (see
// `kernel_library_block`): the library has no addition and no cast kernel, so the full block
// stops at kernel build planning. Each run takes the road once (planning the larger blocks takes
// seconds), so the timings are the per-stage counters in seconds; lower_tile_all_s and
// emit_all_s sum over the tiles. peak_rss_MiB is the resident peak since the run began, reset
// to the resident size at its start, which includes whatever the allocator kept from earlier
// runs: select one tile count per process for the run's own peak.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/road_configuration.hpp"
#include "support/transformer_block.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/emit.hpp"
#include "tavix_codegen/exchange/lower_exchanges.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/tile/tile_program_lowering.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace {

namespace exchange = tavix_codegen::exchange;
namespace graph = tavix_codegen::graph;
namespace kernel = tavix_codegen::kernel;
namespace low = tavix_codegen::low;
namespace mid = tavix_codegen::mid;
namespace place = tavix_codegen::place;
namespace tile = tavix_codegen::tile;

using tavix_codegen::GeneratedProgram;
using tavix_codegen::TileProgram;

// Where every tile's exchange rows start, as in the road's scenario case.
constexpr std::uint32_t EXCHANGE_CODE_BASE = 0x4D000;
constexpr std::uint32_t CODE_ADDRESS = 0x40000;

// Every routine generated code may call besides the kernels.
constexpr std::string_view RUNTIME_ROUTINES[] = {
    "tavix_stack_static_complete",
    "tavix_stack_static_worker_barrier",
    "tavix_stack_static_copy_u16",
    "tavix_stack_static_copy_u32",
    "tavix_stack_copy_u64",
    "tavix_stack_copy_strided_u64",
    "tavix_stack_static_sample_cycle",
    "tavix_stack_static_patch_word",
    "tavix_stack_static_patch_row",
    "tavix_stack_static_host_run",
    "tavix_stack_static_repeat_call",
};

// Stand-in addresses: a runtime routine or kernel every 64 bytes from 0x41000 on.
tavix_codegen::SymbolTable symbol_table(const kernel::KernelBuildPlan& plan) {
  tavix_codegen::SymbolTable symbols;
  std::uint32_t address = 0x41000;
  for (const std::string_view routine : RUNTIME_ROUTINES) {
    symbols.emplace(std::string(routine), address);
    address += 0x40;
  }
  for (const std::string_view retained : plan.retained_symbols())
    if (symbols.emplace(std::string(retained), address).second)
      address += 0x40;
  return symbols;
}

// Linux resets the resident peak (VmHWM) on writing 5 to clear_refs; getrusage's peak would not
// go down between runs.
void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double resident_peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:"))
      return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

// Runs one stage and adds its time to `seconds`; a stage error ends the road.
template <typename Stage> auto timed(double& seconds, std::string_view stage, Stage&& run) {
  const auto start = std::chrono::steady_clock::now();
  auto result = run();
  seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result)
    throw std::runtime_error(std::string(stage) +
                             " failed: " + tavix_platform::render(result.error()));
  return std::move(*result);
}

void take_the_road(benchmark::State& state, std::uint16_t tiles) {
  const tavix_bench::BlockShape shape = tavix_bench::block_shape(tiles);
  const graph::ComputeGraph block = tavix_bench::kernel_library_block(shape);
  const mid::PipelineConfig config = tavix_bench::road_configuration(block, tiles);

  // In road order; the counters are named after them.
  double planning = 0, tile_lowering = 0, placement_seconds = 0, kernel_planning = 0,
         exchange_lowering = 0, tile_programs = 0, lower_tile = 0, emission = 0;
  const mid::MidGraph planned = timed(planning, "mid::lower", [&] {
    return mid::lower(block, config, tavix_codegen::cost::Tavix21CostModel{});
  });
  const low::LowProgram program = timed(tile_lowering, "low::lower_to_tiles",
                                        [&] { return low::lower_to_tiles(planned, config); });
  const place::Placement placement =
      timed(placement_seconds, "place::place", [&] { return place::place(program); });
  const kernel::KernelBuildPlan kernels =
      timed(kernel_planning, "kernel::KernelBuildPlan::from_program",
            [&] { return kernel::KernelBuildPlan::from_program(program); });
  const exchange::LoweredExchanges exchanges =
      timed(exchange_lowering, "exchange::lower_exchanges", [&] {
        return exchange::lower_exchanges(program, placement, tavix_exchange::Topology::k720(),
                                         exchange::ExchangeLoweringOptions{});
      });
  const tile::TileProgramLowering lowering =
      timed(tile_programs, "tile::TileProgramLowering::create", [&] {
        return tile::TileProgramLowering::create(program, placement, exchanges.phases, kernels,
                                                 EXCHANGE_CODE_BASE, tiles, true);
      });

  const tavix_codegen::SymbolTable symbols = symbol_table(kernels);
  std::uint64_t code_bytes = 0;
  std::uint64_t exchange_rows = 0;
  for (std::uint16_t index = 0; index < tiles; ++index) {
    const std::string at_tile = " on tile " + std::to_string(index);
    const TileProgram tile_program =
        timed(lower_tile, "lower_tile" + at_tile, [&] { return lowering.lower_tile(index); });
    const GeneratedProgram generated = timed(emission, "emit" + at_tile, [&] {
      return tavix_codegen::emit(tile_program, symbols, tavix_codegen::HostProgram{},
                                 tavix_codegen::CodegenOptions{.code_address = CODE_ADDRESS});
    });
    code_bytes += generated.bytes.size();
    exchange_rows += generated.exchange_rows.size();
  }

  state.counters["planning_s"] = planning;
  state.counters["tile_lowering_s"] = tile_lowering;
  state.counters["placement_s"] = placement_seconds;
  state.counters["kernel_plan_s"] = kernel_planning;
  state.counters["exchange_s"] = exchange_lowering;
  state.counters["tile_programs_create_s"] = tile_programs;
  state.counters["lower_tile_all_s"] = lower_tile;
  state.counters["emit_all_s"] = emission;

  state.counters["tokens"] = shape.tokens;
  state.counters["model"] = shape.model;
  state.counters["heads"] = shape.heads;
  state.counters["shards"] = static_cast<double>(program.shards.size());
  state.counters["kernel_runs"] = static_cast<double>(program.kernel_runs.size());
  state.counters["phases"] = static_cast<double>(exchanges.phases.size());
  state.counters["exchange_code_KiB"] =
      static_cast<double>(lowering.exchange_code_end() - EXCHANGE_CODE_BASE) / 1024.0;
  state.counters["code_KiB_per_tile"] =
      static_cast<double>(code_bytes) / 1024.0 / static_cast<double>(tiles);
  state.counters["exchange_rows_per_tile"] =
      static_cast<double>(exchange_rows) / static_cast<double>(tiles);
}

void BM_WholeRoad(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  reset_peak_memory();
  for (auto _ : state) {
    try {
      take_the_road(state, tiles);
    } catch (const std::exception& failure) {
      state.SkipWithError(failure.what());
      break;
    }
  }
  state.counters["peak_rss_MiB"] = resident_peak_mib();
}

BENCHMARK(BM_WholeRoad)
    ->ArgName("tiles")
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1472)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
