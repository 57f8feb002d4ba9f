// Times the conversion-traffic estimate, the most expensive step of rearrangement pricing, on
// conversions between large grid layouts on the 1472 tiles of a k720 card and between linear
// and row-sharded layouts.
#include <cstdint>

#include <benchmark/benchmark.h>

#include "support/peak_memory.hpp"
#include "tavix_codegen/estimate/conversion_traffic.hpp"
#include "tavix_codegen/estimate/layout_extents.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/layout.hpp"

namespace {

using tavix_codegen::estimate::conversion_traffic;
using tavix_codegen::estimate::layout_extents;
using tavix_codegen::graph::TensorShape;
using tavix_codegen::mid::GridOrder;
using tavix_codegen::mid::Layout;

constexpr std::uint16_t K720_TILES = 1472;

void run(benchmark::State& state, const TensorShape& shape, const Layout& from, const Layout& to) {
  const tavix_codegen::mid::Precision f16 = tavix_codegen::mid::precision::F16{};
  for (auto _ : state)
    benchmark::DoNotOptimize(conversion_traffic(shape, f16, from, to));
  const double regions =
      static_cast<double>(layout_extents(shape, from)->size() + layout_extents(shape, to)->size());
  state.counters["regions"] =
      benchmark::Counter(regions, benchmark::Counter::kIsIterationInvariantRate);
  tavix_bench::record_peak_memory(state);
}

// A 46 x 32 output grid regridded to 32 x 46 with the other grid order.
void transposed_grid(benchmark::State& state) {
  run(state, TensorShape{2944, 8192},
      Layout::panel_output_grid(64, K720_TILES, 46, 32, GridOrder::ColumnsFast),
      Layout::panel_output_grid(64, K720_TILES, 32, 46, GridOrder::RowsFast));
}
BENCHMARK(transposed_grid)->Unit(benchmark::kMillisecond);

// A grid gathered into 46 row shards replicated over 32 tiles each.
void grid_to_replicated_grid(benchmark::State& state) {
  run(state, TensorShape{2944, 8192},
      Layout::panel_output_grid(64, K720_TILES, 46, 32, GridOrder::ColumnsFast),
      Layout::panel_output_replicated_grid(K720_TILES, 46, 32));
}
BENCHMARK(grid_to_replicated_grid)->Unit(benchmark::kMillisecond);

// Eight rows per tile in both layouts.
void linear_to_row_sharded(benchmark::State& state) {
  run(state, TensorShape{11776, 1024}, Layout::logical_linear(K720_TILES, 64),
      Layout::row_sharded(K720_TILES));
}
BENCHMARK(linear_to_row_sharded)->Unit(benchmark::kMillisecond);

// Grain boundaries fall inside rows, so most tiles hold two partial rows.
void row_sharded_to_unaligned_linear(benchmark::State& state) {
  run(state, TensorShape{2944, 1000}, Layout::row_sharded(K720_TILES),
      Layout::logical_linear(K720_TILES, 16));
}
BENCHMARK(row_sharded_to_unaligned_linear)->Unit(benchmark::kMillisecond);

} // namespace
