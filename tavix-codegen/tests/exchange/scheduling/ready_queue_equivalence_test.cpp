// The greedy scheduler's and the repair's ready queues against the reference copies of their
// earlier implementations: every answer of `next`, the final pressures and input ranks, every
// repair proposal round after round and the materialized schedules must be the same. Random
// phases give about one transfer per pair of tiles; the queue groups the transfers of one
// source and destination tiles, so most phases here are made of many equal chunks per logical
// exchange, with equal words and pressures that tie the keys of different tile sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <vector>

#include "../search/order_search_support.hpp"
#include "../support.hpp"
#include "oracles/neighborhood_repair.hpp"
#include "oracles/transfer_scheduler.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/scheduling/neighborhood_repair.hpp"
#include "tavix_codegen/exchange/scheduling/transfer_scheduler.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange {
namespace {

using Order = std::vector<std::uint64_t>;
using tavix_platform::CaseRng;

struct ShapedPhase {
  std::uint16_t tile_count = 0;
  std::vector<PendingTransfer> pending;
};

struct PhaseShape {
  const char* name;
  std::function<ShapedPhase(CaseRng&)> make;
};

// Few tiles and short transfers give hundreds of transfers per tile and many equal keys; a
// narrow address span gives many hazards, a wide one almost none.
ShapedPhase random_shape(CaseRng& rng, std::uint16_t tile_count, std::uint64_t count,
                         std::uint32_t address_span, std::uint32_t max_words, bool point_to_point) {
  ShapedPhase phase{tile_count,
                    testing::random_phase(rng, tile_count, count, 0x1000, address_span, max_words)};
  if (point_to_point) {
    for (PendingTransfer& transfer : phase.pending)
      transfer.destinations.resize(1);
  }
  return phase;
}

// Logical exchanges cut into chunks of `words` words as a rearrangement cuts them: each reads
// consecutive chunks from one tile and writes them to the same places of up to `max_fanout`
// tiles, and several exchanges share their tiles. Sources and destinations share an address
// range of `address_span` bytes per tile, so a narrow span makes later exchanges overwrite what
// earlier ones read; chunks of different exchanges interleave when `interleave`.
struct Rearrangement {
  std::uint16_t tile_count;
  std::uint64_t exchanges;
  std::uint64_t max_chunks;
  std::uint16_t max_fanout;
  std::uint32_t words;
  std::uint32_t address_span;
  bool interleave;
};

ShapedPhase rearrangement(CaseRng& rng, const Rearrangement& shape) {
  std::vector<std::vector<PendingTransfer>> exchanges;
  std::vector<std::uint32_t> cursor(shape.tile_count, 0);
  // A range of `bytes` in the tile's span, wrapping to its start.
  auto take = [&](std::uint16_t tile, std::uint32_t bytes) {
    if (cursor[tile] + bytes > shape.address_span)
      cursor[tile] = 0;
    const std::uint32_t address = 0x10000 + cursor[tile];
    cursor[tile] += bytes;
    return address;
  };
  const std::uint32_t bytes = 4 * shape.words;
  for (std::uint64_t exchange = 0; exchange < shape.exchanges; ++exchange) {
    const auto source = rng.range<std::uint16_t>(0, shape.tile_count);
    const auto fanout = rng.range_inclusive<std::uint16_t>(1, shape.max_fanout);
    std::vector<std::uint16_t> tiles;
    while (tiles.size() < fanout) {
      const auto tile = rng.range<std::uint16_t>(0, shape.tile_count);
      if (tile != source && std::ranges::find(tiles, tile) == tiles.end())
        tiles.push_back(tile);
    }
    const auto chunks = rng.range_inclusive<std::uint64_t>(1, shape.max_chunks);
    const auto span = static_cast<std::uint32_t>(chunks * bytes);
    const std::uint32_t source_address = take(source, span);
    std::vector<TransferDestination> destinations;
    for (const std::uint16_t tile : tiles)
      destinations.push_back(TransferDestination{.tile = tile, .address = take(tile, span)});
    std::vector<PendingTransfer>& cut = exchanges.emplace_back();
    for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
      const auto offset = static_cast<std::uint32_t>(chunk * bytes);
      PendingTransfer transfer =
          testing::transfer(source, source_address + offset, {}, shape.words, source, offset);
      for (const TransferDestination& destination : destinations)
        transfer.destinations.push_back(
            TransferDestination{.tile = destination.tile, .address = destination.address + offset});
      cut.push_back(std::move(transfer));
    }
  }
  ShapedPhase phase{shape.tile_count, {}};
  if (!shape.interleave) {
    for (std::vector<PendingTransfer>& cut : exchanges)
      std::ranges::move(cut, std::back_inserter(phase.pending));
    return phase;
  }
  // Takes the next chunk of a random exchange each time, keeping every exchange's own order.
  std::vector<std::size_t> taken(exchanges.size(), 0);
  std::vector<std::size_t> open(exchanges.size());
  std::iota(open.begin(), open.end(), std::size_t{0});
  while (!open.empty()) {
    const auto slot = rng.range<std::size_t>(0, open.size());
    const std::size_t exchange = open[slot];
    phase.pending.push_back(std::move(exchanges[exchange][taken[exchange]++]));
    if (taken[exchange] == exchanges[exchange].size()) {
      open[slot] = open.back();
      open.pop_back();
    }
  }
  return phase;
}

