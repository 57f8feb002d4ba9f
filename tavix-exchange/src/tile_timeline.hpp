// The representation behind a tile schedule: its work as a sequence of encoding units in cycle
// order, kept in a persistent tree.
//
// The encoder of scheduled programs walks a tile's work in cycle order: a group of incoming
// controls at one cycle outside every payload, or one outgoing message with the controls that
// fall inside its window. Each such unit starts where the one before it ended (a control group at
// its cycle, a pair at its cycle plus its interval, a message at its window's end), and reads the
// start of the unit after it only to size a pair's interval. So the one thing that carries from a
// unit to the next is the parity of the word count (a SENDPICP pair must start at an even word):
// a unit is summed up by what it does from either parity, and a stretch of units by composing
// those. The tree keeps that composition per node, which is how a change's encodability is known
// from the few units around it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "inline_vector.hpp"
#include "persistent_tree.hpp"
#include "tavix_exchange/program.hpp"
#include "tavix_exchange/timing.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_exchange::detail {

// Outcomes below, packed two bits per starting parity (0 or 1 for the parity reached, 2 for
// failure), composed for all 16 packed values ahead of time.
constexpr std::array<std::array<std::uint8_t, 16>, 16> outcome_composition() {
  std::array<std::array<std::uint8_t, 16>, 16> table{};
  for (std::uint32_t first = 0; first < 16; ++first) {
    for (std::uint32_t second = 0; second < 16; ++second) {
      std::uint32_t bits = 0;
      for (std::uint32_t parity = 0; parity < 2; ++parity) {
        const std::uint32_t middle = (first >> (2 * parity)) & 3u;
        const std::uint32_t end = middle >= 2 ? 2 : (second >> (2 * middle)) & 3u;
        bits |= std::min(end, 2u) << (2 * parity);
      }
      table[first][second] = static_cast<std::uint8_t>(bits);
    }
  }
  return table;
}
inline constexpr std::array<std::array<std::uint8_t, 16>, 16> OUTCOME_COMPOSITION =
    outcome_composition();

// For a stretch of the program started at an even or an odd word: the parity it ends at, or
// failure. The default is the stretch of no units.
class Outcomes {
public:
  static constexpr std::uint8_t FAILS = 2;

  constexpr Outcomes() = default;
  static constexpr Outcomes of(std::uint8_t from_even, std::uint8_t from_odd) {
    Outcomes outcomes;
    outcomes.bits_ = static_cast<std::uint8_t>(from_even | from_odd << 2);
    return outcomes;
  }

  // The parity reached from `parity`, or FAILS.
  [[nodiscard]] constexpr std::uint8_t from(std::uint32_t parity) const {
    return static_cast<std::uint8_t>((bits_ >> (2 * parity)) & 3u);
  }
  // This stretch followed by `next`.
  [[nodiscard]] constexpr Outcomes then(Outcomes next) const {
    Outcomes joined;
    joined.bits_ = OUTCOME_COMPOSITION[bits_ & 15u][next.bits_ & 15u];
    return joined;
  }

  friend constexpr bool operator==(Outcomes, Outcomes) = default;

private:
  std::uint8_t bits_ = 0b0100;
};

// One placed sender row and the controls its message's send words carry.
struct SenderBody {
  ScheduledSenderRow sender;
  // Numbers the senders of a schedule in the order they were appended.
  std::uint32_t order = 0;
  // Sorted by cycle (stable): the controls at cycles in the payload window's closed interval,
  // except those at its start when another window ends there.
  std::vector<ReceiveEvent> controls;
  // Two controls at one cycle make the message's words depend on the parity it starts at.
  bool carries_pair = false;
};

enum class UnitKind : std::uint8_t { Controls, Sender };

// One unit of a tile's encoding, packed into 16 bytes so that the tree's nodes copy as bytes: a
// group of one or two controls at one cycle, or a message (its row and controls kept apart in
// its body, found by its number).
class TimelineUnit {
public:
  TimelineUnit() = default;

