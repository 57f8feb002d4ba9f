// Placement questions and appends of one tile's exchange schedule. The offset searches step
// forward until nothing collides; the appends check everything before they change anything.
#include "tavix_exchange/tile_schedule.hpp"

#include <algorithm>
#include <span>

#include "tavix_exchange/program.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_exchange {

namespace {

using tavix_platform::checked_add;
using tavix_platform::saturating_add;
using tavix_platform::saturating_sub;

// The first committed payload window (in commit order) that overlaps [start, end).
const ScheduledSenderRow* first_overlapping_sender(std::span<const ScheduledSenderRow> senders,
                                                   std::uint32_t start, std::uint32_t end) {
  for (const ScheduledSenderRow& sender : senders) {
    if (sender.start_cycles < end && start < sender.end_cycles)
      return &sender;
  }
  return nullptr;
}

std::span<const ReceiveEvent> events_at(std::span<const ReceiveEvent> sorted_events,
                                        std::uint32_t cycles) {
  const auto range = std::ranges::equal_range(sorted_events, cycles, {}, &ReceiveEvent::cycles);
  return {range.begin(), range.end()};
}

// A send word cannot carry a control on the first cycle of its message, nor issue one there.
bool has_event_on_send_entry(std::span<const ReceiveEvent> sorted_events, std::uint32_t start) {
  return !events_at(sorted_events, start).empty() ||
         !events_at(sorted_events, saturating_add(start, 1u)).empty();
}

// A window control that meets an existing control it cannot share an instruction with. The new
// receive's source may land on the open stream's teardown when it replaces that teardown.
bool window_collides(std::span<const ReceiveEvent> sorted_events,
                     const ScheduledReceiverWindow& window, bool replaces_teardown) {
  for (const ReceiveEvent& incoming : window.events) {
    for (const ReceiveEvent& existing : events_at(sorted_events, incoming.cycles)) {
      if (receive_events_can_share_instruction(incoming, existing))
        continue;
      if (replaces_teardown && incoming.kind == ReceiveEventKind::Source &&
          existing.kind == ReceiveEventKind::Neutral)
        continue;
      return true;
    }
  }
  return false;
}

bool window_meets_sender_start(std::span<const ScheduledSenderRow> senders,
                               const ScheduledReceiverWindow& window) {
  for (const ReceiveEvent& incoming : window.events) {
    for (const ScheduledSenderRow& sender : senders) {
      if (incoming.cycles == sender.start_cycles ||
          incoming.cycles == saturating_add(sender.start_cycles, 1u))
        return true;
    }
  }
  return false;
}

} // namespace

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
TileProgramSchedule::earliest_sender_offset(const PlanRow& sender,
                                            std::uint32_t requested_offset) const {
  const SenderRowTiming base = TAVIX_TRY(sender_row_timing(sender, 0));
  std::uint32_t offset = requested_offset;
  while (true) {
    const auto start = checked_add(base.start_cycles, offset);
    const auto end = checked_add(base.end_cycles, offset);
    if (!start || !end)
      return schedule_failure("send offset overflow");
    if (const ScheduledSenderRow* conflict = first_overlapping_sender(senders, *start, *end)) {
      // The payload restarts exactly where the conflicting one ends.
      if (conflict->end_cycles < base.start_cycles)
        return schedule_failure("send offset order");
      offset = conflict->end_cycles - base.start_cycles;
      continue;
    }
    if (has_event_on_send_entry(receive_events, *start)) {
      const auto next = checked_add(offset, 1u);
      if (!next)
        return schedule_failure("send offset overflow");
      offset = *next;
      continue;
    }
    return offset;
  }
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
TileProgramSchedule::earliest_receiver_offset(const PlanRow& receiver, std::uint32_t received_words,
                                              std::uint32_t requested_offset) const {
  const ReceiveRowTiming base = TAVIX_TRY(receive_row_timing(receiver, 0));
  std::uint32_t offset = requested_offset;
  if (receive_stream) {
    offset =
        std::max(offset, saturating_sub(receive_stream->source_end_cycles, base.source_cycles));
    // The payload must also follow the open stream's payload when the pointer carries over:
    // a row that reaches its pointer sooner than the previous one would otherwise overlap it.
    if (!base.pointer_cycles)
      return schedule_failure("receive pointer event");
    offset =
        std::max(offset, saturating_sub(receive_stream->pointer_end_cycles, *base.pointer_cycles));
  }
  while (true) {
    const ScheduledReceiverWindow window =
        TAVIX_TRY(scheduled_receive_window(base, offset, received_words, receive_stream));
    const bool replaces_teardown =
        receive_stream && receive_stream->source_end_cycles == window.source_start;
    if (!window_collides(receive_events, window, replaces_teardown) &&
        !window_meets_sender_start(senders, window))
      return offset;
    const auto next = checked_add(offset, 1u);
    if (!next)
      return schedule_failure("receive offset overflow");
    offset = *next;
  }
}

[[nodiscard]] std::expected<void, ExchangeError>
TileProgramSchedule::append_sender_at(const PlanRow& sender, std::uint32_t schedule_offset) {
  const SenderRowTiming timing = TAVIX_TRY(sender_row_timing(sender, schedule_offset));
  if (first_overlapping_sender(senders, timing.start_cycles, timing.end_cycles))
    return schedule_failure("overlapping outgoing messages");
  if (has_event_on_send_entry(receive_events, timing.start_cycles))
    return schedule_failure("unencodable initial send control");
  event_cycles = std::max(event_cycles, timing.horizon_cycles);
  senders.push_back(ScheduledSenderRow{sender, timing.start_cycles, timing.end_cycles});
  return {};
}

[[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError>
TileProgramSchedule::append_receiver_at(const PlanRow& receiver, std::uint32_t schedule_offset,
                                        std::uint32_t received_words) {
  const ReceiveRowTiming base = TAVIX_TRY(receive_row_timing(receiver, 0));
  ScheduledReceiverWindow window =
      TAVIX_TRY(scheduled_receive_window(base, schedule_offset, received_words, receive_stream));
  std::optional<std::uint32_t> next_address;
  if (window.pointer_address) {
    const auto bytes = tavix_platform::checked_mul(received_words, 4u);
    const auto next = bytes ? checked_add(*window.pointer_address, *bytes) : std::nullopt;
    if (!next)
      return schedule_failure("receive address overflow");
    next_address = *next;
  }

  // A receive that starts where the open stream ends takes over its teardown.
  std::optional<std::size_t> replaced_teardown;
  if (receive_stream) {
    if (window.source_start < receive_stream->source_end_cycles ||
        window.payload_start < receive_stream->pointer_end_cycles)
      return schedule_failure("overlapping receive streams");
    if (window.source_start == receive_stream->source_end_cycles) {
      const auto teardown = std::ranges::find_if(
          receive_events.rbegin(), receive_events.rend(), [&](const ReceiveEvent& event) {
            return event.kind == ReceiveEventKind::Neutral &&
                   event.cycles == receive_stream->source_end_cycles;
          });
      if (teardown == receive_events.rend())
        return schedule_failure("receive neutral event");
      replaced_teardown =
          static_cast<std::size_t>(std::distance(teardown, receive_events.rend()) - 1);
    }
  }

  // The events as a stable sort of (kept events, window events) would leave them.
  std::vector<ReceiveEvent> merged;
  merged.reserve(receive_events.size() + window.events.size());
  for (std::size_t index = 0; index < receive_events.size(); ++index) {
    if (index != replaced_teardown)
      merged.push_back(receive_events[index]);
  }
  const auto kept = static_cast<std::ptrdiff_t>(merged.size());
  merged.insert(merged.end(), window.events.begin(), window.events.end());
  if (std::ranges::is_sorted(merged.begin(), merged.begin() + kept, {}, &ReceiveEvent::cycles) &&
      std::ranges::is_sorted(merged.begin() + kept, merged.end(), {}, &ReceiveEvent::cycles))
    std::ranges::inplace_merge(merged, merged.begin() + kept, {}, &ReceiveEvent::cycles);
  else
    std::ranges::stable_sort(merged, {}, &ReceiveEvent::cycles);
  TAVIX_TRY(validate_receive_events(merged));

  receive_events = std::move(merged);
  event_cycles = std::max(event_cycles, window.horizon);
  receive_stream = ReceiveStream{window.source_end, window.payload_end, next_address};
  return window;
}

[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError>
TileProgramSchedule::finish() const {
  return build_scheduled_program(senders, receive_events, event_cycles);
}

} // namespace tavix_exchange
