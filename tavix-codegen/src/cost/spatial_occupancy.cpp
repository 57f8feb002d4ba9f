// The per-tile work of an output tensor, from the shard-size estimates.
#include "tavix_codegen/cost/spatial_occupancy.hpp"

#include "tavix_codegen/estimate/shard_size.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::cost {

// Turns average and maximum shard bytes into element counts, rounding up. For example, with 2-byte
// elements, a 1000-byte largest shard gives 500 elements and a 1001-byte one gives 501.
SpatialOccupancy SpatialOccupancy::for_output(const mid::TensorType& output) {
  const std::uint64_t element_bytes = mid::precision::bytes(output.format.precision);
  return {
      .average_work =
          tavix_platform::div_ceil(estimate::average_shard_bytes(output), element_bytes),
      .critical_work =
          tavix_platform::div_ceil(estimate::maximum_shard_bytes(output), element_bytes),
  };
}

// Latency follows the largest shard, not the average. If the average exceeds it, the invariant
// fails instead of returning a value.
std::uint64_t SpatialOccupancy::latency_work() const {
  TAVIX_INVARIANT(average_work <= critical_work, "average work {} above critical work {}",
                  average_work, critical_work);
  return critical_work;
}

} // namespace tavix_codegen::cost
