// Mirrors `exchange::TransferScheduler` before its ready queue took pre-ranked keys; frozen (see
// the header).
#include "transfer_scheduler.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <tuple>
#include <utility>

#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange::reference {

namespace {

// Overflow stops the case through the invariant instead of wrapping.
std::uint64_t checked_sum(std::uint64_t left, std::uint64_t right, const char* what) {
  const auto sum = tavix_platform::checked_add(left, right);
  TAVIX_INVARIANT(sum.has_value(), "{} overflows u64", what);
  return *sum;
}

// (first destination tile + tile_count - source) mod tile_count; 0 without destinations.
std::uint16_t rotation(const PendingTransfer& transfer, std::uint16_t tile_count) {
  if (transfer.destinations.empty())
    return 0;
  // Adding tile_count before subtracting keeps the difference non-negative when the source is
  // above the destination: with 8 tiles, destination 2 and source 5 give 2 + 8 - 5 = 5.
  const auto shifted = tavix_platform::checked_add(transfer.destinations.front().tile, tile_count);
  TAVIX_INVARIANT(shifted.has_value(), "destination rotation overflows u16");
  const auto distance = tavix_platform::checked_sub(*shifted, transfer.source);
  TAVIX_INVARIANT(distance.has_value(), "destination rotation underflows u16");
  return static_cast<std::uint16_t>(*distance % tile_count);
}

// The indices ordered by the input order's key, ties going to the lower index (the key's last
// element), so the order is total and the sort deterministic.
std::vector<std::uint64_t> input_order_sequence(std::span<const PendingTransfer> transfers,
                                                std::uint16_t tile_count,
                                                ExchangeInputOrder input_order) {
  std::vector<std::uint64_t> indices(transfers.size());
  std::iota(indices.begin(), indices.end(), std::uint64_t{0});
  // `key` ties the fields that come before the index.
  auto sort_by = [&](auto key) {
    // Falling back to the index gives a total order, so the unstable std::sort yields one result
    // for equal keys.
    std::sort(indices.begin(), indices.end(), [&](std::uint64_t left, std::uint64_t right) {
      const auto left_key = key(left);
      const auto right_key = key(right);
      if (left_key != right_key)
        return left_key < right_key;
      return left < right;
    });
  };
  switch (input_order) {
  case ExchangeInputOrder::Original:
    // Empty tuples are all equal, so this sort leaves the indices in input order.
    sort_by([](std::uint64_t) { return std::tuple<>(); });
    break;
  case ExchangeInputOrder::SourceAddress:
    sort_by([&](std::uint64_t index) {
      const PendingTransfer& transfer = transfers[index];
      // std::tie compares the fields lexicographically, destination lists included.
      return std::tie(transfer.source_address, transfer.source, transfer.destinations);
    });
    break;
  case ExchangeInputOrder::DestinationAddress:
    sort_by([&](std::uint64_t index) {
      const PendingTransfer& transfer = transfers[index];
      return std::tie(transfer.destinations, transfer.source, transfer.source_address);
    });
    break;
  case ExchangeInputOrder::RotatedDestination: {
    // Rotations are computed once per transfer instead of on every comparison.
    std::vector<std::uint16_t> rotations;
    rotations.reserve(transfers.size());
    for (const PendingTransfer& transfer : transfers)
      rotations.push_back(rotation(transfer, tile_count));
    sort_by([&](std::uint64_t index) {
      const PendingTransfer& transfer = transfers[index];
      return std::tie(rotations[index], transfer.source, transfer.destinations,
                      transfer.source_address);
    });
    break;
  }
  case ExchangeInputOrder::Reverse:
    // Reverse uses no key: the indices simply descend.
    std::sort(indices.begin(), indices.end(), std::greater<>());
    break;
  }
  return indices;
}

} // namespace

// std::priority_queue pops its greatest entry. With earliest starts 3 and 5, comparing 5 <=> 3
// ranks the entry with 3 greater, so it is taken first.
std::strong_ordering operator<=>(const ReadyTransfer& left, const ReadyTransfer& right) {
  // Reversed fields compare right against left: the smaller value is the greater entry.
  if (auto order = right.earliest_start <=> left.earliest_start; order != 0)
    return order;
  if (auto order = left.endpoint_pressure <=> right.endpoint_pressure; order != 0)
    return order;
  if (auto order = left.fanout <=> right.fanout; order != 0)
    return order;
  if (auto order = left.words <=> right.words; order != 0)
    return order;
  if (auto order = right.input_rank <=> left.input_rank; order != 0)
    return order;
  if (auto order = right.source <=> left.source; order != 0)
    return order;
  return right.index <=> left.index;
}

TransferScheduler::TransferScheduler(std::span<const PendingTransfer> transfers,
                                     std::uint16_t tile_count)
    : transfers_(transfers), word_pressure_(tile_count, 0), dependents_(transfers.size()),
      indegrees_(transfers.size(), 0), dependency_ready_(transfers.size(), 0),
      input_rank_(transfers.size(), 0) {}

