// The priority-ordered topological sort that turns a partial order of transfers back into a
// whole transfer order: the ejection chains and the critical-window search rebuild their
// proposals with it, so every proposal keeps the edges it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/scheduling/hazards.hpp"

namespace tavix_codegen::exchange {

// Among the nodes whose predecessors are all placed, the smallest (priority, incumbent rank,
// index) goes next. None when the edges hold a cycle. Every edge and every node asked for must
// lie inside node_count and the two slices.
[[nodiscard]] std::optional<std::vector<std::uint64_t>>
priority_topological_order(std::uint64_t node_count, const HazardEdges& edges,
                           std::span<const std::int64_t> priorities,
                           std::span<const std::uint64_t> incumbent_rank);

} // namespace tavix_codegen::exchange
