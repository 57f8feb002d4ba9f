// The reference walks every destination tile on its own: a piece is attributed to the
// destination tile itself when it holds it, otherwise to the first source tile in region order
// that holds exactly that piece. It shares only the region list, intersection and element count
// with the estimate.
#include "estimate/cases/conversion_traffic_reference.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "tavix_codegen/estimate/layout_extents.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::estimate::tests {

namespace {

// Unlike the saturating estimate, the reference stops through must_fit on overflow, so a saturated
// estimate value can never match a reference value silently.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return tavix_platform::must_fit(tavix_platform::checked_add(a, b),
                                  "reference sum {} + {} overflows", a, b);
}

// A piece's bytes are its element count times the element size; with 2-byte elements, a 4 by 64
// piece is 512 bytes.
std::uint64_t piece_bytes(const ExtentList& piece, std::uint64_t element_bytes) {
  return tavix_platform::must_fit(tavix_platform::checked_mul(range_elements(piece), element_bytes),
                                  "reference piece bytes overflow");
}

// Remote bytes and distinct fragments sent by one source tile, or by one tile pair when keyed by
// bus.
struct SourceTally {
  std::uint64_t bytes = 0;
  std::uint64_t fragments = 0;
};

} // namespace

// Maxima are taken over individual destination tiles, so replicas of one destination region are
// each visited and compared on their own.
ConversionTraffic conversion_traffic_reference(const graph::TensorShape& shape,
                                               const mid::Precision& precision,
                                               const mid::Layout& from, const mid::Layout& to) {
  const auto sources = layout_extents(shape, from);
  const auto destinations = layout_extents(shape, to);
  TAVIX_INVARIANT(sources.has_value(), "source layout does not fit the shape");
  TAVIX_INVARIANT(destinations.has_value(), "destination layout does not fit the shape");
  const std::uint64_t element_bytes = mid::precision::bytes(precision);

  // Keyed by sending tile and piece, so a piece one tile sends to several destination tiles counts
  // as one remote fragment.
  std::set<std::pair<std::uint16_t, ExtentList>> remote;
  ConversionTraffic traffic;
  for (const TileRegion& destination : *destinations) {
    // Keying by the piece collapses identical pieces held by several source tiles into one
    // intersection; the ordered map keeps the visiting order fixed.
    std::map<ExtentList, std::uint16_t> intersections;
    for (const TileRegion& source : *sources) {
      const auto piece = intersect_ranges(source.extents, destination.extents);
      if (!piece)
        continue;
      // try_emplace keeps the first source tile that produced this piece. The next line replaces
      // it with the destination tile when that tile holds the piece, making it local wherever it
      // appears in region order.
      const auto entry = intersections.try_emplace(*piece, source.tile).first;
      if (source.tile == destination.tile)
        entry->second = source.tile;
    }

    std::uint64_t destination_bytes = 0;
    std::uint64_t local_bytes = 0;
    std::uint64_t local_intersections = 0;
    for (const auto& [piece, tile] : intersections) {
      const std::uint64_t bytes = piece_bytes(piece, element_bytes);
      destination_bytes = add(destination_bytes, bytes);
      if (tile == destination.tile) {
        local_bytes = add(local_bytes, bytes);
        ++local_intersections;
      } else {
        remote.insert({tile, piece});
      }
    }
    // The guard keeps the difference at 0 instead of wrapping should local bytes ever exceed the
    // total.
    const std::uint64_t remote_bytes =
        destination_bytes > local_bytes ? destination_bytes - local_bytes : 0;
    traffic.maximum_destination_bytes =
        std::max(traffic.maximum_destination_bytes, destination_bytes);
    traffic.maximum_remote_destination_bytes =
        std::max(traffic.maximum_remote_destination_bytes, remote_bytes);
    traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, local_bytes);
    traffic.maximum_intersections =
        std::max<std::uint64_t>(traffic.maximum_intersections, intersections.size());
    traffic.maximum_local_intersections =
        std::max(traffic.maximum_local_intersections, local_intersections);
  }

  traffic.remote_fragments = remote.size();
  // With matching orders, routed fragments equal the largest intersection count. Otherwise they
  // are remote bytes in 4-byte units, rounded up: 10 bytes give 10 / 4 = 2 plus 1, so 3. The bytes
  // come from two maxima that may belong to different destination tiles.
  if (from.order == to.order) {
    traffic.maximum_routed_fragments = traffic.maximum_intersections;
  } else {
    const std::uint64_t remote_part =
        traffic.maximum_destination_bytes > traffic.maximum_local_bytes
            ? traffic.maximum_destination_bytes - traffic.maximum_local_bytes
            : 0;
    traffic.maximum_routed_fragments = remote_part / 4 + (remote_part % 4 != 0 ? 1 : 0);
  }

  // Bus keys are tile / 2, so tiles 4 and 5 both tally under bus 2.
  std::map<std::uint16_t, SourceTally> per_tile;
  std::map<std::uint16_t, SourceTally> per_bus;
  // Iterating the deduplicated set counts each fragment once for its sender, however many
  // destination tiles receive it.
  for (const auto& [tile, piece] : remote) {
    const std::uint64_t bytes = piece_bytes(piece, element_bytes);
    traffic.source_payload_bytes = add(traffic.source_payload_bytes, bytes);
    for (SourceTally* tally : {&per_tile[tile], &per_bus[static_cast<std::uint16_t>(tile / 2)]}) {
      tally->bytes = add(tally->bytes, bytes);
      tally->fragments = add(tally->fragments, 1);
    }
  }
  for (const auto& [tile, tally] : per_tile) {
    traffic.maximum_source_payload_bytes =
        std::max(traffic.maximum_source_payload_bytes, tally.bytes);
    traffic.maximum_source_fragments = std::max(traffic.maximum_source_fragments, tally.fragments);
  }
  for (const auto& [bus, tally] : per_bus) {
    traffic.maximum_source_bus_payload_bytes =
        std::max(traffic.maximum_source_bus_payload_bytes, tally.bytes);
    traffic.maximum_source_bus_fragments =
        std::max(traffic.maximum_source_bus_fragments, tally.fragments);
  }
  return traffic;
}

} // namespace tavix_codegen::estimate::tests
