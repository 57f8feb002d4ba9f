// The phase program builder: schedules one exchange phase transfer by transfer, cycle-exactly,
// into one schedule per tile, and at the end encodes and validates every tile's program.
// Tile schedules (values whose trees are shared) and the log are shared between copies and
// forks: a change copies only the tree nodes another copy still holds, so copies are cheap and
// never see each other's changes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/error.hpp"
#include "tavix_exchange/tile_schedule.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_exchange {

namespace detail {
class ParsedReceiverRows;
struct PreparedTransfer;
} // namespace detail

// One committed transfer of the builder's log.
struct ScheduledPhaseTransfer {
  std::uint16_t source;
  // In the caller's order.
  std::vector<std::uint16_t> receivers;
  PlanRow sender;
  // One per receiver, in the same order.
  std::vector<PlanRow> receiver_rows;
  std::uint32_t schedule_offset;
  std::uint32_t words;
  friend bool operator==(const ScheduledPhaseTransfer&, const ScheduledPhaseTransfer&) = default;
};
TAVIX_DESCRIBE(ScheduledPhaseTransfer, source, receivers, sender, receiver_rows, schedule_offset,
               words)

struct PhaseTransferTiming {
  std::uint32_t payload_start;
  std::uint32_t payload_end;
  std::uint32_t sender_horizon;
  // One entry per receiver, in receiver order.
  std::vector<std::uint32_t> receiver_payload_starts;
  std::vector<std::uint32_t> receiver_payload_ends;
  std::vector<std::uint32_t> receiver_horizons;
  // The largest of the sender's and the receivers' horizons.
  std::uint32_t horizon;
  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};
TAVIX_DESCRIBE(PhaseTransferTiming, payload_start, payload_end, sender_horizon,
               receiver_payload_starts, receiver_payload_ends, receiver_horizons, horizon)

struct PhasePrograms {
  // Per tile: absent for an inactive tile, else its encoded exchange program.
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
  std::vector<std::uint32_t> tile_event_cycles;
  std::uint32_t event_cycles;
  friend bool operator==(const PhasePrograms&, const PhasePrograms&) = default;
};
TAVIX_DESCRIBE(PhasePrograms, programs, tile_event_cycles, event_cycles)

// A transfer is given as its source tile, its receivers, a plan with one receiver row per
// receiver (addresses patched in), its word count and an offset. Only `append_transfer_at`
// changes a builder, and a failed append changes nothing. The queries keep the edits they
// prepared for the commit that usually follows, so a builder is not shared between threads.
class PhaseProgramBuilder {
public:
  explicit PhaseProgramBuilder(std::uint16_t tile_count);
  PhaseProgramBuilder(const PhaseProgramBuilder&);
  PhaseProgramBuilder(PhaseProgramBuilder&&) noexcept;
  PhaseProgramBuilder& operator=(const PhaseProgramBuilder&);
  PhaseProgramBuilder& operator=(PhaseProgramBuilder&&) noexcept;
  ~PhaseProgramBuilder();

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

  // The tiles' schedules, indexed by tile number.
  [[nodiscard]] const std::vector<TileProgramSchedule>& tile_states() const { return tile_states_; }
  // The log, in commit order.
  [[nodiscard]] std::vector<ScheduledPhaseTransfer> transfers() const;

private:
  // Committed transfers in commit order, in chunks shared between copies.
  struct TransferChunk {
    std::vector<std::shared_ptr<const ScheduledPhaseTransfer>> transfers;
  };
  // The tile of the first schedule that does not encode with the transfer, and its error.
  struct EncodingFailure {
    std::uint16_t tile;
    ExchangeError error;
  };

  [[nodiscard]] std::expected<const TileProgramSchedule*, ExchangeError>
  schedule_of(std::uint16_t tile) const;
  [[nodiscard]] std::expected<void, EncodingFailure>
  encodes_with_transfer(std::uint16_t source, std::span<const std::uint16_t> receivers,
                        const MulticastPlan& plan, std::uint32_t schedule_offset,
                        std::uint32_t words, detail::ParsedReceiverRows& receiver_rows) const;
  // The kept edits when they were prepared for exactly this transfer at this offset.
  [[nodiscard]] detail::PreparedTransfer*
  prepared_for(std::uint16_t source, std::span<const std::uint16_t> receivers,
               const MulticastPlan& plan, std::uint32_t schedule_offset, std::uint32_t words) const;
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError>
  transfer_timing_at(std::uint16_t source, std::span<const std::uint16_t> receivers,
                     const MulticastPlan& plan, std::uint32_t schedule_offset, std::uint32_t words,
                     detail::ParsedReceiverRows& receiver_rows) const;
  void log_transfer(ScheduledPhaseTransfer transfer);

  std::vector<TileProgramSchedule> tile_states_;
  std::vector<std::shared_ptr<TransferChunk>> transfers_;
  // The edits of the last transfer found encodable against `tile_states_` as they are now; a
  // copy starts without them and every change of the schedules drops them.
  mutable std::unique_ptr<detail::PreparedTransfer> prepared_;
};

} // namespace tavix_exchange
