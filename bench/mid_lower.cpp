// Times the mid-level lowering of transformer blocks on 16, 256 and the 1472 tiles of a k720
// card, for beam widths 1, 16, 64 and 256, on 1 and on 8 threads of the shared pool, and reports
// the memory the search holds at its peak. Three blocks (argument `block`):
//   0  the planning block: projections, head splits, attention, a per-head output projection,
//      residual additions and a GELU feed-forward, sized by the tile count (`block_shape`);
//   1  the whole-road benchmark's block (`kernel_library_block`, same sizes), configured as that
//      benchmark configures it, without matrix products that multiply in F32;
//   2  the same road block at the grid's smallest shape: 64 tokens, width 256, 4 heads.
//
// Counters: peak_heap_MiB is the most heap one `mid::lower` held at once beyond what it started
// with, from one untimed call at the run's thread count with the allocations counted;
// peak_rss_MiB is the resident peak of the timed runs, restarted before them (select one
// configuration per process for a figure free of earlier runs). Beside them, how much the search
// priced: plan variants per operation and the hit rates of the per-operation plan cache and the
// rearrangement cache, from one more untimed pass with its events counted.
//
// Thread scaling: BM_ThreadSpeedup times the same lowering on 1 and on 8 threads in turn, each
// repetition one of each, and reports both times and their ratio (`speedup`); or compare the
// threads:1 and threads:8 runs of BM_LowerTransformerBlock, e.g. with --benchmark_repetitions=5
// --benchmark_report_aggregates_only=true. With width 1 the larger planning blocks report an
// error instead of a time: the greedy beam keeps the query layout for every head split and finds
// no attention plan on 1472 tiles, and on 256 tiles it runs out of tile memory at the output
// projection.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/heap_peak.hpp"
#include "support/peak_memory.hpp"
#include "support/transformer_block.hpp"
#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/lowering/beam.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/lowering/lowering_state.hpp"
#include "tavix_codegen/mid/lowering/plan_search.hpp"
#include "tavix_codegen/mid/planning/candidates.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/parallel_map.hpp"

namespace {

namespace graph = tavix_codegen::graph;
namespace mid = tavix_codegen::mid;
namespace cost = tavix_codegen::cost;

enum class Block { Planning = 0, Road = 1, SmallRoad = 2 };

graph::ComputeGraph build(Block block, std::uint16_t tiles) {
  switch (block) {
  case Block::Planning:
    return tavix_bench::transformer_block(tavix_bench::block_shape(tiles));
  case Block::Road:
    return tavix_bench::kernel_library_block(tavix_bench::block_shape(tiles));
  case Block::SmallRoad:
    break;
  }
  return tavix_bench::kernel_library_block({.tokens = 64, .model = 256, .heads = 4});
}

// The default configuration with every input automatic in F16, its shape-aware candidates
// resolved as the entry would, so that the statistics pass plans exactly the timed search. The
// road blocks leave out the matrix products that multiply in F32, as the whole-road benchmark
// does.
mid::PipelineConfig configuration(const graph::ComputeGraph& block, Block kind, std::uint16_t tiles,
                                  std::uint64_t width) {
  mid::PipelineConfig config = mid::PipelineConfig::create(tiles).with_planning_beam_width(width);
  for (const graph::GraphInput& input : block.inputs())
    config = std::move(config).with_automatic_input(input.value, mid::precision::F16{});
  for (const std::uint16_t count :
       mid::shape_aware_active_tile_counts(tiles, std::views::values(block.value_shapes())))
    for (mid::OperatorCandidate& candidate : mid::operator_candidates_for_tile_count(count))
      if (std::find(config.operator_candidates.begin(), config.operator_candidates.end(),
                    candidate) == config.operator_candidates.end())
        config.operator_candidates.push_back(std::move(candidate));
  config.shape_aware_active_tile_counts = false;
  if (kind == Block::Planning)
    return config;
  std::erase_if(config.operator_candidates, [](const mid::OperatorCandidate& candidate) {
    const auto* gemm = std::get_if<mid::mid_operator::Gemm>(&candidate.operator_);
    return gemm != nullptr && std::holds_alternative<mid::precision::F32>(gemm->multiply);
  });
  return config;
}

// Counts the events of the plan search.
class SearchEvents final : public tavix_platform::log::Subscriber {
public:
  std::uint64_t priced_variants = 0;
  std::uint64_t generated_plan_sets = 0;
  std::uint64_t plan_cache_hits = 0;

  [[nodiscard]] bool enabled(tavix_platform::log::Level /*level*/,
                             std::string_view target) const override {
    return target == "tavix_codegen::mid";
  }

  void event(const tavix_platform::log::Event& event) override {
    const std::lock_guard lock(mutex_);
    if (event.message == "costed operator plan")
      ++priced_variants;
    if (event.message != "retained planning beam")
      return;
    generated_plan_sets += number(event, "generated_plan_sets");
    plan_cache_hits += number(event, "plan_cache_hits");
  }

private:
  static std::uint64_t number(const tavix_platform::log::Event& event, std::string_view name) {
    const std::string* text = event.find(name);
    std::uint64_t value = 0;
    if (text != nullptr)
      std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
  }

