// An independent reference of the shifting-bottleneck search, written from its rules alone: the
// disjunctive graph, the integer program built variable by variable and constraint by
// constraint in the same order, the heads, tails and ancestry, the splice, and the driver's
// rounds. On random inputs the search and the driver must give exactly what the reference does.
#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "exchange/search/search_driver_state.hpp"
#include "order_search_support.hpp"
#include "support.hpp"
#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/matching_waves.hpp"
#include "tavix_codegen/exchange/scheduling/neighborhood_repair.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"
#include "tavix_codegen/exchange/search/shifting_bottleneck.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/render.hpp"
#include "tavix_platform/solver/milp.hpp"

namespace tavix_codegen::exchange {
namespace {

using namespace testing;

constexpr std::uint64_t ABSENT = std::numeric_limits<std::uint64_t>::max();

// Adds without wrapping: when left exceeds ABSENT - right the true sum would not fit, so ABSENT is
// returned instead. For example, saturating_add(ABSENT - 1, 5) gives ABSENT, while
// saturating_add(3, 5) gives 8.
std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right) {
  return left > ABSENT - right ? ABSENT : left + right;
}

// Builds predecessor and dependent lists from the edges, then runs Kahn's algorithm with a
// min-heap so that, among ready nodes, the smallest index always comes out first. This gives one
// deterministic topological order. Every edge must name nodes below node_count. A cycle makes the
// result nullopt.
std::optional<DisjunctiveGraph> reference_graph(std::uint64_t node_count,
                                                const HazardEdges& edges) {
  DisjunctiveGraph graph;
  graph.predecessors.resize(node_count);
  graph.dependents.resize(node_count);
  std::vector<std::uint64_t> indegree(node_count, 0);
  for (const auto& [before, after] : edges) {
    graph.predecessors[after].push_back(before);
    graph.dependents[before].push_back(after);
    ++indegree[after];
  }
  // std::greater turns the priority queue into a min-heap, so if nodes 2 and 0 are both ready, 0
  // is emitted first.
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> ready;
  for (std::uint64_t node = 0; node < node_count; ++node) {
    if (indegree[node] == 0)
      ready.push(node);
  }
  while (!ready.empty()) {
    const std::uint64_t node = ready.top();
    ready.pop();
    graph.topological.push_back(node);
    for (const std::uint64_t dependent : graph.dependents[node]) {
      // A dependent becomes ready only when its last remaining predecessor has been emitted.
      if (--indegree[dependent] == 0)
        ready.push(dependent);
    }
  }
  // Nodes on a cycle keep a nonzero indegree and are never emitted, so the order comes up short.
  if (graph.topological.size() != node_count)
    return std::nullopt;
  return graph;
}

// Reads bit position of the transfer's ancestor bitset, in word position / 64 at bit position %
// 64. For example, position 70 is word 1, bit 6. A position past the stored words reads as unset
// instead of indexing out of range.
bool has_ancestor_bit(std::span<const std::vector<std::uint64_t>> ancestors, std::uint64_t transfer,
                      std::uint64_t position) {
  const auto& words = ancestors[transfer];
  return position / 64 < words.size() && ((words[position / 64] >> (position % 64)) & 1U) != 0;
}

// Orders a core of bottleneck transfers with an integer program. It uses one start per transfer, a
// makespan, and one binary per pair that ancestry leaves unordered, and it minimizes the makespan.
// The result is the core sorted by solved start, with ties broken by rank. Variables and
// constraints are added in a fixed order. The result is nullopt when a core transfer has no
// bottleneck position or the solver gives no solution.
std::optional<std::vector<std::uint64_t>> reference_core(
    std::span<const std::uint64_t> core, std::span<const std::optional<std::uint64_t>> position,
    std::span<const std::vector<std::uint64_t>> ancestors, std::span<const std::uint64_t> releases,
    std::span<const std::uint64_t> tails, std::span<const std::uint32_t> durations,
    std::uint64_t prefix_release, std::uint64_t suffix_tail, std::span<const std::uint64_t> rank) {
  using tavix_platform::MilpModel;
  using tavix_platform::MilpVariable;
  const std::uint64_t m = core.size();
  // The bound is the largest head + duration + tail in the core, plus the sum of core durations,
  // plus prefix_release and suffix_tail, all saturating. For example, a longest of 10, durations 3
  // and 5 and a prefix of 2 give 20.
  std::uint64_t longest = 0;
  std::uint64_t duration_sum = 0;
  for (const std::uint64_t transfer : core) {
    longest =
        std::max(longest, saturating_add(saturating_add(releases[transfer], durations[transfer]),
                                         tails[transfer]));
    duration_sum = saturating_add(duration_sum, durations[transfer]);
  }
  std::uint64_t bound = saturating_add(
      saturating_add(saturating_add(longest, duration_sum), prefix_release), suffix_tail);
  // The bound is clamped into [1, 2147483647] so the int32 cast below is exact and no variable
  // gets a zero upper bound. It serves both as each variable's upper bound and as the big-M.
  bound = std::clamp<std::uint64_t>(bound, 1, 2147483647);
  const double big_m = static_cast<double>(static_cast<std::int32_t>(bound));

  MilpModel model;
  std::vector<MilpVariable> starts;
  for (std::uint64_t p = 0; p < m; ++p)
    starts.push_back(model.add_integer(0.0, big_m));
  const MilpVariable makespan = model.add_integer(0.0, big_m);

  // True when core[earlier]'s bottleneck slot is set in core[later]'s ancestor bits, meaning
  // core[earlier] must precede core[later]. It dereferences position, so it is only called after
  // the check below.
  auto ancestor = [&](std::uint64_t earlier, std::uint64_t later) {
    return has_ancestor_bit(ancestors, core[later], *position[core[earlier]]);
  };
  struct Order {
    std::uint64_t left;
    std::uint64_t right;
    MilpVariable variable;
  };
  std::vector<Order> orders;
  for (std::uint64_t left = 0; left < m; ++left) {
    for (std::uint64_t right = left + 1; right < m; ++right) {
      // This check runs before ancestor dereferences position. Any core transfer outside the
      // bottleneck makes the whole program refused.
      if (!position[core[left]] || !position[core[right]])
        return std::nullopt;
      // A pair already fixed by ancestry gets no binary. Instead it gets a plain precedence
      // constraint further down.
      if (ancestor(left, right) || ancestor(right, left))
        continue;
      orders.push_back(Order{left, right, model.add_binary()});
    }
  }
  model.minimize(makespan);
  model.set_time_limit(testing::UNREACHED_SOLVE_SECONDS);
  // Each start is held at or after both its own head and prefix_release. The makespan must cover
  // start + duration + the larger of the transfer's tail and suffix_tail.
  for (std::uint64_t p = 0; p < m; ++p) {
    const std::uint64_t transfer = core[p];
    model.add_constraint(starts[p] >=
                         static_cast<double>(std::max(releases[transfer], prefix_release)));
    model.add_constraint(makespan >=
                         starts[p] + static_cast<double>(durations[transfer]) +
                             static_cast<double>(std::max(tails[transfer], suffix_tail)));
  }
  for (std::uint64_t left = 0; left < m; ++left) {
    for (std::uint64_t right = left + 1; right < m; ++right) {
      // An ancestor pair is forced into its one allowed order, so the earlier transfer must finish
      // before the later one starts.
      if (ancestor(left, right))
        model.add_constraint(starts[right] >=
                             starts[left] + static_cast<double>(durations[core[left]]));
      else if (ancestor(right, left))
        model.add_constraint(starts[left] >=
                             starts[right] + static_cast<double>(durations[core[right]]));
    }
  }
  // A binary of 1 means left runs first: the first constraint then requires starts[right] -
  // starts[left] >= duration of left, and big_m relaxes the second. A binary of 0 swaps the roles.
  // For example, with durations 4 and 6 and a binary of 1, right starts at least 4 after left.
  for (const Order& order : orders) {
    model.add_constraint(starts[order.right] - starts[order.left] +
                             big_m * (1.0 - order.variable) >=
                         static_cast<double>(durations[core[order.left]]));
    model.add_constraint(starts[order.left] - starts[order.right] + big_m * order.variable >=
                         static_cast<double>(durations[core[order.right]]));
  }
  const auto solution = model.solve();
  if (!solution)
    return std::nullopt;
  std::vector<std::uint64_t> slots(m);
  for (std::uint64_t p = 0; p < m; ++p)
    slots[p] = p;
  // Slots are sorted by solved start, using std::strong_order so that double comparisons form a
  // total order. Equal starts fall back to rank, and stable_sort keeps the core's own order when
  // the ranks also tie. For example, starts 5, 0, 5 with ranks 9, 1, 3 give slots 1, 2, 0.
  std::stable_sort(slots.begin(), slots.end(), [&](std::uint64_t a, std::uint64_t b) {
    const double start_a = solution->value(starts[a]);
    const double start_b = solution->value(starts[b]);
    if (const auto order = std::strong_order(start_a, start_b); order != 0)
      return order < 0;
    return rank[core[a]] < rank[core[b]];
  });
  std::vector<std::uint64_t> result;
  for (const std::uint64_t p : slots)
    result.push_back(core[p]);
  return result;
}

// Length of a cycle span, never below 1. For example, 10 to 14 gives 4, and an end at or before
// the start gives 1.
std::uint32_t span_length(std::uint32_t start, std::uint32_t end) {
  return std::max<std::uint32_t>(end > start ? end - start : 0, 1);
}

// Picks a critical tile, takes the incumbent's transfers on that tile in one role as the
// bottleneck, and chains every other tile side in incumbent order. It derives heads, tails and
// bottleneck ancestry, and re-solves the last at most eight bottleneck transfers. The result is
// spliced back into the incumbent order. The proposal is refused if the core is unchanged or any
// memory hazard would be reversed.
std::optional<BottleneckProposal> reference_search(std::span<const PendingTransfer> pending,
                                                   std::uint16_t tile_count,
                                                   const MaterializedSchedule& incumbent,
                                                   std::span<const bool> excluded) {
  const std::uint64_t n = pending.size();
  if (n < 2)
    return std::nullopt;
  std::optional<std::uint16_t> critical;
  // A tile is critical when it is not excluded and its event cycles (0 when absent) equal the
  // horizon. The loop keeps the last such tile, which is the highest index.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    const auto cycles = incumbent.builder.tile_event_cycles(tile);
    if (!excluded[tile] && (cycles ? *cycles : 0) == incumbent.horizon)
      critical = tile;
  }
  if (!critical)
    return std::nullopt;
  const std::uint16_t tile = *critical;
  // The receive role is taken only when send availability is strictly below receive availability.
  // On a tie the send side is the bottleneck.
  const bool receive =
      incumbent.tile_availability[tile].send < incumbent.tile_availability[tile].receive;
  auto uses = [&](std::uint64_t index) {
    const PendingTransfer& transfer = pending[index];
    if (!receive)
      return transfer.source == tile;
    return std::any_of(transfer.destinations.begin(), transfer.destinations.end(),
                       [&](const TransferDestination& d) { return d.tile == tile; });
  };
  std::vector<std::uint64_t> bottleneck;
  for (const std::uint64_t index : incumbent.order) {
    if (uses(index))
      bottleneck.push_back(index);
  }
  // Fewer than two bottleneck transfers leave nothing to reorder, and more than 256 are refused.
  if (bottleneck.size() < 2 || bottleneck.size() > 256)
    return std::nullopt;

