// Row timing: payload windows of sender rows, incoming controls of receiver rows, and where
// a receive of some words lands after a tile's open receive stream.
#include "tavix_exchange/timing.hpp"

#include <algorithm>
#include <string_view>

#include "receive_timing.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_exchange {

namespace {

// Turns an unsigned overflow into a schedule failure carrying the caller's text, so each caller
// can name the sum that overflowed.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
checked_sum(std::uint32_t left, std::uint32_t right, std::string_view overflow_text) {
  const auto sum = tavix_platform::checked_add(left, right);
  if (!sum)
    return schedule_failure(overflow_text);
  return *sum;
}

// The words a row executes: after the synchronisation word, up to its first return word.
[[nodiscard]] std::expected<std::span<const std::uint32_t>, ExchangeError>
row_body(const PlanRow& row, std::string_view entry_text, std::string_view return_text) {
  // A row must open with the synchronisation word. The body leaves out both that word and the
  // first return word, so a return right after the sync gives an empty body.
  if (row[0] != SYNC_SUPERVISOR_INSTRUCTION)
    return schedule_failure(entry_text);
  const auto end = std::find(row.begin(), row.end(), RETURN_INSTRUCTION);
  if (end == row.end())
    return schedule_failure(return_text);
  return std::span<const std::uint32_t>(row.begin() + 1, end);
}

} // namespace

// Adds up the advance of each word. A send-control pair takes two words, but only the advance of
// its first word is counted, because the cursor jumps past the second.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t cycles = 0;
  std::size_t cursor = 0;
  while (cursor < words.size()) {
    const std::uint32_t word = words[cursor];
    cycles =
        TAVIX_TRY(checked_sum(cycles, instruction_advance(word), "plan event horizon overflow"));
    cursor += is_send_control_pair(word) ? 2 : 1;
  }
  return cycles;
}

// Walks the body from `schedule_offset`. The start is the cycle at which the first payload send
// begins. The end is the cycle after the last payload send's advance. The horizon is the cycle
// after the whole body. For example, at offset 100, with a delay of 3, a payload send of 2, a
// delay of 4 and a payload send of 2, this gives start 103, end 111 and horizon 111.
[[nodiscard]] std::expected<SenderRowTiming, ExchangeError>
sender_row_timing(const PlanRow& row, std::uint32_t schedule_offset) {
  const auto body = TAVIX_TRY(row_body(row, "sender row entry", "sender row return"));
  std::uint32_t cycles = schedule_offset;
  std::optional<std::uint32_t> start;
  std::optional<std::uint32_t> end;
  for (const std::uint32_t word : body) {
    // A SEND without a direction sends nothing: its window would never be covered.
    if (is_send(word) && send_direction(word) == 0)
      return schedule_failure("sender send without direction");
    const bool payload = is_payload_send(word);
    if (payload && !start)
      start = cycles;
    cycles =
        TAVIX_TRY(checked_sum(cycles, instruction_advance(word), "sender event horizon overflow"));
    // Delays between two payload sends fall inside the window.
    if (payload)
      end = cycles;
  }
  // A row without any payload send has no window and fails.
  if (!start || !end)
    return schedule_failure("sender payload");
  return SenderRowTiming{*start, *end, cycles};
}

[[nodiscard]] std::expected<ScheduledSenderTiming, ExchangeError>
scheduled_sender_timing(const PlanRow& row, std::uint32_t schedule_offset) {
  // Carries the same start, end and horizon over into the scheduled form.
  const SenderRowTiming timing = TAVIX_TRY(sender_row_timing(row, schedule_offset));
  return ScheduledSenderTiming{timing.start_cycles, timing.end_cycles, timing.horizon_cycles};
}

