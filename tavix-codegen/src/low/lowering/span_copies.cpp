// Byte-span copies: one linear walk pairs the two views' byte streams, one forward pass folds
// runs of row copies into single contiguous or strided copies. Copies into and out of compact
// buffers fold the same way under looser limits, their pieces taken down the rows or along them.
#include "tavix_codegen/low/lowering/span_copies.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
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

// How far a fold may merge a run. Coalescing keeps to runs of whole 8-byte rows under a cap; the
// copies of a compact buffer merge whatever the copy routines move in one copy.
struct FoldLimits {
  // A run that would move more bytes stays apart.
  std::uint32_t maximum_bytes = 0;
  // Rows that are not whole words become one copy where they lie end to end on both sides.
  bool joins_part_words_end_to_end = false;
};

constexpr FoldLimits COALESCING{.maximum_bytes = MAXIMUM_COALESCED_COPY_BYTES,
                                .joins_part_words_end_to_end = false};
constexpr FoldLimits COMPACT_BUFFER{.maximum_bytes = std::numeric_limits<std::uint32_t>::max(),
                                    .joins_part_words_end_to_end = true};

// Appends `rows` to `folded`, taking runs from the front: a run is the longest stretch of copies
// between the same shards, of one nonzero size, whose offsets move forward by the first two's
// strides on both sides. Within `limits` a run becomes one copy (contiguous where its rows lie end
// to end on both sides, else strided over whole 8-byte rows); otherwise its rows stay as they
// are, and are not searched again for a shorter run.
void fold_runs(std::span<const LocalCopy> rows, FoldLimits limits, std::vector<LocalCopy>& folded) {
  for (std::size_t first = 0; first < rows.size();) {
    const LocalCopy& head = rows[first];
    std::size_t end = first + 1;
    std::uint32_t source_stride = 0;
    std::uint32_t destination_stride = 0;
    if (end < rows.size() && head.bytes != 0) {
      source_stride = forward_stride(head.source_offset, rows[end].source_offset);
      destination_stride = forward_stride(head.destination_offset, rows[end].destination_offset);
      if (source_stride != 0 && destination_stride != 0)
        while (end < rows.size() &&
               continues_run(rows[end - 1], rows[end], source_stride, destination_stride))
          ++end;
    }
    const std::uint64_t row_count = end - first;
    const std::uint32_t total = tavix_platform::saturating_cast<std::uint32_t>(
        tavix_platform::saturating_mul(std::uint64_t{head.bytes}, row_count));
    const bool end_to_end = source_stride == head.bytes && destination_stride == head.bytes;
    const bool merges = row_count > 1 && total <= limits.maximum_bytes &&
                        (head.bytes % 8 == 0 || (end_to_end && limits.joins_part_words_end_to_end));
    if (!merges) {
      folded.insert(folded.end(), rows.begin() + static_cast<std::ptrdiff_t>(first),
                    rows.begin() + static_cast<std::ptrdiff_t>(end));
      first = end;
      continue;
    }
    LocalCopy merged = head;
    merged.bytes = total;
    if (!end_to_end)
      merged.pattern = local_copy_pattern::Strided{.rows = static_cast<std::uint32_t>(row_count),
                                                   .row_bytes = head.bytes,
                                                   .source_stride = source_stride,
                                                   .destination_stride = destination_stride};
    folded.push_back(std::move(merged));
    first = end;
  }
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

// The pieces as copies of their own, into or out of the compact buffer.
std::vector<LocalCopy> piece_copies(std::span<const RowPiece> pieces, LowShardId view_shard,
                                    LowShardId compact, CompactCopy direction) {
  std::vector<LocalCopy> copies;
  copies.reserve(pieces.size());
  for (const RowPiece& piece : pieces) {
    LocalCopy copy{.source = view_shard,
                   .source_offset = piece.view_offset,
                   .destination = compact,
                   .destination_offset = piece.compact_offset,
                   .bytes = piece.bytes,
                   .pattern = local_copy_pattern::Contiguous{}};
    if (direction == CompactCopy::OutOfCompact) {
      std::swap(copy.source, copy.destination);
      std::swap(copy.source_offset, copy.destination_offset);
    }
    copies.push_back(std::move(copy));
  }
  return copies;
}

} // namespace

[[nodiscard]] std::expected<void, LowLoweringError>
append_compact_copies(std::span<const LowShard> shards, const ShardView& view, LowShardId compact,
                      CompactCopy direction, std::uint16_t tile, TileLocalCopies& copies) {
  std::vector<RowPiece> pieces = TAVIX_TRY(row_pieces(shard_of(shards, view), view));
  std::vector<LocalCopy> along_rows;
  fold_runs(piece_copies(pieces, view.shard, compact, direction), COMPACT_BUFFER, along_rows);
  // The pieces at one place of their rows, row after row, each place folded on its own; the sort
  // is stable, so each place keeps its rows ascending.
  const auto place = [](const RowPiece& piece) {
    return std::pair(piece.row_position, piece.bytes);
  };
  std::stable_sort(pieces.begin(), pieces.end(), [&](const RowPiece& left, const RowPiece& right) {
    return place(left) < place(right);
  });
  std::vector<LocalCopy> down_the_rows;
  for (auto first = pieces.begin(); first != pieces.end();) {
    const auto end = std::find_if(
        first, pieces.end(), [&](const RowPiece& piece) { return place(piece) != place(*first); });
    fold_runs(piece_copies({first, end}, view.shard, compact, direction), COMPACT_BUFFER,
              down_the_rows);
    first = end;
  }
  // Runs down the rows serve views of many rows, runs along a row views of few and wide ones.
  for (LocalCopy& copy : down_the_rows.size() <= along_rows.size() ? down_the_rows : along_rows)
    copies.emplace_back(tile, std::move(copy));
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
  fold_runs(copies, COALESCING, coalesced);
  return coalesced;
}

} // namespace tavix_codegen::low
