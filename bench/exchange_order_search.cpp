// The optional order searches of the exchange stage, one at a time, against the default road
// (greedy start, matching waves, critical-neighbourhood repair) on five kinds of phase: every
// run reports its selected horizon next to the default road's, and the time the search adds.
// Phases hold exactly 1000 transfers, the largest size whose searches stay silent on standard
// error.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/peak_memory.hpp"
#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"
#include "tavix_codegen/exchange/options.hpp"
#include "tavix_codegen/exchange/snapshot.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace {

using tavix_codegen::exchange::ExchangeScheduleDestination;
using tavix_codegen::exchange::ExchangeScheduleProblem;
using tavix_codegen::exchange::ExchangeScheduleRun;
using tavix_codegen::exchange::ExchangeScheduleSearchOptions;
using tavix_codegen::exchange::ExchangeScheduleTransfer;

constexpr std::uint64_t TRANSFERS = 1000;

struct PhaseShape {
  const char* name;
  std::uint16_t tile_count;
  std::uint32_t max_words;
  std::uint16_t max_destinations;
  // Every this many transfers one long send from tile 0; 0 for none.
  std::uint64_t hot_period;
  // Sources read where destinations write, so that data is relayed from tile to tile and most
  // transfers wait for others.
  bool relay;
};

constexpr std::array<PhaseShape, 5> SHAPES = {{
    {"dense", 4, 16, 1, 0, false},
    {"spread", 128, 256, 1, 0, false},
    {"hot_tile", 64, 16, 2, 100, false},
    {"multicast", 256, 512, 8, 0, false},
    {"relay", 16, 64, 2, 0, true},
}};

// Sources read below 0x40000 and destinations write above it (or, relaying, both in one range),
// in ranges that overlap often enough on one tile to leave hazard edges.
ExchangeScheduleProblem random_problem(const PhaseShape& shape) {
  tavix_platform::CaseRng rng(0x62656E6368); // "bench"
  ExchangeScheduleProblem problem{.phase = 0, .transfers = {}};
  for (std::uint64_t index = 0; index < TRANSFERS; ++index) {
    const bool hot = shape.hot_period != 0 && index % shape.hot_period == shape.hot_period / 2;
    const auto source = hot ? std::uint16_t{0} : rng.range<std::uint16_t>(0, shape.tile_count);
    ExchangeScheduleTransfer transfer{
        .source = source,
        .source_address = (shape.relay ? 0x40000 : 0x10000) + 4 * rng.range<std::uint32_t>(0, 4096),
        .destinations = {},
        .words = hot ? 400 : rng.range_inclusive<std::uint32_t>(1, shape.max_words)};
    const auto destinations = rng.range_inclusive<std::uint16_t>(1, shape.max_destinations);
    while (transfer.destinations.size() < destinations) {
      const auto tile = rng.range<std::uint16_t>(0, shape.tile_count);
      bool taken = tile == source;
      for (const ExchangeScheduleDestination& destination : transfer.destinations)
        taken = taken || destination.tile == tile;
      if (!taken)
        transfer.destinations.push_back(
            {.tile = tile, .address = 0x40000 + 4 * rng.range<std::uint32_t>(0, 4096)});
    }
    problem.transfers.push_back(std::move(transfer));
  }
  return problem;
}

ExchangeScheduleRun scheduled(const PhaseShape& shape, const ExchangeScheduleProblem& problem,
                              ExchangeScheduleSearchOptions options) {
  auto run = tavix_codegen::exchange::schedule_exchange_problem_with_options(shape.tile_count,
                                                                             problem, options);
  TAVIX_INVARIANT(run.has_value(), "scheduling the {} phase failed: {}", shape.name,
                  tavix_platform::render(run.error()));
  return std::move(*run);
}

// Arguments: the phase shape, then the search (0 for the default road alone).
void BM_OrderSearch(benchmark::State& state) {
  static constexpr std::array<bool ExchangeScheduleSearchOptions::*, 5> SWITCHES = {
      &ExchangeScheduleSearchOptions::exact_row_window,
      &ExchangeScheduleSearchOptions::exact_endpoint_beam,
      &ExchangeScheduleSearchOptions::compound_ejection,
      &ExchangeScheduleSearchOptions::ejection_chain,
      &ExchangeScheduleSearchOptions::population_search,
  };
  static constexpr std::array<const char*, 6> NAMES = {
      "default",           "exact_row_window", "exact_endpoint_beam",
      "compound_ejection", "ejection_chain",   "population_search"};
  const PhaseShape& shape = SHAPES[static_cast<std::size_t>(state.range(0))];
  const auto search = static_cast<std::size_t>(state.range(1));
  const ExchangeScheduleProblem problem = random_problem(shape);
  ExchangeScheduleSearchOptions options;
  if (search != 0)
    options.*SWITCHES[search - 1] = true;
  const ExchangeScheduleRun road = scheduled(shape, problem, ExchangeScheduleSearchOptions{});

  std::uint32_t horizon = 0;
  for (auto _ : state) {
    const ExchangeScheduleRun run = scheduled(shape, problem, options);
    horizon = run.phase.event_cycles;
    benchmark::DoNotOptimize(horizon);
  }
  state.SetLabel(std::string(shape.name) + "/" + NAMES[search]);
  state.counters["horizon"] = horizon;
  state.counters["default_horizon"] = road.phase.event_cycles;
  state.counters["vs_default_pct"] =
      100.0 * (static_cast<double>(horizon) - road.phase.event_cycles) / road.phase.event_cycles;
  state.counters["greedy_horizon"] = road.initial_horizon;
  state.counters["lower_bound"] = road.endpoint_lower_bound;
  tavix_bench::record_peak_memory(state);
}

BENCHMARK(BM_OrderSearch)
    ->ArgNames({"shape", "search"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

} // namespace