  // Memory hazards are kept apart from the chain edges because the final check tests the proposed
  // order against them alone.
  const HazardEdges hazards = memory_dependencies(pending, tile_count);
  HazardEdges edges = hazards;
  std::vector<std::optional<std::uint64_t>> last_send(tile_count);
  std::vector<std::optional<std::uint64_t>> last_receive(tile_count);
  // Consecutive transfers on each tile's send side, and on each receive side, are chained in
  // incumbent order. The bottleneck tile's chain in the chosen role is skipped, because the core
  // program orders it. The last sender and last receiver are still updated for every transfer.
  for (const std::uint64_t index : incumbent.order) {
    const PendingTransfer& transfer = pending[index];
    if (receive || transfer.source != tile) {
      if (last_send[transfer.source])
        edges.insert({*last_send[transfer.source], index});
    }
    last_send[transfer.source] = index;
    for (const TransferDestination& destination : transfer.destinations) {
      if (!receive || destination.tile != tile) {
        if (last_receive[destination.tile])
          edges.insert({*last_receive[destination.tile], index});
      }
      last_receive[destination.tile] = index;
    }
  }
  const auto graph = reference_graph(n, edges);
  if (!graph)
    return std::nullopt;

  // Transfers without timing in the incumbent default to duration 1.
  std::vector<std::uint32_t> durations(n, 1);
  for (std::uint64_t index = 0; index < n; ++index) {
    if (incumbent.timings[index])
      durations[index] =
          span_length(incumbent.timings[index]->start, incumbent.timings[index]->end);
  }
  std::vector<std::uint64_t> releases(n, 0);
  // Heads are longest paths of durations, and topological order makes each head final before it is
  // pushed on. For example, a chain a→b→c with durations 2, 3, 4 gives heads 0, 2, 5.
  for (const std::uint64_t index : graph->topological) {
    const std::uint64_t completion = releases[index] + durations[index];
    for (const std::uint64_t dependent : graph->dependents[index])
      releases[dependent] = std::max(releases[dependent], completion);
  }
  std::vector<std::uint64_t> tails(n, 0);
  // Tails run the same way in reverse topological order. The same chain gives tails 7, 4, 0.
  for (auto it = graph->topological.rbegin(); it != graph->topological.rend(); ++it) {
    for (const std::uint64_t dependent : graph->dependents[*it])
      tails[*it] = std::max(tails[*it], durations[dependent] + tails[dependent]);
  }
  std::vector<std::optional<std::uint64_t>> position(n);
  for (std::uint64_t slot = 0; slot < bottleneck.size(); ++slot)
    position[bottleneck[slot]] = slot;
  // Ancestry is one bit per bottleneck slot, so 70 bottleneck transfers need 2 words. A
  // predecessor's bits are final before its dependents are visited, so OR-ing in its bits plus its
  // own slot bit gives every bottleneck ancestor.
  const std::uint64_t words = (bottleneck.size() + 63) / 64;
  std::vector<std::vector<std::uint64_t>> ancestors(n, std::vector<std::uint64_t>(words, 0));
  for (const std::uint64_t index : graph->topological) {
    for (const std::uint64_t predecessor : graph->predecessors[index]) {
      if (position[predecessor])
        ancestors[index][*position[predecessor] / 64] |= std::uint64_t{1}
                                                         << (*position[predecessor] % 64);
      for (std::uint64_t word = 0; word < words; ++word)
        ancestors[index][word] |= ancestors[predecessor][word];
    }
  }
  // Core solving and the prefix use the span of the chosen role on the critical tile; transfers
  // with no such activity count as 1.
  std::vector<std::uint32_t> role_durations(n, 1);
  const ExchangeActivityKind kind =
      receive ? ExchangeActivityKind::Receive : ExchangeActivityKind::Send;
  for (const ExchangeActivity& activity : incumbent.activities[tile]) {
    if (activity.kind == kind)
      role_durations[activity.transfer] = span_length(activity.start_cycle, activity.end_cycle);
  }
  // Rank is a transfer's slot in the incumbent order, or ABSENT when the order lacks it.
  std::vector<std::uint64_t> rank(n, ABSENT);
  for (std::uint64_t slot = 0; slot < incumbent.order.size(); ++slot)
    rank[incumbent.order[slot]] = slot;

