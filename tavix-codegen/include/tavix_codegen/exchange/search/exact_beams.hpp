// Exact window beams: two order searches that re-sequence a small part of the incumbent order
// with the exact materializer instead of a model. Both keep the incumbent order outside their
// window, time the part before it once, and run a beam of width 4 that extends each state by
// one transfer per step, previews every admissible extension, ranks the previews by the exact
// preview key and keeps the best few. The row-window beam re-sequences 128 consecutive
// positions around the first critical-tile transfer that reaches the late frontier; the
// endpoint beam re-sequences up to 128 transfers near the late frontier of each critical
// tile's critical role inside the span they occupy.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/scheduling/tile_availability.hpp"
#include "tavix_codegen/exchange/scheduling/transfer_timing.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_exchange {
struct Topology;
} // namespace tavix_exchange

namespace tavix_codegen::exchange {

// The exact beams and the frontier-anchored ejection rules aim this many cycles below the
// incumbent horizon.
inline constexpr std::uint32_t FRONTIER_LAG_CYCLES = 4096;

// The incumbent horizon minus the lag, saturating at 0.
[[nodiscard]] constexpr std::uint32_t frontier_target(std::uint32_t horizon) {
  return horizon > FRONTIER_LAG_CYCLES ? horizon - FRONTIER_LAG_CYCLES : 0;
}

// The width of both beams.
inline constexpr std::uint64_t EXACT_BEAM_WIDTH = 4;

// The timed interval of one activity on one tile endpoint; the critical-window search builds
// its model from these.
struct ExactRoleInterval {
  std::uint64_t transfer = 0;
  std::uint16_t tile = 0;
  BottleneckRole role = BottleneckRole::Send;
  // Absolute cycles.
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t memory_end = 0;
  // The same three relative to the start of the transfer.
  std::int64_t start_offset = 0;
  std::int64_t end_offset = 0;
  std::int64_t memory_end_offset = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  auto operator<=>(const ExactRoleInterval&) const = default;
};
TAVIX_DESCRIBE(ExactRoleInterval, transfer, tile, role, start, end, memory_end, start_offset,
               end_offset, memory_end_offset, address, words)

// How a previewed append would leave the tiles, smaller better: the critical tiles first, then
// the phase as the plateau score sees it.
struct ExactPreviewKey {
  std::uint32_t critical_horizon = 0;
  std::uint64_t critical_cycle_sum = 0;
  std::uint32_t horizon = 0;
  std::uint64_t tiles_at_horizon = 0;
  std::uint64_t event_cycle_sum = 0;
  auto operator<=>(const ExactPreviewKey&) const = default;
};
TAVIX_DESCRIBE_TUPLE_AS(ExactPreviewKey, "", critical_horizon, critical_cycle_sum, horizon,
                        tiles_at_horizon, event_cycle_sum)

// The key of appending `transfer` with `timing` (from `preview_append` on `state`).
[[nodiscard]] ExactPreviewKey exact_preview_key(const MaterializedSchedule& state,
                                                const PendingTransfer& transfer,
                                                const ScheduledTransferTiming& timing,
                                                std::span<const std::uint16_t> critical_tiles,
                                                std::uint16_t tile_count);

// A state of the row-window beam.
struct ExactEncoderBeamState {
  MaterializedSchedule state;
  std::vector<TilePredecessor> last_transfer;
  // End cycles of the window transfers this state has appended.
  std::map<std::uint64_t, std::uint32_t> local_completion;
  // Window transfers not yet appended.
  std::set<std::uint64_t> remaining;
  // Window transfers in the order appended.
  std::vector<std::uint64_t> chosen;
};

// A state of the endpoint beam.
struct ExactEndpointBeamState {
  MaterializedSchedule state;
  std::vector<TilePredecessor> last_transfer;
  // One per transfer of the phase.
  std::vector<std::optional<std::uint32_t>> completion;
  // Selected transfers not yet appended.
  std::set<std::uint64_t> remaining;
  // Selected transfers in the order appended.
  std::vector<std::uint64_t> chosen;
};

struct ExactRowWindowCandidate {
  std::vector<std::uint64_t> order;
  // The re-sequenced incumbent positions [begin, end).
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  // The position of the transfer the window was placed around.
  std::uint64_t horizon_frontier = 0;
  std::uint32_t frontier_target = 0;
  std::uint64_t beam_width = EXACT_BEAM_WIDTH;
  // Previews made.
  std::uint64_t evaluated_alternatives = 0;
  // Event cycles of the timed part before the window.
  std::uint32_t prefix_horizon = 0;
  // The best completed state's plateau score.
  PlateauScore predicted_score;
  // Of every completed state that differs from the incumbent, ascending.
  std::vector<PlateauScore> beam_scores;
  bool operator==(const ExactRowWindowCandidate&) const = default;
};
TAVIX_DESCRIBE(ExactRowWindowCandidate, order, begin, end, horizon_frontier, frontier_target,
               beam_width, evaluated_alternatives, prefix_horizon, predicted_score, beam_scores)

struct ExactEndpointBeamCandidate {
  std::vector<std::uint64_t> order;
  std::uint64_t selected_transfers = 0;
  // From the first selected incumbent position to one past the last.
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t beam_width = EXACT_BEAM_WIDTH;
  std::uint64_t evaluated_alternatives = 0;
  std::uint32_t prefix_horizon = 0;
  PlateauScore predicted_score;
  std::vector<PlateauScore> beam_scores;
  bool operator==(const ExactEndpointBeamCandidate&) const = default;
};
TAVIX_DESCRIBE(ExactEndpointBeamCandidate, order, selected_transfers, begin, end, beam_width,
               evaluated_alternatives, prefix_horizon, predicted_score, beam_scores)

// None for fewer than 128 transfers, critical tiles without activities, or no completed state
// that differs from the incumbent. The first error of an append or preview is returned.
[[nodiscard]] std::expected<std::optional<ExactRowWindowCandidate>, ExchangeLoweringError>
exact_row_state_window_order(const tavix_exchange::Topology& topology,
                             std::span<const PendingTransfer> pending,
                             std::span<const std::uint32_t> incoming_bases,
                             std::span<const std::uint64_t> receive_counts,
                             std::uint16_t tile_count, const MaterializedSchedule& incumbent);

// Every transfer that is not selected keeps its incumbent position. None for fewer than 2
// selected transfers, a step without children, or no completed state that differs from the
// incumbent. The first error of an append or preview is returned.
[[nodiscard]] std::expected<std::optional<ExactEndpointBeamCandidate>, ExchangeLoweringError>
exact_endpoint_sequence_beam_order(const tavix_exchange::Topology& topology,
                                   std::span<const PendingTransfer> pending,
                                   std::span<const std::uint32_t> incoming_bases,
                                   std::span<const std::uint64_t> receive_counts,
                                   std::uint16_t tile_count, const MaterializedSchedule& incumbent);

} // namespace tavix_codegen::exchange
