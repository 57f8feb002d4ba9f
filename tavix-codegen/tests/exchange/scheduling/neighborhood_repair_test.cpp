// The critical-neighbourhood repair on hand-made incumbents: where the critical path starts,
// when no repair applies, the preference for receives that continue a tile's last range and for
// the neighbourhood, and the ready key's fields and order.
#include "tavix_codegen/exchange/scheduling/neighborhood_repair.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "../support.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"

namespace tavix_codegen::exchange {
namespace {

using testing::transfer;
using Order = std::vector<std::uint64_t>;

struct Timing {
  std::uint32_t end = 0;
  std::optional<std::uint64_t> predecessor;
};

// An incumbent that holds only what the repair reads: its order and each transfer's end and
// predecessor.
MaterializedSchedule incumbent(std::uint16_t tile_count, const Order& order,
                               const std::vector<Timing>& timings) {
  MaterializedSchedule schedule = MaterializedSchedule::create(tile_count, timings.size());
  schedule.order = order;
  for (std::size_t index = 0; index < timings.size(); ++index)
    schedule.timings[index] = MaterializedTiming{.start = 0,
                                                 .end = timings[index].end,
                                                 .blocking_tile = 0,
                                                 .predecessor = timings[index].predecessor};
  return schedule;
}

TEST(NeighborhoodRepair, PrefersAReceiveThatContinuesTheTilesLastRange) {
  // Tile 1 receives 0 at 0x1000, then 2 at 0x2000 and 3 at 0x1010 right after 0's 16 bytes; 1
  // runs between tiles 4 and 5. The incumbent ends with 0, 2, 3 on a chain of blocking
  // predecessors. Ranks 2 and 3 share an epoch (width ⌊√4⌋ = 2) and both wait for tile 1 at
  // cycle 4, so the contiguous receive goes first.
  const std::vector<PendingTransfer> phase = {
      transfer(0, 0x100, {{1, 0x1000}}, 4), transfer(4, 0x100, {{5, 0x100}}, 4),
      transfer(2, 0x100, {{1, 0x2000}}, 4), transfer(3, 0x100, {{1, 0x1010}}, 4)};
  const MaterializedSchedule schedule =
      incumbent(6, {0, 1, 2, 3}, {{10, std::nullopt}, {5, std::nullopt}, {20, 0}, {30, 2}});
  EXPECT_EQ(critical_neighborhood_order(phase, 6, schedule), (Order{0, 1, 3, 2}));
}

TEST(NeighborhoodRepair, StartsTheCriticalPathAtTheHighestIndexAmongTheLatestEnds) {
  // 0 and 1 end together. From 1 the path reaches the neighbourhood {1, 2} on tiles 2 and 3, which
  // puts 1 before 0 in their shared epoch; 3 (free at once) then goes before 2 (behind 1).
  const std::vector<PendingTransfer> phase = {
      transfer(0, 0x100, {{1, 0x100}}, 4), transfer(2, 0x100, {{3, 0x100}}, 4),
      transfer(2, 0x200, {{3, 0x200}}, 4), transfer(6, 0x100, {{7, 0x100}}, 4)};
  const MaterializedSchedule schedule =
      incumbent(8, {0, 1, 2, 3}, {{8, std::nullopt}, {8, std::nullopt}, {4, 1}, {4, std::nullopt}});
  EXPECT_EQ(critical_neighborhood_order(phase, 8, schedule), (Order{1, 0, 3, 2}));

  // Had the path started at 0, its neighbourhood would hold 0 alone and nothing would change.
  const MaterializedSchedule earlier_end =
      incumbent(8, {0, 1, 2, 3}, {{8, std::nullopt}, {7, std::nullopt}, {4, 1}, {4, std::nullopt}});
  EXPECT_EQ(critical_neighborhood_order(phase, 8, earlier_end), (Order{0, 1, 2, 3}));
}

TEST(NeighborhoodRepair, KeepsTheIncumbentOrderWhenNoRepairApplies) {
  // Left as it is although the coarse model would put 0 first.
  const Order reversed = {1, 0};
  const std::vector<PendingTransfer> single = {transfer(0, 0x100, {{1, 0x100}}, 4)};
  EXPECT_EQ(critical_neighborhood_order(single, 2, incumbent(2, {0}, {{4, std::nullopt}})),
            (Order{0}));
  // Disjoint tiles: the critical path and its neighbourhood hold transfer 1 alone.
  const std::vector<PendingTransfer> disjoint = {transfer(0, 0x100, {{1, 0x100}}, 4),
                                                 transfer(2, 0x100, {{3, 0x100}}, 4)};
  EXPECT_EQ(critical_neighborhood_order(
                disjoint, 4, incumbent(4, reversed, {{4, std::nullopt}, {8, std::nullopt}})),
            reversed);
}

TEST(NeighborhoodRepair, APredecessorChainThatLoopsStopsAtTheFirstMarkedTransfer) {
  const std::vector<PendingTransfer> phase = {transfer(0, 0x100, {{1, 0x100}}, 4),
                                              transfer(0, 0x200, {{1, 0x200}}, 4),
                                              transfer(0, 0x300, {{1, 0x300}}, 4)};
  const MaterializedSchedule looping = incumbent(2, {2, 1, 0}, {{4, 2}, {8, 0}, {2, 1}});
  // All three lie on the loop; the repair keeps the incumbent's ranks on the shared tiles.
  EXPECT_EQ(critical_neighborhood_order(phase, 2, looping), (Order{2, 1, 0}));
}

TEST(NeighborhoodRepair, ReadyKeyCountsContiguousReceiversPressureAndEpoch) {
  // A multicast from tile 0 to tiles 1, 2 and 3 where tiles 1 and 3 last received the ranges
  // that end at its addresses there.
  const std::vector<PendingTransfer> phase = {
      transfer(2, 0, {{0, 0}}, 1), transfer(0, 0x100, {{1, 0x40}, {2, 0x80}, {3, 0xC0}}, 8)};
  const std::vector<TileAvailability> availability = {
      {.send = 10, .receive = 0}, {.send = 0, .receive = 30}, {.send = 0, .receive = 20}, {}};
  const std::vector<std::optional<std::uint32_t>> next_receive_address = {std::nullopt, 0x40, 0x70,
                                                                          0xC0};
  const std::vector<std::uint64_t> word_pressure = {1, 2, 4, 8};
  const std::vector<std::uint64_t> rank = {0, 7};
  const std::vector<bool> neighborhood = {false, true};
  EXPECT_EQ(repair_ready(1, phase, availability, next_receive_address, word_pressure, rank, 3,
                         neighborhood),
            (RepairReady{.earliest_start = 30,
                         .epoch = 2,
                         .contiguous_receivers = 2,
                         .in_neighborhood = true,
                         .endpoint_pressure = 15,
                         .incumbent_rank = 7,
                         .index = 1}));
}

TEST(NeighborhoodRepair, ReadyKeysCompareFieldByFieldInTheirDirections) {
  const RepairReady base{.earliest_start = 10,
                         .epoch = 2,
                         .contiguous_receivers = 1,
                         .in_neighborhood = false,
                         .endpoint_pressure = 50,
                         .incumbent_rank = 5,
                         .index = 4};
  struct Row {
    const char* name;
    RepairReady greater;
  };
  auto with = [&](auto change) {
    RepairReady key = base;
    change(key);
    return key;
  };
  // Each row changes one field of the base the way that makes the key greater, and spoils every
  // later field, which must not matter.
  const std::vector<Row> rows = {
      {"earlier start", with([](RepairReady& key) {
         key.earliest_start = 9;
         key.epoch = 3;
         key.contiguous_receivers = 0;
       })},
      {"earlier epoch", with([](RepairReady& key) {
         key.epoch = 1;
         key.contiguous_receivers = 0;
       })},
      {"more contiguous receivers", with([](RepairReady& key) {
         key.contiguous_receivers = 2;
         key.endpoint_pressure = 0;
       })},
      {"in the neighbourhood", with([](RepairReady& key) {
         key.in_neighborhood = true;
         key.endpoint_pressure = 0;
       })},
      {"more pressure", with([](RepairReady& key) {
         key.endpoint_pressure = 51;
         key.incumbent_rank = 9;
       })},
      {"earlier incumbent rank", with([](RepairReady& key) {
         key.incumbent_rank = 4;
         key.index = 9;
       })},
      {"lower index", with([](RepairReady& key) { key.index = 3; })},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_GT(row.greater, base);
    EXPECT_LT(base, row.greater);
  }
}

TEST(NeighborhoodRepair, SeesAContinuationThatAppearsWhileAKeyWaitsOnlyWhenTheKeyIsPopped) {
  // 0 keeps tile 0 sending until 10, so 2 and 3 are re-keyed to start 10 while 4 waits in a
  // later epoch. 4 then ends the range on tile 2 right where 3 lands, but 3's start has not
  // moved: 2, queued with more pressure, is taken first although 3 now continues tile 2.
  const std::vector<PendingTransfer> phase = {
      transfer(0, 0x000, {{1, 0x100}}, 10), transfer(5, 0x100, {{6, 0x100}}, 1),
      transfer(0, 0x100, {{4, 0x100}}, 4), transfer(0, 0x200, {{2, 0x104}}, 1),
      transfer(3, 0x100, {{2, 0x100}}, 1)};
  // Every transfer on one chain of blocking predecessors, so all are in the neighbourhood.
  const MaterializedSchedule schedule =
      incumbent(7, {0, 1, 2, 3, 4}, {{10, std::nullopt}, {11, 0}, {14, 1}, {15, 2}, {16, 3}});
  EXPECT_EQ(critical_neighborhood_order(phase, 7, schedule), (Order{0, 1, 4, 2, 3}));
}

} // namespace
} // namespace tavix_codegen::exchange
