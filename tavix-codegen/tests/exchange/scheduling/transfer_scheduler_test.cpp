// The greedy list scheduler: the ready-key order and its tie-breaks, the input ranks of every
// input order, hazard gating, lazy re-keying and the word pressure.
#include "tavix_codegen/exchange/scheduling/transfer_scheduler.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "../support.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange {
namespace {

using testing::transfer;

ReadyTransfer entry(std::uint32_t earliest_start, std::uint64_t endpoint_pressure,
                    std::uint64_t fanout, std::uint32_t words, std::uint64_t input_rank,
                    std::uint16_t source, std::uint64_t index) {
  return ReadyTransfer{earliest_start, endpoint_pressure, fanout, words, input_rank, source, index};
}

TEST(ReadyTransfer, EachFieldDecidesInItsDirectionAndEarlierFieldsDominate) {
  // (taken later, taken first): every pair differs first in the named field, and the later
  // fields all favour the entry that must lose.
  struct Pair {
    const char* field;
    ReadyTransfer later;
    ReadyTransfer first;
  };
  const std::vector<Pair> pairs = {
      {"smaller start", entry(11, 900, 9, 900, 0, 0, 0), entry(10, 1, 1, 1, 9, 9, 9)},
      {"larger pressure", entry(10, 5, 9, 900, 0, 0, 0), entry(10, 6, 1, 1, 9, 9, 9)},
      {"larger fanout", entry(10, 6, 2, 900, 0, 0, 0), entry(10, 6, 3, 1, 9, 9, 9)},
      {"larger words", entry(10, 6, 3, 7, 0, 0, 0), entry(10, 6, 3, 8, 9, 9, 9)},
      {"smaller input rank", entry(10, 6, 3, 8, 5, 0, 0), entry(10, 6, 3, 8, 4, 9, 9)},
      {"smaller source", entry(10, 6, 3, 8, 4, 2, 0), entry(10, 6, 3, 8, 4, 1, 9)},
      {"smaller index", entry(10, 6, 3, 8, 4, 1, 9), entry(10, 6, 3, 8, 4, 1, 8)},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.field);
    EXPECT_LT(pair.later, pair.first);
    EXPECT_GT(pair.first, pair.later);
    EXPECT_NE(pair.first, pair.later);
  }
  EXPECT_EQ(entry(1, 2, 3, 4, 5, 6, 7) <=> entry(1, 2, 3, 4, 5, 6, 7), std::strong_ordering::equal);
}

// Equal start, pressure, fanout and words: two transfers on each of two tile pairs, at
// disjoint addresses.
std::vector<PendingTransfer> tied_transfers() {
  return {transfer(3, 0, {{2, 0}}, 8), transfer(1, 0, {{0, 0}}, 8), transfer(3, 64, {{2, 64}}, 8),
          transfer(1, 64, {{0, 64}}, 8)};
}

std::vector<std::uint64_t> taken_order(TransferScheduler& scheduler, std::uint16_t tile_count) {
  const std::vector<TileAvailability> availability(tile_count);
  std::vector<std::uint64_t> order;
  while (const auto next = scheduler.next(availability)) {
    order.push_back(next->index);
    scheduler.complete(next->index, 0);
  }
  return order;
}

TEST(TransferScheduler, BreaksTiesByLowerSourceThenIndexOrByReverseRank) {
  const std::vector<PendingTransfer> transfers = tied_transfers();
  TransferScheduler original =
      TransferScheduler::create(transfers, 4, ExchangeInputOrder::Original);
  EXPECT_EQ(taken_order(original, 4), (std::vector<std::uint64_t>{1, 3, 0, 2}));
  EXPECT_TRUE(original.is_complete());
  // The reverse rank decides before the source tile.
  TransferScheduler reverse = TransferScheduler::create(transfers, 4, ExchangeInputOrder::Reverse);
  EXPECT_EQ(taken_order(reverse, 4), (std::vector<std::uint64_t>{3, 2, 1, 0}));
}

TEST(TransferScheduler, RanksEveryInputOrderByItsKey) {
  // Five tiles. Rotation is (first destination - source) mod 5: 4, 3, 1, 1, 0 (no destination).
  const std::vector<PendingTransfer> transfers = {
      transfer(1, 0x300, {{0, 0x40}}, 1), transfer(2, 0x100, {{0, 0x20}, {3, 0}}, 1),
      transfer(2, 0x100, {{3, 0x10}}, 1), transfer(0, 0x200, {{1, 0x10}}, 1),
      transfer(4, 0x100, {}, 1),
  };
  struct Ranks {
    ExchangeInputOrder order;
    std::vector<std::uint64_t> ranks;
  };
  const std::vector<Ranks> expected = {
      {ExchangeInputOrder::Original, {0, 0, 0, 0, 0}},
      // (source address, source, destinations).
      {ExchangeInputOrder::SourceAddress, {4, 0, 1, 3, 2}},
      // (destinations, source, source address): the empty list, a prefix of all, sorts first.
      {ExchangeInputOrder::DestinationAddress, {2, 1, 4, 3, 0}},
      // (rotation, source, destinations, source address).
      {ExchangeInputOrder::RotatedDestination, {4, 3, 2, 1, 0}},
      {ExchangeInputOrder::Reverse, {4, 3, 2, 1, 0}},
  };
  for (const Ranks& ranks : expected) {
    SCOPED_TRACE(tavix_platform::render(ranks.order));
    EXPECT_EQ(TransferScheduler::create(transfers, 5, ranks.order).input_rank(), ranks.ranks);
  }
}

