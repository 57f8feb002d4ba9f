// Matching waves. Each wave matches sending to receiving tiles over the ready transfers, so the
// work per wave is a few passes over at most 32 transfers per tile; the augmenting search
// recurses at most as deep as there are layers, which the tile count bounds.
#include "tavix_codegen/exchange/scheduling/matching_waves.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <tuple>

#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::exchange {

namespace {

// Serves both as the layer of a tile the search has not reached and as the rank of a transfer
// missing from the incumbent order. Such a transfer therefore sorts after every ranked one.
constexpr std::uint64_t UNREACHED = std::numeric_limits<std::uint64_t>::max();

// The matching pairs one sender with one receiver, so only transfers with exactly one destination
// may appear in it.
std::uint16_t destination_tile(std::span<const PendingTransfer> pending, std::uint64_t index) {
  TAVIX_INVARIANT(index < pending.size(), "transfer {} outside {} pending transfers", index,
                  pending.size());
  TAVIX_INVARIANT(pending[index].destinations.size() == 1,
                  "matched transfer {} has {} destinations", index,
                  pending[index].destinations.size());
  return pending[index].destinations.front().tile;
}

// Gives the layer one step deeper in the search. The tile count bounds the depth, so the must_fit
// check only guards against a broken invariant.
std::uint64_t next_layer(std::uint64_t distance) {
  return tavix_platform::must_fit(tavix_platform::checked_add<std::uint64_t>(distance, 1),
                                  "matching layer overflows");
}

void add_count(std::uint64_t& count, std::uint64_t amount, const char* what) {
  count =
      tavix_platform::must_fit(tavix_platform::checked_add(count, amount), "{} overflows", what);
}

// The working data of one wave order.
struct WaveState {
  std::span<const PendingTransfer> pending;
  std::uint16_t tile_count = 0;
  // The position of each transfer in the incumbent order. The candidate sort and the in-wave sort
  // both use it as their first key.
  std::vector<std::uint64_t> incumbent_rank;
  // The hazard successors of each transfer. A list is cleared once its transfer is placed.
  std::vector<std::vector<std::uint64_t>> dependents;
  // The number of hazard predecessors not yet placed. A transfer becomes ready when this count
  // reaches zero.
  std::vector<std::uint64_t> indegrees;
  // The words each tile still has to send or receive, counted only over unplaced transfers. They
  // break ties so that busier tiles go first.
  std::vector<std::uint64_t> remaining_send_words;
  std::vector<std::uint64_t> remaining_receive_words;
  std::vector<bool> scheduled;
  // Transfer indices in placement order. This list is the result of `wave_order`.
  std::vector<std::uint64_t> order;
};

// Counts the transfers each tile sends and receives in the phase. It reads only the first
// destination, so callers must already have checked for a single destination, as `builds_in_waves`
// does.
bool within_role_limit(std::span<const PendingTransfer> pending, std::uint16_t tile_count) {
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  for (const PendingTransfer& transfer : pending) {
    TAVIX_INVARIANT(transfer.source < tile_count, "source tile {} outside {} tiles",
                    transfer.source, tile_count);
    add_count(sends[transfer.source], 1, "send count");
    const std::uint16_t destination = transfer.destinations.front().tile;
    TAVIX_INVARIANT(destination < tile_count, "destination tile {} outside {} tiles", destination,
                    tile_count);
    add_count(receives[destination], 1, "receive count");
  }
  const auto over = [](std::uint64_t count) { return count > MATCHING_WAVE_MAXIMUM_ROLES; };
  return std::ranges::none_of(sends, over) && std::ranges::none_of(receives, over);
}

WaveState wave_state(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                     std::span<const std::uint64_t> incumbent_order, const HazardEdges& hazards) {
  const std::uint64_t n = pending.size();
  WaveState state{.pending = pending,
                  .tile_count = tile_count,
                  .incumbent_rank = std::vector<std::uint64_t>(n, UNREACHED),
                  .dependents = std::vector<std::vector<std::uint64_t>>(n),
                  .indegrees = std::vector<std::uint64_t>(n, 0),
                  .remaining_send_words = std::vector<std::uint64_t>(tile_count, 0),
                  .remaining_receive_words = std::vector<std::uint64_t>(tile_count, 0),
                  .scheduled = std::vector<bool>(n, false),
                  .order = {}};
  state.order.reserve(n);
  // Each incumbent position is written to the rank of the transfer it names. A transfer named
  // twice keeps its later position.
  for (std::uint64_t position = 0; position < incumbent_order.size(); ++position) {
    const std::uint64_t index = incumbent_order[position];
    TAVIX_INVARIANT(index < n, "incumbent names transfer {} outside {}", index, n);
    state.incumbent_rank[index] = position;
  }
  // Each hazard pair (before, after) adds one dependent to `before` and one to the indegree of
  // `after`.
  for (const auto& [before, after] : hazards) {
    state.dependents[before].push_back(after);
    add_count(state.indegrees[after], 1, "indegree");
  }
  for (const PendingTransfer& transfer : pending) {
    add_count(state.remaining_send_words[transfer.source], transfer.words, "send words");
    add_count(state.remaining_receive_words[transfer.destinations.front().tile], transfer.words,
              "receive words");
  }
  return state;
}

// The wave's matching problem over the ready transfers, which are in ascending index order.
struct WaveCandidates {
  std::vector<std::vector<std::uint64_t>> adjacency;
  std::vector<std::uint16_t> source_order;
};

// Groups the ready transfers under their source tiles. The tile lists and each tile's candidates
// are ordered so that the matching tries the preferred choices first.
WaveCandidates wave_candidates(const WaveState& state, std::span<const std::uint64_t> ready) {
  WaveCandidates candidates{.adjacency = std::vector<std::vector<std::uint64_t>>(state.tile_count),
                            .source_order = {}};
  for (const std::uint64_t index : ready)
    candidates.adjacency[state.pending[index].source].push_back(index);

  const auto& rank = state.incumbent_rank;
  for (std::vector<std::uint64_t>& list : candidates.adjacency) {
    // Incumbent position, then the destination with more left to receive, then more words.
    std::ranges::sort(list, [&](std::uint64_t left, std::uint64_t right) {
      const PendingTransfer& a = state.pending[left];
      const PendingTransfer& b = state.pending[right];
      // The receive-word and word keys are swapped between the two sides, so larger values sort
      // first. For example, among transfers of equal rank, one whose destination still has 100
      // words to receive goes before one whose destination has 40. The index settles any remaining
      // tie.
      return std::tuple(rank[left], state.remaining_receive_words[b.destinations.front().tile],
                        b.words, left) <
             std::tuple(rank[right], state.remaining_receive_words[a.destinations.front().tile],
                        a.words, right);
    });
  }
  // Only tiles that have a ready transfer take part as senders in this wave.
  for (std::uint16_t tile = 0; tile < state.tile_count; ++tile) {
    if (!candidates.adjacency[tile].empty())
      candidates.source_order.push_back(tile);
  }
  // The earliest incumbent position the tile offers, then the tile with more left to send.
  std::ranges::sort(candidates.source_order, [&](std::uint16_t left, std::uint16_t right) {
    // After the sort above, a list's front is the tile's best-ranked candidate. The sending-word
    // key is swapped, so a tile with more left to send goes first.
    return std::tuple(rank[candidates.adjacency[left].front()], state.remaining_send_words[right],
                      left) < std::tuple(rank[candidates.adjacency[right].front()],
                                         state.remaining_send_words[left], right);
  });
  return candidates;
}

// Places the wave's transfers; the transfers they release join the next wave at the earliest.
void place_wave(WaveState& state, std::vector<std::uint64_t> wave,
                std::vector<std::uint64_t>& released) {
  const auto& rank = state.incumbent_rank;
  // The order inside a wave is incumbent rank, then more words, then source, destination and
  // index. This makes the placement order deterministic for equal ranks.
  std::ranges::sort(wave, [&](std::uint64_t left, std::uint64_t right) {
    const PendingTransfer& a = state.pending[left];
    const PendingTransfer& b = state.pending[right];
    return std::tuple(rank[left], b.words, a.source, a.destinations.front().tile, left) <
           std::tuple(rank[right], a.words, b.source, b.destinations.front().tile, right);
  });
  for (const std::uint64_t index : wave) {
    const PendingTransfer& transfer = state.pending[index];
    state.scheduled[index] = true;
    state.order.push_back(index);
    std::uint64_t& send_words = state.remaining_send_words[transfer.source];
    // The remaining counts only steer tie-breaks, and the subtraction saturates at zero.
    send_words = tavix_platform::saturating_sub<std::uint64_t>(send_words, transfer.words);
    std::uint64_t& receive_words =
        state.remaining_receive_words[transfer.destinations.front().tile];
    receive_words = tavix_platform::saturating_sub<std::uint64_t>(receive_words, transfer.words);
    for (const std::uint64_t dependent : state.dependents[index]) {
      TAVIX_INVARIANT(state.indegrees[dependent] > 0, "indegree of transfer {} below zero",
                      dependent);
      // A dependent is released exactly once, by the placement that drops its count to zero.
      if (--state.indegrees[dependent] == 0)
        released.push_back(dependent);
    }
    // The edges out of a placed transfer are spent, so its list is emptied.
    state.dependents[index].clear();
  }
}

// At least two transfers, each with one destination, and no tile past the role limit.
bool builds_in_waves(std::span<const PendingTransfer> pending, std::uint16_t tile_count) {
  // One transfer needs no waves, so fewer than two gives nullopt.
  if (pending.size() < 2)
    return false;
  if (std::ranges::any_of(pending, [](const PendingTransfer& transfer) {
        return transfer.destinations.size() != 1;
      }))
    return false;
  return within_role_limit(pending, tile_count);
}

// Each pass of the loop takes one wave: a maximum matching of the ready transfers in which no tile
// sends twice or receives twice. The wave is placed and then the ready set is refreshed.
std::optional<std::vector<std::uint64_t>> wave_order(std::span<const PendingTransfer> pending,
                                                     std::uint16_t tile_count,
                                                     std::span<const std::uint64_t> incumbent_order,
                                                     const HazardEdges& hazards) {
  WaveState state = wave_state(pending, tile_count, incumbent_order, hazards);
  // The unscheduled transfers without pending predecessors, ascending: the same list a scan of
  // every index would build for each wave, without the scan.
  std::vector<std::uint64_t> ready;
  // The first wave's ready set is every transfer with no hazard predecessor, in ascending order.
  for (std::uint64_t index = 0; index < pending.size(); ++index) {
    if (state.indegrees[index] == 0)
      ready.push_back(index);
  }
  std::vector<std::uint64_t> released;
  while (state.order.size() < pending.size()) {
    const WaveCandidates candidates = wave_candidates(state, ready);
    std::vector<std::uint64_t> wave =
        maximum_ready_matching(pending, candidates.adjacency, candidates.source_order, tile_count);
    // An empty wave only comes from an empty ready set while transfers are still unscheduled. That
    // happens only when the remaining transfers wait on one another through a dependency cycle.
    if (wave.empty())
      return std::nullopt;
    released.clear();
    place_wave(state, std::move(wave), released);
    // Released transfers join only after this wave is placed, so a transfer never shares a wave
    // with one of its predecessors.
    std::erase_if(ready, [&](std::uint64_t index) { return state.scheduled[index]; });
    ready.insert(ready.end(), released.begin(), released.end());
    // Sorting keeps `ready` ascending, which is the order `wave_candidates` expects.
    std::ranges::sort(ready);
  }
  return std::move(state.order);
}

} // namespace

