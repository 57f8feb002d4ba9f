// Placement questions and appends of one tile's exchange schedule, on its timeline of encoding
// units. The offset searches step forward until nothing collides, each step a few lookups in the
// timeline; the appends check everything against the schedule first and then change it, settling
// the encoding of the units around the change.
#include "tavix_exchange/tile_schedule.hpp"

#include <algorithm>
#include <numeric>
#include <span>
#include <utility>

#include "tavix_exchange/program.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"
#include "tile_timeline.hpp"

namespace tavix_exchange {

namespace {

using detail::Outcomes;
using detail::SenderBody;
using detail::Timeline;
using detail::TimelineEdit;
using detail::TimelineSplice;
using detail::TimelineSummary;
using detail::TimelineUnit;
using detail::UnitKind;
using Root = Timeline::Root;
using tavix_platform::checked_add;
using tavix_platform::saturating_add;
using tavix_platform::saturating_sub;

// --- Finding things on the timeline -------------------------------------------------------------

std::size_t first_key_above(const Root& timeline, std::uint32_t cycles) {
  return Timeline::find_first(
      timeline, 0, [&](const TimelineSummary& summary) { return summary.last_key > cycles; });
}

std::size_t first_key_at_least(const Root& timeline, std::uint32_t cycles) {
  return Timeline::find_first(
      timeline, 0, [&](const TimelineSummary& summary) { return summary.last_key >= cycles; });
}

using ControlBuffer = std::array<ReceiveEvent, 2>;

// The controls of a control unit as events.
std::span<const ReceiveEvent> unit_controls(const TimelineUnit& unit, ControlBuffer& buffer) {
  for (std::uint8_t index = 0; index < unit.control_count; ++index)
    buffer[index] = ReceiveEvent{unit.key, unit.instructions[index], unit.kinds[index]};
  return {buffer.data(), unit.control_count};
}

std::span<const ReceiveEvent> sender_controls_at(const SenderBody& body, std::uint32_t cycles) {
  const auto range = std::ranges::equal_range(body.controls, cycles, {}, &ReceiveEvent::cycles);
  return {range.begin(), range.end()};
}

bool carries_pair(std::span<const ReceiveEvent> controls) {
  return std::ranges::adjacent_find(controls, {}, &ReceiveEvent::cycles) != controls.end();
}

// Where the controls of a cycle live: the unit holding them, or where a control unit for the
// cycle would go. A cycle in a payload window's closed interval belongs to that message; the
// cycle where one window ends and the next starts belongs to the earlier message, as the encoder
// hands it the controls up to and including its end.
struct CycleOwner {
  std::optional<std::size_t> unit;
  std::size_t insert_at;
};

CycleOwner owner_of(const Root& timeline, std::uint32_t cycles) {
  const std::size_t above = first_key_above(timeline, cycles);
  if (above == 0)
    return {std::nullopt, 0};
  const std::size_t at = above - 1;
  const TimelineUnit& unit = Timeline::at(timeline, at);
  if (unit.kind == UnitKind::Controls) {
    if (unit.key == cycles)
      return {at, at};
    return {std::nullopt, above};
  }
  if (unit.key == cycles && at > 0) {
    const TimelineUnit& previous = Timeline::at(timeline, at - 1);
    if (previous.kind == UnitKind::Sender && previous.end_cycles == cycles)
      return {at - 1, at - 1};
  }
  if (cycles <= unit.end_cycles)
    return {at, at};
  return {std::nullopt, above};
}

std::span<const ReceiveEvent> controls_at(const Root& timeline, std::uint32_t cycles,
                                          ControlBuffer& buffer) {
  const CycleOwner owner = owner_of(timeline, cycles);
  if (!owner.unit)
    return {};
  const TimelineUnit& unit = Timeline::at(timeline, *owner.unit);
  if (unit.kind == UnitKind::Controls)
    return unit_controls(unit, buffer);
  return sender_controls_at(*unit.sender, cycles);
}

bool has_controls_at(const Root& timeline, std::uint32_t cycles) {
  ControlBuffer buffer;
  return !controls_at(timeline, cycles, buffer).empty();
}

// A send word cannot carry a control on the first cycle of its message, nor issue one there.
bool has_event_on_send_entry(const Root& timeline, std::uint32_t start) {
  return has_controls_at(timeline, start) || has_controls_at(timeline, saturating_add(start, 1u));
}

// The first sender whose payload window ends after `cycles`; windows are disjoint, so their ends
// grow with their starts.
std::size_t first_sender_ending_after(const Root& timeline, std::uint32_t cycles) {
  return Timeline::find_first(timeline, 0, [&](const TimelineSummary& summary) {
    return summary.senders != 0 && summary.last_sender_end > cycles;
  });
}

std::optional<std::size_t> overlapping_sender(const Root& timeline, std::uint32_t start,
                                              std::uint32_t end) {
  const std::size_t first = first_sender_ending_after(timeline, start);
  if (first < Timeline::size(timeline) && Timeline::at(timeline, first).key < end)
    return first;
  return std::nullopt;
}

bool sender_starts_at(const Root& timeline, std::uint32_t cycles) {
  const std::size_t at = first_key_at_least(timeline, cycles);
  if (at == Timeline::size(timeline))
    return false;
  const TimelineUnit& unit = Timeline::at(timeline, at);
  return unit.key == cycles && unit.kind == UnitKind::Sender;
}

// A window control that meets an existing control it cannot share an instruction with. The new
// receive's source may land on the open stream's teardown when it replaces that teardown.
bool window_collides(const Root& timeline, const ScheduledReceiverWindow& window,
                     bool replaces_teardown) {
  ControlBuffer buffer;
  for (const ReceiveEvent& incoming : window.events) {
    for (const ReceiveEvent& existing : controls_at(timeline, incoming.cycles, buffer)) {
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

bool window_meets_sender_start(const Root& timeline, const ScheduledReceiverWindow& window) {
  return std::ranges::any_of(window.events, [&](const ReceiveEvent& incoming) {
    return sender_starts_at(timeline, incoming.cycles) ||
           (incoming.cycles > 0 && sender_starts_at(timeline, incoming.cycles - 1));
  });
}

// --- Encoding units -----------------------------------------------------------------------------

struct UnitEnd {
  std::uint32_t cycles;
  std::uint32_t parity;
};

// Where a pair's interval may run to when `next` follows it: one cycle before the next control
// group, the start of the next message, or the horizon after the last unit.
std::uint32_t next_unit_start(const TimelineUnit* next, std::uint32_t horizon) {
  if (!next)
    return horizon;
  return next->kind == UnitKind::Controls ? saturating_sub(next->key, 1u) : next->key;
}

// Encodes the unit alone, from a word count of the given parity, with the encoder's own steps;
// `scratch` only counts the words.
std::expected<UnitEnd, ExchangeError> encode_unit(const TimelineUnit& unit,
                                                  std::uint32_t start_cycles, std::uint32_t parity,
                                                  std::uint32_t next_start,
                                                  ProgramEncodingState& scratch) {
  scratch.words.clear();
  if (parity != 0)
    scratch.words.push_back(0);
  scratch.event_cycles = start_cycles;
  if (unit.kind == UnitKind::Controls) {
    ControlBuffer buffer;
    TAVIX_TRY(append_receive_group(scratch, unit_controls(unit, buffer), next_start));
  } else {
    TAVIX_TRY(append_sender_message(scratch, unit.sender->sender, unit.sender->controls));
  }
  return UnitEnd{scratch.event_cycles, static_cast<std::uint32_t>(scratch.words.size() % 2)};
}

// Records what the unit does from either parity and where it ends. Only a pair reads the parity
// it starts at, so a unit without one ends at the flipped parity when it starts at the other.
void settle_unit(TimelineUnit& unit, std::uint32_t start_cycles, std::uint32_t next_start,
                 ProgramEncodingState& scratch) {
  const bool reads_parity =
      unit.kind == UnitKind::Controls ? unit.control_count >= 2 : unit.sender->carries_pair;
  const auto from_even = encode_unit(unit, start_cycles, 0, next_start, scratch);
  std::optional<std::uint32_t> end_cycles;
  if (from_even)
    end_cycles = from_even->cycles;
  const std::uint8_t even =
      from_even ? static_cast<std::uint8_t>(from_even->parity) : Outcomes::FAILS;
  std::uint8_t odd = Outcomes::FAILS;
  if (!reads_parity) {
    if (from_even)
      odd = static_cast<std::uint8_t>(from_even->parity ^ 1u);
  } else if (const auto from_odd = encode_unit(unit, start_cycles, 1, next_start, scratch)) {
    odd = static_cast<std::uint8_t>(from_odd->parity);
    end_cycles = end_cycles.value_or(from_odd->cycles);
  }
  unit.outcomes = Outcomes::of(even, odd);
  // A unit's end does not depend on where it starts once it encodes; one that never encodes
  // ends the program's encoding, so its end is never read.
  if (unit.kind == UnitKind::Controls)
    unit.end_cycles = end_cycles.value_or(start_cycles);
}

// Widens every splice of a raw edit by the neighbours whose encoding it changes and settles
// their units: the unit before a change (the start of what follows it bounds its pair), the
// unit after it (it starts where the change ends), and the last unit when the horizon moves.
// Splices closer than two units apart become one, so the widened ones stay disjoint.
void settle_edit(const Root& timeline, std::uint32_t event_cycles, TimelineEdit& edit) {
  const std::size_t size = Timeline::size(timeline);
  std::ranges::stable_sort(edit.splices, {}, [](const TimelineSplice& splice) {
    return std::pair(splice.begin, splice.end);
  });
  if (edit.event_cycles != event_cycles && size > 0 &&
      (edit.splices.empty() || edit.splices.back().end + 1 < size))
    edit.splices.push_back(TimelineSplice{size - 1, size, {Timeline::at(timeline, size - 1)}});

  std::vector<TimelineSplice> merged;
  merged.reserve(edit.splices.size());
  for (TimelineSplice& splice : edit.splices) {
    if (!merged.empty() && splice.begin <= merged.back().end + 1) {
      TimelineSplice& last = merged.back();
      for (std::size_t index = last.end; index < splice.begin; ++index)
        last.units.push_back(Timeline::at(timeline, index));
      last.units.insert(last.units.end(), std::make_move_iterator(splice.units.begin()),
                        std::make_move_iterator(splice.units.end()));
      last.end = splice.end;
      continue;
    }
    merged.push_back(std::move(splice));
  }

  ProgramEncodingState scratch;
  for (TimelineSplice& splice : merged) {
    if (splice.begin > 0) {
      --splice.begin;
      splice.units.insert(splice.units.begin(), Timeline::at(timeline, splice.begin));
    }
    if (splice.end < size) {
      splice.units.push_back(Timeline::at(timeline, splice.end));
      ++splice.end;
    }
    std::uint32_t start =
        splice.begin > 0 ? Timeline::at(timeline, splice.begin - 1).end_cycles : 0;
    for (std::size_t index = 0; index < splice.units.size(); ++index) {
      const TimelineUnit* next = index + 1 < splice.units.size() ? &splice.units[index + 1]
                                 : splice.end < size ? &Timeline::at(timeline, splice.end)
                                                     : nullptr;
      settle_unit(splice.units[index], start, next_unit_start(next, edit.event_cycles), scratch);
      start = splice.units[index].end_cycles;
    }
  }
  edit.splices = std::move(merged);
}

// The error of the first unit that fails in the edited timeline, which its outcomes say fails.
ExchangeError first_unit_failure(const Root& timeline, const TimelineEdit& edit) {
  const std::size_t size = Timeline::size(timeline);
  ProgramEncodingState scratch;
  const auto failure_of = [&](const TimelineUnit& unit, std::uint32_t start, std::uint32_t parity,
                              const TimelineUnit* next) {
    auto end = encode_unit(unit, start, parity, next_unit_start(next, edit.event_cycles), scratch);
    TAVIX_INVARIANT(!end.has_value(), "the unit at {} encodes against its outcomes", unit.key);
    return std::move(end).error();
  };

  std::uint32_t parity = 0;
  std::uint32_t previous_end = 0;
  std::size_t position = 0;
  for (std::size_t index = 0; index <= edit.splices.size(); ++index) {
    const TimelineSplice* splice = index < edit.splices.size() ? &edit.splices[index] : nullptr;
    const std::size_t range_end = splice ? splice->begin : size;
    if (position < range_end) {
      const std::uint8_t through =
          Timeline::fold(timeline, position, range_end).outcomes.from(parity);
      if (through == Outcomes::FAILS) {
        const std::size_t failing =
            Timeline::find_first(timeline, position, [&](const TimelineSummary& summary) {
              return summary.outcomes.from(parity) == Outcomes::FAILS;
            });
        const std::uint32_t start =
            failing == position ? previous_end : Timeline::at(timeline, failing - 1).end_cycles;
        const std::uint8_t entering =
            Timeline::fold(timeline, position, failing).outcomes.from(parity);
        const TimelineUnit* next = failing + 1 < range_end ? &Timeline::at(timeline, failing + 1)
                                   : splice && !splice->units.empty() ? &splice->units.front()
                                                                      : nullptr;
        return failure_of(Timeline::at(timeline, failing), start, entering, next);
      }
      parity = through;
      previous_end = Timeline::at(timeline, range_end - 1).end_cycles;
    }
    if (!splice)
      break;
    for (std::size_t unit = 0; unit < splice->units.size(); ++unit) {
      const TimelineUnit& current = splice->units[unit];
      const std::uint8_t through = current.outcomes.from(parity);
      if (through == Outcomes::FAILS) {
        const TimelineUnit* next = unit + 1 < splice->units.size() ? &splice->units[unit + 1]
                                   : splice->end < size ? &Timeline::at(timeline, splice->end)
                                                        : nullptr;
        return failure_of(current, previous_end, parity, next);
      }
      parity = through;
      previous_end = current.end_cycles;
    }
    position = splice->end;
  }
  tavix_platform::throw_invariant_violation("no unit of a failing timeline fails",
                                            std::source_location::current());
}

// The last unit of the edited timeline.
const TimelineUnit* last_unit_after(const Root& timeline, const TimelineEdit& edit) {
  const std::size_t size = Timeline::size(timeline);
  if (!edit.splices.empty() && edit.splices.back().end == size) {
    const TimelineSplice& last = edit.splices.back();
    if (!last.units.empty())
      return &last.units.back();
    return last.begin > 0 ? &Timeline::at(timeline, last.begin - 1) : nullptr;
  }
  return size > 0 ? &Timeline::at(timeline, size - 1) : nullptr;
}

TimelineUnit control_unit(std::uint32_t cycles) {
  TimelineUnit unit;
  unit.key = cycles;
  unit.end_cycles = cycles;
  return unit;
}

void add_control(TimelineUnit& unit, const ReceiveEvent& event) {
  TAVIX_INVARIANT(unit.control_count < 2, "a third control at cycle {}", unit.key);
  unit.instructions[unit.control_count] = event.instruction;
  unit.kinds[unit.control_count] = event.kind;
  ++unit.control_count;
}

// The change a receive makes to one unit (or a new control unit), by position.
struct ReceiveChange {
  std::size_t begin;
  std::size_t end;
  TimelineUnit unit;
  // The unit had only the replaced teardown and gains nothing.
  bool emptied = false;
};

// The record view of a schedule, for its rendering.
struct ScheduleFields {
  std::vector<ScheduledSenderRow> senders;
  std::vector<ReceiveEvent> receive_events;
  std::uint32_t event_cycles;
  std::optional<ReceiveStream> receive_stream;
};
TAVIX_DESCRIBE_AS(ScheduleFields, "TileProgramSchedule", senders, receive_events, event_cycles,
                  receive_stream)

} // namespace

// --- Construction and reading -------------------------------------------------------------------

TileProgramSchedule::TileProgramSchedule() = default;

TileProgramSchedule::TileProgramSchedule(const std::vector<ScheduledSenderRow>& senders,
                                         const std::vector<ReceiveEvent>& receive_events,
                                         std::uint32_t event_cycles,
                                         std::optional<ReceiveStream> receive_stream)
    : event_cycles_(event_cycles), receive_stream_(std::move(receive_stream)),
      appended_senders_(senders.size()) {
  TAVIX_INVARIANT(std::ranges::is_sorted(receive_events, {}, &ReceiveEvent::cycles),
                  "schedule events out of cycle order");
  TAVIX_INVARIANT(validate_receive_events(receive_events).has_value(),
                  "schedule events break the receive-event rule");
  std::vector<std::size_t> by_start(senders.size());
  std::iota(by_start.begin(), by_start.end(), std::size_t{0});
  std::ranges::stable_sort(by_start, {},
                           [&](std::size_t index) { return senders[index].start_cycles; });
  for (std::size_t index = 0; index < by_start.size(); ++index) {
    const ScheduledSenderRow& sender = senders[by_start[index]];
    TAVIX_INVARIANT(sender.start_cycles < sender.end_cycles, "empty payload window at {}",
                    sender.start_cycles);
    TAVIX_INVARIANT(index + 1 == by_start.size() ||
                        sender.end_cycles <= senders[by_start[index + 1]].start_cycles,
                    "overlapping payload windows at {}", sender.start_cycles);
  }

  // The units as the encoder walks them: the controls before each message in groups of one
  // cycle, then the message with the controls up to its end.
  std::vector<TimelineUnit> units;
  std::size_t next = 0;
  const auto take_controls_before = [&](std::optional<std::uint32_t> limit) {
    while (next < receive_events.size() && (!limit || receive_events[next].cycles < *limit)) {
      if (units.empty() || units.back().kind != UnitKind::Controls ||
          units.back().key != receive_events[next].cycles)
        units.push_back(control_unit(receive_events[next].cycles));
      add_control(units.back(), receive_events[next]);
      ++next;
    }
  };
  for (const std::size_t index : by_start) {
    const ScheduledSenderRow& sender = senders[index];
    take_controls_before(sender.start_cycles);
    auto body = std::make_shared<SenderBody>();
    body->sender = sender;
    body->order = index;
    while (next < receive_events.size() && receive_events[next].cycles <= sender.end_cycles)
      body->controls.push_back(receive_events[next++]);
    body->carries_pair = carries_pair(body->controls);
    TimelineUnit unit;
    unit.key = sender.start_cycles;
    unit.end_cycles = sender.end_cycles;
    unit.kind = UnitKind::Sender;
    unit.sender = std::move(body);
    units.push_back(std::move(unit));
  }
  take_controls_before(std::nullopt);

  ProgramEncodingState scratch;
  std::uint32_t start = 0;
  for (std::size_t index = 0; index < units.size(); ++index) {
    const TimelineUnit* following = index + 1 < units.size() ? &units[index + 1] : nullptr;
    settle_unit(units[index], start, next_unit_start(following, event_cycles_), scratch);
    start = units[index].end_cycles;
    Timeline::insert(timeline_, index, units[index]);
  }
}

std::vector<ScheduledSenderRow> TileProgramSchedule::senders() const {
  std::vector<const SenderBody*> bodies;
  Timeline::for_each(timeline_, [&](const TimelineUnit& unit) {
    if (unit.kind == UnitKind::Sender)
      bodies.push_back(unit.sender.get());
  });
  std::ranges::sort(bodies, {}, &SenderBody::order);
  std::vector<ScheduledSenderRow> senders;
  senders.reserve(bodies.size());
  for (const SenderBody* body : bodies)
    senders.push_back(body->sender);
  return senders;
}

std::vector<ReceiveEvent> TileProgramSchedule::receive_events() const {
  std::vector<ReceiveEvent> events;
  Timeline::for_each(timeline_, [&](const TimelineUnit& unit) {
    if (unit.kind == UnitKind::Sender) {
      events.insert(events.end(), unit.sender->controls.begin(), unit.sender->controls.end());
      return;
    }
    ControlBuffer buffer;
    const auto controls = unit_controls(unit, buffer);
    events.insert(events.end(), controls.begin(), controls.end());
  });
  return events;
}

bool operator==(const TileProgramSchedule& left, const TileProgramSchedule& right) {
  return left.event_cycles_ == right.event_cycles_ &&
         left.receive_stream_ == right.receive_stream_ && left.senders() == right.senders() &&
         left.receive_events() == right.receive_events();
}

void tavix_render(std::string& out, const TileProgramSchedule& schedule) {
  tavix_platform::render_to(out,
                            ScheduleFields{schedule.senders(), schedule.receive_events(),
                                           schedule.event_cycles(), schedule.receive_stream()});
}

// --- Placement questions ------------------------------------------------------------------------

std::expected<std::uint32_t, ExchangeError>
TileProgramSchedule::earliest_sender_offset(const PlanRow& sender,
                                            std::uint32_t requested_offset) const {
  const SenderRowTiming base = TAVIX_TRY(sender_row_timing(sender, 0));
  const std::uint32_t length = base.end_cycles - base.start_cycles;
  std::uint32_t offset = requested_offset;
  while (true) {
    const auto start = checked_add(base.start_cycles, offset);
    const auto end = checked_add(base.end_cycles, offset);
    if (!start || !end)
      return schedule_failure("send offset overflow");
    const std::size_t conflict = first_sender_ending_after(timeline_, *start);
    if (conflict < Timeline::size(timeline_) && Timeline::at(timeline_, conflict).key < *end) {
      // Every start before the end of the last window in front of a gap wide enough for the
      // payload meets one of the windows up to there: the payload restarts exactly at that end.
      const std::size_t gap =
          Timeline::find_first(timeline_, conflict, [&](const TimelineSummary& summary) {
            return summary.widest_sender_gap >= length;
          });
      offset = Timeline::fold(timeline_, conflict, gap).last_sender_end - base.start_cycles;
      continue;
    }
    if (has_event_on_send_entry(timeline_, *start)) {
      const auto next = checked_add(offset, 1u);
      if (!next)
        return schedule_failure("send offset overflow");
      offset = *next;
      continue;
    }
    return offset;
  }
}

std::expected<std::uint32_t, ExchangeError>
TileProgramSchedule::earliest_receiver_offset(const PlanRow& receiver, std::uint32_t received_words,
                                              std::uint32_t requested_offset) const {
  const ReceiveRowTiming base = TAVIX_TRY(receive_row_timing(receiver, 0));
  std::uint32_t offset = requested_offset;
  if (receive_stream_) {
    offset =
        std::max(offset, saturating_sub(receive_stream_->source_end_cycles, base.source_cycles));
    // The payload must also follow the open stream's payload when the pointer carries over:
    // a row that reaches its pointer sooner than the previous one would otherwise overlap it.
    if (!base.pointer_cycles)
      return schedule_failure("receive pointer event");
    offset =
        std::max(offset, saturating_sub(receive_stream_->pointer_end_cycles, *base.pointer_cycles));
  }
  while (true) {
    const ScheduledReceiverWindow window =
        TAVIX_TRY(scheduled_receive_window(base, offset, received_words, receive_stream_));
    const bool replaces_teardown =
        receive_stream_ && receive_stream_->source_end_cycles == window.source_start;
    if (!window_collides(timeline_, window, replaces_teardown) &&
        !window_meets_sender_start(timeline_, window))
      return offset;
    const auto next = checked_add(offset, 1u);
    if (!next)
      return schedule_failure("receive offset overflow");
    offset = *next;
  }
}

// --- Appends ------------------------------------------------------------------------------------

std::expected<void, ExchangeError>
TileProgramSchedule::prepare_sender_at(const PlanRow& sender, std::uint32_t schedule_offset,
                                       TimelineEdit& edit) const {
  const SenderRowTiming timing = TAVIX_TRY(sender_row_timing(sender, schedule_offset));
  if (overlapping_sender(timeline_, timing.start_cycles, timing.end_cycles))
    return schedule_failure("overlapping outgoing messages");
  if (has_event_on_send_entry(timeline_, timing.start_cycles))
    return schedule_failure("unencodable initial send control");

  // The message takes over the controls of its window: those of the control units there, and
  // those at its end of a message that starts where it ends.
  const std::size_t begin = first_key_at_least(timeline_, timing.start_cycles);
  const std::size_t end = first_key_above(timeline_, timing.end_cycles);
  auto body = std::make_shared<SenderBody>();
  body->sender = ScheduledSenderRow{sender, timing.start_cycles, timing.end_cycles};
  body->order = appended_senders_;
  std::vector<TimelineUnit> units(1);
  for (std::size_t index = begin; index < end; ++index) {
    const TimelineUnit& unit = Timeline::at(timeline_, index);
    if (unit.kind == UnitKind::Controls) {
      ControlBuffer buffer;
      const auto controls = unit_controls(unit, buffer);
      body->controls.insert(body->controls.end(), controls.begin(), controls.end());
      continue;
    }
    TAVIX_INVARIANT(unit.key == timing.end_cycles, "message at {} inside the window [{}, {})",
                    unit.key, timing.start_cycles, timing.end_cycles);
    const auto moved = sender_controls_at(*unit.sender, unit.key);
    if (moved.empty()) {
      units.push_back(unit);
      continue;
    }
    body->controls.insert(body->controls.end(), moved.begin(), moved.end());
    auto following = std::make_shared<SenderBody>(*unit.sender);
    following->controls.erase(following->controls.begin(),
                              following->controls.begin() +
                                  static_cast<std::ptrdiff_t>(moved.size()));
    following->carries_pair = carries_pair(following->controls);
    TimelineUnit changed = unit;
    changed.sender = std::move(following);
    units.push_back(std::move(changed));
  }
  body->carries_pair = carries_pair(body->controls);
  units[0].key = timing.start_cycles;
  units[0].end_cycles = timing.end_cycles;
  units[0].kind = UnitKind::Sender;
  units[0].sender = std::move(body);

  edit.splices.push_back(TimelineSplice{begin, end, std::move(units)});
  edit.event_cycles = std::max(event_cycles_, timing.horizon_cycles);
  edit.receive_stream = receive_stream_;
  edit.appends_sender = true;
  settle_edit(timeline_, event_cycles_, edit);
  return {};
}

std::expected<ScheduledReceiverWindow, ExchangeError>
TileProgramSchedule::prepare_receiver_at(const PlanRow& receiver, std::uint32_t schedule_offset,
                                         std::uint32_t received_words, TimelineEdit& edit) const {
  const ReceiveRowTiming base = TAVIX_TRY(receive_row_timing(receiver, 0));
  ScheduledReceiverWindow window =
      TAVIX_TRY(scheduled_receive_window(base, schedule_offset, received_words, receive_stream_));
  std::optional<std::uint32_t> next_address;
  if (window.pointer_address) {
    const auto bytes = tavix_platform::checked_mul(received_words, 4u);
    const auto next = bytes ? checked_add(*window.pointer_address, *bytes) : std::nullopt;
    if (!next)
      return schedule_failure("receive address overflow");
    next_address = *next;
  }

  // A receive that starts where the open stream ends takes over its teardown: the last neutral
  // control at that cycle.
  std::optional<std::uint32_t> teardown_cycles;
  std::size_t teardown_index = 0;
  if (receive_stream_) {
    if (window.source_start < receive_stream_->source_end_cycles ||
        window.payload_start < receive_stream_->pointer_end_cycles)
      return schedule_failure("overlapping receive streams");
    if (window.source_start == receive_stream_->source_end_cycles) {
      ControlBuffer buffer;
      const auto controls = controls_at(timeline_, window.source_start, buffer);
      const auto teardown = std::ranges::find(controls.rbegin(), controls.rend(),
                                              ReceiveEventKind::Neutral, &ReceiveEvent::kind);
      if (teardown == controls.rend())
        return schedule_failure("receive neutral event");
      teardown_cycles = window.source_start;
      teardown_index = static_cast<std::size_t>(std::distance(teardown, controls.rend()) - 1);
    }
  }

  // Existing events come first at a cycle, the window's after them; only the cycles the window
  // reaches can break the receive-event rule.
  std::vector<std::uint32_t> cycles;
  for (const ReceiveEvent& event : window.events) {
    if (cycles.empty() || cycles.back() != event.cycles)
      cycles.push_back(event.cycles);
  }
  std::vector<ReceiveEvent> group;
  for (const std::uint32_t at : cycles) {
    ControlBuffer buffer;
    const auto existing = controls_at(timeline_, at, buffer);
    group.assign(existing.begin(), existing.end());
    if (teardown_cycles == at)
      group.erase(group.begin() + static_cast<std::ptrdiff_t>(teardown_index));
    for (const ReceiveEvent& event : window.events) {
      if (event.cycles == at)
        group.push_back(event);
    }
    TAVIX_TRY(validate_receive_events(group));
  }

  if (teardown_cycles && !std::ranges::binary_search(cycles, *teardown_cycles))
    cycles.insert(std::ranges::upper_bound(cycles, *teardown_cycles), *teardown_cycles);
  std::vector<ReceiveChange> changes;
  for (const std::uint32_t at : cycles) {
    const CycleOwner owner = owner_of(timeline_, at);
    ReceiveChange* change = nullptr;
    if (owner.unit) {
      const auto known = std::ranges::find_if(changes, [&](const ReceiveChange& earlier) {
        return earlier.begin == *owner.unit && earlier.end == earlier.begin + 1;
      });
      change = known != changes.end() ? &*known : nullptr;
      if (!change)
        change = &changes.emplace_back(
            ReceiveChange{*owner.unit, *owner.unit + 1, Timeline::at(timeline_, *owner.unit)});
    } else {
      change =
          &changes.emplace_back(ReceiveChange{owner.insert_at, owner.insert_at, control_unit(at)});
    }
    TimelineUnit& unit = change->unit;
    if (unit.kind == UnitKind::Sender) {
      auto body = std::make_shared<SenderBody>(*unit.sender);
      auto position = std::ranges::lower_bound(body->controls, at, {}, &ReceiveEvent::cycles);
      if (teardown_cycles == at)
        body->controls.erase(position + static_cast<std::ptrdiff_t>(teardown_index));
      for (const ReceiveEvent& event : window.events) {
        if (event.cycles != at)
          continue;
        position = std::ranges::upper_bound(body->controls, at, {}, &ReceiveEvent::cycles);
        body->controls.insert(position, event);
      }
      body->carries_pair = carries_pair(body->controls);
      unit.sender = std::move(body);
      continue;
    }
    if (teardown_cycles == at) {
      if (teardown_index == 0) {
        unit.instructions[0] = unit.instructions[1];
        unit.kinds[0] = unit.kinds[1];
      }
      --unit.control_count;
    }
    for (const ReceiveEvent& event : window.events) {
      if (event.cycles == at)
        add_control(unit, event);
    }
    change->emptied = unit.control_count == 0;
  }

  for (ReceiveChange& change : changes) {
    std::vector<TimelineUnit> units;
    if (!change.emptied)
      units.push_back(std::move(change.unit));
    edit.splices.push_back(TimelineSplice{change.begin, change.end, std::move(units)});
  }
  edit.event_cycles = std::max(event_cycles_, window.horizon);
  edit.receive_stream = ReceiveStream{window.source_end, window.payload_end, next_address};
  settle_edit(timeline_, event_cycles_, edit);
  return window;
}

std::expected<void, ExchangeError>
TileProgramSchedule::encodes_after(const TimelineEdit& edit) const {
  Outcomes outcomes;
  std::size_t position = 0;
  for (const TimelineSplice& splice : edit.splices) {
    outcomes = outcomes.then(Timeline::fold(timeline_, position, splice.begin).outcomes);
    for (const TimelineUnit& unit : splice.units)
      outcomes = outcomes.then(unit.outcomes);
    position = splice.end;
  }
  outcomes = outcomes.then(Timeline::fold(timeline_, position, Timeline::size(timeline_)).outcomes);
  if (outcomes.from(0) == Outcomes::FAILS)
    return std::unexpected(first_unit_failure(timeline_, edit));
  // The program ends with plain delays up to the horizon.
  const TimelineUnit* last = last_unit_after(timeline_, edit);
  if (last && last->end_cycles > edit.event_cycles)
    return schedule_failure("plan delay order");
  return {};
}

void TileProgramSchedule::apply(TimelineEdit&& edit) {
  for (auto splice = edit.splices.rbegin(); splice != edit.splices.rend(); ++splice)
    Timeline::splice(timeline_, splice->begin, splice->end, splice->units);
  event_cycles_ = edit.event_cycles;
  receive_stream_ = std::move(edit.receive_stream);
  if (edit.appends_sender)
    ++appended_senders_;
}

std::expected<void, ExchangeError>
TileProgramSchedule::append_sender_at(const PlanRow& sender, std::uint32_t schedule_offset) {
  TimelineEdit edit;
  TAVIX_TRY(prepare_sender_at(sender, schedule_offset, edit));
  apply(std::move(edit));
  return {};
}

std::expected<ScheduledReceiverWindow, ExchangeError>
TileProgramSchedule::append_receiver_at(const PlanRow& receiver, std::uint32_t schedule_offset,
                                        std::uint32_t received_words) {
  TimelineEdit edit;
  ScheduledReceiverWindow window =
      TAVIX_TRY(prepare_receiver_at(receiver, schedule_offset, received_words, edit));
  apply(std::move(edit));
  return window;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> TileProgramSchedule::finish() const {
  return build_scheduled_program(senders(), receive_events(), event_cycles_);
}

std::expected<void, ExchangeError> TileProgramSchedule::encodes() const {
  TimelineEdit unchanged;
  unchanged.event_cycles = event_cycles_;
  return encodes_after(unchanged);
}

} // namespace tavix_exchange
