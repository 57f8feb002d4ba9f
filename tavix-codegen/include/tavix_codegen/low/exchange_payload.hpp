// The bytes an exchange moves for one logical transfer: both ends walked as byte spans, paired
// and cut at every span end of either side into pieces of whole words. Tile lowering asks it
// which transfers need staging, and the exchange stage cuts its chunks from the same pieces, so
// the two cannot disagree on what the exchange carries.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "tavix_codegen/low/exchange_phase.hpp"
#include "tavix_codegen/low/shard.hpp"
#include "tavix_codegen/storage/storage_error.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::low {

// The exchange moves whole words only.
inline constexpr std::uint32_t EXCHANGE_WORD_BYTES = tavix_exchange::WORD_BYTES;

// `bytes` bytes from `source_offset` of the source shard's storage; the offsets where they land
// in each destination shard are the payload's `destination_offsets` row of this piece.
struct PayloadPiece {
  std::uint32_t source_offset = 0;
  std::uint32_t bytes = 0;

  bool operator==(const PayloadPiece&) const = default;
};
TAVIX_DESCRIBE(PayloadPiece, source_offset, bytes)

struct ExchangePayload {
  // In source order; each inside one span of the source and of every destination.
  std::vector<PayloadPiece> pieces;
  // Piece-major: piece i lands at entries [i x destinations, (i + 1) x destinations), in the
  // transfer's destination order.
  std::vector<std::uint32_t> destination_offsets;

  bool operator==(const ExchangePayload&) const = default;
};
TAVIX_DESCRIBE(ExchangePayload, pieces, destination_offsets)

namespace payload_fault {
// A piece that is not whole words, or starts inside a word, on some side.
struct PartWords {
  bool operator==(const PartWords&) const = default;
};
TAVIX_DESCRIBE(PartWords)

// No destination, or a destination that takes another number of bytes than the source sends.
struct SizeMismatch {
  bool operator==(const SizeMismatch&) const = default;
};
TAVIX_DESCRIBE(SizeMismatch)

// A view that does not fit its shard, or a layout the storage mapping cannot walk.
struct Storage {
  storage::StorageError error;
  bool operator==(const Storage&) const = default;
};
TAVIX_DESCRIBE(Storage, error)
} // namespace payload_fault

using PayloadFault =
    std::variant<payload_fault::PartWords, payload_fault::SizeMismatch, payload_fault::Storage>;

// Whether the exchange pairs the transfer's bytes in logical element order: a `Semantic`
// transfer to a destination that stores another element order. Otherwise storage order.
[[nodiscard]] bool pairs_in_logical_order(std::span<const LowShard> shards, const ShardView& source,
                                          std::span<const ShardView> destinations,
                                          ExchangeOrder order);

// The transfer's pieces, or why the exchange cannot carry it as it lies. The views' shards must
// be entries of `shards`.
[[nodiscard]] std::expected<ExchangePayload, PayloadFault>
exchange_payload(std::span<const LowShard> shards, const ShardView& source,
                 std::span<const ShardView> destinations, ExchangeOrder order);

} // namespace tavix_codegen::low
