// Scenario case of transfer timing: previewing a transfer gives exactly the timing that
// committing it gives, leaves the builder as it was, and a fork of a builder times on without
// disturbing it.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "exchange/cases/case_support.hpp"
#include "exchange/cases/exchange_cases.hpp"
#include "tavix_codegen/exchange/scheduling/transfer_timing.hpp"
#include "tavix_exchange/phase_builder.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange::tests {

TAVIX_CASE(exact_preview_matches_commit_without_advancing_encoder_state) {
  // The tile count comes from the topology, and checked_cast yields an empty optional when it does
  // not fit 16 bits.
  const tavix_exchange::Topology topology = tavix_exchange::Topology::k720();
  const auto tile_count = tavix_platform::checked_cast<std::uint16_t>(topology.tile_count());
  TAVIX_INVARIANT(tile_count.has_value(), "the card's tile count fits u16");

  // No prior memory accesses are scheduled and every incoming base is zero, so only this transfer
  // decides the timing.
  const std::vector<SharedTileMemorySchedule> memory_accesses(*tile_count);
  const std::vector<std::uint32_t> incoming_bases(*tile_count, 0);
  std::vector<std::uint64_t> receive_counts(*tile_count, 0);
  // Tile 1 receives twice, so the transfer never takes the point-to-point plan.
  receive_counts[1] = 2;
  const std::vector<TransferDestination> destinations = {{.tile = 1, .address = 0x91000}};
  // Each call builds a fresh, identical transfer, so every scheduling call gets its own copy to
  // consume.
  auto transfer = [&] {
    return ScheduledTransfer{.source = 0,
                             .destinations = destinations,
                             .source_address = 0x90000,
                             .words = 80,
                             .schedule_offset = 0};
  };

  // Passing false for the last argument previews the transfer. The builder must still report zero
  // event cycles afterwards.
  tavix_exchange::PhaseProgramBuilder preview_builder(*tile_count);
  const ScheduledTransferTiming preview =
      required(schedule_transfer(topology, memory_accesses, incoming_bases, receive_counts,
                                 transfer(), preview_builder, false),
               "preview");
  TAVIX_INVARIANT_EQ(preview_builder.event_cycles(), 0u, "the preview left the builder empty");

  // A separate empty builder lets the commit start from the same state as the preview, so their
  // timings must be equal.
  tavix_exchange::PhaseProgramBuilder committed_builder(*tile_count);
  const ScheduledTransferTiming committed =
      required(schedule_transfer(topology, memory_accesses, incoming_bases, receive_counts,
                                 transfer(), committed_builder, true),
               "commit");
  TAVIX_INVARIANT_EQ(committed, preview, "commit and preview time the transfer alike");
  // The committed builder's horizon must equal the latest memory end among the sender and all the
  // receivers.
  std::uint32_t memory_end = committed.sender_memory_end;
  for (const std::uint32_t receiver_memory_end : committed.receiver_memory_ends)
    memory_end = std::max(memory_end, receiver_memory_end);
  TAVIX_INVARIANT_EQ(committed_builder.event_cycles(), memory_end,
                     "the committed builder ends with the transfer's last memory use");

  const std::uint32_t original_horizon = committed_builder.event_cycles();
  // The fork copies the committed builder's scheduling state. Committing the same transfer again
  // on the fork must push the fork's horizon past the original and cover the second commit's end,
  // while the committed builder stays at its original horizon.
  tavix_exchange::PhaseProgramBuilder fork = committed_builder.fork_schedule_state();
  const ScheduledTransferTiming forked =
      required(schedule_transfer(topology, memory_accesses, incoming_bases, receive_counts,
                                 transfer(), fork, true),
               "commit on the fork");
  TAVIX_INVARIANT(fork.event_cycles() >= forked.end,
                  "the fork's horizon {} ends before the second commit's end {}",
                  fork.event_cycles(), forked.end);
  TAVIX_INVARIANT(fork.event_cycles() > original_horizon,
                  "the fork's horizon {} does not pass the original {}", fork.event_cycles(),
                  original_horizon);
  TAVIX_INVARIANT_EQ(committed_builder.event_cycles(), original_horizon,
                     "the fork's commit left the committed builder as it was");
}

} // namespace tavix_codegen::exchange::tests
