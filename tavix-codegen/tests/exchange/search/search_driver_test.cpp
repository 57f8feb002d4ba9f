// The search driver on its default road (matching waves accepted, a phase too small for any
// proposal, a proposal of equal horizon refused), the scores and the work lower bound, the
// critical tiles and roles, and the standard-error lines.
#include "tavix_codegen/exchange/search/search_driver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support.hpp"
#include "exchange/search/search_driver_state.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/matching_waves.hpp"
#include "tavix_codegen/exchange/scheduling/neighborhood_repair.hpp"
#include "tavix_codegen/exchange/scheduling/receive_configuration.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange {
namespace {

using testing::card;
using testing::transfer;

// Keeps the whole ReceiveConfiguration, unlike SearchPhase, which copies out only its two vectors.
struct ConfiguredPhase {
  std::uint16_t tile_count = 0;
  std::vector<PendingTransfer> pending;
  ReceiveConfiguration receive;
};

// Unlike search_phase, no expectation is recorded here; value() is taken directly from the receive
// configuration.
ConfiguredPhase configured_phase(std::uint16_t tile_count, std::vector<PendingTransfer> pending) {
  ReceiveConfiguration receive = receive_configuration(pending, tile_count).value();
  return ConfiguredPhase{tile_count, std::move(pending), std::move(receive)};
}

// Runs the full driver with default search options unless a test passes its own. A failure is
// rendered before the value is taken.
OptimizedSchedule optimized(const ConfiguredPhase& phase,
                            ExchangeScheduleSearchOptions options = {}) {
  auto result = optimize_pending_schedule(card(), phase.pending, phase.receive.incoming_bases,
                                          phase.receive.receive_counts, phase.tile_count, options);
  EXPECT_TRUE(result.has_value()) << tavix_platform::render(result.error());
  return std::move(result).value();
}

// Reproduces the driver's greedy starting point in the original input order, so tests can compare
// the result's initial_horizon and order against it.
MaterializedSchedule greedy(const ConfiguredPhase& phase) {
  return materialize_greedy_schedule(card(), phase.pending, phase.receive.incoming_bases,
                                     phase.receive.receive_counts, phase.tile_count,
                                     ExchangeInputOrder::Original)
      .value();
}

// Builds a chosen order, such as a wave order, so a test can check its fixture's horizon before
// checking the driver.
MaterializedSchedule materialized(const ConfiguredPhase& phase,
                                  const std::vector<std::uint64_t>& order) {
  return materialize_schedule_order(card(), phase.pending, phase.receive.incoming_bases,
                                    phase.receive.receive_counts, phase.tile_count, order)
      .value();
}

// Point-to-point phases found by search: on the first the wave order beats the greedy horizon
// by a cycle, on the second it ties it with a better plateau score.
ConfiguredPhase waves_win() {
  // Transfers 0 and 1 both land on tile 6, and transfers 1 and 2 both leave tile 2, so the order
  // in which each tile serves them changes the horizon.
  return configured_phase(
      7, {transfer(5, 0x10300, {{6, 0x40300}}, 15), transfer(2, 0x10300, {{6, 0x40200}}, 55),
          transfer(2, 0x10200, {{1, 0x40100}}, 61), transfer(0, 0x10300, {{3, 0x40100}}, 60)});
}

ConfiguredPhase waves_tie() {
  return configured_phase(
      5, {transfer(3, 0x10300, {{0, 0x40200}}, 27), transfer(2, 0x10200, {{4, 0x40200}}, 11),
          transfer(2, 0x10300, {{0, 0x40100}}, 29), transfer(4, 0x10100, {{2, 0x40200}}, 21)});
}

// The fixture's preconditions are asserted first. If the wave builder changes, the test stops with
// "the fixture no longer fits" instead of failing on the driver's result.
TEST(SearchDriver, AcceptsMatchingWavesThatShortenThePhase) {
  const ConfiguredPhase phase = waves_win();
  const MaterializedSchedule start = greedy(phase);
  const auto waves =
      point_to_point_matching_wave_order(phase.pending, phase.tile_count, start.order);
  ASSERT_TRUE(waves.has_value());
  ASSERT_LT(materialized(phase, *waves).horizon, start.horizon) << "the fixture no longer fits";

  const OptimizedSchedule result = optimized(phase);
  EXPECT_EQ(result.selected_kind, MATCHING_WAVES_STRATEGY);
  EXPECT_EQ(result.schedule.order, *waves);
  EXPECT_EQ(result.initial_horizon, start.horizon);
  EXPECT_LT(result.schedule.horizon, result.initial_horizon);
  EXPECT_EQ(result.neighborhood_improvements, 0u);
  // The lower bound is computed over the phase's 7 tiles, the same tile count as the phase.
  EXPECT_EQ(result.endpoint_lower_bound, endpoint_work_lower_bound(phase.pending, 7));
}

TEST(SearchDriver, NeverAcceptsAProposalOfTheIncumbentsHorizon) {
  const ConfiguredPhase phase = waves_tie();
  const MaterializedSchedule start = greedy(phase);
  const auto waves =
      point_to_point_matching_wave_order(phase.pending, phase.tile_count, start.order);
  ASSERT_TRUE(waves.has_value());
  const MaterializedSchedule proposal = materialized(phase, *waves);
  ASSERT_NE(*waves, start.order);
  ASSERT_EQ(proposal.horizon, start.horizon) << "the fixture no longer fits";
  // The proposal ties the greedy horizon but has a strictly better plateau score, and the driver
  // must still refuse it. Acceptance therefore rests on a strictly shorter horizon and ignores the
  // plateau score.
  ASSERT_LT(schedule_plateau_score(proposal), schedule_plateau_score(start));

  const OptimizedSchedule result = optimized(phase);
  EXPECT_EQ(result.selected_kind, FULL_DUPLEX_STRATEGY);
  EXPECT_EQ(result.schedule.order, start.order);
  EXPECT_EQ(result.schedule.horizon, start.horizon);

  // The acceptance rule on its own: equal is refused, one cycle less is taken.
  const HazardEdges hazards = memory_dependencies(phase.pending, phase.tile_count);
  // The search is built by hand with the greedy schedule as incumbent, so accept can be exercised
  // on its own, outside the driver.
  ScheduleSearch search{.topology = card(),
                        .pending = phase.pending,
                        .incoming_bases = phase.receive.incoming_bases,
                        .receive_counts = phase.receive.receive_counts,
                        .tile_count = phase.tile_count,
                        .hazards = hazards,
                        .options = {},
                        .incumbent = start,
                        .selected_kind = FULL_DUPLEX_STRATEGY};
  // A refused proposal leaves both the selected kind and the incumbent order as they were.
  EXPECT_FALSE(search.accept(proposal, MATCHING_WAVES_STRATEGY));
  EXPECT_EQ(search.selected_kind, FULL_DUPLEX_STRATEGY);
  EXPECT_EQ(search.incumbent.order, start.order);
  // The copy keeps the wave order and lowers only the horizon, from H to H - 1. Accepting it
  // therefore replaces both the incumbent order and the kind.
  MaterializedSchedule shorter = proposal;
  shorter.horizon -= 1;
  EXPECT_TRUE(search.accept(shorter, MATCHING_WAVES_STRATEGY));
  EXPECT_EQ(search.selected_kind, MATCHING_WAVES_STRATEGY);
  EXPECT_EQ(search.incumbent.order, *waves);
}

TEST(SearchDriver, CountsTheRepairRoundsThatShortenThePhase) {
  // Found by search: the waves tie the greedy horizon, one repair round shortens it.
  const ConfiguredPhase phase = configured_phase(
      5, {transfer(3, 0x10100, {{1, 0x40200}}, 64), transfer(4, 0x10000, {{1, 0x40300}}, 54),
          transfer(3, 0x10200, {{1, 0x40200}}, 9), transfer(1, 0x10100, {{2, 0x40100}}, 8),
          transfer(3, 0x10100, {{4, 0x40000}}, 25), transfer(2, 0x10100, {{4, 0x40100}}, 52),
          transfer(1, 0x10000, {{4, 0x40000}}, 60), transfer(0, 0x10200, {{1, 0x40000}}, 37),
          transfer(0, 0x10200, {{1, 0x40200}}, 45)});
  // The driver reports the repair strategy as selected when a repair round gives the final
  // shortening after the waves tied.
  const OptimizedSchedule result = optimized(phase);
  EXPECT_EQ(result.selected_kind, CRITICAL_NEIGHBORHOOD_STRATEGY);
  EXPECT_GE(result.neighborhood_improvements, 1u);
  EXPECT_LT(result.schedule.horizon, result.initial_horizon);
  // The loop stopped because the next proposal repeats the order or does not shorten it.
  const std::vector<std::uint64_t> next =
      critical_neighborhood_order(phase.pending, phase.tile_count, result.schedule);
  EXPECT_TRUE(next == result.schedule.order ||
              materialized(phase, next).horizon >= result.schedule.horizon);
}

// With 0 or 1 transfers, the result is the greedy start with FULL_DUPLEX_STRATEGY, 0 improvements
// and an unchanged horizon and order.
TEST(SearchDriver, APhaseOfFewerThanTwoTransfersKeepsTheGreedySchedule) {
  for (const ConfiguredPhase& phase :
       {configured_phase(3, {}), configured_phase(3, {transfer(0, 0x100, {{2, 0x100}}, 40)})}) {
    SCOPED_TRACE(phase.pending.size());
    const MaterializedSchedule start = greedy(phase);
    const OptimizedSchedule result = optimized(phase);
    EXPECT_EQ(result.selected_kind, FULL_DUPLEX_STRATEGY);
    EXPECT_EQ(result.neighborhood_improvements, 0u);
    EXPECT_EQ(result.schedule.order, start.order);
    EXPECT_EQ(result.schedule.horizon, start.horizon);
    EXPECT_EQ(result.initial_horizon, start.horizon);
  }
}

// Scores compare lexicographically: {99, 9, 9999} beats {100, 1, 0} on horizon alone, {100, 1,
// 9999} beats {100, 2, 0} on tiles at the horizon, and only then does the sum decide.
TEST(SearchDriver, PlateauScoresCompareHorizonThenTilesAtItThenTheSum) {
  struct Row {
    const char* name;
    PlateauScore better;
    PlateauScore worse;
  };
  const std::vector<Row> rows = {
      {"shorter horizon despite more tiles at it", {99, 9, 9999}, {100, 1, 0}},
      {"fewer tiles at the horizon despite a larger sum", {100, 1, 9999}, {100, 2, 0}},
      {"smaller sum", {100, 2, 150}, {100, 2, 151}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_LT(row.better, row.worse);
  }
  // The rendering lists horizon, tiles at the horizon and sum in that order, inside parentheses.
  EXPECT_EQ(tavix_platform::render(PlateauScore{12, 3, 40}), "(12, 3, 40)");
}

TEST(SearchDriver, PlateauScoreCountsTilesAtTheHorizonAndSumsEveryTile) {
  // Nothing scheduled: every tile ends at the horizon 0.
  MaterializedSchedule empty = MaterializedSchedule::create(4, 0);
  EXPECT_EQ(schedule_plateau_score(empty), (PlateauScore{0, 4, 0}));

  // Two disjoint transfers, 0 to 1 of length 40 and 2 to 3 of length 8, leave tile 1 alone at the
  // horizon.
  const ConfiguredPhase phase = configured_phase(
      4, {transfer(0, 0x100, {{1, 0x100}}, 40), transfer(2, 0x100, {{3, 0x100}}, 8)});
  const MaterializedSchedule schedule = greedy(phase);
  std::uint64_t sum = 0;
  std::uint64_t at_horizon = 0;
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    const std::uint32_t cycles = schedule.builder.tile_event_cycles(tile).value();
    sum += cycles;
    at_horizon += cycles == schedule.horizon ? 1 : 0;
  }
  // The longer transfer's receiver ends last, after its sender.
  EXPECT_EQ(at_horizon, 1u);
  EXPECT_EQ(schedule_plateau_score(schedule), (PlateauScore{schedule.horizon, at_horizon, sum}));
  // The plain score is the horizon alone, without the plateau tie-breaks.
  EXPECT_EQ(schedule_score(schedule), schedule.horizon);
  EXPECT_EQ(critical_tiles(schedule), (std::vector<std::uint16_t>{1}));
}

// For each tile, the send and receive totals are summed separately, and the bound is the largest
// single side. In the multicast row, tile 0's send counts 10 once, while tile 1 receives 10 + 5 =
// 15. In the third row, each tile has 10 on one side and 12 on the other, giving 12 and not 22. In
// the last row, tile 2 sends 7 + 9 = 16.
TEST(SearchDriver, EndpointLowerBoundIsTheBusiestSideOfAnyTile) {
  struct Row {
    const char* name;
    std::vector<PendingTransfer> pending;
    std::uint32_t bound;
  };
  const std::vector<Row> rows = {
      {"no transfers", {}, 0},
      {"a multicast counts once per destination entry",
       {transfer(0, 0, {{1, 0}, {2, 0}}, 10), transfer(3, 0, {{1, 0x100}}, 5)},
       15},
      {"sending and receiving are separate sides",
       {transfer(0, 0, {{1, 0}}, 10), transfer(1, 0x100, {{0, 0x100}}, 12)},
       12},
      {"one tile sends most", {transfer(2, 0, {{0, 0}}, 7), transfer(2, 0x100, {{1, 0}}, 9)}, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(endpoint_work_lower_bound(row.pending, 4), row.bound);
  }
}

// The receive role is chosen only when send availability is strictly earlier than receive: 10 < 20
// gives Receive, while 20 = 20 and 30 > 20 both give Send.
TEST(SearchDriver, CriticalRoleIsReceiveOnlyWhenSendingIsFreeEarlier) {
  MaterializedSchedule schedule = MaterializedSchedule::create(3, 0);
  schedule.tile_availability = {
      {.send = 10, .receive = 20}, {.send = 20, .receive = 20}, {.send = 30, .receive = 20}};
  EXPECT_EQ(critical_role(schedule, 0), BottleneckRole::Receive);
  EXPECT_EQ(critical_role(schedule, 1), BottleneckRole::Send);
  EXPECT_EQ(critical_role(schedule, 2), BottleneckRole::Send);
}

TEST(SearchDriver, SearchLinesRenderScoresListsBooleansAndSignedNumbers) {
  // Each {} is filled in argument order. Scores render as tuples, vectors in brackets (an empty
  // one as []), booleans as true or false and signed numbers with their sign, and a newline ends
  // the line.
  EXPECT_EQ(search_line("exchange test candidate: round={} state={} scores={} exact={} "
                        "delay={} pattern={}",
                        std::uint64_t{1}, PlateauScore{300, 2, 900},
                        std::vector<PlateauScore>{{300, 2, 900}, {299, 1, 800}}, false,
                        std::int64_t{-7}, std::vector<std::uint64_t>{}),
            "exchange test candidate: round=1 state=(300, 2, 900) scores=[(300, 2, 900), (299, "
            "1, 800)] exact=false delay=-7 pattern=[]\n");
}

// Only the transfer count matters to report here: 1000 identical transfers write nothing, and 1001
// write the formatted line.
TEST(SearchDriver, OnlyAPhaseOfMoreThanAThousandTransfersWritesLines) {
  for (const std::size_t transfers : {std::size_t{1000}, std::size_t{1001}}) {
    SCOPED_TRACE(transfers);
    const std::vector<PendingTransfer> pending(transfers, transfer(0, 0, {{1, 0}}, 1));
    const HazardEdges hazards;
    const ScheduleSearch search{.topology = card(),
                                .pending = pending,
                                .incoming_bases = {},
                                .receive_counts = {},
                                .tile_count = 2,
                                .hazards = hazards,
                                .options = {},
                                .incumbent = MaterializedSchedule::create(2, 0),
                                .selected_kind = FULL_DUPLEX_STRATEGY};
    ::testing::internal::CaptureStderr();
    search.report("exchange test candidate: transfers={} exact={}", transfers, true);
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written,
              transfers > 1000 ? "exchange test candidate: transfers=1001 exact=true\n" : "");
  }
}

} // namespace
} // namespace tavix_codegen::exchange
