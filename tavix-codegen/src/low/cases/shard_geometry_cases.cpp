// Scenario cases of the shard geometry alone: a linear tiling deals whole grains evenly and
// covers the flat storage once, a two-axis tiling with replicas cuts the padded extents into
// whole blocks, and a head-split output piece reads a source rectangle of its own size.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "low/cases/low_case_support.hpp"
#include "low/cases/low_cases.hpp"
#include "tavix_codegen/low/lowering/shard_geometry.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low::tests {

namespace {

using tavix_platform::CaseRng;

// The value, or a failed case when the arithmetic overflowed.
template <typename T> T checked(std::optional<T> value, std::uint32_t iteration) {
  // Stops the case with the iteration number rather than continuing with a wrapped value.
  TAVIX_INVARIANT(value.has_value(), "case {}: arithmetic overflow", iteration);
  return *value;
}

} // namespace

// The rank is 2 to 4 and the grain a power of two from 2 to 32. Leading dimensions are 1 to 5 and
// the last is a multiple of the grain, so the element count divides into whole grains. For
// example, dimensions {3, 4, 16} with grain 4 give 192 elements and 48 grains.
TAVIX_CASE(randomized_linear_shards_cover_flat_storage_once_in_balanced_grains) {
  CaseRng rng(0x666C61745F736864);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const auto rank = rng.range_inclusive<std::size_t>(2, 4);
    const std::uint32_t grain = 1u << rng.range_inclusive<std::uint32_t>(1, 5);
    std::vector<std::uint32_t> dimensions;
    for (std::size_t axis = 0; axis + 1 < rank; ++axis)
      dimensions.push_back(rng.range_inclusive<std::uint32_t>(1, 5));
    dimensions.push_back(checked(
        tavix_platform::checked_mul(rng.range_inclusive<std::uint32_t>(1, 8), grain), iteration));
    std::uint64_t elements = 1;
    for (const std::uint32_t dimension : dimensions)
      elements =
          checked(tavix_platform::checked_mul(elements, std::uint64_t{dimension}), iteration);
    const std::uint64_t grains = elements / grain;
    // At least one grain always exists, because the last dimension is at least one grain. Capping
    // the tile count at the grain count, and at 64, lets every tile own a grain.
    const auto tile_count = rng.range_inclusive<std::uint16_t>(
        1, static_cast<std::uint16_t>(std::min<std::uint64_t>(grains, 64)));

    const mid::TensorType tensor = mid::TensorType::create(
        dimensions, mid::precision::F16{}, mid::Layout::logical_linear(tile_count, grain));
    const std::vector<ShardPiece> pieces = required(shard_extents(tensor));

    const std::uint32_t last = dimensions.back();
    // One counter per flat element, used to detect gaps and double coverage.
    std::vector<std::uint8_t> coverage(elements, 0);
    std::vector<std::uint64_t> tile_elements(tile_count, 0);
    for (const ShardPiece& piece : pieces) {
      TAVIX_INVARIANT(piece.extents.size() == rank, "case {}", iteration);
      TAVIX_INVARIANT(piece.tile < tile_count, "case {}", iteration);
      std::uint64_t row = 0;
      // Every leading axis must be one index wide, so only the last axis carries a range. `row` is
      // the row-major index of the leading coordinates: with dimensions {3, 4, ...} and starts (2,
      // 1), it is 2 * 4 + 1 = 9.
      for (std::size_t axis = 0; axis + 1 < rank; ++axis) {
        const ShardExtent& extent = piece.extents[axis];
        TAVIX_INVARIANT(extent.logical_end == extent.start + 1, "case {}", iteration);
        row = row * dimensions[axis] + extent.start;
      }
      const ShardExtent& columns = piece.extents.back();
      for (std::uint32_t column = columns.start; column < columns.logical_end; ++column) {
        std::uint8_t& counter = coverage[row * last + column];
        // The check comes before the increment, so a counter can never wrap back to 1 and hide
        // repeated coverage.
        TAVIX_INVARIANT(counter < std::numeric_limits<std::uint8_t>::max(), "case {}", iteration);
        ++counter;
        ++tile_elements[piece.tile];
      }
    }
    // Every element must be covered exactly once, each tile must hold whole grains, and tile
    // totals must differ by at most one grain.
    TAVIX_INVARIANT(std::ranges::all_of(coverage, [](std::uint8_t count) { return count == 1; }),
                    "case {}", iteration);
    TAVIX_INVARIANT(
        std::ranges::all_of(tile_elements, [&](std::uint64_t count) { return count % grain == 0; }),
        "case {}", iteration);
    const auto [smallest, largest] = std::ranges::minmax(tile_elements);
    TAVIX_INVARIANT(largest - smallest <= grain, "case {}", iteration);
  }
}

