// Byte spans of shard views: the worked spans, both shortcuts held against a plain element
// walk on the same views (the block-major shortcut only where it is sound), random views of
// every order, the view check, storage sizes and the storage error's sentences.
#include "tavix_codegen/storage/view_spans.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "support.hpp"
#include "tavix_platform/case_rng.hpp"

namespace tavix_codegen::storage {
namespace {

using low::ShardExtent;
using mid::PanelOrder;
using testing::box;
using testing::extent;
using testing::F16;
using testing::F32;
using testing::F8;
using testing::make_shard;
using testing::matrix;
using testing::outcome;
using testing::panel;
using testing::reference_offsets;
using testing::reference_spans;
using testing::transposed_matrix;
using testing::view_of;

using Spans = std::vector<ByteSpan>;

// A layout tiling whose column axis, named `column_axis`, has output column block `block`.
mid::TensorTiling column_tiling(mid::TensorAxis column_axis, std::uint32_t block) {
  return mid::TensorTiling{
      .tile_count = 1,
      .replicas = 1,
      .axes = {mid::AxisTiling::create(column_axis, 1, block, mid::Padding::Zero)}};
}

TEST(ViewSpans, WorkedLeftPanelSpans) {
  const low::LowShard shard = make_shard(panel(PanelOrder::Left), F16, box({2, 32}));
  const low::ShardView columns = view_of(shard, {extent(0, 0, 2), extent(1, 8, 24)});
  EXPECT_EQ(view_byte_spans(shard, columns), (Spans{{16, 16}, {48, 32}, {96, 16}}));
  EXPECT_EQ(logical_view_byte_spans(shard, columns),
            (Spans{{16, 16}, {64, 16}, {48, 16}, {96, 16}}));
  const low::ShardView whole = view_of(shard, shard.extents);
  EXPECT_EQ(view_byte_spans(shard, whole), (Spans{{0, 128}}));
  EXPECT_EQ(logical_view_byte_spans(shard, whole), (Spans{{0, 32}, {64, 32}, {32, 32}, {96, 32}}));
}

TEST(ViewSpans, WholeShardIsOneSpanWithoutConsultingTheOrder) {
  // 17 columns do not suit the `Left` order: only a walk finds out.
  const low::LowShard unsuited = make_shard(panel(PanelOrder::Left), F16, box({2, 17}));
  EXPECT_EQ(view_byte_spans(unsuited, view_of(unsuited, unsuited.extents)), (Spans{{0, 68}}));
  EXPECT_EQ(outcome(view_byte_spans(unsuited, view_of(unsuited, box({2, 16})))),
            "error PanelBlock(Left)");

  // A shard of no elements is one empty span; its logical walk has no element.
  const low::LowShard empty = make_shard(mid::element_order::RowMajor{}, F32, box({0, 4}));
  EXPECT_EQ(view_byte_spans(empty, view_of(empty, empty.extents)), (Spans{{0, 0}}));
  EXPECT_EQ(logical_view_byte_spans(empty, view_of(empty, empty.extents)), Spans{});

  // Padding on a shard that does not start at 0 is storage like any other element.
  const low::LowShard padded = make_shard(
      mid::element_order::RowMajor{}, F16,
      {ShardExtent{.axis = 0, .start = 4, .logical_end = 6, .physical_end = 8}, extent(1, 8, 11)});
  const low::ShardView whole = view_of(padded, padded.extents);
  EXPECT_EQ(view_byte_spans(padded, whole), (Spans{{0, 24}}));
  EXPECT_EQ(logical_view_byte_spans(padded, whole), (Spans{{0, 24}}));
}

TEST(ViewSpans, EmptyViewsHaveNoSpans) {
  for (const mid::ElementOrder& order :
       {mid::ElementOrder{mid::element_order::RowMajor{}}, panel(PanelOrder::Left),
        panel(PanelOrder::TransposedRight)}) {
    const low::LowShard shard = make_shard(order, F16, box({32, 32}));
    const low::ShardView empty = view_of(shard, {extent(0, 0, 32), extent(1, 16, 16)});
    EXPECT_EQ(view_byte_spans(shard, empty), Spans{}) << tavix_platform::render(order);
    EXPECT_EQ(logical_view_byte_spans(shard, empty), Spans{}) << tavix_platform::render(order);
  }
}

// One row block of whole output column blocks is one run per leading matrix.
TEST(ViewSpans, BlockMajorPanelShortcut) {
  const low::ShardView rows_32_to_64 = [] {
    return low::ShardView{.shard = low::LowShardId::from_index(7),
                          .extents = {extent(0, 32, 64), extent(1, 64, 128)}};
  }();
  const mid::TensorAxis last = mid::tensor_axis::FromEnd{1};
  const low::LowShard shard =
      make_shard(matrix(32, 16), F16, box({64, 128}), column_tiling(last, 64));
  EXPECT_EQ(block_major_panel_spans(shard, rows_32_to_64), (Spans{{12288, 4096}}));
  EXPECT_EQ(view_byte_spans(shard, rows_32_to_64), (Spans{{12288, 4096}}));
  EXPECT_EQ(reference_spans(shard, rows_32_to_64), (Spans{{12288, 4096}}));

  // Without a usable output column block the walk answers, with the same span.
  for (const mid::TensorTiling& tiling :
       {column_tiling(last, 0), column_tiling(last, 8),
        column_tiling(mid::tensor_axis::FromStart{1}, 64), mid::TensorTiling::replicated(1)}) {
    const low::LowShard walked = make_shard(matrix(32, 16), F16, box({64, 128}), tiling);
    EXPECT_EQ(block_major_panel_spans(walked, rows_32_to_64), std::nullopt)
        << tavix_platform::render(tiling);
    EXPECT_EQ(view_byte_spans(walked, rows_32_to_64), (Spans{{12288, 4096}}))
        << tavix_platform::render(tiling);
  }

  // Batches: one run per matrix, joined where the runs meet.
  const low::LowShard batched =
      make_shard(matrix(32, 16), F16, box({3, 32, 64}), column_tiling(last, 64));
  const low::ShardView whole_rows =
      view_of(batched, {extent(0, 0, 3), extent(1, 0, 32), extent(2, 0, 64)});
  EXPECT_EQ(view_byte_spans(batched, whole_rows), (Spans{{0, 3 * 4096}}));
  const low::ShardView one_batch_differs =
      view_of(batched, {ShardExtent{.axis = 0, .start = 0, .logical_end = 2, .physical_end = 3},
                        extent(1, 0, 32), extent(2, 0, 64)});
  EXPECT_EQ(block_major_panel_spans(batched, one_batch_differs), std::nullopt);
  EXPECT_EQ(view_byte_spans(batched, one_batch_differs), (Spans{{0, 3 * 4096}}));

  // The transposed order cuts its row blocks along the last axis.
  const low::LowShard transposed = make_shard(transposed_matrix(32, 16), F32, box({2, 96, 64}),
                                              column_tiling(mid::tensor_axis::FromEnd{2}, 48));
  const low::ShardView panel_view =
      view_of(transposed, {extent(0, 0, 2), extent(1, 48, 96), extent(2, 32, 64)});
  ASSERT_NE(block_major_panel_spans(transposed, panel_view), std::nullopt);
  EXPECT_EQ(view_byte_spans(transposed, panel_view), reference_spans(transposed, panel_view));
}

// The shortcut is sound only when the order's blocks are nonzero and its column block divides
// the output column block; other views take the element walk.
TEST(ViewSpans, BlockMajorShortcutLeavesUnsoundBlocksToTheWalk) {
  const mid::TensorAxis last = mid::tensor_axis::FromEnd{1};
  // Blocks of 32 columns under output column blocks of 48: columns [48, 96) cut the second
  // block in half, and its two row groups are not adjacent.
  const low::LowShard uneven =
      make_shard(matrix(32, 32), F16, box({32, 96}), column_tiling(last, 48));
  const low::ShardView halves = view_of(uneven, {extent(0, 0, 32), extent(1, 48, 96)});
  EXPECT_EQ(block_major_panel_spans(uneven, halves), std::nullopt);
  EXPECT_EQ(view_byte_spans(uneven, halves), (Spans{{2560, 512}, {3584, 2560}}));
  EXPECT_EQ(reference_spans(uneven, halves), (Spans{{2560, 512}, {3584, 2560}}));

  // A zero block cuts nothing: the walk reports it instead of dividing by it.
  for (const auto& [row_block, column_block] : {std::pair{0, 16}, std::pair{16, 0}}) {
    const auto order =
        matrix(static_cast<std::uint16_t>(row_block), static_cast<std::uint16_t>(column_block));
    const low::LowShard zero = make_shard(order, F16, box({32, 64}), column_tiling(last, 64));
    const low::ShardView rows = view_of(zero, {extent(0, 0, 16), extent(1, 0, 64)});
    EXPECT_EQ(block_major_panel_spans(zero, rows), std::nullopt);
    EXPECT_EQ(outcome(view_byte_spans(zero, rows)),
              "error BlockMajorBlock(Matrix { row_block: " + std::to_string(row_block) +
                  ", column_block: " + std::to_string(column_block) + " })");
  }
}

struct RandomOrder {
  mid::ElementOrder order;
  mid::Precision precision;
  // Each width is a random multiple of these (rank 3: a batch axis of multiple 1 first).
  std::uint32_t row_multiple;
  std::uint32_t column_multiple;
};

std::uint32_t random_start(tavix_platform::CaseRng& rng, std::uint32_t width) {
  return rng.range_inclusive<std::uint32_t>(0, width);
}

// Random views of random shards (not starting at 0, with padding) of every order: the physical
// spans are the sorted, coalesced walk and the logical spans list the same elements in view
// order, whichever shortcut answers. Panel-shaped views are drawn often enough to take the
// block-major shortcut.
TEST(ViewSpans, RandomViewsMatchTheElementWalk) {
  const std::vector<RandomOrder> orders = {
      {mid::element_order::RowMajor{}, F16, 1, 1},
      {panel(PanelOrder::Left), F16, 1, 16},
      {panel(PanelOrder::Left), F8, 1, 32},
      {panel(PanelOrder::Output), F32, 1, 16},
      {panel(PanelOrder::TransposedLeft), F32, 8, 1},
      {panel(PanelOrder::TransposedOutput), F16, 16, 1},
      {panel(PanelOrder::TransposedRight), F16, 16, 16},
      {matrix(32, 16), F16, 32, 64},
      {matrix(16, 16), F32, 16, 64},
      {transposed_matrix(16, 16), F16, 32, 16},
  };
  tavix_platform::CaseRng rng(0x7370616E73);
  std::size_t shortcuts = 0;
  for (int iteration = 0; iteration < 600; ++iteration) {
    const RandomOrder& chosen = orders[rng.range<std::size_t>(0, orders.size())];
    const bool transposed_blocks =
        std::holds_alternative<mid::element_order::BlockMajor>(chosen.order) &&
        std::holds_alternative<mid::block_major_order::TransposedMatrix>(
            std::get<mid::element_order::BlockMajor>(chosen.order).order);
    const std::uint32_t batches = rng.range_inclusive<std::uint32_t>(1, 3);
    const std::uint32_t rows = chosen.row_multiple * rng.range_inclusive<std::uint32_t>(1, 3);
    const std::uint32_t columns = chosen.column_multiple * rng.range_inclusive<std::uint32_t>(1, 3);
    std::vector<ShardExtent> extents;
    const std::uint32_t widths[] = {batches, rows, columns};
    for (std::uint16_t axis = 0; axis < 3; ++axis) {
      const std::uint32_t start = rng.range_inclusive<std::uint32_t>(0, 5);
      const std::uint32_t logical = rng.range_inclusive<std::uint32_t>(0, widths[axis]);
      extents.push_back(ShardExtent{.axis = axis,
                                    .start = start,
                                    .logical_end = start + logical,
                                    .physical_end = start + widths[axis]});
    }
    const mid::TensorTiling tiling =
        column_tiling(transposed_blocks ? mid::TensorAxis{mid::tensor_axis::FromEnd{2}}
                                        : mid::TensorAxis{mid::tensor_axis::FromEnd{1}},
                      transposed_blocks ? 32 : 64);
    const low::LowShard shard = make_shard(chosen.order, chosen.precision, extents, tiling);

    std::vector<ShardExtent> view_extents;
    const bool panel_shaped = rng.fair_bool();
    for (std::uint16_t axis = 0; axis < 3; ++axis) {
      const ShardExtent& outer = extents[axis];
      std::uint32_t start = outer.start + random_start(rng, widths[axis]);
      std::uint32_t end = start + random_start(rng, outer.physical_end - start);
      if (panel_shaped && axis == 0) {
        view_extents.push_back(outer);
        continue;
      }
      const std::uint32_t logical = start + random_start(rng, end - start);
      view_extents.push_back(
          ShardExtent{.axis = axis, .start = start, .logical_end = logical, .physical_end = end});
    }
    if (panel_shaped && std::holds_alternative<mid::element_order::BlockMajor>(chosen.order)) {
      // One row block of whole output column blocks.
      const std::size_t inner = transposed_blocks ? 2 : 1;
      const std::size_t column = transposed_blocks ? 1 : 2;
      const std::uint32_t inner_block = transposed_blocks ? 16 : chosen.row_multiple;
      const std::uint32_t column_block = transposed_blocks ? 32 : 64;
      const std::uint32_t inner_blocks = widths[inner] / inner_block;
      const std::uint32_t column_blocks = widths[column] / column_block;
      if (inner_blocks > 0 && column_blocks > 0) {
        const std::uint32_t first = rng.range<std::uint32_t>(0, column_blocks);
        const std::uint32_t count = rng.range_inclusive<std::uint32_t>(1, column_blocks - first);
        const std::uint32_t inner_start =
            extents[inner].start + inner_block * rng.range<std::uint32_t>(0, inner_blocks);
        view_extents[inner] = ShardExtent{.axis = static_cast<std::uint16_t>(inner),
                                          .start = inner_start,
                                          .logical_end = inner_start + inner_block,
                                          .physical_end = inner_start + inner_block};
        const std::uint32_t column_start = extents[column].start + first * column_block;
        view_extents[column] = extent(static_cast<std::uint16_t>(column), column_start,
                                      column_start + count * column_block);
      }
    }
    const low::ShardView view = view_of(shard, view_extents);
    SCOPED_TRACE("iteration " + std::to_string(iteration) + ": " + tavix_platform::render(shard) +
                 " " + tavix_platform::render(view));

    const auto shortcut = block_major_panel_spans(shard, view);
    ASSERT_TRUE(shortcut.has_value());
    shortcuts += shortcut->has_value() ? 1 : 0;
    const auto physical = view_byte_spans(shard, view);
    ASSERT_TRUE(physical.has_value()) << outcome(physical);
    EXPECT_EQ(*physical, reference_spans(shard, view));

    const auto logical = logical_view_byte_spans(shard, view);
    ASSERT_TRUE(logical.has_value()) << outcome(logical);
    const auto offsets = reference_offsets(shard, view);
    const std::uint32_t size = static_cast<std::uint32_t>(mid::precision::bytes(chosen.precision));
    std::vector<std::uint32_t> in_view_order;
    for (const std::uint32_t offset : *offsets) {
      for (std::uint32_t byte = 0; byte < size; ++byte)
        in_view_order.push_back(offset + byte);
    }
    EXPECT_EQ(testing::bytes_of(*logical), in_view_order);
    // Neighbours in the list never touch: they would have been joined.
    for (std::size_t index = 1; index < logical->size(); ++index)
      EXPECT_NE((*logical)[index - 1].offset + (*logical)[index - 1].bytes,
                (*logical)[index].offset);
  }
  // The panel shapes must reach the shortcut, or it went untested.
  EXPECT_GT(shortcuts, 50u);
}

TEST(ViewSpans, ViewCheck) {
  const low::LowShard shard =
      make_shard(mid::element_order::RowMajor{}, F16,
                 {extent(0, 2, 10),
                  ShardExtent{.axis = 1, .start = 0, .logical_end = 10, .physical_end = 12}});
  const auto check = [&](std::vector<ShardExtent> extents) {
    return outcome(validate_view(shard, view_of(shard, std::move(extents))));
  };
  EXPECT_EQ(outcome(validate_view(shard, low::ShardView{.shard = low::LowShardId::from_index(8),
                                                        .extents = shard.extents})),
            "error WrongShard");
  EXPECT_EQ(check({extent(0, 2, 10)}), "error InvalidView");
  EXPECT_EQ(check({extent(0, 1, 10), extent(1, 0, 12)}), "error InvalidView");
  EXPECT_EQ(check({extent(0, 2, 10), extent(2, 0, 12)}), "error InvalidView");
  EXPECT_EQ(check({ShardExtent{.axis = 0, .start = 5, .logical_end = 4, .physical_end = 6},
                   extent(1, 0, 12)}),
            "error InvalidView");
  EXPECT_EQ(check({ShardExtent{.axis = 0, .start = 2, .logical_end = 7, .physical_end = 6},
                   extent(1, 0, 12)}),
            "error InvalidView");
  EXPECT_EQ(check({extent(0, 2, 11), extent(1, 0, 12)}), "error InvalidView");
  // Into the shard's padding, and with padding of its own.
  EXPECT_EQ(check({extent(0, 2, 10), extent(1, 0, 12)}), "ok");
  EXPECT_EQ(check({ShardExtent{.axis = 0, .start = 3, .logical_end = 3, .physical_end = 10},
                   extent(1, 0, 12)}),
            "ok");
  // Every span operation checks first.
  const low::ShardView beyond = view_of(shard, {extent(0, 2, 11), extent(1, 0, 12)});
  EXPECT_EQ(outcome(view_byte_spans(shard, beyond)), "error InvalidView");
  EXPECT_EQ(outcome(logical_view_byte_spans(shard, beyond)), "error InvalidView");
}

TEST(ViewSpans, StorageBytesAndOverflow) {
  const auto f32_row = [](std::uint32_t elements) {
    return make_shard(mid::element_order::RowMajor{}, F32, box({1, elements}));
  };
  EXPECT_EQ(outcome(shard_storage_bytes(f32_row(1u << 30))), "error Overflow");
  EXPECT_EQ(shard_storage_bytes(f32_row((1u << 30) - 1)), (1ull << 32) - 4);
  EXPECT_EQ(shard_storage_bytes(make_shard(mid::element_order::RowMajor{}, F16, {})), 2u);
  const std::uint32_t huge = std::numeric_limits<std::uint32_t>::max();
  const low::LowShard beyond_u64 =
      make_shard(mid::element_order::RowMajor{}, F8, box({huge, huge, huge}));
  EXPECT_EQ(outcome(shard_storage_bytes(beyond_u64)), "error Overflow");
  EXPECT_EQ(outcome(view_byte_spans(beyond_u64, view_of(beyond_u64, beyond_u64.extents))),
            "error Overflow");

  // Element 2^30 starts at byte 2^32, beyond any u32 offset; the one before still fits.
  const low::LowShard large = f32_row((1u << 30) + 1);
  const auto element = [&](std::uint32_t index) {
    return view_of(large, {extent(0, 0, 1), extent(1, index, index + 1)});
  };
  EXPECT_EQ(view_byte_spans(large, element((1u << 30) - 1)), (Spans{{(1ull << 32) - 4, 4}}));
  EXPECT_EQ(outcome(view_byte_spans(large, element(1u << 30))), "error Overflow");
  EXPECT_EQ(outcome(logical_view_byte_spans(large, element(1u << 30))), "error Overflow");
}

TEST(StorageError, Sentences) {
  EXPECT_EQ(to_string(storage_error::WrongShard{}), "view does not refer to the supplied shard");
  EXPECT_EQ(to_string(storage_error::InvalidView{}),
            "view extents are not a valid subset of the shard");
  EXPECT_EQ(to_string(storage_error::MatrixRank{}),
            "matrix storage requires a tensor of rank at least two");
  EXPECT_EQ(to_string(storage_error::PanelBlock{PanelOrder::TransposedOutput}),
            "panel TransposedOutput storage dimensions are incompatible with its block shape");
  EXPECT_EQ(to_string(storage_error::BlockMajorBlock{
                mid::block_major_order::Matrix{.row_block = 64, .column_block = 16}}),
            "block-major Matrix { row_block: 64, column_block: 16 } storage dimensions are "
            "incompatible with its block shape");
  EXPECT_EQ(to_string(storage_error::Overflow{}), "tensor storage size overflowed");
  EXPECT_EQ(tavix_platform::render(StorageError{storage_error::PanelBlock{PanelOrder::Output}}),
            "PanelBlock(Output)");
}

} // namespace
} // namespace tavix_codegen::storage
