// Byte-span copies: one linear walk pairs the two views' byte streams, one forward pass folds
// runs of row copies into single contiguous or strided copies. Copies into and out of compact
// buffers gather each piece of a row over all rows instead.
#include "tavix_codegen/low/lowering/span_copies.hpp"

#include <algorithm>
#include <utility>

#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low {

namespace {

using SpanFunction = std::expected<std::vector<storage::ByteSpan>, storage::StorageError> (*)(
    const LowShard&, const ShardView&);

const LowShard& shard_of(std::span<const LowShard> shards, const ShardView& view) {
  TAVIX_INVARIANT(view.shard.index() < shards.size(), "view of shard {} outside {} shards",
                  view.shard.index(), shards.size());
  return shards[view.shard.index()];
}

[[nodiscard]] std::expected<void, LowLoweringError>
append_copies_by(SpanFunction spans_of, std::span<const LowShard> shards, const ShardView& source,
                 const ShardView& destination, std::uint16_t tile, TileLocalCopies& copies) {
  const std::vector<storage::ByteSpan> source_spans =
      TAVIX_TRY(spans_of(shard_of(shards, source), source));
  const std::vector<storage::ByteSpan> destination_spans =
      TAVIX_TRY(spans_of(shard_of(shards, destination), destination));
  return append_byte_span_copies(source, destination, tile, source_spans, destination_spans,
                                 copies);
}

// The distance from one offset to the next, or 0 when the next lies before it.
std::uint32_t forward_stride(std::uint32_t from, std::uint32_t to) {
  return to >= from ? to - from : 0;
}

bool continues_run(const LocalCopy& previous, const LocalCopy& next, std::uint32_t source_stride,
                   std::uint32_t destination_stride) {
  return next.source == previous.source && next.destination == previous.destination &&
         next.bytes == previous.bytes &&
         std::uint64_t{previous.source_offset} + source_stride == next.source_offset &&
         std::uint64_t{previous.destination_offset} + destination_stride == next.destination_offset;
}

// A piece of one row of a view's logical byte stream: `bytes` bytes from `row_position` of
// row `row`, at `view_offset` of the view's shard and `compact_offset` of the compact buffer.
struct RowPiece {
  std::uint32_t row_position = 0;
  std::uint32_t bytes = 0;
  std::uint32_t view_offset = 0;
  std::uint32_t compact_offset = 0;
};

// The view's logical spans cut at every row end.
[[nodiscard]] std::expected<std::vector<RowPiece>, LowLoweringError>
row_pieces(const LowShard& shard, const ShardView& view) {
  const std::vector<storage::ByteSpan> spans =
      TAVIX_TRY(storage::logical_view_byte_spans(shard, view));
  std::uint64_t row_bytes = mid::precision::bytes(shard.tensor_type.format.precision);
  if (!view.extents.empty())
    row_bytes *= std::uint64_t{view.extents.back().physical_end} - view.extents.back().start;
  std::vector<RowPiece> pieces;
  pieces.reserve(spans.size());
  // The stream is no longer than the view's shard, whose size fits u32.
  std::uint32_t stream = 0;
  for (const storage::ByteSpan& span : spans) {
    for (std::uint32_t within = 0; within < span.bytes;) {
      const auto row_position = static_cast<std::uint32_t>(stream % row_bytes);
      const auto bytes = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(span.bytes - within, row_bytes - row_position));
      pieces.push_back(RowPiece{.row_position = row_position,
                                .bytes = bytes,
                                .view_offset = span.offset + within,
                                .compact_offset = stream});
      within += bytes;
      stream += bytes;
    }
  }
  return pieces;
}

// Pieces [first, end) of a list: equal in size, at constant strides on both sides.
struct PieceRun {
  std::size_t first = 0;
  std::size_t end = 0;
  std::uint32_t view_stride = 0;
  std::uint32_t compact_stride = 0;
};

