// Mirrors `exchange::TransferScheduler`: the greedy list scheduler as it was before its ready
// queue took pre-ranked keys, kept to prove that the queue still hands out the same transfers in
// the same order. Frozen: a deliberate change of the scheduler's behaviour updates this copy in
// the same commit.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <queue>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/options.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/tile_availability.hpp"
#include "tavix_codegen/exchange/scheduling/transfer_scheduler.hpp"

namespace tavix_codegen::exchange::reference {

// An entry of the ready queue. The greater entry is taken first: the smaller earliest start,
// then the larger endpoint pressure, fanout and word count, then the smaller input rank, source
// tile and index. The index makes entries of different transfers unequal.
struct ReadyTransfer {
  std::uint32_t earliest_start = 0;
  // The words still to move through the transfer's tiles, summed over them.
  std::uint64_t endpoint_pressure = 0;
  // The number of destinations.
  std::uint64_t fanout = 0;
  std::uint32_t words = 0;
  std::uint64_t input_rank = 0;
  std::uint16_t source = 0;
  std::uint64_t index = 0;

  friend std::strong_ordering operator<=>(const ReadyTransfer& left, const ReadyTransfer& right);
  bool operator==(const ReadyTransfer&) const = default;
};

using exchange::NextTransfer;

// Lives for one greedy pass over one phase and views its pending list, which must outlive it.
// Call `next`, and `complete` for each transfer it returns before calling `next` again; once
// `next` returns nothing, `is_complete` tells whether every transfer was handed out. Broken
// arithmetic, a tile outside the tile count and an index outside the list stop the case.
class TransferScheduler {
public:
  // Pushes every transfer without hazard predecessors with earliest start 0.
  [[nodiscard]] static TransferScheduler create(std::span<const PendingTransfer> transfers,
                                                std::uint16_t tile_count,
                                                ExchangeInputOrder input_order);

  void push_ready(std::uint64_t index, std::uint32_t earliest_start);
  // `tile_availability` is the schedule's, one entry per tile.
  [[nodiscard]] std::optional<NextTransfer>
  next(std::span<const TileAvailability> tile_availability);
  void complete(std::uint64_t index, std::uint32_t completion);
  [[nodiscard]] bool is_complete() const { return completed_ == transfers_.size(); }

  // Per tile: the words of every transfer not yet completed that uses the tile, as far as
  // completions lower it (only in a phase with a multicast transfer).
  [[nodiscard]] const std::vector<std::uint64_t>& word_pressure() const { return word_pressure_; }
  [[nodiscard]] bool dynamic_word_pressure() const { return dynamic_word_pressure_; }
  // Per transfer: its position under the input order; all 0 under `Original`.
  [[nodiscard]] const std::vector<std::uint64_t>& input_rank() const { return input_rank_; }

private:
  TransferScheduler(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

  [[nodiscard]] std::uint64_t endpoint_pressure(const PendingTransfer& transfer) const;

  std::span<const PendingTransfer> transfers_;
  std::vector<std::uint64_t> word_pressure_;
  bool dynamic_word_pressure_ = false;
  // Per transfer, the transfers with a hazard edge from it, ascending.
  std::vector<std::vector<std::uint64_t>> dependents_;
  // Per transfer, its hazard predecessors not yet completed.
  std::vector<std::uint64_t> indegrees_;
  // Per transfer, the latest completion reported for any of its hazard predecessors.
  std::vector<std::uint32_t> dependency_ready_;
  std::vector<std::uint64_t> input_rank_;
  std::priority_queue<ReadyTransfer> ready_;
  std::uint64_t completed_ = 0;
};

} // namespace tavix_codegen::exchange::reference
