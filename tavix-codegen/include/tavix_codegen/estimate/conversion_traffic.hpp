// The exchange traffic of converting a tensor from one layout into another, from the
// intersections of the two layouts' tile regions. The hardware model prices rearrangements
// from it.
#pragma once

#include <cstdint>
#include <optional>

#include "tavix_codegen/mid/precision.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::graph {
struct TensorShape;
}
namespace tavix_codegen::mid {
struct Layout;
}

namespace tavix_codegen::estimate {

// Byte counts are element counts times the converted precision's element size. A group is the
// set of tiles holding identical extents (replicas); a fragment is the intersection of a source
// group with a destination group, sent once by the source group's lowest tile.
struct ConversionTraffic {
  // Every distinct remote fragment once, however many destination groups need it.
  std::uint64_t source_payload_bytes = 0;
  std::uint64_t maximum_source_payload_bytes = 0;
  std::uint64_t remote_fragments = 0;
  std::uint64_t maximum_source_fragments = 0;
  // Tiles 2k and 2k + 1 share a bus.
  std::uint64_t maximum_source_bus_payload_bytes = 0;
  std::uint64_t maximum_source_bus_fragments = 0;
  // `maximum_intersections` for equal element orders, else the words of the largest remote
  // part of a destination group.
  std::uint64_t maximum_routed_fragments = 0;
  std::uint64_t maximum_destination_bytes = 0;
  std::uint64_t maximum_remote_destination_bytes = 0;
  // The largest single local intersection of a destination group.
  std::uint64_t maximum_local_bytes = 0;
  std::uint64_t maximum_intersections = 0;
  // 1 when some destination group has a local intersection.
  std::uint64_t maximum_local_intersections = 0;

  bool operator==(const ConversionTraffic&) const = default;
};
TAVIX_DESCRIBE(ConversionTraffic, source_payload_bytes, maximum_source_payload_bytes,
               remote_fragments, maximum_source_fragments, maximum_source_bus_payload_bytes,
               maximum_source_bus_fragments, maximum_routed_fragments, maximum_destination_bytes,
               maximum_remote_destination_bytes, maximum_local_bytes, maximum_intersections,
               maximum_local_intersections)

// Absent when either layout does not fit the shape.
[[nodiscard]] std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape,
                                                                  const mid::Precision& precision,
                                                                  const mid::Layout& from,
                                                                  const mid::Layout& to);

} // namespace tavix_codegen::estimate
