// Throughput of the phase program builder on the 1472-tile k720 card: transfers committed per
// second at the offsets the builder answers, and the cost of finishing a phase (replay, encoding
// and validation of every tile), for phases of 100 to 10000 transfers with fan-out 1 to 64.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/peak_memory.hpp"
#include "tavix_exchange/patch.hpp"
#include "tavix_exchange/phase_builder.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/invariant.hpp"

namespace {

using tavix_exchange::K720_TILE_COUNT;
using tavix_exchange::MulticastPlan;
using tavix_exchange::PhaseProgramBuilder;

// A transfer prepared ahead of timing, its multicast plan already patched with sender and receiver
// addresses, so the timed loops only query offsets and commit.
struct Transfer {
  std::uint16_t source;
  std::vector<std::uint16_t> receivers;
  MulticastPlan plan;
  std::uint32_t words;
};

// Random transfers of 16 to 1024 words between distinct tiles. Each receiving tile takes its
// chunks into one buffer, one after another, so that receive pointers carry over.
std::vector<Transfer> random_phase(std::size_t transfers, std::size_t fanout) {
  const tavix_exchange::Topology card = tavix_exchange::Topology::k720();
  // A fixed seed gives the same phase for the same transfer count and fan-out in both benchmarks.
  tavix_platform::CaseRng rng(0x7068617365); // "phase"
  // Next free receive address per receiving tile, so a tile's chunks land one after another.
  std::map<std::uint16_t, std::uint32_t> next_address;
  std::vector<Transfer> phase;
  phase.reserve(transfers);
  while (phase.size() < transfers) {
    const auto source = rng.range<std::uint16_t>(0, K720_TILE_COUNT);
    std::vector<std::uint16_t> receivers;
    // Draws receivers until fanout distinct tiles other than the source are found; a fan-out of at
    // most 64 among 1472 tiles leaves plenty to draw from.
    while (receivers.size() < fanout) {
      const auto receiver = rng.range<std::uint16_t>(0, K720_TILE_COUNT);
      if (receiver != source && std::ranges::find(receivers, receiver) == receivers.end())
        receivers.push_back(receiver);
    }
    const auto words = rng.range_inclusive<std::uint32_t>(16, 1024);
    auto plan = card.multicast(source, receivers, words, 0);
    TAVIX_INVARIANT(plan.has_value(), "multicast plan from {}", source);
    // Every sender reads from 0x60000.
    TAVIX_INVARIANT(tavix_exchange::patch_sender_address(plan->sender, 0x60000).has_value(),
                    "source address");
    for (std::size_t index = 0; index < receivers.size(); ++index) {
      auto [slot, inserted] = next_address.try_emplace(receivers[index], 0x80000);
      // A chunk that would run past 0xE8000 starts the tile over at 0x80000: 1024 words are 4096
      // bytes, so a chunk at 0xE7800 would end at 0xE8800 and wraps instead.
      if (slot->second + 4 * words > 0xE8000)
        slot->second = 0x80000;
      TAVIX_INVARIANT(
          tavix_exchange::patch_receiver_address(plan->receivers[index], slot->second).has_value(),
          "destination address");
      slot->second += 4 * words;
    }
    phase.push_back(Transfer{source, std::move(receivers), std::move(*plan), words});
  }
  return phase;
}

// Asks each transfer's earliest offset just before committing it, in phase order, so every answer
// takes the already committed transfers into account.
void commit_all(PhaseProgramBuilder& builder, const std::vector<Transfer>& phase) {
  for (const Transfer& transfer : phase) {
    const auto offset = builder.earliest_transfer_offset(transfer.source, transfer.receivers,
                                                         transfer.plan, transfer.words, 0);
    TAVIX_INVARIANT(offset.has_value(), "no offset for a transfer from {}", transfer.source);
    const auto committed = builder.append_transfer_at(transfer.source, transfer.receivers,
                                                      transfer.plan, *offset, transfer.words);
    TAVIX_INVARIANT(committed.has_value(), "commit at {} failed", *offset);
  }
}

void BM_CommitTransfers(benchmark::State& state) {
  const auto phase = random_phase(static_cast<std::size_t>(state.range(0)),
                                  static_cast<std::size_t>(state.range(1)));
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    // A fresh builder per iteration, so each one commits the whole phase from empty; the horizon
    // of the last iteration is reported.
    PhaseProgramBuilder builder(K720_TILE_COUNT);
    commit_all(builder, phase);
    horizon = builder.event_cycles();
    benchmark::DoNotOptimize(horizon);
  }
  // Counting transfers as items makes the reported rate transfers committed per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["horizon_cycles"] = horizon;
  tavix_bench::record_peak_memory(state);
}

void BM_FinishPhase(benchmark::State& state) {
  const auto phase = random_phase(static_cast<std::size_t>(state.range(0)),
                                  static_cast<std::size_t>(state.range(1)));
  // The phase is committed once, untimed, and each iteration finishes a copy of it.
  PhaseProgramBuilder committed(K720_TILE_COUNT);
  commit_all(committed, phase);
  for (auto _ : state) {
    // The copy is made with timing paused because finish consumes the builder it is moved from,
    // and only finishing should be measured.
    state.PauseTiming();
    PhaseProgramBuilder builder = committed;
    state.ResumeTiming();
    auto programs = std::move(builder).finish();
    TAVIX_INVARIANT(programs.has_value(), "finish failed");
    benchmark::DoNotOptimize(programs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  tavix_bench::record_peak_memory(state);
}

// Three phase sizes by three fan-outs, nine runs each for commit and finish.
BENCHMARK(BM_CommitTransfers)
    ->ArgNames({"transfers", "fanout"})
    ->ArgsProduct({{100, 1000, 10000}, {1, 8, 64}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinishPhase)
    ->ArgNames({"transfers", "fanout"})
    ->ArgsProduct({{100, 1000, 10000}, {1, 8, 64}})
    ->Unit(benchmark::kMillisecond);

} // namespace
