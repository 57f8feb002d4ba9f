// The per-tile receive configuration of one phase: how many destination entries name each
// tile, and the incoming base address of a tile whose only receive is a single-destination
// transfer. Together they decide which transfers take the point-to-point plan.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

struct ReceiveConfiguration {
  // Per tile, the destination entries naming it; a tile named twice by one transfer counts twice.
  std::vector<std::uint64_t> receive_counts;
  // Per tile, the address of its one receive when that receive is a transfer's only
  // destination; 0 otherwise.
  std::vector<std::uint32_t> incoming_bases;
  bool operator==(const ReceiveConfiguration&) const = default;
};
TAVIX_DESCRIBE(ReceiveConfiguration, receive_counts, incoming_bases)

// `InvalidDestination` when a destination tile is not below tile_count.
[[nodiscard]] std::expected<ReceiveConfiguration, ExchangeLoweringError>
receive_configuration(std::span<const PendingTransfer> pending, std::uint16_t tile_count);

} // namespace tavix_codegen::exchange
