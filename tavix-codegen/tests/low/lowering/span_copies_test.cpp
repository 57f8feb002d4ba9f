// Byte-span copies: the pairing of two byte streams, the coalescing of row copies into
// contiguous and strided copies with its 512-byte cap, and the difference between pairing in
// storage order and in logical element order, checked element by element; and the copies of
// compact buffers, which move each piece of a row over all rows at once.
#include "tavix_codegen/low/lowering/span_copies.hpp"

#include <gtest/gtest.h>

#include <map>

#include "lowering_support.hpp"
#include "tavix_codegen/storage/view_spans.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;
using storage::ByteSpan;

// The byte-span test passes its spans in directly, so these views carry only the shard ids, and
// those ids match the source and destination that `contiguous` writes into every expected copy.
const ShardView SOURCE{.shard = shard_id(1), .extents = {}};
const ShardView DESTINATION{.shard = shard_id(2), .extents = {}};

LocalCopy contiguous(std::uint32_t source_offset, std::uint32_t destination_offset,
                     std::uint32_t bytes) {
  // Always copies from shard 1 to shard 2, the same pair as SOURCE and DESTINATION, so expected
  // lists built here compare equal to what the functions under test append.
  return LocalCopy{.source = shard_id(1),
                   .source_offset = source_offset,
                   .destination = shard_id(2),
                   .destination_offset = destination_offset,
                   .bytes = bytes,
                   .pattern = local_copy_pattern::Contiguous{}};
}

LocalCopy strided(std::uint32_t source_offset, std::uint32_t destination_offset, std::uint32_t rows,
                  std::uint32_t row_bytes, std::uint32_t source_stride,
                  std::uint32_t destination_stride) {
  // The strided form keeps the total in `bytes`, rows times row bytes; for example, strided(0, 0,
  // 3, 32, 32, 96) has 96 bytes.
  LocalCopy copy = contiguous(source_offset, destination_offset, rows * row_bytes);
  copy.pattern = local_copy_pattern::Strided{.rows = rows,
                                             .row_bytes = row_bytes,
                                             .source_stride = source_stride,
                                             .destination_stride = destination_stride};
  return copy;
}

// `count` rows of `bytes` bytes at the given strides from offsets 0.
std::vector<LocalCopy> rows(std::uint32_t count, std::uint32_t bytes, std::uint32_t source_stride,
                            std::uint32_t destination_stride) {
  // Row r starts at r * source_stride and r * destination_stride; for example, rows(3, 32, 32, 96)
  // puts sources at 0, 32, 64 and destinations at 0, 96, 192.
  std::vector<LocalCopy> copies;
  for (std::uint32_t row = 0; row < count; ++row)
    copies.push_back(contiguous(row * source_stride, row * destination_stride, bytes));
  return copies;
}

