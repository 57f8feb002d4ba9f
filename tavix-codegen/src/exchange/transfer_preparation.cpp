// Cutting one logical exchange into chunks: the source and every destination are walked as
// lists of byte spans with one cursor each, and a chunk ends at the first span boundary any of
// them reaches or after one message's worth of words.
#include "tavix_codegen/exchange/transfer_preparation.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange {

namespace {

using Error = ExchangeLoweringError;

constexpr std::uint32_t MAXIMUM_CHUNK_BYTES =
    tavix_exchange::MAXIMUM_TRANSFER_WORDS * tavix_exchange::WORD_BYTES;

struct SpanCursor {
  std::size_t index = 0;
  std::uint32_t offset = 0;
};

struct DestinationRecord {
  std::uint16_t tile = 0;
  std::uint32_t base = 0;
  std::vector<storage::ByteSpan> spans;
  SpanCursor cursor;
};

const low::LowShard& shard_of(const low::LowProgram& program, low::LowShardId id) {
  TAVIX_INVARIANT(id.index() < program.shards.size(), "shard {} outside the program's {} shards",
                  id.index(), program.shards.size());
  return program.shards[id.index()];
}

[[nodiscard]] std::expected<std::uint32_t, Error> placed_address(const place::Placement& placement,
                                                                 low::LowShardId id) {
  const auto found = placement.shard_addresses.find(id);
  if (found == placement.shard_addresses.end())
    return std::unexpected<Error>(exchange_lowering_error::UnplacedShard{});
  return found->second;
}

[[nodiscard]] std::expected<std::uint32_t, Error> add(std::uint32_t a, std::uint32_t b) {
  const std::optional<std::uint32_t> sum = tavix_platform::checked_add(a, b);
  if (!sum)
    return std::unexpected<Error>(exchange_lowering_error::Overflow{});
  return *sum;
}

[[nodiscard]] std::expected<std::uint32_t, Error>
total_bytes(const std::vector<storage::ByteSpan>& spans) {
  std::uint32_t total = 0;
  for (const storage::ByteSpan& span : spans)
    total = TAVIX_TRY(add(total, span.bytes));
  return total;
}

// Advances past `bytes`, moving to the next span when this one is used up.
void advance(SpanCursor& cursor, const std::vector<storage::ByteSpan>& spans, std::uint32_t bytes) {
  cursor.offset += bytes;
  if (cursor.offset == spans[cursor.index].bytes) {
    ++cursor.index;
    cursor.offset = 0;
  }
}

} // namespace

[[nodiscard]] std::expected<std::vector<PendingTransfer>, ExchangeLoweringError>
prepare_transfer(const low::LowProgram& program, const place::Placement& placement,
                 const low::LogicalExchange& transfer) {
  const low::LowShard& source = shard_of(program, transfer.source.shard);
  const bool logical_order =
      transfer.order == low::ExchangeOrder::Semantic &&
      std::ranges::any_of(transfer.destinations, [&](const low::ShardView& destination) {
        return shard_of(program, destination.shard).tensor_type.format.layout.order !=
               source.tensor_type.format.layout.order;
      });
  const auto spans_of = [logical_order](const low::LowShard& shard, const low::ShardView& view) {
    return logical_order ? storage::logical_view_byte_spans(shard, view)
                         : storage::view_byte_spans(shard, view);
  };

  const std::uint32_t source_base = TAVIX_TRY(placed_address(placement, source.id));
  std::vector<DestinationRecord> destinations;
  destinations.reserve(transfer.destinations.size());
  for (const low::ShardView& view : transfer.destinations) {
    const low::LowShard& shard = shard_of(program, view.shard);
    if (std::holds_alternative<low::shard_definition::Alias>(shard.definition))
      return std::unexpected<Error>(exchange_lowering_error::InvalidDestination{});
    const std::uint32_t base = TAVIX_TRY(placed_address(placement, shard.id));
    std::vector<storage::ByteSpan> spans = TAVIX_TRY(spans_of(shard, view));
    destinations.push_back(
        DestinationRecord{.tile = shard.tile, .base = base, .spans = std::move(spans)});
  }
  if (destinations.empty())
    return std::unexpected<Error>(exchange_lowering_error::SizeMismatch{});

  const std::vector<storage::ByteSpan> source_spans = TAVIX_TRY(spans_of(source, transfer.source));
  const std::uint32_t source_bytes = TAVIX_TRY(total_bytes(source_spans));
  for (const DestinationRecord& destination : destinations)
    if (TAVIX_TRY(total_bytes(destination.spans)) != source_bytes)
      return std::unexpected<Error>(exchange_lowering_error::SizeMismatch{});

  std::vector<PendingTransfer> chunks;
  SpanCursor cursor;
  while (cursor.index < source_spans.size()) {
    const storage::ByteSpan span = source_spans[cursor.index];
    if (span.bytes == 0 || span.offset % 4 != 0)
      return std::unexpected<Error>(exchange_lowering_error::UnalignedPayload{});
    std::uint32_t chunk = std::min(span.bytes - cursor.offset, MAXIMUM_CHUNK_BYTES);
    for (const DestinationRecord& destination : destinations) {
      if (destination.cursor.index >= destination.spans.size())
        return std::unexpected<Error>(exchange_lowering_error::SizeMismatch{});
      const storage::ByteSpan& destination_span = destination.spans[destination.cursor.index];
      if (destination_span.offset % 4 != 0)
        return std::unexpected<Error>(exchange_lowering_error::UnalignedPayload{});
      chunk = std::min(chunk, destination_span.bytes - destination.cursor.offset);
    }
    if (chunk == 0 || chunk % 4 != 0)
      return std::unexpected<Error>(exchange_lowering_error::UnalignedPayload{});

    const std::uint32_t source_offset = TAVIX_TRY(add(span.offset, cursor.offset));
    const std::uint32_t source_address = TAVIX_TRY(add(source_base, source_offset));
    std::vector<TransferDestination> entries;
    entries.reserve(destinations.size());
    for (const DestinationRecord& destination : destinations) {
      const storage::ByteSpan& destination_span = destination.spans[destination.cursor.index];
      const std::uint32_t span_address = TAVIX_TRY(add(destination.base, destination_span.offset));
      const std::uint32_t address = TAVIX_TRY(add(span_address, destination.cursor.offset));
      entries.push_back(TransferDestination{.tile = destination.tile, .address = address});
    }
    chunks.push_back(PendingTransfer{.source = source.tile,
                                     .source_shard = source.id,
                                     .source_offset = source_offset,
                                     .destinations = std::move(entries),
                                     .source_address = source_address,
                                     .words = chunk / 4});

    advance(cursor, source_spans, chunk);
    for (DestinationRecord& destination : destinations)
      advance(destination.cursor, destination.spans, chunk);
  }

  for (const DestinationRecord& destination : destinations)
    if (destination.cursor.index != destination.spans.size() || destination.cursor.offset != 0)
      return std::unexpected<Error>(exchange_lowering_error::SizeMismatch{});
  return chunks;
}

} // namespace tavix_codegen::exchange
