// Ejection chains and the priority-ordered topological sort: the sort's order and cycle rule,
// block rotation and its votes, link propagation and its bounds, the two generators on small
// hand-written incumbents and on real schedules, and the exact batch evaluation against the
// materializer.
#include "tavix_codegen/exchange/search/ejection_chains.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "../support.hpp"
#include "order_search_support.hpp"
#include "tavix_codegen/exchange/search/topological_order.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange {
namespace {

using testing::card;
using testing::greedy_schedule;
using testing::keeps_every_hazard_edge;
using testing::order_schedule;
using testing::search_phase;
using testing::SearchPhase;
using testing::transfer;

using Order = std::vector<std::uint64_t>;

TEST(PriorityTopologicalOrder, TakesTheSmallestPriorityRankAndIndexAmongReadyNodes) {
  struct Row {
    const char* name;
    std::uint64_t node_count;
    HazardEdges edges;
    std::vector<std::int64_t> priorities;
    std::vector<std::uint64_t> ranks;
    std::optional<Order> expected;
  };
  // In the tie-break row, nodes 1, 2 and 3 share priority 1. Nodes 2 and 3 have the lower rank 1
  // and go by index, then node 1 follows, then node 0 with priority 5. Any cycle gives no order at
  // all, even when a free node could have been placed first.
  const std::vector<Row> rows = {
      {"no nodes", 0, {}, {}, {}, Order{}},
      {"priority, then rank, then index", 4, {}, {5, 1, 1, 1}, {0, 2, 1, 1}, Order{2, 3, 1, 0}},
      {"an edge holds back the better priority", 3, {{2, 0}}, {0, 1, 2}, {0, 0, 0}, Order{1, 2, 0}},
      {"negative priorities come first", 3, {}, {0, -4, 3}, {0, 0, 0}, Order{1, 0, 2}},
      {"a two-node cycle", 2, {{0, 1}, {1, 0}}, {0, 0}, {0, 0}, std::nullopt},
      {"a cycle behind a free node", 3, {{1, 2}, {2, 1}}, {0, 0, 0}, {0, 0, 0}, std::nullopt},
  };
  // Each row's name is traced so a failing row shows which case broke.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(priority_topological_order(row.node_count, row.edges, row.priorities, row.ranks),
              row.expected);
  }
}

TEST(PriorityTopologicalOrder, RefusesEdgesAndSlicesOutsideTheNodes) {
  const std::vector<std::int64_t> priorities = {0, 0};
  const std::vector<std::uint64_t> ranks = {0, 0};
  // An edge to node 2 among two nodes throws. So does a node count of 3 with slices of length 2.
  EXPECT_THROW((void)priority_topological_order(2, {{0, 2}}, priorities, ranks),
               tavix_platform::InvariantViolation);
  EXPECT_THROW((void)priority_topological_order(3, {}, priorities, ranks),
               tavix_platform::InvariantViolation);
}

TEST(OrderFingerprint, HashesWholeWords) {
  // The exact values are pinned, and swapping two entries must change the fingerprint.
  EXPECT_EQ(order_fingerprint({}), 0xcbf29ce484222325u);
  EXPECT_EQ(order_fingerprint(Order{0, 1, 2}), 0xd949aa186c0c4928u);
  EXPECT_NE(order_fingerprint(Order{0, 1, 2}), order_fingerprint(Order{0, 2, 1}));
}

TEST(EndpointResources, SendThenEveryReceiveInDestinationOrder) {
  // The pinned pairs fit a send resource of 2 * tile and a receive resource of 2 * tile + 1. A
  // transfer from tile 2 to tiles 5, 1 and 5 gives its send 4, then 11, 3 and 11 again, so
  // repeated destinations are kept.
  EXPECT_EQ(endpoint_resource(0, BottleneckRole::Send), 0u);
  EXPECT_EQ(endpoint_resource(7, BottleneckRole::Receive), 15u);
  EXPECT_EQ(transfer_endpoint_resources(transfer(2, 0, {{5, 0}, {1, 0}, {5, 4}}, 1)),
            (Order{4, 11, 3, 11}));

  const std::vector<PendingTransfer> pending = {transfer(0, 0, {{1, 0}}, 1),
                                                transfer(1, 0, {{0, 0}, {2, 0}}, 1)};
  // Six resources for three tiles. Transfer 0 (0 to 1) sits on send 0 and receive 1. Transfer 1 (1
  // to 0 and 2) sits on send 1, receive 0 and receive 2. Tile 2 never sends, so resource 4 stays
  // empty.
  EXPECT_EQ(endpoint_sequences(pending, 3, Order{1, 0}),
            (EndpointSequences{{0}, {1}, {1}, {0}, {}, {1}}));
}