TEST(CoalesceLocalCopies, RunsOfEqualRowsBecomeOneCopyUpToTheCap) {
  // One coalescing case: the copies fed in and the copies expected back.
  struct Case {
    std::string name;
    std::vector<LocalCopy> input;
    std::vector<LocalCopy> expected;
  };
  // Sources 0, 32, 64 and destinations 0, 16, 32. Moving the third source to 80 makes the source
  // gaps 32 then 48, so only the first two rows form a run.
  std::vector<LocalCopy> broken_stride = rows(3, 16, 32, 16);
  broken_stride[2].source_offset = 80;
  // Same offsets as an adjacent pair, but the second row writes to shard 3, which alone must keep
  // the two apart.
  std::vector<LocalCopy> other_shard = rows(2, 16, 16, 16);
  other_shard[1].destination = shard_id(3);
  // Source and destination offsets fall from 16 to 0, so adjacent bytes alone do not make a run.
  std::vector<LocalCopy> backwards = rows(2, 16, 16, 16);
  std::swap(backwards[0], backwards[1]);
  // The cap is on a run's total bytes: 4 rows of 128 are exactly 512 and merge, while 5 rows of
  // 128 are 640 and stay five copies. Rows of 12 bytes stay apart even when they touch end to end,
  // because merged rows must be multiples of 8 bytes.
  const std::vector<Case> cases = {
      {"adjacent rows", rows(4, 16, 16, 16), {contiguous(0, 0, 64)}},
      {"spread destination rows", rows(3, 32, 32, 96), {strided(0, 0, 3, 32, 32, 96)}},
      {"exactly 512 bytes", rows(4, 128, 128, 256), {strided(0, 0, 4, 128, 128, 256)}},
      {"over 512 bytes", rows(5, 128, 128, 128), rows(5, 128, 128, 128)},
      {"rows not a multiple of 8", rows(3, 12, 12, 12), rows(3, 12, 12, 12)},
      {"unequal rows",
       {contiguous(0, 0, 16), contiguous(16, 16, 24)},
       {contiguous(0, 0, 16), contiguous(16, 16, 24)}},
      // The third row starts a new examination, and alone it stays as it is.
      {"stride broken at the third row",
       broken_stride,
       {strided(0, 0, 2, 16, 32, 16), contiguous(80, 32, 16)}},
      {"another destination shard", other_shard, other_shard},
      {"offsets going back", backwards, backwards},
      {"one copy", {contiguous(0, 8, 8)}, {contiguous(0, 8, 8)}},
      {"no copies", {}, {}},
  };
  for (const Case& each : cases)
    EXPECT_EQ(coalesce_local_copies(each.input), each.expected) << each.name;

  // A run kept apart for its size is not searched for a shorter run; what follows it is.
  std::vector<LocalCopy> long_run = rows(5, 128, 128, 128);
  // The two 8-byte tail rows move to 4096 on both sides, far from the long run's last row at 512.
  // They can only join each other, which gives the single contiguous(4096, 4096, 16).
  for (const LocalCopy& tail : rows(2, 8, 8, 8)) {
    LocalCopy moved = tail;
    moved.source_offset += 4096;
    moved.destination_offset += 4096;
    long_run.push_back(moved);
  }
  std::vector<LocalCopy> expected = rows(5, 128, 128, 128);
  expected.push_back(contiguous(4096, 4096, 16));
  EXPECT_EQ(coalesce_local_copies(long_run), expected);
}

// Each case gives the spans as offset then byte count. "boundaries that do not meet" shows the
// pairing: 8 bytes from 0 to 0, then the remaining 16 source bytes from 8 into the destination
// span at 16, then the second source span from 40 into destination byte 32. The pieces differ in
// size, so none merge.
TEST(AppendByteSpanCopies, PairsTheStreamsAndRefusesUnequalSizes) {
  struct Case {
    std::string name;
    std::vector<ByteSpan> source;
    std::vector<ByteSpan> destination;
    std::optional<std::vector<LocalCopy>> expected;
  };
  const std::vector<Case> cases = {
      {"equal single spans", {{8, 64}}, {{0, 64}}, std::vector{contiguous(8, 0, 64)}},
      {"one span into two rows",
       {{0, 64}},
       {{0, 32}, {96, 32}},
       std::vector{strided(0, 0, 2, 32, 32, 96)}},
      {"boundaries that do not meet",
       {{0, 24}, {40, 8}},
       {{0, 8}, {16, 24}},
       std::vector{contiguous(0, 0, 8), contiguous(8, 16, 16), contiguous(40, 32, 8)}},
      {"empty views", {}, {}, std::vector<LocalCopy>{}},
      {"a longer source", {{0, 32}}, {{0, 16}}, std::nullopt},
      {"a longer destination", {{0, 16}}, {{0, 16}, {32, 2}}, std::nullopt},
      {"an empty source", {}, {{0, 2}}, std::nullopt},
  };
  for (const Case& each : cases) {
    // A copy for tile 9 is already present, which checks that results are appended after existing
    // entries, that new entries carry the tile argument 3, and that a failure leaves the list at
    // its one entry.
    TileLocalCopies copies = {{9, contiguous(1, 1, 1)}};
    const auto result =
        append_byte_span_copies(SOURCE, DESTINATION, 3, each.source, each.destination, copies);
    // Streams whose total bytes differ are refused as an invalid conversion plan, whichever side
    // is longer or empty.
    if (!each.expected) {
      EXPECT_EQ(result,
                std::unexpected(LowLoweringError(low_lowering_error::InvalidConversionPlan{})))
          << each.name;
      EXPECT_EQ(copies.size(), 1u) << each.name << ": nothing is appended on failure";
      continue;
    }
    ASSERT_TRUE(result.has_value()) << each.name;
    TileLocalCopies expected = {{9, contiguous(1, 1, 1)}};
    for (const LocalCopy& copy : *each.expected)
      expected.emplace_back(3, copy);
    EXPECT_EQ(copies, expected) << each.name;
  }
}

