// The search driver: turns the pending transfers of one phase into the best timed schedule it
// finds. It starts from the greedy list schedule, tries the point-to-point matching waves, runs
// each switched-on order search, and ends with the critical-neighbourhood repair until that no
// longer shortens the phase. A proposal replaces the incumbent only when its horizon is
// strictly smaller. Also the scores, the work lower bound and the critical tiles and roles that
// the order searches share.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/options.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_exchange {
struct Topology;
} // namespace tavix_exchange

namespace tavix_codegen::exchange {

// The names of the strategies whose proposal can become the selected schedule, in the order in
// which the driver can set them.
inline constexpr std::string_view FULL_DUPLEX_STRATEGY = "full-duplex";
inline constexpr std::string_view MATCHING_WAVES_STRATEGY = "matching-waves";
inline constexpr std::string_view SHIFTING_BOTTLENECK_STRATEGY = "shifting-bottleneck";
inline constexpr std::string_view CRITICAL_WINDOW_STRATEGY = "critical-window";
inline constexpr std::string_view EXACT_ROW_WINDOW_STRATEGY = "exact-row-window";
inline constexpr std::string_view EXACT_ENDPOINT_BEAM_STRATEGY = "exact-endpoint-beam";
inline constexpr std::string_view EXACT_ENDPOINT_BEAM_REPAIR_STRATEGY =
    "exact-endpoint-beam-repair";
inline constexpr std::string_view COMPOUND_TERMINAL_EJECTION_STRATEGY =
    "compound-terminal-ejection";
inline constexpr std::string_view CRITICAL_BLOCK_EJECTION_CHAIN_STRATEGY =
    "critical-block-ejection-chain";
inline constexpr std::string_view POPULATION_RUIN_RECREATE_STRATEGY = "population-ruin-recreate";
inline constexpr std::string_view CRITICAL_NEIGHBORHOOD_STRATEGY = "critical-neighborhood";

// The two sides of a tile's exchange endpoint.
enum class BottleneckRole : std::uint8_t { Send = 0, Receive = 1 };
TAVIX_DESCRIBE_ENUM(BottleneckRole, Send, Receive)

// Ranks schedules of equal horizon: fewer tiles ending at the horizon, then earlier ends of the
// others. Compared lexicographically, smaller better; written "(h, c, s)".
struct PlateauScore {
  std::uint32_t horizon = 0;
  std::uint64_t tiles_at_horizon = 0;
  std::uint64_t event_cycle_sum = 0;
  auto operator<=>(const PlateauScore&) const = default;
};
TAVIX_DESCRIBE_TUPLE_AS(PlateauScore, "", horizon, tiles_at_horizon, event_cycle_sum)

struct OptimizedSchedule {
  MaterializedSchedule schedule;
  // The horizon of the greedy schedule.
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
  // One of the strategy names above: the last accepted proposal's.
  std::string_view selected_kind = FULL_DUPLEX_STRATEGY;
  // Rounds of the final repair that shortened the phase.
  std::uint64_t neighborhood_improvements = 0;
};

// The schedule's horizon; a proposal must lower it to be accepted.
[[nodiscard]] std::uint32_t schedule_score(const MaterializedSchedule& schedule);

// (horizon, tiles whose event cycles equal it, sum of every tile's event cycles), a tile's
// cycles read as 0 when its builder cannot give them.
[[nodiscard]] PlateauScore schedule_plateau_score(const MaterializedSchedule& schedule);

// The largest per-tile total of words sent, or received (once per destination entry), limited
// to the u32 maximum; 0 without tiles.
[[nodiscard]] std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> pending,
                                                      std::uint16_t tile_count);

// The tiles whose event cycles in the schedule's builder equal its horizon, ascending.
[[nodiscard]] std::vector<std::uint16_t> critical_tiles(const MaterializedSchedule& schedule);

// `Receive` when the tile's send side is free strictly earlier than its receive side, else
// `Send`.
[[nodiscard]] BottleneckRole critical_role(const MaterializedSchedule& schedule,
                                           std::uint16_t tile);

// Errors of any materialization and of the searches that can fail are returned unchanged.
// topology, pending, incoming_bases, receive_counts and tile_count go unchanged to every
// materialization.
[[nodiscard]] std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const tavix_exchange::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint16_t tile_count, ExchangeScheduleSearchOptions search_options);

} // namespace tavix_codegen::exchange
