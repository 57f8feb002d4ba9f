// Times operator-plan enumeration for one large matrix product on the 1472 tiles of a k720 card,
// and on 64 and 256 of them, with the default configuration: every configured candidate, the
// priced parallel-reduction grids and the parameter-storage variants, held against the per-plan
// memory fit.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/peak_memory.hpp"
#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/operation.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/planning/plans.hpp"

namespace {

namespace mid = tavix_codegen::mid;
using tavix_codegen::cost::MemoizedCostModel;
using tavix_codegen::cost::Tavix21CostModel;

constexpr std::uint16_t K720_TILES = 1472;

// [M, K] x [K, K] on `tile_count` tiles with the activations row-sharded in panels and the
// weights a parameter in block-major storage. A square product of 4096 leaves no
// parallel-reduction grid whose partial sums fit a tile; 256 rows leave many, and a distributed
// result adds the result partitionings of every grid.
void plans_of_gemm(benchmark::State& state, std::uint32_t m, std::uint32_t k,
                   std::uint16_t tile_count, bool distributed_result_is_useful) {
  const std::uint32_t n = k;
  const mid::PipelineConfig config = mid::PipelineConfig::create(tile_count);
  const std::vector<mid::TensorType> inputs{
      mid::TensorType::create({m, k}, mid::precision::F16{},
                              mid::Layout::panel_left(64, tile_count)),
      mid::TensorType::create({k, n}, mid::precision::F16{},
                              mid::Layout::block_major_matrix(64, tile_count))};
  const std::vector<bool> parameter_inputs{false, true};
  const tavix_codegen::graph::Operation gemm{
      .id = {0}, .inputs = {}, .results = {}, .kind = tavix_codegen::graph::operation_kind::Gemm{}};
  const Tavix21CostModel hardware;

  std::size_t plans = 0;
  for (auto _ : state) {
    // A fresh wrapper each time: the first enumeration of a lowering meets a cold cache.
    const MemoizedCostModel costs(hardware, tile_count);
    const std::vector<mid::Plan> found = mid::plans(gemm, inputs, parameter_inputs, {m, n}, config,
                                                    costs, distributed_result_is_useful);
    plans = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["candidates"] = static_cast<double>(config.operator_candidates.size());
  state.counters["plans"] = static_cast<double>(plans);
  tavix_bench::record_peak_memory(state);
}

// The third argument sets the distributed-result flag.
void BM_PlansOfLargeGemm(benchmark::State& state) {
  plans_of_gemm(state, static_cast<std::uint32_t>(state.range(0)),
                static_cast<std::uint32_t>(state.range(1)), K720_TILES, state.range(2) != 0);
}

BENCHMARK(BM_PlansOfLargeGemm)
    ->ArgNames({"rows", "inner", "distributed"})
    ->Args({4096, 4096, 0})
    ->Args({256, 4096, 0})
    ->Args({256, 4096, 1})
    ->Unit(benchmark::kMillisecond);

// A product with a distributed result on part of a card: weights of 2048 x 2048, since those of
// 4096 x 4096 leave no plan that fits 64 tiles.
void BM_PlansOfDistributedGemm(benchmark::State& state) {
  plans_of_gemm(state, static_cast<std::uint32_t>(state.range(0)),
                static_cast<std::uint32_t>(state.range(1)),
                static_cast<std::uint16_t>(state.range(2)), true);
}

BENCHMARK(BM_PlansOfDistributedGemm)
    ->ArgNames({"rows", "inner", "tiles"})
    ->Args({256, 2048, 64})
    ->Args({256, 2048, 256})
    ->Unit(benchmark::kMillisecond);

// The default configuration itself: the candidates of 1472 tiles and every power of two below.
void BM_DefaultConfiguration(benchmark::State& state) {
  std::size_t candidates = 0;
  for (auto _ : state) {
    const mid::PipelineConfig config = mid::PipelineConfig::create(K720_TILES);
    candidates = config.operator_candidates.size();
    benchmark::DoNotOptimize(config.operator_candidates.data());
  }
  state.counters["candidates"] = static_cast<double>(candidates);
}

BENCHMARK(BM_DefaultConfiguration)->Unit(benchmark::kMillisecond);

} // namespace