// The logical coordinates each destination byte receives, by simulating the copies over the
// source's bytes labelled with their element's coordinates.
std::map<std::uint32_t, std::vector<std::uint32_t>>
received_elements(const LowShard& source, const LowShard& destination,
                  const TileLocalCopies& copies) {
  // Two bytes per element, matching the F16 values that the test below builds.
  const std::uint32_t element = 2;
  std::map<std::uint32_t, std::vector<std::uint32_t>> source_elements;
  const ShardView whole{.shard = source.id, .extents = source.extents};
  // The whole shard's bytes in logical element order. Each element's starting offset is collected
  // so that the n-th offset belongs to the n-th element in row-major order.
  const std::vector<ByteSpan> logical = storage::logical_view_byte_spans(source, whole).value();
  std::vector<std::uint32_t> offsets;
  for (const ByteSpan& span : logical)
    for (std::uint32_t offset = span.offset; offset < span.offset + span.bytes; offset += element)
      offsets.push_back(offset);
  // Row-major coordinates of the n-th element of the view.
  const std::uint32_t columns = source.extents[1].physical_end - source.extents[1].start;
  // Labels each source element with (row, column) from its row-major index; for example, with 8
  // columns, index 13 is row 1, column 5.
  for (std::uint32_t index = 0; index < offsets.size(); ++index)
    source_elements[offsets[index]] = {index / columns, index % columns};

  // Maps each destination byte offset that some copy writes to the coordinates of the source
  // element landing there.
  std::map<std::uint32_t, std::vector<std::uint32_t>> received;
  for (const auto& [tile, copy] : copies) {
    EXPECT_EQ(copy.source, source.id);
    EXPECT_EQ(copy.destination, destination.id);
    const auto* pattern = std::get_if<local_copy_pattern::Strided>(&copy.pattern);
    // A contiguous copy counts as one row of `bytes` bytes, and its stride terms below are
    // multiplied by zero.
    const std::uint32_t row_count = pattern ? pattern->rows : 1;
    const std::uint32_t row_bytes = pattern ? pattern->row_bytes : copy.bytes;
    // The walk goes element by element. A copy that started mid-element would read an unlabelled
    // source offset, and `operator[]` would give an empty list, failing the caller's comparison.
    for (std::uint32_t row = 0; row < row_count; ++row)
      for (std::uint32_t byte = 0; byte < row_bytes; byte += element)
        received[copy.destination_offset + row * (pattern ? pattern->destination_stride : 0) +
                 byte] = source_elements[copy.source_offset +
                                         row * (pattern ? pattern->source_stride : 0) + byte];
  }
  return received;
}

TEST(AppendSpanCopies, LogicalOrderMatchesElementsWhereStorageOrderMatchesBytes) {
  // Equal extents, one shard row-major and one block-major in blocks of 16 rows by 4 columns.
  ProgramBuilder program;
  // Both values are 16 by 8 F16, 256 bytes each, and differ only in element order.
  program.value({16, 8}, F16, replicated(1));
  program.value({16, 8}, F16,
                with_order(replicated(1),
                           mid::element_order::BlockMajor{mid::block_major_order::Matrix{16, 4}}));
  const LoweringState state = state_of(program.graph, 1);
  const LowShard& row_major = state.shards[0];
  const LowShard& blocked = state.shards[1];
  const ShardView from = state.full_view(row_major.id);
  const ShardView to = state.full_view(blocked.id);

  TileLocalCopies logical;
  // The same pair of views is copied twice: once pairing elements in logical order, once pairing
  // bytes in storage order.
  ASSERT_TRUE(append_logical_span_copies(state.shards, from, to, 0, logical));
  TileLocalCopies physical;
  ASSERT_TRUE(append_span_copies(state.shards, from, to, 0, physical));
  // Storage-order pairing sees two dense 256-byte shards and emits one byte-for-byte copy. Because
  // the second shard is block-major, that single copy would put elements at the wrong logical
  // positions, which the element check below rules out for the logical copies.
  EXPECT_EQ(physical,
            (TileLocalCopies{{0, LocalCopy{.source = row_major.id,
                                           .source_offset = 0,
                                           .destination = blocked.id,
                                           .destination_offset = 0,
                                           .bytes = 256,
                                           .pattern = local_copy_pattern::Contiguous{}}}}));

  // Every destination element receives the source element of its own logical position.
  const auto received = received_elements(row_major, blocked, logical);
  const std::vector<ByteSpan> destination_order =
      storage::logical_view_byte_spans(blocked, to).value();
  std::uint32_t index = 0;
  for (const ByteSpan& span : destination_order)
    for (std::uint32_t offset = span.offset; offset < span.offset + span.bytes; offset += 2) {
      // Walking the destination in its own logical order, the n-th element must hold row n / 8,
      // column n % 8 of the source.
      EXPECT_EQ(received.at(offset), (std::vector<std::uint32_t>{index / 8, index % 8}))
          << "destination byte " << offset;
      ++index;
    }
  // 16 rows times 8 columns makes 128 elements, so every destination element was checked.
  EXPECT_EQ(index, 128u);
}

