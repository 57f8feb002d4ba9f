// Scenario cases of the point-to-point matching waves: every ready matching is as large as an
// exhaustive search says it can be, and the concatenated waves of a bounded-degree phase are a
// permutation of its transfers that keeps every hazard edge.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "exchange/cases/exchange_cases.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/matching_waves.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange::tests {

namespace {

// Builds a transfer with exactly one destination, zero source offset and a source shard derived
// from the source tile's index. Every case in this file relies on that single destination when it
// reads destinations.front().
PendingTransfer point_to_point(std::uint16_t source, std::uint32_t source_address,
                               std::uint16_t destination, std::uint32_t destination_address,
                               std::uint32_t words) {
  return PendingTransfer{.source = source,
                         .source_shard = low::LowShardId::from_index(source),
                         .source_offset = 0,
                         .destinations = {{.tile = destination, .address = destination_address}},
                         .source_address = source_address,
                         .words = words};
}

// The largest number of transfers with pairwise distinct sources and destinations, by dynamic
// programming over the sets of destination tiles used so far, one sending tile at a time.
std::uint64_t exhaustive_matching_size(const std::vector<PendingTransfer>& transfers,
                                       const std::vector<std::vector<std::uint64_t>>& adjacency,
                                       std::uint16_t tile_count) {
  // reachable[mask] is true when some choice among the senders processed so far lands on exactly
  // the destination tiles in mask. The table has 2^tile_count entries, so tile indices must stay
  // below tile_count; the first case keeps that at 256 entries or fewer.
  std::vector<bool> reachable(std::size_t{1} << tile_count, false);
  reachable[0] = true;
  for (const std::vector<std::uint64_t>& list : adjacency) {
    // Each sender works from a copy, so a mask that was already reachable stays reachable (the
    // sender sends nothing). Updating reachable in place would let a mask set earlier in this pass
    // take a second destination from the same sender.
    std::vector<bool> next = reachable;
    for (std::size_t mask = 0; mask < reachable.size(); ++mask) {
      if (!reachable[mask])
        continue;
      for (const std::uint64_t index : list) {
        // Each adjacency list holds one sender's transfers, so taking at most one entry per list
        // keeps the sources distinct. The mask bit keeps the destinations distinct.
        const std::size_t bit = std::size_t{1} << transfers[index].destinations.front().tile;
        if ((mask & bit) == 0)
          next[mask | bit] = true;
      }
    }
    reachable = std::move(next);
  }
  // The answer is the popcount of the largest reachable mask. Example: senders 0→1, 1→0 and 2→1
  // reach {1}, then {0} and {0,1}, then nothing new, so the result is 2.
  std::uint64_t largest = 0;
  for (std::size_t mask = 0; mask < reachable.size(); ++mask) {
    if (reachable[mask])
      largest = std::max<std::uint64_t>(largest, static_cast<std::uint64_t>(std::popcount(mask)));
  }
  return largest;
}

// Every index below n exactly once, and every hazard edge's earlier transfer first.
void check_permutation_keeps_hazards(const std::vector<std::uint64_t>& order,
                                     const std::vector<PendingTransfer>& transfers,
                                     std::uint16_t tile_count, int iteration) {
  // position maps a transfer index to its slot in order. UNSET is larger than any slot below
  // order.size(), so it marks a transfer that has not been placed.
  constexpr std::uint64_t UNSET = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> position(transfers.size(), UNSET);
  for (std::uint64_t slot = 0; slot < order.size(); ++slot) {
    const std::uint64_t index = order[slot];
    TAVIX_INVARIANT(index < transfers.size(), "case {}: order names transfer {} outside {}",
                    iteration, index, transfers.size());
    TAVIX_INVARIANT(position[index] == UNSET, "case {}: transfer {} placed twice", iteration,
                    index);
    position[index] = slot;
  }
  // The first loop rejects out-of-range and repeated indices, and this loop rejects missing ones.
  // Together they force order to be a permutation of every index below transfers.size().
  for (std::uint64_t index = 0; index < transfers.size(); ++index)
    TAVIX_INVARIANT(position[index] != UNSET, "case {}: transfer {} never placed", iteration,
                    index);
  // The hazard edges are recomputed from the transfers themselves. Each edge's first transfer must
  // occupy an earlier slot than its second.
  for (const auto& [before, after] : memory_dependencies(transfers, tile_count))
    TAVIX_INVARIANT(position[before] < position[after],
                    "case {}: hazard edge ({}, {}) reversed at positions {} and {}", iteration,
                    before, after, position[before], position[after]);
}

} // namespace

