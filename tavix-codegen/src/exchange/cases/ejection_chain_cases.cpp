// Scenario cases of the ejection-chain building blocks: the priority-ordered topological sort
// on seeded random graphs, one block rotation forward and back, and the critical-block and
// compound generators on six transfers whose incumbent schedule is written by hand (its builder
// stays empty, so every tile ends at horizon 0 and counts as critical).
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/cases/exchange_cases.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/search/ejection_chains.hpp"
#include "tavix_codegen/exchange/search/topological_order.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange::tests {

namespace {

// Every node below node_count exactly once, and every edge's earlier node first.
void check_permutation_keeps_edges(const std::vector<std::uint64_t>& order,
                                   std::uint64_t node_count, const HazardEdges& edges,
                                   std::string_view what) {
  // Marks nodes not yet placed. Every real slot index is smaller than this value, so the two
  // cannot be confused.
  constexpr std::uint64_t UNSET = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> position(node_count, UNSET);
  for (std::uint64_t slot = 0; slot < order.size(); ++slot) {
    const std::uint64_t index = order[slot];
    TAVIX_INVARIANT(index < node_count, "{}: order names node {} outside {}", what, index,
                    node_count);
    // A second placement of a node is caught before its first position is overwritten.
    TAVIX_INVARIANT_EQ(position[index], UNSET, "{}: node {} placed twice", what, index);
    position[index] = slot;
  }
  // Every index is in range, none repeats and none is missing, so the order is a permutation of 0
  // to node_count - 1.
  for (std::uint64_t index = 0; index < node_count; ++index)
    TAVIX_INVARIANT(position[index] != UNSET, "{}: node {} never placed", what, index);
  // Each edge (before, after) requires the earlier node's slot to come first. All positions are
  // set by now, so each lookup names a real slot.
  for (const auto& [before, after] : edges)
    TAVIX_INVARIANT(position[before] < position[after],
                    "{}: edge ({}, {}) reversed at positions {} and {}", what, before, after,
                    position[before], position[after]);
}

// Transfer i sends one word from source address 4i to destination address 256 + 4i, with shard id
// i, so no two transfers share a word: index 2 reads address 8 and writes 264.
PendingTransfer one_word(std::uint64_t index, std::uint16_t source, std::uint16_t destination) {
  const auto offset = static_cast<std::uint32_t>(4 * index);
  return PendingTransfer{.source = source,
                         .source_shard =
                             low::LowShardId::from_index(static_cast<std::uint32_t>(index)),
                         .source_offset = 0,
                         .destinations = {{destination, 256 + offset}},
                         .source_address = offset,
                         .words = 1};
}

// A schedule for three tiles and six transfers ordered 0 to 5, whose availabilities and
// activities the caller writes.
MaterializedSchedule hand_written_incumbent() {
  // Three tiles and six transfers, with the order listing the transfers in index order.
  MaterializedSchedule incumbent = MaterializedSchedule::create(3, 6);
  for (std::uint64_t index = 0; index < 6; ++index)
    incumbent.order.push_back(index);
  return incumbent;
}

} // namespace

TAVIX_CASE(randomized_priority_topological_orders_preserve_every_edge) {
  constexpr int ITERATIONS = 128;
  tavix_platform::CaseRng rng(0x63707361745F6461); // "cpsat_da"
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    const auto node_count = rng.range_inclusive<std::uint64_t>(2, 32);
    HazardEdges edges;
    // Edges only run from a lower index to a higher one, so every generated graph is acyclic; that
    // is why a missing order counts as a failure below.
    for (std::uint64_t before = 0; before < node_count; ++before) {
      for (std::uint64_t after = before + 1; after < node_count; ++after) {
        if (rng.range<std::uint32_t>(0, 5) == 0)
          edges.emplace(before, after);
      }
    }
    // Priorities are drawn without regard to the edges, so they can favour a node that an edge
    // must keep later.
    std::vector<std::int64_t> priorities(node_count);
    for (std::int64_t& priority : priorities)
      priority = rng.range<std::int64_t>(0, 100);
    // These ranks put the nodes in reverse index order, against the direction of every edge, so an
    // order that followed the ranks alone would reverse every edge.
    std::vector<std::uint64_t> incumbent_rank(node_count);
    for (std::uint64_t node = 0; node < node_count; ++node)
      incumbent_rank[node] = node_count - 1 - node;

    const std::optional<std::vector<std::uint64_t>> order =
        priority_topological_order(node_count, edges, priorities, incumbent_rank);
    TAVIX_INVARIANT(order.has_value(), "case {}: forward edges cannot form a cycle", iteration);
    check_permutation_keeps_edges(*order, node_count, edges, fmt::format("case {}", iteration));
  }
}