TEST(AppendCompactCopies, MovesEachPieceOverAllRowsOrAlongItsRowWhicheverTakesFewerCopies) {
  ProgramBuilder program;
  program.value({3, 8}, F16, replicated(1));
  program.value({4, 48}, F16, with_order(replicated(1), panel(mid::PanelOrder::Left)));
  // Rows of 6 bytes, and 80 rows of 16.
  program.value({4, 3}, F16, replicated(1));
  program.value({80, 8}, F16, replicated(1));
  const LoweringState state = state_of(program.graph, 1);
  // Narrows a shard's full view to columns [start, end); for example, columns(0, 4, 8) on 3-by-8
  // F16 rows takes bytes 8 to 16 of each 16-byte row.
  const auto columns = [&](std::uint32_t shard, std::uint32_t start, std::uint32_t end) {
    ShardView view = state.full_view(shard_id(shard));
    view.extents[1] = range(1, start, end);
    return view;
  };
  // Keeps only row 1 of the view.
  const auto one_row = [](ShardView view) {
    view.extents[0] = range(0, 1, 2);
    return view;
  };
  // Only the id of the compact buffer is used: it appears in the copies and is not looked up in
  // `state.shards`.
  const LowShardId compact = shard_id(7);
  const auto into_from = [&](std::uint32_t shard, std::uint32_t source_offset,
                             std::uint32_t destination_offset, std::uint32_t bytes,
                             LocalCopyPattern pattern = {}) {
    return LocalCopy{.source = shard_id(shard),
                     .source_offset = source_offset,
                     .destination = compact,
                     .destination_offset = destination_offset,
                     .bytes = bytes,
                     .pattern = std::move(pattern)};
  };
  const auto into = [&](std::uint32_t source_offset, std::uint32_t destination_offset,
                        std::uint32_t bytes, LocalCopyPattern pattern = {}) {
    return into_from(0, source_offset, destination_offset, bytes, std::move(pattern));
  };
  const auto out_of = [&](std::uint32_t source_offset, std::uint32_t destination_offset,
                          std::uint32_t bytes, LocalCopyPattern pattern = {}) {
    return LocalCopy{.source = compact,
                     .source_offset = source_offset,
                     .destination = shard_id(1),
                     .destination_offset = destination_offset,
                     .bytes = bytes,
                     .pattern = std::move(pattern)};
  };
  // One compact-copy case: the view of a shard, whether data goes into or out of the compact
  // buffer, and the copies expected for tile 2.
  struct Case {
    std::string name;
    ShardView view;
    CompactCopy direction;
    std::vector<LocalCopy> expected;
  };
  // Worked panel trace: the expected offsets fit panels of 16 columns, 128 bytes over four rows,
  // with 32-byte panel rows. Columns 14 to 34 give 40 compact bytes per row. Row r's first 4 bytes
  // go to 28 + 32r, its middle 32 bytes at compact offset 4 + 40r fill panel 1 from 128 as one
  // strided copy, and its last 4 bytes go to 256 + 32r.
  const std::vector<Case> cases = {
      {"whole rows, end to end on both sides",
       columns(0, 0, 8),
       CompactCopy::IntoCompact,
       {into(0, 0, 48)}},
      {"rows of whole 8-byte words",
       columns(0, 4, 8),
       CompactCopy::IntoCompact,
       {into(8, 0, 24, local_copy_pattern::Strided{3, 8, 16, 8})}},
      {"rows of 6 bytes, one copy each",
       columns(0, 1, 4),
       CompactCopy::IntoCompact,
       {into(2, 0, 6), into(18, 6, 6), into(34, 12, 6)}},
      // Unlike coalescing, which keeps such rows apart and caps a run at 512 bytes.
      {"rows of 6 bytes end to end on both sides",
       columns(2, 0, 3),
       CompactCopy::IntoCompact,
       {into_from(2, 0, 0, 24)}},
      {"640 bytes of whole words",
       columns(3, 4, 8),
       CompactCopy::IntoCompact,
       {into_from(3, 8, 0, 640, local_copy_pattern::Strided{80, 8, 16, 8})}},
      // Per row: 4 bytes of the first panel, the whole second panel, 4 bytes of the third; the
      // pieces are grouped by their place in the row.
      {"panels cut at both ends",
       columns(1, 14, 34),
       CompactCopy::OutOfCompact,
       {out_of(0, 28, 4), out_of(40, 60, 4), out_of(80, 92, 4), out_of(120, 124, 4),
        out_of(4, 128, 128, local_copy_pattern::Strided{4, 32, 40, 32}), out_of(36, 256, 4),
        out_of(76, 288, 4), out_of(116, 320, 4), out_of(156, 352, 4)}},
      // One row: its two whole panels are one strided copy along the row.
      {"one row over whole panels",
       one_row(columns(1, 14, 48)),
       CompactCopy::OutOfCompact,
       {out_of(0, 60, 4), out_of(4, 160, 64, local_copy_pattern::Strided{2, 32, 32, 128})}},
  };
  for (const Case& each : cases) {
    TileLocalCopies copies;
    // Every appended copy must carry the tile argument 2.
    ASSERT_TRUE(append_compact_copies(state.shards, each.view, compact, each.direction, 2, copies))
        << each.name;
    TileLocalCopies expected;
    for (const LocalCopy& copy : each.expected)
      expected.emplace_back(2, copy);
    EXPECT_EQ(copies, expected) << each.name;
  }

  // A view outside its shard is a storage error; nothing is appended.
  TileLocalCopies none;
  // Columns 4 to 12 run past shard 0's 8 columns, so the call fails.
  EXPECT_FALSE(append_compact_copies(state.shards, columns(0, 4, 12), compact,
                                     CompactCopy::IntoCompact, 2, none)
                   .has_value());
  EXPECT_TRUE(none.empty());
}

