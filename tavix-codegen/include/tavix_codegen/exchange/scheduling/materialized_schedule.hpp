// The incremental cycle-timed schedule of one exchange phase. Transfers are appended one at a
// time, each at the earliest cycle at which its tiles are free, its hazard predecessors have
// ended, the phase program builder can encode every affected tile and the memory elements
// allow; the schedule keeps what the search driver, the order searches, the stage entry and
// the replay read. Also the two builders of whole schedules: from the greedy list scheduler
// and from an order a search proposes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/options.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/tile_availability.hpp"
#include "tavix_codegen/exchange/scheduling/transfer_timing.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_exchange/phase_builder.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

struct MaterializedTiming {
  // The sender's payload start.
  std::uint32_t start = 0;
  // The latest payload end of sender and receivers.
  std::uint32_t end = 0;
  // The tile whose availability fixed the requested start, or the source tile when the hazard
  // predecessors did.
  std::uint16_t blocking_tile = 0;
  // The last transfer that used the blocking tile in the blocking role.
  std::optional<std::uint64_t> predecessor;
  bool operator==(const MaterializedTiming&) const = default;
};
TAVIX_DESCRIBE(MaterializedTiming, start, end, blocking_tile, predecessor)

// A plain value: a copy shares the per-tile memory schedules and the builder's tile states
// copy-on-write, so copies extend independently. Shared arguments of the operations: pending is
// the phase's pending list, incoming_bases and receive_counts its per-tile receive
// configuration.
struct MaterializedSchedule {
  tavix_exchange::PhaseProgramBuilder builder;
  // Set by `finish_horizon` and `exact_search_checkpoint`; not kept up while appending.
  std::uint32_t horizon = 0;
  std::vector<TileAvailability> tile_availability;
  std::vector<SharedTileMemorySchedule> memory_accesses;
  // Per tile, in append order.
  std::vector<std::vector<ExchangeActivity>> activities;
  // Per tile, the (source shard, source byte offset) of every transfer it sends, in append
  // order.
  std::vector<std::vector<std::pair<low::LowShardId, std::uint32_t>>> scheduled_sends;
  // Transfer indices in append order.
  std::vector<std::uint64_t> order;
  // Per transfer index; absent until the transfer is appended.
  std::vector<std::optional<MaterializedTiming>> timings;

  [[nodiscard]] static MaterializedSchedule create(std::uint16_t tile_count,
                                                   std::uint64_t transfer_count);

  // Appends pending[index], starting no earlier than dependency_ready, updates last_transfer
  // (one entry per tile) and returns the transfer's end. An error may leave the schedule
  // partly updated; callers drop it.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError>
  append(const tavix_exchange::Topology& topology, std::span<const PendingTransfer> pending,
         std::span<const std::uint32_t> incoming_bases,
         std::span<const std::uint64_t> receive_counts, std::uint64_t index,
         std::uint32_t dependency_ready, std::span<TilePredecessor> last_transfer);

  // Exactly the timing `append` would give the same transfer now; the schedule is unchanged.
  [[nodiscard]] std::expected<ScheduledTransferTiming, ExchangeLoweringError>
  preview_append(const tavix_exchange::Topology& topology, std::span<const PendingTransfer> pending,
                 std::span<const std::uint32_t> incoming_bases,
                 std::span<const std::uint64_t> receive_counts, std::uint64_t index,
                 std::uint32_t dependency_ready) const;

  void finish_horizon() { horizon = builder.event_cycles(); }

  // A schedule that continues this one's timing state without its logs, for the exact
  // searches: appends to it time correctly, but its builder cannot reproduce the earlier
  // transfers' programs.
  [[nodiscard]] MaterializedSchedule exact_search_checkpoint() const;
};

// The greedy list schedule of the phase, horizon set.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_greedy_schedule(const tavix_exchange::Topology& topology,
                            std::span<const PendingTransfer> pending,
                            std::span<const std::uint32_t> incoming_bases,
                            std::span<const std::uint64_t> receive_counts, std::uint16_t tile_count,
                            ExchangeInputOrder input_order);
// The same with the phase's hazard edges, `memory_dependencies` (pending, tile_count), which the
// caller computed once for every schedule of the phase.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_greedy_schedule(const tavix_exchange::Topology& topology,
                            std::span<const PendingTransfer> pending,
                            std::span<const std::uint32_t> incoming_bases,
                            std::span<const std::uint64_t> receive_counts, std::uint16_t tile_count,
                            ExchangeInputOrder input_order, const HazardEdges& hazards);

// The schedule of the given order, horizon set. `Overflow` when the order's length is not the
// number of transfers; `Invariant` when it is not a permutation of the transfer indices that
// puts every hazard edge's earlier transfer first. Both before anything is scheduled.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const tavix_exchange::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint16_t tile_count, std::span<const std::uint64_t> order);
// The same with the phase's hazard edges, computed once by the caller.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const tavix_exchange::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint16_t tile_count, std::span<const std::uint64_t> order, const HazardEdges& hazards);

} // namespace tavix_codegen::exchange
