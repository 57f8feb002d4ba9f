// Point-to-point matching waves: for a phase whose transfers all have one destination, an order
// built from waves in which every tile sends at most one transfer and receives at most one. Each
// wave is a maximum matching between sending and receiving tiles over the transfers whose hazard
// predecessors lie in earlier waves; the incumbent order breaks every tie. No timing is used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"

namespace tavix_codegen::exchange {

// The most transfers one tile may send, or receive, for the phase to be built in waves.
inline constexpr std::uint64_t MATCHING_WAVE_MAXIMUM_ROLES = 32;

// The concatenated waves, a permutation of 0..n that keeps every hazard edge; none when the
// phase has fewer than two transfers, a transfer with other than one destination, or a tile
// with more than 32 sends or receives. An incumbent position decides ties; an index the
// incumbent lacks ranks last, a repeated one by its last position.
[[nodiscard]] std::optional<std::vector<std::uint64_t>>
point_to_point_matching_wave_order(std::span<const PendingTransfer> pending,
                                   std::uint16_t tile_count,
                                   std::span<const std::uint64_t> incumbent_order);
// The same with the phase's hazard edges, `memory_dependencies` (pending, tile_count), computed
// once by the caller.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> point_to_point_matching_wave_order(
    std::span<const PendingTransfer> pending, std::uint16_t tile_count,
    std::span<const std::uint64_t> incumbent_order, const HazardEdges& hazards);

// A maximum matching of the ready transfers, found by layered breadth-first search and
// augmenting paths: the matched transfer of every matched sending tile, ascending by tile.
// adjacency holds, per sending tile, its ready transfers in preference order (each with exactly
// one destination); source_order the sending tiles in matching priority. The first successful
// choice wins at every step, so the result depends only on these two orders.
[[nodiscard]] std::vector<std::uint64_t>
maximum_ready_matching(std::span<const PendingTransfer> pending,
                       std::span<const std::vector<std::uint64_t>> adjacency,
                       std::span<const std::uint16_t> source_order, std::uint64_t tile_count);

// One augmenting search from the free sending tile `source` along the layers in `distances`
// (the largest value marks an unreached tile). On success the path is flipped into the matching;
// on failure `source` is marked unreachable.
[[nodiscard]] bool
augment_ready_matching(std::uint16_t source, std::span<const PendingTransfer> pending,
                       std::span<const std::vector<std::uint64_t>> adjacency,
                       std::span<std::optional<std::uint64_t>> source_edges,
                       std::span<std::optional<std::uint16_t>> destination_sources,
                       std::span<std::uint64_t> distances);

} // namespace tavix_codegen::exchange
