// Scenario case of the conversion-traffic estimate: random grid conversions held against the
// per-tile reference, and a source that splits rows differently from its destination never
// needs fewer fragments or intersections than one that splits them alike.
#include <algorithm>
#include <cstdint>

#include "estimate/cases/conversion_traffic_reference.hpp"
#include "estimate/cases/estimate_cases.hpp"
#include "tavix_codegen/estimate/conversion_traffic.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::estimate::tests {

// Each of the 32 iterations builds one shape, two source grids and one replicated destination
// grid. It first holds both estimates equal to the per-tile reference. Then it checks that the
// fragmented source never reports fewer remote fragments or intersections than the aligned one.
TAVIX_CASE(randomized_conversion_traffic_counts_fragmented_multicasts) {
  // A fixed seed draws the same 32 cases on every run, so the iteration number in a failing "case
  // {}" message identifies a case that can be replayed.
  tavix_platform::CaseRng rng(0x667261676D656E74);
  const mid::Precision f16 = mid::precision::F16{};
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    // Each partition count is a power of two from 2 to 16, so tiles range from 4 to 256 and the
    // product fits the uint16_t cast.
    const auto row_partitions =
        static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(1, 4));
    const auto column_partitions =
        static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(1, 4));
    const auto tiles = static_cast<std::uint16_t>(row_partitions * column_partitions);
    // Using the larger partition count as the multiple lets rows and columns split evenly
    // whichever way the two counts are assigned. For example, 2 and 8 partitions give m = 8, rows
    // of 8 to 32 and columns of 512 to 2048.
    const std::uint32_t m = std::max(row_partitions, column_partitions);
    const std::uint32_t rows = m * rng.range_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t columns = m * rng.range_inclusive<std::uint32_t>(1, 4) * 64;
    const graph::TensorShape shape{rows, columns};

    // This source passes the two counts in the drawn order, while the destination passes them
    // swapped. When both counts are equal, the two sources are identical and every comparison
    // below holds with equality.
    const mid::Layout fragmented_source = mid::Layout::panel_output_grid(
        64, tiles, row_partitions, column_partitions, mid::GridOrder::ColumnsFast);
    // Splits the rows exactly as the destination does.
    const mid::Layout aligned_source = mid::Layout::panel_output_grid(
        64, tiles, column_partitions, row_partitions, mid::GridOrder::ColumnsFast);
    const mid::Layout destination =
        mid::Layout::panel_output_replicated_grid(tiles, column_partitions, row_partitions);

    const auto fragmented = conversion_traffic(shape, f16, fragmented_source, destination);
    const auto aligned = conversion_traffic(shape, f16, aligned_source, destination);
    // Both layouts are built from counts that divide the shape, so a missing estimate is a broken
    // case rather than a skipped one.
    TAVIX_INVARIANT(fragmented.has_value(), "case {}", iteration);
    TAVIX_INVARIANT(aligned.has_value(), "case {}", iteration);

    TAVIX_INVARIANT_EQ(*fragmented,
                       conversion_traffic_reference(shape, f16, fragmented_source, destination),
                       "case {}", iteration);
    TAVIX_INVARIANT_EQ(*aligned,
                       conversion_traffic_reference(shape, f16, aligned_source, destination),
                       "case {}", iteration);
    // Each destination tile's summed pieces must come to the same largest total whichever way the
    // source splits the same shape.
    TAVIX_INVARIANT_EQ(fragmented->maximum_destination_bytes, aligned->maximum_destination_bytes,
                       "case {}", iteration);
    // Both rendered records go into the message so a failing case shows every field side by side.
    TAVIX_INVARIANT(fragmented->remote_fragments >= aligned->remote_fragments, "case {}: {} {}",
                    iteration, tavix_platform::render(*fragmented),
                    tavix_platform::render(*aligned));
    TAVIX_INVARIANT(fragmented->maximum_intersections >= aligned->maximum_intersections,
                    "case {}: {} {}", iteration, tavix_platform::render(*fragmented),
                    tavix_platform::render(*aligned));
  }
}

} // namespace tavix_codegen::estimate::tests
