// The incremental schedule of one phase and the two builders of whole schedules on it: the
// greedy list schedule and the schedule of an order proposed by a search.
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "exchange/scheduling/pending_lookup.hpp"
#include "exchange/scheduling/transfer_placement.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/transfer_scheduler.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange {

namespace {

// Builds the error for one tile index that is not below the schedule's tile count. The index is
// reported exactly as the transfer gave it.
std::unexpected<ExchangeLoweringError> tile_outside(std::uint16_t tile) {
  return std::unexpected<ExchangeLoweringError>(
      tavix_exchange::ExchangeError(tavix_exchange::exchange_error::Tile{tile}));
}

// A tile outside the schedule is the encoder's `Tile` error, as the builder would report it.
[[nodiscard]] std::expected<void, ExchangeLoweringError>
tiles_inside(std::span<const TileAvailability> availability, const PendingTransfer& transfer) {
  for (const std::uint16_t tile : transfer.tiles()) {
    // `availability` holds one entry per tile, so its size is the tile count. The first
    // out-of-range tile that `tiles()` yields is the one reported.
    if (tile >= availability.size())
      return tile_outside(tile);
  }
  return {};
}

// The largest of dependency_ready and the availability of the transfer's sending and
// receiving sides.
std::uint32_t requested_start(std::span<const TileAvailability> availability,
                              const PendingTransfer& transfer, std::uint32_t dependency_ready) {
  // Reads `availability` without bounds checks, so callers run `tiles_inside` first. Example:
  // dependency_ready 5, source send free at 8, destinations' receives free at 3 and 12, gives a
  // start of 12.
  std::uint32_t start = std::max(dependency_ready, availability[transfer.source].send);
  for (const TransferDestination& destination : transfer.destinations)
    start = std::max(start, availability[destination.tile].receive);
  return start;
}

// The requested cycle goes in as `schedule_offset`. Source, destinations, address and word count
// are taken from the pending transfer unchanged.
ScheduledTransfer scheduled(const PendingTransfer& transfer, std::uint32_t schedule_offset) {
  return ScheduledTransfer{.source = transfer.source,
                           .destinations = transfer.destinations,
                           .source_address = transfer.source_address,
                           .words = transfer.words,
                           .schedule_offset = schedule_offset};
}

// The order names every index below n once and puts each hazard edge's earlier transfer first.
bool keeps_every_hazard_edge(std::span<const std::uint64_t> order,
                             const std::vector<std::vector<std::uint64_t>>& predecessors) {
  // Slots are below order.size(), so UNSET never equals a real position and marks an index not
  // seen yet.
  constexpr std::uint64_t UNSET = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> position(predecessors.size(), UNSET);
  for (std::uint64_t slot = 0; slot < order.size(); ++slot) {
    const std::uint64_t index = order[slot];
    // Both callers first check that the order has n entries. With that check, rejecting any index
    // ≥ n or any second occurrence leaves every index placed exactly once, so the edge loop below
    // reads no UNSET position.
    if (index >= position.size() || position[index] != UNSET)
      return false;
    position[index] = slot;
  }
  // Example: edge 2→0 with order [0, 2, 1] gives position[2] = 1 ≥ position[0] = 0, so the order
  // is refused. A self edge fails too, since its two positions are equal.
  for (std::uint64_t after = 0; after < predecessors.size(); ++after) {
    for (const std::uint64_t before : predecessors[after]) {
      if (position[before] >= position[after])
        return false;
    }
  }
  return true;
}

// A schedule about to take every transfer of the phase: each tile's lists hold, once all are
// appended, one entry per send and per receive it takes part in, so they are sized for that once
// instead of growing an append at a time. Tiles outside the schedule are left to `append`'s error.
MaterializedSchedule whole_phase_schedule(std::uint16_t tile_count,
                                          std::span<const PendingTransfer> pending) {
  // Counts are kept only for tiles inside the schedule, so an out-of-range tile is not indexed
  // here. Example: source 1 with destinations 2 and 3 adds a send to tile 1 and a receive each to
  // tiles 2 and 3.
  MaterializedSchedule schedule = MaterializedSchedule::create(tile_count, pending.size());
  std::vector<std::uint32_t> sends(tile_count, 0);
  std::vector<std::uint32_t> receives(tile_count, 0);
  for (const PendingTransfer& transfer : pending) {
    if (transfer.source < tile_count)
      ++sends[transfer.source];
    for (const TransferDestination& destination : transfer.destinations)
      if (destination.tile < tile_count)
        ++receives[destination.tile];
  }
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    // Tiles with no traffic are skipped, so their memory schedules are never reached through
    // `writable()`.
    if (sends[tile] == 0 && receives[tile] == 0)
      continue;
    TileMemorySchedule& accesses = schedule.memory_accesses[tile].writable();
    accesses.sends.reserve(sends[tile]);
    accesses.receives.reserve(receives[tile]);
    // `append` pushes one activity per send and one per receive, hence the sum. It is widened to
    // u64 so two u32 counts cannot wrap.
    schedule.activities[tile].reserve(std::uint64_t{sends[tile]} + receives[tile]);
    // `append` adds one (shard, offset) pair per transfer sent, so only sends count here.
    schedule.scheduled_sends[tile].reserve(sends[tile]);
  }
  return schedule;
}

} // namespace

