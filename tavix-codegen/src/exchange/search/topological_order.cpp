// The priority-ordered topological sort shared by the order searches that rebuild a whole order
// from a few moved transfers.
#include "tavix_codegen/exchange/search/topological_order.hpp"

#include <functional>
#include <queue>
#include <tuple>

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::exchange {

// Kahn's algorithm with a min-heap. Among the ready nodes, the smallest (priority, incumbent rank,
// index) tuple is emitted next, so the order is deterministic. For example, three unlinked nodes
// with priorities {5,3,3} and ranks {0,2,1} give the keys (5,0,0), (3,2,1) and (3,1,2), so the
// order is 2, 1, 0.
std::optional<std::vector<std::uint64_t>>
priority_topological_order(std::uint64_t node_count, const HazardEdges& edges,
                           std::span<const std::int64_t> priorities,
                           std::span<const std::uint64_t> incumbent_rank) {
  // The spans may be longer than node_count; only their first node_count entries are read.
  TAVIX_INVARIANT(priorities.size() >= node_count && incumbent_rank.size() >= node_count,
                  "{} priorities and {} ranks for {} nodes", priorities.size(),
                  incumbent_rank.size(), node_count);
  std::vector<std::vector<std::uint64_t>> dependents(node_count);
  std::vector<std::uint64_t> indegree(node_count, 0);
  // Each edge makes `after` wait for `before`. A duplicated edge adds two in-degree and two
  // dependent entries, so the two stay balanced.
  for (const auto& [before, after] : edges) {
    TAVIX_INVARIANT(before < node_count && after < node_count, "edge ({}, {}) outside {} nodes",
                    before, after, node_count);
    dependents[before].push_back(after);
    indegree[after] =
        tavix_platform::must_fit(tavix_platform::checked_add<std::uint64_t>(indegree[after], 1),
                                 "in-degree of node {} overflows", after);
  }

  using Key = std::tuple<std::int64_t, std::uint64_t, std::uint64_t>;
  // std::greater turns the default max-heap into a min-heap, so the smallest key is on top.
  std::priority_queue<Key, std::vector<Key>, std::greater<>> ready;
  auto key = [&](std::uint64_t node) { return Key{priorities[node], incumbent_rank[node], node}; };
  for (std::uint64_t node = 0; node < node_count; ++node) {
    if (indegree[node] == 0)
      ready.push(key(node));
  }

  std::vector<std::uint64_t> order;
  order.reserve(node_count);
  while (!ready.empty()) {
    // The node index is the key's last element.
    const std::uint64_t node = std::get<2>(ready.top());
    ready.pop();
    order.push_back(node);
    for (const std::uint64_t dependent : dependents[node]) {
      if (--indegree[dependent] == 0)
        ready.push(key(dependent));
    }
  }
  // Nodes on a cycle never reach in-degree zero and so are never emitted. For example, the edges
  // (0,1) and (1,0) leave the order empty and return nullopt.
  if (order.size() != node_count)
    return std::nullopt;
  return order;
}

} // namespace tavix_codegen::exchange
