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
#include <vector>

#include "persistent_tree.hpp"
#include "tavix_exchange/timing.hpp"

namespace tavix_exchange::detail {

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
    const auto through = [&](std::uint32_t parity) -> std::uint8_t {
      const std::uint8_t middle = from(parity);
      return middle == FAILS ? FAILS : next.from(middle);
    };
    return of(through(0), through(1));
  }

  friend constexpr bool operator==(Outcomes, Outcomes) = default;

private:
  std::uint8_t bits_ = 0b0100;
};

// One placed sender row and the controls its message's send words carry.
struct SenderBody {
  ScheduledSenderRow sender;
  // Numbers the senders of a schedule in the order they were appended.
  std::uint64_t order = 0;
  // Sorted by cycle (stable): the controls at cycles in the payload window's closed interval,
  // except those at its start when another window ends there.
  std::vector<ReceiveEvent> controls;
  // Two controls at one cycle make the message's words depend on the parity it starts at.
  bool carries_pair = false;
};

enum class UnitKind : std::uint8_t { Controls, Sender };

struct TimelineUnit {
  // Controls: the cycle of its controls; sender: its payload start.
  std::uint32_t key = 0;
  // The cycle the encoding reaches after the unit (a sender's is its payload end).
  std::uint32_t end_cycles = 0;
  // Controls only: one or two, in the order of the tile's events.
  std::array<std::uint32_t, 2> instructions{};
  std::array<ReceiveEventKind, 2> kinds{};
  std::uint8_t control_count = 0;
  UnitKind kind = UnitKind::Controls;
  Outcomes outcomes;
  // Sender only.
  std::shared_ptr<const SenderBody> sender;
};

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
    Summary summary{1, unit.key, unit.outcomes, 0, 0, 0, 0};
    if (unit.kind == UnitKind::Sender) {
      summary.senders = 1;
      summary.first_sender_start = unit.key;
      summary.last_sender_end = unit.end_cycles;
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
};

using Timeline = PersistentTree<TimelineTraits>;

// The units [begin, end) of a timeline replaced by `units`.
struct TimelineSplice {
  std::size_t begin;
  std::size_t end;
  std::vector<TimelineUnit> units;
};

// A checked change of one schedule. Its splices are sorted and disjoint, and hold every changed
// unit together with the neighbours whose encoding depends on it, all with their outcomes.
struct TimelineEdit {
  std::vector<TimelineSplice> splices;
  std::uint32_t event_cycles = 0;
  std::optional<ReceiveStream> receive_stream;
  bool appends_sender = false;
};

} // namespace tavix_exchange::detail