// There are 1 to 4 partitions per axis and 1 to 3 replicas, and blocks are powers of two from 1 to
// 8. The tiling lists the column axis first and the row axis second. Extra rows and columns of up
// to 64 make padding necessary whenever the extents are not whole blocks per partition.
TAVIX_CASE(randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks) {
  CaseRng rng(0x73686172);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const auto row_partitions = rng.range_inclusive<std::uint16_t>(1, 4);
    const auto column_partitions = rng.range_inclusive<std::uint16_t>(1, 4);
    const auto replicas = rng.range_inclusive<std::uint16_t>(1, 3);
    const std::uint32_t row_block = 1u << rng.range_inclusive<std::uint32_t>(0, 3);
    const std::uint32_t column_block = 1u << rng.range_inclusive<std::uint32_t>(0, 3);
    const auto tile_count =
        static_cast<std::uint16_t>(row_partitions * column_partitions * replicas);

    const mid::Layout layout{
        .order = mid::element_order::RowMajor{},
        .tiling =
            mid::TensorTiling{
                .tile_count = tile_count,
                .replicas = replicas,
                .axes = {mid::AxisTiling::create(mid::tensor_axis::FromEnd{1}, column_partitions,
                                                 column_block, mid::Padding::Zero),
                         mid::AxisTiling::create(mid::tensor_axis::FromEnd{2}, row_partitions,
                                                 row_block, mid::Padding::Zero)}},
        .memory_class = mid::MemoryClass::Tavix21Standard};
    const std::uint32_t rows =
        row_partitions * row_block + rng.range_inclusive<std::uint32_t>(0, 64);
    const std::uint32_t columns =
        column_partitions * column_block + rng.range_inclusive<std::uint32_t>(0, 64);

    const graph::TensorShape shape{rows, columns};
    const mid::TensorType tensor = mid::TensorType::create(shape, mid::precision::F16{}, layout);
    const graph::TensorShape padded = required(layout.padded_shape(shape));
    const std::vector<ShardPiece> pieces = required(shard_extents(tensor));
    // Each replica gets its own piece, so pieces equal the full tile count.
    TAVIX_INVARIANT(pieces.size() == tile_count, "case {}", iteration);

    const std::pair<std::uint16_t, std::uint32_t> axes[] = {{row_partitions, row_block},
                                                            {column_partitions, column_block}};
    for (std::size_t axis = 0; axis < 2; ++axis) {
      const auto [partitions, block] = axes[axis];
      // The set merges the identical ranges that replicas share and orders ranges by start. So its
      // size must equal the partition count, not the tile count.
      std::set<std::pair<std::uint32_t, std::uint32_t>> ranges;
      for (const ShardPiece& piece : pieces)
        ranges.emplace(piece.extents.at(axis).start, piece.extents.at(axis).physical_end);
      TAVIX_INVARIANT(ranges.size() == partitions, "case {}", iteration);
      std::uint32_t cursor = 0;
      // Ranges must run back to back from 0 on block boundaries and end at the padded size. For
      // example, 2 partitions, block 4 and a padded size of 16 pass with [0,8) and [8,16).
      for (const auto& [start, end] : ranges) {
        TAVIX_INVARIANT(start == cursor && start % block == 0 && end % block == 0, "case {}",
                        iteration);
        cursor = end;
      }
      TAVIX_INVARIANT(cursor == padded.dimensions.at(axis), "case {}", iteration);
    }
  }
}

// A random output piece picks one stream of batch × heads, plus a row range and a column range
// within a head. `split_head_source_extents` maps that piece back to the source tensor.
TAVIX_CASE(randomized_split_head_mappings_are_bijective_rectangles) {
  CaseRng rng(0x6D61707065645F68);
  for (std::uint32_t iteration = 0; iteration < 256; ++iteration) {
    const auto batch = rng.range_inclusive<std::uint32_t>(1, 8);
    const auto heads = rng.range_inclusive<std::uint32_t>(1, 32);
    const auto rows = rng.range_inclusive<std::uint32_t>(1, 256);
    const auto head_width = rng.range_inclusive<std::uint32_t>(1, 128);
    const auto stream = rng.range<std::uint32_t>(0, batch * heads);
    const auto row_start = rng.range<std::uint32_t>(0, rows);
    const auto row_end = rng.range_inclusive<std::uint32_t>(row_start + 1, rows);
    const auto column_start = rng.range<std::uint32_t>(0, head_width);
    const auto column_end = rng.range_inclusive<std::uint32_t>(column_start + 1, head_width);

    const std::vector<ShardExtent> output = {
        ShardExtent{
            .axis = 0, .start = stream, .logical_end = stream + 1, .physical_end = stream + 1},
        ShardExtent{.axis = 1, .start = row_start, .logical_end = row_end, .physical_end = row_end},
        ShardExtent{.axis = 2,
                    .start = column_start,
                    .logical_end = column_end,
                    .physical_end = column_end}};
    const SplitHeadSource source = required(split_head_source_extents(output, heads, head_width));

    // The source batch index is the stream divided by heads; for example, heads 4 and stream 9
    // give batch 2. Rows pass through unchanged, and columns shift by `column_base`.
    TAVIX_INVARIANT(source.extents.at(0).start == stream / heads, "");
    TAVIX_INVARIANT(source.extents.at(1) == output[1], "");
    TAVIX_INVARIANT(source.extents.at(2).start == source.column_base + column_start, "");
    TAVIX_INVARIANT(source.extents.at(2).logical_end == source.column_base + column_end, "");
    const auto elements = [](const std::vector<ShardExtent>& extents) {
      std::uint32_t product = 1;
      for (const ShardExtent& extent : extents)
        product *= extent.logical_end - extent.start;
      return product;
    };
    // Equal element counts, together with the matching ranges above, mean the source rectangle is
    // exactly the output piece's size.
    TAVIX_INVARIANT(elements(source.extents) == elements(output), "");
  }
}

} // namespace tavix_codegen::low::tests