  // Only the last at most eight bottleneck transfers are re-solved; the ones before them keep
  // their order.
  const std::uint64_t core_size = std::min<std::uint64_t>(bottleneck.size(), 8);
  const std::uint64_t core_start = bottleneck.size() - core_size;
  const std::vector<std::uint64_t> core(
      bottleneck.begin() + static_cast<std::ptrdiff_t>(core_start), bottleneck.end());
  // The fixed prefix runs back to back. Each transfer starts at the later of the previous finish
  // and its own head, then adds its role duration. For example, heads 0 and 7 with durations 3 and
  // 2 give 3, then 9.
  std::uint64_t prefix_release = 0;
  for (std::uint64_t slot = 0; slot < core_start; ++slot) {
    const std::uint64_t index = bottleneck[slot];
    prefix_release =
        saturating_add(std::max(prefix_release, releases[index]), role_durations[index]);
  }
  // The suffix tail is 0 because the core ends the bottleneck, so no fixed transfer follows it.
  const auto solved = reference_core(core, position, ancestors, releases, tails, role_durations,
                                     prefix_release, 0, rank);
  // A core solved into its existing order is not a proposal.
  if (!solved || *solved == core)
    return std::nullopt;
  std::vector<std::uint64_t> sequence = bottleneck;
  std::copy(solved->begin(), solved->end(),
            sequence.begin() + static_cast<std::ptrdiff_t>(core_start));
  // Bottleneck slots in the incumbent order are refilled with the new sequence, and other
  // transfers stay put. For example, [a, x, b, c] with new sequence [a, c, b] gives [a, x, c, b].
  std::vector<std::uint64_t> order = incumbent.order;
  std::uint64_t met = 0;
  for (std::uint64_t& index : order) {
    if (position[index])
      index = sequence[met++];
  }
  std::vector<std::uint64_t> slot_of(n, ABSENT);
  for (std::uint64_t slot = 0; slot < order.size(); ++slot)
    slot_of[order[slot]] = slot;
  // Chain edges were dropped for the core, so a memory hazard could now run backwards. Any such
  // reversal refuses the proposal.
  for (const auto& [before, after] : hazards) {
    if (slot_of[before] >= slot_of[after])
      return std::nullopt;
  }
  return BottleneckProposal{tile, order};
}

