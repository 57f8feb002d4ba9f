// The exchange stage on real phases: the whole-road benchmark's transformer block, planned,
// tile-lowered and placed once per tile count (outside the timed loops), then
// `exchange::lower_exchanges` timed as a whole, and every phase taken down the stage's road step
// by step (cut, coalesce, hazard edges once, greedy schedule, matching waves, repair rounds split
// into proposals and materializations, finish) with its own timings. The ready queues' pops are
// not visible from outside the scheduler and the repair, so they are not counted here.
//
// BM_LowerExchanges reports the stage's time and, as its label, a digest of the stage's product
// (FNV-1a over the rendering of every physical phase and of the snapshot), so that two builds
// can be compared product for product. BM_ExchangeStagePhases sums the per-phase split into its
// counters and writes one line per phase to standard error. The split re-derives the search
// driver's default road from the public operations and checks that it selects the schedule the
// driver does. Planning the block on 1472 tiles takes a while; select one tile count with
// --benchmark_filter when that matters.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/required.hpp"
#include "support/road_configuration.hpp"
#include "support/transformer_block.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/exchange/lower_exchanges.hpp"
#include "tavix_codegen/exchange/scheduling/coalescing.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/matching_waves.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/scheduling/neighborhood_repair.hpp"
#include "tavix_codegen/exchange/scheduling/receive_configuration.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"
#include "tavix_codegen/exchange/transfer_preparation.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_exchange/phase_builder.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/parallel_map.hpp"
#include "tavix_platform/render.hpp"

namespace {

using tavix_bench::required;

namespace exchange = tavix_codegen::exchange;
namespace low = tavix_codegen::low;
namespace mid = tavix_codegen::mid;
namespace place = tavix_codegen::place;

// The block taken to the exchange stage's door.
struct PlacedBlock {
  low::LowProgram program;
  place::Placement placement;
};

// Built once per tile count and kept for every benchmark of the process.
const PlacedBlock& placed_block(std::uint16_t tiles) {
  // Keyed by tile count; operator[] below inserts an empty slot on first request, and the slot is
  // filled only after every build step succeeds, so a build that throws leaves it empty and the
  // next call for that tile count builds again.
  static std::map<std::uint16_t, std::unique_ptr<PlacedBlock>> blocks;
  std::unique_ptr<PlacedBlock>& slot = blocks[tiles];
  if (slot)
    return *slot;
  const tavix_codegen::graph::ComputeGraph block =
      tavix_bench::kernel_library_block(tavix_bench::block_shape(tiles));
  // The block is configured as the whole-road benchmark configures it, so the product matches that
  // road.
  const mid::PipelineConfig config = tavix_bench::road_configuration(block, tiles);
  const mid::MidGraph planned =
      required(mid::lower(block, config, tavix_codegen::cost::Tavix21CostModel{}), "mid::lower");
  low::LowProgram program = required(low::lower_to_tiles(planned, config), "low::lower_to_tiles");
  place::Placement placement = required(place::place(program), "place::place");
  // Assigned last: until here the slot stays null, which is the only "not built yet" signal the
  // check above reads.
  slot = std::make_unique<PlacedBlock>(
      PlacedBlock{.program = std::move(program), .placement = std::move(placement)});
  return *slot;
}

// FNV-1a, 64 bits.
struct Digest {
  // FNV-1a 64-bit offset basis; the hash starts here for every Digest.
  std::uint64_t value = 0xcbf29ce484222325;
  void add(const std::string& text) {
    for (const char byte : text) {
      // The cast keeps bytes above 0x7f from sign-extending. A char of -1 would otherwise be XORed
      // as all 64 bits set, not as 0xff.
      value ^= static_cast<unsigned char>(byte);
      // FNV 64-bit prime. XOR before multiply is the FNV-1a order, and the multiplication wraps
      // modulo 2^64 because the value is unsigned.
      value *= 0x100000001b3;
    }
  }
};

// Hashes every physical phase in stored order, then the schedule snapshot, so reordering phases or
// any change in their rendering changes the digest.
std::string product_digest(const exchange::LoweredExchanges& lowered) {
  Digest digest;
  for (const exchange::PhysicalExchangePhase& phase : lowered.phases)
    digest.add(tavix_platform::render(phase));
  digest.add(tavix_platform::render(lowered.schedule_snapshot));
  // Zero-padded to 16 hex digits; a value of 0x1a prints as 000000000000001a.
  return fmt::format("{:016x}", digest.value);
}

// steady_clock is monotonic, so wall-clock adjustments cannot make a phase time negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LowerExchanges(benchmark::State& state) {
  // The argument is 256 or 1472 from the registration below, so it fits in 16 bits.
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const PlacedBlock* block = nullptr;
  try {
    // Building here, before the state loop, keeps planning, tiling and placing out of the timed
    // region.
    block = &placed_block(tiles);
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
    return;
  }
  const tavix_exchange::Topology topology = tavix_exchange::Topology::k720();
  // Keeps only the last iteration's product. The counters and label below read it after the loop.
  std::optional<exchange::LoweredExchanges> lowered;
  for (auto _ : state) {
    auto result = exchange::lower_exchanges(block->program, block->placement, topology,
                                            exchange::ExchangeLoweringOptions{});
    if (!result) {
      state.SkipWithError(
          ("exchange::lower_exchanges failed: " + tavix_platform::render(result.error())).c_str());
      return;
    }
    lowered = std::move(*result);
  }
  std::uint64_t transfers = 0;
  // Transfers are counted from the snapshot's schedule problems, the per-phase sets the scheduler
  // worked on, not from the logical exchanges.
  for (const exchange::ExchangeScheduleProblem& problem : lowered->schedule_snapshot.phases)
    transfers += problem.transfers.size();
  state.counters["phases"] = static_cast<double>(lowered->phases.size());
  state.counters["transfers"] = static_cast<double>(transfers);
  state.SetLabel("digest=" + product_digest(*lowered));
}