// Checks that the ready matching is valid and that its size equals the exhaustive maximum on
// random single-word transfer graphs.
TAVIX_CASE(randomized_ready_matchings_have_maximum_cardinality) {
  constexpr int ITERATIONS = 128;
  tavix_platform::CaseRng rng(0x6D61746368696E67); // "matching"
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    // Capping the tile count at 8 bounds the exhaustive table at 256 masks.
    const auto tile_count = rng.range_inclusive<std::uint16_t>(2, 8);
    std::vector<PendingTransfer> transfers;
    std::vector<std::vector<std::uint64_t>> adjacency(tile_count);
    for (std::uint16_t source = 0; source < tile_count; ++source) {
      for (std::uint16_t destination = 0; destination < tile_count; ++destination) {
        // Each ordered pair of distinct tiles gets at most one transfer, kept on a fair coin.
        // adjacency[source] collects the indices of that source's transfers in the order they are
        // pushed.
        if (destination == source || !rng.fair_bool())
          continue;
        adjacency[source].push_back(transfers.size());
        transfers.push_back(point_to_point(source, 0, destination, 0, 1));
      }
    }
    // The source order is the identity 0 … tile_count-1.
    std::vector<std::uint16_t> source_order(tile_count);
    for (std::uint16_t tile = 0; tile < tile_count; ++tile)
      source_order[tile] = tile;

    const std::vector<std::uint64_t> matching =
        maximum_ready_matching(transfers, adjacency, source_order, tile_count);
    std::set<std::uint16_t> sources;
    std::set<std::uint16_t> destinations;
    // insert().second is false on a repeat, so these checks fail as soon as a tile sends twice or
    // receives twice in the matching.
    for (const std::uint64_t index : matching) {
      TAVIX_INVARIANT(sources.insert(transfers[index].source).second,
                      "case {}: tile {} sends twice in the matching", iteration,
                      transfers[index].source);
      const std::uint16_t destination = transfers[index].destinations.front().tile;
      TAVIX_INVARIANT(destinations.insert(destination).second,
                      "case {}: tile {} receives twice in the matching", iteration, destination);
    }
    // A valid matching can never exceed the exhaustive size, so equality pins the matching at the
    // maximum.
    TAVIX_INVARIANT_EQ(static_cast<std::uint64_t>(matching.size()),
                       exhaustive_matching_size(transfers, adjacency, tile_count),
                       "case {}: matching size against the exhaustive maximum", iteration);
  }
}

// Checks that the concatenated wave order is a permutation of every transfer and that it keeps
// every hazard edge on random multi-transfer phases.
TAVIX_CASE(randomized_matching_wave_orders_are_permutations_and_topological) {
  constexpr int ITERATIONS = 64;
  tavix_platform::CaseRng rng(0x776176655F646167); // "wave_dag"
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    const auto tile_count = rng.range_inclusive<std::uint16_t>(8, 24);
    // The transfer count lies between 4 and 8 times the tile count; for 8 tiles that is 32 to 64.
    // checked_mul returns an empty optional on overflow, and the next line tests for that.
    const auto lowest = tavix_platform::checked_mul<std::uint64_t>(4, tile_count);
    const auto highest = tavix_platform::checked_mul<std::uint64_t>(8, tile_count);
    TAVIX_INVARIANT(lowest && highest, "case {}: transfer count bounds overflow", iteration);
    const auto transfer_count = rng.range_inclusive<std::uint64_t>(*lowest, *highest);

    std::vector<PendingTransfer> transfers;
    for (std::uint64_t index = 0; index < transfer_count; ++index) {
      const auto source = rng.range<std::uint16_t>(0, tile_count);
      // A uniform pick among the other tiles.
      const auto drawn = rng.range<std::uint16_t>(0, static_cast<std::uint16_t>(tile_count - 1));
      // A draw at or above source is shifted up by one, so destination never equals source.
      // Example: with source 3, draws 0–2 stay as they are and draws 3 and above become 4 and
      // above.
      const auto destination = drawn >= source ? static_cast<std::uint16_t>(drawn + 1) : drawn;
      // Each of the two address regions has only 16 starting addresses 256 apart. Transfers
      // therefore often share a source or destination address, which gives the hazard check edges
      // to test.
      const std::uint32_t destination_address = 0x40000 + 256 * rng.range<std::uint32_t>(0, 16);
      const std::uint32_t source_address = 0x10000 + 256 * rng.range<std::uint32_t>(0, 16);
      const auto words = rng.range_inclusive<std::uint32_t>(1, 64);
      transfers.push_back(
          point_to_point(source, source_address, destination, destination_address, words));
    }
    // The incumbent order handed in is the identity order.
    std::vector<std::uint64_t> incumbent(transfers.size());
    for (std::uint64_t index = 0; index < incumbent.size(); ++index)
      incumbent[index] = index;

    const std::optional<std::vector<std::uint64_t>> order =
        point_to_point_matching_wave_order(transfers, tile_count, incumbent);
    // An empty result means the routine declined to use matching waves for this problem.
    TAVIX_INVARIANT(order.has_value(),
                    "bounded-degree point-to-point problem should use matching waves");
    check_permutation_keeps_hazards(*order, transfers, tile_count, iteration);
  }
}

} // namespace tavix_codegen::exchange::tests
