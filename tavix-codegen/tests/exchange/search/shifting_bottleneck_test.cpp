// The shifting-bottleneck search: the disjunctive graph's lists and order, the integer program's
// precedences, sort and tie rule and the cases it gives up on, and the search on hand-made
// phases in which one endpoint's last transfers wait needlessly.
#include "tavix_codegen/exchange/search/shifting_bottleneck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../support.hpp"
#include "order_search_support.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"

namespace tavix_codegen::exchange {
namespace {

using testing::identity_order;
using testing::keeps_every_hazard_edge;
using testing::order_schedule;
using testing::search_phase;
using testing::SearchPhase;
using testing::transfer;

using Order = std::vector<std::uint64_t>;

TEST(DisjunctiveGraph, ListsEachNodesEdgesAndTakesTheSmallestReadyNodeFirst) {
  const std::optional<DisjunctiveGraph> graph =
      disjunctive_graph(5, HazardEdges{{0, 3}, {2, 1}, {2, 3}, {3, 1}});
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->predecessors, (std::vector<Order>{{}, {2, 3}, {}, {0, 2}, {}}));
  EXPECT_EQ(graph->dependents, (std::vector<Order>{{3}, {}, {1, 3}, {1}, {}}));
  // 0, 2 and 4 are ready at once; 3 becomes ready before 4 is taken and is smaller.
  EXPECT_EQ(graph->topological, (Order{0, 2, 3, 1, 4}));

  EXPECT_EQ(disjunctive_graph(4, HazardEdges{{0, 1}, {1, 2}, {2, 0}}), std::nullopt);
  EXPECT_EQ(disjunctive_graph(3, HazardEdges{}),
            (DisjunctiveGraph{{{}, {}, {}}, {{}, {}, {}}, {0, 1, 2}}));
}

// The inputs of one integer program over core transfers 0 and 1, which are unrelated and hold
// bottleneck positions 0 and 1 unless a test changes them.
struct CoreProgram {
  Order core = {0, 1};
  std::vector<std::optional<std::uint64_t>> position = {0, 1};
  std::vector<std::vector<std::uint64_t>> ancestors = {{0}, {0}};
  std::vector<std::uint64_t> releases = {0, 0};
  std::vector<std::uint64_t> tails = {0, 0};
  std::vector<std::uint32_t> durations = {1, 1};
  std::uint64_t prefix_release = 0;
  std::uint64_t suffix_tail = 0;
  std::vector<std::uint64_t> rank = {0, 1};