  [[nodiscard]] static TimelineUnit controls(std::uint32_t cycles) {
    TimelineUnit unit;
    unit.key_ = cycles;
    unit.set_field(EXTENT, 1);
    return unit;
  }
  [[nodiscard]] static TimelineUnit sender(std::uint32_t order, std::uint32_t start_cycles,
                                           std::uint32_t end_cycles) {
    TimelineUnit unit;
    unit.key_ = start_cycles;
    unit.words_ = {order, end_cycles};
    unit.set_field(KIND, 1);
    return unit;
  }

  // Controls: the cycle of its controls; sender: its payload start.
  [[nodiscard]] std::uint32_t key() const { return key_; }
  [[nodiscard]] UnitKind kind() const {
    return field(KIND) != 0 ? UnitKind::Sender : UnitKind::Controls;
  }
  // The cycle the encoding reaches after the unit; a sender's payload end.
  [[nodiscard]] std::uint32_t end_cycles() const {
    return kind() == UnitKind::Sender ? words_[1] : key_ + field(EXTENT) - 1;
  }
  [[nodiscard]] Outcomes outcomes() const {
    return Outcomes::of(static_cast<std::uint8_t>(field(FROM_EVEN)),
                        static_cast<std::uint8_t>(field(FROM_ODD)));
  }
  // A control group that encodes ends between its cycle and 64 cycles after it (a pair's
  // interval); one that never encodes is given its own cycle.
  void settle(Outcomes outcomes, std::optional<std::uint32_t> end_cycles) {
    set_field(FROM_EVEN, outcomes.from(0));
    set_field(FROM_ODD, outcomes.from(1));
    if (kind() == UnitKind::Sender)
      return;
    const std::uint32_t extent = end_cycles ? *end_cycles - key_ + 1 : 1;
    TAVIX_INVARIANT(end_cycles.value_or(key_) >= key_ && extent <= 64,
                    "control group at {} ends at {}", key_, end_cycles.value_or(key_));
    set_field(EXTENT, extent);
  }

  [[nodiscard]] std::uint32_t control_count() const { return field(COUNT); }
  [[nodiscard]] ReceiveEvent control(std::uint32_t index) const {
    return ReceiveEvent{
        key_, words_[index],
        static_cast<ReceiveEventKind>(field(index == 0 ? FIRST_KIND : SECOND_KIND))};
  }
  void add_control(const ReceiveEvent& event) {
    const std::uint32_t count = control_count();
    TAVIX_INVARIANT(count < 2, "a third control at cycle {}", key_);
    words_[count] = event.instruction;
    set_field(count == 0 ? FIRST_KIND : SECOND_KIND, static_cast<std::uint32_t>(event.kind));
    set_field(COUNT, count + 1);
  }
  void remove_control(std::uint32_t index) {
    if (index == 0) {
      words_[0] = words_[1];
      set_field(FIRST_KIND, field(SECOND_KIND));
    }
    set_field(COUNT, control_count() - 1);
  }

  [[nodiscard]] std::uint32_t sender_order() const { return words_[0]; }

private:
  // Bit fields of `bits_`: shift and width.
  struct Field {
    std::uint32_t shift;
    std::uint32_t width;
  };
  static constexpr Field KIND{0, 1};
  static constexpr Field COUNT{1, 2};
  static constexpr Field FIRST_KIND{3, 2};
  static constexpr Field SECOND_KIND{5, 2};
  static constexpr Field FROM_EVEN{7, 2};
  static constexpr Field FROM_ODD{9, 2};
  // A control group's end cycle less its cycle, plus one.
  static constexpr Field EXTENT{11, 7};

  [[nodiscard]] std::uint32_t field(Field at) const {
    return (bits_ >> at.shift) & ((1u << at.width) - 1);
  }
  void set_field(Field at, std::uint32_t value) {
    const std::uint32_t mask = ((1u << at.width) - 1) << at.shift;
    bits_ = (bits_ & ~mask) | ((value << at.shift) & mask);
  }

  std::uint32_t key_ = 0;
  // Controls: their instruction words in the order of the tile's events; sender: its number and
  // its payload end.
  std::array<std::uint32_t, 2> words_{};
  std::uint32_t bits_ = 0;
};

// The sender bodies of a schedule, indexed by their order of appending.
struct SenderBodyTraits {
  using Item = std::shared_ptr<const SenderBody>;
  struct Summary {};
  static Summary summarize(const Item&) { return {}; }
  static Summary combine(const Summary&, const Summary&) { return {}; }
};

