// Private to the exchange unit: placing one transfer on a builder without committing it, so
// that a preview can run on a schedule it must not change.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/scheduling/transfer_timing.hpp"
#include "tavix_exchange/phase_builder.hpp"
#include "tavix_exchange/topology.hpp"

namespace tavix_codegen::exchange {

// A transfer's patched plan, receiving tiles, final offset and timing there.
struct PlacedTransfer {
  tavix_exchange::MulticastPlan plan;
  std::vector<std::uint16_t> tiles;
  std::uint32_t offset = 0;
  tavix_exchange::PhaseTransferTiming timing{};
};

// Everything of scheduling a transfer but the commit: an empty payload is refused, the
// multicast plan is patched for the receiving tiles, and the offset moves to the builder's
// earliest fit and past memory conflicts until a pass leaves it where it was. The builder is
// only read.
[[nodiscard]] std::expected<PlacedTransfer, ExchangeLoweringError>
place_transfer(const tavix_exchange::Topology& topology,
               std::span<const SharedTileMemorySchedule> memory_accesses,
               std::span<const std::uint32_t> incoming_bases,
               std::span<const std::uint64_t> receive_counts, const ScheduledTransfer& transfer,
               const tavix_exchange::PhaseProgramBuilder& builder);

[[nodiscard]] ScheduledTransferTiming scheduled_timing(tavix_exchange::PhaseTransferTiming timing);

// `schedule_transfer` without commit, on a builder it cannot change.
[[nodiscard]] std::expected<ScheduledTransferTiming, ExchangeLoweringError>
preview_transfer(const tavix_exchange::Topology& topology,
                 std::span<const SharedTileMemorySchedule> memory_accesses,
                 std::span<const std::uint32_t> incoming_bases,
                 std::span<const std::uint64_t> receive_counts, const ScheduledTransfer& transfer,
                 const tavix_exchange::PhaseProgramBuilder& builder);

} // namespace tavix_codegen::exchange
