// Validation of an encoded tile exchange program against its schedule. The checks run in a
// fixed order and the first broken rule is reported.
#include "tavix_exchange/diagnostic/validator.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "tavix_exchange/instruction_format.hpp"
#include "tavix_exchange/tile_schedule.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_exchange::diagnostic {

namespace {

// A control and the cycle at which it takes effect.
using TimedControl = std::pair<std::uint32_t, IncomingControl>;

// Half-open cycle range [start, end) of one decoded send.
struct Interval {
  std::uint32_t start;
  std::uint32_t end;
};

// The controls the encoded program actually issues, each with its cycle.
std::vector<TimedControl> encoded_controls(const PlanProgramDiagnostic& diagnostic) {
  std::vector<TimedControl> controls;
  for (const DecodedPlanInstruction& instruction : diagnostic.instructions) {
    if (const auto* delay = std::get_if<plan_operation::IncomingControl>(&instruction.operation)) {
      // A timed delay issues its control when it ends.
      controls.emplace_back(instruction.end_cycle, delay->control);
    } else if (const auto* send = std::get_if<plan_operation::Send>(&instruction.operation)) {
      // A send issues its controls one cycle after it starts.
      for (const IncomingControl& control : send->controls)
        controls.emplace_back(instruction.start_cycle + 1, control);
    }
  }
  // Sorting by cycle and then by control turns both lists into multisets, so they compare equal
  // whatever the instruction order.
  std::ranges::sort(controls);
  return controls;
}

std::vector<TimedControl> scheduled_controls(std::span<const ReceiveEvent> events) {
  std::vector<TimedControl> controls;
  controls.reserve(events.size());
  for (const ReceiveEvent& event : events) {
    // Pointer events belong to the PIC stream and every other kind to XPIC; the control is cut
    // from the scheduled word with that stream's field.
    if (event.kind == ReceiveEventKind::Pointer)
      controls.emplace_back(event.cycles,
                            IncomingControl{IncomingControlStream::Pic,
                                            word_format::pic_delay::CONTROL.of(event.instruction)});
    else
      controls.emplace_back(
          event.cycles, IncomingControl{IncomingControlStream::Xpic,
                                        word_format::xpic_delay::CONTROL.of(event.instruction)});
  }
  std::ranges::sort(controls);
  return controls;
}

// Sends whose send_control is 0 only issue controls and carry no payload.
std::vector<Interval> outgoing_intervals(const PlanProgramDiagnostic& diagnostic) {
  std::vector<Interval> intervals;
  for (const DecodedPlanInstruction& instruction : diagnostic.instructions) {
    const auto* send = std::get_if<plan_operation::Send>(&instruction.operation);
    // A send with no recorded send control, as a SENDPIC has, still counts as payload; only an
    // explicit 0 leaves it out.
    if (!send || (send->send_control && *send->send_control == 0))
      continue;
    intervals.push_back(Interval{instruction.start_cycle, instruction.end_cycle});
  }
  return intervals;
}

// The sends that overlap the row must tile it with no gap or overlap. The first starts at the
// row's start, each later one where the previous ended, and the last ends at the row's end. For a
// row [10,20), sends [10,14) and [14,20) pass, while [10,14) and [15,20) fail. A row with no
// overlapping send fails.
bool covers_exactly(std::span<const Interval> sends, const ScheduledSenderRow& sender) {
  const Interval* previous = nullptr;
  for (const Interval& send : sends) {
    // Overlap test for half-open ranges; sends that do not touch the row are ignored.
    if (!(send.start < sender.end_cycles && sender.start_cycles < send.end))
      continue;
    if (previous ? send.start != previous->end : send.start != sender.start_cycles)
      return false;
    previous = &send;
  }
  return previous && previous->end == sender.end_cycles;
}

} // namespace

[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError>
validate_tile_program(const TileProgramSchedule& schedule, std::span<const std::uint32_t> words) {
  // No base address is given, since only cycles and offsets are checked.
  PlanProgramDiagnostic diagnostic = TAVIX_TRY(diagnose_plan_program(words, std::nullopt));
  if (diagnostic.event_cycles != schedule.event_cycles())
    return schedule_failure("encoded tile horizon mismatch");
  for (const DecodedPlanInstruction& instruction : diagnostic.instructions) {
    if (std::holds_alternative<plan_operation::Unknown>(instruction.operation))
      return schedule_failure("unknown encoded exchange instruction");
  }
  // Both sides are sorted, so this requires the same controls at the same cycles with the same
  // multiplicity.
  if (encoded_controls(diagnostic) != scheduled_controls(schedule.receive_events()))
    return schedule_failure("encoded incoming-control mismatch");

  const std::vector<Interval> sends = outgoing_intervals(diagnostic);
  const std::vector<ScheduledSenderRow> senders = schedule.senders();
  for (const ScheduledSenderRow& sender : senders) {
    if (!covers_exactly(sends, sender))
      return schedule_failure("encoded sender interval mismatch");
  }
  // The reverse check catches payload sends that lie outside every scheduled row, which the
  // coverage test above never examines.
  for (const Interval& send : sends) {
    const bool inside = std::ranges::any_of(senders, [&](const ScheduledSenderRow& sender) {
      return sender.start_cycles <= send.start && send.end <= sender.end_cycles;
    });
    if (!inside)
      return schedule_failure("unexpected encoded outgoing interval");
  }
  return diagnostic;
}

} // namespace tavix_exchange::diagnostic
