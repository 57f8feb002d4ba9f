// Memory hazards between the transfers of one phase: the pairs (earlier, later) that must keep
// their order because both touch the same bytes of one tile and at least one of them writes
// there. Every order the stage and the order searches produce keeps these edges, and every
// materialization of an order waits for them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

// One byte range one transfer touches on one tile: the read of its source range on the source
// tile, or the write of a destination range on a destination tile.
struct TransferAccess {
  std::uint64_t transfer = 0;
  std::uint64_t start = 0;
  // Exclusive: start + 4 × words.
  std::uint64_t end = 0;
  bool write = false;
  bool operator==(const TransferAccess&) const = default;
};
TAVIX_DESCRIBE(TransferAccess, transfer, start, end, write)

// The hazard state of one elementary byte segment of a tile while its accesses are replayed in
// transfer order.
struct AccessFrontier {
  std::optional<std::uint64_t> last_write;
  // The readers since that write, in the order seen, without immediate repeats.
  std::vector<std::uint64_t> reads;
  bool operator==(const AccessFrontier&) const = default;
};
TAVIX_DESCRIBE(AccessFrontier, last_write, reads)

// (before, after) transfer indices, before < after, ascending by before then after.
using HazardEdges = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// On every tile, over overlapping bytes: a receive follows the last receive and every send
// since it, and a send follows the last receive. Two sends never order each other and a
// transfer never depends on itself. Every tile must be below tile_count.
[[nodiscard]] HazardEdges memory_dependencies(std::span<const PendingTransfer> transfers,
                                              std::uint16_t tile_count);

} // namespace tavix_codegen::exchange