// One rotation case: the block to move, where and how far it goes, the sequence afterwards and the
// entries it passed.
struct Rotation {
  const char* name;
  Order sequence;
  std::uint64_t block_start;
  std::uint64_t block_length;
  EjectionDirection direction;
  std::uint64_t distance;
  Order moved;
  Order jumped;
};

TEST(RotateEndpointBlock, MovesTheBlockAndReturnsWhatItJumpedOver) {
  // The first five rows are no-ops: a block already at the edge it moves toward, a block running
  // past the end, an empty block, or a zero distance. Each leaves the sequence alone and returns
  // nothing. Larger distances stop at the sequence's ends.
  const std::vector<Rotation> rows = {
      {"the first entry earlier",
       {0, 1, 2, 3},
       0,
       1,
       EjectionDirection::Earlier,
       2,
       {0, 1, 2, 3},
       {}},
      {"the last entry later", {0, 1, 2, 3}, 3, 1, EjectionDirection::Later, 1, {0, 1, 2, 3}, {}},
      {"a block past the end", {0, 1, 2, 3}, 3, 2, EjectionDirection::Earlier, 1, {0, 1, 2, 3}, {}},
      {"an empty block", {0, 1, 2, 3}, 1, 0, EjectionDirection::Earlier, 1, {0, 1, 2, 3}, {}},
      {"no distance", {0, 1, 2, 3}, 2, 1, EjectionDirection::Earlier, 0, {0, 1, 2, 3}, {}},
      {"a later move stops at the end",
       {0, 1, 2, 3},
       1,
       1,
       EjectionDirection::Later,
       8,
       {0, 2, 3, 1},
       {2, 3}},
      {"an earlier move stops at the start",
       {0, 1, 2, 3},
       2,
       1,
       EjectionDirection::Earlier,
       9,
       {2, 0, 1, 3},
       {0, 1}},
      {"a block of two",
       {0, 1, 2, 3, 4, 5},
       3,
       2,
       EjectionDirection::Earlier,
       2,
       {0, 3, 4, 1, 2, 5},
       {1, 2}},
  };
  for (const Rotation& row : rows) {
    SCOPED_TRACE(row.name);
    Order sequence = row.sequence;
    // An identity rank of six entries covers the longest sequence in the rows.
    const Order rank = {0, 1, 2, 3, 4, 5};
    std::vector<std::int64_t> delta(6, 0);
    std::vector<std::uint32_t> votes(6, 0);
    std::set<std::uint64_t> changed;
    EXPECT_EQ(rotate_endpoint_block(sequence, row.block_start, row.block_length, row.direction,
                                    row.distance, rank, delta, votes, changed),
              row.jumped);
    EXPECT_EQ(sequence, row.moved);
    // Exactly the transfers that changed position vote.
    std::set<std::uint64_t> moved;
    for (std::uint64_t position = 0; position < sequence.size(); ++position) {
      if (sequence[position] != row.sequence[position])
        moved.insert(sequence[position]);
    }
    EXPECT_EQ(changed, moved);
    for (std::uint64_t index = 0; index < votes.size(); ++index)
      EXPECT_EQ(votes[index], moved.contains(index) ? 1u : 0u) << "transfer " << index;
  }
}

