// The critical-window search on small phases of single-destination transfers, against the
// default road (greedy start, matching waves, critical-neighbourhood repair) and against the
// same constraint model over the whole phase solved with a long limit, its order materialized
// exactly. Horizons are reported with their ratios to the default road's and the whole-phase
// solve's status (in the label): OPTIMAL means the model's own optimum, FEASIBLE its best within
// the limit.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/peak_memory.hpp"
#include "support/required.hpp"
#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"
#include "tavix_codegen/exchange/options.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/scheduling/receive_configuration.hpp"
#include "tavix_codegen/exchange/search/critical_window.hpp"
#include "tavix_codegen/exchange/snapshot.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace {

using tavix_bench::required;

using tavix_codegen::exchange::ExchangeInputOrder;
using tavix_codegen::exchange::ExchangeScheduleProblem;
using tavix_codegen::exchange::ExchangeScheduleRun;
using tavix_codegen::exchange::ExchangeScheduleSearchOptions;
using tavix_codegen::exchange::ExchangeScheduleTransfer;
using tavix_codegen::exchange::MaterializedSchedule;
using tavix_codegen::exchange::PendingTransfer;
using tavix_codegen::exchange::ReceiveConfiguration;
using tavix_codegen::exchange::WholePhaseWindowSolve;

// The whole-phase solve's limit.
constexpr double WHOLE_PHASE_SECONDS = 30.0;

// One benchmark argument's phase: how many transfers to draw, over how many tiles, and the seed
// that makes the draw repeat from run to run.
struct PhaseShape {
  const char* name;
  std::uint64_t transfers;
  std::uint16_t tile_count;
  std::uint64_t seed;
};

// Indexed by the benchmark's shape argument; the DenseRange below covers all six entries.
constexpr std::array<PhaseShape, 6> SHAPES = {{
    {"t8_tiles4", 8, 4, 8},
    {"t10_tiles4", 10, 4, 2},
    {"t16_tiles4", 16, 4, 1},
    {"t24_tiles6", 24, 6, 1},
    {"t32_tiles8", 32, 8, 1},
    {"t48_tiles8", 48, 8, 1},
}};

// Single-destination transfers between random tiles; sources and destinations reuse 160
// buffers, so some transfers order each other through memory hazards.
ExchangeScheduleProblem random_problem(const PhaseShape& shape) {
  // Seeded per shape, so every run of a shape schedules the same problem and horizons can be
  // compared across runs.
  tavix_platform::CaseRng rng(shape.seed);
  ExchangeScheduleProblem problem{.phase = 0, .transfers = {}};
  for (std::uint64_t index = 0; index < shape.transfers; ++index) {
    const auto source = rng.range<std::uint16_t>(0, shape.tile_count);
    auto destination = rng.range<std::uint16_t>(0, shape.tile_count);
    // Redraws until the destination differs from the source, so no transfer sends to its own tile;
    // every shape has at least four tiles, so a differing tile exists.
    while (destination == source)
      destination = rng.range<std::uint16_t>(0, shape.tile_count);
    // Buffer n reads from 0x10000 + 0x400 n and writes to 0x40000 + 0x400 n, so transfer 3 uses
    // 0x10C00 and 0x40C00; at most 200 words, 800 bytes, a transfer stays inside its 0x400-byte
    // buffer.
    const auto buffer = static_cast<std::uint32_t>(index % 160);
    problem.transfers.push_back(
        ExchangeScheduleTransfer{.source = source,
                                 .source_address = 0x10000 + 0x400 * buffer,
                                 .destinations = {{destination, 0x40000 + 0x400 * buffer}},
                                 .words = rng.range_inclusive<std::uint32_t>(1, 200)});
  }
  return problem;
}

// Runs the whole scheduler with the given options and returns the phase's event cycles as the
// horizon; default options give the default road, the window options add the critical-window
// search.
std::uint32_t road_horizon(const PhaseShape& shape, const ExchangeScheduleProblem& problem,
                           ExchangeScheduleSearchOptions options) {
  return required(tavix_codegen::exchange::schedule_exchange_problem_with_options(shape.tile_count,
                                                                                  problem, options),
                  "scheduling")
      .phase.event_cycles;
}