// One phase's road, step by step.
struct PhaseSplit {
  // Count of logical exchanges in the phase, before cutting.
  std::uint64_t logical_exchanges = 0;
  std::uint64_t chunks = 0;
  // Count after coalescing; multicasts below counts those with more than one destination.
  std::uint64_t transfers = 0;
  std::uint64_t multicasts = 0;
  std::uint64_t hazard_edges = 0;
  std::uint64_t repair_rounds = 0;
  std::uint64_t repairs_accepted = 0;
  bool waves_accepted = false;
  // Horizon of the schedule finally kept, after waves and repair.
  std::uint32_t horizon = 0;
  double cut_s = 0;
  double coalesce_s = 0;
  double hazards_s = 0;
  double greedy_s = 0;
  double waves_s = 0;
  // Summed over all repair rounds, like materialize_s. materialize_s also includes the wave
  // candidate's materialization, which is counted in waves_s as well.
  double proposal_s = 0;
  double materialize_s = 0;
  double finish_s = 0;
};

PhaseSplit split_phase(const PlacedBlock& block, const tavix_exchange::Topology& topology,
                       const low::ExchangePhase& phase) {
  // Taken from the lowered program itself, not from the benchmark argument.
  const std::uint16_t tiles = block.program.tile_count;
  PhaseSplit split;
  split.logical_exchanges = phase.transfers.size();

  // Cut: each logical exchange is prepared independently into a list of chunks through
  // parallel_map. The lists are then flattened in the order parallel_map returns them.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<exchange::PendingTransfer>> cut =
      required(tavix_platform::parallel_map(phase.transfers,
                                            [&](const low::LogicalExchange& each) {
                                              return exchange::prepare_transfer(
                                                  block.program, block.placement, each);
                                            }),
               "exchange::prepare_transfer");
  std::vector<exchange::PendingTransfer> chunks;
  for (std::vector<exchange::PendingTransfer>& list : cut)
    for (exchange::PendingTransfer& chunk : list)
      chunks.push_back(std::move(chunk));
  split.cut_s = seconds_since(start);
  split.chunks = chunks.size();

  start = std::chrono::steady_clock::now();
  const std::vector<exchange::PendingTransfer> pending =
      exchange::coalesce_pending_transfers(std::move(chunks));
  split.coalesce_s = seconds_since(start);
  split.transfers = pending.size();
  for (const exchange::PendingTransfer& transfer : pending)
    split.multicasts += transfer.destinations.size() > 1 ? 1 : 0;
  const exchange::ReceiveConfiguration receive =
      required(exchange::receive_configuration(pending, tiles), "exchange::receive_configuration");

  // Once for the phase, as the search driver does.
  start = std::chrono::steady_clock::now();
  // Hazard edges are computed once and shared by the greedy schedule, the wave order, every repair
  // proposal and every materialization.
  const exchange::HazardEdges hazards = exchange::memory_dependencies(pending, tiles);
  split.hazards_s = seconds_since(start);
  split.hazard_edges = hazards.size();

  // Captures split by reference, so each call adds its own elapsed time to materialize_s.
  auto materialize = [&](std::span<const std::uint64_t> order) {
    const auto materialize_start = std::chrono::steady_clock::now();
    exchange::MaterializedSchedule schedule = required(
        exchange::materialize_schedule_order(topology, pending, receive.incoming_bases,
                                             receive.receive_counts, tiles, order, hazards),
        "exchange::materialize_schedule_order");
    split.materialize_s += seconds_since(materialize_start);
    return schedule;
  };

  start = std::chrono::steady_clock::now();
  // The greedy schedule over the original input order is the first incumbent that waves and repair
  // try to beat.
  exchange::MaterializedSchedule incumbent =
      required(exchange::materialize_greedy_schedule(
                   topology, pending, receive.incoming_bases, receive.receive_counts, tiles,
                   exchange::ExchangeInputOrder::Original, hazards),
               "exchange::materialize_greedy_schedule");
  split.greedy_s = seconds_since(start);

  start = std::chrono::steady_clock::now();
  // The wave order may be absent, and then greedy stands. A wave candidate replaces greedy only if
  // its horizon is strictly smaller; a tie keeps greedy.
  if (const auto waves =
          exchange::point_to_point_matching_wave_order(pending, tiles, incumbent.order, hazards)) {
    exchange::MaterializedSchedule candidate = materialize(*waves);
    if (candidate.horizon < incumbent.horizon) {
      incumbent = std::move(candidate);
      split.waves_accepted = true;
    }
  }
  split.waves_s = seconds_since(start);

  // Repair runs until a proposal equals the incumbent's order or fails to shorten the horizon.
  // Every round is counted, including the last one that is not accepted. For example, two accepted
  // repairs followed by an unchanged proposal give repair_rounds 3 and repairs_accepted 2.
  while (true) {
    ++split.repair_rounds;
    start = std::chrono::steady_clock::now();
    const std::vector<std::uint64_t> repaired =
        exchange::critical_neighborhood_order(pending, tiles, incumbent, hazards);
    split.proposal_s += seconds_since(start);
    if (repaired == incumbent.order)
      break;
    exchange::MaterializedSchedule candidate = materialize(repaired);
    // Requiring a strict decrease of an unsigned horizon bounds the number of accepted rounds, so
    // the loop ends.
    if (candidate.horizon >= incumbent.horizon)
      break;
    incumbent = std::move(candidate);
    ++split.repairs_accepted;
  }
  split.horizon = incumbent.horizon;

  // The split must have taken the driver's road.
  const exchange::OptimizedSchedule optimized =
      required(exchange::optimize_pending_schedule(topology, pending, receive.incoming_bases,
                                                   receive.receive_counts, tiles,
                                                   exchange::ExchangeScheduleSearchOptions{}),
               "exchange::optimize_pending_schedule");
  // The split must yield the same order and horizon as the search driver with default options. A
  // mismatch throws, and BM_ExchangeStagePhases catches it and skips with the message. The
  // driver's run itself is untimed.
  if (optimized.schedule.order != incumbent.order || optimized.schedule.horizon != split.horizon)
    throw std::runtime_error(
        fmt::format("phase {}: the split's schedule is not the driver's", phase.id.index()));

  start = std::chrono::steady_clock::now();
  // finish is called on the moved builder, consuming it. DoNotOptimize keeps the finished phase
  // program from being discarded, so its cost stays in finish_s.
  benchmark::DoNotOptimize(
      required(std::move(incumbent.builder).finish(), "tavix_exchange::PhaseProgramBuilder"));
  split.finish_s = seconds_since(start);
  return split;
}

