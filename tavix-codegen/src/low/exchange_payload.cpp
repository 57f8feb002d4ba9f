// Cutting a transfer into whole-word pieces: the source and every destination are walked as
// lists of byte spans with one cursor each, and a piece ends at the first span end any of them
// reaches.
#include "tavix_codegen/low/exchange_payload.hpp"

#include <algorithm>

#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low {

namespace {

// Position in a list of byte spans: the index of the current span and the bytes already used
// inside it. An index equal to the span count means the list is used up.
struct SpanCursor {
  std::size_t index = 0;
  std::uint32_t offset = 0;
};

// A shard index past the end is an invariant failure, not a returned fault.
const LowShard& payload_shard(std::span<const LowShard> shards, const ShardView& view) {
  TAVIX_INVARIANT(view.shard.index() < shards.size(), "transfer view of shard {} outside {} shards",
                  view.shard.index(), shards.size());
  return shards[view.shard.index()];
}

// The sum is kept in u64 so that many u32 span sizes cannot wrap it.
std::uint64_t span_total(std::span<const storage::ByteSpan> spans) {
  std::uint64_t total = 0;
  for (const storage::ByteSpan& span : spans)
    total += span.bytes;
  return total;
}

// Past `bytes`, moving to the next span when this one is used up.
void advance_cursor(SpanCursor& cursor, std::span<const storage::ByteSpan> spans,
                    std::uint32_t bytes) {
  cursor.offset += bytes;
  // The cut length is never more than what is left of the current span, so the offset lands
  // exactly on the span end and never passes it. For example, a 32-byte span at offset 16 advanced
  // by 16 moves to the next span at offset 0.
  if (cursor.offset == spans[cursor.index].bytes) {
    ++cursor.index;
    cursor.offset = 0;
  }
}

} // namespace

bool pairs_in_logical_order(std::span<const LowShard> shards, const ShardView& source,
                            std::span<const ShardView> destinations, ExchangeOrder order) {
  // Logical order is used only when the order is Semantic and at least one destination's element
  // order differs from the source's. With no destinations, any_of gives false.
  if (order != ExchangeOrder::Semantic)
    return false;
  const mid::ElementOrder& held = payload_shard(shards, source).tensor_type.format.layout.order;
  return std::ranges::any_of(destinations, [&](const ShardView& destination) {
    return payload_shard(shards, destination).tensor_type.format.layout.order != held;
  });
}

[[nodiscard]] std::expected<ExchangePayload, PayloadFault>
exchange_payload(std::span<const LowShard> shards, const ShardView& source,
                 std::span<const ShardView> destinations, ExchangeOrder order) {
  // One choice of span function covers the source and all destinations, so every list is walked in
  // the same byte order.
  const bool logical_order = pairs_in_logical_order(shards, source, destinations, order);
  const auto spans_of =
      [&](const ShardView& view) -> std::expected<std::vector<storage::ByteSpan>, PayloadFault> {
    const LowShard& shard = payload_shard(shards, view);
    auto spans = logical_order ? storage::logical_view_byte_spans(shard, view)
                               : storage::view_byte_spans(shard, view);
    if (!spans)
      return std::unexpected(payload_fault::Storage{std::move(spans.error())});
    return std::move(*spans);
  };

  std::vector<std::vector<storage::ByteSpan>> destination_spans;
  destination_spans.reserve(destinations.size());
  for (const ShardView& destination : destinations) {
    auto spans = spans_of(destination);
    if (!spans)
      return std::unexpected(std::move(spans.error()));
    destination_spans.push_back(std::move(*spans));
  }
  // Zero destinations are refused as a size mismatch. This check comes after the destination spans
  // are built and before the source spans are.
  if (destination_spans.empty())
    return std::unexpected(payload_fault::SizeMismatch{});
  auto source_spans = spans_of(source);
  if (!source_spans)
    return std::unexpected(std::move(source_spans.error()));
  // Every destination must cover exactly as many bytes as the source.
  const std::uint64_t source_bytes = span_total(*source_spans);
  for (const std::vector<storage::ByteSpan>& spans : destination_spans)
    if (span_total(spans) != source_bytes)
      return std::unexpected(payload_fault::SizeMismatch{});

  ExchangePayload payload;
  SpanCursor cursor;
  std::vector<SpanCursor> destination_cursors(destination_spans.size());
  // Each pass emits one piece: the smallest remainder among the current source span and every
  // destination's current span. Source {s,64} against destination spans {d0,32},{d1,32} gives a
  // 32-byte piece from s to d0, then a 32-byte piece from s+32 to d1.
  while (cursor.index < source_spans->size()) {
    const storage::ByteSpan span = (*source_spans)[cursor.index];
    // A zero-byte span could never be advanced past. Only span starts are checked for word
    // alignment here; the cut lengths are checked below.
    if (span.bytes == 0 || span.offset % EXCHANGE_WORD_BYTES != 0)
      return std::unexpected(payload_fault::PartWords{});
    std::uint32_t bytes = span.bytes - cursor.offset;
    for (std::size_t position = 0; position < destination_spans.size(); ++position) {
      const SpanCursor& at = destination_cursors[position];
      // A destination that runs out while source bytes remain is reported as a size mismatch.
      if (at.index >= destination_spans[position].size())
        return std::unexpected(payload_fault::SizeMismatch{});
      const storage::ByteSpan& destination_span = destination_spans[position][at.index];
      if (destination_span.offset % EXCHANGE_WORD_BYTES != 0)
        return std::unexpected(payload_fault::PartWords{});
      bytes = std::min(bytes, destination_span.bytes - at.offset);
    }
    // The piece must be a nonzero whole number of words. Together with word-aligned span starts,
    // this keeps every piece offset word-aligned.
    if (bytes == 0 || bytes % EXCHANGE_WORD_BYTES != 0)
      return std::unexpected(payload_fault::PartWords{});

    // Inside spans that lie inside their shards, so the sums stay in u32.
    payload.pieces.push_back(
        PayloadPiece{.source_offset = span.offset + cursor.offset, .bytes = bytes});
    // The destination offsets form one flat list: piece k's offset for destination j sits at k
    // times the destination count, plus j.
    for (std::size_t position = 0; position < destination_spans.size(); ++position) {
      const SpanCursor& at = destination_cursors[position];
      payload.destination_offsets.push_back(destination_spans[position][at.index].offset +
                                            at.offset);
    }
    advance_cursor(cursor, *source_spans, bytes);
    for (std::size_t position = 0; position < destination_spans.size(); ++position)
      advance_cursor(destination_cursors[position], destination_spans[position], bytes);
  }
  // Every destination must have been used up exactly, with its cursor past its last span at offset
  // 0.
  for (std::size_t position = 0; position < destination_spans.size(); ++position)
    if (destination_cursors[position].index != destination_spans[position].size() ||
        destination_cursors[position].offset != 0)
      return std::unexpected(payload_fault::SizeMismatch{});
  return payload;
}

} // namespace tavix_codegen::low
