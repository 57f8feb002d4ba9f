// Times rearrangement pricing of the Tavix21 model on large grid conversions over the 1472 tiles
// of a k720 card: bare, through a memoizing wrapper that meets each conversion for the first
// time, and through one whose cache already holds it (what repeated pricing in a lowering costs).
#include <cstdint>

#include <benchmark/benchmark.h>

#include "support/peak_memory.hpp"
#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/plan.hpp"

namespace {

using tavix_codegen::cost::MemoizedCostModel;
using tavix_codegen::cost::Tavix21CostModel;
using tavix_codegen::graph::TensorShape;
using tavix_codegen::mid::GridOrder;
using tavix_codegen::mid::Layout;

constexpr std::uint16_t K720_TILES = 1472;

struct Conversion {
  TensorShape shape;
  Layout from;
  Layout to;
};

// A 46 x 32 output grid regridded to 32 x 46 with the other grid order.
Conversion transposed_grid() {
  return {TensorShape{2944, 8192},
          Layout::panel_output_grid(64, K720_TILES, 46, 32, GridOrder::ColumnsFast),
          Layout::panel_output_grid(64, K720_TILES, 32, 46, GridOrder::RowsFast)};
}

// A grid gathered into 46 row shards replicated over 32 tiles each.
Conversion grid_to_replicated_grid() {
  return {TensorShape{2944, 8192},
          Layout::panel_output_grid(64, K720_TILES, 46, 32, GridOrder::ColumnsFast),
          Layout::panel_output_replicated_grid(K720_TILES, 46, 32)};
}

// A grid of left-operand panels into the block-major weights of a following product.
Conversion grid_to_block_major() {
  return {TensorShape{4096, 4096},
          Layout::panel_output_grid(64, K720_TILES, 46, 32, GridOrder::ColumnsFast),
          Layout::block_major_matrix_grid(64, 64, K720_TILES, 23, 64, GridOrder::ColumnsFast)};
}

template <typename Model> auto price(const Model& model, const Conversion& conversion) {
  const tavix_codegen::mid::Precision f16 = tavix_codegen::mid::precision::F16{};
  return model.rearrangement_cost(
      conversion.shape, f16,
      tavix_codegen::mid::layout_conversion_strategy(conversion.from, conversion.to),
      conversion.from, conversion.to);
}

void bare(benchmark::State& state, Conversion (*make)()) {
  const Conversion conversion = make();
  const Tavix21CostModel model;
  for (auto _ : state)
    benchmark::DoNotOptimize(price(model, conversion));
  // The price itself, so that a conversion that silently became infeasible shows.
  const auto cost = price(model, conversion);
  state.counters["cycles"] = static_cast<double>(cost.cycles);
  state.counters["exchange_row_bytes"] = static_cast<double>(cost.exchange_row_bytes);
  tavix_bench::record_peak_memory(state);
}

// Every iteration prices through a fresh wrapper: the computation, the scaling and the cache
// insertion.
void memoized_first(benchmark::State& state, Conversion (*make)()) {
  const Conversion conversion = make();
  const Tavix21CostModel model;
  for (auto _ : state) {
    const MemoizedCostModel memoized(model, K720_TILES);
    benchmark::DoNotOptimize(price(memoized, conversion));
  }
  tavix_bench::record_peak_memory(state);
}

// The wrapper already holds the conversion: a key copy, one locked lookup and a read.
void memoized_hit(benchmark::State& state, Conversion (*make)()) {
  const Conversion conversion = make();
  const Tavix21CostModel model;
  const MemoizedCostModel memoized(model, K720_TILES);
  benchmark::DoNotOptimize(price(memoized, conversion));
  for (auto _ : state)
    benchmark::DoNotOptimize(price(memoized, conversion));
  tavix_bench::record_peak_memory(state);
}

BENCHMARK_CAPTURE(bare, transposed_grid, transposed_grid)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare, grid_to_replicated_grid, grid_to_replicated_grid)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare, grid_to_block_major, grid_to_block_major)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(memoized_first, transposed_grid, transposed_grid)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(memoized_first, grid_to_replicated_grid, grid_to_replicated_grid)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(memoized_first, grid_to_block_major, grid_to_block_major)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(memoized_hit, transposed_grid, transposed_grid)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(memoized_hit, grid_to_replicated_grid, grid_to_replicated_grid)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(memoized_hit, grid_to_block_major, grid_to_block_major)
    ->Unit(benchmark::kMicrosecond);

} // namespace
