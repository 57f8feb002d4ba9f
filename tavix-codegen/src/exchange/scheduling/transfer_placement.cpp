// Placing one transfer: the plan choice, the address patches and the offset search that
// alternates between the builder's encodability and the memory-element rule until neither
// moves the offset, so the result both encodes and is memory-safe.
#include "exchange/scheduling/transfer_placement.hpp"

#include <algorithm>
#include <utility>

#include "tavix_exchange/patch.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::exchange {

namespace {

// The destination receives nothing else in the phase, at its incoming base address, so its
// receive needs no pointer of its own.
bool takes_point_to_point(std::span<const std::uint32_t> incoming_bases,
                          std::span<const std::uint64_t> receive_counts,
                          std::span<const TransferDestination> destinations) {
  // Only a transfer with exactly one destination can take the point-to-point path; every multicast
  // goes through the multicast plan.
  if (destinations.size() != 1)
    return false;
  const TransferDestination& destination = destinations.front();
  // The bounds checks come first, so a destination tile outside either span falls to the multicast
  // path rather than indexing past the end; the remaining tests accept only a tile whose incoming
  // base was set from this very receive, as the receive configuration does when a tile's count is
  // 1.
  return destination.tile < receive_counts.size() && destination.tile < incoming_bases.size() &&
         receive_counts[destination.tile] == 1 &&
         incoming_bases[destination.tile] == destination.address;
}

// The transfer's rows with its addresses written in: one receiver row per destination.
[[nodiscard]] std::expected<tavix_exchange::MulticastPlan, ExchangeLoweringError>
patched_plan(const tavix_exchange::Topology& topology,
             std::span<const std::uint32_t> incoming_bases,
             std::span<const std::uint64_t> receive_counts, const ScheduledTransfer& transfer,
             std::span<const std::uint16_t> tiles) {
  // On the point-to-point path the receiver row gets no address patch, because the receiving
  // tile's incoming base already holds the destination address; only the sender address is
  // written.
  if (takes_point_to_point(incoming_bases, receive_counts, transfer.destinations)) {
    const tavix_exchange::Plan point =
        TAVIX_TRY(topology.point_to_point(transfer.source, tiles.front(), transfer.words));
    // The source's physical tile number is what finalizes the point receiver row.
    const std::uint16_t source_physical = TAVIX_TRY(topology.physical(transfer.source));
    tavix_exchange::MulticastPlan plan{
        .sender = point.sender,
        .receivers = {
            TAVIX_TRY(tavix_exchange::finalize_point_receiver(point.receiver, source_physical))}};
    TAVIX_TRY(tavix_exchange::patch_sender_address(plan.sender, transfer.source_address));
    return plan;
  }
  // The multicast is built with address 0 and patched afterwards, receiver row by receiver row.
  tavix_exchange::MulticastPlan plan =
      TAVIX_TRY(topology.multicast(transfer.source, tiles, transfer.words, 0));
  TAVIX_TRY(tavix_exchange::patch_sender_address(plan.sender, transfer.source_address));
  // Row i is paired with destination i, which holds because `tiles` was filled from `destinations`
  // in the same order.
  for (std::size_t position = 0; position < plan.receivers.size(); ++position)
    TAVIX_TRY(tavix_exchange::patch_receiver_address(plan.receivers[position],
                                                     transfer.destinations[position].address));
  return plan;
}

} // namespace

// The overall end starts at the sender's payload end and is raised to the latest receiver end:
// payload end 40 with receiver ends 38 and 45 gives end 45, while sender_end stays 40.
ScheduledTransferTiming scheduled_timing(tavix_exchange::PhaseTransferTiming timing) {
  ScheduledTransferTiming result{.start = timing.payload_start,
                                 .end = timing.payload_end,
                                 .sender_end = timing.payload_end,
                                 .sender_memory_end = timing.sender_horizon,
                                 .receiver_starts = std::move(timing.receiver_payload_starts),
                                 .receiver_ends = std::move(timing.receiver_payload_ends),
                                 .receiver_memory_ends = std::move(timing.receiver_horizons)};
  for (const std::uint32_t receiver_end : result.receiver_ends)
    result.end = std::max(result.end, receiver_end);
  return result;
}

[[nodiscard]] std::expected<PlacedTransfer, ExchangeLoweringError>
place_transfer(const tavix_exchange::Topology& topology,
               std::span<const SharedTileMemorySchedule> memory_accesses,
               std::span<const std::uint32_t> incoming_bases,
               std::span<const std::uint64_t> receive_counts, const ScheduledTransfer& transfer,
               const tavix_exchange::PhaseProgramBuilder& builder) {
  // A zero-word transfer is refused with this error before any plan is built.
  if (transfer.words == 0)
    return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::UnalignedPayload{});
  PlacedTransfer placed;
  placed.tiles.reserve(transfer.destinations.size());
  for (const TransferDestination& destination : transfer.destinations)
    placed.tiles.push_back(destination.tile);
  placed.plan =
      TAVIX_TRY(patched_plan(topology, incoming_bases, receive_counts, transfer, placed.tiles));

  // The transfer's own schedule offset is the lower bound; the loop only ever raises the offset.
  std::uint32_t offset = transfer.schedule_offset;
  // Allocated once, one interval per receiving tile, and overwritten on every pass.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> receiver_intervals(placed.tiles.size());
  while (true) {
    offset = TAVIX_TRY(builder.earliest_transfer_offset(transfer.source, placed.tiles, placed.plan,
                                                        transfer.words, offset));
    // The timing is taken at the offset the builder just accepted, and it feeds the memory rule
    // below.
    placed.timing = TAVIX_TRY(builder.transfer_timing_at(transfer.source, placed.tiles, placed.plan,
                                                         offset, transfer.words));
    for (std::size_t position = 0; position < placed.tiles.size(); ++position)
      receiver_intervals[position] = {placed.timing.receiver_payload_starts[position],
                                      placed.timing.receiver_horizons[position]};
    // The memory rule can only keep or raise the offset: if the builder answers 12 and the memory
    // rule answers 18, the next pass asks the builder from 18, and the loop stops once both agree.
    const std::uint32_t fitting = offset;
    offset =
        std::max(offset, TAVIX_TRY(memory_safe_transfer_offset(
                             memory_accesses, transfer.source, transfer.destinations,
                             transfer.source_address, transfer.words, placed.timing.payload_start,
                             placed.timing.sender_horizon, receiver_intervals, offset)));
    // The builder's search answers an offset it returned with that same offset, so once the
    // memory rule keeps the builder's answer, another pass would only time it again.
    if (offset == fitting)
      break;
  }
  // At this point the offset equals the builder's last answer, so the timing stored above is the
  // timing at this exact offset.
  placed.offset = offset;
  return placed;
}

[[nodiscard]] std::expected<ScheduledTransferTiming, ExchangeLoweringError>
preview_transfer(const tavix_exchange::Topology& topology,
                 std::span<const SharedTileMemorySchedule> memory_accesses,
                 std::span<const std::uint32_t> incoming_bases,
                 std::span<const std::uint64_t> receive_counts, const ScheduledTransfer& transfer,
                 const tavix_exchange::PhaseProgramBuilder& builder) {
  // The plan, tiles and offset are dropped and only the timing is kept; the builder is passed as
  // const and is left untouched.
  PlacedTransfer placed = TAVIX_TRY(
      place_transfer(topology, memory_accesses, incoming_bases, receive_counts, transfer, builder));
  return scheduled_timing(std::move(placed.timing));
}

} // namespace tavix_codegen::exchange