// Half the cases keep edges only from lower to higher index, so those are acyclic. The rest may
// close cycles, and at least 40 cyclic cases are required so the nullopt path is exercised.
TEST(ShiftingBottleneckReference, DisjunctiveGraphOnRandomEdgeSets) {
  tavix_platform::CaseRng rng(0x646A67); // "djg"
  int cyclic = 0;
  for (int iteration = 0; iteration < 400; ++iteration) {
    SCOPED_TRACE(iteration);
    const auto nodes = rng.range_inclusive<std::uint64_t>(0, 12);
    HazardEdges edges;
    // With zero nodes the edge ranges would be empty, so no edges are drawn.
    const auto count = nodes == 0 ? 0 : rng.range_inclusive<std::uint64_t>(0, 2 * nodes);
    const bool acyclic = rng.range<int>(0, 2) == 0;
    for (std::uint64_t edge = 0; edge < count; ++edge) {
      const auto before = rng.range<std::uint64_t>(0, nodes);
      const auto after = rng.range<std::uint64_t>(0, nodes);
      // Self-loops are dropped, and in acyclic cases so are backward edges.
      if (before == after || (acyclic && before > after))
        continue;
      edges.insert({before, after});
    }
    const auto expected = reference_graph(nodes, edges);
    cyclic += expected ? 0 : 1;
    EXPECT_EQ(disjunctive_graph(nodes, edges), expected);
  }
  EXPECT_GE(cyclic, 40);
}