TEST(TransferScheduler, RotationSeparatesTransfersThatOnlyDifferInIt) {
  // Same source tile and addresses; only the destination tile, and so the rotation, differs.
  const std::vector<PendingTransfer> transfers = {
      transfer(3, 0, {{1, 0}}, 1), transfer(3, 0, {{0, 0}}, 1), transfer(3, 0, {{4, 0}}, 1)};
  // Rotations (1 + 5 - 3) % 5 = 3, (0 + 5 - 3) % 5 = 2, (4 + 5 - 3) % 5 = 1.
  EXPECT_EQ(
      TransferScheduler::create(transfers, 5, ExchangeInputOrder::RotatedDestination).input_rank(),
      (std::vector<std::uint64_t>{2, 1, 0}));
}

TEST(TransferScheduler, AnEmptyPhaseIsCompleteAtOnce) {
  TransferScheduler scheduler = TransferScheduler::create({}, 3, ExchangeInputOrder::Original);
  const std::vector<TileAvailability> availability(3);
  EXPECT_FALSE(scheduler.next(availability).has_value());
  EXPECT_TRUE(scheduler.is_complete());
}

TEST(TransferScheduler, HoldsATransferUntilItsHazardPredecessorsComplete) {
  // Transfer 1 overwrites what transfer 0 reads, transfer 2 reads what transfer 1 writes.
  const std::vector<PendingTransfer> transfers = {transfer(0, 0x100, {{1, 0x100}}, 4),
                                                  transfer(2, 0x100, {{0, 0x100}}, 4),
                                                  transfer(0, 0x100, {{3, 0x100}}, 4)};
  TransferScheduler scheduler =
      TransferScheduler::create(transfers, 4, ExchangeInputOrder::Original);
  const std::vector<TileAvailability> availability(4);
  EXPECT_EQ(scheduler.next(availability), (NextTransfer{.index = 0, .earliest_start = 0}));
  EXPECT_FALSE(scheduler.next(availability).has_value());
  EXPECT_FALSE(scheduler.is_complete());
  scheduler.complete(0, 77);
  // Ready no earlier than its predecessor's completion.
  EXPECT_EQ(scheduler.next(availability), (NextTransfer{.index = 1, .earliest_start = 77}));
  scheduler.complete(1, 120);
  EXPECT_EQ(scheduler.next(availability), (NextTransfer{.index = 2, .earliest_start = 120}));
  scheduler.complete(2, 130);
  EXPECT_TRUE(scheduler.is_complete());
}

TEST(TransferScheduler, ReKeysAPoppedEntryWhoseTileBecameBusy) {
  // Transfer 0 has more pressure and is queued first; its destination then turns busy until 50.
  const std::vector<PendingTransfer> transfers = {transfer(0, 0, {{1, 0}}, 100),
                                                  transfer(2, 0, {{3, 0}}, 10)};
  TransferScheduler scheduler =
      TransferScheduler::create(transfers, 4, ExchangeInputOrder::Original);
  std::vector<TileAvailability> availability(4);
  availability[1].receive = 50;
  EXPECT_EQ(scheduler.next(availability), (NextTransfer{.index = 1, .earliest_start = 0}));
  scheduler.complete(1, 10);
  EXPECT_EQ(scheduler.next(availability), (NextTransfer{.index = 0, .earliest_start = 50}));
  scheduler.complete(0, 150);
  EXPECT_FALSE(scheduler.next(availability).has_value());
  EXPECT_TRUE(scheduler.is_complete());
}

TEST(TransferScheduler, PressureFallsWithCompletionsOnlyInAMulticastPhase) {
  const std::vector<PendingTransfer> point_to_point = {transfer(0, 0, {{1, 0}}, 5),
                                                       transfer(1, 0x100, {{2, 0}}, 7)};
  TransferScheduler fixed =
      TransferScheduler::create(point_to_point, 3, ExchangeInputOrder::Original);
  EXPECT_FALSE(fixed.dynamic_word_pressure());
  EXPECT_EQ(fixed.word_pressure(), (std::vector<std::uint64_t>{5, 12, 7}));
  fixed.complete(0, 10);
  fixed.complete(1, 20);
  EXPECT_EQ(fixed.word_pressure(), (std::vector<std::uint64_t>{5, 12, 7}));

  const std::vector<PendingTransfer> multicast = {transfer(0, 0, {{1, 0}, {2, 0}}, 5),
                                                  transfer(1, 0x100, {{2, 0x100}}, 7)};
  TransferScheduler dynamic = TransferScheduler::create(multicast, 3, ExchangeInputOrder::Original);
  EXPECT_TRUE(dynamic.dynamic_word_pressure());
  EXPECT_EQ(dynamic.word_pressure(), (std::vector<std::uint64_t>{5, 12, 12}));
  dynamic.complete(0, 10);
  EXPECT_EQ(dynamic.word_pressure(), (std::vector<std::uint64_t>{0, 7, 7}));
}

