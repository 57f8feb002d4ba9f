// The shifting-bottleneck search and its integer program. Heads and tails come from the
// disjunctive graph in which only the bottleneck endpoint is left unsequenced, so the program
// sees what every other endpoint's frozen order costs each transfer before and after it.
#include "tavix_codegen/exchange/search/shifting_bottleneck.hpp"

#include <algorithm>
#include <compare>
#include <limits>
#include <utility>

#include "exchange/search/order_search_support.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"
#include "tavix_codegen/exchange/search/topological_order.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"
#include "tavix_platform/solver/milp.hpp"

namespace tavix_codegen::exchange {

namespace {

// Ancestor sets are bitsets with 64 bottleneck positions packed into each uint64 word.
constexpr std::uint64_t ANCESTOR_WORD_BITS = 64;
// The program's horizon bound is cast to int32, so it is clamped to the largest int32.
constexpr std::uint64_t MAX_HORIZON_BOUND = std::numeric_limits<std::int32_t>::max();

// At least one cycle, so that every transfer occupies its endpoint.
std::uint32_t busy_cycles(std::uint32_t start, std::uint32_t end) {
  // saturating_sub gives 0 when end <= start, and the max lifts that to 1. For example, start 10
  // and end 10 give 1, while start 10 and end 14 give 4.
  return std::max<std::uint32_t>(tavix_platform::saturating_sub(end, start), 1);
}

// For the Send role, a transfer uses the tile when the tile is its source. For the Receive role,
// it uses the tile when any of its destinations is that tile.
bool uses_endpoint(const PendingTransfer& transfer, std::uint16_t tile, BottleneckRole role) {
  if (role == BottleneckRole::Send)
    return transfer.source == tile;
  return std::ranges::any_of(transfer.destinations, [&](const TransferDestination& destination) {
    return destination.tile == tile;
  });
}

// The hazard edges plus the incumbent's sequence on every endpoint but the bottleneck's.
HazardEdges frozen_sequence_edges(std::span<const PendingTransfer> pending,
                                  std::uint16_t tile_count, std::span<const std::uint64_t> order,
                                  const HazardEdges& hazards, std::uint16_t tile,
                                  BottleneckRole role) {
  HazardEdges edges = hazards;
  // These hold the last transfer seen on each tile's send side and receive side. Each transfer
  // therefore gets one edge from its predecessor on that endpoint, which forms a chain rather than
  // edges between every pair.
  std::vector<std::optional<std::uint64_t>> last_send(tile_count);
  std::vector<std::optional<std::uint64_t>> last_receive(tile_count);
  for (const std::uint64_t index : order) {
    const PendingTransfer& transfer = pending[index];
    TAVIX_INVARIANT(transfer.source < tile_count, "source tile {} outside {} tiles",
                    transfer.source, tile_count);
    // Sends from the bottleneck tile add no chain edge, so their relative order is left to the
    // program.
    if (!(role == BottleneckRole::Send && transfer.source == tile)) {
      if (const auto previous = last_send[transfer.source])
        edges.emplace(*previous, index);
      last_send[transfer.source] = index;
    }
    for (const TransferDestination& destination : transfer.destinations) {
      TAVIX_INVARIANT(destination.tile < tile_count, "destination tile {} outside {} tiles",
                      destination.tile, tile_count);
      // Only the bottleneck destination is skipped; the transfer's other destinations still join
      // their tiles' receive chains.
      if (role == BottleneckRole::Receive && destination.tile == tile)
        continue;
      if (const auto previous = last_receive[destination.tile])
        edges.emplace(*previous, index);
      last_receive[destination.tile] = index;
    }
  }
  // Example: incumbent order [4, 1, 7], all sent from tile 2, with a receive bottleneck elsewhere.
  // This adds the edges (4, 1) and (1, 7).
  return edges;
}

// The highest-numbered tile not excluded that ends at the incumbent horizon.
std::optional<std::uint16_t> highest_critical_tile(const MaterializedSchedule& incumbent,
                                                   std::uint16_t tile_count,
                                                   std::span<const bool> excluded_tiles) {
  // Counting down makes the first match the highest-numbered tile. The test tile-- > 0 runs before
  // the decrement, so tile 0 is visited and the unsigned index never wraps.
  for (std::uint16_t tile = tile_count; tile-- > 0;) {
    if (!excluded_tiles[tile] && tile_cycles(incumbent, tile) == incumbent.horizon)
      return tile;
  }
  return std::nullopt;
}

// Per transfer, its incumbent span; 1 for a transfer the incumbent has not timed.
std::vector<std::uint32_t> incumbent_durations(const MaterializedSchedule& incumbent,
                                               std::uint64_t transfer_count) {
  std::vector<std::uint32_t> durations(transfer_count, 1);
  // Transfers beyond the incumbent's timings, or left untimed, keep the default of 1.
  for (std::uint64_t index = 0; index < transfer_count && index < incumbent.timings.size();
       ++index) {
    if (const std::optional<MaterializedTiming>& timing = incumbent.timings[index])
      durations[index] = busy_cycles(timing->start, timing->end);
  }
  return durations;
}

// Per transfer, its span on the bottleneck endpoint; 1 for a transfer without one.
std::vector<std::uint32_t> role_durations(const MaterializedSchedule& incumbent, std::uint16_t tile,
                                          BottleneckRole role, std::uint64_t transfer_count) {
  TAVIX_INVARIANT(tile < incumbent.activities.size(), "tile {} outside {} activity lists", tile,
                  incumbent.activities.size());
  std::vector<std::uint32_t> durations(transfer_count, 1);
  for (const ExchangeActivity& activity : incumbent.activities[tile]) {
    // Only activities of the role's kind count, and activity transfer indices outside the range
    // are ignored.
    if (activity.kind == activity_kind(role) && activity.transfer < transfer_count)
      durations[activity.transfer] = busy_cycles(activity.start_cycle, activity.end_cycle);
  }
  return durations;
}

// The earliest release every transfer's predecessors allow.
std::vector<std::uint64_t> transfer_heads(const DisjunctiveGraph& graph,
                                          std::span<const std::uint32_t> durations) {
  std::vector<std::uint64_t> releases(durations.size(), 0);
  // Walking in topological order finishes every predecessor's release before it feeds its
  // dependents. Each release is the largest predecessor release plus duration. Example: A has
  // release 0 and duration 3, and B follows A with duration 2, so B's release is 3. A C that
  // follows both then gets 5.
  for (const std::uint64_t index : graph.topological) {
    // The sum is checked, and must_fit handles an overflow with the given message.
    const std::uint64_t completion = tavix_platform::must_fit(
        tavix_platform::checked_add<std::uint64_t>(releases[index], durations[index]),
        "release overflows u64");
    for (const std::uint64_t dependent : graph.dependents[index])
      releases[dependent] = std::max(releases[dependent], completion);
  }
  return releases;
}

// The longest path that still follows each transfer once it ends.
std::vector<std::uint64_t> transfer_tails(const DisjunctiveGraph& graph,
                                          std::span<const std::uint32_t> durations) {
  std::vector<std::uint64_t> tails(durations.size(), 0);
  // The reverse topological walk finishes every dependent's tail before its predecessors read it.
  // A tail excludes the node's own duration. Example: A precedes only B, where B has duration 2
  // and tail 4, so A's tail is 6.
  for (auto node = graph.topological.rbegin(); node != graph.topological.rend(); ++node) {
    for (const std::uint64_t dependent : graph.dependents[*node])
      tails[*node] = std::max(tails[*node],
                              tavix_platform::must_fit(tavix_platform::checked_add<std::uint64_t>(
                                                           durations[dependent], tails[dependent]),
                                                       "tail overflows u64"));
  }
  return tails;
}

// Per transfer, the bottleneck positions of its transitive predecessors, 64 to a word.
std::vector<std::vector<std::uint64_t>>
bottleneck_ancestors(const DisjunctiveGraph& graph,
                     std::span<const std::optional<std::uint64_t>> bottleneck_position,
                     std::uint64_t bottleneck_size) {
  // This rounds up. For example, 65 bottleneck positions need 2 words.
  const std::uint64_t words = (bottleneck_size + ANCESTOR_WORD_BITS - 1) / ANCESTOR_WORD_BITS;
  std::vector<std::vector<std::uint64_t>> ancestors(bottleneck_position.size(),
                                                    std::vector<std::uint64_t>(words, 0));
  // The topological order makes each predecessor's set complete before it is merged into its
  // dependents.
  for (const std::uint64_t index : graph.topological) {
    for (const std::uint64_t predecessor : graph.predecessors[index]) {
      // A predecessor on the bottleneck sets its own bit. Its ancestors are then ORed in, which
      // gives the transitive closure restricted to bottleneck positions.
      if (const std::optional<std::uint64_t> position = bottleneck_position[predecessor])
        ancestors[index][*position / ANCESTOR_WORD_BITS] |= std::uint64_t{1}
                                                            << (*position % ANCESTOR_WORD_BITS);
      for (std::uint64_t word = 0; word < words; ++word)
        ancestors[index][word] |= ancestors[predecessor][word];
    }
  }
  return ancestors;
}

// Reads bit position % 64 of word position / 64. For example, position 70 is bit 6 of word 1.
bool is_ancestor(std::uint64_t ancestor_position, std::span<const std::uint64_t> ancestors) {
  const std::uint64_t word = ancestor_position / ANCESTOR_WORD_BITS;
  TAVIX_INVARIANT(word < ancestors.size(), "bottleneck position {} beyond {} ancestor words",
                  ancestor_position, ancestors.size());
  return ((ancestors[word] >> (ancestor_position % ANCESTOR_WORD_BITS)) & 1) != 0;
}

} // namespace

// Builds predecessor and dependent lists from the edges, plus an index-ordered topological order.
// When priority_topological_order returns nothing, no graph is returned.
std::optional<DisjunctiveGraph> disjunctive_graph(std::uint64_t node_count,
                                                  const HazardEdges& edges) {
  DisjunctiveGraph graph{.predecessors = std::vector<std::vector<std::uint64_t>>(node_count),
                         .dependents = std::vector<std::vector<std::uint64_t>>(node_count),
                         .topological = {}};
  for (const auto& [before, after] : edges) {
    TAVIX_INVARIANT(before < node_count && after < node_count, "edge ({}, {}) outside {} nodes",
                    before, after, node_count);
    graph.predecessors[after].push_back(before);
    graph.dependents[before].push_back(after);
  }
  // Equal priorities and ranks leave the index to decide: the smallest ready node goes first.
  const std::vector<std::int64_t> priorities(node_count, 0);
  const std::vector<std::uint64_t> ranks(node_count, 0);
  std::optional<std::vector<std::uint64_t>> topological =
      priority_topological_order(node_count, edges, priorities, ranks);
  if (!topological)
    return std::nullopt;
  graph.topological = std::move(*topological);
  return graph;
}

// Sequences the core transfers on the bottleneck endpoint with a mixed-integer program that
// minimizes the makespan. It returns the core sorted by solved start time, or nullopt when some
// pair lacks a bottleneck position or the solver returns no solution.
std::optional<std::vector<std::uint64_t>>
solve_bottleneck_core(std::span<const std::uint64_t> core,
                      std::span<const std::optional<std::uint64_t>> bottleneck_position,
                      std::span<const std::vector<std::uint64_t>> bottleneck_ancestors,
                      std::span<const std::uint64_t> releases, std::span<const std::uint64_t> tails,
                      std::span<const std::uint32_t> durations, std::uint64_t prefix_release,
                      std::uint64_t suffix_tail, std::span<const std::uint64_t> incumbent_rank,
                      double solve_seconds) {
  for (const std::uint64_t transfer : core) {
    TAVIX_INVARIANT(transfer < bottleneck_position.size() &&
                        transfer < bottleneck_ancestors.size() && transfer < releases.size() &&
                        transfer < tails.size() && transfer < durations.size() &&
                        transfer < incumbent_rank.size(),
                    "core transfer {} outside the per-transfer slices", transfer);
  }
  using tavix_platform::saturating_add;
  // The bound is the largest single release + duration + tail, plus the core's total duration,
  // prefix_release and suffix_tail. It serves both as the variables' upper bound and as big M.
  // Example: (release, duration, tail) of (2, 3, 1) and (0, 4, 5), prefix 5 and suffix 0 give 9 +
  // 7 + 5 = 21.
  std::uint64_t longest_path = 0;
  std::uint64_t total_duration = 0;
  for (const std::uint64_t transfer : core) {
    longest_path = std::max(
        longest_path,
        saturating_add(saturating_add<std::uint64_t>(releases[transfer], durations[transfer]),
                       tails[transfer]));
    total_duration = saturating_add<std::uint64_t>(total_duration, durations[transfer]);
  }
  const std::uint64_t bound = saturating_add(
      saturating_add(saturating_add(longest_path, total_duration), prefix_release), suffix_tail);
  // The clamp keeps the bound at least 1 and within int32.
  const auto horizon_bound =
      static_cast<std::int32_t>(std::clamp<std::uint64_t>(bound, 1, MAX_HORIZON_BOUND));
  const auto big_m = static_cast<double>(horizon_bound);

  // Whether core[left] must precede core[right]; none when either lacks a bottleneck position.
  auto precedes = [&](std::uint64_t left, std::uint64_t right) -> std::optional<bool> {
    const std::optional<std::uint64_t> position = bottleneck_position[core[left]];
    // The check covers both transfers of the pair, because a later position without a bit cannot
    // be tested.
    if (!position || !bottleneck_position[core[right]])
      return std::nullopt;
    return is_ancestor(*position, bottleneck_ancestors[core[right]]);
  };

  tavix_platform::MilpModel model;
  std::vector<tavix_platform::MilpVariable> starts;
  for (std::uint64_t position = 0; position < core.size(); ++position)
    starts.push_back(model.add_integer(0.0, big_m));
  const tavix_platform::MilpVariable makespan = model.add_integer(0.0, big_m);

  // Every pair of positions, left < right: an ancestry fixes its order, otherwise a 0-1
  // variable that is 1 when left goes first.
  struct CorePair {
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    // These flags are set when ancestry already forces that order, so no decision variable is
    // needed.
    bool left_first = false;
    bool right_first = false;
    std::optional<tavix_platform::MilpVariable> left_first_variable;
  };
  std::vector<CorePair> pairs;
  for (std::uint64_t left = 0; left < core.size(); ++left) {
    for (std::uint64_t right = left + 1; right < core.size(); ++right) {
      const std::optional<bool> forward = precedes(left, right);
      const std::optional<bool> backward = precedes(right, left);
      // A single pair without ancestry information abandons the whole solve.
      if (!forward || !backward)
        return std::nullopt;
      CorePair pair{.left = left,
                    .right = right,
                    .left_first = *forward,
                    .right_first = *backward,
                    .left_first_variable = std::nullopt};
      // Only pairs that ancestry leaves unordered get a binary variable.
      if (!*forward && !*backward)
        pair.left_first_variable = model.add_binary();
      pairs.push_back(pair);
    }
  }

  model.minimize(makespan);
  // The solve is limited to solve_seconds.
  model.set_time_limit(solve_seconds);
  auto duration_of = [&](std::uint64_t position) {
    return static_cast<double>(durations[core[position]]);
  };
  for (std::uint64_t position = 0; position < core.size(); ++position) {
    const std::uint64_t transfer = core[position];
    // A core transfer cannot start before its own head. It also cannot start before
    // prefix_release, because the endpoint is busy with the prefix until then.
    model.add_constraint(starts[position] >=
                         static_cast<double>(std::max(releases[transfer], prefix_release)));
    // The makespan covers each transfer's end on the endpoint plus the longer of its own tail and
    // the suffix tail.
    model.add_constraint(makespan >=
                         starts[position] + duration_of(position) +
                             static_cast<double>(std::max(tails[transfer], suffix_tail)));
  }
  for (const CorePair& pair : pairs) {
    // left_first is tested first, so at most one fixed constraint is added per pair.
    if (pair.left_first)
      model.add_constraint(starts[pair.right] >= starts[pair.left] + duration_of(pair.left));
    else if (pair.right_first)
      model.add_constraint(starts[pair.left] >= starts[pair.right] + duration_of(pair.right));
  }
  for (const CorePair& pair : pairs) {
    if (!pair.left_first_variable)
      continue;
    const tavix_platform::MilpVariable left_first = *pair.left_first_variable;
    // When left_first is 1, this forces right to start after left ends, while big_m relaxes the
    // second constraint. When it is 0, the roles swap.
    model.add_constraint(starts[pair.right] - starts[pair.left] + big_m * (1.0 - left_first) >=
                         duration_of(pair.left));
    model.add_constraint(starts[pair.left] - starts[pair.right] + big_m * left_first >=
                         duration_of(pair.right));
  }

  const std::optional<tavix_platform::MilpSolution> solution = model.solve();
  // No solution from the solver means no proposal.
  if (!solution)
    return std::nullopt;
  std::vector<std::uint64_t> positions(core.size());
  for (std::uint64_t position = 0; position < core.size(); ++position)
    positions[position] = position;
  // Positions are sorted by solved start. std::strong_order gives doubles a total order, and equal
  // starts fall back to the incumbent's rank, so ties keep the incumbent sequence.
  std::ranges::sort(positions, [&](std::uint64_t left, std::uint64_t right) {
    const std::strong_ordering by_start =
        std::strong_order(solution->value(starts[left]), solution->value(starts[right]));
    if (by_start != 0)
      return by_start < 0;
    return incumbent_rank[core[left]] < incumbent_rank[core[right]];
  });
  std::vector<std::uint64_t> solved;
  solved.reserve(core.size());
  // Positions are mapped back to transfer indices.
  for (const std::uint64_t position : positions)
    solved.push_back(core[position]);
  return solved;
}

// Builds one proposal for the highest critical tile not excluded: it freezes every other
// endpoint's incumbent sequence, computes heads and tails, re-solves the last core of the
// bottleneck sequence and splices it back into the incumbent order.
std::optional<BottleneckProposal>
shifting_bottleneck_order(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                          const MaterializedSchedule& incumbent,
                          std::span<const bool> excluded_tiles, double solve_seconds) {
  TAVIX_INVARIANT(excluded_tiles.size() >= tile_count, "{} excluded-tile flags for {} tiles",
                  excluded_tiles.size(), tile_count);
  const std::uint64_t transfer_count = pending.size();
  // With fewer than two transfers there is nothing to reorder.
  if (transfer_count < 2)
    return std::nullopt;
  TAVIX_INVARIANT(incumbent.order.size() == transfer_count, "incumbent orders {} of {} transfers",
                  incumbent.order.size(), transfer_count);

  const std::optional<std::uint16_t> critical =
      highest_critical_tile(incumbent, tile_count, excluded_tiles);
  if (!critical)
    return std::nullopt;
  const std::uint16_t tile = *critical;
  // critical_role decides whether the tile's send side or its receive side is sequenced.
  const BottleneckRole role = critical_role(incumbent, tile);
  std::vector<std::uint64_t> bottleneck;
  // The bottleneck transfers are collected in incumbent order.
  for (const std::uint64_t index : incumbent.order) {
    if (uses_endpoint(pending[index], tile, role))
      bottleneck.push_back(index);
  }
  // Bottlenecks outside the allowed size range are not attempted.
  if (bottleneck.size() < MIN_BOTTLENECK_TRANSFERS || bottleneck.size() > MAX_BOTTLENECK_TRANSFERS)
    return std::nullopt;

  const HazardEdges hazards = memory_dependencies(pending, tile_count);
  const std::optional<DisjunctiveGraph> graph =
      disjunctive_graph(transfer_count, frozen_sequence_edges(pending, tile_count, incumbent.order,
                                                              hazards, tile, role));
  if (!graph)
    return std::nullopt;
  // Whole incumbent spans are used as durations for heads and tails. The endpoint-only spans are
  // used inside the program.
  const std::vector<std::uint32_t> durations = incumbent_durations(incumbent, transfer_count);
  const std::vector<std::uint64_t> releases = transfer_heads(*graph, durations);
  const std::vector<std::uint64_t> tails = transfer_tails(*graph, durations);

  std::vector<std::optional<std::uint64_t>> bottleneck_position(transfer_count);
  for (std::uint64_t position = 0; position < bottleneck.size(); ++position)
    bottleneck_position[bottleneck[position]] = position;
  const std::vector<std::vector<std::uint64_t>> ancestors =
      bottleneck_ancestors(*graph, bottleneck_position, bottleneck.size());
  const std::vector<std::uint32_t> on_endpoint =
      role_durations(incumbent, tile, role, transfer_count);
  // Incumbent ranks break ties between equal solved starts.
  const std::vector<std::uint64_t> incumbent_rank = order_ranks(incumbent.order, transfer_count);

  // The core is the last min(size, BOTTLENECK_CORE_SIZE) bottleneck transfers. For example, 40
  // transfers with a core size of 16 give core_start 24.
  const std::uint64_t core_start =
      bottleneck.size() - std::min<std::uint64_t>(bottleneck.size(), BOTTLENECK_CORE_SIZE);
  // The transfers before the core keep their sequence: run one after another, they end here.
  std::uint64_t prefix_release = 0;
  for (std::uint64_t position = 0; position < core_start; ++position) {
    const std::uint64_t index = bottleneck[position];
    // Each prefix transfer starts at the later of the previous end and its own head, then adds its
    // endpoint span. Example: heads 0 and 5 with spans 3 and 2 give 3, then max(3, 5) + 2 = 7.
    prefix_release = tavix_platform::saturating_add<std::uint64_t>(
        std::max(prefix_release, releases[index]), on_endpoint[index]);
  }
  const std::span<const std::uint64_t> core = std::span(bottleneck).subspan(core_start);
  // The core always ends the bottleneck sequence, so nothing follows it there.
  const std::optional<std::vector<std::uint64_t>> solved =
      solve_bottleneck_core(core, bottleneck_position, ancestors, releases, tails, on_endpoint,
                            prefix_release, 0, incumbent_rank, solve_seconds);
  // Without a solution, or when the solved order equals the current core, there is no proposal.
  if (!solved || std::ranges::equal(*solved, core))
    return std::nullopt;

  // The solved core overwrites the tail of the bottleneck sequence, and the prefix stays as it is.
  std::copy(solved->begin(), solved->end(),
            bottleneck.begin() + static_cast<std::ptrdiff_t>(core_start));
  std::vector<std::uint64_t> order = incumbent.order;
  std::uint64_t next = 0;
  // Bottleneck slots in the incumbent order are refilled in the new bottleneck sequence, and every
  // other transfer keeps its place. Example: [a, X, b, Y] with bottleneck [X, Y] solved as [Y, X]
  // gives [a, Y, b, X].
  for (std::uint64_t& index : order) {
    if (bottleneck_position[index])
      index = bottleneck[next++];
  }
  // The frozen sequences need not survive the splice, but the hazard edges must.
  const std::vector<std::uint64_t> rank = order_ranks(order, transfer_count);
  // Any hazard edge whose source no longer comes before its target rejects the proposal.
  for (const auto& [before, after] : hazards) {
    if (rank[before] >= rank[after])
      return std::nullopt;
  }
  // The tile is returned with the order so that the caller can mark it as tried.
  return BottleneckProposal{.tile = tile, .order = std::move(order)};
}

} // namespace tavix_codegen::exchange
