// Coalescing of a phase's chunks: a chunk joins the run before it when it continues that run
// on the source shard, the source tile's memory and every destination, and the run stays
// within one transfer's words.
#include "tavix_codegen/exchange/scheduling/coalescing.hpp"

#include <utility>

#include "tavix_exchange/constants.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange {

namespace {

// `base + bytes == next`, where a sum that leaves u32 never continues anything.
bool continues(std::uint32_t base, std::uint32_t bytes, std::uint32_t next) {
  const auto end = tavix_platform::checked_add(base, bytes);
  return end && *end == next;
}

// The conditions in the order they are tested.
bool can_merge(const PendingTransfer& run, const PendingTransfer& next) {
  const auto bytes = tavix_platform::checked_mul(run.words, 4u);
  if (!bytes)
    return false;
  if (run.source != next.source || run.source_shard != next.source_shard)
    return false;
  if (!continues(run.source_offset, *bytes, next.source_offset))
    return false;
  if (run.destinations.size() != next.destinations.size())
    return false;
  if (!continues(run.source_address, *bytes, next.source_address))
    return false;
  for (std::size_t position = 0; position < run.destinations.size(); ++position) {
    const TransferDestination& run_destination = run.destinations[position];
    const TransferDestination& next_destination = next.destinations[position];
    if (run_destination.tile != next_destination.tile ||
        !continues(run_destination.address, *bytes, next_destination.address))
      return false;
  }
  const auto words = tavix_platform::checked_add(run.words, next.words);
  return words && *words <= tavix_exchange::MAXIMUM_TRANSFER_WORDS;
}

} // namespace

std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> pending) {
  std::vector<PendingTransfer> coalesced;
  coalesced.reserve(pending.size());
  for (PendingTransfer& transfer : pending) {
    if (coalesced.empty() || !can_merge(coalesced.back(), transfer)) {
      coalesced.push_back(std::move(transfer));
      continue;
    }
    const auto words = tavix_platform::checked_add(coalesced.back().words, transfer.words);
    TAVIX_INVARIANT(words.has_value(), "checked above");
    coalesced.back().words = *words;
  }
  return coalesced;
}

} // namespace tavix_codegen::exchange