// Result of the whole-phase solve: horizon is the materialized one, predicted the model's own
// figure or -1 when the solve gave no order, and status the solver's word shown in the label.
struct WholePhase {
  std::uint32_t horizon = 0;
  std::int64_t predicted = 0;
  std::string status;
};

// The whole-phase model over the greedy schedule, its order materialized; without a solution
// the greedy horizon stands.
WholePhase whole_phase(const PhaseShape& shape, const ExchangeScheduleProblem& problem) {
  const tavix_exchange::Topology topology = tavix_exchange::Topology::k720();
  // The pending transfers and receive configuration are rebuilt from the problem, since both the
  // greedy and the whole-phase materializations need the incoming bases and receive counts.
  const auto pending =
      required(tavix_codegen::exchange::pending_from_problem(shape.tile_count, problem),
               "rebuilding the phase");
  const auto receive =
      required(tavix_codegen::exchange::receive_configuration(pending, shape.tile_count),
               "receive configuration");
  // The greedy schedule is the model's starting order and the result kept when the solve returns
  // no candidate.
  const auto greedy =
      required(tavix_codegen::exchange::materialize_greedy_schedule(
                   topology, pending, receive.incoming_bases, receive.receive_counts,
                   shape.tile_count, ExchangeInputOrder::Original),
               "greedy schedule");
  const WholePhaseWindowSolve solve = tavix_codegen::exchange::whole_phase_window_order(
      pending, shape.tile_count, greedy, WHOLE_PHASE_SECONDS);
  // Defaults for the no-candidate case: the greedy horizon and -1 as the prediction.
  WholePhase whole{.horizon = greedy.horizon, .predicted = -1, .status = solve.status};
  if (!solve.candidate)
    return whole;
  whole.predicted = solve.candidate->predicted_horizon;
  // The candidate order is materialized on the same topology and receive configuration as the
  // greedy one, so its horizon is measured like the others and may differ from the predicted
  // value.
  whole.horizon = required(tavix_codegen::exchange::materialize_schedule_order(
                               topology, pending, receive.incoming_bases, receive.receive_counts,
                               shape.tile_count, solve.candidate->order),
                           "materializing the whole-phase order")
                      .horizon;
  return whole;
}

void BM_CriticalWindow(benchmark::State& state) {
  const PhaseShape& shape = SHAPES[static_cast<std::size_t>(state.range(0))];
  const ExchangeScheduleProblem problem = random_problem(shape);
  ExchangeScheduleSearchOptions window_options;
  window_options.critical_window = true;

  // The default road's horizon is taken before the loop, so it is not timed, and it is the
  // denominator of both ratios.
  const std::uint32_t road = road_horizon(shape, problem, ExchangeScheduleSearchOptions{});
  std::uint32_t window = 0;
  for (auto _ : state) {
    window = road_horizon(shape, problem, window_options);
    benchmark::DoNotOptimize(window);
  }
  // The whole-phase solve runs after the loop, keeping its limit of up to thirty seconds out of
  // the timed iteration.
  const WholePhase whole = whole_phase(shape, problem);

  state.SetLabel(std::string(shape.name) + " whole=" + whole.status);
  state.counters["default_horizon"] = road;
  state.counters["window_horizon"] = window;
  state.counters["whole_horizon"] = whole.horizon;
  state.counters["whole_predicted"] = static_cast<double>(whole.predicted);
  // Below 1 means shorter than the default road: a window horizon of 90 against a road of 100
  // gives 0.9.
  state.counters["window_vs_default"] = static_cast<double>(window) / road;
  state.counters["whole_vs_default"] = static_cast<double>(whole.horizon) / road;
  tavix_bench::record_peak_memory(state);
}

// One run per shape, and a single iteration each, so the critical-window search runs once per
// shape.
BENCHMARK(BM_CriticalWindow)
    ->ArgName("shape")
    ->DenseRange(0, static_cast<int>(SHAPES.size()) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
