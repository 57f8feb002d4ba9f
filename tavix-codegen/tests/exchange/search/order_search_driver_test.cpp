// The five order searches through the standalone phase scheduler, one switched on at a time, on
// a random phase on which each of them proposes: the result validates and never ends later than
// the greedy start, each search writes its standard-error lines for 1001 transfers and none for
// 1000, and two runs agree to the last activity and the last character. The shifting-bottleneck
// search likewise, on a phase whose critical endpoint it shortens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../support.hpp"
#include "exchange/search/search_driver_state.hpp"
#include "order_search_support.hpp"
#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"
#include "tavix_codegen/exchange/search/ejection_chains.hpp"
#include "tavix_codegen/exchange/search/exact_beams.hpp"
#include "tavix_codegen/exchange/search/population_search.hpp"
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
using testing::search_phase;
using testing::SearchPhase;

constexpr std::uint16_t TILE_COUNT = 64;

// Two transfers of 4148 words into tile 1, from tiles 0 and 2, outlast everything else, so tile
// 1 is the one critical tile and its receive sequence gives every search a little to reorder.
// The other transfers run between tiles 3 to 63, up to 16 words each, every eighth to two tiles
// (which keeps the matching waves out of the way). They all land at one address, so the
// receives of one tile form a hazard chain and the beams see few extensions at each step.
ExchangeScheduleProblem critical_tile_problem(std::uint64_t transfer_count) {
  tavix_platform::CaseRng rng(0x70726F706F73616C); // "proposal"
  ExchangeScheduleProblem problem{.phase = 3, .transfers = {}};
  for (std::uint64_t index = 0; index < transfer_count; ++index) {
    if (index == 300 || index == 700) {
      problem.transfers.push_back(
          ExchangeScheduleTransfer{.source = static_cast<std::uint16_t>(index == 300 ? 0 : 2),
                                   .source_address = 0x10000,
                                   .destinations = {{1, index == 300 ? 0x40000u : 0x50000u}},
                                   .words = 4148});
      continue;
    }
    const auto source = rng.range<std::uint16_t>(3, TILE_COUNT);
    ExchangeScheduleTransfer transfer{.source = source,
                                      .source_address =
                                          0x10000 + 4 * rng.range<std::uint32_t>(0, 1024),
                                      .destinations = {},
                                      .words = rng.range_inclusive<std::uint32_t>(1, 16)};
    while (transfer.destinations.size() < (index % 8 == 0 ? 2u : 1u)) {
      const auto tile = rng.range<std::uint16_t>(3, TILE_COUNT);
      if (tile == source ||
          std::ranges::any_of(transfer.destinations, [&](const ExchangeScheduleDestination& taken) {
            return taken.tile == tile;
          }))
        continue;
      transfer.destinations.push_back(
          ExchangeScheduleDestination{.tile = tile, .address = 0x40000});
    }
    problem.transfers.push_back(std::move(transfer));
  }
  return problem;
}

struct OrderSearch {
  const char* name;
  bool ExchangeScheduleSearchOptions::*option;
  // The line templates the search writes.
  std::vector<std::string> templates;
  // Whether the search proposes something from the greedy schedule of the phase.
  std::function<bool(const SearchPhase&, const MaterializedSchedule&)> proposes;
};

void PrintTo(const OrderSearch& search, std::ostream* out) {
  *out << search.name;
}

