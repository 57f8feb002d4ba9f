// The shifting-bottleneck search: one critical tile endpoint of a phase is treated as the
// bottleneck machine of a job shop. The incumbent's sequence stays frozen on every other
// endpoint; the disjunctive graph of the hazard and sequence edges gives every transfer a head
// and a tail; the last few transfers on the bottleneck endpoint are re-sequenced by a small
// integer program and spliced back into the incumbent order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

// The integer program re-sequences at most this many of the bottleneck's last transfers.
inline constexpr std::uint64_t BOTTLENECK_CORE_SIZE = 8;
// A bottleneck endpoint must carry this many transfers, at least and at most.
inline constexpr std::uint64_t MIN_BOTTLENECK_TRANSFERS = 2;
inline constexpr std::uint64_t MAX_BOTTLENECK_TRANSFERS = 256;
// The integer program's time limit. A solve stopped by it makes the proposal depend on machine
// load, which is why the exchange stage never switches the search on. The functions below take
// another limit only so that a test can compare answers that no limit has cut short.
inline constexpr double BOTTLENECK_SOLVE_SECONDS = 2.0;

// The tile whose endpoint was re-sequenced, and the whole new order.
struct BottleneckProposal {
  std::uint16_t tile = 0;
  std::vector<std::uint64_t> order;
  bool operator==(const BottleneckProposal&) const = default;
};
TAVIX_DESCRIBE(BottleneckProposal, tile, order)

// Per node, in the set order of the edges that reach or leave it; topological takes the
// smallest ready index first.
struct DisjunctiveGraph {
  std::vector<std::vector<std::uint64_t>> predecessors;
  std::vector<std::vector<std::uint64_t>> dependents;
  std::vector<std::uint64_t> topological;
  bool operator==(const DisjunctiveGraph&) const = default;
};
TAVIX_DESCRIBE(DisjunctiveGraph, predecessors, dependents, topological)

// None when the edges hold a cycle. Every edge must lie inside node_count.
[[nodiscard]] std::optional<DisjunctiveGraph> disjunctive_graph(std::uint64_t node_count,
                                                                const HazardEdges& edges);

// Re-sequences the highest-numbered critical tile not excluded, in its critical role. None for
// fewer than 2 transfers, no such tile, a bottleneck of fewer than 2 or more than 256
// transfers, an unsolved or unchanged core, or a splice that would reverse a hazard edge.
// excluded_tiles holds at least tile_count entries.
[[nodiscard]] std::optional<BottleneckProposal>
shifting_bottleneck_order(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                          const MaterializedSchedule& incumbent,
                          std::span<const bool> excluded_tiles,
                          double solve_seconds = BOTTLENECK_SOLVE_SECONDS);

// The core's transfers in the order of their solved starts, equal starts by incumbent rank;
// none when a core transfer has no bottleneck position or the solver finds no solution.
// Per-transfer slices: bottleneck_position, bottleneck_ancestors (a bit per bottleneck
// position, 64 to a word), releases, tails, durations (on the bottleneck endpoint) and
// incumbent_rank.
[[nodiscard]] std::optional<std::vector<std::uint64_t>>
solve_bottleneck_core(std::span<const std::uint64_t> core,
                      std::span<const std::optional<std::uint64_t>> bottleneck_position,
                      std::span<const std::vector<std::uint64_t>> bottleneck_ancestors,
                      std::span<const std::uint64_t> releases, std::span<const std::uint64_t> tails,
                      std::span<const std::uint32_t> durations, std::uint64_t prefix_release,
                      std::uint64_t suffix_tail, std::span<const std::uint64_t> incumbent_rank,
                      double solve_seconds = BOTTLENECK_SOLVE_SECONDS);

} // namespace tavix_codegen::exchange
