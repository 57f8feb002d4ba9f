// Mirrors `exchange::place_transfer`: the offset search as it was before it stopped at the first
// pass whose memory rule kept the builder's answer, kept to prove that the placement still
// lands on the same offset with the same timing. Frozen: a deliberate change of the placement's
// behaviour updates this copy in the same commit.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/scheduling/transfer_timing.hpp"
#include "tavix_exchange/phase_builder.hpp"
#include "tavix_exchange/topology.hpp"

namespace tavix_codegen::exchange::reference {

struct PlacedTransfer {
  tavix_exchange::MulticastPlan plan;
  std::vector<std::uint16_t> tiles;
  std::uint32_t offset = 0;
  tavix_exchange::PhaseTransferTiming timing{};
  // How the search went: its passes, and the passes in which the builder's search and the
  // memory rule moved the offset.
  std::uint32_t passes = 0;
  std::uint32_t builder_moves = 0;
  std::uint32_t memory_moves = 0;
};

[[nodiscard]] std::expected<PlacedTransfer, ExchangeLoweringError>
place_transfer(const tavix_exchange::Topology& topology,
               std::span<const SharedTileMemorySchedule> memory_accesses,
               std::span<const std::uint32_t> incoming_bases,
               std::span<const std::uint64_t> receive_counts, const ScheduledTransfer& transfer,
               const tavix_exchange::PhaseProgramBuilder& builder);

} // namespace tavix_codegen::exchange::reference