std::vector<OrderSearch> order_searches() {
  return {
      {"exact_row_window",
       &ExchangeScheduleSearchOptions::exact_row_window,
       {"exchange exact-row-window candidate: transfers={} frontier={}/{} window={}..{} beam={} "
        "alternatives={} prefixHorizon={} beamScores={} preview={} incumbent={} candidate={}"},
       [](const SearchPhase& phase, const MaterializedSchedule& greedy) {
         const auto candidate = exact_row_state_window_order(
             card(), phase.pending, phase.incoming_bases, phase.receive_counts, TILE_COUNT, greedy);
         return candidate.has_value() && candidate->has_value();
       }},
      {"exact_endpoint_beam",
       &ExchangeScheduleSearchOptions::exact_endpoint_beam,
       {"exchange exact-endpoint-beam candidate: round={} transfers={} selected={} span={}..{} "
        "beam={} alternatives={} prefixHorizon={} beamScores={} preview={} incumbent={} "
        "candidate={}",
        "exchange exact-endpoint repair: round={} state={} candidate={}"},
       [](const SearchPhase& phase, const MaterializedSchedule& greedy) {
         const auto candidate = exact_endpoint_sequence_beam_order(
             card(), phase.pending, phase.incoming_bases, phase.receive_counts, TILE_COUNT, greedy);
         return candidate.has_value() && candidate->has_value();
       }},
      {"compound_ejection",
       &ExchangeScheduleSearchOptions::compound_ejection,
       {"exchange compound-ejection candidate: transfers={} passes={} initiatingMoves={} "
        "propagatedMoves={} changedTransfers={} changedResources={} relaxedResourceArcs={} "
        "firstDifference={} incumbent={} exact={}"},
       [](const SearchPhase& phase, const MaterializedSchedule& greedy) {
         return compound_terminal_ejection_order(phase.pending, TILE_COUNT, greedy, 32).has_value();
       }},
      {"ejection_chain",
       &ExchangeScheduleSearchOptions::ejection_chain,
       {"exchange ejection-chain candidate: round={} transfers={} sharedPrefix={} "
        "prefixHorizon={} threshold={} state={} candidates={} selectedPattern={} "
        "selectedPreview={} selectedExact={}",
        "exchange ejection-chain rejected: round={} transfers={} sharedPrefix={} prefixHorizon={} "
        "threshold={} state={} candidates={}"},
       [](const SearchPhase& phase, const MaterializedSchedule& greedy) {
         return !critical_block_ejection_chain_orders(phase.pending, TILE_COUNT, greedy).empty();
       }},
      {"population_search",
       &ExchangeScheduleSearchOptions::population_search,
       {"exchange population candidate: iteration={} parent={} transfers={} parentScore={} "
        "candidate={}"},
       [](const SearchPhase& phase, const MaterializedSchedule& greedy) {
         for (std::uint64_t iteration = 1; iteration <= 6; ++iteration) {
           if (population_ruin_recreate_order(phase.pending, TILE_COUNT, greedy,
                                              iteration * 0x9E3779B97F4A7C15))
             return true;
         }
         return false;
       }},
  };
}

// Whether the line is the template with a non-empty value for every placeholder; each literal
// piece is matched at its first occurrence after the previous one.
bool fills_template(const std::string& line, const std::string& line_template) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t placeholder = line_template.find("{}", start);
    pieces.push_back(line_template.substr(start, placeholder - start));
    if (placeholder == std::string::npos)
      break;
    start = placeholder + 2;
  }
  if (!line.starts_with(pieces.front()))
    return false;
  std::size_t position = pieces.front().size();
  for (std::size_t piece = 1; piece + 1 < pieces.size(); ++piece) {
    const std::size_t found = line.find(pieces[piece], position + 1);
    if (found == std::string::npos)
      return false;
    position = found + pieces[piece].size();
  }
  return line.size() > position + pieces.back().size() && line.ends_with(pieces.back());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

class OrderSearchDriver : public ::testing::TestWithParam<OrderSearch> {};