TAVIX_CASE(endpoint_block_rotation_reports_and_ranks_ejected_transfers) {
  const std::vector<std::uint64_t> rank = {0, 1, 2, 3, 4, 5};
  std::vector<std::uint64_t> sequence = {0, 1, 2, 3, 4, 5};
  std::vector<std::int64_t> priority_delta(6, 0);
  std::vector<std::uint32_t> priority_votes(6, 0);
  std::set<std::uint64_t> changed;

  // Transfer 4 moves three places earlier over transfers 1, 2 and 3, and each of them slides one
  // place later. The priority deltas are rank changes: transfer 4 goes from rank 4 to rank 1,
  // hence -3, and each jumped transfer gains 1.
  std::vector<std::uint64_t> displaced = rotate_endpoint_block(
      sequence, 4, 1, EjectionDirection::Earlier, 3, rank, priority_delta, priority_votes, changed);
  TAVIX_INVARIANT_EQ(sequence, (std::vector<std::uint64_t>{0, 4, 1, 2, 3, 5}),
                     "transfer 4 moved three places earlier");
  TAVIX_INVARIANT_EQ(displaced, (std::vector<std::uint64_t>{1, 2, 3}), "jumped over");
  TAVIX_INVARIANT_EQ(priority_delta[4], std::int64_t{-3}, "transfer 4 took the rank of 1");
  TAVIX_INVARIANT_EQ(priority_delta[1], std::int64_t{1}, "transfer 1 took the rank of 2");
  // Votes count moved transfers only, so transfers 0 and 5 stay at 0. The changed set holds the
  // mover and all three transfers it jumped.
  TAVIX_INVARIANT_EQ(priority_votes, (std::vector<std::uint32_t>{0, 1, 1, 1, 1, 0}),
                     "one vote per moved transfer");
  TAVIX_INVARIANT_EQ(changed, (std::set<std::uint64_t>{1, 2, 3, 4}), "changed transfers");

  // Transfer 4 now sits at position 1 and moves two places later over transfers 1 and 2. It lands
  // before 3, not at its starting place. The delta, vote and change records are passed in again
  // and accumulate across both calls.
  displaced = rotate_endpoint_block(sequence, 1, 1, EjectionDirection::Later, 2, rank,
                                    priority_delta, priority_votes, changed);
  TAVIX_INVARIANT_EQ(sequence, (std::vector<std::uint64_t>{0, 1, 2, 4, 3, 5}),
                     "transfer 4 moved back behind 2");
  TAVIX_INVARIANT_EQ(displaced, (std::vector<std::uint64_t>{1, 2}), "jumped over on the way back");
}

TAVIX_CASE(ejection_chain_orders_remain_semantic_permutations) {
  // Two transfers from each tile to the next one round the ring.
  std::vector<PendingTransfer> transfers;
  // Integer halving gives sources 0, 0, 1, 1, 2, 2 and destinations 1, 1, 2, 2, 0, 0.
  for (std::uint64_t index = 0; index < 6; ++index) {
    const auto source = static_cast<std::uint16_t>(index / 2);
    transfers.push_back(one_word(index, source, static_cast<std::uint16_t>((source + 1) % 3)));
  }
  MaterializedSchedule incumbent = hand_written_incumbent();
  for (std::uint64_t index = 0; index < 6; ++index) {
    const PendingTransfer& transfer = transfers[index];
    // Each source tile gets send availability 2. Transfer i sends during cycle [i, i + 1) from its
    // own source address, and its transfer field holds the same value as its cycle.
    incumbent.tile_availability[transfer.source].send = 2;
    const auto cycle = static_cast<std::uint32_t>(index);
    incumbent.activities[transfer.source].push_back(
        ExchangeActivity{.transfer = cycle,
                         .kind = ExchangeActivityKind::Send,
                         .start_cycle = cycle,
                         .end_cycle = cycle + 1,
                         .memory_end_cycle = cycle + 1,
                         .address = transfer.source_address,
                         .words = transfer.words});
  }

  // Each tile has a sequence of two sends, which the invariant below expects to yield at least one
  // candidate.
  const std::vector<EjectionChainCandidate> candidates =
      critical_block_ejection_chain_orders(transfers, 3, incumbent);
  TAVIX_INVARIANT(!candidates.empty(),
                  "three critical send sequences of two transfers should yield candidates");
  const HazardEdges dependencies = memory_dependencies(transfers, 3);
  // Each candidate must still be a permutation that keeps every memory dependency of the six
  // transfers; the candidate's pattern labels any failure.
  for (const EjectionChainCandidate& candidate : candidates)
    check_permutation_keeps_edges(candidate.order, transfers.size(), dependencies,
                                  "pattern " + tavix_platform::render(candidate.pattern));
}

TAVIX_CASE(compound_ejection_composes_semantic_frontier_moves) {
  // Tile 0 sends all six: the even ones to tile 1, the odd ones to tile 2.
  std::vector<PendingTransfer> transfers;
  // The destination 1 + index mod 2 sends transfers 0, 2 and 4 to tile 1 and transfers 1, 3 and 5
  // to tile 2.
  for (std::uint64_t index = 0; index < 6; ++index)
    transfers.push_back(one_word(index, 0, static_cast<std::uint16_t>(1 + index % 2)));
  MaterializedSchedule incumbent = hand_written_incumbent();
  // Tiles 1 and 2 share send availability 3, above tile 0's availability of 2.
  incumbent.tile_availability[0].send = 2;
  incumbent.tile_availability[1].send = 3;
  incumbent.tile_availability[2].send = 3;

  const std::optional<EjectionChainCandidate> candidate =
      compound_terminal_ejection_order(transfers, 3, incumbent, 1);
  TAVIX_INVARIANT(candidate.has_value(), "the tied frontier should produce a compound move");
  // Only the pattern, the count of initiating moves and the order's validity are checked, not the
  // exact order produced.
  TAVIX_INVARIANT_EQ(candidate->pattern, std::vector<std::uint64_t>{1}, "completed passes");
  TAVIX_INVARIANT_EQ(candidate->initiating_moves, std::uint64_t{1}, "initiating moves");
  check_permutation_keeps_edges(candidate->order, transfers.size(),
                                memory_dependencies(transfers, 3), "compound candidate");
}

} // namespace tavix_codegen::exchange::tests
