// Mirrors `tavix_exchange::PhaseProgramBuilder` and `TileProgramSchedule` in their first, plain
// form: schedules kept as whole vectors and copied on every change, every program encoded whole.
// An offset whose code fails to align is retried from the next cycle on, but only when the failing
// tile's schedule encodes without the transfer. The randomized differential tests hold the
// library's builder to the same answers. Frozen: a deliberate change of the builder's behaviour
// updates this copy in the same commit.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tavix_exchange/phase_builder.hpp"

namespace tavix_exchange::reference {

struct TileProgramSchedule {
  // In the order they were appended.
  std::vector<ScheduledSenderRow> senders;
  // Sorted by cycle (stable), obeying the receive-event rule.
  std::vector<ReceiveEvent> receive_events;
  // The largest horizon of all rows appended: the tile's program length in cycles.
  std::uint32_t event_cycles = 0;
  std::optional<ReceiveStream> receive_stream;

  // The earliest offset at or after `requested_offset` at which the sender row's payload meets
  // no committed payload and no receive control falls on its first two cycles.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError>
  earliest_sender_offset(const PlanRow& sender, std::uint32_t requested_offset) const;

  // The earliest offset at or after `requested_offset` at which a receive of `received_words`
  // follows the open stream and its controls meet no existing control or sender start.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError>
  earliest_receiver_offset(const PlanRow& receiver, std::uint32_t received_words,
                           std::uint32_t requested_offset) const;

  // A failed append leaves the schedule unchanged.
  [[nodiscard]] std::expected<void, ExchangeError> append_sender_at(const PlanRow& sender,
                                                                    std::uint32_t schedule_offset);
  [[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError>
  append_receiver_at(const PlanRow& receiver, std::uint32_t schedule_offset,
                     std::uint32_t received_words);

  // The tile's encoded exchange program.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finish() const;

  friend bool operator==(const TileProgramSchedule&, const TileProgramSchedule&) = default;
};

// A transfer is given as its source tile, its receivers, a plan with one receiver row per
// receiver (addresses patched in), its word count and an offset. Only `append_transfer_at`
// changes a builder, and a failed append changes nothing.
class PhaseProgramBuilder {
public:
  explicit PhaseProgramBuilder(std::uint16_t tile_count);

  [[nodiscard]] std::uint16_t tile_count() const;
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError>
  tile_event_cycles(std::uint16_t tile) const;
  [[nodiscard]] std::uint32_t event_cycles() const;
  [[nodiscard]] std::uint64_t active_tile_count() const;

  // Shares every tile schedule and starts an empty log: for trial placement and timing only,
  // never to be finished.
  [[nodiscard]] PhaseProgramBuilder fork_schedule_state() const;

  // The first offset at or after the requested one at which the transfer fits the source and
  // every receiver and every affected program still encodes.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError>
  earliest_transfer_offset(std::uint16_t source, std::span<const std::uint16_t> receivers,
                           const MulticastPlan& plan, std::uint32_t words,
                           std::uint32_t requested_offset) const;

  // Each affected tile tested alone against its current schedule.
  [[nodiscard]] std::expected<void, ExchangeError>
  transfer_is_encodable_at(std::uint16_t source, std::span<const std::uint16_t> receivers,
                           const MulticastPlan& plan, std::uint32_t schedule_offset,
                           std::uint32_t words) const;

  // The timing the transfer would have at the offset; committed work is not consulted except
  // for each receiver's open receive stream.
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError>
  transfer_timing_at(std::uint16_t source, std::span<const std::uint16_t> receivers,
                     const MulticastPlan& plan, std::uint32_t schedule_offset,
                     std::uint32_t words) const;

  // Commits the transfer at the offset and returns the timing `transfer_timing_at` gave there.
  // Encodability is not tested: commit at offsets `earliest_transfer_offset` answered.
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError>
  append_transfer_at(std::uint16_t source, std::span<const std::uint16_t> receivers,
                     const MulticastPlan& plan, std::uint32_t schedule_offset, std::uint32_t words);

  // Replays the log into fresh schedules, checks them against the builder's, and encodes and
  // validates every active tile's program.
  [[nodiscard]] std::expected<PhasePrograms, ExchangeError> finish() &&;

  [[nodiscard]] const std::vector<std::shared_ptr<const TileProgramSchedule>>& tile_states() const {
    return tile_states_;
  }
  [[nodiscard]] const std::vector<ScheduledPhaseTransfer>& transfers() const { return transfers_; }

private:
  [[nodiscard]] std::expected<const TileProgramSchedule*, ExchangeError>
  schedule_of(std::uint16_t tile) const;
  // The first tile whose schedule does not encode with the transfer.
  [[nodiscard]] std::uint16_t failing_tile(std::uint16_t source,
                                           std::span<const std::uint16_t> receivers,
                                           const MulticastPlan& plan, std::uint32_t schedule_offset,
                                           std::uint32_t words) const;

  // One shared schedule per tile, indexed by tile number.
  std::vector<std::shared_ptr<const TileProgramSchedule>> tile_states_;
  // Committed transfers in commit order.
  std::vector<ScheduledPhaseTransfer> transfers_;
};

} // namespace tavix_exchange::reference
