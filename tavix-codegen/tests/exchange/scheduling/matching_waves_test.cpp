// Matching waves: which phases are eligible, how waves split transfers that share a tile, how a
// hazard edge pushes a transfer into a later wave, the incumbent's say over ties, and the
// augmenting search that repairs a first choice.
#include "tavix_codegen/exchange/scheduling/matching_waves.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "../support.hpp"

namespace tavix_codegen::exchange {
namespace {

using testing::transfer;
using Order = std::vector<std::uint64_t>;

Order identity(std::uint64_t n) {
  Order order(n);
  for (std::uint64_t index = 0; index < n; ++index)
    order[index] = index;
  return order;
}

TEST(MatchingWaves, RefusesPhasesTheWavesDoNotApplyTo) {
  // Tile 0 sends `sends` transfers of distinct words to tiles 1..; one more transfer from 1 to 0.
  auto fan_out = [](std::uint64_t sends) {
    std::vector<PendingTransfer> phase;
    for (std::uint64_t index = 0; index < sends; ++index)
      phase.push_back(transfer(0, static_cast<std::uint32_t>(0x100 * index),
                               {{static_cast<std::uint16_t>(1 + index), 0x100}}, 1));
    phase.push_back(transfer(1, 0x8000, {{0, 0x8000}}, 1));
    return phase;
  };
  // Tiles 1.. each send one transfer into tile 0, at distinct addresses.
  auto fan_in = [](std::uint64_t receives) {
    std::vector<PendingTransfer> phase;
    for (std::uint64_t index = 0; index < receives; ++index)
      phase.push_back(transfer(static_cast<std::uint16_t>(1 + index), 0x100,
                               {{0, static_cast<std::uint32_t>(0x100 * index)}}, 1));
    return phase;
  };
  struct Row {
    const char* name;
    std::vector<PendingTransfer> phase;
    bool eligible;
  };
  const std::vector<Row> rows = {
      {"one transfer", {transfer(0, 0, {{1, 0}}, 4)}, false},
      {"a transfer with two destinations",
       {transfer(0, 0, {{1, 0}}, 4), transfer(2, 0, {{0, 0x100}, {1, 0x100}}, 4)},
       false},
      {"32 sends of one tile", fan_out(32), true},
      {"33 sends of one tile", fan_out(33), false},
      {"32 receives of one tile", fan_in(32), true},
      {"33 receives of one tile", fan_in(33), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<Order> order =
        point_to_point_matching_wave_order(row.phase, 40, identity(row.phase.size()));
    EXPECT_EQ(order.has_value(), row.eligible);
  }
}

TEST(MatchingWaves, PutsTransfersThatShareATileIntoDifferentWaves) {
  // 0 and 1 both leave tile 0, so 1 waits for the second wave although the incumbent ranks it
  // before 2; 3 and 4 both enter tile 5.
  const std::vector<PendingTransfer> phase = {
      transfer(0, 0x000, {{1, 0x000}}, 4), transfer(0, 0x100, {{2, 0x000}}, 4),
      transfer(3, 0x000, {{4, 0x000}}, 4), transfer(6, 0x000, {{5, 0x000}}, 4),
      transfer(7, 0x000, {{5, 0x100}}, 4)};
  EXPECT_EQ(point_to_point_matching_wave_order(phase, 8, identity(5)), (Order{0, 2, 3, 1, 4}));
}

TEST(MatchingWaves, AWholePhaseWithoutConflictsIsOneWaveInIncumbentOrder) {
  // A ring: every tile sends one transfer and receives one, at distinct addresses.
  const std::vector<PendingTransfer> phase = {transfer(0, 0x000, {{1, 0x100}}, 4),
                                              transfer(1, 0x000, {{2, 0x100}}, 8),
                                              transfer(2, 0x000, {{0, 0x100}}, 2)};
  EXPECT_EQ(point_to_point_matching_wave_order(phase, 3, Order{2, 0, 1}), (Order{2, 0, 1}));
  // Transfers the incumbent lacks rank last, by their own keys (more words first).
  EXPECT_EQ(point_to_point_matching_wave_order(phase, 3, Order{2}), (Order{2, 1, 0}));
}

TEST(MatchingWaves, AHazardSuccessorJoinsTheWaveAfterItsPredecessor) {
  // 0 writes bytes of tile 1 that 1 then reads and sends on: the edge (0, 1) holds although the
  // incumbent puts 1 first and the two share no sending or receiving side.
  const std::vector<PendingTransfer> phase = {transfer(0, 0x000, {{1, 0x100}}, 4),
                                              transfer(1, 0x100, {{2, 0x000}}, 4)};
  EXPECT_EQ(point_to_point_matching_wave_order(phase, 3, Order{1, 0}), (Order{0, 1}));
  // Without the overlap both form one wave in incumbent order.
  const std::vector<PendingTransfer> disjoint = {transfer(0, 0x000, {{1, 0x100}}, 4),
                                                 transfer(1, 0x200, {{2, 0x000}}, 4)};
  EXPECT_EQ(point_to_point_matching_wave_order(disjoint, 3, Order{1, 0}), (Order{1, 0}));
}

TEST(MatchingWaves, TheAugmentingSearchRevisesAFirstChoice) {
  // Tile 0 prefers tile 1; tile 3 can only reach tile 1. The first pass gives tile 1 to tile 0,
  // the second pass moves tile 0 over to tile 2 so that both are matched.
  const std::vector<PendingTransfer> phase = {transfer(0, 0, {{1, 0x000}}, 1),
                                              transfer(0, 0, {{2, 0x000}}, 1),
                                              transfer(3, 0, {{1, 0x100}}, 1)};
  std::vector<std::vector<std::uint64_t>> adjacency(4);
  adjacency[0] = {0, 1};
  adjacency[3] = {2};
  const std::vector<std::uint16_t> source_order = {0, 3};
  EXPECT_EQ(maximum_ready_matching(phase, adjacency, source_order, 4), (Order{1, 2}));

  // One augmenting step alone, from tile 3 with tile 0 matched to tile 1 one layer on.
  constexpr std::uint64_t UNREACHED = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::optional<std::uint64_t>> source_edges = {0, std::nullopt, std::nullopt,
                                                            std::nullopt};
  std::vector<std::optional<std::uint16_t>> destination_sources = {std::nullopt, 0, std::nullopt,
                                                                   std::nullopt};
  std::vector<std::uint64_t> distances = {1, UNREACHED, UNREACHED, 0};
  EXPECT_TRUE(
      augment_ready_matching(3, phase, adjacency, source_edges, destination_sources, distances));
  EXPECT_EQ(source_edges[0], 1u);
  EXPECT_EQ(source_edges[3], 2u);
  EXPECT_EQ(destination_sources[1], 3u);
  EXPECT_EQ(destination_sources[2], 0u);

  // Tile 0 on a layer that does not follow tile 3's: no path, and tile 3 is marked unreachable.
  source_edges = {0, std::nullopt, std::nullopt, std::nullopt};
  destination_sources = {std::nullopt, 0, std::nullopt, std::nullopt};
  distances = {2, UNREACHED, UNREACHED, 0};
  EXPECT_FALSE(
      augment_ready_matching(3, phase, adjacency, source_edges, destination_sources, distances));
  EXPECT_EQ(distances[3], UNREACHED);
  EXPECT_EQ(source_edges[0], 0u);
  EXPECT_EQ(destination_sources[1], 0u);
}

} // namespace
} // namespace tavix_codegen::exchange