  [[nodiscard]] std::optional<Order> solve() const {
    return solve_bottleneck_core(core, position, ancestors, releases, tails, durations,
                                 prefix_release, suffix_tail, rank,
                                 testing::UNREACHED_SOLVE_SECONDS);
  }
};

TEST(SolveBottleneckCore, EqualSolvedStartsFollowTheIncumbentRanks) {
  // Without durations both transfers must start at their release of 5 to end the program
  // there, so only the ranks can order them.
  CoreProgram program;
  program.durations = {0, 0};
  program.releases = {5, 5};
  program.rank = {1, 0};
  EXPECT_EQ(program.solve(), (Order{1, 0}));
  program.rank = {0, 1};
  EXPECT_EQ(program.solve(), (Order{0, 1}));
}

TEST(SolveBottleneckCore, AnAncestorPrecedesWhateverTheTailsFavour) {
  // Transfer 1 is an ancestor of transfer 0 through bottleneck position 70, in the second word
  // of transfer 0's bit set, although transfer 0's tail alone would put it first.
  CoreProgram program;
  program.position = {3, 70};
  program.ancestors = {{0, std::uint64_t{1} << 6}, {0, 0}};
  program.tails = {100, 0};
  EXPECT_EQ(program.solve(), (Order{1, 0}));
  // Without the ancestry the tail decides.
  program.ancestors = {{0, 0}, {0, 0}};
  EXPECT_EQ(program.solve(), (Order{0, 1}));
}

TEST(SolveBottleneckCore, GivesUpWithoutAPositionOrASolution) {
  CoreProgram unplaced;
  unplaced.position = {0, std::nullopt};
  EXPECT_EQ(unplaced.solve(), std::nullopt);

  // The starts are bounded by the largest signed 32-bit horizon, below this release.
  CoreProgram late;
  late.releases = {3'000'000'000, 0};
  EXPECT_EQ(late.solve(), std::nullopt);
  CoreProgram late_prefix;
  late_prefix.prefix_release = 3'000'000'000;
  EXPECT_EQ(late_prefix.solve(), std::nullopt);

  CoreProgram empty;
  empty.core = {};
  EXPECT_EQ(empty.solve(), Order{});
}

// Two job-shop traps on the card. Tile 1 sends 0 and then 1, and 1 and 2 both land on tile 5,
// so taking 1 before 2 on tile 5 makes 2 wait for both; tiles 6, 3, 4 and 7 repeat it with
// 3, 4 and 5. Every transfer is long and touches its own bytes.
SearchPhase two_traps() {
  return search_phase(
      8, {transfer(1, 0x10000, {{0, 0x40000}}, 4148), transfer(1, 0x20000, {{5, 0x40000}}, 4148),
          transfer(2, 0x10000, {{5, 0x50000}}, 4148), transfer(6, 0x10000, {{3, 0x40000}}, 4148),
          transfer(6, 0x20000, {{4, 0x40000}}, 4148), transfer(7, 0x10000, {{4, 0x50000}}, 4148)});
}

TEST(ShiftingBottleneckOrder, ReordersTheCriticalEndpointIntoAShorterSchedule) {
  const SearchPhase phase = two_traps();
  const MaterializedSchedule incumbent = order_schedule(phase, identity_order(6));
  ASSERT_EQ(critical_tiles(incumbent), std::vector<std::uint16_t>{5});
  std::array<bool, 8> excluded{};
  const std::optional<BottleneckProposal> proposal = shifting_bottleneck_order(
      phase.pending, 8, incumbent, excluded, testing::UNREACHED_SOLVE_SECONDS);
  ASSERT_TRUE(proposal.has_value());
  EXPECT_EQ(*proposal, (BottleneckProposal{5, {0, 2, 1, 3, 4, 5}}));
  EXPECT_LT(order_schedule(phase, proposal->order).horizon, incumbent.horizon);

  // Once tile 5 is tried no tile of the phase ends at its horizon.
  excluded[5] = true;
  EXPECT_EQ(shifting_bottleneck_order(phase.pending, 8, incumbent, excluded,
                                      testing::UNREACHED_SOLVE_SECONDS),
            std::nullopt);
}

TEST(ShiftingBottleneckOrder, TakesTheHighestCriticalTileNotExcluded) {
  // A builder without programs ends every tile at horizon 0, so every tile is critical; the
  // roles, timings and activities stay those of the real schedule.
  const SearchPhase phase = two_traps();
  MaterializedSchedule incumbent = order_schedule(phase, identity_order(6));
  incumbent.builder = tavix_exchange::PhaseProgramBuilder(8);
  incumbent.horizon = 0;

  struct Row {
    const char* name;
    std::vector<std::uint16_t> excluded;
    std::optional<BottleneckProposal> expected;
  };
  const std::vector<Row> rows = {
      {"tile 7 sends one transfer only", {}, std::nullopt},
      {"tile 6 sends 4 first: its receiver goes on to take 5",
       {7},
       BottleneckProposal{6, {0, 1, 2, 4, 3, 5}}},
      {"tile 5 receives 2 first: 1 waits for 0 on its sender",
       {6, 7},
       BottleneckProposal{5, {0, 2, 1, 3, 4, 5}}},
      {"tile 4 receives 5 first", {5, 6, 7}, BottleneckProposal{4, {0, 1, 2, 3, 5, 4}}},
      {"tile 3 receives one transfer only", {4, 5, 6, 7}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::array<bool, 8> excluded{};
    for (const std::uint16_t tile : row.excluded)
      excluded[tile] = true;
    EXPECT_EQ(shifting_bottleneck_order(phase.pending, 8, incumbent, excluded,
                                        testing::UNREACHED_SOLVE_SECONDS),
              row.expected);
  }
}

TEST(ShiftingBottleneckOrder, TakesAtMost256TransfersOnTheBottleneck) {
  // Short receives into tile 0 from tile 3, each to its own bytes, then a trap on tile 0: tile
  // 1 sends four long transfers to tile 2 before transfer P to tile 0, and transfer Q to tile 0
  // from tile 4 waits behind P. The core is the last six short receives, P and Q.
  for (const std::uint64_t short_receives : {254u, 255u}) {
    SCOPED_TRACE(short_receives);
    std::vector<PendingTransfer> pending;
    for (std::uint64_t index = 0; index < short_receives; ++index)
      pending.push_back(transfer(3, static_cast<std::uint32_t>(0x10000 + 4 * index),
                                 {{0, static_cast<std::uint32_t>(0x40000 + 4 * index)}}, 1));
    for (const std::uint32_t address : {0x40000u, 0x50000u, 0x60000u, 0x70000u})
      pending.push_back(transfer(1, address - 0x30000, {{2, address}}, 4148));
    const std::uint64_t p = pending.size();
    pending.push_back(transfer(1, 0x50000, {{0, 0x50000}}, 4148));
    pending.push_back(transfer(4, 0x10000, {{0, 0x60000}}, 4148));
    const SearchPhase phase = search_phase(5, std::move(pending));
    const MaterializedSchedule incumbent = order_schedule(phase, identity_order(p + 2));
    ASSERT_EQ(critical_tiles(incumbent), std::vector<std::uint16_t>{0});
    const std::array<bool, 5> excluded{};
    const std::optional<BottleneckProposal> proposal = shifting_bottleneck_order(
        phase.pending, 5, incumbent, excluded, testing::UNREACHED_SOLVE_SECONDS);
    if (short_receives + 2 > 256) {
      EXPECT_EQ(proposal, std::nullopt);
      continue;
    }
    ASSERT_TRUE(proposal.has_value());
    EXPECT_EQ(proposal->tile, 0);
    EXPECT_TRUE(keeps_every_hazard_edge(phase, proposal->order));
    // The slots before the core keep their transfers; Q no longer waits for P.
    EXPECT_TRUE(
        std::equal(incumbent.order.begin(), incumbent.order.end() - 12, proposal->order.begin()));
    const auto position = [&](std::uint64_t index) {
      return std::ranges::find(proposal->order, index) - proposal->order.begin();
    };
    EXPECT_LT(position(p + 1), position(p));
    EXPECT_LT(order_schedule(phase, proposal->order).horizon, incumbent.horizon);
  }
}

TEST(ShiftingBottleneckOrder, GivesUpWhenTheSpliceWouldReverseAHazard) {
  // The trap of tile 5 again, but tile 2 first receives the bytes that transfer 3 then sends:
  // the program still wants 3 first on tile 5, and its slot lies before that receive.
  const SearchPhase phase = search_phase(
      6, {transfer(1, 0x10000, {{0, 0x40000}}, 4148), transfer(1, 0x20000, {{5, 0x40000}}, 4148),
          transfer(4, 0x10000, {{2, 0x10000}}, 1), transfer(2, 0x10000, {{5, 0x50000}}, 4148)});
  const MaterializedSchedule incumbent = order_schedule(phase, identity_order(4));
  ASSERT_EQ(critical_tiles(incumbent), std::vector<std::uint16_t>{5});
  const std::array<bool, 6> excluded{};
  EXPECT_EQ(shifting_bottleneck_order(phase.pending, 6, incumbent, excluded,
                                      testing::UNREACHED_SOLVE_SECONDS),
            std::nullopt);
}

} // namespace
} // namespace tavix_codegen::exchange
