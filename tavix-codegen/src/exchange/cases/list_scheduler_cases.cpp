// Scenario cases of the greedy list scheduler: the input order changes nothing but the
// tie-break ranks; in a multicast phase the per-tile word pressure always equals the words
// still to move through each tile; and on random multicast phases the scheduler keeps every
// hazard edge and never overlaps two sends or two receives of a tile, while the
// critical-neighbourhood repair of its schedule still keeps every hazard edge.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "exchange/cases/exchange_cases.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/scheduling/neighborhood_repair.hpp"
#include "tavix_codegen/exchange/scheduling/tile_availability.hpp"
#include "tavix_codegen/exchange/scheduling/transfer_scheduler.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::exchange::tests {

namespace {

using Interval = std::pair<std::uint32_t, std::uint32_t>;

// Multicast transfers whose ranges all start at address 0, so transfers sharing a tile overlap
// in memory and hazard edges are dense.
std::vector<PendingTransfer> random_multicast_phase(tavix_platform::CaseRng& rng,
                                                    std::uint16_t tile_count) {
  // Each phase has between 1 and 256 transfers.
  const auto transfer_count = rng.range_inclusive<std::uint64_t>(1, 256);
  std::vector<PendingTransfer> transfers;
  for (std::uint64_t index = 0; index < transfer_count; ++index) {
    const auto source = rng.range<std::uint16_t>(0, tile_count);
    // The receiver count is capped at min(tile_count, 8) - 1, never more than the tiles other than
    // the source, so the loop below can finish. A tile_count of at least 2 keeps the cap at 1 or
    // more.
    const auto receivers = rng.range_inclusive<std::uint16_t>(
        1, static_cast<std::uint16_t>(std::min<std::uint16_t>(tile_count, 8) - 1));
    PendingTransfer transfer{.source = source,
                             .source_shard = low::LowShardId::from_index(source),
                             .source_offset = 0,
                             .destinations = {},
                             .source_address = 0,
                             .words = 0};
    // The set rejects repeats and the source is skipped, so each destination is a distinct
    // non-source tile; draws repeat until the count is reached.
    std::set<std::uint16_t> kept;
    while (kept.size() < receivers) {
      const auto tile = rng.range<std::uint16_t>(0, tile_count);
      if (tile != source && kept.insert(tile).second)
        transfer.destinations.push_back(TransferDestination{.tile = tile, .address = 0});
    }
    // Each transfer moves between 1 and 4148 words.
    transfer.words = rng.range_inclusive<std::uint32_t>(1, 4148);
    transfers.push_back(std::move(transfer));
  }
  return transfers;
}

// Runs the scheduler on its own availability model: a transfer occupies its source's send side
// and every destination's receive side for `words` cycles. Returns each transfer's interval.
std::vector<Interval> greedy_intervals(const std::vector<PendingTransfer>& transfers,
                                       std::uint16_t tile_count, int iteration) {
  // Original order, whose input ranks the input-rank case below expects to be all zero.
  TransferScheduler scheduler =
      TransferScheduler::create(transfers, tile_count, ExchangeInputOrder::Original);
  std::vector<TileAvailability> availability(tile_count);
  // Counts hand-outs per transfer. The guard fails before the count can wrap, so repeated
  // hand-outs cannot wrap back to 1 and pass the check.
  std::vector<std::uint8_t> occurrences(transfers.size(), 0);
  std::vector<Interval> intervals(transfers.size(), {0, 0});
  // Each handed-out transfer is timed against this availability and marked complete with its end
  // before the next call.
  while (const std::optional<NextTransfer> next = scheduler.next(availability)) {
    const PendingTransfer& transfer = transfers[next->index];
    std::uint8_t& seen = occurrences[next->index];
    TAVIX_INVARIANT(seen < std::numeric_limits<std::uint8_t>::max(),
                    "case {}: occurrence count overflows", iteration);
    ++seen;
    // The start is the latest of the earliest start, the source's free send side and every
    // destination's free receive side. Earliest 3, send free at 10 and receivers free at 7 and 12
    // give 12; 5 words then end at 17, which becomes the source's send availability and both
    // destinations' receive availability.
    std::uint32_t start = std::max(next->earliest_start, availability[transfer.source].send);
    for (const TransferDestination& destination : transfer.destinations)
      start = std::max(start, availability[destination.tile].receive);
    const std::uint32_t end = tavix_platform::saturating_add(start, transfer.words);
    intervals[next->index] = {start, end};
    availability[transfer.source].send = end;
    for (const TransferDestination& destination : transfer.destinations)
      availability[destination.tile].receive = end;
    scheduler.complete(next->index, end);
  }
  // Besides completion, each transfer must be handed out exactly once; zero hand-outs or two fail
  // here.
  TAVIX_INVARIANT(scheduler.is_complete(), "case {}: the scheduler left transfers out", iteration);
  for (std::uint64_t index = 0; index < occurrences.size(); ++index)
    TAVIX_INVARIANT_EQ(occurrences[index], std::uint8_t{1}, "case {}: transfer {} handed out",
                       iteration, index);
  return intervals;
}

// Neighbouring intervals of one tile and role, sorted by start then end, never overlap.
void check_no_same_role_overlap(const std::vector<PendingTransfer>& transfers,
                                const std::vector<Interval>& intervals, std::uint16_t tile_count,
                                int iteration) {
  // Sorting by (start, end) places each interval next to the one that starts soonest after it, so
  // checking neighbours suffices. Intervals are half-open, so one ending at 5 and the next
  // starting at 5 pass.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    std::vector<Interval> sends;
    std::vector<Interval> receives;
    for (std::uint64_t index = 0; index < transfers.size(); ++index) {
      if (transfers[index].source == tile)
        sends.push_back(intervals[index]);
      for (const TransferDestination& destination : transfers[index].destinations) {
        if (destination.tile == tile)
          receives.push_back(intervals[index]);
      }
    }
    // Both lists are walked through pointers, and the pointer comparison picks the role named in
    // the message.
    for (std::vector<Interval>* role : {&sends, &receives}) {
      std::ranges::sort(*role);
      for (std::size_t position = 1; position < role->size(); ++position)
        TAVIX_INVARIANT((*role)[position - 1].second <= (*role)[position].first,
                        "case {}: tile {} {} intervals [{}, {}) and [{}, {}) overlap", iteration,
                        tile, role == &sends ? "send" : "receive", (*role)[position - 1].first,
                        (*role)[position - 1].second, (*role)[position].first,
                        (*role)[position].second);
    }
  }
}

