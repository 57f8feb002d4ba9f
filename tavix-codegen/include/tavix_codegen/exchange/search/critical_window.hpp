// The critical-window search: re-times the last transfers on the tiles that end the phase, and
// their neighbours on the endpoints they touch, as a constraint model that keeps every other
// transfer at its incumbent timing, then rebuilds a whole order from the solved starts and pair
// orders. The model carries the cuts and transition costs that the search driver learned from
// earlier rounds whose exact materialization disappointed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

// The window model's solve limit. A solve stopped by it makes the proposal depend on machine
// load.
inline constexpr double CRITICAL_WINDOW_SOLVE_SECONDS = 2.0;

// A transfer pair (lower index, upper index), lower < upper.
using TransferPair = std::pair<std::uint64_t, std::uint64_t>;

struct CriticalWindowCandidate {
  // A permutation of the phase's transfer indices.
  std::vector<std::uint64_t> order;
  // The transfers that had start variables, in incumbent order.
  std::vector<std::uint64_t> selected;
  // The solved value of each pair's order literal; true when lower comes first.
  std::map<TransferPair, bool> pair_assignments;
  std::uint64_t transfer_count = 0;
  // The solved makespan of the critical tiles, in cycles.
  std::int64_t predicted_horizon = 0;
  std::uint64_t applied_feedback_cuts = 0;
  std::uint64_t applied_transition_costs = 0;
  bool operator==(const CriticalWindowCandidate&) const = default;
};
TAVIX_DESCRIBE(CriticalWindowCandidate, order, selected, pair_assignments, transfer_count,
               predicted_horizon, applied_feedback_cuts, applied_transition_costs)

// Learned on a critical endpoint whose exact end disappointed: the next solution must change at
// least minimum_changes of the recorded pair orders and place one of final_alternatives after
// final_transfer.
struct EncoderFeedbackCut {
  std::uint16_t tile = 0;
  BottleneckRole role = BottleneckRole::Send;
  std::vector<std::pair<TransferPair, bool>> pair_assignments;
  std::uint64_t minimum_changes = 0;
  std::uint64_t final_transfer = 0;
  std::vector<std::uint64_t> final_alternatives;
  // The cut was centred on a receive address discontinuity; the model does not read it.
  bool address_cutover = false;
  bool operator==(const EncoderFeedbackCut&) const = default;
};
TAVIX_DESCRIBE(EncoderFeedbackCut, tile, role, pair_assignments, minimum_changes, final_transfer,
               final_alternatives, address_cutover)

// Learned where the encoder separated two transfers that follow each other on an endpoint by
// more than the model assumed: whenever before precedes after, after starts at least delay
// cycles (positive) after before ends there.
struct EncoderTransitionCost {
  std::uint16_t tile = 0;
  BottleneckRole role = BottleneckRole::Send;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::int64_t delay = 0;
  bool operator==(const EncoderTransitionCost&) const = default;
};
TAVIX_DESCRIBE(EncoderTransitionCost, tile, role, before, after, delay)

// None when the phase has fewer than 2 transfers or a transfer with other than one destination,
// the window cannot be built from the incumbent, the solver finds no solution within its limit,
// the solved orders contradict the fixed ones, or the order equals the incumbent's.
[[nodiscard]] std::optional<CriticalWindowCandidate>
critical_window_order(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                      const MaterializedSchedule& incumbent,
                      std::span<const EncoderFeedbackCut> feedback,
                      std::span<const EncoderTransitionCost> transition_costs);

// The same model over every transfer of the phase, every tile bounding the makespan and the
// solver limited to `seconds`: how far the whole approximate model reaches, for measuring what
// the window leaves out. The order may equal the incumbent's.
struct WholePhaseWindowSolve {
  // The solver's status name; empty when no model was built.
  std::string status;
  std::optional<CriticalWindowCandidate> candidate;
};
[[nodiscard]] WholePhaseWindowSolve
whole_phase_window_order(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                         const MaterializedSchedule& incumbent, double seconds);

// At most one cut per critical tile of exact (the materialization of candidate.order), in
// ascending tile order.
[[nodiscard]] std::vector<EncoderFeedbackCut>
exact_encoder_feedback_cuts(const CriticalWindowCandidate& candidate,
                            const MaterializedSchedule& exact);

// The delays by which exact separated consecutive transfers on its critical endpoints beyond
// what the model built from incumbent assumed, in order of discovery, one per (tile, role,
// before, after) with the largest delay found.
[[nodiscard]] std::vector<EncoderTransitionCost>
exact_encoder_transition_costs(const CriticalWindowCandidate& candidate,
                               const MaterializedSchedule& incumbent,
                               const MaterializedSchedule& exact);

} // namespace tavix_codegen::exchange
