// One tile's timed exchange work in one phase: its placed sender rows, the incoming controls of
// its receives and the receive stream still open. It answers where a row fits next and records
// placed rows; the phase program builder keeps one per tile, shared copy-on-write.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/error.hpp"
#include "tavix_exchange/timing.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_exchange {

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
TAVIX_DESCRIBE(TileProgramSchedule, senders, receive_events, event_cycles, receive_stream)

} // namespace tavix_exchange