TEST(ShiftingBottleneckReference, CoreProgramOnRandomInputs) {
  // Both sides solve with a limit no solve reaches, so the comparison does not depend on machine
  // load; cores of up to 6 free transfers, or of 8 with dense ancestry, keep the solves short.
  tavix_platform::CaseRng rng(0x636F7265); // "core"
  int reordered = 0;
  for (int iteration = 0; iteration < 100; ++iteration) {
    SCOPED_TRACE(iteration);
    const auto bottleneck_size = rng.range_inclusive<std::uint64_t>(1, 80);
    // Up to four extra transfers have no bottleneck position and an empty ancestry.
    const std::uint64_t n = bottleneck_size + rng.range_inclusive<std::uint64_t>(0, 4);
    const bool full_core = rng.range<int>(0, 4) == 0;
    // Full cores of 8 draw ancestry at even odds, so most pairs are fixed and fewer binaries
    // remain.
    const int ancestry_odds = full_core ? 2 : 6;
    const std::uint64_t words = (bottleneck_size + 63) / 64;
    std::vector<std::optional<std::uint64_t>> position(n);
    for (std::uint64_t index = 0; index < bottleneck_size; ++index)
      position[index] = index;
    // Acyclic: only earlier positions are ancestors.
    std::vector<std::vector<std::uint64_t>> ancestors(n, std::vector<std::uint64_t>(words, 0));
    for (std::uint64_t later = 0; later < bottleneck_size; ++later) {
      for (std::uint64_t earlier = 0; earlier < later; ++earlier) {
        if (rng.range<int>(0, ancestry_odds) == 0)
          ancestors[later][earlier / 64] |= std::uint64_t{1} << (earlier % 64);
      }
    }
    std::vector<std::uint64_t> releases(n);
    std::vector<std::uint64_t> tails(n);
    std::vector<std::uint32_t> durations(n);
    for (std::uint64_t index = 0; index < n; ++index) {
      releases[index] = rng.range<std::uint64_t>(0, 40);
      tails[index] = rng.range<int>(0, 3) == 0 ? rng.range<std::uint64_t>(0, 60) : 0;
      durations[index] = rng.range_inclusive<std::uint32_t>(1, 20);
    }
    // Distinct bottleneck transfers in a random order, sometimes one outside the bottleneck.
    const auto core_size = std::min<std::uint64_t>(
        bottleneck_size, full_core ? 8 : rng.range_inclusive<std::uint64_t>(1, 6));
    std::vector<std::uint64_t> core;
    while (core.size() < core_size) {
      const auto index = rng.range<std::uint64_t>(0, bottleneck_size);
      if (std::find(core.begin(), core.end(), index) == core.end())
        core.push_back(index);
    }
    // Occasionally swaps a non-bottleneck transfer into a core of two or more, so both solvers
    // must refuse it.
    if (n > bottleneck_size && core.size() > 1 && rng.range<int>(0, 8) == 0)
      core.back() = n - 1;
    std::vector<std::uint64_t> rank(n);
    // About one rank in ten is ABSENT and the rest may repeat, which exercises the tie-break paths
    // of the sort.
    for (std::uint64_t index = 0; index < n; ++index)
      rank[index] = rng.range<int>(0, 10) == 0 ? ABSENT : rng.range<std::uint64_t>(0, 4 * n);
    auto sometimes = [&](std::uint64_t limit) {
      return rng.range<int>(0, 2) == 0 ? 0 : rng.range<std::uint64_t>(0, limit);
    };
    const std::uint64_t prefix_release = sometimes(50);
    const std::uint64_t suffix_tail = sometimes(50);
    const auto expected = reference_core(core, position, ancestors, releases, tails, durations,
                                         prefix_release, suffix_tail, rank);
    std::vector<std::uint64_t> sorted_core = core;
    std::sort(sorted_core.begin(), sorted_core.end());
    // Counts solves whose order differs from ascending index, so that enough cases show real
    // reordering.
    reordered += expected && *expected != sorted_core ? 1 : 0;
    EXPECT_EQ(solve_bottleneck_core(core, position, ancestors, releases, tails, durations,
                                    prefix_release, suffix_tail, rank,
                                    testing::UNREACHED_SOLVE_SECONDS),
              expected);
  }
  EXPECT_GE(reordered, 40);
}