// Every tile sends `chunks` chunks of 8 words to each of the next `fanout` tiles around a ring,
// one tile set per chunk, or to all of them at once: every tile set carries the same pressure,
// so keys of different tile sets tie on start and pressure.
ShapedPhase ring(std::uint16_t tile_count, std::uint16_t reach, std::uint64_t chunks,
                 bool multicast) {
  ShapedPhase phase{tile_count, {}};
  std::vector<std::uint32_t> received(tile_count, 0);
  for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
    for (std::uint16_t source = 0; source < tile_count; ++source) {
      const auto source_address = static_cast<std::uint32_t>(0x10000 + 32 * chunk);
      std::vector<TransferDestination> destinations;
      for (std::uint16_t step = 1; step <= reach; ++step) {
        const auto tile = static_cast<std::uint16_t>((source + step) % tile_count);
        destinations.push_back(
            TransferDestination{.tile = tile, .address = 0x80000 + received[tile]});
        received[tile] += 32;
      }
      if (multicast) {
        PendingTransfer transfer = testing::transfer(source, source_address, {}, 8);
        transfer.destinations = destinations;
        phase.pending.push_back(std::move(transfer));
        continue;
      }
      for (const TransferDestination& destination : destinations)
        phase.pending.push_back(testing::transfer(source, source_address, {destination}, 8));
    }
  }
  return phase;
}

const std::vector<PhaseShape>& shapes() {
  static const std::vector<PhaseShape> table = {
      {"crowded multicast",
       [](CaseRng& rng) { return random_shape(rng, 4, 1200, 0x4000, 4, false); }},
      {"crowded point to point",
       [](CaseRng& rng) { return random_shape(rng, 3, 1000, 0x4000, 3, true); }},
      {"hazard-heavy multicast",
       [](CaseRng& rng) { return random_shape(rng, 6, 600, 0x400, 64, false); }},
      {"hazard-heavy point to point",
       [](CaseRng& rng) { return random_shape(rng, 5, 600, 0x400, 16, true); }},
      {"sparse multicast",
       [](CaseRng& rng) { return random_shape(rng, 40, 1500, 0x100000, 512, false); }},
      {"sparse point to point",
       [](CaseRng& rng) { return random_shape(rng, 64, 1500, 0x100000, 512, true); }},
      {"tiny", [](CaseRng& rng) { return random_shape(rng, 3, 5, 0x40, 2, false); }},
      {"rearrangement point to point",
       [](CaseRng& rng) {
         return rearrangement(rng, {12, 60, 40, 1, 8, 0x40000, false});
       }},
      {"rearrangement interleaved",
       [](CaseRng& rng) {
         return rearrangement(rng, {8, 50, 30, 1, 8, 0x40000, true});
       }},
      {"rearrangement multicast",
       [](CaseRng& rng) {
         return rearrangement(rng, {6, 40, 30, 3, 8, 0x40000, true});
       }},
      {"rearrangement hazard-heavy",
       [](CaseRng& rng) {
         return rearrangement(rng, {6, 80, 12, 2, 8, 0x800, true});
       }},
      {"rearrangement hazard-heavy point to point",
       [](CaseRng& rng) {
         return rearrangement(rng, {5, 80, 12, 1, 8, 0x600, false});
       }},
      {"rearrangement tiny",
       [](CaseRng& rng) {
         return rearrangement(rng, {3, 2, 3, 2, 8, 0x100, true});
       }},
      {"ring point to point", [](CaseRng&) { return ring(9, 3, 12, false); }},
      {"ring multicast", [](CaseRng&) { return ring(7, 2, 20, true); }},
      {"all to all", [](CaseRng&) { return ring(6, 5, 10, false); }},
  };
  return table;
}

