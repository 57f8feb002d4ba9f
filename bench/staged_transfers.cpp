// What staging part-word transfers costs. Tile lowering sends a transfer whose pieces are part
// words between compact copies of its views, filled and emptied by local copies on the tiles;
// these runs show how many steps and how much machine code those copies leave per tile, and what
// the staging costs tile lowering on a wide block.
//
// BM_FeedForwardCode takes the feed-forward of 32 tokens, width 256 and hidden width 1024 on 6
// tiles down the road to its tile programs; the down projection reads the GELU output in slices
// that are part words at both ends. Counters per tile: steps (`steps_max`, `steps_mean`),
// local-copy steps (`copy_steps_max`), machine code (`code_KiB_max`, `code_KiB_mean`, emitted
// where no row limits it) and the room the road leaves the code (`code_room_KiB`).
//
// BM_WideBlockTileLowering plans the kernel-library block of 64 tokens, width 4096 and 32 heads
// on the 1472 tiles of a k720 card once, untimed, then times `low::lower_to_tiles` alone:
// `tile_lowering_s`, its heap peak beyond what planning left (`heap_peak_MiB`, from one more
// untimed call), the resident peak of the timed call (`peak_rss_MiB`, restarted before it, so it
// includes the planned graph) and the shard count. Measure a change against its parent
// alternately in one sitting: the machine's load moves these figures more than small changes do.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include <benchmark/benchmark.h>

#include "support/heap_peak.hpp"
#include "support/peak_memory.hpp"
#include "support/road_configuration.hpp"
#include "support/transformer_block.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/emit.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"
#include "tavix_platform/render.hpp"
#include "tile/cases/road.hpp"
#include "tile/cases/stand_in_symbols.hpp"

namespace {

namespace graph = tavix_codegen::graph;
namespace mid = tavix_codegen::mid;
namespace low = tavix_codegen::low;
namespace road = tavix_codegen::tile::tests;

// Above the road's exchange rows and below tile memory's end: no row or limit stops the emitter
// there, whatever the code's size.
constexpr std::uint32_t MEASURED_CODE_ADDRESS = 0x80000;

bool is_copy(std::string_view symbol) {
  return symbol == tavix_codegen::COPY_U16_SYMBOL || symbol == tavix_codegen::COPY_U32_SYMBOL ||
         symbol == tavix_codegen::COPY_U64_SYMBOL ||
         symbol == tavix_codegen::COPY_STRIDED_U64_SYMBOL;
}

void BM_FeedForwardCode(benchmark::State& state) {
  graph::ComputeGraph feed_forward;
  const graph::ValueId input = *feed_forward.host_input("input", {1, 32, 256});
  const graph::ValueId up = *feed_forward.parameter("up", {256, 1024});
  const graph::ValueId down = *feed_forward.parameter("down", {1024, 256});
  const graph::ValueId output =
      *feed_forward.gemm(*feed_forward.gelu(*feed_forward.gemm(input, up)), down);
  if (!feed_forward.set_outputs({output})) {
    state.SkipWithError("the feed-forward has no output");
    return;
  }
  constexpr std::uint16_t TILES = 6;
  mid::PipelineConfig config = mid::PipelineConfig::create(TILES);
  for (const graph::GraphInput& graph_input : feed_forward.inputs())
    config = std::move(config).with_automatic_input(graph_input.value, mid::precision::F16{});

  for (auto _ : state) {
    const auto products =
        road::take_the_road(feed_forward, config, {.last_stage = road::RoadStage::LowerTile});
    if (!products) {
      state.SkipWithError(road::describe(products.error()).c_str());
      return;
    }
    std::size_t steps_max = 0;
    std::size_t steps_total = 0;
    std::size_t copy_steps_max = 0;
    for (const tavix_codegen::TileProgram& program : products->tile_programs) {
      std::size_t copies = 0;
      for (const tavix_codegen::TileStep& step : program.steps)
        if (const auto* compute = std::get_if<tavix_codegen::ComputeStep>(&step);
            compute && is_copy(compute->symbol))
          ++copies;
      steps_max = std::max(steps_max, program.steps.size());
      steps_total += program.steps.size();
      copy_steps_max = std::max(copy_steps_max, copies);
    }
    // Emitted clear of the rows, so that code which outgrows its room is measured too.
    const tavix_codegen::SymbolTable symbols = road::stand_in_symbols(products->kernels);
    std::size_t code_max = 0;
    std::size_t code_total = 0;
    for (const tavix_codegen::TileProgram& program : products->tile_programs) {
      const auto generated =
          tavix_codegen::emit(program, symbols, tavix_codegen::HostProgram{},
                              tavix_codegen::CodegenOptions{.code_address = MEASURED_CODE_ADDRESS});
      if (!generated) {
        state.SkipWithError(tavix_platform::render(generated.error()).c_str());
        return;
      }
      code_max = std::max(code_max, generated->bytes.size());
      code_total += generated->bytes.size();
    }
    state.counters["steps_max"] = static_cast<double>(steps_max);
    state.counters["steps_mean"] = static_cast<double>(steps_total) / TILES;
    state.counters["copy_steps_max"] = static_cast<double>(copy_steps_max);
    state.counters["code_KiB_max"] = static_cast<double>(code_max) / 1024.0;
    state.counters["code_KiB_mean"] = static_cast<double>(code_total) / 1024.0 / TILES;
    state.counters["code_room_KiB"] =
        static_cast<double>(products->code_region.end - products->code_region.start) / 1024.0;
  }
}

BENCHMARK(BM_FeedForwardCode)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WideBlockTileLowering(benchmark::State& state) {
  constexpr std::uint16_t TILES = 1472;
  const graph::ComputeGraph block =
      tavix_bench::kernel_library_block({.tokens = 64, .model = 4096, .heads = 32});
  const mid::PipelineConfig config = tavix_bench::road_configuration(block, TILES);
  const auto planned = mid::lower(block, config, tavix_codegen::cost::Tavix21CostModel{});
  if (!planned) {
    state.SkipWithError(tavix_platform::render(planned.error()).c_str());
    return;
  }
  std::optional<low::LowProgram> lowered;
  for (auto _ : state) {
    lowered.reset();
    tavix_bench::reset_peak_memory();
    const auto program = low::lower_to_tiles(*planned, config);
    if (!program) {
      state.SkipWithError(tavix_platform::render(program.error()).c_str());
      return;
    }
    state.PauseTiming();
    tavix_bench::record_peak_memory(state);
    lowered.emplace(*program);
    state.ResumeTiming();
  }
  const std::uint64_t heap_peak = tavix_bench::heap_peak_bytes([&] {
    const auto program = low::lower_to_tiles(*planned, config);
    benchmark::DoNotOptimize(program);
  });
  state.counters["heap_peak_MiB"] = static_cast<double>(heap_peak) / (1024.0 * 1024.0);
  state.counters["shards"] = static_cast<double>(lowered->shards.size());
}

BENCHMARK(BM_WideBlockTileLowering)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