TransferScheduler TransferScheduler::create(std::span<const PendingTransfer> transfers,
                                            std::uint16_t tile_count,
                                            ExchangeInputOrder input_order) {
  TransferScheduler scheduler(transfers, tile_count);
  for (const PendingTransfer& transfer : transfers) {
    for (const std::uint16_t tile : transfer.tiles()) {
      TAVIX_INVARIANT(tile < tile_count, "transfer tile {} outside {} tiles", tile, tile_count);
      scheduler.word_pressure_[tile] =
          checked_sum(scheduler.word_pressure_[tile], transfer.words, "word pressure");
    }
  }

  // Each edge adds one to the later transfer's indegree and lists it once among the earlier
  // transfer's dependents. A pair listed twice is counted twice and listed twice, so completion
  // still brings the indegree back to zero.
  for (const auto& [before, after] : memory_dependencies(transfers, tile_count)) {
    scheduler.dependents_[before].push_back(after);
    scheduler.indegrees_[after] = checked_sum(scheduler.indegrees_[after], 1, "indegree");
  }

  const std::vector<std::uint64_t> sequence =
      input_order_sequence(transfers, tile_count, input_order);
  // Under Original every rank stays 0, so the rank never splits a tie and source and index decide.
  if (input_order != ExchangeInputOrder::Original) {
    for (std::uint64_t rank = 0; rank < sequence.size(); ++rank)
      scheduler.input_rank_[sequence[rank]] = rank;
  }

  // Pressures change after completion only in a phase with a multicast transfer; otherwise they
  // keep their starting totals.
  scheduler.dynamic_word_pressure_ = std::ranges::any_of(
      transfers, [](const PendingTransfer& transfer) { return transfer.destinations.size() > 1; });

  // Transfers without hazard predecessors are the queue's first entries.
  for (std::uint64_t index = 0; index < transfers.size(); ++index) {
    if (scheduler.indegrees_[index] == 0)
      scheduler.push_ready(index, 0);
  }
  return scheduler;
}

std::uint64_t TransferScheduler::endpoint_pressure(const PendingTransfer& transfer) const {
  std::uint64_t pressure = 0;
  for (const std::uint16_t tile : transfer.tiles()) {
    TAVIX_INVARIANT(tile < word_pressure_.size(), "transfer tile {} outside {} tiles", tile,
                    word_pressure_.size());
    pressure = checked_sum(pressure, word_pressure_[tile], "endpoint pressure");
  }
  return pressure;
}

// The entry captures the pressure at push time; later completions do not update entries already
// queued.
void TransferScheduler::push_ready(std::uint64_t index, std::uint32_t earliest_start) {
  TAVIX_INVARIANT(index < transfers_.size(), "transfer {} outside {} transfers", index,
                  transfers_.size());
  const PendingTransfer& transfer = transfers_[index];
  ready_.push(ReadyTransfer{.earliest_start = earliest_start,
                            .endpoint_pressure = endpoint_pressure(transfer),
                            .fanout = transfer.destinations.size(),
                            .words = transfer.words,
                            .input_rank = input_rank_[index],
                            .source = transfer.source,
                            .index = index});
}

// Re-keys lazily. An entry whose recomputed start differs from its key is pushed back with the new
// start. Availability is fixed for the whole call, so that entry matches when popped again.
std::optional<NextTransfer>
TransferScheduler::next(std::span<const TileAvailability> tile_availability) {
  while (!ready_.empty()) {
    const ReadyTransfer entry = ready_.top();
    ready_.pop();
    const PendingTransfer& transfer = transfers_[entry.index];
    auto availability = [&](std::uint16_t tile) -> const TileAvailability& {
      TAVIX_INVARIANT(tile < tile_availability.size(), "transfer tile {} outside {} tiles", tile,
                      tile_availability.size());
      return tile_availability[tile];
    };
    // The start is the latest of the last predecessor's completion, the source's send availability
    // and each destination's receive availability.
    std::uint32_t start =
        std::max(dependency_ready_[entry.index], availability(transfer.source).send);
    for (const TransferDestination& destination : transfer.destinations)
      start = std::max(start, availability(destination.tile).receive);
    // Example: an entry keyed at 0 whose source sends again at 12 is pushed back with 12 and then
    // competes at its real start.
    if (start == entry.earliest_start)
      return NextTransfer{.index = entry.index, .earliest_start = start};
    // A stale pressure alone never re-keys an entry: only a start that moved does.
    push_ready(entry.index, start);
  }
  // An empty queue answers nothing; is_complete tells a finished pass from transfers still held
  // back by predecessors.
  return std::nullopt;
}

void TransferScheduler::complete(std::uint64_t index, std::uint32_t completion) {
  TAVIX_INVARIANT(index < transfers_.size(), "transfer {} outside {} transfers", index,
                  transfers_.size());
  completed_ = checked_sum(completed_, 1, "completed count");
  const PendingTransfer& transfer = transfers_[index];
  // Saturating subtraction keeps a tile's pressure at zero rather than wrapping.
  if (dynamic_word_pressure_) {
    for (const std::uint16_t tile : transfer.tiles())
      word_pressure_[tile] =
          tavix_platform::saturating_sub<std::uint64_t>(word_pressure_[tile], transfer.words);
  }
  // Taking the list out empties it, so completing the same index again releases no dependent
  // twice.
  const std::vector<std::uint64_t> dependents = std::exchange(dependents_[index], {});
  for (const std::uint64_t dependent : dependents) {
    // A dependent waits for its latest predecessor, not the last one to complete.
    dependency_ready_[dependent] = std::max(dependency_ready_[dependent], completion);
    TAVIX_INVARIANT(indegrees_[dependent] > 0, "indegree of transfer {} below zero", dependent);
    indegrees_[dependent] -= 1;
    // A dependent enters the queue once its last predecessor completes, keyed at the latest
    // completion among its predecessors.
    if (indegrees_[dependent] == 0)
      push_ready(dependent, dependency_ready_[dependent]);
  }
}

} // namespace tavix_codegen::exchange::reference
