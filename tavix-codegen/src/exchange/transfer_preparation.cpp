// Cutting one logical exchange into chunks: the whole-word pieces of its payload, which tile
// lowering judges its staging by, each cut after one message's worth of words.
#include "tavix_codegen/exchange/transfer_preparation.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavix_codegen/low/exchange_payload.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange {

namespace {

using Error = ExchangeLoweringError;

// The largest chunk in bytes, one message's worth of words.
constexpr std::uint32_t MAXIMUM_CHUNK_BYTES =
    tavix_exchange::MAXIMUM_TRANSFER_WORDS * tavix_exchange::WORD_BYTES;

// An id outside the program's shards is a broken invariant, not an error value.
const low::LowShard& shard_of(const low::LowProgram& program, low::LowShardId id) {
  TAVIX_INVARIANT(id.index() < program.shards.size(), "shard {} outside the program's {} shards",
                  id.index(), program.shards.size());
  return program.shards[id.index()];
}

// A shard with no placement address fails as UnplacedShard, which names no shard.
[[nodiscard]] std::expected<std::uint32_t, Error> placed_address(const place::Placement& placement,
                                                                 low::LowShardId id) {
  const auto found = placement.shard_addresses.find(id);
  if (found == placement.shard_addresses.end())
    return std::unexpected<Error>(exchange_lowering_error::UnplacedShard{});
  return found->second;
}

// Any 32-bit overflow in address arithmetic fails the whole exchange with Overflow.
[[nodiscard]] std::expected<std::uint32_t, Error> add(std::uint32_t a, std::uint32_t b) {
  const std::optional<std::uint32_t> sum = tavix_platform::checked_add(a, b);
  if (!sum)
    return std::unexpected<Error>(exchange_lowering_error::Overflow{});
  return *sum;
}

// PartWords maps to UnalignedPayload and SizeMismatch to SizeMismatch. Any other fault becomes
// Storage, moving its error out of the by-value fault.
Error payload_error(low::PayloadFault fault) {
  return std::visit(
      [](auto& variant) -> Error {
        using Fault = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Fault, low::payload_fault::PartWords>)
          return exchange_lowering_error::UnalignedPayload{};
        else if constexpr (std::is_same_v<Fault, low::payload_fault::SizeMismatch>)
          return exchange_lowering_error::SizeMismatch{};
        else
          return exchange_lowering_error::Storage{std::move(variant.error)};
      },
      fault);
}

} // namespace

[[nodiscard]] std::expected<std::vector<PendingTransfer>, ExchangeLoweringError>
prepare_transfer(const low::LowProgram& program, const place::Placement& placement,
                 const low::LogicalExchange& transfer) {
  const low::LowShard& source = shard_of(program, transfer.source.shard);
  // The placement base of the source shard; each chunk's source address is this base plus its
  // offset.
  const std::uint32_t source_base = TAVIX_TRY(placed_address(placement, source.id));
  std::vector<std::uint16_t> destination_tiles;
  std::vector<std::uint32_t> destination_bases;
  destination_tiles.reserve(transfer.destinations.size());
  destination_bases.reserve(transfer.destinations.size());
  for (const low::ShardView& view : transfer.destinations) {
    const low::LowShard& shard = shard_of(program, view.shard);
    // Alias destinations are rejected before their placement is looked up.
    if (std::holds_alternative<low::shard_definition::Alias>(shard.definition))
      return std::unexpected<Error>(exchange_lowering_error::InvalidDestination{});
    // Tiles and bases are parallel vectors indexed by the destination's position in
    // `transfer.destinations`.
    destination_tiles.push_back(shard.tile);
    destination_bases.push_back(TAVIX_TRY(placed_address(placement, shard.id)));
  }
  // destination_offsets is flat, holding one row per piece: piece `index` at destination
  // `position` is at index * destination_count + position.
  auto payload =
      low::exchange_payload(program.shards, transfer.source, transfer.destinations, transfer.order);
  if (!payload)
    return std::unexpected(payload_error(std::move(payload.error())));

  // A piece longer than a message goes as several chunks.
  std::vector<PendingTransfer> chunks;
  const std::size_t destination_count = destination_bases.size();
  for (std::size_t index = 0; index < payload->pieces.size(); ++index) {
    const low::PayloadPiece& piece = payload->pieces[index];
    // Splits each piece into chunks of at most MAXIMUM_CHUNK_BYTES. With M as that limit, a
    // 2.5M-byte piece yields chunks of M, M and 0.5M at done = 0, M and 2M. A zero-byte piece
    // yields no chunks.
    for (std::uint32_t done = 0; done < piece.bytes;) {
      const std::uint32_t chunk = std::min(piece.bytes - done, MAXIMUM_CHUNK_BYTES);
      // `done` advances the shard-relative offset and every absolute address together, each
      // through an overflow check.
      const std::uint32_t source_offset = TAVIX_TRY(add(piece.source_offset, done));
      const std::uint32_t source_address = TAVIX_TRY(add(source_base, source_offset));
      std::vector<TransferDestination> entries;
      entries.reserve(destination_count);
      for (std::size_t position = 0; position < destination_count; ++position) {
        const std::uint32_t offset = TAVIX_TRY(
            add(payload->destination_offsets[index * destination_count + position], done));
        entries.push_back(
            TransferDestination{.tile = destination_tiles[position],
                                .address = TAVIX_TRY(add(destination_bases[position], offset))});
      }
      // source_offset is relative to the shard, while source_address is absolute.
      chunks.push_back(PendingTransfer{.source = source.tile,
                                       .source_shard = source.id,
                                       .source_offset = source_offset,
                                       .destinations = std::move(entries),
                                       .source_address = source_address,
                                       .words = chunk / 4});
      done += chunk;
    }
  }
  return chunks;
}

} // namespace tavix_codegen::exchange
