// Remote operand bytes checked against the plain count: every output tile asks each of the five
// tile-axis plans for its range by tile number, on random products whose layouts have replicas,
// explicit strides, padding and tile counts that differ between the operands and the output.
#include <algorithm>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/estimate/gemm_estimates.hpp"
#include "tavix_codegen/estimate/shard_size.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::estimate {
namespace {

using mid::TensorType;
using test_support::UNRESOLVED;
using u64 = std::uint64_t;

// Multiplies, but returns UNRESOLVED instead of a wrapped value when the 64-bit product overflows,
// so an overflowing count compares equal to the estimate's unresolved result.
u64 sat_mul(u64 a, u64 b) {
  u64 result = 0;
  return __builtin_mul_overflow(a, b, &result) ? UNRESOLVED : result;
}
// Adds with the same rule: overflow gives UNRESOLVED. Adding to UNRESOLVED itself also overflows,
// or leaves it unchanged when zero is added.
u64 sat_add(u64 a, u64 b) {
  u64 result = 0;
  return __builtin_add_overflow(a, b, &result) ? UNRESOLVED : result;
}
// Clamps at zero so that held elements exceeding the needed ones can never wrap the difference
// into a huge count.
u64 floored_sub(u64 a, u64 b) {
  return a > b ? a - b : 0;
}
u64 length(ExtentRange range) {
  return range.end - range.start;
}

// Plain count for each output tile: the left elements of its rows and the right elements of its
// columns that the tile does not hold, over all k inner positions and every batch entry. The
// result is the largest byte total over the tiles.
u64 reference_remote_bytes(const TensorType& left, const TensorType& right,
                           const TensorType& output) {
  const std::size_t output_rank = output.shape.rank();
  // Output rows and columns are the last two output axes. The right operand is indexed 0 for inner
  // and 1 for columns because the test always builds it with rank 2.
  const auto output_rows = tile_axis_plan(output, output_rank - 2);
  const auto output_columns = tile_axis_plan(output, output_rank - 1);
  const auto left_rows = tile_axis_plan(left, left.shape.rank() - 2);
  const auto right_columns = tile_axis_plan(right, 1);
  const auto right_inner = tile_axis_plan(right, 0);
  // If any of the five plans cannot be built, the whole count is unresolved.
  if (!output_rows || !output_columns || !left_rows || !right_columns || !right_inner)
    return UNRESOLVED;
  const u64 k = left.shape.dimensions.back();
  // Leading batch axes multiply into outer_rows. A [3, m, k] left gives 3, because each output row
  // is needed once per batch entry.
  u64 outer_rows = 1;
  for (std::size_t axis = 0; axis + 2 < output_rank; ++axis)
    outer_rows = sat_mul(outer_rows, output.shape.dimensions[axis]);
  const u64 left_bytes = mid::precision::bytes(left.format.precision);
  const u64 right_bytes = mid::precision::bytes(right.format.precision);
  u64 largest = 0;
  for (u64 tile_number = 0; tile_number < output.format.layout.tiling.tile_count; ++tile_number) {
    const auto tile = static_cast<std::uint16_t>(tile_number);
    const ExtentRange rows = output_rows->range(tile);
    const ExtentRange columns = output_columns->range(tile);
    // The tile needs all its output rows across every batch entry and all k columns, but holds
    // only the rows its left tile overlaps. For example, rows [2, 4) with no overlap, 3 batches, k
    // 64 and F16 give 3·2·64·2 = 768 bytes.
    const u64 left_remote = sat_mul(
        floored_sub(sat_mul(sat_mul(outer_rows, length(rows)), k),
                    sat_mul(sat_mul(outer_rows, overlap_length(rows, left_rows->range(tile))), k)),
        left_bytes);
    // When the right operand has fewer tiles than the output, the extra output tiles hold none of
    // it and need the whole columns × k block.
    const u64 held_right =
        tile < right.format.layout.tiling.tile_count
            ? u64{overlap_length(columns, right_columns->range(tile))} *
                  overlap_length({0, static_cast<std::uint32_t>(k)}, right_inner->range(tile))
            : 0;
    const u64 right_remote = sat_mul(floored_sub(length(columns) * k, held_right), right_bytes);
    // The left and right parts are summed with saturation, so an unresolved part keeps the tile's
    // total unresolved.
    largest = std::max(largest, sat_add(left_remote, right_remote));
  }
  return largest;
}

// Axis tilings over some of the last `rank` axes, each with up to 4 partitions in blocks of up to
// 5 zero-padded elements, now and then with an explicit stride; many of these tilings do not map
// their tiles evenly and leave the estimate unresolved.
mid::Layout random_layout(tavix_platform::CaseRng& rng, std::uint16_t rank) {
  // tile_count becomes replicas times the partitions of each chosen axis. For example, 2 replicas
  // with axes of 3 and 4 partitions give 24.
  mid::TensorTiling tiling{
      .tile_count = 0, .replicas = rng.range_inclusive<std::uint16_t>(1, 3), .axes = {}};
  std::uint32_t tiles = tiling.replicas;
  for (std::uint16_t from_end = 1; from_end <= rank; ++from_end) {
    // Each axis is tiled with even odds. Skipping every axis leaves a purely replicated layout.
    if (rng.fair_bool())
      continue;
    mid::AxisTiling axis = mid::AxisTiling::create(
        mid::tensor_axis::FromEnd{from_end}, rng.range_inclusive<std::uint16_t>(1, 4),
        rng.range_inclusive<std::uint32_t>(1, 5), mid::Padding::Zero);
    // About one axis in four gets an explicit tile stride from 1 to 12.
    if (rng.range_inclusive(0, 3) == 0)
      axis = axis.with_tile_stride(rng.range_inclusive<std::uint16_t>(1, 12));
    tiles *= axis.partitions;
    tiling.axes.push_back(axis);
  }
  tiling.tile_count = static_cast<std::uint16_t>(tiles);
  return mid::Layout::row_major(tiling);
}

TEST(GemmRemoteBytesAgainstReference, AgreesWithTheRangeOfEveryTile) {
  // The fixed seed draws the same 20000 products on every run. The counters at the end check that
  // the draw covered exchanged, local, unresolved and fewer-right-tiles cases.
  tavix_platform::CaseRng rng(0x72656D6F7465);
  // An inner block of 4 fixes the phase count expected below: (k + 3) / 4 whenever the count is
  // not zero.
  const mid::OperatorDispatch dispatch =
      mid::operator_dispatch::BlockedGemm{.initialize = mid::tile_kernel_spec::Gemm{},
                                          .accumulate = mid::tile_kernel_spec::Gemm{},
                                          .inner_block = 4,
                                          .output_column_block = 4};
  int exchanged = 0;
  int local = 0;
  int unresolved = 0;
  int beyond_right_tiles = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    const auto m = rng.range_inclusive<std::uint32_t>(1, 20);
    const auto k = rng.range_inclusive<std::uint32_t>(1, 20);
    const auto n = rng.range_inclusive<std::uint32_t>(1, 20);
    std::vector<std::uint32_t> left_shape{m, k};
    std::vector<std::uint32_t> output_shape{m, n};
    // Half the products get a leading batch axis of 3 on the left operand and the output. The
    // right operand stays [k, n].
    if (rng.fair_bool()) {
      left_shape.insert(left_shape.begin(), 3);
      output_shape.insert(output_shape.begin(), 3);
    }
    const auto rank = static_cast<std::uint16_t>(left_shape.size());
    const std::vector<TensorType> inputs{
        TensorType::create(left_shape, mid::precision::F16{}, random_layout(rng, rank)),
        TensorType::create({k, n}, mid::precision::F32{}, random_layout(rng, 2))};
    const TensorType output =
        TensorType::create(output_shape, mid::precision::F16{}, random_layout(rng, rank));

    const u64 expected = reference_remote_bytes(inputs[0], inputs[1], output);
    const u64 remote = gemm_remote_bytes_per_tile(inputs, output);
    EXPECT_EQ(remote, expected) << "iteration " << iteration << ": "
                                << tavix_platform::render(inputs) << " to "
                                << tavix_platform::render(output);
    const u64 phases = gemm_exchange_phase_count(dispatch, inputs, output);
    // An unresolved count is not zero, so it still expects (k + 3) / 4 phases. For example, k 9
    // gives 3.
    EXPECT_EQ(phases, expected == 0 ? 0 : (k + 3) / 4) << "iteration " << iteration;

    exchanged += expected != 0 && expected != UNRESOLVED ? 1 : 0;
    local += expected == 0 ? 1 : 0;
    unresolved += expected == UNRESOLVED ? 1 : 0;
    // This counts resolved cases where the output has more tiles than the right operand, which
    // exercises the zero-held branch of the reference.
    beyond_right_tiles += expected != UNRESOLVED && inputs[1].format.layout.tiling.tile_count <
                                                        output.format.layout.tiling.tile_count
                              ? 1
                              : 0;
  }
  EXPECT_GT(exchanged, 2000);
  EXPECT_GT(local, 200);
  EXPECT_GT(unresolved, 2000);
  EXPECT_GT(beyond_right_tiles, 1000);
}

} // namespace
} // namespace tavix_codegen::estimate
