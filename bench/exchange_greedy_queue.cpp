// The greedy schedule and one repair proposal on rearrangement-style phases at 1472 tiles: a
// few source tiles each send many 8-word chunks to each of their destination tiles, as a
// conversion between panel and row-major orders cuts its exchanges. The queues' work grows with
// the transfers per tile, which these phases make large. Per phase: the materialized greedy
// schedule (timed per iteration), the list scheduler alone on a model where a transfer holds
// its tiles for its word count, and the repair proposal on the greedy schedule.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/required.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/scheduling/neighborhood_repair.hpp"
#include "tavix_codegen/exchange/scheduling/receive_configuration.hpp"
#include "tavix_codegen/exchange/scheduling/transfer_scheduler.hpp"
#include "tavix_codegen/exchange/snapshot.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace {

using tavix_bench::required;

namespace exchange = tavix_codegen::exchange;

constexpr std::uint16_t TILES = 1472;
constexpr std::uint32_t CHUNK_WORDS = 8;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `sources` tiles spread over the card, each sending `chunks` chunks to each of its
// `destinations` tiles (a chunk to `fanout` of them at once), every destination tile fed by
// one source. Chunks are cut exchange by exchange, as transfer preparation cuts them.
exchange::ExchangeScheduleProblem rearrangement(std::uint16_t sources, std::uint16_t destinations,
                                                std::uint32_t chunks, std::uint16_t fanout) {
  exchange::ExchangeScheduleProblem problem{.phase = 0, .transfers = {}};
  const std::uint16_t stride = TILES / sources;
  std::uint16_t next_destination = 0;
  for (std::uint16_t source_index = 0; source_index < sources; ++source_index) {
    const auto source = static_cast<std::uint16_t>(source_index * stride);
    std::uint32_t source_address = 0x10000;
    for (std::uint16_t group = 0; group < destinations / fanout; ++group) {
      std::vector<std::uint16_t> tiles;
      while (tiles.size() < fanout) {
        const auto tile = static_cast<std::uint16_t>(next_destination++ % TILES);
        if (tile != source)
          tiles.push_back(tile);
      }
      for (std::uint32_t chunk = 0; chunk < chunks; ++chunk) {
        exchange::ExchangeScheduleTransfer transfer{.source = source,
                                                    .source_address = source_address,
                                                    .destinations = {},
                                                    .words = CHUNK_WORDS};
        source_address += 4 * CHUNK_WORDS;
        for (const std::uint16_t tile : tiles)
          transfer.destinations.push_back(exchange::ExchangeScheduleDestination{
              .tile = tile, .address = 0x80000 + 4 * CHUNK_WORDS * chunk});
        problem.transfers.push_back(std::move(transfer));
      }
    }
  }
  return problem;
}

void BM_GreedyRearrangementPhase(benchmark::State& state) {
  const auto sources = static_cast<std::uint16_t>(state.range(0));
  const auto destinations = static_cast<std::uint16_t>(state.range(1));
  const auto chunks = static_cast<std::uint32_t>(state.range(2));
  const auto fanout = static_cast<std::uint16_t>(state.range(3));
  const exchange::ExchangeScheduleProblem problem =
      rearrangement(sources, destinations, chunks, fanout);
  std::vector<std::uint16_t> logical_to_physical;
  for (std::uint16_t tile = 0; tile < TILES; ++tile)
    logical_to_physical.push_back(tavix_exchange::k720_logical_to_physical(tile));
  const auto topology = required(tavix_exchange::Topology::create(logical_to_physical));
  const auto pending = required(exchange::pending_from_problem(TILES, problem));
  const auto receive = required(exchange::receive_configuration(pending, TILES));

  std::optional<exchange::MaterializedSchedule> greedy;
  for (auto _ : state) {
    greedy = required(exchange::materialize_greedy_schedule(
        topology, pending, receive.incoming_bases, receive.receive_counts, TILES,
        exchange::ExchangeInputOrder::Original));
    benchmark::DoNotOptimize(greedy);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pending.size()));

  auto start = std::chrono::steady_clock::now();
  exchange::TransferScheduler scheduler =
      exchange::TransferScheduler::create(pending, TILES, exchange::ExchangeInputOrder::Original);
  std::vector<exchange::TileAvailability> availability(TILES);
  while (const std::optional<exchange::NextTransfer> next = scheduler.next(availability)) {
    const exchange::PendingTransfer& transfer = pending[next->index];
    const std::uint32_t end = next->earliest_start + transfer.words;
    availability[transfer.source].send = end;
    for (const exchange::TransferDestination& destination : transfer.destinations)
      availability[destination.tile].receive = end;
    scheduler.complete(next->index, end);
  }
  state.counters["queue_s"] = seconds_since(start);

  start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(exchange::critical_neighborhood_order(pending, TILES, *greedy));
  state.counters["repair_proposal_s"] = seconds_since(start);
  state.counters["transfers"] = static_cast<double>(pending.size());
  state.counters["greedy_horizon"] = greedy->horizon;
}

// About 60000 point-to-point transfers with 1280 sends on each source tile, as the largest
// point-to-point phase of the whole-road block has, a quarter of that, and a multicast phase.
BENCHMARK(BM_GreedyRearrangementPhase)
    ->ArgNames({"sources", "destinations", "chunks", "fanout"})
    ->Args({46, 32, 40, 1})
    ->Args({46, 32, 10, 1})
    ->Args({92, 16, 40, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
