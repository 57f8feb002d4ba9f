// Exact window beams: the preview key against a hand-derived one, where the row window sits,
// how many previews a beam makes, and the candidates of both beams checked against the
// materializer: every order keeps the hazard edges and the incumbent outside its window, and
// the predicted score is the score the materializer gives that order.
#include "tavix_codegen/exchange/search/exact_beams.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "../support.hpp"
#include "order_search_support.hpp"
#include "tavix_platform/case_rng.hpp"

namespace tavix_codegen::exchange {
namespace {

using testing::card;
using testing::greedy_schedule;
using testing::identity_order;
using testing::keeps_every_hazard_edge;
using testing::order_schedule;
using testing::search_phase;
using testing::SearchPhase;
using testing::transfer;

TEST(ExactPreviewKey, ReadsTheTilesAsIfTheTransferWereAppended) {
  const SearchPhase phase =
      search_phase(4, {transfer(1, 0x10000, {{2, 0x40000}}, 40),
                       transfer(0, 0x10000, {{1, 0x40000}, {3, 0x40000}}, 8)});
  MaterializedSchedule state = MaterializedSchedule::create(4, 2);
  std::vector<TilePredecessor> last_transfer(4);
  ASSERT_TRUE(state.append(card(), phase.pending, phase.incoming_bases, phase.receive_counts, 0, 0,
                           last_transfer));
  const auto timing =
      state.preview_append(card(), phase.pending, phase.incoming_bases, phase.receive_counts, 1, 0);
  ASSERT_TRUE(timing.has_value());

  std::vector<std::uint32_t> cycles(4);
  for (std::uint16_t tile = 0; tile < 4; ++tile)
    cycles[tile] = state.builder.tile_event_cycles(tile).value();
  cycles[0] = std::max(cycles[0], timing->sender_memory_end);
  cycles[1] = std::max({cycles[1], timing->receiver_ends[0], timing->receiver_memory_ends[0]});
  cycles[3] = std::max({cycles[3], timing->receiver_ends[1], timing->receiver_memory_ends[1]});
  const std::uint32_t horizon = *std::ranges::max_element(cycles);
  const std::vector<std::uint16_t> critical = {2, 3};
  const ExactPreviewKey expected{
      .critical_horizon = std::max(cycles[2], cycles[3]),
      .critical_cycle_sum = std::uint64_t{cycles[2]} + cycles[3],
      .horizon = horizon,
      .tiles_at_horizon = static_cast<std::uint64_t>(std::ranges::count(cycles, horizon)),
      .event_cycle_sum = std::uint64_t{cycles[0]} + cycles[1] + cycles[2] + cycles[3]};
  EXPECT_EQ(exact_preview_key(state, phase.pending[1], *timing, critical, 4), expected);
  // The preview changed nothing.
  EXPECT_EQ(state.order, std::vector<std::uint64_t>{0});

  const ExactPreviewKey no_critical = exact_preview_key(state, phase.pending[1], *timing, {}, 4);
  EXPECT_EQ(no_critical.critical_horizon, 0u);
  EXPECT_EQ(no_critical.critical_cycle_sum, 0u);
  EXPECT_EQ(no_critical.horizon, expected.horizon);
}

// The properties every beam candidate has, whichever beam made it.
template <typename Candidate>
void expect_exact_candidate(const SearchPhase& phase, const MaterializedSchedule& incumbent,
                            const Candidate& candidate) {
  EXPECT_TRUE(keeps_every_hazard_edge(phase, candidate.order));
  EXPECT_NE(candidate.order, incumbent.order);
  ASSERT_LE(candidate.end, candidate.order.size());
  ASSERT_LT(candidate.begin, candidate.end);
  for (std::uint64_t position = 0; position < candidate.order.size(); ++position) {
    if (position < candidate.begin || position >= candidate.end) {
      EXPECT_EQ(candidate.order[position], incumbent.order[position]) << position;
    }
  }
  EXPECT_EQ(candidate.beam_width, 4u);
  EXPECT_TRUE(std::ranges::is_sorted(candidate.beam_scores));
  ASSERT_FALSE(candidate.beam_scores.empty());
  EXPECT_LE(candidate.beam_scores.size(), 4u);
  EXPECT_EQ(candidate.beam_scores.front(), candidate.predicted_score);
  EXPECT_EQ(schedule_plateau_score(order_schedule(phase, candidate.order)),
            candidate.predicted_score);
}

// Hazard-free one-word transfers, a few per tile.
constexpr std::uint16_t FREE_TILES = 32;

SearchPhase free_phase(std::uint64_t count) {
  std::vector<PendingTransfer> pending;
  for (std::uint64_t index = 0; index < count; ++index) {
    const auto source = static_cast<std::uint16_t>(index % FREE_TILES);
    const auto offset = static_cast<std::uint32_t>(4 * index);
    const auto destination =
        static_cast<std::uint16_t>((source + 1 + index / FREE_TILES) % FREE_TILES);
    pending.push_back(transfer(source, 0x10000 + offset, {{destination, 0x40000 + offset}}, 1));
  }
  return search_phase(FREE_TILES, pending);
}

TEST(ExactRowWindow, NeedsAWindowOf128Transfers) {
  const SearchPhase short_phase = free_phase(127);
  const auto none = exact_row_state_window_order(
      card(), short_phase.pending, short_phase.incoming_bases, short_phase.receive_counts,
      FREE_TILES, greedy_schedule(short_phase));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // With exactly 128 the whole order is the window. Nothing is hazard-ordered, so the first step
  // previews all 128 transfers on one state and every later step k all 128 - k on four states.
  const SearchPhase phase = free_phase(128);
  const MaterializedSchedule incumbent = greedy_schedule(phase);
  const auto candidate = exact_row_state_window_order(card(), phase.pending, phase.incoming_bases,
                                                      phase.receive_counts, FREE_TILES, incumbent);
  ASSERT_TRUE(candidate.has_value()) << tavix_platform::render(candidate.error());
  ASSERT_TRUE(candidate->has_value());
  EXPECT_EQ((*candidate)->begin, 0u);
  EXPECT_EQ((*candidate)->end, 128u);
  EXPECT_EQ((*candidate)->prefix_horizon, 0u);
  EXPECT_EQ((*candidate)->evaluated_alternatives, 128u + 4u * (127u * 128u / 2u));
  expect_exact_candidate(phase, incumbent, **candidate);
}

// 200 transfers: one long transfer from tile 0 to tile 1 at position `frontier`, which alone
// makes tile 1 critical, and one-word transfers in 8 hazard chains (each chain writes one range
// on its own pair of tiles), dealt round the chains so that every beam step has few admissible
// extensions.
constexpr std::uint16_t CHAIN_TILES = 18;

SearchPhase frontier_phase(std::uint64_t frontier) {
  std::vector<PendingTransfer> pending;
  for (std::uint64_t light = 0; pending.size() < 200; ++light) {
    if (pending.size() == frontier)
      pending.push_back(transfer(0, 0x10000, {{1, 0x40000}}, 4148));
    const auto chain = static_cast<std::uint16_t>(light % 8);
    pending.push_back(transfer(static_cast<std::uint16_t>(2 + 2 * chain), 0x10000,
                               {{static_cast<std::uint16_t>(3 + 2 * chain), 0x40000}}, 1));
  }
  return search_phase(CHAIN_TILES, pending);
}

TEST(ExactRowWindow, SitsAroundTheFirstCriticalTransferThatReachesTheFrontier) {
  struct Row {
    std::uint64_t frontier;
    std::uint64_t begin;
    std::uint64_t end;
  };
  // 96 positions before the frontier, unless the order's start or end is nearer.
  for (const Row& row : {Row{10, 0, 128}, Row{100, 4, 132}, Row{190, 72, 200}}) {
    SCOPED_TRACE(row.frontier);
    const SearchPhase phase = frontier_phase(row.frontier);
    const MaterializedSchedule incumbent = order_schedule(phase, identity_order(200));
    ASSERT_GT(incumbent.horizon, FRONTIER_LAG_CYCLES);
    const auto candidate = exact_row_state_window_order(
        card(), phase.pending, phase.incoming_bases, phase.receive_counts, CHAIN_TILES, incumbent);
    ASSERT_TRUE(candidate.has_value()) << tavix_platform::render(candidate.error());
    ASSERT_TRUE(candidate->has_value());
    EXPECT_EQ((*candidate)->horizon_frontier, row.frontier);
    EXPECT_EQ((*candidate)->frontier_target, incumbent.horizon - FRONTIER_LAG_CYCLES);
    EXPECT_EQ((*candidate)->begin, row.begin);
    EXPECT_EQ((*candidate)->end, row.end);
    expect_exact_candidate(phase, incumbent, **candidate);
  }
}

TEST(ExactEndpointBeam, NeedsTwoSelectedTransfers) {
  const SearchPhase phase = search_phase(2, {transfer(0, 0x10000, {{1, 0x40000}}, 64)});
  const auto none = exact_endpoint_sequence_beam_order(
      card(), phase.pending, phase.incoming_bases, phase.receive_counts, 2, greedy_schedule(phase));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(ExactEndpointBeam, ReordersOnlyTheSelectedPositions) {
  tavix_platform::CaseRng rng(0x656E64706F696E74); // "endpoint"
  int candidates = 0;
  for (int iteration = 0; iteration < 8; ++iteration) {
    SCOPED_TRACE(iteration);
    const auto tile_count = rng.range_inclusive<std::uint16_t>(3, 6);
    const SearchPhase phase =
        search_phase(tile_count, testing::random_phase(rng, tile_count,
                                                       rng.range_inclusive<std::uint64_t>(8, 60),
                                                       0x10000, 0x400, 24));
    const MaterializedSchedule incumbent = greedy_schedule(phase);
    const auto candidate = exact_endpoint_sequence_beam_order(
        card(), phase.pending, phase.incoming_bases, phase.receive_counts, tile_count, incumbent);
    ASSERT_TRUE(candidate.has_value()) << tavix_platform::render(candidate.error());
    if (!candidate->has_value())
      continue;
    ++candidates;
    const ExactEndpointBeamCandidate& found = **candidate;
    expect_exact_candidate(phase, incumbent, found);
    EXPECT_GE(found.selected_transfers, 2u);
    EXPECT_LE(found.selected_transfers, found.end - found.begin);
    // Only selected positions change, so at most selected_transfers of them differ.
    std::uint64_t differing = 0;
    for (std::uint64_t position = found.begin; position < found.end; ++position)
      differing += found.order[position] != incumbent.order[position] ? 1 : 0;
    EXPECT_LE(differing, found.selected_transfers);
  }
  EXPECT_GE(candidates, 4);
}

} // namespace
} // namespace tavix_codegen::exchange
