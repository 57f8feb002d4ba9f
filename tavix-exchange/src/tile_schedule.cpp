// Placement questions and appends of one tile's exchange schedule, on its timeline of encoding
// units. The offset searches step forward until nothing collides, each step a few lookups in the
// timeline; the appends check everything against the schedule first and then change it, settling
// the encoding of the units around the change.
#include "tavix_exchange/tile_schedule.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <utility>

#include "receive_timing.hpp"
#include "tavix_exchange/program.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"
#include "tile_timeline.hpp"
#include "timeline_queries.hpp"

namespace tavix_exchange {

namespace {

using detail::carries_pair;
using detail::ControlBuffer;
using detail::controls_at;
using detail::CycleOwner;
using detail::first_key_above;
using detail::first_key_at_least;
using detail::first_sender_ending_after;
using detail::has_event_on_send_entry;
using detail::Outcomes;
using detail::OutcomesPart;
using detail::overlaps_sender;
using detail::owner_of;
using detail::ReceiveRowBase;
using detail::ReceiveWindow;
using detail::sender_controls_at;
using detail::SenderBodies;
using detail::SenderBody;
using detail::Timeline;
using detail::TimelineEdit;
using detail::TimelineSplice;
using detail::TimelineSummary;
using detail::TimelineUnit;
using detail::Trees;
using detail::unit_controls;
using detail::UnitKind;
using detail::window_meets_committed_work;
using Root = Timeline::Root;
using Found = Timeline::Found;
using tavix_platform::checked_add;
using tavix_platform::saturating_sub;

// --- Encoding units -----------------------------------------------------------------------------

struct UnitEnd {
  // The event cycle the encoder has reached once the unit is encoded, read back from the scratch
  // state's event_cycles.
  std::uint32_t cycles;
  // Parity of the scratch word count after the unit, 0 or 1; a unit started at odd parity has its
  // padding word counted here too.
  std::uint32_t parity;
};

// Where a pair's interval may run to when `next` follows it: one cycle before the next control
// group, the start of the next message, or the horizon after the last unit.
std::uint32_t next_unit_start(const TimelineUnit* next, std::uint32_t horizon) {
  // With no following unit, a pair may run up to the horizon the caller passes, which is the
  // edit's or the schedule's event_cycles.
  if (!next)
    return horizon;
  // Example: a control group keyed at 10 bounds the pair at 9, and a message keyed at 10 bounds it
  // at 10; saturating_sub keeps a group at cycle 0 at 0 rather than wrapping around.
  return next->kind() == UnitKind::Controls ? saturating_sub(next->key(), 1u) : next->key();
}

// Encodes the unit alone, from a word count of the given parity, with the encoder's own steps;
// `scratch` only counts the words.
[[nodiscard]] std::expected<UnitEnd, ExchangeError>
encode_unit(const Trees& trees, const TimelineUnit& unit, std::uint32_t start_cycles,
            std::uint32_t parity, std::uint32_t next_start, ProgramEncodingState& scratch) {
  // Clearing the words lets one scratch state serve unit after unit; only the count of words, and
  // so its parity, is read afterwards.
  scratch.words.clear();
  // One padding word makes the count odd, so the encoder sees the unit start at odd parity without
  // any real words before it.
  if (parity != 0)
    scratch.words.push_back(0);
  // The unit is encoded from start_cycles, which callers take from the end of the unit before it,
  // or 0 at the front of the timeline.
  scratch.event_cycles = start_cycles;
  if (unit.kind() == UnitKind::Controls) {
    ControlBuffer buffer;
    // Only a control group takes next_start, as the bound for a pair it carries; an encoder error
    // is returned as this unit's failure from this parity.
    TAVIX_TRY(append_receive_group(scratch, unit_controls(unit, buffer), next_start));
  } else {
    // A message unit holds only its key and order; its window and controls come from the body that
    // trees looks up.
    const SenderBody& body = trees.body(unit);
    TAVIX_TRY(append_sender_message(scratch, body.sender, body.controls));
  }
  // Example: starting odd with one padding word, a unit that adds three words leaves four, so it
  // ends at parity 0.
  return UnitEnd{scratch.event_cycles, static_cast<std::uint32_t>(scratch.words.size() % 2)};
}

// Records what the unit does from either parity and where it ends. Only a pair reads the parity
// it starts at, so a unit without one ends at the flipped parity when it starts at the other.
void settle_unit(const Trees& trees, TimelineUnit& unit, std::uint32_t start_cycles,
                 std::uint32_t next_start, ProgramEncodingState& scratch) {
  // A control group of two or more controls, or a message whose controls carry a pair, depends on
  // the parity it starts at; any other unit adds a number of words that does not.
  const bool reads_parity =
      unit.kind() == UnitKind::Controls ? unit.control_count() >= 2 : trees.body(unit).carries_pair;
  const auto from_even = encode_unit(trees, unit, start_cycles, 0, next_start, scratch);
  std::optional<std::uint32_t> end_cycles;
  if (from_even)
    end_cycles = from_even->cycles;
  // Each side records the parity the unit ends at, or FAILS when it cannot encode from that
  // starting parity.
  const std::uint8_t even =
      from_even ? static_cast<std::uint8_t>(from_even->parity) : Outcomes::FAILS;
  std::uint8_t odd = Outcomes::FAILS;
  // Example: a unit that does not read parity and ends at 0 from even ends at 1 from odd; if it
  // fails from even, it is recorded as failing from both parities.
  if (!reads_parity) {
    if (from_even)
      odd = static_cast<std::uint8_t>(from_even->parity ^ 1u);
  } else if (const auto from_odd = encode_unit(trees, unit, start_cycles, 1, next_start, scratch)) {
    odd = static_cast<std::uint8_t>(from_odd->parity);
    // When both parities encode the even result is kept; the odd result supplies the end only when
    // encoding from even fails.
    end_cycles = end_cycles.value_or(from_odd->cycles);
  }
  // A unit's end does not depend on where it starts once it encodes; one that never encodes
  // ends the program's encoding, so its end is never read.
  unit.settle(Outcomes::of(even, odd), end_cycles);
}

// Widens every splice of a raw edit by the neighbours whose encoding it changes and settles
// their units: the unit before a change (the start of what follows it bounds its pair), the
// unit after it (it starts where the change ends), and the last unit when the horizon moves.
// Splices closer than two units apart become one, so the widened ones stay disjoint. A unit
// carried over unchanged keeps its record when neither its start nor, for a pair, the start of
// what follows it has moved.
void settle_edit(const Trees& trees, std::uint32_t event_cycles, TimelineEdit& edit) {
  const Root& timeline = trees.timeline;
  const std::size_t size = Timeline::size(timeline);
  // An edit has a few splices; a stable sort would take a buffer from the heap.
  const auto before = [](const TimelineSplice& left, const TimelineSplice& right) {
    return std::pair(left.begin, left.end) < std::pair(right.begin, right.end);
  };
  // Insertion sort on (begin, end): each splice moves left past every larger one, ordering the
  // splices so that regions can be built front to back.
  for (std::size_t moving = 1; moving < edit.splices.size(); ++moving) {
    for (std::size_t at = moving; at > 0 && before(edit.splices[at], edit.splices[at - 1]); --at)
      std::swap(edit.splices[at - 1], edit.splices[at]);
  }

  // Each unit with the index it had, when it is carried over unchanged.
  constexpr std::size_t CHANGED = std::numeric_limits<std::size_t>::max();
  // A widened splice, with the timeline index each of its units came from, or CHANGED for new
  // content; origins and splice.units always grow together, so they stay the same length.
  struct Region {
    TimelineSplice splice;
    detail::InlineVector<std::size_t, 8> origins;
  };
  detail::InlineVector<Region, 4> regions;
  // Copies the unit at index of the current timeline into the region unchanged, recording the
  // index so its settled record may be reused.
  const auto carry = [&](Region& region, std::size_t index) {
    region.splice.units.push_back(Timeline::at(timeline, index));
    region.origins.push_back(index);
  };
  const auto absorb = [&](std::size_t begin, std::size_t end, std::span<const TimelineUnit> units,
                          bool carried) {
    // A splice that starts more than one unit past the last region's end opens a new region; one
    // starting at end or end + 1 joins it. Example: a region ending at 5 absorbs a splice
    // beginning at 6 and carries unit 5 between them, so regions stay apart after each is widened
    // by one unit on both sides.
    if (regions.empty() || begin > regions.back().splice.end + 1)
      regions.push_back(Region{TimelineSplice{begin, begin, {}}, {}});
    Region& region = regions.back();
    for (std::size_t index = region.splice.end; index < begin; ++index)
      carry(region, index);
    for (std::size_t index = 0; index < units.size(); ++index) {
      region.splice.units.push_back(units[index]);
      // Units of an edit's splice are marked CHANGED; those absorbed as carried keep their index,
      // which lets the last unit pulled in for a horizon change keep its record when nothing it
      // reads has moved.
      region.origins.push_back(carried ? begin + index : CHANGED);
    }
    region.splice.end = end;
  };
  for (const TimelineSplice& splice : edit.splices)
    absorb(splice.begin, splice.end, {splice.units.begin(), splice.units.end()}, false);
  // A new horizon moves the bound of the last unit's pair, so that unit is absorbed as a carried
  // region, unless the last region already ends within one unit of the end, where widening to the
  // right takes it in.
  if (edit.event_cycles != event_cycles && size > 0 &&
      (regions.empty() || regions.back().splice.end + 1 < size)) {
    // A copy, because absorb reads the units through a span.
    const TimelineUnit last = Timeline::at(timeline, size - 1);
    absorb(size - 1, size, {&last, 1}, true);
  }

  std::optional<ProgramEncodingState> own_scratch;
  // The edit's own scratch is used when it has one; otherwise a local state lives for the rest of
  // this call.
  ProgramEncodingState& scratch = edit.scratch ? *edit.scratch : own_scratch.emplace();
  // The splices are rebuilt from the regions, leaving the edit with widened, sorted splices that
  // do not overlap.
  edit.splices.clear();
  for (Region& region : regions) {
    TimelineSplice& splice = region.splice;
    // Widening to the left: the unit before the region is settled again, since the start of what
    // follows it may have moved; it is carried with its own index.
    if (splice.begin > 0) {
      --splice.begin;
      splice.units.insert(splice.units.begin(), Timeline::at(timeline, splice.begin));
      region.origins.insert(region.origins.begin(), splice.begin);
    }
    // Widening to the right: the unit after the region starts where the region now ends, so it is
    // carried in as well.
    if (splice.end < size) {
      carry(region, splice.end);
      ++splice.end;
    }
    // The region starts where the untouched unit before it ends, or at cycle 0 when it reaches the
    // front of the timeline.
    std::uint32_t start =
        splice.begin > 0 ? Timeline::at(timeline, splice.begin - 1).end_cycles() : 0;
    for (std::size_t index = 0; index < splice.units.size(); ++index) {
      TimelineUnit& unit = splice.units[index];
      // The unit that follows in the edited timeline: the next one in the region, else the first
      // untouched unit after it, else none, in which case the edit's horizon bounds the pair.
      const TimelineUnit* next = index + 1 < splice.units.size() ? &splice.units[index + 1]
                                 : splice.end < size ? &Timeline::at(timeline, splice.end)
                                                     : nullptr;
      const std::uint32_t next_start = next_unit_start(next, edit.event_cycles);
      const std::size_t origin = region.origins[index];
      bool settled = false;
      if (origin != CHANGED) {
        // Only the region's first unit is known to follow what it followed before: an insert
        // at the front leaves the unit after it with the same index as the region's start.
        const std::uint32_t old_start = index == 0 ? start
                                        : origin > 0
                                            ? Timeline::at(timeline, origin - 1).end_cycles()
                                            : 0;
        // Only a control group of two or more controls reads next_start; a message is encoded
        // without it, so its record depends on its start alone.
        const bool reads_next = unit.kind() == UnitKind::Controls && unit.control_count() >= 2;
        // A carried unit keeps its record only when it starts where it did before and, if it reads
        // the next start, that bound equals the old one, worked out from its old neighbour and the
        // old horizon event_cycles.
        settled =
            old_start == start &&
            (!reads_next ||
             next_start ==
                 next_unit_start(origin + 1 < size ? &Timeline::at(timeline, origin + 1) : nullptr,
                                 event_cycles));
      }
      if (!settled)
        settle_unit(trees, unit, start, next_start, scratch);
      // Kept or newly settled, the unit's end is where the next unit of the region starts.
      start = unit.end_cycles();
    }
    edit.splices.push_back(std::move(splice));
  }
}

// The error of the first unit that fails in the edited timeline, which its outcomes say fails.
ExchangeError first_unit_failure(const Trees& trees, const TimelineEdit& edit) {
  const Root& timeline = trees.timeline;
  const std::size_t size = Timeline::size(timeline);
  ProgramEncodingState scratch;
  // Encodes again the unit that the outcomes mark as failing, to get the encoder's own error; an
  // encoding that succeeds would contradict the recorded outcomes.
  const auto failure_of = [&](const TimelineUnit& unit, std::uint32_t start, std::uint32_t parity,
                              const TimelineUnit* next) {
    auto end =
        encode_unit(trees, unit, start, parity, next_unit_start(next, edit.event_cycles), scratch);
    TAVIX_INVARIANT(!end.has_value(), "the unit at {} encodes against its outcomes", unit.key());
    return std::move(end).error();
  };

  // Walks the edited timeline as untouched ranges of the tree alternating with splices, tracking
  // the parity and the end cycle that the next unit starts from.
  std::uint32_t parity = 0;
  std::uint32_t previous_end = 0;
  std::size_t position = 0;
  // The extra pass, with index equal to the number of splices, covers the untouched tail after the
  // last splice.
  for (std::size_t index = 0; index <= edit.splices.size(); ++index) {
    const TimelineSplice* splice = index < edit.splices.size() ? &edit.splices[index] : nullptr;
    const std::size_t range_end = splice ? splice->begin : size;
    if (position < range_end) {
      // The folded outcomes of the whole untouched range, entered at the current parity, give the
      // parity after it or FAILS.
      const std::uint8_t through =
          Timeline::fold_part<OutcomesPart>(timeline, position, range_end).from(parity);
      if (through == Outcomes::FAILS) {
        // Searches from position for the unit whose summary fails from the entry parity, and so
        // locates the failing unit without encoding the units before it.
        const std::size_t failing =
            Timeline::find_first(timeline, position, [&](const TimelineSummary& summary) {
              return summary.outcomes.from(parity) == Outcomes::FAILS;
            });
        const std::uint32_t start =
            failing == position ? previous_end : Timeline::at(timeline, failing - 1).end_cycles();
        // The parity at which the failing unit is entered, from the outcomes folded over the units
        // before it in this range.
        const std::uint8_t entering =
            Timeline::fold_part<OutcomesPart>(timeline, position, failing).from(parity);
        const TimelineUnit* next = failing + 1 < range_end ? &Timeline::at(timeline, failing + 1)
                                   : splice && !splice->units.empty() ? &splice->units.front()
                                                                      : nullptr;
        return failure_of(Timeline::at(timeline, failing), start, entering, next);
      }
      parity = through;
      // position < range_end here, so range_end - 1 names the range's last unit, whose end is
      // where the next unit starts.
      previous_end = Timeline::at(timeline, range_end - 1).end_cycles();
    }
    if (!splice)
      break;
    for (std::size_t unit = 0; unit < splice->units.size(); ++unit) {
      const TimelineUnit& current = splice->units[unit];
      // A spliced unit carries its own settled outcomes, since it is not yet in the tree's
      // summaries.
      const std::uint8_t through = current.outcomes().from(parity);
      if (through == Outcomes::FAILS) {
        const TimelineUnit* next = unit + 1 < splice->units.size() ? &splice->units[unit + 1]
                                   : splice->end < size ? &Timeline::at(timeline, splice->end)
                                                        : nullptr;
        return failure_of(current, previous_end, parity, next);
      }
      parity = through;
      previous_end = current.end_cycles();
    }
    position = splice->end;
  }
  // The outcomes said the edited timeline fails from parity 0, yet no unit failed during the walk;
  // this call reports that as a broken invariant.
  tavix_platform::throw_invariant_violation("no unit of a failing timeline fails",
                                            std::source_location::current());
}

// The last unit of the edited timeline.
const TimelineUnit* last_unit_after(const Root& timeline, const TimelineEdit& edit) {
  const std::size_t size = Timeline::size(timeline);
  // A last splice that reaches the end decides the last unit: its own final unit, or, when it
  // removes everything up to the end, the untouched unit before it.
  if (!edit.splices.empty() && edit.splices.back().end == size) {
    const TimelineSplice& last = edit.splices.back();
    if (!last.units.empty())
      return &last.units.back();
    return last.begin > 0 ? &Timeline::at(timeline, last.begin - 1) : nullptr;
  }
  return size > 0 ? &Timeline::at(timeline, size - 1) : nullptr;
}

// A message unit is keyed by its payload start and carries the body's order, which is how trees
// finds its body.
TimelineUnit sender_unit(const SenderBody& body) {
  return TimelineUnit::sender(body.order, body.sender.start_cycles, body.sender.end_cycles);
}

// The change a receive makes to one unit (or a new control unit), by position.
struct ReceiveChange {
  // [begin, end) is the span of units replaced: one unit [i, i + 1) for an existing owner, empty
  // [i, i) for a new control unit inserted there.
  std::size_t begin;
  std::size_t end;
  TimelineUnit unit;
  // A message's body with its controls changed.
  std::shared_ptr<SenderBody> body;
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
// Renders the schedule under the name TileProgramSchedule with these four fields in this order.
TAVIX_DESCRIBE_AS(ScheduleFields, "TileProgramSchedule", senders, receive_events, event_cycles,
                  receive_stream)

} // namespace

// --- Construction and reading -------------------------------------------------------------------

TileProgramSchedule::TileProgramSchedule() = default;

// The events must be in cycle order and meet the receive-event rule; sender windows must be
// non-empty and must not overlap once sorted by start, and each broken condition stops
// construction through an invariant.
TileProgramSchedule::TileProgramSchedule(const std::vector<ScheduledSenderRow>& senders,
                                         const std::vector<ReceiveEvent>& receive_events,
                                         std::uint32_t event_cycles,
                                         std::optional<ReceiveStream> receive_stream)
    : event_cycles_(event_cycles), receive_stream_(std::move(receive_stream)) {
  TAVIX_INVARIANT(std::ranges::is_sorted(receive_events, {}, &ReceiveEvent::cycles),
                  "schedule events out of cycle order");
  TAVIX_INVARIANT(validate_receive_events(receive_events).has_value(),
                  "schedule events break the receive-event rule");
  // Sender indices sorted by start, ties kept in input order; each index stays the body's order
  // and its slot among the sender bodies.
  std::vector<std::size_t> by_start(senders.size());
  std::iota(by_start.begin(), by_start.end(), std::size_t{0});
  std::ranges::stable_sort(by_start, {},
                           [&](std::size_t index) { return senders[index].start_cycles; });
  for (std::size_t index = 0; index < by_start.size(); ++index) {
    const ScheduledSenderRow& sender = senders[by_start[index]];
    TAVIX_INVARIANT(sender.start_cycles < sender.end_cycles, "empty payload window at {}",
                    sender.start_cycles);
    // Windows may touch: an end equal to the next start passes.
    TAVIX_INVARIANT(index + 1 == by_start.size() ||
                        sender.end_cycles <= senders[by_start[index + 1]].start_cycles,
                    "overlapping payload windows at {}", sender.start_cycles);
  }

  // The units as the encoder walks them: the controls before each message in groups of one
  // cycle, then the message with the controls up to its end.
  std::vector<std::shared_ptr<const SenderBody>> bodies(senders.size());
  std::vector<TimelineUnit> units;
  std::size_t next = 0;
  // Groups the events before limit, or every remaining one when limit is empty, into control units
  // of one cycle each, merging consecutive events that share a cycle.
  const auto take_controls_before = [&](std::optional<std::uint32_t> limit) {
    while (next < receive_events.size() && (!limit || receive_events[next].cycles < *limit)) {
      if (units.empty() || units.back().kind() != UnitKind::Controls ||
          units.back().key() != receive_events[next].cycles)
        units.push_back(TimelineUnit::controls(receive_events[next].cycles));
      units.back().add_control(receive_events[next]);
      ++next;
    }
  };
  for (const std::size_t index : by_start) {
    const ScheduledSenderRow& sender = senders[index];
    // Events strictly before the message's start become control units; events from its start
    // through its end, those at the end cycle included, go into its body.
    take_controls_before(sender.start_cycles);
    auto body = std::make_shared<SenderBody>();
    body->sender = sender;
    body->order = static_cast<std::uint32_t>(index);
    while (next < receive_events.size() && receive_events[next].cycles <= sender.end_cycles)
      body->controls.push_back(receive_events[next++]);
    body->carries_pair = carries_pair(body->controls);
    units.push_back(sender_unit(*body));
    bodies[index] = std::move(body);
  }
  // The events after the last message's end become trailing control units.
  take_controls_before(std::nullopt);
  for (std::size_t index = 0; index < bodies.size(); ++index)
    SenderBodies::insert(sender_bodies_, index, bodies[index]);

  const Trees trees{timeline_, sender_bodies_};
  ProgramEncodingState scratch;
  std::uint32_t start = 0;
  // Each unit is settled from where the previous one ends, its pair bounded by the following unit
  // or the horizon, then inserted in order, so the timeline begins fully settled.
  for (std::size_t index = 0; index < units.size(); ++index) {
    const TimelineUnit* following = index + 1 < units.size() ? &units[index + 1] : nullptr;
    settle_unit(trees, units[index], start, next_unit_start(following, event_cycles_), scratch);
    start = units[index].end_cycles();
    Timeline::insert(timeline_, index, units[index]);
  }
}

// Bodies are read in the order SenderBodies iterates them, which the constructor and apply keep by
// each body's order.
std::vector<ScheduledSenderRow> TileProgramSchedule::senders() const {
  std::vector<ScheduledSenderRow> senders;
  senders.reserve(SenderBodies::size(sender_bodies_));
  SenderBodies::for_each(sender_bodies_, [&](const std::shared_ptr<const SenderBody>& body) {
    senders.push_back(body->sender);
  });
  return senders;
}

// Flattens units in timeline order: a message contributes its body's controls, a control unit its
// own controls.
std::vector<ReceiveEvent> TileProgramSchedule::receive_events() const {
  const Trees trees{timeline_, sender_bodies_};
  std::vector<ReceiveEvent> events;
  Timeline::for_each(timeline_, [&](const TimelineUnit& unit) {
    if (unit.kind() == UnitKind::Sender) {
      const SenderBody& body = trees.body(unit);
      events.insert(events.end(), body.controls.begin(), body.controls.end());
      return;
    }
    ControlBuffer buffer;
    const auto controls = unit_controls(unit, buffer);
    events.insert(events.end(), controls.begin(), controls.end());
  });
  return events;
}

// Equality compares the flattened views and the stream state, not the shape of the trees or
// whether the schedule is settled.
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

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
TileProgramSchedule::earliest_sender_offset(const PlanRow& sender,
                                            std::uint32_t requested_offset) const {
  const Trees trees{timeline_, sender_bodies_};
  // The row is timed once at offset 0, so each candidate offset only shifts the base window by an
  // addition.
  const SenderRowTiming base = TAVIX_TRY(sender_row_timing(sender, 0));
  const std::uint32_t length = base.end_cycles - base.start_cycles;
  std::uint32_t offset = requested_offset;
  while (true) {
    const auto start = checked_add(base.start_cycles, offset);
    const auto end = checked_add(base.end_cycles, offset);
    if (!start || !end)
      return schedule_failure("send offset overflow");
    // The first message ending after the candidate start collides when it begins before the
    // candidate end.
    const Found conflict = first_sender_ending_after(timeline_, *start);
    if (conflict.item && conflict.item->key() < *end) {
      // Every start before the end of the last window in front of a gap wide enough for the
      // payload meets one of the windows up to there: the payload restarts exactly at that end.
      const std::size_t gap =
          Timeline::find_first(timeline_, conflict.index, [&](const TimelineSummary& summary) {
            return summary.widest_sender_gap >= length;
          });
      // Example: a base start of 100 and a last message end of 500 before a gap wide enough give
      // an offset of 400, which puts the payload's start at 500.
      offset = Timeline::fold(timeline_, conflict.index, gap).last_sender_end - base.start_cycles;
      continue;
    }
    // A control at the send's exact start cycle cannot be encoded there, so the search steps one
    // cycle and checks both conditions again.
    if (has_event_on_send_entry(trees, *start)) {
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
  // Parses the row at offset 0 and delegates the search to the overload that takes a parsed row.
  const ReceiveRowBase base = TAVIX_TRY(detail::receive_row_base(receiver, 0));
  return earliest_receiver_offset(base, received_words, requested_offset);
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
TileProgramSchedule::earliest_receiver_offset(const ReceiveRowBase& base,
                                              std::uint32_t received_words,
                                              std::uint32_t requested_offset) const {
  const Trees trees{timeline_, sender_bodies_};
  std::uint32_t offset = requested_offset;
  if (receive_stream_) {
    // With a stream open, the row's source may not start before the stream's source ends. Example:
    // a source end of 80 and a row source at 30 raise the offset to at least 50; saturating_sub
    // gives 0 when the row already comes later.
    offset =
        std::max(offset, saturating_sub(receive_stream_->source_end_cycles, base.source_cycles));
    // The payload must also follow the open stream's payload when the pointer carries over:
    // a row that reaches its pointer sooner than the previous one would otherwise overlap it.
    if (!base.pointer_cycles)
      return schedule_failure("receive pointer event");
    offset =
        std::max(offset, saturating_sub(receive_stream_->pointer_end_cycles, *base.pointer_cycles));
  }
  // Steps one cycle at a time from the lower bound until the window meets no committed work; an
  // error from receive_window ends the search with that error.
  while (true) {
    const ReceiveWindow window =
        TAVIX_TRY(detail::receive_window(base, offset, received_words, receive_stream_));
    // A source starting exactly at the stream's source end takes over its teardown, which the
    // committed-work check must be told.
    const bool replaces_teardown =
        receive_stream_ && receive_stream_->source_end_cycles == window.source_start;
    if (!window_meets_committed_work(trees, window, replaces_teardown))
      return offset;
    const auto next = checked_add(offset, 1u);
    if (!next)
      return schedule_failure("receive offset overflow");
    offset = *next;
  }
}

// --- Appends ------------------------------------------------------------------------------------

[[nodiscard]] std::expected<void, ExchangeError>
TileProgramSchedule::prepare_sender_at(const PlanRow& sender, std::uint32_t schedule_offset,
                                       TimelineEdit& edit) const {
  const Trees trees{timeline_, sender_bodies_};
  const SenderRowTiming timing = TAVIX_TRY(sender_row_timing(sender, schedule_offset));
  if (overlaps_sender(timeline_, timing.start_cycles, timing.end_cycles))
    return schedule_failure("overlapping outgoing messages");
  if (has_event_on_send_entry(trees, timing.start_cycles))
    return schedule_failure("unencodable initial send control");

  // The message takes over the controls of its window: those of the control units there, and
  // those at its end of a message that starts where it ends.
  const std::size_t begin = first_key_at_least(timeline_, timing.start_cycles).index;
  const std::size_t end = first_key_above(trees, timing.end_cycles).index;
  auto body = std::make_shared<SenderBody>();
  body->sender = ScheduledSenderRow{sender, timing.start_cycles, timing.end_cycles};
  // The order equals the current number of bodies, which makes apply insert this body as a new one
  // rather than replace an existing one.
  body->order = static_cast<std::uint32_t>(SenderBodies::size(sender_bodies_));
  // Slot 0 is a placeholder until the new message's controls are gathered and its unit can be
  // built.
  TimelineSplice splice{begin, end, {TimelineUnit{}}};
  for (std::size_t index = begin; index < end; ++index) {
    const TimelineUnit& unit = Timeline::at(timeline_, index);
    if (unit.kind() == UnitKind::Controls) {
      ControlBuffer buffer;
      const auto controls = unit_controls(unit, buffer);
      body->controls.insert(body->controls.end(), controls.begin(), controls.end());
      continue;
    }
    // Overlaps were rejected above, so the only message possible in the range is one starting
    // exactly at the window's end.
    TAVIX_INVARIANT(unit.key() == timing.end_cycles, "message at {} inside the window [{}, {})",
                    unit.key(), timing.start_cycles, timing.end_cycles);
    splice.units.push_back(unit);
    const SenderBody& following = trees.body(unit);
    // The following message's controls at its own start cycle move into the new message, whose end
    // is that cycle; as they come earliest they lead its controls, and its body is copied without
    // them under the same order, so apply replaces it.
    const auto moved = sender_controls_at(following, unit.key());
    if (moved.empty())
      continue;
    body->controls.insert(body->controls.end(), moved.begin(), moved.end());
    auto changed = std::make_shared<SenderBody>(following);
    changed->controls.erase(changed->controls.begin(),
                            changed->controls.begin() + static_cast<std::ptrdiff_t>(moved.size()));
    changed->carries_pair = carries_pair(changed->controls);
    edit.bodies.push_back(std::move(changed));
  }
  body->carries_pair = carries_pair(body->controls);
  splice.units[0] = sender_unit(*body);
  edit.bodies.push_back(std::move(body));

  edit.splices.push_back(std::move(splice));
  // The horizon only grows, taking the larger of the current one and the message's own.
  edit.event_cycles = std::max(event_cycles_, timing.horizon_cycles);
  edit.receive_stream = receive_stream_;
  // Replays set settles to false and skip settling, so their units keep no outcomes; encodes_after
  // refuses to judge them.
  if (edit.settles)
    settle_edit(Trees{timeline_, sender_bodies_, &edit}, event_cycles_, edit);
  return {};
}

[[nodiscard]] std::expected<ReceiveWindow, ExchangeError>
TileProgramSchedule::prepare_receiver_at(const ReceiveRowBase& base, std::uint32_t schedule_offset,
                                         std::uint32_t received_words, TimelineEdit& edit) const {
  const Trees trees{timeline_, sender_bodies_};
  const ReceiveWindow window =
      TAVIX_TRY(detail::receive_window(base, schedule_offset, received_words, receive_stream_));
  std::optional<std::uint32_t> next_address;
  if (window.pointer_address) {
    // Next stream address: the pointer plus four bytes per received word. Example: pointer 256
    // with 10 words gives 296; an overflow in either step fails.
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
    // The new source may not start before the stream's source end, nor its payload before the
    // stream's pointer end.
    if (window.source_start < receive_stream_->source_end_cycles ||
        window.payload_start < receive_stream_->pointer_end_cycles)
      return schedule_failure("overlapping receive streams");
    if (window.source_start == receive_stream_->source_end_cycles) {
      ControlBuffer buffer;
      const auto controls = controls_at(trees, window.source_start, buffer);
      // The search runs from the back, so the teardown is the last neutral control at that cycle;
      // without one the receive fails.
      const auto teardown = std::ranges::find(controls.rbegin(), controls.rend(),
                                              ReceiveEventKind::Neutral, &ReceiveEvent::kind);
      if (teardown == controls.rend())
        return schedule_failure("receive neutral event");
      teardown_cycles = window.source_start;
      // Index counted from the front. Example: controls [A, Neutral, B]; the reverse search stops
      // at Neutral, its distance to rend is 2, so the index is 1.
      teardown_index = static_cast<std::size_t>(std::distance(teardown, controls.rend()) - 1);
    }
  }

  // Existing events come first at a cycle, the window's after them; only the cycles the window
  // reaches can break the receive-event rule.
  detail::InlineVector<std::uint32_t, 4> cycles;
  // Each run of window events with the same cycle adds that cycle once.
  for (const ReceiveEvent& event : window.events) {
    if (cycles.empty() || cycles.back() != event.cycles)
      cycles.push_back(event.cycles);
  }
  // Each reached cycle is checked as its existing controls, less the replaced teardown, followed
  // by the window's events, the order the changes below produce.
  for (const std::uint32_t at : cycles) {
    ControlBuffer buffer;
    detail::InlineVector<ReceiveEvent, 6> group;
    for (const ReceiveEvent& existing : controls_at(trees, at, buffer))
      group.push_back(existing);
    if (teardown_cycles == at)
      group.erase(group.begin() + teardown_index);
    for (const ReceiveEvent& event : window.events) {
      if (event.cycles == at)
        group.push_back(event);
    }
    TAVIX_TRY(validate_receive_events({group.begin(), group.end()}));
  }

  // The teardown's cycle also needs a change when no window event falls on it; it is inserted at
  // its sorted place.
  if (teardown_cycles && !std::ranges::binary_search(cycles, *teardown_cycles))
    cycles.insert(std::ranges::upper_bound(cycles, *teardown_cycles), *teardown_cycles);
  detail::InlineVector<ReceiveChange, 4> changes;
  for (const std::uint32_t at : cycles) {
    // owner_of gives the unit that holds controls at this cycle, or the index where a new control
    // unit would go.
    const CycleOwner owner = owner_of(trees, at);
    ReceiveChange* change = nullptr;
    if (owner.index) {
      // Two cycles can fall inside one message; its existing change is reused, so the body is
      // copied once and edited cumulatively.
      const auto known = std::ranges::find_if(changes, [&](const ReceiveChange& earlier) {
        return earlier.begin == *owner.index && earlier.end == earlier.begin + 1;
      });
      change = known != changes.end() ? known : nullptr;
      if (!change) {
        changes.push_back(ReceiveChange{*owner.index, *owner.index + 1, *owner.unit, nullptr});
        change = &changes.back();
      }
    } else {
      changes.push_back(
          ReceiveChange{owner.insert_at, owner.insert_at, TimelineUnit::controls(at), nullptr});
      change = &changes.back();
    }
    TimelineUnit& unit = change->unit;
    if (unit.kind() == UnitKind::Sender) {
      if (!change->body)
        change->body = std::make_shared<SenderBody>(trees.body(unit));
      std::vector<ReceiveEvent>& controls = change->body->controls;
      // Controls at this cycle start at the lower bound, and teardown_index counts within that
      // cycle's controls, so their sum is the teardown's position.
      auto position = std::ranges::lower_bound(controls, at, {}, &ReceiveEvent::cycles);
      if (teardown_cycles == at)
        controls.erase(position + static_cast<std::ptrdiff_t>(teardown_index));
      for (const ReceiveEvent& event : window.events) {
        if (event.cycles != at)
          continue;
        // upper_bound places each window event after every control already at its cycle, matching
        // the order validated above.
        position = std::ranges::upper_bound(controls, at, {}, &ReceiveEvent::cycles);
        controls.insert(position, event);
      }
      change->body->carries_pair = carries_pair(controls);
      continue;
    }
    if (teardown_cycles == at)
      unit.remove_control(static_cast<std::uint32_t>(teardown_index));
    for (const ReceiveEvent& event : window.events) {
      if (event.cycles == at)
        unit.add_control(event);
    }
    // A control unit left with no controls is removed by an empty splice rather than kept empty.
    change->emptied = unit.control_count() == 0;
  }

  for (ReceiveChange& change : changes) {
    if (change.body)
      edit.bodies.push_back(std::move(change.body));
    TimelineSplice splice{change.begin, change.end, {}};
    if (!change.emptied)
      splice.units.push_back(change.unit);
    edit.splices.push_back(std::move(splice));
  }
  // The horizon only grows, and the stream now ends at this window's source and payload ends, its
  // address moved on by the received words.
  edit.event_cycles = std::max(event_cycles_, window.horizon);
  edit.receive_stream = ReceiveStream{window.source_end, window.payload_end, next_address};
  if (edit.settles)
    settle_edit(Trees{timeline_, sender_bodies_, &edit}, event_cycles_, edit);
  return window;
}

[[nodiscard]] std::expected<void, ExchangeError>
TileProgramSchedule::encodes_after(const TimelineEdit& edit) const {
  // Only a schedule whose every applied edit settled, asked about a settling edit, has the
  // outcomes this check reads.
  TAVIX_INVARIANT(settled_ && edit.settles, "encodability asked of a replayed schedule");
  Outcomes outcomes;
  std::size_t position = 0;
  for (const TimelineSplice& splice : edit.splices) {
    // Composes the outcomes folded over each untouched range with those of each splice's settled
    // units, in timeline order; this relies on the splices being sorted and apart.
    outcomes = outcomes.then(Timeline::fold_part<OutcomesPart>(timeline_, position, splice.begin));
    for (const TimelineUnit& unit : splice.units)
      outcomes = outcomes.then(unit.outcomes());
    position = splice.end;
  }
  outcomes = outcomes.then(
      Timeline::fold_part<OutcomesPart>(timeline_, position, Timeline::size(timeline_)));
  // Encoding starts at an even word count; a failure from there is reported with the failing
  // unit's own error.
  if (outcomes.from(0) == Outcomes::FAILS)
    return std::unexpected(first_unit_failure(Trees{timeline_, sender_bodies_, &edit}, edit));
  // The program ends with plain delays up to the horizon.
  const TimelineUnit* last = last_unit_after(timeline_, edit);
  // A unit ending after the horizon leaves no room for the closing delays.
  if (last && last->end_cycles() > edit.event_cycles)
    return schedule_failure("plan delay order");
  return {};
}

void TileProgramSchedule::apply(TimelineEdit&& edit) {
  // Splices are applied from the back so that the indices of earlier ones still name the same
  // units.
  for (std::size_t index = edit.splices.size(); index > 0; --index) {
    const TimelineSplice& splice = edit.splices[index - 1];
    Timeline::splice(timeline_, splice.begin, splice.end,
                     {splice.units.begin(), splice.units.end()});
  }
  for (auto& body : edit.bodies) {
    const std::size_t order = body->order;
    // An order equal to the count appends a new body; any smaller order replaces the body already
    // in that slot.
    if (order == SenderBodies::size(sender_bodies_))
      SenderBodies::insert(sender_bodies_, order, std::move(body));
    else
      SenderBodies::assign(sender_bodies_, order, std::move(body));
  }
  event_cycles_ = edit.event_cycles;
  receive_stream_ = std::move(edit.receive_stream);
  // Once any unsettled edit is applied, the schedule stays unsettled for every later encodability
  // question.
  settled_ = settled_ && edit.settles;
}

[[nodiscard]] std::expected<void, ExchangeError>
TileProgramSchedule::replay_sender_at(const PlanRow& sender, std::uint32_t schedule_offset) {
  // A replay skips settling, so it costs less but leaves the schedule unable to answer encodes.
  TimelineEdit edit;
  edit.settles = false;
  TAVIX_TRY(prepare_sender_at(sender, schedule_offset, edit));
  apply(std::move(edit));
  return {};
}

[[nodiscard]] std::expected<void, ExchangeError>
TileProgramSchedule::replay_receiver_at(const PlanRow& receiver, std::uint32_t schedule_offset,
                                        std::uint32_t received_words) {
  // The row is parsed at offset 0, and prepare_receiver_at shifts it to schedule_offset.
  const ReceiveRowBase base = TAVIX_TRY(detail::receive_row_base(receiver, 0));
  TimelineEdit edit;
  edit.settles = false;
  TAVIX_TRY(prepare_receiver_at(base, schedule_offset, received_words, edit));
  apply(std::move(edit));
  return {};
}

[[nodiscard]] std::expected<void, ExchangeError>
TileProgramSchedule::append_sender_at(const PlanRow& sender, std::uint32_t schedule_offset) {
  // A default edit settles, keeping the schedule's outcomes current for encodes_after.
  TimelineEdit edit;
  TAVIX_TRY(prepare_sender_at(sender, schedule_offset, edit));
  apply(std::move(edit));
  return {};
}

[[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError>
TileProgramSchedule::append_receiver_at(const PlanRow& receiver, std::uint32_t schedule_offset,
                                        std::uint32_t received_words) {
  const ReceiveRowBase base = TAVIX_TRY(detail::receive_row_base(receiver, 0));
  TimelineEdit edit;
  const ReceiveWindow window =
      TAVIX_TRY(prepare_receiver_at(base, schedule_offset, received_words, edit));
  apply(std::move(edit));
  // The window is turned into its public form only after the edit has been applied.
  return detail::scheduled_window(window);
}

[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError>
TileProgramSchedule::finish() const {
  // Builds the program from the flattened senders, events and horizon, not from the settled
  // records.
  return build_scheduled_program(senders(), receive_events(), event_cycles_);
}

[[nodiscard]] std::expected<void, ExchangeError> TileProgramSchedule::encodes() const {
  TimelineEdit unchanged;
  // The horizon must be set, because the last-unit check compares against the edit's event_cycles.
  unchanged.event_cycles = event_cycles_;
  return encodes_after(unchanged);
}

} // namespace tavix_exchange
