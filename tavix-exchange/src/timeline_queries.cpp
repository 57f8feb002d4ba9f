// The timeline lookups of one tile schedule; see timeline_queries.hpp.
#include "timeline_queries.hpp"

#include <algorithm>

#include "tavix_platform/arithmetic.hpp"

namespace tavix_exchange::detail {

using Root = Timeline::Root;
using Found = Timeline::Found;
using tavix_platform::saturating_add;

// Finds the first unit whose key exceeds `cycles` and the unit before it. Keys rise in cycle
// order, so a subtree is entered only if its last key is above `cycles`.
Found first_key_above(const Trees& trees, std::uint32_t cycles) {
  // If `cycles` is at or past the last key, no unit can be above it, so the answer is the end,
  // with the last unit as `previous`, and no descent is needed. For example, with a last key of
  // 100 and `cycles` of 100, the result is index size().
  if (trees.last && cycles >= trees.last->key())
    return {Timeline::size(trees.timeline), nullptr, trees.last};
  return Timeline::first_where(
      trees.timeline, [&](const TimelineSummary& summary) { return summary.last_key > cycles; },
      [&](const TimelineUnit& unit) { return unit.key() > cycles; });
}

// Works like first_key_above with `>=` in place of `>`, but without the shortcut through the last
// unit.
Found first_key_at_least(const Root& timeline, std::uint32_t cycles) {
  return Timeline::first_where(
      timeline, [&](const TimelineSummary& summary) { return summary.last_key >= cycles; },
      [&](const TimelineUnit& unit) { return unit.key() >= cycles; });
}

// The returned span points into `buffer`, so it is only valid while the caller keeps that buffer
// and does not refill it. At most two controls are copied.
std::span<const ReceiveEvent> unit_controls(const TimelineUnit& unit, ControlBuffer& buffer) {
  const std::size_t count = std::min<std::size_t>(unit.control_count(), buffer.size());
  for (std::size_t index = 0; index < count; ++index)
    buffer[index] = unit.control(static_cast<std::uint32_t>(index));
  return {buffer.data(), count};
}

std::span<const ReceiveEvent> sender_controls_at(const SenderBody& body, std::uint32_t cycles) {
  // `controls` is sorted by cycle, so all controls at one cycle form one contiguous run. The span
  // views the body's own vector.
  const auto range = std::ranges::equal_range(body.controls, cycles, {}, &ReceiveEvent::cycles);
  return {range.begin(), range.end()};
}

bool carries_pair(std::span<const ReceiveEvent> controls) {
  // Finds a pair only because the controls are sorted by cycle, which puts equal cycles next to
  // each other.
  return std::ranges::adjacent_find(controls, {}, &ReceiveEvent::cycles) != controls.end();
}

CycleOwner owner_of(const Trees& trees, std::uint32_t cycles) {
  const Root& timeline = trees.timeline;
  const Found above = first_key_above(trees, cycles);
  // No unit has a key at or before `cycles`, so nothing owns the cycle, and a new control unit
  // would go first.
  if (!above.previous)
    return {std::nullopt, nullptr, 0};
  const std::size_t at = above.index - 1;
  const TimelineUnit& unit = *above.previous;
  // A control unit covers only its own cycle. A later cycle is free, and a unit for it would be
  // inserted right after this one.
  if (unit.kind() == UnitKind::Controls) {
    if (unit.key() == cycles)
      return {at, &unit, at};
    return {std::nullopt, nullptr, above.index};
  }
  // When two windows touch, the earlier message owns the shared cycle. For example, with A = [10,
  // 20] and B = [20, 30], cycle 20 goes to A, even though B's key is the last one at or below 20.
  if (unit.key() == cycles && at > 0) {
    const TimelineUnit& previous = Timeline::at(timeline, at - 1);
    if (previous.kind() == UnitKind::Sender && previous.end_cycles() == cycles)
      return {at - 1, &previous, at - 1};
  }
  // The window is closed at both ends, so its end cycle still belongs to the message.
  if (cycles <= unit.end_cycles())
    return {at, &unit, at};
  return {std::nullopt, nullptr, above.index};
}

std::span<const ReceiveEvent> controls_at(const Trees& trees, std::uint32_t cycles,
                                          ControlBuffer& buffer) {
  const CycleOwner owner = owner_of(trees, cycles);
  if (!owner.unit)
    return {};
  if (owner.unit->kind() == UnitKind::Controls)
    return unit_controls(*owner.unit, buffer);
  // For a message, only the body's controls at this exact cycle are returned, not all of its
  // controls.
  return sender_controls_at(trees.body(*owner.unit), cycles);
}

namespace {

bool has_controls_at(const Trees& trees, std::uint32_t cycles) {
  ControlBuffer buffer;
  return !controls_at(trees, cycles, buffer).empty();
}

} // namespace

bool has_event_on_send_entry(const Trees& trees, std::uint32_t start) {
  // The saturating add means a start at the maximum cycle checks that same cycle twice rather than
  // wrapping to cycle 0.
  return has_controls_at(trees, start) || has_controls_at(trees, saturating_add(start, 1u));
}

// A node without senders says nothing about the ends, so nodes are tried in order.
Found first_sender_ending_after(const Root& timeline, std::uint32_t cycles) {
  return Timeline::first_where_in_order(
      timeline,
      [&](const TimelineSummary& summary) {
        // A subtree is skipped if it has no senders, or if even its last window ends at or before
        // `cycles`.
        return summary.senders != 0 && summary.last_sender_end > cycles;
      },
      [&](const TimelineUnit& unit) {
        return unit.kind() == UnitKind::Sender && unit.end_cycles() > cycles;
      });
}

bool overlaps_sender(const Root& timeline, std::uint32_t start, std::uint32_t end) {
  // A window that ends exactly at `start` does not count. The query range stops before `end`, so a
  // sender starting at `end` does not overlap it.
  const Found first = first_sender_ending_after(timeline, start);
  return first.item && first.item->key() < end;
}

namespace {

// What a new control at `cycles` meets: the controls already there, and whether a payload starts
// there or one cycle before (a send word cannot carry a control on its message's first two
// cycles). One descent answers both.
struct CycleView {
  std::span<const ReceiveEvent> controls;
  bool near_sender_start = false;
};

CycleView view_at(const Trees& trees, std::uint32_t cycles, ControlBuffer& buffer) {
  const Found above = first_key_above(trees, cycles);
  if (!above.previous)
    return {};
  const TimelineUnit& unit = *above.previous;
  if (unit.kind() == UnitKind::Controls) {
    if (unit.key() == cycles)
      return {unit_controls(unit, buffer), false};
    return {};
  }
  CycleView view;
  // True when a payload starts at this cycle or one cycle before it.
  view.near_sender_start = unit.key() == cycles || unit.key() + 1 == cycles;
  const TimelineUnit* owner = cycles <= unit.end_cycles() ? &unit : nullptr;
  // Index `above.index - 2` is the unit before `unit`. A message there can end where `unit`
  // starts, and then it owns the cycle, as in owner_of. It can also start one cycle before, which
  // puts `cycles` on its second cycle.
  if (unit.key() == cycles && above.index >= 2) {
    // The message before may end here, and then holds this cycle's controls; or it may start
    // one cycle before.
    const TimelineUnit& before = Timeline::at(trees.timeline, above.index - 2);
    if (before.kind() == UnitKind::Sender && before.end_cycles() == cycles)
      owner = &before;
    if (before.kind() == UnitKind::Sender && before.key() + 1 == cycles)
      view.near_sender_start = true;
  }
  if (owner)
    view.controls = sender_controls_at(trees.body(*owner), cycles);
  return view;
}

} // namespace

bool window_meets_committed_work(const Trees& trees, const ReceiveWindow& window,
                                 bool replaces_teardown) {
  ControlBuffer buffer;
  // Stops at the first incoming control that conflicts. An empty window never conflicts.
  for (const ReceiveEvent& incoming : window.events) {
    const CycleView view = view_at(trees, incoming.cycles, buffer);
    if (view.near_sender_start)
      return true;
    for (const ReceiveEvent& existing : view.controls) {
      // Controls at one cycle can share an instruction only if exactly one of them is a pointer.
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

} // namespace tavix_exchange::detail