// A timed incumbent in index order: each transfer's predecessor is the latest earlier transfer
// that shares one of its tiles. Its horizon stays 0: the repair reads only order and timings.
MaterializedSchedule index_order_incumbent(const std::vector<PendingTransfer>& transfers,
                                           const std::vector<Interval>& intervals,
                                           std::uint16_t tile_count, int iteration) {
  MaterializedSchedule incumbent = MaterializedSchedule::create(tile_count, transfers.size());
  // The latest transfer so far that touched each tile.
  std::vector<std::optional<std::uint64_t>> last_transfer(tile_count);
  for (std::uint64_t index = 0; index < transfers.size(); ++index) {
    incumbent.order.push_back(index);
    std::optional<std::uint64_t> predecessor;
    for (const std::uint16_t tile : transfers[index].tiles()) {
      // The predecessor is the largest index among those tiles' latest transfers: transfer 5 on
      // tiles 1 and 3, last touched by transfers 2 and 4, gets predecessor 4. A transfer with no
      // earlier tile-mate gets none.
      if (last_transfer[tile] && (!predecessor || *last_transfer[tile] > *predecessor))
        predecessor = last_transfer[tile];
    }
    // The incumbent's end is one past the greedy end. An overflow of 32 bits stops the case
    // instead of wrapping.
    const std::uint32_t end = tavix_platform::must_fit(
        tavix_platform::checked_add<std::uint32_t>(intervals[index].second, 1),
        "case {}: incumbent end overflows", iteration);
    // The blocking tile is set to the transfer's source in every timing.
    incumbent.timings[index] = MaterializedTiming{.start = intervals[index].first,
                                                  .end = end,
                                                  .blocking_tile = transfers[index].source,
                                                  .predecessor = predecessor};
    // Tiles are updated only after the predecessor is chosen, so a transfer never becomes its own
    // predecessor.
    for (const std::uint16_t tile : transfers[index].tiles())
      last_transfer[tile] = index;
  }
  return incumbent;
}

} // namespace