namespace {

// The computations below run on ReceiveRowTiming and ScheduledReceiverWindow with their lists,
// and on their in-place forms.

template <typename Timing>
[[nodiscard]] std::expected<Timing, ExchangeError>
parse_receive_row(const PlanRow& row, std::uint32_t schedule_offset) {
  // Each receive row must yield exactly one teardown and one source, and at most one pointer.
  // Words of any other kind only advance the cycle count.
  const auto body = TAVIX_TRY(row_body(row, "receive row entry", "receive row return"));
  std::uint32_t cycles = schedule_offset;
  decltype(Timing::events) events;
  std::optional<std::uint32_t> source_cycles;
  std::optional<std::uint32_t> neutral_cycles;
  std::optional<std::uint32_t> pointer_cycles;
  std::optional<std::uint32_t> pointer_address;
  for (const std::uint32_t word : body) {
    // A control takes effect when its delay word ends, not when it begins.
    cycles =
        TAVIX_TRY(checked_sum(cycles, instruction_advance(word), "receive event horizon overflow"));
    // A pointer delay is checked before the xpic kinds. An xpic delay with the neutral operand is
    // a teardown, and any other xpic delay is a source.
    if (is_pic_delay(word)) {
      if (pointer_cycles)
        return schedule_failure("multiple receive pointers");
      pointer_cycles = cycles;
      // The pointer address is four times the delay's pointer field.
      pointer_address = word_format::pic_delay::POINTER.of(word) * 4;
      events.push_back(ReceiveEvent{cycles, word, ReceiveEventKind::Pointer});
    } else if (is_xpic_delay(word) &&
               word_format::xpic_delay::OPERAND.of(word) == NEUTRAL_CONTROL_OPERAND) {
      if (neutral_cycles)
        return schedule_failure("multiple receive teardowns");
      neutral_cycles = cycles;
      events.push_back(ReceiveEvent{cycles, word, ReceiveEventKind::Neutral});
    } else if (is_xpic_delay(word)) {
      if (source_cycles)
        return schedule_failure("multiple receive sources");
      source_cycles = cycles;
      events.push_back(ReceiveEvent{cycles, word, ReceiveEventKind::Source});
    }
  }
  // The pointer may be missing at this stage; receive_window_of rejects that later.
  if (!neutral_cycles)
    return schedule_failure("receive teardown timing");
  if (!source_cycles)
    return schedule_failure("receive source timing");
  // Fields in order: events, teardown cycle, source cycle, optional pointer cycle, horizon,
  // optional pointer address.
  return Timing{std::move(events), *neutral_cycles, *source_cycles,
                pointer_cycles,    cycles,          pointer_address};
}

template <typename Timing>
[[nodiscard]] std::expected<Timing, ExchangeError> shift_receive_row(const Timing& base,
                                                                     std::uint32_t offset) {
  constexpr std::string_view overflow = "receive offset overflow";
  // Every cycle field moves by `offset`, but the pointer address stays the same. Any single
  // overflow fails the whole shift.
  Timing shifted = base;
  for (ReceiveEvent& event : shifted.events)
    event.cycles = TAVIX_TRY(checked_sum(event.cycles, offset, overflow));
  shifted.neutral_cycles = TAVIX_TRY(checked_sum(shifted.neutral_cycles, offset, overflow));
  shifted.source_cycles = TAVIX_TRY(checked_sum(shifted.source_cycles, offset, overflow));
  if (shifted.pointer_cycles)
    shifted.pointer_cycles = TAVIX_TRY(checked_sum(*shifted.pointer_cycles, offset, overflow));
  shifted.horizon_cycles = TAVIX_TRY(checked_sum(shifted.horizon_cycles, offset, overflow));
  return shifted;
}

// Stable, so that events of one cycle keep their row order.
template <typename Events> void sort_by_cycles(Events& events) {
  // An insertion sort that swaps only while the earlier event's cycle is strictly greater, so
  // events with equal cycles keep their order.
  for (auto moving = events.begin(); moving != events.end(); ++moving) {
    for (auto at = moving; at != events.begin() && (at - 1)->cycles > at->cycles; --at)
      std::swap(*(at - 1), *at);
  }
}

template <typename Window, typename Timing>
[[nodiscard]] std::expected<Window, ExchangeError>
receive_window_of(const Timing& base, std::uint32_t schedule_offset, std::uint32_t received_words,
                  const std::optional<ReceiveStream>& previous) {
  // The source window runs from the shifted source cycle for one cycle per received word.
  const Timing timing = TAVIX_TRY(shift_receive_row(base, schedule_offset));
  const std::uint32_t source_end = TAVIX_TRY(
      checked_sum(timing.source_cycles, received_words, "receive source timing overflow"));
  // Rows without a pointer address carry on from a stream without one as well.
  const bool carried = previous && previous->next_address == timing.pointer_address;

  // A pointer cycle is required even when the stream is carried on, because the payload window is
  // measured from it.
  if (!timing.pointer_cycles)
    return schedule_failure("receive pointer event");
  const std::uint32_t payload_start = *timing.pointer_cycles;
  const std::uint32_t payload_end =
      TAVIX_TRY(checked_sum(payload_start, received_words, "receive payload timing overflow"));

  // The slack the row leaves after its windows at offset 0 stays the same at any offset.
  const std::uint32_t base_source_end =
      TAVIX_TRY(checked_sum(base.source_cycles, received_words, "receive source timing overflow"));
  if (!base.pointer_cycles)
    return schedule_failure("receive pointer event");
  const std::uint32_t base_payload_end = TAVIX_TRY(
      checked_sum(*base.pointer_cycles, received_words, "receive payload timing overflow"));
  const std::uint32_t base_windows_end = std::max(base_source_end, base_payload_end);
  // A row whose horizon comes before its windows end has no valid guard, and fails.
  if (base.horizon_cycles < base_windows_end)
    return schedule_failure("receive completion guard");
  const std::uint32_t guard = base.horizon_cycles - base_windows_end;
  const std::uint32_t horizon =
      TAVIX_TRY(checked_sum(std::max(source_end, payload_end), guard, "receive horizon overflow"));

  decltype(Window::events) events;
  events.reserve(timing.events.size());
  for (ReceiveEvent event : timing.events) {
    // A carried stream already points at this row's address, so its pointer control is dropped.
    if (carried && event.kind == ReceiveEventKind::Pointer)
      continue;
    // The stream is torn down right after its last source word, wherever the row put it.
    if (event.kind == ReceiveEventKind::Neutral)
      event.cycles = source_end;
    events.push_back(event);
  }
  // Moving the teardown to the source end can break cycle order, so the list is sorted again
  // before two controls at one cycle are checked.
  sort_by_cycles(events);
  TAVIX_TRY(validate_receive_events({events.begin(), events.end()}));

  return Window{std::move(events), timing.source_cycles,  source_end, payload_start, payload_end,
                horizon,           timing.pointer_address};
}

} // namespace