  std::mutex mutex_;
};

double ratio(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// The entry's search again, on a memoizing model of our own whose cache we can read.
void report_search_statistics(benchmark::State& state, const graph::ComputeGraph& block,
                              const mid::PipelineConfig& config) {
  const cost::Tavix21CostModel hardware;
  const cost::MemoizedCostModel memoized(hardware, config.tile_count);
  mid::LoweringState lowering;
  std::map<graph::ValueId, mid::MidValueId> values;
  for (const graph::GraphInput& input : block.inputs()) {
    const mid::MidValueId value = lowering.value(
        input.value,
        mid::TensorType{input.shape,
                        {mid::precision::F16{}, mid::Layout::row_sharded(config.tile_count)}});
    if (input.kind == graph::GraphInputKind::Parameter)
      lowering.parameter_values.insert(value);
    lowering.automatic_inputs.insert(value);
    values.emplace(input.value, value);
  }
  SearchEvents events;
  {
    const tavix_platform::log::ScopedSubscriber guard(events);
    if (!mid::lower_operations(block.operations(), block.outputs(), values, block.value_shapes(),
                               block, config, memoized, lowering, mid::RegionPlanningConstraints{}))
      state.SkipWithError("the statistics pass failed");
  }
  const cost::RearrangementCacheStatistics cache = memoized.rearrangements.statistics();
  state.counters["variants_per_operation"] =
      ratio(events.priced_variants, block.operations().size());
  state.counters["plan_cache_hit_rate"] =
      ratio(events.plan_cache_hits, events.plan_cache_hits + events.generated_plan_sets);
  state.counters["rearrangement_cache_hit_rate"] =
      ratio(cache.lookups - cache.entries, cache.lookups);
  state.counters["rearrangement_lookups"] = static_cast<double>(cache.lookups);
}

// One lowering; an error skips the benchmark with its text.
std::optional<mid::MidGraph> lower_once(benchmark::State& state, const graph::ComputeGraph& block,
                                        const mid::PipelineConfig& config, std::size_t threads) {
  std::optional<mid::MidGraph> program;
  tavix_platform::with_pool_threads(threads, [&] {
    auto lowered = mid::lower(block, config, cost::Tavix21CostModel{});
    if (!lowered) {
      state.SkipWithError(mid::to_string(lowered.error()).c_str());
      return;
    }
    program = std::move(*lowered);
  });
  return program;
}

void BM_LowerTransformerBlock(benchmark::State& state) {
  const auto kind = static_cast<Block>(state.range(0));
  const auto tiles = static_cast<std::uint16_t>(state.range(1));
  const auto width = static_cast<std::uint64_t>(state.range(2));
  const auto threads = static_cast<std::size_t>(state.range(3));
  const graph::ComputeGraph block = build(kind, tiles);
  const mid::PipelineConfig config = configuration(block, kind, tiles, width);

  tavix_bench::reset_peak_memory();
  std::optional<mid::MidGraph> program;
  for (auto _ : state) {
    program = lower_once(state, block, config, threads);
    if (!program)
      return;
    benchmark::DoNotOptimize(program);
  }
  tavix_bench::record_peak_memory(state);
  state.counters["estimated_cycles"] = static_cast<double>(program->estimated_cycles);
  program.reset();
  const std::uint64_t heap =
      tavix_bench::heap_peak_bytes([&] { program = lower_once(state, block, config, threads); });
  state.counters["peak_heap_MiB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
  report_search_statistics(state, block, config);
}

BENCHMARK(BM_LowerTransformerBlock)
    ->ArgNames({"block", "tiles", "width", "threads"})
    ->ArgsProduct({{0, 1, 2}, {16, 256, 1472}, {1, 16, 64, 256}, {1, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double seconds_of(benchmark::State& state, const graph::ComputeGraph& block,
                  const mid::PipelineConfig& config, std::size_t threads) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<mid::MidGraph> program = lower_once(state, block, config, threads);
  benchmark::DoNotOptimize(program);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The iteration time is the 8-thread time; `speedup` is the 1-thread time over it.
void BM_ThreadSpeedup(benchmark::State& state) {
  const auto kind = static_cast<Block>(state.range(0));
  const auto tiles = static_cast<std::uint16_t>(state.range(1));
  const auto width = static_cast<std::uint64_t>(state.range(2));
  const graph::ComputeGraph block = build(kind, tiles);
  const mid::PipelineConfig config = configuration(block, kind, tiles, width);

  double one = 0;
  double eight = 0;
  for (auto _ : state) {
    one += seconds_of(state, block, config, 1);
    const double parallel = seconds_of(state, block, config, 8);
    eight += parallel;
    state.SetIterationTime(parallel);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["one_thread_s"] = one / iterations;
  state.counters["eight_threads_s"] = eight / iterations;
  state.counters["speedup"] = eight == 0 ? 0.0 : one / eight;
}

BENCHMARK(BM_ThreadSpeedup)
    ->ArgNames({"block", "tiles", "width"})
    ->ArgsProduct({{0, 1, 2}, {16, 256, 1472}, {64}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