// Derives the hazards with `memory_dependencies` over the same transfers.
std::optional<std::vector<std::uint64_t>>
point_to_point_matching_wave_order(std::span<const PendingTransfer> pending,
                                   std::uint16_t tile_count,
                                   std::span<const std::uint64_t> incumbent_order) {
  if (!builds_in_waves(pending, tile_count))
    return std::nullopt;
  return wave_order(pending, tile_count, incumbent_order, memory_dependencies(pending, tile_count));
}

// Uses the caller's hazard pairs. They must index into `pending`.
std::optional<std::vector<std::uint64_t>> point_to_point_matching_wave_order(
    std::span<const PendingTransfer> pending, std::uint16_t tile_count,
    std::span<const std::uint64_t> incumbent_order, const HazardEdges& hazards) {
  if (!builds_in_waves(pending, tile_count))
    return std::nullopt;
  return wave_order(pending, tile_count, incumbent_order, hazards);
}

// Finds a maximum matching of sending tiles to receiving tiles by repeated phases. Each phase
// layers the tiles breadth-first from the unmatched senders, then flips shortest alternating paths
// that end at free receivers. It stops when no free receiver can be reached or no path flips.
std::vector<std::uint64_t>
maximum_ready_matching(std::span<const PendingTransfer> pending,
                       std::span<const std::vector<std::uint64_t>> adjacency,
                       std::span<const std::uint16_t> source_order, std::uint64_t tile_count) {
  TAVIX_INVARIANT(adjacency.size() >= tile_count, "{} adjacency lists for {} tiles",
                  adjacency.size(), tile_count);
  // `source_edges` holds the transfer each sending tile is matched with, and `destination_sources`
  // holds the sender each receiving tile is matched with. Both are indexed by tile.
  std::vector<std::optional<std::uint64_t>> source_edges(tile_count);
  std::vector<std::optional<std::uint16_t>> destination_sources(tile_count);
  std::vector<std::uint64_t> distances(tile_count, UNREACHED);
  for (const std::uint16_t tile : source_order)
    TAVIX_INVARIANT(tile < tile_count, "sending tile {} outside {} tiles", tile, tile_count);

  std::deque<std::uint16_t> queue;
  while (true) {
    queue.clear();
    // Unmatched senders form layer 0. Matched senders are reset, so only an alternating path can
    // reach them.
    for (const std::uint16_t tile : source_order) {
      if (source_edges[tile]) {
        distances[tile] = UNREACHED;
        continue;
      }
      distances[tile] = 0;
      queue.push_back(tile);
    }
    // The layering goes on after a free destination is seen, so every reachable tile gets its
    // layer before any path is flipped.
    bool reaches_free_destination = false;
    while (!queue.empty()) {
      const std::uint16_t tile = queue.front();
      queue.pop_front();
      for (const std::uint64_t index : adjacency[tile]) {
        const std::uint16_t destination = destination_tile(pending, index);
        TAVIX_INVARIANT(destination < tile_count, "destination tile {} outside {} tiles",
                        destination, tile_count);
        const std::optional<std::uint16_t> matched = destination_sources[destination];
        if (!matched) {
          reaches_free_destination = true;
          continue;
        }
        // A transfer into a receiver that is already matched leads on to that receiver's sender,
        // one layer deeper. That sender is only layered the first time it is reached.
        if (distances[*matched] == UNREACHED) {
          distances[*matched] = next_layer(distances[tile]);
          queue.push_back(*matched);
        }
      }
    }
    if (!reaches_free_destination)
      break;
    bool augmented = false;
    // Walking `source_order` lets the preferred senders claim their augmenting paths first within
    // the phase.
    for (const std::uint16_t tile : source_order) {
      if (!source_edges[tile] && augment_ready_matching(tile, pending, adjacency, source_edges,
                                                        destination_sources, distances))
        augmented = true;
    }
    if (!augmented)
      break;
  }

  std::vector<std::uint64_t> matching;
  // The matching lists at most one transfer per sending tile, in ascending tile order.
  for (const std::optional<std::uint64_t>& edge : source_edges) {
    if (edge)
      matching.push_back(*edge);
  }
  return matching;
}