// The list cut into the longest runs from the front; with `same_place` a run also keeps to one
// place of the rows.
std::vector<PieceRun> piece_runs(std::span<const RowPiece> pieces, bool same_place) {
  const auto joins = [&](const RowPiece& head, const RowPiece& next) {
    return next.bytes == head.bytes && (!same_place || next.row_position == head.row_position);
  };
  std::vector<PieceRun> runs;
  for (std::size_t first = 0; first < pieces.size();) {
    const RowPiece& head = pieces[first];
    PieceRun run{.first = first, .end = first + 1};
    if (run.end < pieces.size() && joins(head, pieces[run.end]) &&
        pieces[run.end].view_offset > head.view_offset) {
      run.view_stride = pieces[run.end].view_offset - head.view_offset;
      run.compact_stride = pieces[run.end].compact_offset - head.compact_offset;
      while (run.end < pieces.size() && joins(head, pieces[run.end]) &&
             std::uint64_t{pieces[run.end - 1].view_offset} + run.view_stride ==
                 pieces[run.end].view_offset &&
             std::uint64_t{pieces[run.end - 1].compact_offset} + run.compact_stride ==
                 pieces[run.end].compact_offset)
        ++run.end;
    }
    runs.push_back(run);
    first = run.end;
  }
  return runs;
}

// One copy for a run whose pieces lie end to end on both sides or are whole 8-byte words, else
// one per piece.
std::size_t run_copy_count(std::span<const PieceRun> runs, std::span<const RowPiece> pieces) {
  std::size_t count = 0;
  for (const PieceRun& run : runs) {
    const std::uint32_t bytes = pieces[run.first].bytes;
    const bool end_to_end = run.view_stride == bytes && run.compact_stride == bytes;
    count += run.end - run.first == 1 || end_to_end || bytes % 8 == 0 ? 1 : run.end - run.first;
  }
  return count;
}

LocalCopy compact_copy(LowShardId view_shard, std::uint32_t view_offset, LowShardId compact,
                       std::uint32_t compact_offset, std::uint32_t bytes, LocalCopyPattern pattern,
                       CompactCopy direction) {
  if (direction == CompactCopy::IntoCompact)
    return LocalCopy{.source = view_shard,
                     .source_offset = view_offset,
                     .destination = compact,
                     .destination_offset = compact_offset,
                     .bytes = bytes,
                     .pattern = std::move(pattern)};
  return LocalCopy{.source = compact,
                   .source_offset = compact_offset,
                   .destination = view_shard,
                   .destination_offset = view_offset,
                   .bytes = bytes,
                   .pattern = std::move(pattern)};
}

} // namespace