TAVIX_CASE(experimental_input_rank_does_not_renumber_semantic_transfers) {
  // One word from tile 0 to the same address on tile 1; the two transfers touch disjoint words.
  auto transfer = [](std::uint32_t address) {
    return PendingTransfer{.source = 0,
                           .source_shard = low::LowShardId::from_index(0),
                           .source_offset = 0,
                           .destinations = {{1, address}},
                           .source_address = address,
                           .words = 1};
  };
  // Listed at addresses 8 then 4, so the input order runs against ascending source address.
  const std::vector<PendingTransfer> transfers = {transfer(8), transfer(4)};

  const TransferScheduler original =
      TransferScheduler::create(transfers, 2, ExchangeInputOrder::Original);
  TAVIX_INVARIANT_EQ(original.input_rank(), (std::vector<std::uint64_t>{0, 0}),
                     "the original order ranks nothing, although the addresses descend");
  // Ranking by source address gives the transfer at 8 rank 1 and the transfer at 4 rank 0, while
  // their indices stay 0 and 1.
  const TransferScheduler by_source_address =
      TransferScheduler::create(transfers, 2, ExchangeInputOrder::SourceAddress);
  TAVIX_INVARIANT_EQ(by_source_address.input_rank(), (std::vector<std::uint64_t>{1, 0}),
                     "source-address ranks");
  // Each transfer reads and writes a word that no other transfer touches, so the dependency set is
  // empty.
  TAVIX_INVARIANT_EQ(memory_dependencies(transfers, 2), HazardEdges{},
                     "transfers of disjoint words have no hazard edge");
}

TAVIX_CASE(randomized_multicast_pressure_tracks_remaining_endpoint_work) {
  constexpr int ITERATIONS = 64;
  tavix_platform::CaseRng rng(0x7072657373757265); // "pressure"
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    // At least three tiles, so the first transfer can always find two receivers other than its
    // source.
    const auto tile_count = rng.range_inclusive<std::uint16_t>(3, 24);
    const auto transfer_count = rng.range_inclusive<std::uint64_t>(2, 128);

    std::vector<PendingTransfer> transfers;
    for (std::uint64_t index = 0; index < transfer_count; ++index) {
      const auto source = rng.range<std::uint16_t>(0, tile_count);
      // The first transfer always multicasts, so every phase here has dynamic pressure.
      const auto receivers =
          index == 0
              ? std::uint16_t{2}
              : rng.range_inclusive<std::uint16_t>(
                    1, static_cast<std::uint16_t>(std::min<std::uint16_t>(tile_count, 6) - 1));
      // The set absorbs repeats, so drawing continues until the required number of distinct
      // non-source tiles is chosen.
      std::set<std::uint16_t> chosen;
      while (chosen.size() < receivers) {
        const auto tile = rng.range<std::uint16_t>(0, tile_count);
        if (tile != source)
          chosen.insert(tile);
      }
      PendingTransfer transfer{.source = source,
                               .source_shard = low::LowShardId::from_index(source),
                               .source_offset = 0,
                               .destinations = {},
                               .source_address = 0,
                               .words = rng.range_inclusive<std::uint32_t>(1, 4148)};
      for (const std::uint16_t tile : chosen)
        transfer.destinations.push_back(TransferDestination{.tile = tile, .address = 0});
      transfers.push_back(std::move(transfer));
    }

    // Expected pressure is each transfer's words added to every tile that tiles() lists for it: a
    // transfer of 7 words listing three tiles adds 7 to each of them.
    std::vector<std::uint64_t> expected(tile_count, 0);
    for (const PendingTransfer& transfer : transfers) {
      for (const std::uint16_t tile : transfer.tiles()) {
        expected[tile] = tavix_platform::must_fit(
            tavix_platform::checked_add<std::uint64_t>(expected[tile], transfer.words),
            "case {}: expected pressure overflows", iteration);
      }
    }

    TransferScheduler scheduler =
        TransferScheduler::create(transfers, tile_count, ExchangeInputOrder::Original);
    TAVIX_INVARIANT(scheduler.dynamic_word_pressure(),
                    "case {}: a phase with a multicast transfer has dynamic pressure", iteration);
    TAVIX_INVARIANT_EQ(scheduler.word_pressure(), expected, "case {}: initial pressure", iteration);
    for (std::uint64_t index = 0; index < transfers.size(); ++index) {
      // Transfers complete at cycle 0 in index order. After each one, the expected pressure drops
      // by that transfer's words on each of its tiles, and the scheduler must agree at every step,
      // not just at the end.
      scheduler.complete(index, 0);
      for (const std::uint16_t tile : transfers[index].tiles())
        expected[tile] =
            tavix_platform::saturating_sub<std::uint64_t>(expected[tile], transfers[index].words);
      TAVIX_INVARIANT_EQ(scheduler.word_pressure(), expected,
                         "case {}: pressure after completing transfer {}", iteration, index);
    }
    // Every tile must return to 0, so no word was counted twice or left over.
    TAVIX_INVARIANT(std::ranges::all_of(expected, [](std::uint64_t words) { return words == 0; }),
                    "case {}: work remains after every transfer completed", iteration);
  }
}