TEST(RotateEndpointBlock, EachMovedTransferVotesForTheRankItDisplaced) {
  // (a, b, c, d) with d moved two places earlier gives (a, d, b, c).
  Order sequence = {10, 11, 12, 13};
  std::vector<std::uint64_t> rank(14, 0);
  rank[10] = 0;
  rank[11] = 5;
  rank[12] = 7;
  rank[13] = 20;
  std::vector<std::int64_t> delta(14, 0);
  std::vector<std::uint32_t> votes(14, 0);
  std::set<std::uint64_t> changed;
  EXPECT_EQ(rotate_endpoint_block(sequence, 3, 1, EjectionDirection::Earlier, 2, rank, delta, votes,
                                  changed),
            (Order{11, 12}));
  EXPECT_EQ(sequence, (Order{10, 13, 11, 12}));
  EXPECT_EQ(delta[13], 5 - 20);
  EXPECT_EQ(delta[11], 7 - 5);
  EXPECT_EQ(delta[12], 20 - 7);
  EXPECT_EQ(delta[10], 0);

  // A second move adds to the votes and deltas.
  rotate_endpoint_block(sequence, 1, 1, EjectionDirection::Later, 1, rank, delta, votes, changed);
  EXPECT_EQ(sequence, (Order{10, 11, 13, 12}));
  EXPECT_EQ(votes[13], 2u);
  EXPECT_EQ(delta[13], (5 - 20) + (5 - 20));
  EXPECT_EQ(delta[11], (7 - 5) + (20 - 5));
}