[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError>
receive_row_timing(const PlanRow& row, std::uint32_t schedule_offset) {
  return parse_receive_row<ReceiveRowTiming>(row, schedule_offset);
}

[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError>
receive_row_timing_from_base(const ReceiveRowTiming& base, std::uint32_t offset) {
  return shift_receive_row(base, offset);
}

[[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError>
scheduled_receive_window(const ReceiveRowTiming& base, std::uint32_t schedule_offset,
                         std::uint32_t received_words,
                         const std::optional<ReceiveStream>& previous) {
  return receive_window_of<ScheduledReceiverWindow>(base, schedule_offset, received_words,
                                                    previous);
}

namespace detail {

[[nodiscard]] std::expected<ReceiveRowBase, ExchangeError>
receive_row_base(const PlanRow& row, std::uint32_t schedule_offset) {
  return parse_receive_row<ReceiveRowBase>(row, schedule_offset);
}

[[nodiscard]] std::expected<ReceiveWindow, ExchangeError>
receive_window(const ReceiveRowBase& base, std::uint32_t schedule_offset,
               std::uint32_t received_words, const std::optional<ReceiveStream>& previous) {
  return receive_window_of<ReceiveWindow>(base, schedule_offset, received_words, previous);
}

// Copies the window's events into the scheduled list form. All other fields carry over unchanged.
ScheduledReceiverWindow scheduled_window(const ReceiveWindow& window) {
  return ScheduledReceiverWindow{{window.events.begin(), window.events.end()},
                                 window.source_start,
                                 window.source_end,
                                 window.payload_start,
                                 window.payload_end,
                                 window.horizon,
                                 window.pointer_address};
}

} // namespace detail

[[nodiscard]] std::expected<void, ExchangeError>
validate_receive_events(std::span<const ReceiveEvent> events) {
  // Needs the events sorted by cycle, because each group is a run of equal cycles. Equal cycles
  // that are not adjacent would not be grouped.
  std::size_t group_start = 0;
  while (group_start < events.size()) {
    std::size_t group_end = group_start + 1;
    while (group_end < events.size() && events[group_end].cycles == events[group_start].cycles)
      ++group_end;
    const std::size_t group_size = group_end - group_start;
    // Three or more controls at one cycle always fail. Two pass only if they can share one
    // instruction.
    if (group_size > 2 || (group_size == 2 && !receive_events_can_share_instruction(
                                                  events[group_start], events[group_start + 1])))
      return schedule_failure("incompatible simultaneous receive controls");
    group_start = group_end;
  }
  return {};
}

bool receive_events_can_share_instruction(const ReceiveEvent& left, const ReceiveEvent& right) {
  if (left.cycles != right.cycles)
    return false;
  // Only a pointer together with a source or a teardown can share. Two pointers cannot, and
  // neither can a source with a teardown.
  return (left.kind == ReceiveEventKind::Pointer) != (right.kind == ReceiveEventKind::Pointer);
}

} // namespace tavix_exchange