constexpr ExchangeInputOrder INPUT_ORDERS[] = {
    ExchangeInputOrder::Original, ExchangeInputOrder::SourceAddress,
    ExchangeInputOrder::DestinationAddress, ExchangeInputOrder::RotatedDestination,
    ExchangeInputOrder::Reverse};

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
  GreedyRun run{.answers = {},
                .word_pressure = {},
                .input_rank = scheduler.input_rank(),
                .complete = false,
                .schedule = MaterializedSchedule::create(tile_count, phase.size())};
  std::vector<TileAvailability> availability(tile_count);
  std::vector<TilePredecessor> last(tile_count);
  while (const std::optional<NextTransfer> next = scheduler.next(availability)) {
    run.answers.push_back(*next);
    const PendingTransfer& transfer = phase[next->index];
    const std::uint32_t end = next->earliest_start + transfer.words;
    MaterializedTiming timing{
        .start = next->earliest_start, .end = end, .blocking_tile = transfer.source};
    if (availability[transfer.source].send == next->earliest_start)
      timing.predecessor = last[transfer.source].send;
    for (const TransferDestination& destination : transfer.destinations) {
      if (availability[destination.tile].receive == next->earliest_start &&
          last[destination.tile].receive) {
        timing.blocking_tile = destination.tile;
        timing.predecessor = last[destination.tile].receive;
      }
    }
    availability[transfer.source].send = end;
    last[transfer.source].send = next->index;
    for (const TransferDestination& destination : transfer.destinations) {
      availability[destination.tile].receive = end;
      last[destination.tile].receive = next->index;
    }
    run.schedule.order.push_back(next->index);
    run.schedule.timings[next->index] = timing;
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
  for (const std::uint64_t index : order) {
    const PendingTransfer& transfer = phase[index];
    std::uint32_t start = availability[transfer.source].send;
    MaterializedTiming timing{.start = 0, .end = 0, .blocking_tile = transfer.source};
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
  CaseRng rng(0x6B657973); // "keys"
  for (const PhaseShape& shape : shapes()) {
    for (int round = 0; round < 3; ++round) {
      const ShapedPhase phase = shape.make(rng);
      for (const ExchangeInputOrder order : INPUT_ORDERS) {
        SCOPED_TRACE(::testing::Message() << shape.name << ", round " << round << ", input order "
                                          << static_cast<int>(order));
        const GreedyRun expected =
            greedy_run(reference::TransferScheduler::create(phase.pending, phase.tile_count, order),
                       phase.pending, phase.tile_count);
        const GreedyRun actual =
            greedy_run(TransferScheduler::create(phase.pending, phase.tile_count, order),
                       phase.pending, phase.tile_count);
        ASSERT_EQ(actual.answers.size(), phase.pending.size());
        EXPECT_TRUE(actual.answers == expected.answers);
        EXPECT_EQ(actual.word_pressure, expected.word_pressure);
        EXPECT_EQ(actual.input_rank, expected.input_rank);
        EXPECT_EQ(actual.complete, expected.complete);
      }
    }
  }
}

TEST(ReadyQueueEquivalence, RepairProposalsMatchTheReferenceRoundAfterRound) {
  CaseRng rng(0x72657061); // "repa"
  for (const PhaseShape& shape : shapes()) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(::testing::Message() << shape.name << ", round " << round);
      const ShapedPhase phase = shape.make(rng);
      const std::uint16_t tile_count = phase.tile_count;
      MaterializedSchedule incumbent =
          greedy_run(
              TransferScheduler::create(phase.pending, tile_count, ExchangeInputOrder::Original),
              phase.pending, tile_count)
              .schedule;
      for (int repair = 0; repair < 4; ++repair) {
        const Order expected =
            reference::critical_neighborhood_order(phase.pending, tile_count, incumbent);
        const Order actual = critical_neighborhood_order(phase.pending, tile_count, incumbent);
        ASSERT_TRUE(actual == expected) << "repair " << repair;
        incumbent = timed(phase.pending, tile_count, actual);
      }
      // An incumbent out of hazard order, with ends and predecessors at random.
      Order shuffled = incumbent.order;
      for (std::size_t position = shuffled.size(); position > 1; --position)
        std::swap(shuffled[position - 1], shuffled[rng.range<std::size_t>(0, position)]);
      MaterializedSchedule scrambled = timed(phase.pending, tile_count, shuffled);
      for (std::optional<MaterializedTiming>& timing : scrambled.timings) {
        timing->end = rng.range<std::uint32_t>(0, 64);
        timing->predecessor = rng.range<std::uint64_t>(0, phase.pending.size());
      }
      EXPECT_TRUE(critical_neighborhood_order(phase.pending, tile_count, scrambled) ==
                  reference::critical_neighborhood_order(phase.pending, tile_count, scrambled));
      // An incumbent order that names one transfer twice and another never, which ranks the
      // transfers by the last place it names them.
      if (scrambled.order.size() > 2) {
        scrambled.order[rng.range<std::size_t>(0, scrambled.order.size())] =
            scrambled.order[rng.range<std::size_t>(0, scrambled.order.size())];
        EXPECT_TRUE(critical_neighborhood_order(phase.pending, tile_count, scrambled) ==
                    reference::critical_neighborhood_order(phase.pending, tile_count, scrambled));
      }
    }
  }
}

