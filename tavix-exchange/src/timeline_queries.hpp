// Lookups on one tile schedule's timeline: which unit holds a cycle, what controls sit there,
// which message a window meets. The placement questions and the appends of `tile_schedule.cpp`
// ask them; none changes the schedule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "receive_timing.hpp"
#include "tavix_exchange/timing.hpp"
#include "tile_timeline.hpp"

namespace tavix_exchange::detail {

// A schedule's two trees; the sender bodies an edit adds or replaces stand in for the schedule's
// own.
struct Trees {
  Trees(const Timeline::Root& timeline_root, const SenderBodies::Root& bodies_root,
        const TimelineEdit* changes = nullptr)
      : timeline(timeline_root), bodies(bodies_root), edit(changes),
        last(Timeline::back(timeline_root)) {}

  const Timeline::Root& timeline;
  const SenderBodies::Root& bodies;
  const TimelineEdit* edit;
  // Most lookups fall at or after the last unit, where a new receive's controls go.
  const TimelineUnit* last;

  [[nodiscard]] const SenderBody& body(const TimelineUnit& unit) const {
    if (edit) {
      for (const auto& replaced : edit->bodies) {
        if (replaced->order == unit.sender_order())
          return *replaced;
      }
    }
    return *SenderBodies::at(bodies, unit.sender_order());
  }
};

// The first unit whose key is above `cycles`, and the unit before it.
Timeline::Found first_key_above(const Trees& trees, std::uint32_t cycles);

Timeline::Found first_key_at_least(const Timeline::Root& timeline, std::uint32_t cycles);

using ControlBuffer = std::array<ReceiveEvent, 2>;

// The controls of a control unit as events.
std::span<const ReceiveEvent> unit_controls(const TimelineUnit& unit, ControlBuffer& buffer);

std::span<const ReceiveEvent> sender_controls_at(const SenderBody& body, std::uint32_t cycles);

bool carries_pair(std::span<const ReceiveEvent> controls);

// Where the controls of a cycle live: the unit holding them, or where a control unit for the
// cycle would go. A cycle in a payload window's closed interval belongs to that message; the
// cycle where one window ends and the next starts belongs to the earlier message, as the encoder
// hands it the controls up to and including its end.
struct CycleOwner {
  std::optional<std::size_t> index;
  const TimelineUnit* unit;
  std::size_t insert_at;
};

CycleOwner owner_of(const Trees& trees, std::uint32_t cycles);

std::span<const ReceiveEvent> controls_at(const Trees& trees, std::uint32_t cycles,
                                          ControlBuffer& buffer);

// A send word cannot carry a control on the first cycle of its message, nor issue one there.
bool has_event_on_send_entry(const Trees& trees, std::uint32_t start);

// The first sender whose payload window ends after `cycles`; windows are disjoint, so their ends
// grow with their starts.
Timeline::Found first_sender_ending_after(const Timeline::Root& timeline, std::uint32_t cycles);

bool overlaps_sender(const Timeline::Root& timeline, std::uint32_t start, std::uint32_t end);

// A window control that meets an existing control it cannot share an instruction with, or a
// payload start. The new receive's source may land on the open stream's teardown when it
// replaces that teardown.
bool window_meets_committed_work(const Trees& trees, const ReceiveWindow& window,
                                 bool replaces_teardown);

} // namespace tavix_exchange::detail
