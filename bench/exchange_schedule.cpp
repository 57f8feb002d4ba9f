// The exchange scheduler's default road on random snapshot problems of 1000 to 20000 transfers
// over 16 to 1472 tiles: one replay through `exchange::schedule_exchange_problem` per iteration,
// and, measured once per problem, the horizon against the endpoint work bound, the time split
// between the greedy schedule, the matching waves and the repair rounds, and the rounds taken.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/required.hpp"
#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"
#include "tavix_codegen/exchange/scheduling/matching_waves.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/scheduling/neighborhood_repair.hpp"
#include "tavix_codegen/exchange/scheduling/receive_configuration.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"
#include "tavix_codegen/exchange/snapshot.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace {

using tavix_bench::required;

namespace exchange = tavix_codegen::exchange;

// Transfers of 1 to 512 words between distinct tiles; one in four is a multicast to two or three
// tiles unless `point_to_point`. Each tile reads its chunks one after another from a source
// buffer in standard memory and receives them one after another into a buffer in interleaved
// memory; a buffer that fills up starts over, which gives the hazards of reused memory.
exchange::ExchangeScheduleProblem random_problem(std::uint64_t transfers, std::uint16_t tiles,
                                                 bool point_to_point) {
  tavix_platform::CaseRng rng(0x7363686564756C65); // "schedule"
  constexpr std::uint32_t SOURCE_BASE = 0x10000;
  constexpr std::uint32_t SOURCE_END = 0x70000;
  constexpr std::uint32_t DESTINATION_BASE = 0x80000;
  constexpr std::uint32_t DESTINATION_END = 0xE8000;
  std::map<std::uint16_t, std::uint32_t> next_source;
  std::map<std::uint16_t, std::uint32_t> next_destination;
  auto take = [](std::map<std::uint16_t, std::uint32_t>& next, std::uint16_t tile,
                 std::uint32_t base, std::uint32_t end, std::uint32_t bytes) {
    auto [slot, inserted] = next.try_emplace(tile, base);
    if (slot->second + bytes > end)
      slot->second = base;
    const std::uint32_t address = slot->second;
    slot->second += bytes;
    return address;
  };

  exchange::ExchangeScheduleProblem problem{.phase = 0, .transfers = {}};
  problem.transfers.reserve(transfers);
  while (problem.transfers.size() < transfers) {
    const auto source = rng.range<std::uint16_t>(0, tiles);
    const std::size_t fanout =
        point_to_point || rng.range<int>(0, 4) != 0 ? 1 : rng.range_inclusive<std::size_t>(2, 3);
    const auto words = rng.range_inclusive<std::uint32_t>(1, 512);
    exchange::ExchangeScheduleTransfer transfer{
        .source = source,
        .source_address = take(next_source, source, SOURCE_BASE, SOURCE_END, 4 * words),
        .destinations = {},
        .words = words};
    while (transfer.destinations.size() < fanout) {
      const auto tile = rng.range<std::uint16_t>(0, tiles);
      if (tile == source || std::ranges::any_of(transfer.destinations, [&](const auto& entry) {
            return entry.tile == tile;
          }))
        continue;
      transfer.destinations.push_back(exchange::ExchangeScheduleDestination{
          .tile = tile,
          .address = take(next_destination, tile, DESTINATION_BASE, DESTINATION_END, 4 * words)});
    }
    problem.transfers.push_back(std::move(transfer));
  }
  return problem;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The driver's default road step by step, timed: greedy start, waves, then repair rounds until
// one does not shorten the phase.
void report_road(benchmark::State& state, const exchange::ExchangeScheduleProblem& problem,
                 std::uint16_t tiles) {
  std::vector<std::uint16_t> logical_to_physical;
  for (std::uint16_t tile = 0; tile < tiles; ++tile)
    logical_to_physical.push_back(tavix_exchange::k720_logical_to_physical(tile));
  const auto topology = required(tavix_exchange::Topology::create(logical_to_physical));
  const auto pending = required(exchange::pending_from_problem(tiles, problem));
  const auto receive = required(exchange::receive_configuration(pending, tiles));
  auto materialize = [&](const std::vector<std::uint64_t>& order) {
    return required(exchange::materialize_schedule_order(topology, pending, receive.incoming_bases,
                                                         receive.receive_counts, tiles, order));
  };

  auto start = std::chrono::steady_clock::now();
  exchange::MaterializedSchedule incumbent = required(exchange::materialize_greedy_schedule(
      topology, pending, receive.incoming_bases, receive.receive_counts, tiles,
      exchange::ExchangeInputOrder::Original));
  const double greedy_seconds = seconds_since(start);
  const std::uint32_t greedy_horizon = incumbent.horizon;

  start = std::chrono::steady_clock::now();
  bool waves_accepted = false;
  if (const auto waves =
          exchange::point_to_point_matching_wave_order(pending, tiles, incumbent.order)) {
    exchange::MaterializedSchedule candidate = materialize(*waves);
    if (candidate.horizon < incumbent.horizon) {
      incumbent = std::move(candidate);
      waves_accepted = true;
    }
  }
  const double waves_seconds = seconds_since(start);

  start = std::chrono::steady_clock::now();
  double proposal_seconds = 0;
  std::uint64_t rounds = 0;
  std::uint64_t accepted = 0;
  while (true) {
    ++rounds;
    const auto proposal_start = std::chrono::steady_clock::now();
    const std::vector<std::uint64_t> repaired =
        exchange::critical_neighborhood_order(pending, tiles, incumbent);
    proposal_seconds += seconds_since(proposal_start);
    if (repaired == incumbent.order)
      break;
    exchange::MaterializedSchedule candidate = materialize(repaired);
    if (candidate.horizon >= incumbent.horizon)
      break;
    incumbent = std::move(candidate);
    ++accepted;
  }
  const double repair_seconds = seconds_since(start);

  const std::uint32_t bound = exchange::endpoint_work_lower_bound(pending, tiles);
  state.counters["greedy_horizon"] = greedy_horizon;
  state.counters["horizon"] = incumbent.horizon;
  state.counters["lower_bound"] = bound;
  state.counters["horizon_per_bound"] =
      bound == 0 ? 0.0 : static_cast<double>(incumbent.horizon) / static_cast<double>(bound);
  state.counters["greedy_s"] = greedy_seconds;
  state.counters["waves_s"] = waves_seconds;
  state.counters["waves_accepted"] = waves_accepted ? 1 : 0;
  state.counters["repair_s"] = repair_seconds;
  state.counters["repair_proposal_s"] = proposal_seconds;
  state.counters["repair_rounds"] = static_cast<double>(rounds);
  state.counters["repairs_accepted"] = static_cast<double>(accepted);
}

void BM_ScheduleExchangeProblem(benchmark::State& state) {
  const auto transfers = static_cast<std::uint64_t>(state.range(0));
  const auto tiles = static_cast<std::uint16_t>(state.range(1));
  const bool point_to_point = state.range(2) != 0;
  const exchange::ExchangeScheduleProblem problem =
      random_problem(transfers, tiles, point_to_point);
  for (auto _ : state) {
    auto run = exchange::schedule_exchange_problem(tiles, problem);
    TAVIX_INVARIANT(run.has_value(), "{}", tavix_platform::render(run.error()));
    benchmark::DoNotOptimize(run);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  report_road(state, problem, tiles);
}

// One iteration each: a phase of 20000 transfers takes seconds.
BENCHMARK(BM_ScheduleExchangeProblem)
    ->ArgNames({"transfers", "tiles", "p2p"})
    ->ArgsProduct({{1000, 5000, 20000}, {16, 256, 1472}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