// The greedy schedule as the materializer builds it, its list scheduler given.
MaterializedSchedule reference_greedy_schedule(const testing::SearchPhase& phase,
                                               ExchangeInputOrder input_order) {
  reference::TransferScheduler scheduler =
      reference::TransferScheduler::create(phase.pending, phase.tile_count, input_order);
  MaterializedSchedule schedule =
      MaterializedSchedule::create(phase.tile_count, phase.pending.size());
  std::vector<TilePredecessor> last_transfer(phase.tile_count);
  while (const std::optional<NextTransfer> next = scheduler.next(schedule.tile_availability)) {
    const auto completion =
        schedule.append(testing::card(), phase.pending, phase.incoming_bases, phase.receive_counts,
                        next->index, next->earliest_start, last_transfer);
    EXPECT_TRUE(completion.has_value()) << tavix_platform::render(completion.error());
    if (!completion)
      break;
    scheduler.complete(next->index, *completion);
  }
  EXPECT_TRUE(scheduler.is_complete());
  schedule.finish_horizon();
  return schedule;
}

void expect_same_schedule(const MaterializedSchedule& actual,
                          const MaterializedSchedule& expected) {
  EXPECT_TRUE(actual.order == expected.order);
  EXPECT_TRUE(actual.timings == expected.timings);
  EXPECT_TRUE(actual.activities == expected.activities);
  EXPECT_TRUE(actual.tile_availability == expected.tile_availability);
  EXPECT_EQ(actual.horizon, expected.horizon);
}

// On the card's exact timing, whose send and receive sides free up at different cycles: the
// greedy schedules of every input order, then repair rounds on materialized incumbents as the
// search driver runs them.
TEST(ReadyQueueEquivalence, MaterializedSchedulesMatchTheReference) {
  CaseRng rng(0x6D617465); // "mate"
  const std::vector<PhaseShape> materialized = {
      {"rearrangement point to point",
       [](CaseRng& random) {
         return rearrangement(random, {10, 24, 16, 1, 8, 0x20000, true});
       }},
      {"rearrangement multicast",
       [](CaseRng& random) {
         return rearrangement(random, {6, 20, 16, 3, 8, 0x20000, true});
       }},
      {"rearrangement hazard-heavy",
       [](CaseRng& random) {
         return rearrangement(random, {5, 40, 8, 2, 8, 0x800, true});
       }},
      {"ring point to point", [](CaseRng&) { return ring(8, 3, 6, false); }},
      {"ring multicast", [](CaseRng&) { return ring(6, 2, 10, true); }},
      {"random", [](CaseRng& random) { return random_shape(random, 6, 120, 0x8000, 64, false); }},
  };
  for (const PhaseShape& shape : materialized) {
    for (int round = 0; round < 2; ++round) {
      ShapedPhase made = shape.make(rng);
      const testing::SearchPhase phase =
          testing::search_phase(made.tile_count, std::move(made.pending));
      for (const ExchangeInputOrder order : INPUT_ORDERS) {
        SCOPED_TRACE(::testing::Message() << shape.name << ", round " << round << ", input order "
                                          << static_cast<int>(order));
        const auto actual =
            materialize_greedy_schedule(testing::card(), phase.pending, phase.incoming_bases,
                                        phase.receive_counts, phase.tile_count, order);
        ASSERT_TRUE(actual.has_value()) << tavix_platform::render(actual.error());
        expect_same_schedule(*actual, reference_greedy_schedule(phase, order));
      }
      SCOPED_TRACE(::testing::Message() << shape.name << ", round " << round << ", repair");
      MaterializedSchedule incumbent = testing::greedy_schedule(phase);
      for (int repair = 0; repair < 6; ++repair) {
        const Order actual =
            critical_neighborhood_order(phase.pending, phase.tile_count, incumbent);
        ASSERT_TRUE(actual == reference::critical_neighborhood_order(phase.pending,
                                                                     phase.tile_count, incumbent))
            << "repair " << repair;
        if (actual == incumbent.order)
          break;
        incumbent = testing::order_schedule(phase, actual);
      }
    }
  }
}

} // namespace
} // namespace tavix_codegen::exchange
