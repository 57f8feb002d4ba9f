// Runs a transformer block through the whole generator (the cases library's road: planning, tile
// lowering, placement, kernel build planning, exchange lowering, tile-program lowering with placed
// exchange rows checked against their phases' data, and emission of every tile's program) on 16,
// 64, 256 and the 1472 tiles of a k720 card. Every stage must succeed and every tile program must
// emit; the first failure ends the run of that tile count with the stage's name and its error.
//
// The block is the planning benchmark's, cut to the kernels the kernel library implements (see
// `kernel_library_block`): the library has no addition and no cast kernel, so the full block
// stops at kernel build planning. Each run takes the road once (planning the larger blocks takes
// seconds), so the timings are the per-stage counters in seconds, each the wall time of its
// stage; lower_tile_all_s and emit_all_s cover every tile, lowered and emitted on the pool.
// peak_rss_MiB is the resident peak since the run began, reset to the resident size at its start
// once the allocator has given back its free memory; what it still keeps from earlier runs counts,
// so select one tile count per process for the run's own peak.
//
// BM_WholeRoad at 1472 tiles then takes the road again on one thread and fails when any product
// differs. BM_WholeRoadThreads takes the road with the pool limited to a thread count, for the
// per-stage speed-up. BM_RoadLimits takes attention blocks of growing size, and BM_FullBlock the
// block with its residual additions, through kernel build planning and reports how far each gets
// (`stages_passed`, the refusal as the label) and what planning costs. bench/report.py turns
// these runs into the README's performance section.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/peak_memory.hpp"
#include "support/road_configuration.hpp"
#include "support/transformer_block.hpp"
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
#include "tavix_platform/parallel_map.hpp"
#include "tavix_platform/render.hpp"
#include "tile/cases/road.hpp"

namespace {

namespace graph = tavix_codegen::graph;
namespace mid = tavix_codegen::mid;
namespace road = tavix_codegen::tile::tests;

using road::RoadStage;

// The tile count at which the benchmark also checks that one thread gives the same products.
constexpr std::uint16_t COMPARED_TILES = 1472;

// The counter of each stage's wall time, in road order.
constexpr std::pair<RoadStage, const char*> STAGE_COUNTERS[] = {
    {RoadStage::MidLower, "planning_s"},
    {RoadStage::LowerToTiles, "tile_lowering_s"},
    {RoadStage::Place, "placement_s"},
    {RoadStage::KernelBuildPlan, "kernel_plan_s"},
    {RoadStage::LowerExchanges, "exchange_s"},
    {RoadStage::CreateTileProgramLowering, "tile_programs_create_s"},
    {RoadStage::LowerTile, "lower_tile_all_s"},
    {RoadStage::Emit, "emit_all_s"},
};

// Times every stage the road takes.
struct StageClock {
  std::map<RoadStage, double> seconds;
  std::chrono::steady_clock::time_point started;