using SenderBodies = PersistentTree<SenderBodyTraits>;

struct TimelineSummary {
  std::uint32_t units = 0;
  std::uint32_t last_key = 0;
  Outcomes outcomes;
  std::uint32_t senders = 0;
  std::uint32_t first_sender_start = 0;
  std::uint32_t last_sender_end = 0;
  // The widest gap between two consecutive payload windows of the range.
  std::uint32_t widest_sender_gap = 0;
};

struct TimelineTraits {
  using Item = TimelineUnit;
  using Summary = TimelineSummary;

  static Summary summarize(const TimelineUnit& unit) {
    Summary summary{1, unit.key(), unit.outcomes(), 0, 0, 0, 0};
    if (unit.kind() == UnitKind::Sender) {
      summary.senders = 1;
      summary.first_sender_start = unit.key();
      summary.last_sender_end = unit.end_cycles();
    }
    return summary;
  }

  static Summary combine(const Summary& left, const Summary& right) {
    if (left.units == 0)
      return right;
    if (right.units == 0)
      return left;
    Summary joined{left.units + right.units,
                   right.last_key,
                   left.outcomes.then(right.outcomes),
                   left.senders + right.senders,
                   0,
                   0,
                   0};
    if (left.senders == 0 || right.senders == 0) {
      const Summary& only = left.senders == 0 ? right : left;
      joined.first_sender_start = only.first_sender_start;
      joined.last_sender_end = only.last_sender_end;
      joined.widest_sender_gap = only.widest_sender_gap;
      return joined;
    }
    joined.first_sender_start = left.first_sender_start;
    joined.last_sender_end = right.last_sender_end;
    joined.widest_sender_gap = std::max({left.widest_sender_gap, right.widest_sender_gap,
                                         right.first_sender_start - left.last_sender_end});
    return joined;
  }

  // The fold of `combine` over the units' summaries, in one pass: a leaf is refreshed on every
  // change of the timeline.
  static Summary summarize_all(std::span<const TimelineUnit> units) {
    Summary summary{};
    if (units.empty())
      return summary;
    summary.units = static_cast<std::uint32_t>(units.size());
    summary.last_key = units.back().key();
    summary.outcomes = units.front().outcomes();
    for (std::size_t index = 1; index < units.size(); ++index)
      summary.outcomes = summary.outcomes.then(units[index].outcomes());
    for (const TimelineUnit& unit : units) {
      if (unit.kind() != UnitKind::Sender)
        continue;
      if (summary.senders == 0)
        summary.first_sender_start = unit.key();
      else
        summary.widest_sender_gap =
            std::max(summary.widest_sender_gap, unit.key() - summary.last_sender_end);
      summary.last_sender_end = unit.end_cycles();
      ++summary.senders;
    }
    return summary;
  }
};

using Timeline = PersistentTree<TimelineTraits>;

struct OutcomesPart {
  using Value = Outcomes;
  static Outcomes of(const TimelineSummary& summary) { return summary.outcomes; }
  static Outcomes of(const TimelineUnit& unit) { return unit.outcomes(); }
  static Outcomes join(Outcomes left, Outcomes right) { return left.then(right); }
};

// The units [begin, end) of a timeline replaced by `units`.
struct TimelineSplice {
  std::size_t begin = 0;
  std::size_t end = 0;
  InlineVector<TimelineUnit, 8> units;
};

// A checked change of one schedule. Its splices are sorted and disjoint, and hold every changed
// unit together with the neighbours whose encoding depends on it, all with their outcomes.
struct TimelineEdit {
  InlineVector<TimelineSplice, 4> splices;
  // Sender bodies the edit adds (numbered next) or replaces.
  InlineVector<std::shared_ptr<const SenderBody>, 2> bodies;
  std::uint32_t event_cycles = 0;
  std::optional<ReceiveStream> receive_stream;
  // An edit for a schedule that is only ever finished (a replay) leaves the units' encoding
  // unsettled, and the schedule no longer answers whether it encodes.
  bool settles = true;
  // Where the units are encoded while they are settled; one of the edit's own when null. The
  // edits of one transfer share one.
  ProgramEncodingState* scratch = nullptr;
};

} // namespace tavix_exchange::detail
