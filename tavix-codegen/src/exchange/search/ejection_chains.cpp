// The moves of the ejection chains and their two generators: block rotation inside one endpoint
// sequence, link propagation to the other sequences of the transfers jumped over, and the
// rebuild of a whole order from the moved sequences.
#include "tavix_codegen/exchange/search/ejection_chains.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "exchange/search/order_search_support.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/search/exact_beams.hpp"
#include "tavix_codegen/exchange/search/topological_order.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::exchange {

namespace {

// A critical-block pattern has one rule per critical resource; up to this many resources also
// get the mixed frontier/tail patterns.
constexpr std::uint64_t MIXED_PATTERN_RESOURCE_LIMIT = 8;
// Indices into EJECTION_CHAIN_SPECS for the mixed patterns: a set mask bit gives a resource the
// frontier rule, a clear bit the tail rule.
constexpr std::uint64_t MIXED_FRONTIER_RULE = 11;
constexpr std::uint64_t MIXED_TAIL_RULE = 1;
// A compound pass only works on a frontier level this close to the horizon.
constexpr std::uint32_t COMPOUND_LEVEL_SLACK_CYCLES = 32;

// The invariant fails for ranks above the int64 maximum, so vote arithmetic can subtract ranks as
// signed values.
std::int64_t signed_rank(std::uint64_t rank) {
  const auto value = tavix_platform::checked_cast<std::int64_t>(rank);
  TAVIX_INVARIANT(value.has_value(), "rank {} does not fit a signed priority", rank);
  return *value;
}

// Checked increment; must_fit gets a message naming the counter if the sum would pass the 64-bit
// maximum.
void count_chain_event(std::uint64_t& count, const char* what) {
  count = tavix_platform::must_fit(tavix_platform::checked_add<std::uint64_t>(count, 1),
                                   "{} overflows", what);
}

// A propagated move covers at least one position, half of the move that caused it.
std::uint64_t halved_distance(std::uint64_t distance) {
  // Rounds the half up and keeps at least 1: 5 gives 3, while 1 and 0 give 1, so each link level
  // shortens the move until it is a single step.
  return std::max<std::uint64_t>(tavix_platform::div_ceil<std::uint64_t>(distance, 2), 1);
}

// The mutable state of one critical-block pattern or one compound pass.
struct ChainMoves {
  // A copy of the base per-resource sequences, rotated in place by initiating and propagated
  // moves.
  EndpointSequences sequences;
  // Per transfer, the sum of the rank differences it voted for; divided by priority_votes it gives
  // the mean shift.
  std::vector<std::int64_t> priority_delta;
  std::vector<std::uint32_t> priority_votes;
  // Transfers that landed on a new position in some sequence.
  std::set<std::uint64_t> changed;
  // Resources with a rotated sequence; only these add arcs when the order is rebuilt.
  std::set<std::uint64_t> changed_resources;
  // Links still to propagate, handled first in, first out.
  std::deque<EjectionLink> queue;

  ChainMoves(EndpointSequences base, std::uint64_t transfer_count)
      : sequences(std::move(base)), priority_delta(transfer_count, 0),
        priority_votes(transfer_count, 0) {}

  // Rotates one block of a resource and queues its links; true when it jumped over a transfer.
  bool initiate(std::uint64_t resource, std::uint64_t block_start, std::uint64_t block_length,
                EjectionDirection direction, std::uint64_t distance,
                std::uint64_t propagation_depth, std::span<const std::uint64_t> rank) {
    const std::vector<std::uint64_t> jumped =
        rotate_endpoint_block(sequences[resource], block_start, block_length, direction, distance,
                              rank, priority_delta, priority_votes, changed);
    if (jumped.empty())
      return false;
    changed_resources.insert(resource);
    // Each jumped transfer gets a depth-1 link to move the opposite way on its other resources, by
    // half the distance.
    for (const std::uint64_t index : jumped)
      queue.push_back(EjectionLink{.index = index,
                                   .origin_resource = resource,
                                   .direction = opposite(direction),
                                   .distance = halved_distance(distance),
                                   .depth = 1,
                                   .propagation_depth = propagation_depth});
    return true;
  }

