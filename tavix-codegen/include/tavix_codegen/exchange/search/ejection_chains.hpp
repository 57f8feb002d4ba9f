// Ejection chains: a short block of transfers moves inside the sequence of one endpoint
// resource (the transfers using one tile's send side, or its receive side), the displacement
// propagates with a halving distance to the other resources of every transfer jumped over, and
// a priority-ordered topological sort that keeps every memory-hazard edge rebuilds a whole
// order from the moves. Two generators feed the search driver: one candidate per rule pattern
// over the incumbent's critical resources, and one compound candidate over successive frontier
// levels; a batch evaluation times candidates exactly, sharing the prefix they all keep.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_exchange {
struct Topology;
} // namespace tavix_exchange

namespace tavix_codegen::exchange {

enum class EjectionDirection : std::uint8_t { Earlier = 0, Later = 1 };
TAVIX_DESCRIBE_ENUM(EjectionDirection, Earlier, Later)

[[nodiscard]] constexpr EjectionDirection opposite(EjectionDirection direction) {
  return direction == EjectionDirection::Earlier ? EjectionDirection::Later
                                                 : EjectionDirection::Earlier;
}

// Where a rule's block is measured from: the last position of the sequence, or the first
// position whose transfer reaches the frontier target.
enum class EjectionAnchor : std::uint8_t { Tail = 0, Frontier = 1 };
TAVIX_DESCRIBE_ENUM(EjectionAnchor, Tail, Frontier)

// One move rule.
struct EjectionChainSpec {
  EjectionAnchor anchor = EjectionAnchor::Tail;
  // Positions counted back from the anchor.
  std::uint64_t anchor_offset = 0;
  // The most transfers moved together.
  std::uint64_t block_length = 0;
  EjectionDirection direction = EjectionDirection::Earlier;
  // Positions the block moves.
  std::uint64_t distance = 0;
  // The deepest propagation level still processed.
  std::uint64_t propagation_depth = 0;
  auto operator<=>(const EjectionChainSpec&) const = default;
};
TAVIX_DESCRIBE(EjectionChainSpec, anchor, anchor_offset, block_length, direction, distance,
               propagation_depth)

// The rules a pattern names by index.
inline constexpr std::array<EjectionChainSpec, 12> EJECTION_CHAIN_SPECS = {{
    {EjectionAnchor::Tail, 0, 1, EjectionDirection::Earlier, 1, 2},
    {EjectionAnchor::Tail, 0, 1, EjectionDirection::Earlier, 2, 3},
    {EjectionAnchor::Tail, 0, 1, EjectionDirection::Earlier, 4, 3},
    {EjectionAnchor::Tail, 2, 2, EjectionDirection::Earlier, 2, 3},
    {EjectionAnchor::Tail, 4, 2, EjectionDirection::Earlier, 4, 3},
    {EjectionAnchor::Tail, 8, 4, EjectionDirection::Earlier, 8, 3},
    {EjectionAnchor::Tail, 8, 1, EjectionDirection::Later, 1, 2},
    {EjectionAnchor::Tail, 8, 2, EjectionDirection::Later, 2, 3},
    {EjectionAnchor::Frontier, 0, 1, EjectionDirection::Earlier, 2, 3},
    {EjectionAnchor::Frontier, 0, 2, EjectionDirection::Earlier, 4, 3},
    {EjectionAnchor::Frontier, 4, 2, EjectionDirection::Earlier, 8, 3},
    {EjectionAnchor::Frontier, 4, 2, EjectionDirection::Later, 4, 3},
}};

// Both generators bound a propagation, per pattern or per pass, to this many moves.
inline constexpr std::uint64_t EJECTION_PROPAGATION_MAXIMUM_MOVES = 96;

struct EjectionChainCandidate {
  std::vector<std::uint64_t> order;
  // A critical-block candidate: the rule per critical resource. A compound candidate: the one
  // number of completed passes.
  std::vector<std::uint64_t> pattern;
  std::uint64_t initiating_moves = 0;
  std::uint64_t propagated_moves = 0;
  std::uint64_t changed_transfers = 0;
  std::uint64_t changed_resources = 0;
  // The resource arcs formed a cycle, so the order was rebuilt from the hazard edges alone.
  bool relaxed_resource_arcs = false;
  // The first position at which the order differs from the incumbent's.
  std::uint64_t first_difference = 0;
  bool operator==(const EjectionChainCandidate&) const = default;
};
TAVIX_DESCRIBE(EjectionChainCandidate, order, pattern, initiating_moves, propagated_moves,
               changed_transfers, changed_resources, relaxed_resource_arcs, first_difference)

struct ExactEjectionEvaluation {
  EjectionChainCandidate candidate;
  // Of the candidate's exact materialization.
  PlateauScore score;
  bool operator==(const ExactEjectionEvaluation&) const = default;
};
TAVIX_DESCRIBE(ExactEjectionEvaluation, candidate, score)

// A displacement still to pass on: move `index` inside every resource of its own except
// `origin_resource`.
struct EjectionLink {
  std::uint64_t index = 0;
  std::uint64_t origin_resource = 0;
  EjectionDirection direction = EjectionDirection::Earlier;
  std::uint64_t distance = 0;
  std::uint64_t depth = 0;
  std::uint64_t propagation_depth = 0;
  bool operator==(const EjectionLink&) const = default;
};
TAVIX_DESCRIBE(EjectionLink, index, origin_resource, direction, distance, depth, propagation_depth)

// Per endpoint resource, the transfers that use it, in the order given.
using EndpointSequences = std::vector<std::vector<std::uint64_t>>;

// tile × 2 + role: a phase on T tiles has 2T resources.
[[nodiscard]] std::uint64_t endpoint_resource(std::uint16_t tile, BottleneckRole role);

// The source tile's send resource, then each destination's receive resource in destination
// order (a tile listed twice yields its resource twice).
[[nodiscard]] std::vector<std::uint64_t>
transfer_endpoint_resources(const PendingTransfer& transfer);

// 2 × tile_count sequences; each index of the order joins the sequence of each of its resources.
[[nodiscard]] EndpointSequences endpoint_sequences(std::span<const PendingTransfer> pending,
                                                   std::uint16_t tile_count,
                                                   std::span<const std::uint64_t> order);

// Moves the block [block_start, block_start + block_length) of the sequence by up to `distance`
// positions (a later move stops at the end). Every transfer that changes position joins
// `changed` and votes for the rank of the transfer it displaced: rank difference into
// priority_delta, one vote into priority_votes (both indexed by transfer). Returns the transfers
// the block jumped over; nothing moves for an empty block, one past the end, a zero distance or
// a move that would not leave its place.
std::vector<std::uint64_t>
rotate_endpoint_block(std::vector<std::uint64_t>& sequence, std::uint64_t block_start,
                      std::uint64_t block_length, EjectionDirection direction,
                      std::uint64_t distance, std::span<const std::uint64_t> rank,
                      std::span<std::int64_t> priority_delta,
                      std::span<std::uint32_t> priority_votes, std::set<std::uint64_t>& changed);

// Drains the queue first in, first out: each link moves its transfer the other way inside its
// other resources, once per (transfer, resource, direction), and queues the transfers that move
// jumps over one level deeper with half the distance. Links past their depth, or past
// maximum_moves, are dropped. Returns the moves made.
std::uint64_t
propagate_ejection_links(std::span<const PendingTransfer> pending, EndpointSequences& sequences,
                         std::span<const std::uint64_t> rank,
                         std::span<std::int64_t> priority_delta,
                         std::span<std::uint32_t> priority_votes, std::set<std::uint64_t>& changed,
                         std::set<std::uint64_t>& changed_resources,
                         std::deque<EjectionLink>& queue, std::uint64_t maximum_moves);

// One candidate per rule pattern that moves every critical resource of the incumbent, in
// pattern order: the 12 uniform patterns, then for up to 8 critical resources every mix of the
// frontier rule 11 and the tail rule 1. None equals the incumbent order and no two coincide.
[[nodiscard]] std::vector<EjectionChainCandidate>
critical_block_ejection_chain_orders(std::span<const PendingTransfer> pending,
                                     std::uint16_t tile_count,
                                     const MaterializedSchedule& incumbent);

// Pass p pulls the last transfer of each resource of the incumbent's p-th frontier level one
// place earlier, when that level lies within 32 cycles of the horizon and holds one or two
// resources; each pass rebuilds the order. None when no pass moved anything or the order came
// back unchanged.
[[nodiscard]] std::optional<EjectionChainCandidate>
compound_terminal_ejection_order(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                                 const MaterializedSchedule& incumbent, std::uint64_t passes);

// FNV-1a over the indices taken as whole 64-bit words.
[[nodiscard]] std::uint64_t order_fingerprint(std::span<const std::uint64_t> order);

struct EjectionChainEvaluations {
  // The first position where any candidate leaves the incumbent order; the incumbent's prefix
  // before it was timed once for all.
  std::uint64_t begin = 0;
  std::uint32_t prefix_horizon = 0;
  // In candidate order, without the candidates that break a hazard edge.
  std::vector<ExactEjectionEvaluation> evaluations;
  bool operator==(const EjectionChainEvaluations&) const = default;
};
TAVIX_DESCRIBE(EjectionChainEvaluations, begin, prefix_horizon, evaluations)

// Times every candidate exactly. The first error of any append abandons the whole batch.
[[nodiscard]] std::expected<EjectionChainEvaluations, ExchangeLoweringError>
evaluate_ejection_chain_orders(const tavix_exchange::Topology& topology,
                               std::span<const PendingTransfer> pending,
                               std::span<const std::uint32_t> incoming_bases,
                               std::span<const std::uint64_t> receive_counts,
                               std::uint16_t tile_count, const MaterializedSchedule& incumbent,
                               std::vector<EjectionChainCandidate> candidates);

} // namespace tavix_codegen::exchange
