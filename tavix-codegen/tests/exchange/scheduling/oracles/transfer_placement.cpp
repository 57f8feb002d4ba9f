// Mirrors `exchange::place_transfer` before its offset search stopped early; frozen (see the
// header).
#include "transfer_placement.hpp"

#include <algorithm>
#include <utility>

#include "tavix_exchange/patch.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::exchange::reference {

namespace {

// A transfer takes the point-to-point path only if it has exactly one destination, that
// destination's tile lies inside both spans, the tile receives exactly one transfer, and the
// destination address equals the tile's incoming base; every other case goes multicast.
bool takes_point_to_point(std::span<const std::uint32_t> incoming_bases,
                          std::span<const std::uint64_t> receive_counts,
                          std::span<const TransferDestination> destinations) {
  if (destinations.size() != 1)
    return false;
  const TransferDestination& destination = destinations.front();
  // The bounds tests come before the indexing, so a tile outside either span falls back to
  // multicast without reading past a span.
  return destination.tile < receive_counts.size() && destination.tile < incoming_bases.size() &&
         receive_counts[destination.tile] == 1 &&
         incoming_bases[destination.tile] == destination.address;
}

// Builds the topology's plan for the transfer and writes its source and destination addresses into
// it; any topology or patch error is returned unchanged through TAVIX_TRY.
[[nodiscard]] std::expected<tavix_exchange::MulticastPlan, ExchangeLoweringError>
patched_plan(const tavix_exchange::Topology& topology,
             std::span<const std::uint32_t> incoming_bases,
             std::span<const std::uint64_t> receive_counts, const ScheduledTransfer& transfer,
             std::span<const std::uint16_t> tiles) {
  // Only the sender address is patched on this path: takes_point_to_point already required the
  // single destination's address to equal the tile's incoming base.
  if (takes_point_to_point(incoming_bases, receive_counts, transfer.destinations)) {
    const tavix_exchange::Plan point =
        TAVIX_TRY(topology.point_to_point(transfer.source, tiles.front(), transfer.words));
    const std::uint16_t source_physical = TAVIX_TRY(topology.physical(transfer.source));
    tavix_exchange::MulticastPlan plan{
        .sender = point.sender,
        .receivers = {
            TAVIX_TRY(tavix_exchange::finalize_point_receiver(point.receiver, source_physical))}};
    TAVIX_TRY(tavix_exchange::patch_sender_address(plan.sender, transfer.source_address));
    return plan;
  }
  tavix_exchange::MulticastPlan plan =
      TAVIX_TRY(topology.multicast(transfer.source, tiles, transfer.words, 0));
  TAVIX_TRY(tavix_exchange::patch_sender_address(plan.sender, transfer.source_address));
  // Receivers are patched by position, so receiver i gets destination i's address; `tiles` was
  // built in destination order.
  for (std::size_t position = 0; position < plan.receivers.size(); ++position)
    TAVIX_TRY(tavix_exchange::patch_receiver_address(plan.receivers[position],
                                                     transfer.destinations[position].address));
  return plan;
}

} // namespace

// Searches for the earliest offset that both the builder's timing and the memory rule accept,
// starting from the transfer's schedule offset; a zero-word transfer is rejected before any plan
// is built.
[[nodiscard]] std::expected<PlacedTransfer, ExchangeLoweringError>
place_transfer(const tavix_exchange::Topology& topology,
               std::span<const SharedTileMemorySchedule> memory_accesses,
               std::span<const std::uint32_t> incoming_bases,
               std::span<const std::uint64_t> receive_counts, const ScheduledTransfer& transfer,
               const tavix_exchange::PhaseProgramBuilder& builder) {
  if (transfer.words == 0)
    return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::UnalignedPayload{});
  PlacedTransfer placed;
  placed.tiles.reserve(transfer.destinations.size());
  for (const TransferDestination& destination : transfer.destinations)
    placed.tiles.push_back(destination.tile);
  placed.plan =
      TAVIX_TRY(patched_plan(topology, incoming_bases, receive_counts, transfer, placed.tiles));

  std::uint32_t offset = transfer.schedule_offset;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> receiver_intervals(placed.tiles.size());
  // Each pass asks the builder for an offset, times the transfer there, then lets the memory rule
  // push it later; the search stops on a pass that ends at the offset it began with. Example:
  // start 10, builder 14, memory 20 ends pass 1 at 20; if pass 2 leaves 20 alone, the search stops
  // with passes 2, builder_moves 1, memory_moves 1.
  while (true) {
    const std::uint32_t previous = offset;
    ++placed.passes;
    offset = TAVIX_TRY(builder.earliest_transfer_offset(transfer.source, placed.tiles, placed.plan,
                                                        transfer.words, offset));
    placed.builder_moves += offset != previous ? 1 : 0;
    placed.timing = TAVIX_TRY(builder.transfer_timing_at(transfer.source, placed.tiles, placed.plan,
                                                         offset, transfer.words));
    // The intervals are refilled every pass, because they come from the timing at the current
    // offset.
    for (std::size_t position = 0; position < placed.tiles.size(); ++position)
      receiver_intervals[position] = {placed.timing.receiver_payload_starts[position],
                                      placed.timing.receiver_horizons[position]};
    // Holding the builder's answer separates its moves from the memory rule's in the counters.
    const std::uint32_t fitting = offset;
    // Taking the maximum keeps the memory rule from moving the offset earlier.
    offset =
        std::max(offset, TAVIX_TRY(memory_safe_transfer_offset(
                             memory_accesses, transfer.source, transfer.destinations,
                             transfer.source_address, transfer.words, placed.timing.payload_start,
                             placed.timing.sender_horizon, receiver_intervals, offset)));
    placed.memory_moves += offset != fitting ? 1 : 0;
    if (offset == previous)
      break;
  }
  placed.offset = offset;
  return placed;
}

} // namespace tavix_codegen::exchange::reference