// Searches depth-first from `source` for a path that strictly follows the layers and ends at a
// free receiver. It flips every edge on the way back.
bool augment_ready_matching(std::uint16_t source, std::span<const PendingTransfer> pending,
                            std::span<const std::vector<std::uint64_t>> adjacency,
                            std::span<std::optional<std::uint64_t>> source_edges,
                            std::span<std::optional<std::uint16_t>> destination_sources,
                            std::span<std::uint64_t> distances) {
  TAVIX_INVARIANT(source < adjacency.size() && source < source_edges.size() &&
                      source < distances.size(),
                  "sending tile {} outside the matching", source);
  for (const std::uint64_t index : adjacency[source]) {
    const std::uint16_t destination = destination_tile(pending, index);
    TAVIX_INVARIANT(destination < destination_sources.size(),
                    "destination tile {} outside the matching", destination);
    const std::optional<std::uint16_t> matched = destination_sources[destination];
    // A free receiver ends the path. A matched receiver continues the path only through its
    // sender, and only if that sender sits exactly one layer deeper and can itself reach a free
    // receiver.
    if (!matched || (distances[*matched] == next_layer(distances[source]) &&
                     augment_ready_matching(*matched, pending, adjacency, source_edges,
                                            destination_sources, distances))) {
      // The flip gives `source` this transfer and points the receiver back at `source`. A sender
      // deeper in the path already moved to its own new transfer in the recursive call.
      source_edges[source] = index;
      destination_sources[destination] = source;
      return true;
    }
  }
  // A dead end is marked unreached, so no later search in this phase enters it again.
  distances[source] = UNREACHED;
  return false;
}

} // namespace tavix_codegen::exchange