TAVIX_CASE(randomized_transfer_schedules_preserve_hazards_without_same_role_overlap) {
  constexpr int ITERATIONS = 64;
  tavix_platform::CaseRng rng(0x736C6F74); // "slot"
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    // At least two tiles, the minimum random_multicast_phase needs to pick one receiver.
    const auto tile_count = rng.range_inclusive<std::uint16_t>(2, 32);
    const std::vector<PendingTransfer> transfers = random_multicast_phase(rng, tile_count);
    // The edges are computed once and checked against both the greedy timing and the repaired
    // order.
    const HazardEdges dependencies = memory_dependencies(transfers, tile_count);

    const std::vector<Interval> intervals = greedy_intervals(transfers, tile_count, iteration);
    // Each hazard edge must hold in time: the earlier transfer ends no later than its successor
    // starts.
    for (const auto& [before, after] : dependencies)
      TAVIX_INVARIANT(intervals[before].second <= intervals[after].first,
                      "case {}: transfer {} ends at {} after its hazard successor {} starts at {}",
                      iteration, before, intervals[before].second, after, intervals[after].first);
    check_no_same_role_overlap(transfers, intervals, tile_count, iteration);

    const MaterializedSchedule incumbent =
        index_order_incumbent(transfers, intervals, tile_count, iteration);
    // The repair gets the greedy timing as its incumbent. It must return a permutation of all
    // transfers that keeps every hazard edge; its timing is not checked.
    const std::vector<std::uint64_t> repaired =
        critical_neighborhood_order(transfers, tile_count, incumbent);
    constexpr std::uint64_t UNSET = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> position(transfers.size(), UNSET);
    for (std::uint64_t slot = 0; slot < repaired.size(); ++slot) {
      const std::uint64_t index = repaired[slot];
      // One check covers both range and repetition, because the position is read only when the
      // index is in range.
      TAVIX_INVARIANT(index < transfers.size() && position[index] == UNSET,
                      "case {}: repaired order names transfer {} twice or outside {}", iteration,
                      index, transfers.size());
      position[index] = slot;
    }
    // Repeats have already failed above, so an unset slot can only mean a transfer is missing.
    TAVIX_INVARIANT(
        std::ranges::none_of(position, [](std::uint64_t slot) { return slot == UNSET; }),
        "case {}: the repaired order misses a transfer", iteration);
    for (const auto& [before, after] : dependencies)
      TAVIX_INVARIANT(position[before] < position[after],
                      "case {}: repair reverses hazard edge ({}, {})", iteration, before, after);
  }
}

} // namespace tavix_codegen::exchange::tests
