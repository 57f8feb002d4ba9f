// Memory-hazard edges. Each tile's accesses are replayed in transfer order over elementary
// segments (the pieces between consecutive access boundaries) rather than compared pairwise,
// so a phase of thousands of transfers stays cheap.
#include "tavix_codegen/exchange/scheduling/hazards.hpp"

#include <algorithm>
#include <iterator>

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::exchange {

namespace {

// Per tile, in transfer order, a transfer's read before its writes.
std::vector<std::vector<TransferAccess>> tile_accesses(std::span<const PendingTransfer> transfers,
                                                       std::uint16_t tile_count) {
  // The outer index is the tile, so `record` can append each access straight to its tile's list.
  std::vector<std::vector<TransferAccess>> accesses(tile_count);
  auto record = [&](std::uint16_t tile, std::uint64_t index, std::uint64_t start,
                    std::uint64_t bytes, bool write) {
    // The end is summed in 64 bits from a u32 address and at most four times a u32 word count. It
    // is passed to must_fit together with the message for the case where the sum is absent.
    TAVIX_INVARIANT(tile < tile_count, "transfer {} names tile {} outside {} tiles", index, tile,
                    tile_count);
    const std::uint64_t end = tavix_platform::must_fit(
        tavix_platform::checked_add(start, bytes), "access end of transfer {} overflows", index);
    accesses[tile].push_back(
        TransferAccess{.transfer = index, .start = start, .end = end, .write = write});
  };
  // A transfer's position in the span is its identity in every access and hedge. Because transfers
  // are visited in ascending order, each tile's list comes out sorted by transfer.
  for (std::uint64_t index = 0; index < transfers.size(); ++index) {
    const PendingTransfer& transfer = transfers[index];
    const std::uint64_t bytes = std::uint64_t{transfer.words} * 4;
    // Recording the read before the writes means a transfer that reads and writes the same bytes
    // meets its own read first. It then skips itself in the read loop below, so it gets no edge to
    // itself.
    record(transfer.source, index, transfer.source_address, bytes, false);
    for (const TransferDestination& destination : transfer.destinations)
      record(destination.tile, index, destination.address, bytes, true);
  }
  return accesses;
}

// Every access start and end was put into `boundaries`, so the binary search always lands on an
// exact match and yields that boundary's index.
std::size_t boundary_position(const std::vector<std::uint64_t>& boundaries, std::uint64_t value,
                              const char* which) {
  const auto found = std::lower_bound(boundaries.begin(), boundaries.end(), value);
  TAVIX_INVARIANT(found != boundaries.end() && *found == value, "access {} is a boundary", which);
  return static_cast<std::size_t>(std::distance(boundaries.begin(), found));
}

// Cuts the tile's memory at every distinct access start and end. For example, accesses [0,8) and
// [4,12) give boundaries 0, 4, 8, 12 and the segments [0,4), [4,8), [8,12). Each segment keeps its
// last writer and the reads since that write.
void add_tile_edges(const std::vector<TransferAccess>& accesses, HazardEdges& edges) {
  std::vector<std::uint64_t> boundaries;
  boundaries.reserve(accesses.size() * 2);
  for (const TransferAccess& access : accesses) {
    boundaries.push_back(access.start);
    boundaries.push_back(access.end);
  }
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  if (boundaries.empty())
    return;

  // With n distinct boundaries there are n - 1 segments. An access with no bytes has first == last
  // and touches no segment.
  std::vector<AccessFrontier> segments(boundaries.size() - 1);
  for (const TransferAccess& access : accesses) {
    const std::size_t first = boundary_position(boundaries, access.start, "start");
    const std::size_t last = boundary_position(boundaries, access.end, "end");
    for (std::size_t segment = first; segment < last; ++segment) {
      AccessFrontier& frontier = segments[segment];
      // Each later access of a segment is ordered after the segment's last writer, whether it
      // reads or writes.
      if (frontier.last_write && *frontier.last_write != access.transfer)
        edges.emplace(*frontier.last_write, access.transfer);
      // A write is ordered after every read since the last write. Those reads can then be dropped,
      // because any later access is ordered after this write, and the write is already ordered
      // after them.
      if (access.write) {
        for (const std::uint64_t reader : frontier.reads) {
          if (reader != access.transfer)
            edges.emplace(reader, access.transfer);
        }
        frontier.reads.clear();
        frontier.last_write = access.transfer;
        continue;
      }
      // One transfer's accesses on a tile arrive one after another, so checking only the back is
      // enough to keep a transfer from being listed twice.
      if (frontier.reads.empty() || frontier.reads.back() != access.transfer)
        frontier.reads.push_back(access.transfer);
    }
  }
}

} // namespace

// Joins the edges of all tiles. Within a tile the accesses come in ascending transfer order, and
// an edge is never added from a transfer to itself. So every edge runs from a lower index to a
// higher one.
HazardEdges memory_dependencies(std::span<const PendingTransfer> transfers,
                                std::uint16_t tile_count) {
  HazardEdges edges;
  for (const std::vector<TransferAccess>& accesses : tile_accesses(transfers, tile_count))
    add_tile_edges(accesses, edges);
  return edges;
}

} // namespace tavix_codegen::exchange