TEST_P(OrderSearchDriver, ProposesValidSchedulesAndReportsOnlyLargePhases) {
  const OrderSearch& search = GetParam();
  ExchangeScheduleSearchOptions options;
  options.*search.option = true;

  const ExchangeScheduleProblem large = critical_tile_problem(1001);
  const CapturedRun first = captured_run(TILE_COUNT, large, options);
  expect_valid_and_no_longer(TILE_COUNT, large, first.run);
  const std::vector<std::string> lines = lines_of(first.standard_error);
  ASSERT_FALSE(lines.empty()) << "no line for 1001 transfers";
  EXPECT_EQ(first.standard_error.back(), '\n');
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::ranges::any_of(search.templates, [&](const std::string& line_template) {
      return fills_template(line, line_template);
    })) << line;
    if (line.find(" transfers=") != std::string::npos) {
      EXPECT_NE(line.find(" transfers=1001 "), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(fills_template(lines.front(), search.templates.front())) << lines.front();

  const CapturedRun second = captured_run(TILE_COUNT, large, options);
  EXPECT_EQ(second.run, first.run);
  EXPECT_EQ(second.standard_error, first.standard_error);

  // One transfer fewer: the same search still proposes, silently.
  const ExchangeScheduleProblem limit = critical_tile_problem(1000);
  const auto pending = pending_from_problem(TILE_COUNT, limit);
  ASSERT_TRUE(pending.has_value());
  const SearchPhase phase = search_phase(TILE_COUNT, *pending);
  EXPECT_TRUE(search.proposes(phase, testing::greedy_schedule(phase)));
  const CapturedRun quiet = captured_run(TILE_COUNT, limit, options);
  expect_valid_and_no_longer(TILE_COUNT, limit, quiet.run);
  EXPECT_EQ(quiet.standard_error, "");
}

INSTANTIATE_TEST_SUITE_P(EachSearch, OrderSearchDriver, ::testing::ValuesIn(order_searches()),
                         [](const ::testing::TestParamInfo<OrderSearch>& parameter) {
                           return std::string(parameter.param.name);
                         });

// Multicasts of up to 64 words among all 64 tiles, often overlapping: its critical tile
// receives a few dozen transfers, and re-sequencing the last of them shortens the phase.
ExchangeScheduleProblem bottleneck_problem(std::uint64_t transfer_count) {
  tavix_platform::CaseRng rng(3 * 7919 + TILE_COUNT);
  return schedule_problem(
      1, testing::random_phase(rng, TILE_COUNT, transfer_count, 0x10000, 0x4000, 64));
}

TEST(ShiftingBottleneckDriver, ShortensThePhaseDeterministicallyAndReportsOnlyLargePhases) {
  const std::string line_template =
      "exchange shifting-bottleneck candidate: transfers={} state={} candidate={}";
  const ExchangeScheduleSearchOptions options{.input_order = ExchangeInputOrder::Original,
                                              .shifting_bottleneck = true};
  const ExchangeScheduleProblem large = bottleneck_problem(1001);
  const auto pending = pending_from_problem(TILE_COUNT, large);
  ASSERT_TRUE(pending.has_value());
  const SearchPhase phase = search_phase(TILE_COUNT, *pending);
  const MaterializedSchedule greedy = testing::greedy_schedule(phase);
  const std::vector<std::uint16_t> critical = critical_tiles(greedy);
  ASSERT_FALSE(critical.empty());
  const auto role = critical_role(greedy, critical.back());
  const auto in_role = std::ranges::count_if(phase.pending, [&](const PendingTransfer& transfer) {
    return role == BottleneckRole::Send
               ? transfer.source == critical.back()
               : std::ranges::any_of(transfer.destinations, [&](const TransferDestination& to) {
                   return to.tile == critical.back();
                 });
  });
  EXPECT_GE(in_role, 2);
  EXPECT_LE(in_role, 256);

  const CapturedRun first = captured_run(TILE_COUNT, large, options);
  expect_valid_and_no_longer(TILE_COUNT, large, first.run);
  const std::vector<std::string> lines = lines_of(first.standard_error);
  EXPECT_LE(lines.size(), 4u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(fills_template(line, line_template)) << line;
    EXPECT_TRUE(line.starts_with("exchange shifting-bottleneck candidate: transfers=1001 "))
        << line;
  }

  // What the search decides is pinned from runs whose solves no time limit can cut short, so two
  // runs agree exactly whatever the machine's load.
  const auto unlimited_run = [&] {
    ::testing::internal::CaptureStderr();
    auto optimized =
        optimize_pending_schedule(card(), phase.pending, phase.incoming_bases, phase.receive_counts,
                                  TILE_COUNT, options, testing::UNREACHED_SOLVE_SECONDS);
    return std::pair(std::move(optimized), ::testing::internal::GetCapturedStderr());
  };
  const auto [optimized, standard_error] = unlimited_run();
  ASSERT_TRUE(optimized.has_value());
  EXPECT_EQ(optimized->selected_kind, SHIFTING_BOTTLENECK_STRATEGY);
  EXPECT_LT(optimized->schedule.horizon, greedy.horizon);
  EXPECT_FALSE(lines_of(standard_error).empty());
  const auto [again, again_standard_error] = unlimited_run();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->schedule.order, optimized->schedule.order);
  EXPECT_EQ(again->schedule.horizon, optimized->schedule.horizon);
  EXPECT_EQ(again->selected_kind, optimized->selected_kind);
  EXPECT_EQ(again_standard_error, standard_error);

  const ExchangeScheduleProblem limit = bottleneck_problem(1000);
  const CapturedRun quiet = captured_run(TILE_COUNT, limit, options);
  expect_valid_and_no_longer(TILE_COUNT, limit, quiet.run);
  EXPECT_EQ(quiet.standard_error, "");
}

} // namespace
} // namespace tavix_codegen::exchange
