// The per-tile work of an operator's output: the average and the largest per-tile element
// count. Operators are priced by the largest, the time of their most loaded tile.
#pragma once

#include <cstdint>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {
struct TensorType;
}

namespace tavix_codegen::cost {

struct SpatialOccupancy {
  std::uint64_t average_work = 0;
  std::uint64_t critical_work = 0;

  // Both counts from the output's shard bytes, rounded up to whole elements.
  [[nodiscard]] static SpatialOccupancy for_output(const mid::TensorType& output);

  // The critical work; an average above it is a broken invariant.
  [[nodiscard]] std::uint64_t latency_work() const;

  bool operator==(const SpatialOccupancy&) const = default;
};
TAVIX_DESCRIBE(SpatialOccupancy, average_work, critical_work)

} // namespace tavix_codegen::cost
