// The exchange cycle model: when a plan row placed at a schedule offset sends its payload,
// when each of its incoming controls takes effect and when it ends. Cycle 0 is the first cycle
// after the phase's synchronisation word; every word occupies its instruction advance.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/error.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_exchange {

enum class ReceiveEventKind : std::uint8_t { Source = 0, Pointer = 1, Neutral = 2 };
TAVIX_DESCRIBE_ENUM(ReceiveEventKind, Source, Pointer, Neutral)

// An incoming control, effective at `cycles`, issued by the receiver-row word `instruction`.
struct ReceiveEvent {
  std::uint32_t cycles;
  std::uint32_t instruction;
  ReceiveEventKind kind;
  friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};
TAVIX_DESCRIBE(ReceiveEvent, cycles, instruction, kind)

// A sender row's payload window [start, end) and the cycle at which the row ends.
struct SenderRowTiming {
  std::uint32_t start_cycles;
  std::uint32_t end_cycles;
  std::uint32_t horizon_cycles;
  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};
TAVIX_DESCRIBE(SenderRowTiming, start_cycles, end_cycles, horizon_cycles)

// A receiver row's controls in row order; the pointer is optional until a window needs it.
struct ReceiveRowTiming {
  std::vector<ReceiveEvent> events;
  std::uint32_t neutral_cycles;
  std::uint32_t source_cycles;
  std::optional<std::uint32_t> pointer_cycles;
  std::uint32_t horizon_cycles;
  std::optional<std::uint32_t> pointer_address; // bytes
  friend bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};
TAVIX_DESCRIBE(ReceiveRowTiming, events, neutral_cycles, source_cycles, pointer_cycles,
               horizon_cycles, pointer_address)

struct ScheduledSenderTiming {
  std::uint32_t payload_start;
  std::uint32_t payload_end;
  std::uint32_t horizon;
  friend bool operator==(const ScheduledSenderTiming&, const ScheduledSenderTiming&) = default;
};
TAVIX_DESCRIBE(ScheduledSenderTiming, payload_start, payload_end, horizon)

// Where a receive of some words lands when its row is placed at a schedule offset.
struct ScheduledReceiverWindow {
  std::vector<ReceiveEvent> events; // sorted by cycle
  std::uint32_t source_start;
  std::uint32_t source_end;
  std::uint32_t payload_start;
  std::uint32_t payload_end;
  std::uint32_t horizon;
  std::optional<std::uint32_t> pointer_address;
  friend bool operator==(const ScheduledReceiverWindow&, const ScheduledReceiverWindow&) = default;
};
TAVIX_DESCRIBE(ScheduledReceiverWindow, events, source_start, source_end, payload_start,
               payload_end, horizon, pointer_address)

// One placed sender row: the row as its plan gave it (source address patched in) and its
// payload window at the offset where it was placed.
struct ScheduledSenderRow {
  PlanRow row;
  std::uint32_t start_cycles;
  std::uint32_t end_cycles;
  friend bool operator==(const ScheduledSenderRow&, const ScheduledSenderRow&) = default;
};
TAVIX_DESCRIBE(ScheduledSenderRow, row, start_cycles, end_cycles)

// A tile's receive stream after its last receive: where its source and payload windows end,
// and the byte address after the last received word when that row had a pointer.
struct ReceiveStream {
  std::uint32_t source_end_cycles;
  std::uint32_t pointer_end_cycles;
  std::optional<std::uint32_t> next_address;
  friend bool operator==(const ReceiveStream&, const ReceiveStream&) = default;
};
TAVIX_DESCRIBE(ReceiveStream, source_end_cycles, pointer_end_cycles, next_address)

// The cycles a word list takes; the second word of a SENDPICP pair is not counted.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
plan_event_cycles(std::span<const std::uint32_t> words);

[[nodiscard]] std::expected<SenderRowTiming, ExchangeError>
sender_row_timing(const PlanRow& row, std::uint32_t schedule_offset);
[[nodiscard]] std::expected<ScheduledSenderTiming, ExchangeError>
scheduled_sender_timing(const PlanRow& row, std::uint32_t schedule_offset);

[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError>
receive_row_timing(const PlanRow& row, std::uint32_t schedule_offset);
// The timing of the same row parsed `offset` cycles later; cheaper than parsing it again.
[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError>
receive_row_timing_from_base(const ReceiveRowTiming& base, std::uint32_t offset);

// `base` is the row's timing at offset 0. A previous stream whose next address equals the
// row's pointer address carries the pointer, so the window issues none of its own.
[[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError>
scheduled_receive_window(const ReceiveRowTiming& base, std::uint32_t schedule_offset,
                         std::uint32_t received_words,
                         const std::optional<ReceiveStream>& previous);

// The receive-event rule on a list sorted by cycle: at most two events share a cycle, and
// two only when they can share one instruction.
[[nodiscard]] std::expected<void, ExchangeError>
validate_receive_events(std::span<const ReceiveEvent> events);
// A pointer can share a cycle with a source or a neutral control; nothing else can.
[[nodiscard]] bool receive_events_can_share_instruction(const ReceiveEvent& left,
                                                        const ReceiveEvent& right);

} // namespace tavix_exchange
