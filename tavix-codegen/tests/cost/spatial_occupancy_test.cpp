// The per-tile work of an output and the invariant its latency work checks.
#include "tavix_codegen/cost/spatial_occupancy.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::cost {
namespace {

TEST(SpatialOccupancy, WorkOfTheLargestShard) {
  const mid::Precision f16 = mid::precision::F16{};
  // Five rows over two tiles: 3 and 2 rows of 16.
  const auto occupancy = SpatialOccupancy::for_output(
      mid::TensorType::create({5, 16}, f16, mid::Layout::row_sharded(2)));
  EXPECT_EQ(occupancy, (SpatialOccupancy{.average_work = 40, .critical_work = 48}));
  EXPECT_EQ(occupancy.latency_work(), 48u);
  // F8E4M3 elements are single bytes; replicas hold the whole tensor each.
  const auto replicated = SpatialOccupancy::for_output(
      mid::TensorType::create({5, 16}, mid::precision::F8E4M3{-3},
                              mid::Layout::row_major(mid::TensorTiling::replicated(4))));
  EXPECT_EQ(replicated, (SpatialOccupancy{.average_work = 80, .critical_work = 80}));
}

TEST(SpatialOccupancy, AverageAboveCriticalIsABrokenInvariant) {
  try {
    (void)SpatialOccupancy{.average_work = 5, .critical_work = 4}.latency_work();
    FAIL() << "no invariant violation";
  } catch (const tavix_platform::InvariantViolation& violation) {
    EXPECT_TRUE(std::string_view(violation.what())
                    .ends_with(": invariant `average_work <= critical_work` failed: average work 5 "
                               "above critical work 4"))
        << violation.what();
  }
}

} // namespace
} // namespace tavix_codegen::cost