TEST(AppendSpanCopies, ViewsEndingAtTheLogicalEndsLeavePaddingAlone) {
  ProgramBuilder program;
  // Three columns padded to four on each of the two shards.
  const mid::Layout padded = mid::Layout::row_major(mid::TensorTiling{
      .tile_count = 1,
      .replicas = 1,
      .axes = {mid::AxisTiling::create(mid::tensor_axis::FromStart{1}, 1, 4, mid::Padding::Zero)}});
  program.value({2, 3}, F16, padded);
  program.value({2, 3}, F16, padded);
  const LoweringState state = state_of(program.graph, 1);
  // Each row of 3 columns is stored as 4, so rows are 8 bytes apart with the padding column at
  // bytes 6 to 8.
  ASSERT_EQ(state.shards[0].extents[1].physical_end, 4u);
  ShardView from = state.full_view(shard_id(0));
  ShardView to = state.full_view(shard_id(1));
  // Ending both views at column 3 makes them cover only the logical elements, so the padding bytes
  // of either shard are neither read nor overwritten.
  from.extents[1].physical_end = 3;
  to.extents[1].physical_end = 3;
  TileLocalCopies copies;
  ASSERT_TRUE(append_span_copies(state.shards, from, to, 0, copies));
  // Two rows of three elements, 8 bytes apart, copied as rows of 6 bytes (not merged: 6 is not
  // a multiple of 8).
  EXPECT_EQ(copies, (TileLocalCopies{{0, LocalCopy{.source = shard_id(0),
                                                   .source_offset = 0,
                                                   .destination = shard_id(1),
                                                   .destination_offset = 0,
                                                   .bytes = 6,
                                                   .pattern = local_copy_pattern::Contiguous{}}},
                                     {0, LocalCopy{.source = shard_id(0),
                                                   .source_offset = 8,
                                                   .destination = shard_id(1),
                                                   .destination_offset = 8,
                                                   .bytes = 6,
                                                   .pattern = local_copy_pattern::Contiguous{}}}}));

  // A view outside its shard is a storage error; nothing is appended.
  to.extents[0].physical_end = 3;
  // Row 3 is past both shards' two rows, so the logical-order copy fails, and this empty list
  // shows that it appends nothing.
  TileLocalCopies none;
  EXPECT_FALSE(append_logical_span_copies(state.shards, from, to, 0, none).has_value());
  EXPECT_TRUE(none.empty());
}

} // namespace
} // namespace tavix_codegen::low