TEST(ShiftingBottleneckReference, SearchOnRandomPhases) {
  tavix_platform::CaseRng rng(0x73627266); // "sbrf"
  int proposals = 0;
  int refusals = 0;
  for (int iteration = 0; iteration < 100; ++iteration) {
    SCOPED_TRACE(iteration);
    // Every fifth phase is large on few tiles, for bottlenecks past one word of ancestry.
    const bool large = iteration % 5 == 4;
    // Large phases use 2 or 3 tiles and 150 to 300 transfers, so bottlenecks exceed 64 slots.
    const auto tile_count = rng.range_inclusive<std::uint16_t>(2, large ? 3 : 6);
    const auto count = large ? rng.range_inclusive<std::uint64_t>(150, 300)
                             : rng.range_inclusive<std::uint64_t>(2, 40);
    const SearchPhase phase =
        search_phase(tile_count, random_phase(rng, tile_count, count, 0x10000,
                                              rng.range<int>(0, 2) == 0 ? 256 : 4096, 24));
    MaterializedSchedule incumbent = greedy_schedule(phase);
    if (rng.range<int>(0, 2) == 0) {
      // A shuffled order that keeps the hazards, for incumbents the greedy would not give.
      auto order = incumbent.order;
      for (int swap = 0; swap < 8; ++swap) {
        // Swaps a random adjacent pair and undoes the swap whenever it would break a hazard edge.
        const auto slot = rng.range<std::uint64_t>(0, order.size() - 1);
        std::swap(order[slot], order[slot + 1]);
        if (!keeps_every_hazard_edge(phase, order))
          std::swap(order[slot], order[slot + 1]);
      }
      incumbent = order_schedule(phase, order);
    }
    std::unique_ptr<bool[]> excluded(new bool[tile_count]);
    for (std::uint16_t tile = 0; tile < tile_count; ++tile)
      excluded[tile] = rng.range<int>(0, 4) == 0;
    const std::span<const bool> excluded_tiles(excluded.get(), tile_count);
    const auto expected = reference_search(phase.pending, tile_count, incumbent, excluded_tiles);
    const auto proposal = shifting_bottleneck_order(
        phase.pending, tile_count, incumbent, excluded_tiles, testing::UNREACHED_SOLVE_SECONDS);
    // On a mismatch the phase's pending transfers are printed for replay.
    EXPECT_EQ(proposal, expected) << tavix_platform::render(phase.pending);
    if (expected) {
      ++proposals;
      // Any accepted proposal must respect every hazard edge of the phase.
      EXPECT_TRUE(keeps_every_hazard_edge(phase, expected->order));
    } else {
      ++refusals;
    }
  }
  // Both outcomes must occur often enough for the comparison to cover each path.
  EXPECT_GE(proposals, 10);
  EXPECT_GE(refusals, 10);
}

