// Scenario cases of the two lists of candidate active tile counts: the capacity with the powers
// of two below it, and the counts that the extents of a graph's values suggest.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "mid/cases/mid_cases.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/planning/candidates.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid::tests {

namespace {
// Subtracting one clears the lowest set bit and sets the bits below it, so the AND is zero only
// when a single bit was set: 8 & 7 = 0, but 12 & 11 = 8. Zero is excluded explicitly because 0 &
// (0 - 1) is also 0.
bool is_power_of_two(std::uint16_t count) {
  return count != 0 && (count & (count - 1)) == 0;
}
} // namespace

TAVIX_CASE(randomized_active_tile_candidates_bound_idle_capacity) {
  tavix_platform::CaseRng rng(0x74696C65);
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    const auto capacity = rng.range_inclusive<std::uint16_t>(1, 1472);
    const std::vector<std::uint16_t> counts = candidate_active_tile_counts(capacity);
    TAVIX_INVARIANT(!counts.empty(), "random case {}: no counts for {}", iteration, capacity);
    // The first candidate is the capacity itself, even when it is not a power of two.
    TAVIX_INVARIANT_EQ(counts.front(), capacity, "random case {}", iteration);
    // std::less_equal finds the first pair whose earlier count is at most the later one. Finding
    // none means the list falls strictly, which also rules out duplicates such as a power-of-two
    // capacity listed twice.
    TAVIX_INVARIANT(std::adjacent_find(counts.begin(), counts.end(), std::less_equal<>()) ==
                        counts.end(),
                    "random case {}: counts {} do not fall strictly", iteration,
                    tavix_platform::render(counts));
    TAVIX_INVARIANT(std::all_of(counts.begin(), counts.end(),
                                [&](std::uint16_t count) { return count <= capacity; }),
                    "random case {}: counts {} exceed {}", iteration,
                    tavix_platform::render(counts), capacity);
    TAVIX_INVARIANT(std::all_of(counts.begin() + 1, counts.end(), is_power_of_two),
                    "random case {}: counts {} after the first are not powers of two", iteration,
                    tavix_platform::render(counts));
    // With a capacity of 1, the list is just {1}, so its front and back agree.
    TAVIX_INVARIANT_EQ(counts.back(), std::uint16_t{1}, "random case {}", iteration);
  }
  // A capacity of 2^k must give exactly k + 1 counts: 8 gives 8, 4, 2, 1. A capacity repeated as
  // its own power of two would add a fifth entry.
  for (std::uint32_t exponent = 1; exponent <= 10; ++exponent) {
    const auto capacity = static_cast<std::uint16_t>(1u << exponent);
    TAVIX_INVARIANT_EQ(candidate_active_tile_counts(capacity).size(), std::size_t{exponent + 1},
                       "capacity {}", capacity);
  }
}

TAVIX_CASE(randomized_shape_aware_tile_candidates_follow_graph_extents) {
  tavix_platform::CaseRng rng(0x73686170655F6772);
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    // The second extent may be drawn as 1; every count is then a multiple of it, and only the
    // range bounds constrain the counts.
    const auto capacity = rng.range_inclusive<std::uint16_t>(16, 1472);
    const auto extent = rng.range_inclusive<std::uint16_t>(2, capacity);
    const graph::TensorShape shape{extent, rng.range_inclusive<std::uint32_t>(1, 4096)};
    const std::vector<graph::TensorShape> shapes{shape};
    const std::vector<std::uint16_t> counts = shape_aware_active_tile_counts(capacity, shapes);

    // Half rounds up: a capacity of 17 gives 9.
    const std::uint16_t half = tavix_platform::div_ceil<std::uint16_t>(capacity, 2);
    // This is the largest multiple of the first extent that does not exceed the capacity. For a
    // capacity of 100 and an extent of 30, that is 90, which lies in [50, 100) and so must be
    // listed. When the extent divides the capacity, expected equals the capacity and is not
    // required.
    const auto expected = static_cast<std::uint16_t>(extent * (capacity / extent));
    if (expected >= half && expected < capacity)
      TAVIX_INVARIANT(std::find(counts.begin(), counts.end(), expected) != counts.end(), "case {}",
                      iteration);
    // Every listed count must lie in [half, capacity) and divide evenly by at least one extent of
    // the shape.
    for (const std::uint16_t count : counts) {
      const bool multiple =
          std::any_of(shape.dimensions.begin(), shape.dimensions.end(),
                      [&](std::uint32_t dimension) { return count % dimension == 0; });
      TAVIX_INVARIANT(count < capacity && count >= half && multiple,
                      "case {}: count {} of capacity {} for shape {}", iteration, count, capacity,
                      shape);
    }
  }
}

} // namespace tavix_codegen::mid::tests