// Every per-tile vector gets tile_count entries. `timings` gets transfer_count empty slots indexed
// by transfer index, and `order` stays empty until `append` fills it.
MaterializedSchedule MaterializedSchedule::create(std::uint16_t tile_count,
                                                  std::uint64_t transfer_count) {
  MaterializedSchedule schedule{
      .builder = tavix_exchange::PhaseProgramBuilder(tile_count),
      .horizon = 0,
      .tile_availability = std::vector<TileAvailability>(tile_count),
      .memory_accesses = std::vector<SharedTileMemorySchedule>(tile_count),
      .activities = std::vector<std::vector<ExchangeActivity>>(tile_count),
      .scheduled_sends = {},
      .order = {},
      .timings = {}};
  schedule.scheduled_sends.resize(tile_count);
  schedule.order.reserve(transfer_count);
  schedule.timings.resize(transfer_count);
  return schedule;
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::append(
    const tavix_exchange::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint64_t index, std::uint32_t dependency_ready, std::span<TilePredecessor> last_transfer) {
  const PendingTransfer& transfer = pending_at(pending, index);
  // `timings` is indexed by transfer index, so `index` must be below the transfer_count given to
  // `create`.
  TAVIX_INVARIANT(index < timings.size(), "transfer {} outside the schedule's {} timings", index,
                  timings.size());
  // These checks all return before any member changes, so a failing one leaves the schedule
  // exactly as it was.
  TAVIX_TRY(tiles_inside(tile_availability, transfer));
  // `last_transfer` is indexed by the blocking tile below, so it needs one entry per tile.
  TAVIX_INVARIANT(last_transfer.size() == tile_availability.size(),
                  "{} tile predecessors for {} tiles", last_transfer.size(),
                  tile_availability.size());
  // Activities store the transfer index as u32; an index above the u32 maximum is an Overflow
  // error.
  const auto activity_index = tavix_platform::checked_cast<std::uint32_t>(index);
  if (!activity_index)
    return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::Overflow{});

  // The latest availability among the transfer's sides; equal cycles go to the lowest tile.
  std::uint16_t blocking_tile = transfer.source;
  // Example: source tile 3 send free at 10, destination tile 4 receive free at 10, destination
  // tile 2 receive free at 10. Tile 4 loses the tie to 3, and tile 2 wins it, so tile 2 blocks.
  std::uint32_t latest = tile_availability[transfer.source].send;
  for (const TransferDestination& destination : transfer.destinations) {
    const std::uint32_t available = tile_availability[destination.tile].receive;
    if (available > latest || (available == latest && destination.tile < blocking_tile)) {
      blocking_tile = destination.tile;
      latest = available;
    }
  }
  std::uint32_t requested = latest;
  // The source is blamed only when the dependency wait is strictly later than every tile. Example:
  // latest 10 and dependency_ready 14 gives the source and requests 14. An equal dependency_ready
  // keeps the tile found above.
  if (dependency_ready > latest) {
    blocking_tile = transfer.source;
    requested = dependency_ready;
  }
  // The predecessor is the last transfer that used the blocking tile in the same direction: its
  // send when the source blocks, its receive otherwise. It is empty when the tile has no such
  // transfer yet.
  const TilePredecessor& blocking_predecessor = last_transfer[blocking_tile];
  const std::optional<std::uint64_t> predecessor =
      blocking_tile == transfer.source ? blocking_predecessor.send : blocking_predecessor.receive;

  // `requested` is the maximum of dependency_ready and the tiles' availabilities, the same cycle
  // `requested_start` gives. So `preview_append` asks `preview_transfer` for the cycle this call
  // places at.
  const ScheduledTransferTiming timing =
      TAVIX_TRY(append_transfer(topology, memory_accesses, incoming_bases, receive_counts,
                                scheduled(transfer, requested), builder));

  // Each access records the start and memory end that `append_transfer` returned, so accesses can
  // only be added after the timing is known.
  memory_accesses[transfer.source].writable().sends.push_back(MemoryAccess{
      timing.start, timing.sender_memory_end, transfer.source_address, transfer.words});
  // The timing's receiver vectors run parallel to `transfer.destinations`, so one position indexes
  // both.
  for (std::size_t position = 0; position < transfer.destinations.size(); ++position) {
    const TransferDestination& destination = transfer.destinations[position];
    memory_accesses[destination.tile].writable().receives.push_back(
        MemoryAccess{timing.receiver_starts[position], timing.receiver_memory_ends[position],
                     destination.address, transfer.words});
  }
  scheduled_sends[transfer.source].emplace_back(transfer.source_shard, transfer.source_offset);
  activities[transfer.source].push_back(
      ExchangeActivity{.transfer = *activity_index,
                       .kind = ExchangeActivityKind::Send,
                       .start_cycle = timing.start,
                       .end_cycle = timing.sender_end,
                       .memory_end_cycle = timing.sender_memory_end,
                       .address = transfer.source_address,
                       .words = transfer.words});
  for (std::size_t position = 0; position < transfer.destinations.size(); ++position) {
    const TransferDestination& destination = transfer.destinations[position];
    activities[destination.tile].push_back(
        ExchangeActivity{.transfer = *activity_index,
                         .kind = ExchangeActivityKind::Receive,
                         .start_cycle = timing.receiver_starts[position],
                         .end_cycle = timing.receiver_ends[position],
                         .memory_end_cycle = timing.receiver_memory_ends[position],
                         .address = destination.address,
                         .words = transfer.words});
  }

  // The sending side is free again at the payload end, not the horizon.
  tile_availability[transfer.source].send = timing.sender_end;
  // Each destination is free again at its own receiver end, and these ends may differ between
  // destinations.
  for (std::size_t position = 0; position < transfer.destinations.size(); ++position)
    tile_availability[transfer.destinations[position].tile].receive =
        timing.receiver_ends[position];
  // Updated only after `predecessor` was read above, so a transfer is never recorded as its own
  // predecessor.
  last_transfer[transfer.source].send = index;
  for (const TransferDestination& destination : transfer.destinations)
    last_transfer[destination.tile].receive = index;

  // `order` holds the append order, while `timings` is indexed by transfer index.
  order.push_back(index);
  timings[index] = MaterializedTiming{.start = timing.start,
                                      .end = timing.end,
                                      .blocking_tile = blocking_tile,
                                      .predecessor = predecessor};
  // Both builders below use this end as the transfer's completion, which later transfers'
  // dependency waits are measured against.
  return timing.end;
}