struct ReferenceRun {
  std::vector<std::uint64_t> order;
  std::string_view selected_kind;
  std::uint64_t neighborhood_improvements = 0;
  std::uint64_t rounds = 0;
  // Rounds whose candidate tied the state's horizon and so became the state.
  std::uint64_t level_rounds = 0;
  // The standard-error lines the driver writes for a phase of more than 1000 transfers.
  std::string lines;
};

// Formats the schedule's plateau score as a (horizon, tiles at horizon, event cycle sum) triple
// for the candidate lines.
std::string plateau(const MaterializedSchedule& schedule) {
  const PlateauScore score = schedule_plateau_score(schedule);
  return fmt::format("({}, {}, {})", score.horizon, score.tiles_at_horizon, score.event_cycle_sum);
}

// The driver with only the shifting-bottleneck switch on, replayed step by step: greedy start,
// matching waves, up to four rounds on tiles not tried before from a state that follows every
// candidate not longer than itself, then the final repair.
ReferenceRun reference_driver(const SearchPhase& phase) {
  // The greedy schedule is the first incumbent and carries the full-duplex label until a candidate
  // beats it.
  ReferenceRun run;
  MaterializedSchedule incumbent = greedy_schedule(phase);
  run.selected_kind = FULL_DUPLEX_STRATEGY;
  // Only a strictly shorter horizon replaces the incumbent. On a tie the earlier schedule and its
  // label stay.
  auto offer = [&](const MaterializedSchedule& candidate, std::string_view kind) {
    if (candidate.horizon >= incumbent.horizon)
      return false;
    incumbent = candidate;
    run.selected_kind = kind;
    return true;
  };
  if (const auto waves =
          point_to_point_matching_wave_order(phase.pending, phase.tile_count, incumbent.order))
    offer(order_schedule(phase, *waves), MATCHING_WAVES_STRATEGY);
  MaterializedSchedule state = incumbent;
  // The trailing () zero-initializes the array, so no tile starts out as tried.
  std::unique_ptr<bool[]> tried(new bool[phase.tile_count]());
  // Each round excludes the tiles already proposed, and the first refusal ends the rounds.
  for (int round = 0; round < 4; ++round) {
    const auto proposal = shifting_bottleneck_order(
        phase.pending, phase.tile_count, state,
        std::span<const bool>(tried.get(), phase.tile_count), testing::UNREACHED_SOLVE_SECONDS);
    if (!proposal)
      break;
    ++run.rounds;
    tried[proposal->tile] = true;
    const MaterializedSchedule candidate = order_schedule(phase, proposal->order);
    // Only phases of more than 1000 transfers write a line to standard error, and the test
    // compares it text for text.
    if (phase.pending.size() > 1000)
      run.lines += fmt::format(
          "exchange shifting-bottleneck candidate: transfers={} state={} candidate={}\n",
          phase.pending.size(), plateau(state), plateau(candidate));
    offer(candidate, SHIFTING_BOTTLENECK_STRATEGY);
    // The state follows any candidate no longer than itself, even one that does not beat the
    // incumbent, so later rounds search from it.
    if (candidate.horizon <= state.horizon) {
      run.level_rounds += candidate.horizon == state.horizon ? 1 : 0;
      state = candidate;
    }
  }
  // Repair repeats while it changes the order and strictly shortens the horizon, counting each
  // improvement.
  while (true) {
    const auto repaired = critical_neighborhood_order(phase.pending, phase.tile_count, incumbent);
    if (repaired == incumbent.order ||
        !offer(order_schedule(phase, repaired), CRITICAL_NEIGHBORHOOD_STRATEGY))
      break;
    ++run.neighborhood_improvements;
  }
  run.order = incumbent.order;
  return run;
}

