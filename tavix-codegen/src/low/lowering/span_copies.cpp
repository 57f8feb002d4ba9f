// Byte-span copies: one linear walk pairs the two views' byte streams, one forward pass folds
// runs of row copies into single contiguous or strided copies.
#include "tavix_codegen/low/lowering/span_copies.hpp"

#include <algorithm>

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

} // namespace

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