// Runs the same tile check and requests the same start as `append`, but through `preview_transfer`
// on a const schedule. It checks neither the index against `timings` nor the u32 cast.
[[nodiscard]] std::expected<ScheduledTransferTiming, ExchangeLoweringError>
MaterializedSchedule::preview_append(const tavix_exchange::Topology& topology,
                                     std::span<const PendingTransfer> pending,
                                     std::span<const std::uint32_t> incoming_bases,
                                     std::span<const std::uint64_t> receive_counts,
                                     std::uint64_t index, std::uint32_t dependency_ready) const {
  const PendingTransfer& transfer = pending_at(pending, index);
  TAVIX_TRY(tiles_inside(tile_availability, transfer));
  return preview_transfer(
      topology, memory_accesses, incoming_bases, receive_counts,
      scheduled(transfer, requested_start(tile_availability, transfer, dependency_ready)), builder);
}

MaterializedSchedule MaterializedSchedule::exact_search_checkpoint() const {
  // For a schedule made by `create`, the availability size came from a u16 tile count, so the cast
  // keeps its value.
  const auto tile_count = static_cast<std::uint16_t>(tile_availability.size());
  // Keeps availability, memory accesses and a fork of the builder's schedule state. Activities,
  // scheduled sends and order start empty, and every timing slot is unset.
  MaterializedSchedule checkpoint{.builder = builder.fork_schedule_state(),
                                  .horizon = 0,
                                  .tile_availability = tile_availability,
                                  .memory_accesses = memory_accesses,
                                  .activities =
                                      std::vector<std::vector<ExchangeActivity>>(tile_count),
                                  .scheduled_sends = {},
                                  .order = {},
                                  .timings = {}};
  // Set after construction because it reads the forked builder, which exists only once
  // `checkpoint` is built.
  checkpoint.horizon = checkpoint.builder.event_cycles();
  checkpoint.scheduled_sends.resize(tile_count);
  checkpoint.timings.resize(timings.size());
  return checkpoint;
}

