// Scenario case of the shard-size estimates on random output grids: the average shard times
// the tiles covers the physical bytes, and the largest shard is never below the average.
#include <cstdint>

#include "estimate/cases/estimate_cases.hpp"
#include "tavix_codegen/estimate/shard_size.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::estimate::tests {

// Partition counts here are powers of two from 1 to 16 per axis, so single-tile and single-row or
// single-column grids are also drawn.
TAVIX_CASE(randomized_average_shard_storage_covers_spatial_work) {
  tavix_platform::CaseRng rng(0x7370617469616C77);
  const mid::Precision f16 = mid::precision::F16{};
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const auto row_partitions =
        static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(0, 4));
    const auto column_partitions =
        static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(0, 4));
    const auto tiles = static_cast<std::uint16_t>(row_partitions * column_partitions);
    // Rows are a multiple of the row partitions and columns a multiple of 64 times the column
    // partitions, so every shard gets whole 64-column panels.
    const std::uint32_t rows = row_partitions * rng.range_inclusive<std::uint32_t>(1, 8);
    const std::uint32_t columns =
        column_partitions * 64u * rng.range_inclusive<std::uint32_t>(1, 4);
    const mid::TensorType tensor = mid::TensorType::create(
        graph::TensorShape{rows, columns}, f16,
        mid::Layout::panel_output_grid(64, tiles, row_partitions, column_partitions,
                                       mid::GridOrder::ColumnsFast));

    // Saturating products keep the totals comparable even on overflow, since both sides of the
    // check saturate at the same ceiling.
    const std::uint64_t total = tavix_platform::saturating_mul(
        physical_elements(tensor.shape, tensor.format.layout), mid::precision::bytes(f16));
    const std::uint64_t average = average_shard_bytes(tensor);
    // The average must not round down: 1000 bytes over 16 tiles needs an average of at least 63,
    // because 62 times 16 is only 992.
    TAVIX_INVARIANT(tavix_platform::saturating_mul<std::uint64_t>(average, tiles) >= total,
                    "case {}", iteration);
    // The largest shard can never fall below the average, or the average would overstate every
    // shard.
    TAVIX_INVARIANT(maximum_shard_bytes(tensor) >= average, "case {}", iteration);
  }
}

} // namespace tavix_codegen::estimate::tests
