// Private to the exchange unit: the small readings of an incumbent schedule that the order
// searches share (ranks, hazard predecessors, tile cycles, the frontier target).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange {

// The rank of an index that an order lacks.
inline constexpr std::uint64_t UNRANKED = std::numeric_limits<std::uint64_t>::max();

// rank[index] = the position of index in the order, UNRANKED where it does not occur.
inline std::vector<std::uint64_t> order_ranks(std::span<const std::uint64_t> order,
                                              std::uint64_t transfer_count) {
  std::vector<std::uint64_t> rank(transfer_count, UNRANKED);
  for (std::uint64_t position = 0; position < order.size(); ++position) {
    TAVIX_INVARIANT(order[position] < transfer_count, "ordered transfer {} outside {} transfers",
                    order[position], transfer_count);
    rank[order[position]] = position;
  }
  return rank;
}

// Per transfer, the earlier ends of its hazard edges, ascending.
inline std::vector<std::vector<std::uint64_t>>
hazard_predecessors(std::span<const PendingTransfer> pending, std::uint16_t tile_count) {
  std::vector<std::vector<std::uint64_t>> predecessors(pending.size());
  for (const auto& [before, after] : memory_dependencies(pending, tile_count))
    predecessors[after].push_back(before);
  return predecessors;
}

// A tile's event cycles, 0 when the builder cannot give them.
inline std::uint32_t tile_cycles(const MaterializedSchedule& schedule, std::uint16_t tile) {
  return schedule.builder.tile_event_cycles(tile).value_or(0);
}

inline ExchangeActivityKind activity_kind(BottleneckRole role) {
  return role == BottleneckRole::Send ? ExchangeActivityKind::Send : ExchangeActivityKind::Receive;
}

// The first position at which the two orders differ, or the shorter length.
inline std::uint64_t first_difference(std::span<const std::uint64_t> left,
                                      std::span<const std::uint64_t> right) {
  const auto [left_end, right_end] = std::ranges::mismatch(left, right);
  return static_cast<std::uint64_t>(left_end - left.begin());
}

} // namespace tavix_codegen::exchange
