// Population ruin-and-recreate: a new order for one phase from a parent schedule. Up to 256
// transfers near the late end of the parent's critical tiles are destroyed; every other
// transfer keeps its parent order, and a topological sort rebuilds the whole order with each
// destroyed transfer's rank moved by a pseudo-random offset of at most 2048 positions either
// way, fixed by the transfer and a salt.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"

namespace tavix_codegen::exchange {

// The most positions a destroyed transfer's rank moves either way in the search.
inline constexpr std::int64_t POPULATION_RANK_JITTER = 2048;

// (priority, rank, index), smallest first in the recreation. A transfer that is not destroyed
// gets (rank, rank, index); a destroyed one moves only its priority, by at most rank_jitter
// either way and never below 0, the same for the same index and salt.
using PopulationRepairKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

[[nodiscard]] PopulationRepairKey population_repair_key(std::uint64_t index,
                                                        std::span<const std::uint64_t> rank,
                                                        const std::set<std::uint64_t>& destroyed,
                                                        std::uint64_t salt,
                                                        std::int64_t rank_jitter);

// A new order that keeps every hazard edge and the parent order of the transfers it does not
// destroy; none when the parent's critical tiles offer fewer than 2 transfers to start from,
// or the recreation gives the parent order back.
[[nodiscard]] std::optional<std::vector<std::uint64_t>>
population_ruin_recreate_order(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                               const MaterializedSchedule& parent, std::uint64_t salt);

} // namespace tavix_codegen::exchange