[[nodiscard]] std::expected<void, LowLoweringError>
append_compact_copies(std::span<const LowShard> shards, const ShardView& view, LowShardId compact,
                      CompactCopy direction, std::uint16_t tile, TileLocalCopies& copies) {
  const std::vector<RowPiece> along = TAVIX_TRY(row_pieces(shard_of(shards, view), view));
  // The pieces at one place of their rows, row after row; the sort is stable, so each group keeps
  // its rows ascending.
  std::vector<RowPiece> across = along;
  std::stable_sort(across.begin(), across.end(), [](const RowPiece& left, const RowPiece& right) {
    return std::pair(left.row_position, left.bytes) < std::pair(right.row_position, right.bytes);
  });
  // Runs down the rows serve views of many rows, runs along a row views of few and wide ones.
  const std::vector<PieceRun> down = piece_runs(across, true);
  const std::vector<PieceRun> along_rows = piece_runs(along, false);
  const bool down_the_rows = run_copy_count(down, across) <= run_copy_count(along_rows, along);
  const std::vector<RowPiece>& pieces = down_the_rows ? across : along;
  const auto copy = [&](std::uint32_t view_offset, std::uint32_t compact_offset,
                        std::uint32_t bytes, LocalCopyPattern pattern) {
    copies.emplace_back(tile, compact_copy(view.shard, view_offset, compact, compact_offset, bytes,
                                           std::move(pattern), direction));
  };
  for (const PieceRun& run : down_the_rows ? down : along_rows) {
    const RowPiece& head = pieces[run.first];
    const auto rows = static_cast<std::uint32_t>(run.end - run.first);
    // A run covers distinct bytes of the compact buffer, so its size fits u32.
    const std::uint32_t total = rows * head.bytes;
    if (rows == 1 || (run.view_stride == head.bytes && run.compact_stride == head.bytes)) {
      copy(head.view_offset, head.compact_offset, total, local_copy_pattern::Contiguous{});
    } else if (head.bytes % 8 == 0) {
      const bool into = direction == CompactCopy::IntoCompact;
      copy(head.view_offset, head.compact_offset, total,
           local_copy_pattern::Strided{.rows = rows,
                                       .row_bytes = head.bytes,
                                       .source_stride = into ? run.view_stride : run.compact_stride,
                                       .destination_stride =
                                           into ? run.compact_stride : run.view_stride});
    } else {
      for (std::size_t row = run.first; row < run.end; ++row)
        copy(pieces[row].view_offset, pieces[row].compact_offset, head.bytes,
             local_copy_pattern::Contiguous{});
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, LowLoweringError>
append_span_copies(std::span<const LowShard> shards, const ShardView& source,
                   const ShardView& destination, std::uint16_t tile, TileLocalCopies& copies) {
  return append_copies_by(&storage::view_byte_spans, shards, source, destination, tile, copies);
}

[[nodiscard]] std::expected<void, LowLoweringError>
append_logical_span_copies(std::span<const LowShard> shards, const ShardView& source,
                           const ShardView& destination, std::uint16_t tile,
                           TileLocalCopies& copies) {
  return append_copies_by(&storage::logical_view_byte_spans, shards, source, destination, tile,
                          copies);
}

[[nodiscard]] std::expected<void, LowLoweringError>
append_byte_span_copies(const ShardView& source, const ShardView& destination, std::uint16_t tile,
                        std::span<const storage::ByteSpan> source_spans,
                        std::span<const storage::ByteSpan> destination_spans,
                        TileLocalCopies& copies) {
  std::vector<LocalCopy> pending;
  std::size_t source_index = 0;
  std::size_t destination_index = 0;
  std::uint32_t source_within = 0;
  std::uint32_t destination_within = 0;
  while (source_index < source_spans.size() && destination_index < destination_spans.size()) {
    const storage::ByteSpan& from = source_spans[source_index];
    const storage::ByteSpan& to = destination_spans[destination_index];
    const std::uint32_t bytes = std::min(from.bytes - source_within, to.bytes - destination_within);
    pending.push_back(LocalCopy{.source = source.shard,
                                .source_offset = from.offset + source_within,
                                .destination = destination.shard,
                                .destination_offset = to.offset + destination_within,
                                .bytes = bytes,
                                .pattern = local_copy_pattern::Contiguous{}});
    source_within += bytes;
    destination_within += bytes;
    if (source_within >= from.bytes) {
      ++source_index;
      source_within = 0;
    }
    if (destination_within >= to.bytes) {
      ++destination_index;
      destination_within = 0;
    }
  }
  if (source_index != source_spans.size() || destination_index != destination_spans.size())
    return std::unexpected(low_lowering_error::InvalidConversionPlan{});
  for (LocalCopy& copy : coalesce_local_copies(std::move(pending)))
    copies.emplace_back(tile, std::move(copy));
  return {};
}

std::vector<LocalCopy> coalesce_local_copies(std::vector<LocalCopy> copies) {
  std::vector<LocalCopy> coalesced;
  coalesced.reserve(copies.size());
  std::size_t index = 0;
  while (index < copies.size()) {
    const LocalCopy& first = copies[index];
    if (index + 1 == copies.size()) {
      coalesced.push_back(first);
      break;
    }
    const LocalCopy& second = copies[index + 1];
    const std::uint32_t source_stride = forward_stride(first.source_offset, second.source_offset);
    const std::uint32_t destination_stride =
        forward_stride(first.destination_offset, second.destination_offset);
    const bool starts_run = second.source == first.source &&
                            second.destination == first.destination &&
                            second.bytes == first.bytes && first.bytes != 0 &&
                            first.bytes % 8 == 0 && source_stride != 0 && destination_stride != 0;
    if (!starts_run) {
      coalesced.push_back(first);
      ++index;
      continue;
    }
    std::size_t end = index + 2;
    while (end < copies.size() &&
           continues_run(copies[end - 1], copies[end], source_stride, destination_stride))
      ++end;
    const std::uint64_t rows = end - index;
    const std::uint32_t total = tavix_platform::saturating_cast<std::uint32_t>(
        tavix_platform::saturating_mul(std::uint64_t{first.bytes}, rows));
    if (total > MAXIMUM_COALESCED_COPY_BYTES) {
      // Kept apart, and not examined again for a shorter run.
      coalesced.insert(coalesced.end(), copies.begin() + static_cast<std::ptrdiff_t>(index),
                       copies.begin() + static_cast<std::ptrdiff_t>(end));
      index = end;
      continue;
    }
    LocalCopy merged = first;
    merged.bytes = total;
    if (source_stride != first.bytes || destination_stride != first.bytes)
      merged.pattern = local_copy_pattern::Strided{.rows = static_cast<std::uint32_t>(rows),
                                                   .row_bytes = first.bytes,
                                                   .source_stride = source_stride,
                                                   .destination_stride = destination_stride};
    coalesced.push_back(std::move(merged));
    index = end;
  }
  return coalesced;
}

} // namespace tavix_codegen::low
