// The critical-window search and its learned feedback: the phases it declines, the shape of its
// proposals on small phases, the cuts and delays learned from a hand-built exact schedule, and
// the search through the standalone phase scheduler, whose lines must keep the driver's
// bookkeeping of learned cuts and costs. What a solve gives is pinned only from runs that no
// time limit can have stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../support.hpp"
#include "order_search_support.hpp"
#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"
#include "tavix_codegen/exchange/search/critical_window.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"
#include "tavix_codegen/exchange/snapshot.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange {
namespace {

using testing::captured_run;
using testing::CapturedRun;
using testing::card;
using testing::expect_valid_and_no_longer;
using testing::limit_free_run;
using testing::NO_LIMIT_FREE_RUN;
using testing::search_phase;
using testing::SearchPhase;

// Single-destination transfers between random tiles. Sources and destinations reuse 160
// buffers, so some transfers order each other through memory hazards.
ExchangeScheduleProblem random_problem(std::uint64_t transfer_count, std::uint16_t tile_count,
                                       std::uint64_t seed) {
  // The same seed gives the same problem each time, which is why the seed lists below can name
  // fixed phases.
  tavix_platform::CaseRng rng(seed);
  ExchangeScheduleProblem problem{.phase = 3, .transfers = {}};
  for (std::uint64_t index = 0; index < transfer_count; ++index) {
    const auto source = rng.range<std::uint16_t>(0, tile_count);
    auto destination = rng.range<std::uint16_t>(0, tile_count);
    // The destination is drawn again until it differs from the source, so at least two tiles are
    // needed for this loop to end; every caller passes 4 or 32.
    while (destination == source)
      destination = rng.range<std::uint16_t>(0, tile_count);
    // Transfers whose indices differ by 160 share a buffer. Transfer 163 uses buffer 3 at 0x10C00
    // and 0x40C00, as transfer 3 does. With fewer than 160 transfers, as on the small phases, no
    // buffer repeats.
    const auto buffer = static_cast<std::uint32_t>(index % 160);
    problem.transfers.push_back(
        ExchangeScheduleTransfer{.source = source,
                                 .source_address = 0x10000 + 0x400 * buffer,
                                 .destinations = {{destination, 0x40000 + 0x400 * buffer}},
                                 .words = rng.range_inclusive<std::uint32_t>(1, 200)});
  }
  return problem;
}

SearchPhase problem_phase(std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  // EXPECT_TRUE only records a failure. If the optional is empty, value() then throws
  // std::bad_optional_access, and gtest reports that throw as a test failure.
  auto pending = pending_from_problem(tile_count, problem);
  EXPECT_TRUE(pending.has_value());
  return search_phase(tile_count, std::move(pending).value());
}

// Small phases on few tiles whose every solve, in every round, ends within milliseconds on a
// quiet machine (other seeds give models whose proof of optimality runs into the time limit).
constexpr std::uint16_t SMALL_TILES = 4;
constexpr std::uint64_t SMALL_TRANSFERS = 10;
// Seeds 4, 7, 9 and 10 are left out of the run of small values.
constexpr std::array<std::uint64_t, 7> SMALL_SEEDS = {1, 2, 3, 5, 6, 8, 11};

TEST(CriticalWindowOrder, DeclinesPhasesItCannotModel) {
  const ExchangeScheduleTransfer single{
      .source = 0, .source_address = 0x10000, .destinations = {{1, 0x40000}}, .words = 64};
  ExchangeScheduleTransfer multicast = single;
  multicast.destinations.push_back({2, 0x40000});
  // Two phases: one lone transfer, and three transfers where the middle one multicasts to tiles 1
  // and 2.
  const std::vector<std::vector<ExchangeScheduleTransfer>> phases = {
      {single},
      {single, multicast, single},
  };
  for (const auto& transfers : phases) {
    ExchangeScheduleProblem problem{.phase = 0, .transfers = transfers};
    // Shifting each source address by 0x400 per index keeps the copies of single off the same
    // source buffer. Their destination stays 0x40000 on tile 1, so the three transfers still
    // overlap there.
    for (std::uint64_t index = 0; index < problem.transfers.size(); ++index)
      problem.transfers[index].source_address += 0x400 * static_cast<std::uint32_t>(index);
    const SearchPhase phase = problem_phase(SMALL_TILES, problem);
    const MaterializedSchedule greedy = testing::greedy_schedule(phase);
    // Both trailing arguments are empty, so no learned feedback is passed in.
    EXPECT_FALSE(critical_window_order(phase.pending, SMALL_TILES, greedy, {}, {}))
        << transfers.size() << " transfers";
  }
}

TEST(CriticalWindowOrder, ProposesHazardSafeOrdersThatFollowTheSolvedPairs) {
  std::uint64_t proposals = 0;
  for (const std::uint64_t seed : SMALL_SEEDS) {
    SCOPED_TRACE(seed);
    const SearchPhase phase =
        problem_phase(SMALL_TILES, random_problem(SMALL_TRANSFERS, SMALL_TILES, seed));
    const MaterializedSchedule greedy = testing::greedy_schedule(phase);
    // solved is empty when no run could be shown to finish clear of the time limit. The inner
    // optional is the search's own answer, and it may hold no candidate.
    const auto solved = limit_free_run(CRITICAL_WINDOW_SOLVE_SECONDS, [&] {
      return critical_window_order(phase.pending, SMALL_TILES, greedy, {}, {});
    });
    ASSERT_TRUE(solved.has_value()) << NO_LIMIT_FREE_RUN;
    const std::optional<CriticalWindowCandidate>& candidate = *solved;
    // A seed with no proposal is skipped, but the count checked at the end needs at least one seed
    // to propose.
    if (!candidate)
      continue;
    ++proposals;
    EXPECT_TRUE(testing::keeps_every_hazard_edge(phase, candidate->order));
    // A proposal must change the incumbent order, and its predicted horizon must lie between zero
    // and the greedy horizon.
    EXPECT_NE(candidate->order, greedy.order);
    EXPECT_GE(candidate->predicted_horizon, 0);
    EXPECT_LE(candidate->predicted_horizon, std::int64_t{greedy.horizon});
    EXPECT_EQ(candidate->transfer_count, candidate->selected.size());
    // A window holds at least two transfers, so there is at least one pair to order.
    EXPECT_GE(candidate->selected.size(), 2u);
    EXPECT_EQ(candidate->applied_feedback_cuts, 0u);
    EXPECT_EQ(candidate->applied_transition_costs, 0u);

    // These two vectors invert the orders. A greedy order {2, 0, 1} gives incumbent_position {1,
    // 2, 0}. Both orders must be permutations of the pending transfers for this to fill every
    // entry.
    std::vector<std::uint64_t> incumbent_position(phase.pending.size());
    std::vector<std::uint64_t> position(phase.pending.size());
    for (std::uint64_t slot = 0; slot < greedy.order.size(); ++slot) {
      incumbent_position[greedy.order[slot]] = slot;
      position[candidate->order[slot]] = slot;
    }
    // The selected list is written in incumbent sequence, not in index or candidate sequence.
    EXPECT_TRUE(std::ranges::is_sorted(candidate->selected, {}, [&](std::uint64_t transfer) {
      return incumbent_position[transfer];
    })) << "selected transfers in incumbent order";
    // Each pair is keyed lower index first. The bool says whether that lower index comes first in
    // the proposed order.
    for (const auto& [pair, lower_first] : candidate->pair_assignments) {
      EXPECT_LT(pair.first, pair.second);
      EXPECT_EQ(position[pair.first] < position[pair.second], lower_first)
          << "pair (" << pair.first << ", " << pair.second << ")";
    }
    // The transfers outside the window keep their incumbent sequence.
    std::vector<std::uint64_t> kept;
    // kept collects the transfers outside the window in proposed order. Being sorted by incumbent
    // position means the proposal left their relative order untouched.
    for (const std::uint64_t transfer : candidate->order) {
      if (std::ranges::find(candidate->selected, transfer) == candidate->selected.end())
        kept.push_back(transfer);
    }
    EXPECT_TRUE(std::ranges::is_sorted(
        kept, {}, [&](std::uint64_t transfer) { return incumbent_position[transfer]; }));
  }
  EXPECT_GT(proposals, 0u) << "no small phase gave a proposal";
}

TEST(WholePhaseWindowOrder, ModelsEveryTransferOrDeclinesLikeTheWindow) {
  const SearchPhase phase =
      problem_phase(SMALL_TILES, random_problem(SMALL_TRANSFERS, SMALL_TILES, SMALL_SEEDS.front()));
  const MaterializedSchedule greedy = testing::greedy_schedule(phase);
  // 0.5 is passed as the solve limit.
  const WholePhaseWindowSolve whole =
      whole_phase_window_order(phase.pending, SMALL_TILES, greedy, 0.5);
  // Even ten transfers may outlast a short limit. The hinted incumbent is found at once, but a
  // loaded machine may stop the search before that: only a solution found must be whole.
  EXPECT_TRUE(whole.status == "OPTIMAL" || whole.status == "FEASIBLE" || whole.status == "UNKNOWN")
      << whole.status;
  // A candidate comes back exactly when the status is OPTIMAL or FEASIBLE.
  EXPECT_EQ(whole.candidate.has_value(), whole.status != "UNKNOWN") << whole.status;
  if (whole.candidate) {
    EXPECT_TRUE(testing::keeps_every_hazard_edge(phase, whole.candidate->order));
    // The whole-phase model selects every pending transfer, not a window of them.
    EXPECT_EQ(whole.candidate->transfer_count, phase.pending.size());
  }

  ExchangeScheduleProblem multicast = random_problem(SMALL_TRANSFERS, SMALL_TILES, 1);
  // Making the first transfer a multicast from tile 0 to tiles 1 and 2 gives a phase that the
  // whole-phase model must decline. An empty status marks that refusal.
  multicast.transfers.front().destinations = {{1, 0x40000}, {2, 0x40000}};
  multicast.transfers.front().source = 0;
  const SearchPhase declined = problem_phase(SMALL_TILES, multicast);
  EXPECT_EQ(whole_phase_window_order(declined.pending, SMALL_TILES,
                                     testing::greedy_schedule(declined), 0.5)
                .status,
            "");
}

// Tile 1 receives from sixteen tiles into consecutive buffers, one hole in the addresses after
// the fourth receive when asked for; it ends the phase.
SearchPhase sixteen_receives(bool address_hole) {
  // Senders are tiles 2 to 17, each sending 32 words from its own 0x10000. Tile 0 and tiles 18 and
  // 19 stay idle.
  ExchangeScheduleProblem problem{.phase = 0, .transfers = {}};
  std::uint32_t address = 0x40000;
  for (std::uint16_t sender = 0; sender < 16; ++sender) {
    problem.transfers.push_back(
        ExchangeScheduleTransfer{.source = static_cast<std::uint16_t>(sender + 2),
                                 .source_address = 0x10000,
                                 .destinations = {{1, address}},
                                 .words = 32});
    // Each receive takes 4 * 32 = 128 bytes, so receive k lands at 0x40000 + 128k. With the hole,
    // receives 4 to 15 move up by 0x100, and receive 4 lands at 0x40300.
    address += 4 * 32;
    if (address_hole && sender == 3)
      address += 0x100;
  }
  // 20 tiles covers the highest sender, tile 17.
  return problem_phase(20, problem);
}

CriticalWindowCandidate candidate_in_order(std::span<const std::uint64_t> order,
                                           std::vector<std::uint64_t> selected) {
  // Pair assignments cover every pair of the whole order, not just the selected transfers, each
  // marked true when the lower index comes first. The order {2, 0, 1} gives (0, 2) false, (1, 2)
  // false and (0, 1) true.
  CriticalWindowCandidate candidate;
  candidate.order.assign(order.begin(), order.end());
  for (std::uint64_t left = 0; left < order.size(); ++left) {
    for (std::uint64_t right = left + 1; right < order.size(); ++right)
      candidate.pair_assignments[std::minmax(order[left], order[right])] =
          order[left] < order[right];
  }
  // transfer_count is set from selected, as the solver's proposals keep it.
  candidate.transfer_count = selected.size();
  candidate.selected = std::move(selected);
  return candidate;
}

std::vector<std::uint64_t> range_of(std::uint64_t begin, std::uint64_t end) {
  // The range is half-open: range_of(4, 16) holds the twelve values 4 to 15.
  std::vector<std::uint64_t> values;
  for (std::uint64_t value = begin; value < end; ++value)
    values.push_back(value);
  return values;
}

std::vector<std::pair<TransferPair, bool>> ordered_pairs(std::span<const std::uint64_t> window) {
  // Pairs are emitted in window order, each marked true. A twelve-transfer window gives 66 pairs.
  std::vector<std::pair<TransferPair, bool>> pairs;
  for (std::uint64_t left = 0; left < window.size(); ++left) {
    for (std::uint64_t right = left + 1; right < window.size(); ++right)
      pairs.push_back({{window[left], window[right]}, true});
  }
  return pairs;
}

TEST(EncoderFeedbackCuts, CoverTheLastSelectedReceivesOrTheLastAddressHole) {
  for (const bool address_hole : {false, true}) {
    SCOPED_TRACE(address_hole);
    const SearchPhase phase = sixteen_receives(address_hole);
    const std::vector<std::uint64_t> order = testing::identity_order(16);
    const MaterializedSchedule exact = testing::order_schedule(phase, order);
    // Only tile 1 is critical, as a receiver. Every cut asserted below depends on that.
    ASSERT_EQ(critical_tiles(exact), std::vector<std::uint16_t>{1});
    ASSERT_EQ(critical_role(exact, 1), BottleneckRole::Receive);

    // The whole order is selected, so every pair has a recorded order.
    const std::vector<EncoderFeedbackCut> cuts =
        exact_encoder_feedback_cuts(candidate_in_order(order, order), exact);
    ASSERT_EQ(cuts.size(), 1u);
    const EncoderFeedbackCut& cut = cuts.front();
    EXPECT_EQ(cut.tile, 1);
    EXPECT_EQ(cut.role, BottleneckRole::Receive);
    // The address cutover is flagged exactly in the hole case.
    EXPECT_EQ(cut.address_cutover, address_hole);
    // Around the hole, the window starts six receives before the later one and spans twelve;
    // otherwise it is the last twelve.
    const std::vector<std::uint64_t> window = address_hole ? range_of(0, 12) : range_of(4, 16);
    EXPECT_EQ(cut.pair_assignments, ordered_pairs(window));
    // In both cases one change is required. The cut ends at the last receive, 15, and offers the
    // eleven receives 4 to 14 as alternatives to it.
    EXPECT_EQ(cut.minimum_changes, 1u);
    EXPECT_EQ(cut.final_transfer, 15u);
    EXPECT_EQ(cut.final_alternatives, range_of(4, 15));
  }
}

TEST(EncoderFeedbackCuts, NeedThreeSelectedTransfersWithRecordedOrders) {
  const SearchPhase phase = sixteen_receives(false);
  const std::vector<std::uint64_t> order = testing::identity_order(16);
  const MaterializedSchedule exact = testing::order_schedule(phase, order);

  // Two selected transfers give no cut and three give one. Dropping the recorded order of the pair
  // (13, 15) from three selected transfers gives none again.
  EXPECT_TRUE(exact_encoder_feedback_cuts(candidate_in_order(order, {14, 15}), exact).empty());
  EXPECT_EQ(exact_encoder_feedback_cuts(candidate_in_order(order, {13, 14, 15}), exact).size(), 1u);
  CriticalWindowCandidate unordered = candidate_in_order(order, {13, 14, 15});
  unordered.pair_assignments.erase({13, 15});
  EXPECT_TRUE(exact_encoder_feedback_cuts(unordered, exact).empty());
}

// Tile 1 receives transfer 0 from tile 2, then transfer 1 from tile 3, which first sends the
// long transfer 2 to tile 4: transfer 1 starts long after transfer 0 has ended on tile 1.
SearchPhase delayed_receive() {
  // Transfer 0 goes from tile 2 to tile 1, transfer 1 from tile 3 to tile 1, and transfer 2 from
  // tile 3 to tile 4 with 1000 words.
  ExchangeScheduleProblem problem{.phase = 0, .transfers = {}};
  problem.transfers.push_back(
      {.source = 2, .source_address = 0x10000, .destinations = {{1, 0x40000}}, .words = 16});
  problem.transfers.push_back(
      {.source = 3, .source_address = 0x10000, .destinations = {{1, 0x48000}}, .words = 16});
  problem.transfers.push_back(
      {.source = 3, .source_address = 0x20000, .destinations = {{4, 0x40000}}, .words = 1000});
  // Five tiles cover tiles 0 to 4.
  return problem_phase(5, problem);
}

TEST(EncoderTransitionCosts, ChargeTheGapTheModelDidNotSee) {
  const SearchPhase phase = delayed_receive();
  // Putting transfer 2 first holds tile 3's send for 1000 words before transfer 1 can start, which
  // opens the gap on tile 1.
  const std::vector<std::uint64_t> order = {2, 0, 1};
  const MaterializedSchedule exact = testing::order_schedule(phase, order);
  ASSERT_EQ(critical_tiles(exact), std::vector<std::uint16_t>{1});
  ASSERT_EQ(critical_role(exact, 1), BottleneckRole::Receive);
  // The lookup dereferences the find result, so it relies on tile 1 holding an activity for the
  // transfer.
  const auto receive_of = [&](std::uint64_t transfer) {
    return *std::ranges::find(exact.activities[1], transfer, &ExchangeActivity::transfer);
  };
  // Both ends are widened to int64 so that a receive starting before the other ends would give a
  // negative gap instead of wrapping.
  const std::int64_t gap = std::int64_t{receive_of(1).start_cycle} - receive_of(0).end_cycle;
  ASSERT_GT(gap, 500);

  // Learned against the exact schedule itself, the delay is the idle gap on the endpoint.
  const CriticalWindowCandidate candidate = candidate_in_order(order, {0, 1});
  EXPECT_EQ(
      exact_encoder_transition_costs(candidate, exact, exact),
      (std::vector<EncoderTransitionCost>{
          {.tile = 1, .role = BottleneckRole::Receive, .before = 0, .after = 1, .delay = gap}}));

  // A solved order opposite to the endpoint's, or a pair outside the window, teaches nothing.
  CriticalWindowCandidate reversed = candidate;
  // The window recorded transfer 1 before 0 while the endpoint ran 0 then 1, so no cost is
  // learned.
  reversed.pair_assignments[{0, 1}] = false;
  EXPECT_TRUE(exact_encoder_transition_costs(reversed, exact, exact).empty());
  // Only transfer 2 is selected, so the pair (0, 1) lies outside the window.
  EXPECT_TRUE(exact_encoder_transition_costs(candidate_in_order(order, {2}), exact, exact).empty());
}

// ---- Through the standalone phase scheduler ----

ExchangeScheduleSearchOptions critical_window_only() {
  // These are the default options with the critical-window search turned on.
  ExchangeScheduleSearchOptions options;
  options.critical_window = true;
  return options;
}

TEST(CriticalWindowDriver, SmallPhasesScheduleValidlyAndRepeatExactly) {
  std::uint64_t window_selected = 0;
  for (const std::uint64_t seed : SMALL_SEEDS) {
    SCOPED_TRACE(seed);
    const ExchangeScheduleProblem problem = random_problem(SMALL_TRANSFERS, SMALL_TILES, seed);
    // The same lambda runs twice, so both runs see identical input and options.
    const auto run = [&] { return captured_run(SMALL_TILES, problem, critical_window_only()); };
    const std::optional<CapturedRun> first = limit_free_run(CRITICAL_WINDOW_SOLVE_SECONDS, run);
    ASSERT_TRUE(first.has_value()) << NO_LIMIT_FREE_RUN;
    expect_valid_and_no_longer(SMALL_TILES, problem, first->run);
    // The small phases write nothing to standard error.
    EXPECT_EQ(first->standard_error, "");
    const std::optional<CapturedRun> second = limit_free_run(CRITICAL_WINDOW_SOLVE_SECONDS, run);
    ASSERT_TRUE(second.has_value()) << NO_LIMIT_FREE_RUN;
    // A second run that is also clear of the time limit must match the first exactly.
    EXPECT_EQ(second->run, first->run);

    const SearchPhase phase = problem_phase(SMALL_TILES, problem);
    const auto optimized = limit_free_run(CRITICAL_WINDOW_SOLVE_SECONDS, [&] {
      // Calling the optimizer directly exposes which strategy produced the chosen schedule.
      return optimize_pending_schedule(card(), phase.pending, phase.incoming_bases,
                                       phase.receive_counts, SMALL_TILES, critical_window_only());
    });
    ASSERT_TRUE(optimized.has_value()) << NO_LIMIT_FREE_RUN;
    // The outer optional means the run finished clear of the limit. The inner value is the
    // optimizer's own result, which must be present.
    ASSERT_TRUE(optimized->has_value());
    if ((*optimized)->selected_kind == CRITICAL_WINDOW_STRATEGY)
      ++window_selected;
  }
  // At least one small seed must be won by the window strategy.
  EXPECT_GT(window_selected, 0u) << "the window search never won on the small phases";
}

// One parsed critical-window line.
struct WindowLine {
  std::uint64_t round = 0;
  std::uint64_t transfers = 0;
  std::uint64_t window = 0;
  std::int64_t cp_horizon = 0;
  std::uint64_t applied_cuts = 0;
  std::uint64_t held_cuts = 0;
  std::uint64_t learned_cuts = 0;
  std::uint64_t address_cuts = 0;
  std::uint64_t applied_costs = 0;
  std::uint64_t held_costs = 0;
  std::uint64_t learned_costs = 0;
  std::int64_t max_learned_delay = 0;
  // The three numbers in parentheses. The first one is read as horizon, and the scores compare
  // with <.
  PlateauScore state;
  PlateauScore candidate;
};

std::optional<WindowLine> parse_window_line(const std::string& line) {
  // The pattern is compiled once, and regex_match needs the whole line to match. feedback=2/5
  // gives applied_cuts 2 and held_cuts 5. Groups 13 to 15 fill state and groups 16 to 18 fill
  // candidate.
  static const std::regex pattern(
      R"(exchange critical-window candidate: round=(\d+) transfers=(\d+) window=(\d+) )"
      R"(cpHorizon=(-?\d+) feedback=(\d+)/(\d+) learned=(\d+) addressCuts=(\d+) )"
      R"(transitionCosts=(\d+)/(\d+) learnedTransitionCosts=(\d+) maxLearnedDelay=(-?\d+) )"
      R"(state=\((\d+), (\d+), (\d+)\) candidate=\((\d+), (\d+), (\d+)\))");
  std::smatch match;
  if (!std::regex_match(line, match, pattern))
    return std::nullopt;
  // The groups hold digits and an optional minus sign only, so stoull and stoll can only fail on
  // values too large for their type.
  auto unsigned_at = [&](std::size_t group) { return std::stoull(match[group].str()); };
  auto signed_at = [&](std::size_t group) { return std::stoll(match[group].str()); };
  auto score_at = [&](std::size_t group) {
    // The first score component is narrowed to 32 bits.
    return PlateauScore{static_cast<std::uint32_t>(unsigned_at(group)), unsigned_at(group + 1),
                        unsigned_at(group + 2)};
  };
  return WindowLine{unsigned_at(1), unsigned_at(2),  unsigned_at(3),  signed_at(4),
                    unsigned_at(5), unsigned_at(6),  unsigned_at(7),  unsigned_at(8),
                    unsigned_at(9), unsigned_at(10), unsigned_at(11), signed_at(12),
                    score_at(13),   score_at(16)};
}

std::vector<WindowLine> window_lines(const std::string& text) {
  std::vector<WindowLine> lines;
  std::istringstream stream(text);
  // getline splits on newlines. A final newline yields no empty last line, so standard error
  // ending in '\n' parses cleanly. Any line that is not a window line fails the test, with its
  // text shown, and is dropped.
  for (std::string line; std::getline(stream, line);) {
    const std::optional<WindowLine> parsed = parse_window_line(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    if (parsed)
      lines.push_back(*parsed);
  }
  return lines;
}

// A large phase whose solves may stop at the time limit: what it proposes depends on the
// machine's load, so only properties that hold for any proposal are checked. Even whether the
// first round proposes does: a search stopped at its hinted incumbent proposes nothing.
TEST(CriticalWindowDriver, LargePhasesReportEveryRoundWithTheLearnedFeedback) {
  constexpr std::uint16_t TILES = 32;
  // 1001 transfers on 32 tiles, so buffers repeat and hazards order some transfers.
  const ExchangeScheduleProblem problem = random_problem(1001, TILES, 1);
  // This run is not wrapped in limit_free_run, so its output may change with load and only
  // properties holding for any run are checked.
  const CapturedRun run = captured_run(TILES, problem, critical_window_only());
  expect_valid_and_no_longer(TILES, problem, run.run);
  if (!run.standard_error.empty()) {
    // Any output must end with a newline.
    EXPECT_EQ(run.standard_error.back(), '\n');
  }

  const std::vector<WindowLine> lines = window_lines(run.standard_error);
  // At most four rounds are reported.
  EXPECT_LE(lines.size(), 4u);
  for (std::uint64_t index = 0; index < lines.size(); ++index) {
    const WindowLine& line = lines[index];
    SCOPED_TRACE(index);
    // Rounds are numbered from 1 with no gaps.
    EXPECT_EQ(line.round, index + 1);
    EXPECT_EQ(line.transfers, 1001u);
    // The window spans between 2 and 128 transfers.
    EXPECT_GE(line.window, 2u);
    EXPECT_LE(line.window, 128u);
    // The model's horizon never exceeds the horizon of the state it started from.
    EXPECT_LE(line.cp_horizon, std::int64_t{line.state.horizon});
    EXPECT_LE(line.applied_cuts, line.held_cuts);
    EXPECT_LE(line.applied_costs, line.held_costs);
    EXPECT_LE(line.address_cuts, line.learned_cuts);
    // A round improves when the candidate scores strictly below the current state.
    const bool improved = line.candidate < line.state;
    if (improved) {
      EXPECT_EQ(line.learned_cuts + line.learned_costs, 0u) << "learned on an improvement";
    }
    // A positive maximum delay appears exactly when some transition cost was learned.
    EXPECT_EQ(line.max_learned_delay > 0, line.learned_costs > 0);
    if (index == 0) {
      EXPECT_EQ(line.held_cuts, 0u);
      EXPECT_EQ(line.held_costs, 0u);
      // The first round starts with no held feedback, from a state no longer than the initial
      // schedule.
      EXPECT_LE(line.state.horizon, run.run.initial_horizon);
    }
    if (index + 1 == lines.size())
      continue;
    const WindowLine& next = lines[index + 1];
    if (improved) {
      // After an improvement, the next round starts from the candidate with all held feedback
      // cleared.
      EXPECT_EQ(next.state, line.candidate);
      EXPECT_EQ(next.held_cuts, 0u);
      EXPECT_EQ(next.held_costs, 0u);
      continue;
    }
    // A round that learned nothing new ends the search.
    EXPECT_GT(line.learned_cuts + line.learned_costs, 0u);
    EXPECT_EQ(next.state, line.state);
    // Every learned cut is held in the next round, while the state stays the same.
    EXPECT_EQ(next.held_cuts, line.held_cuts + line.learned_cuts);
    // A learned cost either raises a held delay or joins the list.
    EXPECT_GE(next.held_costs, line.held_costs);
    EXPECT_LE(next.held_costs, line.held_costs + line.learned_costs);
  }
}

TEST(CriticalWindowDriver, AThousandTransfersWriteNoLine) {
  constexpr std::uint16_t TILES = 32;
  // 1000 transfers on 32 tiles with seed 3: the search is on, yet standard error must stay empty.
  const ExchangeScheduleProblem problem = random_problem(1000, TILES, 3);
  const CapturedRun run = captured_run(TILES, problem, critical_window_only());
  expect_valid_and_no_longer(TILES, problem, run.run);
  EXPECT_EQ(run.standard_error, "");
}

} // namespace
} // namespace tavix_codegen::exchange
