// Population ruin-and-recreate: the repair key's bounded, salted jitter of destroyed transfers
// only, and recreated orders that keep every hazard edge and leave transfers away from the
// critical tiles in their parent order.
#include "tavix_codegen/exchange/search/population_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "../support.hpp"
#include "order_search_support.hpp"
#include "tavix_platform/case_rng.hpp"

namespace tavix_codegen::exchange {
namespace {

using testing::greedy_schedule;
using testing::keeps_every_hazard_edge;
using testing::search_phase;
using testing::SearchPhase;
using testing::transfer;

TEST(PopulationRepairKey, OnlyDestroyedTransfersMoveAndWithinTheJitter) {
  std::vector<std::uint64_t> rank(1000);
  for (std::uint64_t index = 0; index < rank.size(); ++index)
    rank[index] = (index * 7) % rank.size();
  std::set<std::uint64_t> destroyed;
  for (std::uint64_t index = 0; index < rank.size(); index += 2)
    destroyed.insert(index);

  std::uint64_t moved = 0;
  for (const std::uint64_t salt :
       {std::uint64_t{0}, std::uint64_t{7}, std::numeric_limits<std::uint64_t>::max()}) {
    for (std::uint64_t index = 0; index < rank.size(); ++index) {
      const auto [priority, own_rank, key_index] =
          population_repair_key(index, rank, destroyed, salt, POPULATION_RANK_JITTER);
      EXPECT_EQ(own_rank, rank[index]);
      EXPECT_EQ(key_index, index);
      if (!destroyed.contains(index)) {
        EXPECT_EQ(priority, rank[index]) << "kept transfer " << index;
        continue;
      }
      const std::uint64_t low = rank[index] - std::min<std::uint64_t>(rank[index], 2048);
      EXPECT_GE(priority, low) << index;
      EXPECT_LE(priority, rank[index] + 2048) << index;
      EXPECT_EQ(population_repair_key(index, rank, destroyed, salt, POPULATION_RANK_JITTER),
                population_repair_key(index, rank, destroyed, salt, POPULATION_RANK_JITTER));
      moved += priority != rank[index] ? 1 : 0;
    }
  }
  // Nearly every destroyed transfer leaves its rank; a key that never moved would pass above.
  EXPECT_GT(moved, 1400u);

  // Without jitter a destroyed transfer keeps its rank too.
  EXPECT_EQ(population_repair_key(4, rank, destroyed, 7, 0),
            (PopulationRepairKey{rank[4], rank[4], 4}));
}

TEST(PopulationRuinRecreate, NeedsTwoLateTransfersOnTheCriticalTiles) {
  // Both tiles are critical, each with its one activity of its role: one seed in all.
  const SearchPhase phase = search_phase(2, {transfer(0, 0x10000, {{1, 0x40000}}, 64)});
  const MaterializedSchedule parent = greedy_schedule(phase);
  EXPECT_FALSE(population_ruin_recreate_order(phase.pending, 2, parent, 1).has_value());
}

TEST(PopulationRuinRecreate, RebuildsOnlyAroundTheCriticalTiles) {
  // Tiles 0 and 1 carry the long transfers and end last; tiles 2 to 7 trade short chunks of
  // overlapping ranges, so they have hazard edges of their own but touch no critical tile.
  tavix_platform::CaseRng rng(0x7275696E); // "ruin"
  std::vector<PendingTransfer> pending;
  for (std::uint64_t index = 0; index < 120; ++index) {
    if (index % 3 == 0) {
      const auto offset = static_cast<std::uint32_t>(256 * index);
      pending.push_back(
          transfer(index % 2 == 0 ? 0 : 1, 0x10000 + offset,
                   {{index % 2 == 0 ? std::uint16_t{1} : std::uint16_t{0}, 0x40000 + offset}}, 48));
      continue;
    }
    const auto source = rng.range<std::uint16_t>(2, 8);
    auto destination = rng.range<std::uint16_t>(2, 7);
    if (destination >= source)
      ++destination;
    pending.push_back(transfer(source, 0x10000 + 4 * rng.range<std::uint32_t>(0, 32),
                               {{destination, 0x10000 + 4 * rng.range<std::uint32_t>(0, 32)}},
                               rng.range_inclusive<std::uint32_t>(1, 8)));
  }
  const SearchPhase phase = search_phase(8, pending);
  const MaterializedSchedule parent = greedy_schedule(phase);
  for (std::uint16_t tile = 2; tile < 8; ++tile)
    ASSERT_LT(parent.builder.tile_event_cycles(tile).value(), parent.horizon) << tile;

  auto away_from_critical = [&](const std::vector<std::uint64_t>& order) {
    std::vector<std::uint64_t> kept;
    for (const std::uint64_t index : order) {
      if (phase.pending[index].source >= 2)
        kept.push_back(index);
    }
    return kept;
  };
  int proposals = 0;
  for (std::uint64_t salt = 1; salt <= 8; ++salt) {
    SCOPED_TRACE(salt);
    const auto order = population_ruin_recreate_order(phase.pending, 8, parent, salt);
    if (!order)
      continue;
    ++proposals;
    EXPECT_TRUE(keeps_every_hazard_edge(phase, *order));
    EXPECT_NE(*order, parent.order);
    EXPECT_EQ(away_from_critical(*order), away_from_critical(parent.order));
    EXPECT_EQ(population_ruin_recreate_order(phase.pending, 8, parent, salt), order);
  }
  EXPECT_GE(proposals, 6);
}

} // namespace
} // namespace tavix_codegen::exchange
