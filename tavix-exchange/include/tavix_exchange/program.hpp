// Encoding of one tile's scheduled exchange work (placed sender rows and timed incoming
// controls) into the straight word list the tile runs after the phase's synchronisation word.
// Controls that fall inside an outgoing payload are folded into the send words.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/error.hpp"
#include "tavix_exchange/timing.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_exchange {

// The program encoded so far; `event_cycles` is the cycle at which the next word starts.
struct ProgramEncodingState {
  std::vector<std::uint32_t> words;
  std::uint32_t event_cycles = 0;
};

// One outgoing message while its words are being emitted: the row's SEND word, its direction,
// the words still to send, the words sent, and whether the SEND itself has been emitted.
struct OutgoingMessage {
  std::uint32_t initial_send;
  std::uint32_t direction;
  std::uint32_t remaining;
  std::uint32_t sent;
  bool started;
};

// The program of one tile: sends every message in its payload window, issues every control at
// its cycle and ends with the return word after exactly `horizon_cycles` cycles.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError>
build_scheduled_program(std::span<const ScheduledSenderRow> senders,
                        std::span<const ReceiveEvent> receive_events, std::uint32_t horizon_cycles);

// One outgoing message with the controls (sorted by cycle) that fall inside its window.
[[nodiscard]] std::expected<void, ExchangeError>
append_sender_message(ProgramEncodingState& state, const ScheduledSenderRow& sender,
                      std::span<const ReceiveEvent> controls);

// `count` payload words of the message as plain sends; with a parity, the word after them
// must land at a word index of that parity.
[[nodiscard]] std::expected<void, ExchangeError>
emit_sender_words(ProgramEncodingState& state, OutgoingMessage& message, std::uint32_t count,
                  std::optional<std::uint32_t> word_parity);

// Controls (sorted by cycle) outside any outgoing payload, then plain delays up to the target.
[[nodiscard]] std::expected<void, ExchangeError>
append_receive_events(ProgramEncodingState& state, std::span<const ReceiveEvent> events,
                      std::uint32_t target_cycles);

// The controls of one cycle outside any payload: one timed control, or a pointer with a source
// or neutral control as a SENDPICP pair whose interval runs up to `next_start` (one cycle before
// the next group's cycle, or the target after the last group).
[[nodiscard]] std::expected<void, ExchangeError>
append_receive_group(ProgramEncodingState& state, std::span<const ReceiveEvent> group,
                     std::uint32_t next_start);

[[nodiscard]] std::expected<void, ExchangeError> append_plain_delay(ProgramEncodingState& state,
                                                                    std::uint32_t target_cycles);

// Pads up to the target so that the next word lands at a word index of the given parity.
[[nodiscard]] std::expected<void, ExchangeError>
append_plain_delay_aligned(ProgramEncodingState& state, std::uint32_t target_cycles,
                           std::uint32_t word_parity);

// The row's SEND word and the number of words its message carries.
struct SenderPayload {
  std::uint32_t initial_send;
  std::uint32_t words;
  friend bool operator==(const SenderPayload&, const SenderPayload&) = default;
};
TAVIX_DESCRIBE(SenderPayload, initial_send, words)

[[nodiscard]] std::expected<SenderPayload, ExchangeError> sender_payload(const PlanRow& sender);

[[nodiscard]] std::expected<std::uint32_t, ExchangeError> resize_send(std::uint32_t send_word,
                                                                      std::uint32_t words);

// A SENDPIC word: a send that also issues one incoming control.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_send_control(std::uint32_t count_minus_one, const ReceiveEvent& event);

// The two SENDPICP words: a send that also issues a pointer control and a source or neutral
// control at one cycle. With send_control 0 it sends nothing.
[[nodiscard]] std::expected<std::array<std::uint32_t, 2>, ExchangeError>
encode_send_control_pair(std::uint32_t count_minus_one, std::uint32_t source_word_address,
                         std::uint32_t send_control, std::span<const ReceiveEvent> events);

} // namespace tavix_exchange