  std::uint64_t propagate(std::span<const PendingTransfer> pending,
                          std::span<const std::uint64_t> rank) {
    // Drains the queue, capped at EJECTION_PROPAGATION_MAXIMUM_MOVES moves, and returns how many
    // moves it made.
    return propagate_ejection_links(pending, sequences, rank, priority_delta, priority_votes,
                                    changed, changed_resources, queue,
                                    EJECTION_PROPAGATION_MAXIMUM_MOVES);
  }

  // Each transfer's rank moved by the mean of its votes.
  std::vector<std::int64_t> vote_priorities(std::span<const std::uint64_t> rank) const {
    std::vector<std::int64_t> priorities(rank.size());
    for (std::uint64_t index = 0; index < rank.size(); ++index) {
      priorities[index] = signed_rank(rank[index]);
      // Integer division truncates toward zero and the add saturates: rank 10 with delta -5 over
      // two votes becomes 10 + (-2) = 8.
      if (priority_votes[index] != 0)
        priorities[index] = tavix_platform::saturating_add<std::int64_t>(
            priorities[index], priority_delta[index] / std::int64_t{priority_votes[index]});
    }
    return priorities;
  }

  struct Rebuilt {
    std::vector<std::uint64_t> order;
    // True when the sequence arcs closed a cycle and the order came from the hazard edges alone.
    bool relaxed_resource_arcs = false;
  };

  // The moved resources keep their new sequences as arcs on top of the hazard edges; when that
  // closes a cycle, the hazard edges alone decide.
  std::optional<Rebuilt> rebuild(const HazardEdges& semantic_edges,
                                 std::span<const std::uint64_t> rank) const {
    const std::vector<std::int64_t> priorities = vote_priorities(rank);
    HazardEdges edges = semantic_edges;
    // Each consecutive pair of a changed sequence becomes an arc, so for [4, 9, 2] the order must
    // put 4 before 9 and 9 before 2.
    for (const std::uint64_t resource : changed_resources) {
      const std::vector<std::uint64_t>& sequence = sequences[resource];
      for (std::uint64_t position = 1; position < sequence.size(); ++position)
        edges.emplace(sequence[position - 1], sequence[position]);
    }
    if (auto order = priority_topological_order(rank.size(), edges, priorities, rank))
      return Rebuilt{std::move(*order), false};
    if (auto order = priority_topological_order(rank.size(), semantic_edges, priorities, rank))
      return Rebuilt{std::move(*order), true};
    // None only when the hazard edges by themselves admit no order.
    return std::nullopt;
  }
};

// A tile whose cycles equal the incumbent horizon, its critical role, and that role's endpoint
// resource.
struct CriticalResource {
  std::uint16_t tile = 0;
  BottleneckRole role = BottleneckRole::Send;
  std::uint64_t resource = 0;
  // The transfers whose activity of the role on the tile reaches the frontier target.
  std::set<std::uint64_t> frontier_transfers;
};

std::vector<CriticalResource> critical_resources(std::uint16_t tile_count,
                                                 const MaterializedSchedule& incumbent,
                                                 const EndpointSequences& sequences) {
  const std::uint32_t target = frontier_target(incumbent.horizon);
  std::vector<CriticalResource> resources;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    // Only tiles whose cycles equal the incumbent horizon are critical.
    if (tile_cycles(incumbent, tile) != incumbent.horizon)
      continue;
    const BottleneckRole role = critical_role(incumbent, tile);
    const std::uint64_t resource = endpoint_resource(tile, role);
    // With at most one transfer the sequence has nothing to rotate a block around.
    if (sequences[resource].size() <= 1)
      continue;
    CriticalResource critical{
        .tile = tile, .role = role, .resource = resource, .frontier_transfers = {}};
    TAVIX_INVARIANT(tile < incumbent.activities.size(), "tile {} outside {} activity lists", tile,
                    incumbent.activities.size());
    for (const ExchangeActivity& activity : incumbent.activities[tile]) {
      // A transfer is frontier when its activity of the role's kind on this tile ends its memory
      // at or after the frontier target.
      if (activity.kind == activity_kind(role) && activity.memory_end_cycle >= target)
        critical.frontier_transfers.insert(activity.transfer);
    }
    resources.push_back(std::move(critical));
  }
  return resources;
}