TEST(TransferScheduler, KeysAReadyTransferWithThePressureOfItsTilesAtPushTime) {
  // Transfer 1 overwrites transfer 0's source and becomes ready when 0 completes. By then its
  // tiles have lost transfer 0's words, so it yields to transfer 2, which it would have beaten
  // with the pressures of construction (280 against 220).
  const std::vector<PendingTransfer> transfers = {
      transfer(0, 0x100, {{1, 0}, {2, 0}}, 100),
      transfer(3, 0x400, {{0, 0x100}}, 60),
      transfer(3, 0x100, {{4, 0x100}}, 60),
      transfer(5, 0x100, {{4, 0x800}}, 40),
  };
  TransferScheduler scheduler =
      TransferScheduler::create(transfers, 6, ExchangeInputOrder::Original);
  EXPECT_EQ(scheduler.word_pressure(), (std::vector<std::uint64_t>{160, 100, 100, 120, 100, 40}));
  const std::vector<TileAvailability> availability(6);
  EXPECT_EQ(scheduler.next(availability), (NextTransfer{.index = 0, .earliest_start = 0}));
  scheduler.complete(0, 0);
  // Transfer 1 is keyed 120 + 60 = 180 now, transfer 2 still 120 + 100 = 220.
  EXPECT_EQ(scheduler.next(availability), (NextTransfer{.index = 2, .earliest_start = 0}));
}

TEST(TransferScheduler, TakesAnEntryWhoseStartHoldsWithThePressureItWasQueuedWith) {
  // After the multicast 1 completes, transfer 0 keeps its queued pressure 13 + 13 = 26 against
  // transfer 2's 17 + 7 = 24, although its tiles now carry 3 + 3 = 6 against 2's 7 + 7 = 14:
  // its start has not moved, so it is taken without a re-key.
  const std::vector<PendingTransfer> transfers = {transfer(0, 0x100, {{1, 0x100}}, 3),
                                                  transfer(1, 0x200, {{0, 0x300}, {2, 0x300}}, 10),
                                                  transfer(2, 0x400, {{3, 0x400}}, 7)};
  TransferScheduler scheduler =
      TransferScheduler::create(transfers, 4, ExchangeInputOrder::Original);
  std::vector<TileAvailability> availability(4);
  EXPECT_EQ(scheduler.next(availability), (NextTransfer{.index = 1, .earliest_start = 0}));
  availability[1].send = 10;
  availability[0].receive = 10;
  availability[2].receive = 10;
  scheduler.complete(1, 10);
  EXPECT_EQ(scheduler.next(availability), (NextTransfer{.index = 0, .earliest_start = 0}));
}

TEST(TransferScheduler, ReKeysAStaleEntryWithThePressureOfThePopThatReachesIt) {
  // Transfer 1 reads what the multicast 0 writes on tile 2. Once 0 is placed, transfer 2 waits
  // for tile 1 until 11, but 3 is taken before 2 is popped, so 2 keeps its construction key.
  // When 2 is popped next, the pressure left on its tiles (12 + 2 = 14) puts it behind 1 (kept at
  // 10 + 23 = 33); re-keyed when its start moved (23 + 13 = 36) it would have gone first.
  const std::vector<PendingTransfer> transfers = {
      transfer(0, 0x100, {{1, 0x100}, {2, 0x100}}, 11), transfer(2, 0x100, {{3, 0x100}}, 10),
      transfer(3, 0x200, {{1, 0x200}}, 2), transfer(1, 0x300, {{3, 0x300}}, 11)};
  TransferScheduler scheduler =
      TransferScheduler::create(transfers, 4, ExchangeInputOrder::Original);
  std::vector<TileAvailability> availability(4);
  EXPECT_EQ(scheduler.next(availability), (NextTransfer{.index = 0, .earliest_start = 0}));
  availability[0].send = 11;
  availability[1].receive = 11;
  availability[2].receive = 11;
  scheduler.complete(0, 11);
  EXPECT_EQ(scheduler.next(availability), (NextTransfer{.index = 3, .earliest_start = 0}));
  availability[1].send = 11;
  availability[3].receive = 11;
  scheduler.complete(3, 11);
  EXPECT_EQ(scheduler.next(availability), (NextTransfer{.index = 1, .earliest_start = 11}));
  availability[2].send = 21;
  availability[3].receive = 21;
  scheduler.complete(1, 21);
  EXPECT_EQ(scheduler.next(availability), (NextTransfer{.index = 2, .earliest_start = 11}));
}

} // namespace
} // namespace tavix_codegen::exchange
