// The two conversions between a snapshot problem and a phase's pending transfers. The replay
// meets problems from outside, so every transfer is checked before it becomes pending work.
#include "tavix_codegen/exchange/snapshot.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tavix_exchange/constants.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::exchange {

namespace {

// Wraps a message as an InvalidSnapshot error, so pending_transfer can return it directly.
std::unexpected<ExchangeLoweringError> invalid_snapshot(std::string message) {
  return std::unexpected<ExchangeLoweringError>(
      exchange_lowering_error::InvalidSnapshot{std::move(message)});
}

// Overflow carries no message, so it names neither the phase nor the transfer.
std::unexpected<ExchangeLoweringError> overflow() {
  return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::Overflow{});
}

// The checks of one transfer, in the order their failures are reported.
[[nodiscard]] std::expected<PendingTransfer, ExchangeLoweringError>
pending_transfer(std::uint16_t tile_count, std::uint32_t phase, std::uint64_t index,
                 const ExchangeScheduleTransfer& transfer) {
  // The message prints tile_count itself as the range's upper end.
  if (transfer.source >= tile_count)
    return invalid_snapshot(fmt::format("phase {} transfer {} has source tile {} outside 0..{}",
                                        phase, index, transfer.source, tile_count));
  // The word count must lie in 1..MAXIMUM_TRANSFER_WORDS.
  if (transfer.words == 0 || transfer.words > tavix_exchange::MAXIMUM_TRANSFER_WORDS)
    return invalid_snapshot(fmt::format("phase {} transfer {} has invalid word count {}", phase,
                                        index, transfer.words));
  // Addresses must be multiples of 4, matching the 4-byte words counted by `words`.
  if (transfer.source_address % 4 != 0)
    return invalid_snapshot(fmt::format("phase {} transfer {} has unaligned source address {:#x}",
                                        phase, index, transfer.source_address));
  // Both the byte count and the end of the source range must not overflow. For example, 3 words at
  // 0x100 span 12 bytes and end at 0x10C.
  const auto bytes = tavix_platform::checked_mul(transfer.words, 4u);
  if (!bytes || !tavix_platform::checked_add(transfer.source_address, *bytes))
    return overflow();
  // This check comes after the address checks. A transfer that has an unaligned source and no
  // destinations reports the alignment.
  if (transfer.destinations.empty())
    return invalid_snapshot(fmt::format("phase {} transfer {} has no destinations", phase, index));

  std::vector<TransferDestination> destinations;
  destinations.reserve(transfer.destinations.size());
  for (const ExchangeScheduleDestination& destination : transfer.destinations) {
    // Scans the destinations accepted so far, so a tile repeated anywhere later in the list is
    // caught.
    const bool repeated = std::ranges::any_of(destinations, [&](const TransferDestination& seen) {
      return seen.tile == destination.tile;
    });
    // An out-of-range tile, the source's own tile and a repeated tile all produce the same
    // message.
    if (destination.tile >= tile_count || destination.tile == transfer.source || repeated)
      return invalid_snapshot(fmt::format("phase {} transfer {} has invalid destination tile {}",
                                          phase, index, destination.tile));
    if (destination.address % 4 != 0)
      return invalid_snapshot(
          fmt::format("phase {} transfer {} has unaligned destination address {:#x}", phase, index,
                      destination.address));
    // Each destination range is checked for overflow with the same byte count as the source.
    if (!tavix_platform::checked_add(destination.address, *bytes))
      return overflow();
    destinations.push_back(TransferDestination{destination.tile, destination.address});
  }

  // The problem records no shard or offset. The transfer's position in the phase becomes its
  // source shard id and its offset is 0; a position above 32 bits reports Overflow.
  const auto shard_index = tavix_platform::checked_cast<std::uint32_t>(index);
  if (!shard_index)
    return overflow();
  return PendingTransfer{.source = transfer.source,
                         .source_shard = low::LowShardId::from_index(*shard_index),
                         .source_offset = 0,
                         .destinations = std::move(destinations),
                         .source_address = transfer.source_address,
                         .words = transfer.words};
}

} // namespace

// Copies each pending transfer's source, address, words and destination tiles and addresses, in
// order. Round-tripping through pending_from_problem restores everything except source_shard and
// source_offset.
ExchangeScheduleProblem schedule_problem(std::uint32_t phase,
                                         std::span<const PendingTransfer> pending) {
  ExchangeScheduleProblem problem{.phase = phase, .transfers = {}};
  problem.transfers.reserve(pending.size());
  for (const PendingTransfer& transfer : pending) {
    ExchangeScheduleTransfer recorded{.source = transfer.source,
                                      .source_address = transfer.source_address,
                                      .destinations = {},
                                      .words = transfer.words};
    recorded.destinations.reserve(transfer.destinations.size());
    for (const TransferDestination& destination : transfer.destinations)
      recorded.destinations.push_back(
          ExchangeScheduleDestination{.tile = destination.tile, .address = destination.address});
    problem.transfers.push_back(std::move(recorded));
  }
  return problem;
}

// Transfers are checked in index order, and the first failure is returned. An empty problem yields
// an empty list.
[[nodiscard]] std::expected<std::vector<PendingTransfer>, ExchangeLoweringError>
pending_from_problem(std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  std::vector<PendingTransfer> pending;
  pending.reserve(problem.transfers.size());
  for (std::uint64_t index = 0; index < problem.transfers.size(); ++index)
    pending.push_back(
        TAVIX_TRY(pending_transfer(tile_count, problem.phase, index, problem.transfers[index])));
  return pending;
}

} // namespace tavix_codegen::exchange
