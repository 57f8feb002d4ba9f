// The run-by-run walk of the span operations against the frozen element walk it replaced: the
// same spans in the same order, or the same error, for random views of random shards of every
// element order, precision and rank, with padding, odd dimensions that the orders refuse, views
// reaching into the padding, empty views, and shards so large that offsets pass u32 inside the
// view.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "oracles/element_walk_spans.hpp"
#include "support.hpp"
#include "tavix_codegen/storage/element_mapping.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/case_rng.hpp"

namespace tavix_codegen::storage {
namespace {

using low::ShardExtent;
using mid::PanelOrder;
using tavix_platform::CaseRng;
using testing::outcome;

mid::ElementOrder random_order(CaseRng& rng) {
  constexpr std::array<PanelOrder, 5> ROLES = {
      PanelOrder::Left, PanelOrder::Output, PanelOrder::TransposedLeft,
      PanelOrder::TransposedOutput, PanelOrder::TransposedRight};
  // Blocks the orders accept (multiples of every precision's micro dimension) and blocks they
  // refuse.
  constexpr std::array<std::uint16_t, 7> BLOCKS = {0, 8, 16, 24, 32, 48, 64};
  switch (rng.range<int>(0, 4)) {
  case 0:
    return mid::element_order::RowMajor{};
  case 1:
    return testing::panel(ROLES[rng.range<std::size_t>(0, ROLES.size())]);
  case 2:
    return testing::matrix(BLOCKS[rng.range<std::size_t>(0, BLOCKS.size())],
                           BLOCKS[rng.range<std::size_t>(0, BLOCKS.size())]);
  default:
    return testing::transposed_matrix(BLOCKS[rng.range<std::size_t>(0, BLOCKS.size())],
                                      BLOCKS[rng.range<std::size_t>(0, BLOCKS.size())]);
  }
}

mid::Precision random_precision(CaseRng& rng) {
  switch (rng.range<int>(0, 3)) {
  case 0:
    return testing::F8;
  case 1:
    return testing::F16;
  default:
    return testing::F32;
  }
}

// Sometimes no tiling, sometimes a column tiling that may let a block-major view take the
// panel shortcut.
mid::TensorTiling random_tiling(CaseRng& rng) {
  if (rng.fair_bool())
    return mid::TensorTiling::replicated(1);
  const mid::TensorAxis axis = rng.fair_bool() ? mid::TensorAxis{mid::tensor_axis::FromEnd{1}}
                                               : mid::TensorAxis{mid::tensor_axis::FromEnd{2}};
  constexpr std::array<std::uint32_t, 4> BLOCKS = {16, 32, 64, 8};
  return mid::TensorTiling{
      .tile_count = 1,
      .replicas = 1,
      .axes = {mid::AxisTiling::create(axis, 1, BLOCKS[rng.range<std::size_t>(0, BLOCKS.size())],
                                       mid::Padding::Zero)}};
}

// A width the orders accept (a multiple of 16 or 32) or, as often, any small width.
std::uint32_t random_width(CaseRng& rng) {
  if (rng.fair_bool())
    return rng.range_inclusive<std::uint32_t>(1, 24);
  return (rng.fair_bool() ? 16u : 32u) * rng.range_inclusive<std::uint32_t>(1, 4);
}

// A sub-box of the extent: any start and end inside the shard's box (padding included), and a
// logical end anywhere between them.
ShardExtent random_view_extent(CaseRng& rng, const ShardExtent& outer, bool nonempty) {
  const std::uint32_t width = outer.physical_end - outer.start;
  const std::uint32_t start = outer.start + rng.range_inclusive<std::uint32_t>(0, width);
  std::uint32_t end = start + rng.range_inclusive<std::uint32_t>(0, outer.physical_end - start);
  if (nonempty && end == start) {
    if (start < outer.physical_end)
      end = start + 1;
  }
  const std::uint32_t logical = start + rng.range_inclusive<std::uint32_t>(0, end - start);
  return ShardExtent{
      .axis = outer.axis, .start = start, .logical_end = logical, .physical_end = end};
}

// What the comparison saw, so that a generator that stops reaching a kind of outcome fails.
struct Outcomes {
  int spans = 0;
  int empty = 0;
  int order_refused = 0;
  int first_element_overflow = 0;
  int later_overflow = 0;
};

// Both span operations against the element walk; counts the outcome of the storage-order one.
void compare(const low::LowShard& shard, const low::ShardView& view, Outcomes& outcomes) {
  SCOPED_TRACE(tavix_platform::render(shard) + " " + tavix_platform::render(view));
  const auto physical = view_byte_spans(shard, view);
  const auto logical = logical_view_byte_spans(shard, view);
  ASSERT_EQ(outcome(physical), outcome(reference::element_walk_view_byte_spans(shard, view)));
  ASSERT_EQ(outcome(logical),
            outcome(reference::element_walk_logical_view_byte_spans(shard, view)));
  if (physical) {
    ++(physical->empty() ? outcomes.empty : outcomes.spans);
    return;
  }
  if (!std::holds_alternative<storage_error::Overflow>(physical.error())) {
    ++outcomes.order_refused;
    return;
  }
  // Whether the view's first element maps: an overflow past it is the walk's own error.
  std::vector<ShardExtent> first = view.extents;
  for (ShardExtent& each : first)
    each = ShardExtent{.axis = each.axis,
                       .start = each.start,
                       .logical_end = each.start + 1,
                       .physical_end = each.start + 1};
  const bool first_maps =
      reference::element_walk_logical_view_byte_spans(shard, testing::view_of(shard, first))
          .has_value();
  ++(first_maps ? outcomes.later_overflow : outcomes.first_element_overflow);
}

TEST(ViewSpansWalk, RandomViewsMatchTheElementWalk) {
  CaseRng rng(0x72756E73); // "runs"
  Outcomes outcomes;
  for (int iteration = 0; iteration < 6000; ++iteration) {
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    const std::size_t rank = rng.range_inclusive<std::size_t>(0, 4);
    std::vector<ShardExtent> extents;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      // Batch axes stay short so that a view holds a few thousand elements at most.
      const std::uint32_t width =
          axis + 2 < rank ? rng.range_inclusive<std::uint32_t>(1, 3) : random_width(rng);
      const std::uint32_t start = rng.range_inclusive<std::uint32_t>(0, 5);
      extents.push_back(
          ShardExtent{.axis = static_cast<std::uint16_t>(axis),
                      .start = start,
                      .logical_end = start + rng.range_inclusive<std::uint32_t>(0, width),
                      .physical_end = start + width});
    }
    const low::LowShard shard =
        testing::make_shard(random_order(rng), random_precision(rng), extents, random_tiling(rng));
    std::vector<ShardExtent> view_extents;
    const bool whole = rng.range<int>(0, 10) == 0;
    const bool nonempty = rng.range<int>(0, 10) != 0;
    for (const ShardExtent& outer : extents)
      view_extents.push_back(whole ? outer : random_view_extent(rng, outer, nonempty));
    compare(shard, testing::view_of(shard, view_extents), outcomes);
    if (::testing::Test::HasFatalFailure())
      return;
  }
  EXPECT_GT(outcomes.spans, 1500);
  EXPECT_GT(outcomes.empty, 500);
  EXPECT_GT(outcomes.order_refused, 1000);
}

// Shards a little beyond the reach of u32 offsets and small views around the first element
// past it, found through the inverse mapping, or near the shard's far end: the first element of
// a view fails, or only later ones (inside a run or at its start), or none.
TEST(ViewSpansWalk, OffsetsBeyondU32FailAsTheElementWalkFails) {
  CaseRng rng(0x6F766572); // "over"
  Outcomes outcomes;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    const mid::Precision precision = random_precision(rng);
    const std::uint64_t reach = (std::uint64_t{1} << 32) / mid::precision::bytes(precision);
    const std::size_t rank = rng.range_inclusive<std::size_t>(1, 3);
    std::vector<std::uint32_t> widths(rank, 1);
    if (rank == 3)
      widths[0] = rng.range_inclusive<std::uint32_t>(1, 3);
    if (rank >= 2)
      widths[rank - 2] = 64 * rng.range_inclusive<std::uint32_t>(256, 2048);
    std::uint64_t others = 1;
    for (std::size_t axis = 0; axis + 1 < rank; ++axis)
      others *= widths[axis];
    // Between one and three times the reach, in whole groups of 64 columns.
    const std::uint64_t wanted = reach * rng.range_inclusive<std::uint64_t>(100, 300) / 100;
    widths[rank - 1] = static_cast<std::uint32_t>(64 * ((wanted / others + 63) / 64));
    std::vector<ShardExtent> extents;
    for (std::size_t axis = 0; axis < rank; ++axis)
      extents.push_back(testing::extent(static_cast<std::uint16_t>(axis), 0, widths[axis]));
    const low::LowShard shard =
        testing::make_shard(random_order(rng), precision, extents, random_tiling(rng));

    std::vector<std::uint32_t> centre(rank);
    const auto beyond =
        physical_coordinates(shard, widths, reach - rng.range_inclusive<std::uint64_t>(0, 40));
    for (std::size_t axis = 0; axis < rank; ++axis)
      centre[axis] = beyond && rng.range<int>(0, 4) != 0 ? (*beyond)[axis] : widths[axis] - 1;
    std::vector<ShardExtent> view_extents;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      const std::uint32_t start =
          centre[axis] - std::min(centre[axis], rng.range_inclusive<std::uint32_t>(0, 20));
      const std::uint32_t end =
          std::min(widths[axis], centre[axis] + rng.range_inclusive<std::uint32_t>(1, 20));
      view_extents.push_back(testing::extent(static_cast<std::uint16_t>(axis), start, end));
    }
    compare(shard, testing::view_of(shard, view_extents), outcomes);
    if (::testing::Test::HasFatalFailure())
      return;
  }
  EXPECT_GT(outcomes.spans, 100);
  EXPECT_GT(outcomes.first_element_overflow, 200);
  EXPECT_GT(outcomes.later_overflow, 500);
}

} // namespace
} // namespace tavix_codegen::storage
