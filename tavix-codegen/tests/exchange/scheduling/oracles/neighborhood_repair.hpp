// Mirrors `exchange::critical_neighborhood_order` and its `repair_ready` key: the
// critical-neighbourhood repair as it was before its ready queue took pre-ranked keys, kept to
// prove that the repair still proposes the same orders. Frozen: a deliberate change of the
// repair's behaviour updates this copy in the same commit.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/scheduling/tile_availability.hpp"

namespace tavix_codegen::exchange::reference {

using exchange::MaterializedSchedule;

// The repair's ready-queue key. The greater key is taken first: the earlier start, then the
// earlier epoch, more contiguous receivers, inside the neighbourhood, more endpoint work left,
// the earlier incumbent position, the lower index. The index makes keys of different transfers
// unequal.
struct RepairReady {
  std::uint32_t earliest_start = 0;
  // The incumbent position divided by the epoch width: transfers keep to their part of the
  // incumbent before timing details reorder them inside it.
  std::uint64_t epoch = 0;
  // Destinations whose tile last received the range that ends exactly at their address.
  std::uint64_t contiguous_receivers = 0;
  bool in_neighborhood = false;
  // The words of unplaced transfers through the transfer's tiles, summed over them.
  std::uint64_t endpoint_pressure = 0;
  std::uint64_t incumbent_rank = 0;
  std::uint64_t index = 0;

  friend std::strong_ordering operator<=>(const RepairReady& left, const RepairReady& right);
  bool operator==(const RepairReady&) const = default;
};

// The key of transfer `index` from the repair's current working data, all indexed by tile
// (availability, next_receive_address, word_pressure) or by transfer (rank, neighborhood).
[[nodiscard]] RepairReady
repair_ready(std::uint64_t index, std::span<const PendingTransfer> pending,
             std::span<const TileAvailability> availability,
             std::span<const std::optional<std::uint32_t>> next_receive_address,
             std::span<const std::uint64_t> word_pressure, std::span<const std::uint64_t> rank,
             std::uint64_t epoch_width, const std::vector<bool>& neighborhood);

// A permutation of 0..n that keeps every hazard edge. Reads only the incumbent's order and its
// timings' ends and predecessors; returns the incumbent order itself whenever no repair
// applies (fewer than two transfers or neighbours, a timing model that leaves u32).
[[nodiscard]] std::vector<std::uint64_t>
critical_neighborhood_order(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                            const MaterializedSchedule& incumbent);

} // namespace tavix_codegen::exchange::reference