// A random phase on the first tiles, padded to 1001 transfers with one-word transfers among
// tiles 16 to 63 that end long before it, so that the driver writes its lines.
SearchPhase padded_phase(tavix_platform::CaseRng& rng) {
  // The random part stays on at most the first 16 tiles, leaving tiles 16 to 63 to the padding.
  const auto tile_count = rng.range_inclusive<std::uint16_t>(4, 16);
  std::vector<PendingTransfer> pending = random_phase(
      rng, tile_count, rng.range_inclusive<std::uint64_t>(50, 200), 0x10000, 0x4000, 64);
  // Padding rotates the source through tiles 16 to 63, and the destination shifts one further each
  // full turn. For example, index 0 goes from 16 to 17 and index 47 goes from 63 to 16. Indices
  // where the two tiles coincide are skipped.
  for (std::uint32_t index = 0; pending.size() <= 1000; ++index) {
    const auto source = static_cast<std::uint16_t>(16 + index % 48);
    const auto destination = static_cast<std::uint16_t>(16 + (index + 1 + index / 48) % 48);
    if (destination == source)
      continue;
    pending.push_back(
        transfer(source, 0x20000 + 4 * index, {{destination, 0x60000 + 4 * index}}, 1));
  }
  // A tile count of 64 makes every padded tile valid.
  return search_phase(64, std::move(pending));
}

TEST(ShiftingBottleneckReference, DriverBranchOnRandomPhases) {
  tavix_platform::CaseRng rng(0x73626472); // "sbdr"
  std::uint64_t accepted = 0;
  std::uint64_t later_rounds = 0;
  std::uint64_t level_rounds = 0;
  for (int iteration = 0; iteration < 40; ++iteration) {
    SCOPED_TRACE(iteration);
    const SearchPhase phase = padded_phase(rng);
    const ReferenceRun expected = reference_driver(phase);
    ::testing::internal::CaptureStderr();
    const auto optimized = optimize_pending_schedule(
        card(), phase.pending, phase.incoming_bases, phase.receive_counts, phase.tile_count,
        ExchangeScheduleSearchOptions{.input_order = ExchangeInputOrder::Original,
                                      .shifting_bottleneck = true},
        testing::UNREACHED_SOLVE_SECONDS);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected.lines);
    ASSERT_TRUE(optimized.has_value());
    EXPECT_EQ(optimized->schedule.order, expected.order);
    EXPECT_EQ(optimized->selected_kind, expected.selected_kind);
    EXPECT_EQ(optimized->neighborhood_improvements, expected.neighborhood_improvements);
    accepted += expected.selected_kind == SHIFTING_BOTTLENECK_STRATEGY ? 1 : 0;
    later_rounds += expected.rounds > 1 ? 1 : 0;
    level_rounds += expected.level_rounds;
  }
  // At least some runs must pick the shifting-bottleneck result, run more than one round, and take
  // level rounds.
  EXPECT_GE(accepted, 2u);
  EXPECT_GE(later_rounds, 4u);
  EXPECT_GE(level_rounds, 2u);
}

} // namespace
} // namespace tavix_codegen::exchange
