// The greedy scheduler's and the repair's ready queues against the reference copies of their
// earlier implementations, on random phases with many transfers per tile, multicasts, hazards
// and many equal keys: every answer of `next`, the final pressures and every repair proposal
// must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "reference_neighborhood_repair.hpp"
#include "reference_transfer_scheduler.hpp"
#include "support.hpp"
#include "tavix_codegen/exchange/materialized_schedule.hpp"
#include "tavix_codegen/exchange/neighborhood_repair.hpp"
#include "tavix_codegen/exchange/transfer_scheduler.hpp"
#include "tavix_platform/case_rng.hpp"

namespace tavix_codegen::exchange {
namespace {

using Order = std::vector<std::uint64_t>;

// Describes one family of random phases, with `count` transfers over `tile_count` tiles; addresses
// spread over `address_span`, and payloads are at most `max_words` long.
struct PhaseShape {
  const char* name;
  std::uint16_t tile_count;
  std::uint64_t count;
  std::uint32_t address_span;
  std::uint32_t max_words;
  bool point_to_point;
};

// Few tiles and short transfers give hundreds of transfers per tile and many equal keys; a
// narrow address span gives many hazards, a wide one almost none.
constexpr PhaseShape SHAPES[] = {
    {"crowded multicast", 4, 1200, 0x4000, 4, false},
    {"crowded point to point", 3, 1000, 0x4000, 3, true},
    {"hazard-heavy multicast", 6, 600, 0x400, 64, false},
    {"hazard-heavy point to point", 5, 600, 0x400, 16, true},
    {"sparse multicast", 40, 1500, 0x100000, 512, false},
    {"sparse point to point", 64, 1500, 0x100000, 512, true},
    {"tiny", 3, 5, 0x40, 2, false},
};

// Truncating each destination list to its first entry turns the random multicasts into
// point-to-point transfers.
std::vector<PendingTransfer> phase_of(tavix_platform::CaseRng& rng, const PhaseShape& shape) {
  std::vector<PendingTransfer> phase = testing::random_phase(
      rng, shape.tile_count, shape.count, 0x1000, shape.address_span, shape.max_words);
  if (shape.point_to_point) {
    for (PendingTransfer& transfer : phase)
      transfer.destinations.resize(1);
  }
  return phase;
}

// Holds everything both implementations must agree on, with `schedule` holding the timings that
// the repair test starts from.
struct GreedyRun {
  std::vector<NextTransfer> answers;
  std::vector<std::uint64_t> word_pressure;
  std::vector<std::uint64_t> input_rank;
  bool complete = false;
  MaterializedSchedule schedule;
};

// Drives a scheduler as the materializer does, in a model where a transfer holds its tiles for
// `words` cycles, and keeps the timings the repair reads.
template <typename Scheduler>
GreedyRun greedy_run(Scheduler scheduler, std::span<const PendingTransfer> phase,
                     std::uint16_t tile_count) {
  // The input rank is read before the first `next` call, so it reflects only the creation order.
  GreedyRun run{.answers = {},
                .word_pressure = {},
                .input_rank = scheduler.input_rank(),
                .complete = false,
                .schedule = MaterializedSchedule::create(tile_count, phase.size())};
  std::vector<TileAvailability> availability(tile_count);
  std::vector<TilePredecessor> last(tile_count);
  // Runs until the scheduler has nothing ready, with tile availability starting from its default
  // for every tile.
  while (const std::optional<NextTransfer> next = scheduler.next(availability)) {
    run.answers.push_back(*next);
    const PendingTransfer& transfer = phase[next->index];
    // In this model a transfer holds its source and each of its destinations for exactly `words`
    // cycles from its start.
    const std::uint32_t end = next->earliest_start + transfer.words;
    MaterializedTiming timing{
        .start = next->earliest_start, .end = end, .blocking_tile = transfer.source};
    // The source's last send is recorded as predecessor only when the start equals the source's
    // availability, meaning that send is what delayed it.
    if (availability[transfer.source].send == next->earliest_start)
      timing.predecessor = last[transfer.source].send;
    // A destination whose receive availability equals the start overrides the source, so the last
    // such destination wins.
    for (const TransferDestination& destination : transfer.destinations) {
      if (availability[destination.tile].receive == next->earliest_start &&
          last[destination.tile].receive) {
        timing.blocking_tile = destination.tile;
        timing.predecessor = last[destination.tile].receive;
      }
    }
    // Availability is updated only after the timing is built, so the comparisons above see the
    // state before this transfer.
    availability[transfer.source].send = end;
    last[transfer.source].send = next->index;
    for (const TransferDestination& destination : transfer.destinations) {
      availability[destination.tile].receive = end;
      last[destination.tile].receive = next->index;
    }
    run.schedule.order.push_back(next->index);
    run.schedule.timings[next->index] = timing;
    // Reports the end back to the scheduler in the same way as the materializer drives it.
    scheduler.complete(next->index, end);
  }
  run.word_pressure = scheduler.word_pressure();
  run.complete = scheduler.is_complete();
  return run;
}

// The timings of `order` in the same model, for the repair's next round.
MaterializedSchedule timed(std::span<const PendingTransfer> phase, std::uint16_t tile_count,
                           const Order& order) {
  MaterializedSchedule schedule = MaterializedSchedule::create(tile_count, phase.size());
  std::vector<TileAvailability> availability(tile_count);
  std::vector<TilePredecessor> last(tile_count);
  // The start is the latest of the source's send availability and every destination's receive
  // availability. The strict > keeps ties with the earlier blocker: with a source free at 10 and
  // destinations free at 12 and 12, the start is 12 and the blocker is the first destination.
  for (const std::uint64_t index : order) {
    const PendingTransfer& transfer = phase[index];
    std::uint32_t start = availability[transfer.source].send;
    MaterializedTiming timing{.start = 0, .end = 0, .blocking_tile = transfer.source};
    // Starts from the source's last send, even when that is empty, and a later destination
    // replaces it.
    timing.predecessor = last[transfer.source].send;
    for (const TransferDestination& destination : transfer.destinations) {
      if (availability[destination.tile].receive > start) {
        start = availability[destination.tile].receive;
        timing.blocking_tile = destination.tile;
        timing.predecessor = last[destination.tile].receive;
      }
    }
    timing.start = start;
    timing.end = start + transfer.words;
    availability[transfer.source].send = timing.end;
    last[transfer.source].send = index;
    for (const TransferDestination& destination : transfer.destinations) {
      availability[destination.tile].receive = timing.end;
      last[destination.tile].receive = index;
    }
    schedule.order.push_back(index);
    schedule.timings[index] = timing;
  }
  return schedule;
}

TEST(ReadyQueueEquivalence, GreedyAnswersMatchTheReferenceUnderEveryInputOrder) {
  tavix_platform::CaseRng rng(0x6B657973); // "keys"
  for (const PhaseShape& shape : SHAPES) {
    for (int round = 0; round < 3; ++round) {
      const std::vector<PendingTransfer> phase = phase_of(rng, shape);
      for (const ExchangeInputOrder order :
           {ExchangeInputOrder::Original, ExchangeInputOrder::SourceAddress,
            ExchangeInputOrder::DestinationAddress, ExchangeInputOrder::RotatedDestination,
            ExchangeInputOrder::Reverse}) {
        SCOPED_TRACE(::testing::Message() << shape.name << ", round " << round << ", input order "
                                          << static_cast<int>(order));
        const GreedyRun expected =
            greedy_run(reference::TransferScheduler::create(phase, shape.tile_count, order), phase,
                       shape.tile_count);
        const GreedyRun actual = greedy_run(
            TransferScheduler::create(phase, shape.tile_count, order), phase, shape.tile_count);
        // The actual scheduler must issue every transfer before its answers are compared one by
        // one.
        ASSERT_EQ(actual.answers.size(), phase.size());
        EXPECT_TRUE(actual.answers == expected.answers);
        EXPECT_EQ(actual.word_pressure, expected.word_pressure);
        EXPECT_EQ(actual.input_rank, expected.input_rank);
        EXPECT_EQ(actual.complete, expected.complete);
      }
    }
  }
}

TEST(ReadyQueueEquivalence, RepairProposalsMatchTheReferenceRoundAfterRound) {
  tavix_platform::CaseRng rng(0x72657061); // "repa"
  for (const PhaseShape& shape : SHAPES) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(::testing::Message() << shape.name << ", round " << round);
      const std::vector<PendingTransfer> phase = phase_of(rng, shape);
      // The first incumbent is the greedy schedule in original input order.
      MaterializedSchedule incumbent =
          greedy_run(
              TransferScheduler::create(phase, shape.tile_count, ExchangeInputOrder::Original),
              phase, shape.tile_count)
              .schedule;
      // Each round feeds the proposed order back through `timed`, so both implementations see the
      // same incumbent in the next round.
      for (int repair = 0; repair < 4; ++repair) {
        const Order expected =
            reference::critical_neighborhood_order(phase, shape.tile_count, incumbent);
        const Order actual = critical_neighborhood_order(phase, shape.tile_count, incumbent);
        ASSERT_TRUE(actual == expected) << "repair " << repair;
        incumbent = timed(phase, shape.tile_count, actual);
      }
      // An incumbent out of hazard order, with ends and predecessors at random.
      Order shuffled = incumbent.order;
      // A Fisher–Yates shuffle driven by the case generator.
      for (std::size_t position = shuffled.size(); position > 1; --position)
        std::swap(shuffled[position - 1], shuffled[rng.range<std::size_t>(0, position)]);
      MaterializedSchedule scrambled = timed(phase, shape.tile_count, shuffled);
      for (std::optional<MaterializedTiming>& timing : scrambled.timings) {
        timing->end = rng.range<std::uint32_t>(0, 64);
        // Ends and predecessors become arbitrary and inconsistent, so the two implementations must
        // also agree on input that no real schedule would produce.
        timing->predecessor = rng.range<std::uint64_t>(0, phase.size());
      }
      EXPECT_TRUE(critical_neighborhood_order(phase, shape.tile_count, scrambled) ==
                  reference::critical_neighborhood_order(phase, shape.tile_count, scrambled));
    }
  }
}

} // namespace
} // namespace tavix_codegen::exchange