[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_greedy_schedule(const tavix_exchange::Topology& topology,
                            std::span<const PendingTransfer> pending,
                            std::span<const std::uint32_t> incoming_bases,
                            std::span<const std::uint64_t> receive_counts, std::uint16_t tile_count,
                            ExchangeInputOrder input_order) {
  // Without given edges, the hazards come from `memory_dependencies` over the pending transfers.
  return materialize_greedy_schedule(topology, pending, incoming_bases, receive_counts, tile_count,
                                     input_order, memory_dependencies(pending, tile_count));
}

[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_greedy_schedule(const tavix_exchange::Topology& topology,
                            std::span<const PendingTransfer> pending,
                            std::span<const std::uint32_t> incoming_bases,
                            std::span<const std::uint64_t> receive_counts, std::uint16_t tile_count,
                            ExchangeInputOrder input_order, const HazardEdges& hazards) {
  MaterializedSchedule schedule = whole_phase_schedule(tile_count, pending);
  TransferScheduler scheduler =
      TransferScheduler::create(pending, tile_count, input_order, hazards);
  std::vector<TilePredecessor> last_transfer(tile_count);
  // The earliest start already holds the availability of the transfer's tiles, so the append
  // requests exactly that cycle and blames the source tile only for a hazard wait.
  while (const std::optional<NextTransfer> next = scheduler.next(schedule.tile_availability)) {
    // `scheduler.next` reads the availability that this append has just updated.
    const std::uint32_t completion =
        TAVIX_TRY(schedule.append(topology, pending, incoming_bases, receive_counts, next->index,
                                  next->earliest_start, last_transfer));
    // Reported after the append, so the scheduler learns this transfer's completion before it
    // offers any transfer waiting on it.
    scheduler.complete(next->index, completion);
  }
  TAVIX_INVARIANT(scheduler.is_complete(), "greedy schedule left transfers of {} unscheduled",
                  pending.size());
  // Called once, after every transfer has been appended.
  schedule.finish_horizon();
  return schedule;
}

[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const tavix_exchange::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint16_t tile_count, std::span<const std::uint64_t> order) {
  // A wrong length fails before the edges are computed.
  if (order.size() != pending.size())
    return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::Overflow{});
  return materialize_schedule_order(topology, pending, incoming_bases, receive_counts, tile_count,
                                    order, memory_dependencies(pending, tile_count));
}

[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const tavix_exchange::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint16_t tile_count, std::span<const std::uint64_t> order, const HazardEdges& hazards) {
  // Checked again here because this overload can be called with precomputed edges.
  if (order.size() != pending.size())
    return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::Overflow{});
  std::vector<TilePredecessor> last_transfer(tile_count);
  // Grouped by the later transfer, so each step below reads only the predecessors of the transfer
  // it places.
  std::vector<std::vector<std::uint64_t>> predecessors(pending.size());
  for (const auto& [before, after] : hazards)
    predecessors[after].push_back(before);
  // A repeated index would send one transfer twice and another never, an index past the list
  // would read outside it, and a reversed hazard edge would time a transfer against a
  // completion not known yet: refuse all of them before the first append.
  if (!keeps_every_hazard_edge(order, predecessors))
    return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::Invariant{
        "schedule order is not a permutation that keeps every hazard edge"});

  MaterializedSchedule schedule = whole_phase_schedule(tile_count, pending);
  // Every predecessor appears earlier in a checked order, so its completion is written before it
  // is read. Example: predecessors ending at 7 and 12 give dependency_ready 12.
  std::vector<std::uint32_t> completion(pending.size(), 0);
  for (const std::uint64_t index : order) {
    std::uint32_t dependency_ready = 0;
    for (const std::uint64_t before : predecessors[index])
      dependency_ready = std::max(dependency_ready, completion[before]);
    // `append` blames the source only when this dependency wait is later than all the transfer's
    // tiles.
    completion[index] = TAVIX_TRY(schedule.append(topology, pending, incoming_bases, receive_counts,
                                                  index, dependency_ready, last_transfer));
  }
  schedule.finish_horizon();
  return schedule;
}

} // namespace tavix_codegen::exchange