// The 12 uniform patterns, then every mix of the frontier rule and the tail rule except the two
// uniform ones, when there are few enough resources.
std::vector<std::vector<std::uint64_t>> ejection_patterns(std::uint64_t resource_count) {
  std::vector<std::vector<std::uint64_t>> patterns;
  // One uniform pattern per entry of EJECTION_CHAIN_SPECS, giving every resource that rule.
  for (std::uint64_t rule = 0; rule < EJECTION_CHAIN_SPECS.size(); ++rule)
    patterns.emplace_back(resource_count, rule);
  // Above the limit only the uniform patterns are tried; at or below it the mixed ones number 2^n
  // - 2, which is 254 for 8 resources.
  if (resource_count > MIXED_PATTERN_RESOURCE_LIMIT)
    return patterns;
  const std::uint64_t mask_end = (std::uint64_t{1} << resource_count) - 1;
  // Masks run from 1 to 2^n - 2, leaving out the all-tail mask 0 and the all-frontier mask 2^n -
  // 1; for two resources they give [11, 1] and [1, 11].
  for (std::uint64_t mask = 1; mask < mask_end; ++mask) {
    std::vector<std::uint64_t> pattern(resource_count);
    for (std::uint64_t position = 0; position < resource_count; ++position)
      pattern[position] = (mask >> position & 1) != 0 ? MIXED_FRONTIER_RULE : MIXED_TAIL_RULE;
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

// The anchor position of a rule in the resource's sequence, which holds at least one transfer.
std::uint64_t anchor_position(const EjectionChainSpec& spec, const CriticalResource& critical,
                              std::span<const std::uint64_t> sequence) {
  const std::uint64_t last = sequence.size() - 1;
  if (spec.anchor == EjectionAnchor::Tail)
    return last;
  // A frontier anchor is the first position holding a frontier transfer, and falls back to the
  // tail when the sequence holds none.
  for (std::uint64_t position = 0; position < sequence.size(); ++position) {
    if (critical.frontier_transfers.contains(sequence[position]))
      return position;
  }
  return last;
}

} // namespace

std::uint64_t endpoint_resource(std::uint16_t tile, BottleneckRole role) {
  // Each tile owns two adjacent resources, 2 * tile and 2 * tile + role; for tile 3 and a role
  // value of 1 that is resource 7, and endpoint_sequences allocates 2 * tile_count of them.
  const std::uint64_t doubled = tavix_platform::must_fit(
      tavix_platform::checked_mul<std::uint64_t>(tile, 2), "resource of tile {} overflows", tile);
  return tavix_platform::must_fit(
      tavix_platform::checked_add<std::uint64_t>(doubled, static_cast<std::uint64_t>(role)),
      "resource of tile {} overflows", tile);
}

std::vector<std::uint64_t> transfer_endpoint_resources(const PendingTransfer& transfer) {
  std::vector<std::uint64_t> resources;
  resources.reserve(transfer.destinations.size() + 1);
  // The source's send resource comes first, then one receive resource per destination, in
  // destination order.
  resources.push_back(endpoint_resource(transfer.source, BottleneckRole::Send));
  for (const TransferDestination& destination : transfer.destinations)
    resources.push_back(endpoint_resource(destination.tile, BottleneckRole::Receive));
  return resources;
}

EndpointSequences endpoint_sequences(std::span<const PendingTransfer> pending,
                                     std::uint16_t tile_count,
                                     std::span<const std::uint64_t> order) {
  EndpointSequences sequences(std::uint64_t{tile_count} * 2);
  // One pass over the order, so each resource's list is the order restricted to the transfers that
  // use it: for order [2, 0, 1] where 2 and 1 send from tile 0, tile 0's send resource holds [2,
  // 1].
  for (const std::uint64_t index : order) {
    TAVIX_INVARIANT(index < pending.size(), "ordered transfer {} outside {} transfers", index,
                    pending.size());
    for (const std::uint64_t resource : transfer_endpoint_resources(pending[index])) {
      TAVIX_INVARIANT(resource < sequences.size(), "transfer {} uses resource {} of {} tiles",
                      index, resource, tile_count);
      sequences[resource].push_back(index);
    }
  }
  return sequences;
}

std::vector<std::uint64_t>
rotate_endpoint_block(std::vector<std::uint64_t>& sequence, std::uint64_t block_start,
                      std::uint64_t block_length, EjectionDirection direction,
                      std::uint64_t distance, std::span<const std::uint64_t> rank,
                      std::span<std::int64_t> priority_delta,
                      std::span<std::uint32_t> priority_votes, std::set<std::uint64_t>& changed) {
  const std::uint64_t length = sequence.size();
  const auto block_end = tavix_platform::checked_add(block_start, block_length);
  // An empty block, an overflowing end, an end past the sequence or a zero distance moves nothing
  // and returns no jumped transfers.
  if (block_length == 0 || !block_end || *block_end > length || distance == 0)
    return {};
  // Later clamps the block to the end and Earlier saturates at 0: with six entries, a one-entry
  // block at 4 moved later by 3 lands at min(7, 5) = 5.
  const std::uint64_t new_start =
      direction == EjectionDirection::Later
          ? std::min(tavix_platform::saturating_add(block_start, distance), length - block_length)
          : tavix_platform::saturating_sub(block_start, distance);
  // A block already against the end it is pushed toward also moves nothing.
  if (new_start == block_start)
    return {};

  // The old sequence is kept to compare positions for votes and to read the jumped transfers from.
  const std::vector<std::uint64_t> old = sequence;
  const auto block_begin = sequence.begin() + static_cast<std::ptrdiff_t>(block_start);
  std::vector<std::uint64_t> block(block_begin,
                                   block_begin + static_cast<std::ptrdiff_t>(block_length));
  sequence.erase(block_begin, block_begin + static_cast<std::ptrdiff_t>(block_length));
  sequence.insert(sequence.begin() + static_cast<std::ptrdiff_t>(new_start), block.begin(),
                  block.end());

  // Every transfer that changed position votes for the rank of the one it displaced there.
  const std::uint64_t touched_end =
      std::min(std::max(block_start, new_start) + block_length, length);
  for (std::uint64_t position = std::min(block_start, new_start); position < touched_end;
       ++position) {
    const std::uint64_t before = old[position];
    const std::uint64_t after = sequence[position];
    if (before == after)
      continue;
    TAVIX_INVARIANT(after < rank.size() && before < rank.size() && after < priority_delta.size() &&
                        after < priority_votes.size(),
                    "rotated transfer {} or {} outside the {} ranks", before, after, rank.size());
    changed.insert(after);
    // With ranks a=0, b=1, c=2 in [a, b, c], moving c earlier by 2 gives [c, a, b], so c votes 0 -
    // 2 = -2, a votes 1 - 0 = +1 and b votes 2 - 1 = +1.
    const std::int64_t difference = tavix_platform::must_fit(
        tavix_platform::checked_sub(signed_rank(rank[before]), signed_rank(rank[after])),
        "rank difference of {} and {} overflows", before, after);
    priority_delta[after] = tavix_platform::saturating_add(priority_delta[after], difference);
    priority_votes[after] = tavix_platform::saturating_add<std::uint32_t>(priority_votes[after], 1);
  }

  // Later returns the old entries between the block's old end and its new end, Earlier those from
  // the new start up to the old start; in the example above that is [a, b].
  if (direction == EjectionDirection::Later)
    return {old.begin() + static_cast<std::ptrdiff_t>(block_start + block_length),
            old.begin() + static_cast<std::ptrdiff_t>(new_start + block_length)};
  return {old.begin() + static_cast<std::ptrdiff_t>(new_start),
          old.begin() + static_cast<std::ptrdiff_t>(block_start)};
}

std::uint64_t
propagate_ejection_links(std::span<const PendingTransfer> pending, EndpointSequences& sequences,
                         std::span<const std::uint64_t> rank,
                         std::span<std::int64_t> priority_delta,
                         std::span<std::uint32_t> priority_votes, std::set<std::uint64_t>& changed,
                         std::set<std::uint64_t>& changed_resources,
                         std::deque<EjectionLink>& queue, std::uint64_t maximum_moves) {
  // Breadth-first: each link moves its transfer alone by the link's distance on every resource it
  // uses except the one it came from, and transfers jumped there get links one level deeper, in
  // the opposite direction, with half the distance.
  std::uint64_t propagated_moves = 0;
  // Within one call a transfer moves at most once per resource and direction, which bounds the
  // moves a call can make even without maximum_moves.
  std::set<std::tuple<std::uint64_t, std::uint64_t, EjectionDirection>> seen_links;
  while (!queue.empty()) {
    const EjectionLink link = queue.front();
    queue.pop_front();
    // Over-deep links and links that arrive after the cap are popped and dropped, so the queue is
    // empty on return.
    if (link.depth > link.propagation_depth || propagated_moves >= maximum_moves)
      continue;
    TAVIX_INVARIANT(link.index < pending.size(), "linked transfer {} outside {} transfers",
                    link.index, pending.size());
    for (const std::uint64_t resource : transfer_endpoint_resources(pending[link.index])) {
      if (resource == link.origin_resource)
        continue;
      if (!seen_links.emplace(link.index, resource, link.direction).second)
        continue;
      TAVIX_INVARIANT(resource < sequences.size(), "resource {} outside {} sequences", resource,
                      sequences.size());
      std::vector<std::uint64_t>& sequence = sequences[resource];
      const auto found = std::ranges::find(sequence, link.index);
      if (found == sequence.end())
        continue;
      const auto position = static_cast<std::uint64_t>(found - sequence.begin());
      const std::vector<std::uint64_t> jumped =
          rotate_endpoint_block(sequence, position, 1, link.direction, link.distance, rank,
                                priority_delta, priority_votes, changed);
      if (jumped.empty())
        continue;
      count_chain_event(propagated_moves, "propagated moves");
      changed_resources.insert(resource);
      const std::uint64_t depth = tavix_platform::must_fit(
          tavix_platform::checked_add<std::uint64_t>(link.depth, 1), "propagation depth overflows");
      for (const std::uint64_t index : jumped)
        queue.push_back(EjectionLink{.index = index,
                                     .origin_resource = resource,
                                     .direction = opposite(link.direction),
                                     .distance = halved_distance(link.distance),
                                     .depth = depth,
                                     .propagation_depth = link.propagation_depth});
      // Reaching the cap stops this link's remaining resources; the outer loop then only drains
      // the queue.
      if (propagated_moves >= maximum_moves)
        break;
    }
  }
  return propagated_moves;
}

std::vector<EjectionChainCandidate>
critical_block_ejection_chain_orders(std::span<const PendingTransfer> pending,
                                     std::uint16_t tile_count,
                                     const MaterializedSchedule& incumbent) {
  // With fewer than two transfers nothing can be reordered.
  if (pending.size() < 2)
    return {};
  const std::vector<std::uint64_t> rank = order_ranks(incumbent.order, pending.size());
  const EndpointSequences base_sequences = endpoint_sequences(pending, tile_count, incumbent.order);
  const std::vector<CriticalResource> critical =
      critical_resources(tile_count, incumbent, base_sequences);
  if (critical.empty())
    return {};
  // The hazard edges that every rebuilt order keeps, with or without the resource arcs.
  const HazardEdges semantic_edges = memory_dependencies(pending, tile_count);

  std::vector<EjectionChainCandidate> candidates;
  // Fingerprints of the orders already emitted; a later pattern that reaches the same order is
  // dropped.
  std::set<std::uint64_t> fingerprints;
  for (std::vector<std::uint64_t>& pattern : ejection_patterns(critical.size())) {
    // Every pattern starts again from the incumbent's sequences.
    ChainMoves moves(base_sequences, pending.size());
    std::uint64_t initiating_moves = 0;
    for (std::uint64_t position = 0; position < critical.size(); ++position) {
      const CriticalResource& resource = critical[position];
      const EjectionChainSpec& spec = EJECTION_CHAIN_SPECS[pattern[position]];
      const std::uint64_t anchor =
          anchor_position(spec, resource, moves.sequences[resource.resource]);
      // The anchor minus the rule's offset, saturating at 0, is the block's last position, and the
      // length is clipped to fit before it: anchor 5, offset 2, length 4 give the block 0 to 3;
      // anchor 1, offset 2 give a single entry at 0.
      const std::uint64_t from = tavix_platform::saturating_sub(anchor, spec.anchor_offset);
      const std::uint64_t block_length = std::min(spec.block_length, from + 1);
      if (moves.initiate(resource.resource, from + 1 - block_length, block_length, spec.direction,
                         spec.distance, spec.propagation_depth, rank))
        count_chain_event(initiating_moves, "initiating moves");
    }
    // A pattern stands only when it moves every critical resource.
    if (initiating_moves < critical.size())
      continue;
    const std::uint64_t propagated_moves = moves.propagate(pending, rank);
    std::optional<ChainMoves::Rebuilt> rebuilt = moves.rebuild(semantic_edges, rank);
    // Dropped when no order survives, when it equals the incumbent, or when an earlier pattern
    // gave the same fingerprint.
    if (!rebuilt || rebuilt->order == incumbent.order ||
        !fingerprints.insert(order_fingerprint(rebuilt->order)).second)
      continue;
    const std::uint64_t difference = first_difference(rebuilt->order, incumbent.order);
    candidates.push_back(
        EjectionChainCandidate{.order = std::move(rebuilt->order),
                               .pattern = std::move(pattern),
                               .initiating_moves = initiating_moves,
                               .propagated_moves = propagated_moves,
                               .changed_transfers = moves.changed.size(),
                               .changed_resources = moves.changed_resources.size(),
                               .relaxed_resource_arcs = rebuilt->relaxed_resource_arcs,
                               .first_difference = difference});
  }
  return candidates;
}

std::optional<EjectionChainCandidate>
compound_terminal_ejection_order(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                                 const MaterializedSchedule& incumbent, std::uint64_t passes) {
  // Each pass edits the order the previous pass produced; nothing happens with fewer than two
  // transfers or zero passes.
  if (pending.size() < 2 || passes == 0)
    return std::nullopt;
  const HazardEdges semantic_edges = memory_dependencies(pending, tile_count);
  const EndpointSequences initial_sequences =
      endpoint_sequences(pending, tile_count, incumbent.order);

  // Every tile's critical-role resource that holds more than one transfer, latest tiles first.
  struct RankedResource {
    std::uint32_t cycles = 0;
    std::uint16_t tile = 0;
    std::uint64_t resource = 0;
  };
  std::vector<RankedResource> ranked;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    const std::uint64_t resource = endpoint_resource(tile, critical_role(incumbent, tile));
    if (initial_sequences[resource].size() > 1)
      ranked.push_back({tile_cycles(incumbent, tile), tile, resource});
  }
  // Highest cycle count first, ties by lower tile index, so tiles with equal cycles sit next to
  // each other.
  std::ranges::sort(ranked, [](const RankedResource& left, const RankedResource& right) {
    if (left.cycles != right.cycles)
      return left.cycles > right.cycles;
    return left.tile < right.tile;
  });
  struct FrontierLevel {
    std::uint32_t cycles = 0;
    std::vector<std::uint64_t> resources;
  };
  std::vector<FrontierLevel> levels;
  for (const RankedResource& entry : ranked) {
    // One level per distinct cycle count, in descending order: cycles 100, 100, 90 give a level of
    // two resources at 100 and one of a single resource at 90.
    if (levels.empty() || levels.back().cycles != entry.cycles)
      levels.push_back(FrontierLevel{entry.cycles, {}});
    TAVIX_INVARIANT(!levels.empty(), "frontier level was just inserted");
    levels.back().resources.push_back(entry.resource);
  }

  // The only rule a compound pass uses: the tail transfer one place earlier.
  const EjectionChainSpec& rule = EJECTION_CHAIN_SPECS[0];
  std::vector<std::uint64_t> order = incumbent.order;
  std::uint64_t initiating_moves = 0;
  std::uint64_t propagated_moves = 0;
  std::uint64_t completed_passes = 0;
  bool relaxed_resource_arcs = false;
  std::set<std::uint64_t> all_changed;
  std::set<std::uint64_t> all_changed_resources;
  // The levels stay those of the incumbent, so pass p always looks at level p.
  for (std::uint64_t pass = 0; pass < passes && pass < levels.size(); ++pass) {
    const FrontierLevel& level = levels[pass];
    // The min keeps the slack from wrapping if a level exceeds the horizon; horizon 200 and level
    // 160 leave 40 > 32, so that level is skipped, as are empty levels and levels with more than
    // two resources.
    if (incumbent.horizon - std::min(incumbent.horizon, level.cycles) >
            COMPOUND_LEVEL_SLACK_CYCLES ||
        level.resources.empty() || level.resources.size() > 2)
      continue;
    // Ranks and sequences come from the current order, since earlier passes may have changed it.
    const std::vector<std::uint64_t> rank = order_ranks(order, pending.size());
    ChainMoves moves(endpoint_sequences(pending, tile_count, order), pending.size());
    for (const std::uint64_t resource : level.resources) {
      const std::uint64_t length = moves.sequences[resource].size();
      if (length < 2)
        continue;
      // The block starts at the last transfer of the resource's sequence.
      if (moves.initiate(resource, length - 1, rule.block_length, rule.direction, rule.distance,
                         rule.propagation_depth, rank))
        count_chain_event(initiating_moves, "initiating moves");
    }
    propagated_moves = tavix_platform::must_fit(
        tavix_platform::checked_add(propagated_moves, moves.propagate(pending, rank)),
        "propagated moves overflow");
    // A pass that moved nothing leaves the order as it is and does not count as completed.
    if (moves.changed.empty())
      continue;
    all_changed.insert(moves.changed.begin(), moves.changed.end());
    all_changed_resources.insert(moves.changed_resources.begin(), moves.changed_resources.end());
    std::optional<ChainMoves::Rebuilt> rebuilt = moves.rebuild(semantic_edges, rank);
    // One failed rebuild abandons the whole compound move, earlier passes included.
    if (!rebuilt)
      return std::nullopt;
    relaxed_resource_arcs = relaxed_resource_arcs || rebuilt->relaxed_resource_arcs;
    order = std::move(rebuilt->order);
    count_chain_event(completed_passes, "completed passes");
  }

  // None when no pass made an initiating move or the passes together returned the incumbent order.
  if (initiating_moves == 0 || order == incumbent.order)
    return std::nullopt;
  const std::uint64_t difference = first_difference(order, incumbent.order);
  // For this generator the pattern field holds the number of completed passes.
  return EjectionChainCandidate{.order = std::move(order),
                                .pattern = {completed_passes},
                                .initiating_moves = initiating_moves,
                                .propagated_moves = propagated_moves,
                                .changed_transfers = all_changed.size(),
                                .changed_resources = all_changed_resources.size(),
                                .relaxed_resource_arcs = relaxed_resource_arcs,
                                .first_difference = difference};
}

std::uint64_t order_fingerprint(std::span<const std::uint64_t> order) {
  // Per index, xor then multiply with wraparound modulo 2^64, so the result depends on the order
  // as well as the content; an empty order yields the starting constant.
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const std::uint64_t index : order)
    hash = (hash ^ index) * 0x100000001b3;
  return hash;
}

} // namespace tavix_codegen::exchange