  road::RoadHook hook() {
    return {
        .before = [this](RoadStage) { started = std::chrono::steady_clock::now(); },
        .after =
            [this](RoadStage stage) {
              seconds[stage] +=
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            }};
  }
};

// Per phase the horizon against the busiest endpoint's words: no schedule of the phase ends
// before its largest per-tile total of words sent, or received.
void report_exchange_bound(benchmark::State& state, const road::RoadProducts& products) {
  double horizons = 0;
  double bounds = 0;
  double worst = 0;
  for (const auto& phase : products.exchanges.phases) {
    std::uint64_t bound = 0;
    for (const auto& activities : phase.activities) {
      std::uint64_t sent = 0;
      std::uint64_t received = 0;
      for (const auto& activity : activities)
        (activity.kind == tavix_codegen::exchange::ExchangeActivityKind::Send ? sent : received) +=
            activity.words;
      bound = std::max({bound, sent, received});
    }
    horizons += phase.event_cycles;
    bounds += static_cast<double>(bound);
    if (bound != 0)
      worst = std::max(worst, phase.event_cycles / static_cast<double>(bound));
  }
  state.counters["exchange_horizon_cycles"] = horizons;
  state.counters["endpoint_bound_cycles"] = bounds;
  state.counters["horizon_per_bound"] = bounds == 0 ? 0.0 : horizons / bounds;
  state.counters["horizon_per_bound_max"] = worst;
}

// Takes the road on the block sized for `tiles`; false (and the run skipped) when a stage fails.
bool run_the_road(benchmark::State& state, std::uint16_t tiles) {
  const tavix_bench::BlockShape shape = tavix_bench::block_shape(tiles);
  const graph::ComputeGraph block = tavix_bench::kernel_library_block(shape);
  const mid::PipelineConfig config = tavix_bench::road_configuration(block, tiles);

  StageClock clock;
  const auto products = road::take_the_road(block, config, {.hook = clock.hook()});
  if (!products) {
    state.SkipWithError(road::describe(products.error()).c_str());
    return false;
  }
  tavix_bench::record_peak_memory(state);
  for (const auto& [stage, counter] : STAGE_COUNTERS)
    state.counters[counter] = clock.seconds[stage];

  std::uint64_t code_bytes = 0;
  std::uint64_t exchange_rows = 0;
  for (const tavix_codegen::GeneratedProgram& generated : products->emitted) {
    code_bytes += generated.bytes.size();
    exchange_rows += generated.exchange_rows.size();
  }
  state.counters["tokens"] = shape.tokens;
  state.counters["model"] = shape.model;
  state.counters["heads"] = shape.heads;
  state.counters["shards"] = static_cast<double>(products->low.shards.size());
  state.counters["kernel_runs"] = static_cast<double>(products->low.kernel_runs.size());
  state.counters["phases"] = static_cast<double>(products->exchanges.phases.size());
  state.counters["exchange_code_KiB"] =
      static_cast<double>(products->exchange_code_end - road::EXCHANGE_CODE_BASE) / 1024.0;
  state.counters["code_KiB_per_tile"] =
      static_cast<double>(code_bytes) / 1024.0 / static_cast<double>(tiles);
  state.counters["exchange_rows_per_tile"] =
      static_cast<double>(exchange_rows) / static_cast<double>(tiles);
  report_exchange_bound(state, *products);
  if (tiles != COMPARED_TILES)
    return true;

  const road::RoadDigest pooled = road::digest(*products);
  std::expected<road::RoadProducts, road::RoadError> single;
  tavix_platform::with_pool_threads(1, [&] { single = road::take_the_road(block, config); });
  if (!single) {
    state.SkipWithError(("on one thread " + road::describe(single.error())).c_str());
    return false;
  }
  if (const auto difference = road::first_difference(road::digest(*single), pooled)) {
    state.SkipWithError(
        ("one thread and the pool give different products: " + *difference).c_str());
    return false;
  }
  return true;
}

void BM_WholeRoad(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  tavix_bench::reset_peak_memory();
  for (auto _ : state)
    if (!run_the_road(state, tiles))
      break;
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

void BM_WholeRoadThreads(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const auto threads = static_cast<std::size_t>(state.range(1));
  const graph::ComputeGraph block =
      tavix_bench::kernel_library_block(tavix_bench::block_shape(tiles));
  const mid::PipelineConfig config = tavix_bench::road_configuration(block, tiles);
  for (auto _ : state) {
    StageClock clock;
    std::expected<road::RoadProducts, road::RoadError> products;
    tavix_platform::with_pool_threads(
        threads, [&] { products = road::take_the_road(block, config, {.hook = clock.hook()}); });
    if (!products) {
      state.SkipWithError(road::describe(products.error()).c_str());
      break;
    }
    for (const auto& [stage, counter] : STAGE_COUNTERS)
      state.counters[counter] = clock.seconds[stage];
  }
}

BENCHMARK(BM_WholeRoadThreads)
    ->ArgNames({"tiles", "threads"})
    ->ArgsProduct({{16, 256, 1472}, {1, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Input, query, key and value projections, head splits and attention: the part of the block whose
// plans the attention shapes decide.
graph::ComputeGraph attention_block(std::uint32_t tokens, std::uint32_t model,
                                    std::uint32_t heads) {
  graph::ComputeGraph block;
  const graph::ValueId input = *block.host_input("input", {1, tokens, model});
  std::vector<graph::ValueId> split;
  for (const char* name : {"query", "key", "value"}) {
    const graph::ValueId weights = *block.parameter(name, {model, model});
    split.push_back(*block.split_heads(*block.gemm(input, weights), heads));
  }
  (void)block.set_outputs({*block.flash_attention(split[0], split[1], split[2])});
  return block;
}

// How far a road that stops after kernel build planning got, and what planning cost.
void report_reach(benchmark::State& state,
                  const std::expected<road::RoadProducts, road::RoadError>& products,
                  StageClock& clock) {
  state.counters["stages_passed"] =
      static_cast<double>(products ? static_cast<int>(RoadStage::KernelBuildPlan) + 1
                                   : static_cast<int>(products.error().stage));
  state.counters["planning_s"] = clock.seconds[RoadStage::MidLower];
  state.SetLabel(products ? "ok" : road::describe(products.error()));
}

// Takes the road up to kernel build planning, the last stage the blocks below can refuse at for
// want of a kernel, and reports how far it got.
void reach_kernel_build_plan(benchmark::State& state, const graph::ComputeGraph& block,
                             const mid::PipelineConfig& config) {
  for (auto _ : state) {
    StageClock clock;
    const auto products = road::take_the_road(
        block, config, {.last_stage = RoadStage::KernelBuildPlan, .hook = clock.hook()});
    report_reach(state, products, clock);
  }
}

void BM_RoadLimits(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const auto tokens = static_cast<std::uint32_t>(state.range(1));
  const auto head_width = static_cast<std::uint32_t>(state.range(2));
  const std::uint32_t heads = 16;
  const graph::ComputeGraph block = attention_block(tokens, heads * head_width, heads);
  const mid::PipelineConfig config = tavix_bench::road_configuration(block, tiles);
  reach_kernel_build_plan(state, block, config);
}

BENCHMARK(BM_RoadLimits)
    ->ArgNames({"tiles", "tokens", "head_width"})
    ->ArgsProduct({{16, 256, 1472}, {128, 1024, 4096}, {32, 64, 128}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The full block, residual additions included, through kernel build planning: where the kernel
// library's missing kernels stop it.
void BM_FullBlock(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const graph::ComputeGraph block = tavix_bench::transformer_block(tavix_bench::block_shape(tiles));
  const mid::PipelineConfig config = tavix_bench::road_configuration(block, tiles);
  reach_kernel_build_plan(state, block, config);
}

BENCHMARK(BM_FullBlock)
    ->ArgName("tiles")
    ->Arg(16)
    ->Arg(256)
    ->Arg(1472)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
