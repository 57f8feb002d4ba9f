// Timing one transfer, committed or not, and the memory-element rule between the sends and
// receives of a tile that the offset search applies.
#include "tavix_codegen/exchange/scheduling/transfer_timing.hpp"

#include <algorithm>

#include "exchange/scheduling/transfer_placement.hpp"
#include "tavix_codegen/exchange/scheduling/memory_element.hpp"
#include "tavix_exchange/phase_builder.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange {

namespace {

// Works out when one transfer can run and where its memory accesses would clash. schedule_transfer
// either previews a transfer or commits it. Committing places the transfer first and then appends
// it to the phase builder at the placed offset. memory_safe_transfer_offset moves a proposed
// offset past any send or receive on the same tile that shares a memory element with the transfer.
// Both functions read per-tile memory schedules indexed by tile. tile_schedule checks the tile
// index against the span before dereferencing it.
const TileMemorySchedule& tile_schedule(std::span<const SharedTileMemorySchedule> memory_accesses,
                                        std::uint16_t tile) {
  TAVIX_INVARIANT(tile < memory_accesses.size(), "tile {} has no memory schedule among {}", tile,
                  memory_accesses.size());
  return *memory_accesses[tile];
}

// Half-open windows overlap when each starts before the other ends.
bool windows_overlap(std::uint32_t start, std::uint32_t end, const MemoryAccess& access) {
  // Windows that only touch do not overlap: [10,20) against an access [20,30) gives 20 < 20, which
  // is false.
  return access.start < end && start < access.end;
}

} // namespace

// Copy-on-write: while other holders share the schedule, it is cloned before a mutable reference
// is handed out, so those holders keep seeing the old one.
TileMemorySchedule& SharedTileMemorySchedule::writable() {
  if (schedule_.use_count() != 1)
    schedule_ = std::make_shared<TileMemorySchedule>(*schedule_);
  return *schedule_;
}

[[nodiscard]] std::expected<ScheduledTransferTiming, ExchangeLoweringError>
schedule_transfer(const tavix_exchange::Topology& topology,
                  std::span<const SharedTileMemorySchedule> memory_accesses,
                  std::span<const std::uint32_t> incoming_bases,
                  std::span<const std::uint64_t> receive_counts, const ScheduledTransfer& transfer,
                  tavix_exchange::PhaseProgramBuilder& builder, bool commit) {
  // A preview returns the timing without appending anything to the builder.
  if (!commit)
    return preview_transfer(topology, memory_accesses, incoming_bases, receive_counts, transfer,
                            builder);
  // Placement must come first, because the append uses its tiles, plan and offset. An error from
  // either step is returned unchanged.
  const PlacedTransfer placed = TAVIX_TRY(
      place_transfer(topology, memory_accesses, incoming_bases, receive_counts, transfer, builder));
  return scheduled_timing(TAVIX_TRY(builder.append_transfer_at(
      transfer.source, placed.tiles, placed.plan, placed.offset, transfer.words)));
}

[[nodiscard]] std::expected<ScheduledTransferTiming, ExchangeLoweringError>
append_transfer(const tavix_exchange::Topology& topology,
                std::span<const SharedTileMemorySchedule> memory_accesses,
                std::span<const std::uint32_t> incoming_bases,
                std::span<const std::uint64_t> receive_counts, const ScheduledTransfer& transfer,
                tavix_exchange::PhaseProgramBuilder& builder) {
  // Always commits; this is the form for callers that never preview.
  return schedule_transfer(topology, memory_accesses, incoming_bases, receive_counts, transfer,
                           builder, true);
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> memory_safe_transfer_offset(
    std::span<const SharedTileMemorySchedule> memory_accesses, std::uint16_t source,
    std::span<const TransferDestination> destinations, std::uint32_t source_address,
    std::uint32_t words, std::uint32_t payload_start, std::uint32_t payload_end,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> receiver_intervals,
    std::uint32_t schedule_offset) {
  // Receiver intervals are paired with destinations by position, so both spans must have the same
  // length.
  TAVIX_INVARIANT(receiver_intervals.size() == destinations.size(),
                  "{} receiver intervals for {} destinations", receiver_intervals.size(),
                  destinations.size());
  // Every clash found ends after the window it clashes with starts, so a clash always gives a
  // positive delay and no clash leaves the offset as it is.
  std::uint32_t delay = 0;
  // Source side: a receive on the source tile that overlaps the payload window and touches the
  // memory being sent pushes the start to that receive's end. For example, payload_start 100 and a
  // receive ending at 130 give a delay of 30.
  for (const MemoryAccess& receive : tile_schedule(memory_accesses, source).receives) {
    if (windows_overlap(payload_start, payload_end, receive) &&
        spans_share_effective_memory_element(receive.address, receive.words, source_address, words))
      delay = std::max(delay, tavix_platform::saturating_sub(receive.end, payload_start));
  }
  // Destination side: on each destination tile, a send that overlaps that destination's receive
  // interval and touches the destination address pushes the start to the send's end.
  for (std::size_t position = 0; position < destinations.size(); ++position) {
    const auto [receive_start, receive_end] = receiver_intervals[position];
    const TransferDestination& destination = destinations[position];
    for (const MemoryAccess& send : tile_schedule(memory_accesses, destination.tile).sends) {
      if (windows_overlap(receive_start, receive_end, send) &&
          spans_share_effective_memory_element(send.address, send.words, destination.address,
                                               words))
        delay = std::max(delay, tavix_platform::saturating_sub(send.end, receive_start));
    }
  }
  // The largest delay over both sides is added once. If the sum does not fit in 32 bits, an
  // Overflow error is returned.
  const auto offset = tavix_platform::checked_add(schedule_offset, delay);
  if (!offset)
    return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::Overflow{});
  return *offset;
}

} // namespace tavix_codegen::exchange