void BM_ExchangeStagePhases(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  const tavix_exchange::Topology topology = tavix_exchange::Topology::k720();
  // Reset at the start of every iteration, so the counters describe the last pass only.
  PhaseSplit total;
  // Not reset per iteration, so it holds the largest coalesced transfer count seen over all
  // passes.
  std::uint64_t largest = 0;
  try {
    const PlacedBlock& block = placed_block(tiles);
    for (auto _ : state) {
      total = PhaseSplit{};
      // The header goes to standard error each iteration, ahead of one line per exchange phase.
      std::fprintf(stderr,
                   "tiles %u: phase exchanges chunks transfers multicasts edges | cut coalesce "
                   "hazards greedy waves(accepted) proposal materialize(rounds/accepted) finish "
                   "[s] | horizon\n",
                   tiles);
      for (const low::ExchangePhase& phase : block.program.exchange_phases) {
        // A throw from split_phase, whether a failed step or a schedule that is not the driver's,
        // leaves the loop for the catch below.
        const PhaseSplit split = split_phase(block, topology, phase);
        std::fprintf(stderr,
                     "  %4u %7llu %8llu %8llu %8llu %8llu | %.3f %.3f %.3f %.3f %.3f(%d) %.3f "
                     "%.3f(%llu/%llu) %.3f | %u\n",
                     phase.id.index(), static_cast<unsigned long long>(split.logical_exchanges),
                     static_cast<unsigned long long>(split.chunks),
                     static_cast<unsigned long long>(split.transfers),
                     static_cast<unsigned long long>(split.multicasts),
                     static_cast<unsigned long long>(split.hazard_edges), split.cut_s,
                     split.coalesce_s, split.hazards_s, split.greedy_s, split.waves_s,
                     split.waves_accepted ? 1 : 0, split.proposal_s, split.materialize_s,
                     static_cast<unsigned long long>(split.repair_rounds),
                     static_cast<unsigned long long>(split.repairs_accepted), split.finish_s,
                     split.horizon);
        largest = std::max(largest, split.transfers);
        // Only counts and seconds are summed; logical_exchanges, horizon and waves_accepted appear
        // only in the per-phase lines.
        total.chunks += split.chunks;
        total.transfers += split.transfers;
        total.multicasts += split.multicasts;
        total.hazard_edges += split.hazard_edges;
        total.repair_rounds += split.repair_rounds;
        total.repairs_accepted += split.repairs_accepted;
        total.cut_s += split.cut_s;
        total.coalesce_s += split.coalesce_s;
        total.hazards_s += split.hazards_s;
        total.greedy_s += split.greedy_s;
        total.waves_s += split.waves_s;
        total.proposal_s += split.proposal_s;
        total.materialize_s += split.materialize_s;
        total.finish_s += split.finish_s;
      }
    }
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
    return;
  }
  // The block is already cached, so this second call returns the same block without rebuilding.
  state.counters["phases"] =
      static_cast<double>(placed_block(tiles).program.exchange_phases.size());
  state.counters["chunks"] = static_cast<double>(total.chunks);
  state.counters["transfers"] = static_cast<double>(total.transfers);
  state.counters["largest_phase"] = static_cast<double>(largest);
  state.counters["multicasts"] = static_cast<double>(total.multicasts);
  state.counters["hazard_edges"] = static_cast<double>(total.hazard_edges);
  state.counters["repair_rounds"] = static_cast<double>(total.repair_rounds);
  // The seconds counters are plain sums over all phases of the last pass, not rates.
  state.counters["cut_s"] = total.cut_s;
  state.counters["coalesce_s"] = total.coalesce_s;
  state.counters["hazards_s"] = total.hazards_s;
  state.counters["greedy_s"] = total.greedy_s;
  state.counters["waves_s"] = total.waves_s;
  state.counters["repair_proposal_s"] = total.proposal_s;
  state.counters["materialize_s"] = total.materialize_s;
  state.counters["finish_s"] = total.finish_s;
}

// One iteration each: the stage takes seconds on the larger block.
BENCHMARK(BM_LowerExchanges)
    ->ArgName("tiles")
    ->Arg(256)
    ->Arg(1472)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Same tile counts as BM_LowerExchanges. One iteration means the per-phase lines and totals come
// from a single pass over every exchange phase.
BENCHMARK(BM_ExchangeStagePhases)
    ->ArgName("tiles")
    ->Arg(256)
    ->Arg(1472)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