TEST(PropagateEjectionLinks, PassesMovesOnOnceAndStopsAtItsBounds) {
  // Three transfers from tile 0 to tile 1: the send sequence of tile 0 and the receive sequence
  // of tile 1 both hold 0, 1, 2. Transfer 2 was pulled one place earlier on tile 0's send side.
  const std::vector<PendingTransfer> pending = {transfer(0, 0, {{1, 0x100}}, 1),
                                                transfer(0, 4, {{1, 0x104}}, 1),
                                                transfer(0, 8, {{1, 0x108}}, 1)};
  const std::uint64_t send_0 = endpoint_resource(0, BottleneckRole::Send);
  const std::uint64_t receive_1 = endpoint_resource(1, BottleneckRole::Receive);
  struct Row {
    const char* name;
    std::uint64_t maximum_moves;
    std::uint64_t propagation_depth;
    std::uint64_t moves;
    Order send_sequence;
    Order receive_sequence;
  };
  const std::vector<Row> rows = {
      // 2 moves earlier on tile 1 and jumps 1, which moves later on tile 0 and jumps 2; moving 2
      // earlier on tile 1 again is a link already followed, and tile 0 is where it came from.
      {"both links", 96, 3, 2, {0, 2, 1}, {0, 2, 1}},
      {"one move allowed", 1, 3, 1, {0, 1, 2}, {0, 2, 1}},
      {"the second level too deep", 96, 1, 1, {0, 1, 2}, {0, 2, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The sequences are rebuilt for each row because propagation edits them in place. Both send 0
    // and receive 1 start as 0, 1, 2.
    EndpointSequences sequences = endpoint_sequences(pending, 2, Order{0, 1, 2});
    const Order rank = {0, 1, 2};
    std::vector<std::int64_t> delta(3, 0);
    std::vector<std::uint32_t> votes(3, 0);
    std::set<std::uint64_t> changed;
    std::set<std::uint64_t> changed_resources;
    std::deque<EjectionLink> queue = {EjectionLink{.index = 2,
                                                   .origin_resource = send_0,
                                                   .direction = EjectionDirection::Earlier,
                                                   .distance = 1,
                                                   .depth = 1,
                                                   .propagation_depth = row.propagation_depth}};
    // The result is the number of moves made. The queue must be drained even when a bound stops
    // the moves.
    EXPECT_EQ(propagate_ejection_links(pending, sequences, rank, delta, votes, changed,
                                       changed_resources, queue, row.maximum_moves),
              row.moves);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(sequences[send_0], row.send_sequence);
    EXPECT_EQ(sequences[receive_1], row.receive_sequence);
    // The first move always lands on receive 1. Send 0 changes only when the second move is made.
    EXPECT_TRUE(changed_resources.contains(receive_1));
    EXPECT_EQ(changed_resources.contains(send_0), row.moves == 2);
  }
}

// Six one-word transfers with distinct ranges on a hand-written incumbent of three tiles that
// all end at horizon 0.
std::vector<PendingTransfer>
one_word_transfers(std::vector<std::pair<std::uint16_t, std::uint16_t>> routes) {
  // Each transfer gets its own 4-byte slot. The third one reads at 8 and writes at 264, so no two
  // ranges overlap and no hazard edge arises.
  std::vector<PendingTransfer> pending;
  for (const auto& [source, destination] : routes) {
    const auto offset = static_cast<std::uint32_t>(4 * pending.size());
    pending.push_back(transfer(source, offset, {{destination, 256 + offset}}, 1));
  }
  return pending;
}

MaterializedSchedule hand_written_incumbent(const std::vector<PendingTransfer>& pending) {
  // Only sends are recorded, one cycle each in order, on a shared timeline across tiles. Every
  // sending tile's send availability is set to 2, so all of them tie as critical.
  MaterializedSchedule incumbent = MaterializedSchedule::create(3, pending.size());
  for (std::uint64_t index = 0; index < pending.size(); ++index) {
    incumbent.order.push_back(index);
    incumbent.tile_availability[pending[index].source].send = 2;
    incumbent.activities[pending[index].source].push_back(
        ExchangeActivity{.transfer = static_cast<std::uint32_t>(index),
                         .kind = ExchangeActivityKind::Send,
                         .start_cycle = static_cast<std::uint32_t>(index),
                         .end_cycle = static_cast<std::uint32_t>(index + 1),
                         .memory_end_cycle = static_cast<std::uint32_t>(index + 1),
                         .address = pending[index].source_address,
                         .words = 1});
  }
  return incumbent;
}

void expect_distinct_candidates(const SearchPhase& phase, const MaterializedSchedule& incumbent,
                                const std::vector<EjectionChainCandidate>& candidates) {
  // Each candidate must keep the hazard edges, differ from the incumbent, and have a fingerprint
  // not seen before.
  std::set<std::uint64_t> fingerprints;
  for (const EjectionChainCandidate& candidate : candidates) {
    SCOPED_TRACE(tavix_platform::render(candidate.pattern));
    EXPECT_TRUE(keeps_every_hazard_edge(phase, candidate.order));
    EXPECT_NE(candidate.order, incumbent.order);
    EXPECT_TRUE(fingerprints.insert(order_fingerprint(candidate.order)).second);
    // first_difference must point at the first slot where the candidate leaves the incumbent: the
    // prefix before it matches, and that slot differs.
    const std::uint64_t difference = candidate.first_difference;
    ASSERT_LT(difference, candidate.order.size());
    EXPECT_NE(candidate.order[difference], incumbent.order[difference]);
    EXPECT_TRUE(std::equal(candidate.order.begin(), candidate.order.begin() + difference,
                           incumbent.order.begin()));
  }
}

TEST(CriticalBlockEjectionChains, OneCandidatePerPatternThatMovesEveryCriticalResource) {
  // Two sends per tile round the ring: three critical send resources, so 12 uniform and 6 mixed
  // patterns.
  const SearchPhase phase =
      search_phase(3, one_word_transfers({{0, 1}, {0, 1}, {1, 2}, {1, 2}, {2, 0}, {2, 0}}));
  const MaterializedSchedule incumbent = hand_written_incumbent(phase.pending);
  const std::vector<EjectionChainCandidate> candidates =
      critical_block_ejection_chain_orders(phase.pending, 3, incumbent);
  ASSERT_FALSE(candidates.empty());
  // 18 is the 12 uniform patterns plus the 6 mixed ones, an upper bound because duplicate orders
  // are kept once.
  EXPECT_LE(candidates.size(), 18u);
  expect_distinct_candidates(phase, incumbent, candidates);
  for (const EjectionChainCandidate& candidate : candidates) {
    // Each pattern holds one rule per critical resource, and each resource starts one move.
    EXPECT_EQ(candidate.pattern.size(), 3u);
    EXPECT_EQ(candidate.initiating_moves, 3u);
    // The mixed patterns hold only the frontier rule 11 and the tail rule 1.
    const bool uniform = std::ranges::all_of(
        candidate.pattern, [&](std::uint64_t rule) { return rule == candidate.pattern.front(); });
    if (!uniform) {
      for (const std::uint64_t rule : candidate.pattern)
        EXPECT_TRUE(rule == 1 || rule == 11) << rule;
    }
  }
}

TEST(CriticalBlockEjectionChains, NeedTwoTransfersAndACriticalResourceThatHoldsTwo) {
  const SearchPhase single = search_phase(3, one_word_transfers({{0, 1}}));
  // A single transfer gives no candidate. Neither do three transfers on three tiles, since no send
  // resource holds two transfers.
  EXPECT_TRUE(critical_block_ejection_chain_orders(single.pending, 3,
                                                   hand_written_incumbent(single.pending))
                  .empty());
  // Every tile sends once.
  const SearchPhase spread = search_phase(3, one_word_transfers({{0, 1}, {1, 2}, {2, 0}}));
  EXPECT_TRUE(critical_block_ejection_chain_orders(spread.pending, 3,
                                                   hand_written_incumbent(spread.pending))
                  .empty());
  // One critical resource: only the 12 uniform patterns.
  const SearchPhase one_sender =
      search_phase(3, one_word_transfers({{0, 1}, {0, 2}, {0, 1}, {0, 2}, {0, 1}}));
  const MaterializedSchedule incumbent = hand_written_incumbent(one_sender.pending);
  // Tile 0 sends all five transfers, so its send resource is the only critical one.
  const auto candidates = critical_block_ejection_chain_orders(one_sender.pending, 3, incumbent);
  ASSERT_FALSE(candidates.empty());
  EXPECT_LE(candidates.size(), 12u);
  expect_distinct_candidates(one_sender, incumbent, candidates);
}

TEST(CompoundTerminalEjection, PullsTheTiedFrontiersLastTransferForward) {
  const SearchPhase phase =
      search_phase(3, one_word_transfers({{0, 1}, {0, 2}, {0, 1}, {0, 2}, {0, 1}, {0, 2}}));
  // The incumbent is set by hand: identity order, with tiles 1 and 2 available one cycle later
  // than tile 0 and no activities.
  MaterializedSchedule incumbent = MaterializedSchedule::create(3, 6);
  incumbent.order = testing::identity_order(6);
  incumbent.tile_availability[0].send = 2;
  incumbent.tile_availability[1].send = 3;
  incumbent.tile_availability[2].send = 3;

  const auto candidate = compound_terminal_ejection_order(phase.pending, 3, incumbent, 32);
  ASSERT_TRUE(candidate.has_value());
  // Only the last two transfers swap, so the order first differs at slot 4. Two transfers and one
  // resource change, and no move is propagated.
  EXPECT_EQ(candidate->order, (Order{0, 1, 2, 3, 5, 4}));
  EXPECT_EQ(candidate->first_difference, 4u);
  // Later passes find no further level.
  EXPECT_EQ(candidate->pattern, Order{1});
  EXPECT_EQ(candidate->propagated_moves, 0u);
  EXPECT_EQ(candidate->changed_transfers, 2u);
  EXPECT_EQ(candidate->changed_resources, 1u);
  EXPECT_FALSE(candidate->relaxed_resource_arcs);

  // With the last argument at zero no candidate comes back, while 32 gave one.
  EXPECT_FALSE(compound_terminal_ejection_order(phase.pending, 3, incumbent, 0).has_value());
}

TEST(CompoundTerminalEjection, IgnoresLevelsFarBelowTheHorizon) {
  // One long transfer makes tiles 0 and 1 critical with one transfer per resource; the two
  // short transfers of tiles 2 and 3 end far earlier, so no pass has a level to work on.
  const SearchPhase phase = search_phase(4, {transfer(0, 0x10000, {{1, 0x40000}}, 2048),
                                             transfer(2, 0x10000, {{3, 0x40000}}, 4),
                                             transfer(2, 0x10100, {{3, 0x40100}}, 4)});
  const MaterializedSchedule incumbent = greedy_schedule(phase);
  // The long transfer keeps the horizon above 64, far beyond the short transfers on tiles 2 and 3.
  ASSERT_GT(incumbent.horizon, 64u);
  EXPECT_FALSE(compound_terminal_ejection_order(phase.pending, 4, incumbent, 32).has_value());
}

SearchPhase random_search_phase(tavix_platform::CaseRng& rng, std::uint64_t count) {
  // Phases use between 3 and 6 tiles.
  const auto tile_count = rng.range_inclusive<std::uint16_t>(3, 6);
  return search_phase(tile_count,
                      testing::random_phase(rng, tile_count, count, 0x10000, 0x200, 16));
}

TEST(EvaluateEjectionChainOrders, ScoresEachCandidateAsTheMaterializerTimesIt) {
  tavix_platform::CaseRng rng(0x6576616C75617465); // "evaluate"
  int evaluated = 0;
  for (int iteration = 0; iteration < 12; ++iteration) {
    SCOPED_TRACE(iteration);
    // Twelve phases of 8 to 40 transfers, each with candidates from both generators.
    const SearchPhase phase = random_search_phase(rng, rng.range_inclusive<std::uint64_t>(8, 40));
    const MaterializedSchedule incumbent = greedy_schedule(phase);
    std::vector<EjectionChainCandidate> candidates =
        critical_block_ejection_chain_orders(phase.pending, phase.tile_count, incumbent);
    if (auto compound =
            compound_terminal_ejection_order(phase.pending, phase.tile_count, incumbent, 32))
      candidates.push_back(*compound);
    const auto batch = evaluate_ejection_chain_orders(card(), phase.pending, phase.incoming_bases,
                                                      phase.receive_counts, phase.tile_count,
                                                      incumbent, candidates);
    ASSERT_TRUE(batch.has_value()) << tavix_platform::render(batch.error());
    ASSERT_EQ(batch->evaluations.size(), candidates.size());
    // The batch starts at the earliest first_difference among the candidates. With no candidates
    // it starts at the order's length.
    std::uint64_t begin = incumbent.order.size();
    for (const EjectionChainCandidate& candidate : candidates)
      begin = std::min(begin, candidate.first_difference);
    EXPECT_EQ(batch->begin, begin);
    for (const ExactEjectionEvaluation& evaluation : batch->evaluations) {
      // Each batch score must equal the score of materializing the candidate order from scratch.
      EXPECT_EQ(evaluation.score,
                schedule_plateau_score(order_schedule(phase, evaluation.candidate.order)));
      ++evaluated;
    }
  }
  // More than twelve evaluations overall, so on average each phase yields more than one.
  EXPECT_GT(evaluated, 12);
}

TEST(EvaluateEjectionChainOrders, DropsACandidateThatBreaksAHazardEdge) {
  // Transfer 1 overwrites what transfer 0 writes on tile 1.
  const SearchPhase phase = search_phase(3, {transfer(0, 0x10000, {{1, 0x40000}}, 8),
                                             transfer(2, 0x10000, {{1, 0x40000}}, 8),
                                             transfer(2, 0x10100, {{0, 0x40000}}, 8)});
  // Transfers 0 and 1 both write 0x40000 on tile 1, so the incumbent keeps 0 before 1.
  const MaterializedSchedule incumbent = order_schedule(phase, Order{0, 1, 2});
  const std::vector<EjectionChainCandidate> candidates = {
      EjectionChainCandidate{.order = {1, 0, 2}, .pattern = {0}},
      EjectionChainCandidate{.order = {0, 2, 1}, .pattern = {1}, .first_difference = 1}};
  const auto batch = evaluate_ejection_chain_orders(card(), phase.pending, phase.incoming_bases,
                                                    phase.receive_counts, 3, incumbent, candidates);
  ASSERT_TRUE(batch.has_value()) << tavix_platform::render(batch.error());
  // The dropped candidate still counts toward the start: its first_difference of 0 sets begin to
  // 0, even though the kept one differs at 1. The prefix before slot 0 is empty, so its horizon is
  // 0.
  EXPECT_EQ(batch->begin, 0u);
  EXPECT_EQ(batch->prefix_horizon, 0u);
  ASSERT_EQ(batch->evaluations.size(), 1u);
  // Only the order 0, 2, 1 survives, since 1, 0, 2 puts 1 ahead of 0.
  EXPECT_EQ(batch->evaluations[0].candidate, candidates[1]);
  EXPECT_EQ(batch->evaluations[0].score,
            schedule_plateau_score(order_schedule(phase, Order{0, 2, 1})));

  // Without candidates the whole incumbent is the shared prefix.
  const auto empty = evaluate_ejection_chain_orders(card(), phase.pending, phase.incoming_bases,
                                                    phase.receive_counts, 3, incumbent, {});
  ASSERT_TRUE(empty.has_value());
  // With no candidates the start is the order's length, 3, and the prefix horizon is the
  // incumbent's own.
  EXPECT_EQ(empty->begin, 3u);
  EXPECT_EQ(empty->prefix_horizon, incumbent.horizon);
  EXPECT_TRUE(empty->evaluations.empty());
}

} // namespace
} // namespace tavix_codegen::exchange
