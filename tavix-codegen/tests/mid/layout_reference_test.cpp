// Cross-checks the validator's fast chain test against a plain count over every tile: the
// chain test may only accept tilings in which each coordinate combination sits on exactly
// `replicas` tiles, and `padded_shape` must accept exactly those.
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {
namespace {

// Whether every combination of partition coordinates is held by exactly `replicas` tiles.
bool every_combination_on_replicas(const TensorTiling& tiling,
                                   const std::vector<std::uint32_t>& strides) {
  std::map<std::vector<std::uint32_t>, std::uint32_t> holders;
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    std::vector<std::uint32_t> coordinates;
    for (std::size_t axis = 0; axis < tiling.axes.size(); ++axis)
      coordinates.push_back((tile / strides[axis]) % tiling.axes[axis].partitions);
    ++holders[coordinates];
  }
  std::uint64_t combinations = 1;
  for (const AxisTiling& axis : tiling.axes)
    combinations *= axis.partitions;
  if (holders.size() != combinations)
    return false;
  for (const auto& [coordinates, count] : holders) {
    if (count != tiling.replicas)
      return false;
  }
  return true;
}

TEST(TileMappingAgainstReference, ChainTestAgreesWithTheCountOverEveryTile) {
  tavix_platform::CaseRng rng(0x636861696E);
  int chain_accepted = 0;
  int count_only_accepted = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    TensorTiling tiling{
        .tile_count = 0, .replicas = rng.range_inclusive<std::uint16_t>(1, 4), .axes = {}};
    std::uint32_t tiles = tiling.replicas;
    const auto axis_count = rng.range_inclusive<std::uint32_t>(1, 3);
    for (std::uint32_t axis = 0; axis < axis_count; ++axis) {
      AxisTiling axis_tiling =
          AxisTiling::create(tensor_axis::FromStart{static_cast<std::uint16_t>(axis)},
                             rng.range_inclusive<std::uint16_t>(1, 4), 1, Padding::Reject);
      if (rng.fair_bool())
        axis_tiling = axis_tiling.with_tile_stride(rng.range_inclusive<std::uint16_t>(1, 24));
      tiles *= axis_tiling.partitions;
      tiling.axes.push_back(axis_tiling);
    }
    tiling.tile_count = static_cast<std::uint16_t>(tiles);
    const std::vector<std::uint32_t> strides = *tiling.axis_strides();
    const bool valid = every_combination_on_replicas(tiling, strides);
    const bool chain = has_regular_tile_mapping(tiling, strides);
    if (chain) {
      EXPECT_TRUE(valid) << "chain test accepts " << tavix_platform::render(tiling);
    }
    chain_accepted += chain ? 1 : 0;
    count_only_accepted += valid && !chain ? 1 : 0;

    const graph::TensorShape shape(std::vector<std::uint32_t>(axis_count, 8));
    const auto padded = Layout::row_major(tiling).padded_shape(shape);
    EXPECT_EQ(padded.has_value(), valid) << tavix_platform::render(tiling);
    if (!valid && !padded) {
      EXPECT_EQ(padded.error(), LayoutError{layout_error::InvalidTileMapping{}});
    }
  }
  // Both paths of the validator were exercised.
  EXPECT_GT(chain_accepted, 1000);
  EXPECT_GT(count_only_accepted, 100);
}

} // namespace
} // namespace tavix_codegen::mid
