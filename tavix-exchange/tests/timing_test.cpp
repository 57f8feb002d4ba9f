// Row timing: payload windows, receive events, shifted timings and receive windows.
#include "tavix_exchange/timing.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_exchange {
namespace {

using tavix_platform::render;
using testing::outcome;
using testing::schedule_text;
using testing::U32_MAX;

// The three helpers give each ReceiveEventKind a fixed instruction word, so the ReceiveEvents test
// can place any kind at any cycle and vary only kind and cycle.
ReceiveEvent source_event_at(std::uint32_t cycles) {
  return {cycles, delay_xpic(0, 0, 5), ReceiveEventKind::Source};
}
ReceiveEvent pointer_event_at(std::uint32_t cycles) {
  return {cycles, delay_pic(0, 0, 0x14000), ReceiveEventKind::Pointer};
}
ReceiveEvent neutral_event_at(std::uint32_t cycles) {
  return {cycles, delay_xpic(0, 0, NEUTRAL_CONTROL_OPERAND), ReceiveEventKind::Neutral};
}

// [sync, delay of 10, SEND of 64, SEND-with-offset of 36, return, four zeros].
const PlanRow WORKED_SENDER = {SYNC_SUPERVISOR_INSTRUCTION,
                               delay(9),
                               0x7FE00001,
                               send_off(35, 1, 0),
                               RETURN_INSTRUCTION,
                               0,
                               0,
                               0,
                               0};

// Source control after 20 cycles, teardown after 8 more, pointer 0x14000 after 50 more, then a
// delay of 12: at offset 0 the events fall at 20, 28 and 78, and the row ends at 90.
const std::uint32_t WORKED_SOURCE = delay_xpic(19, 0, 130);
// Each delay field holds one less than its cycle count, as delay(9) is a delay of 10: the fields
// 19, 7 and 49 give the 20, 8 and 50 cycles above, and delay(11) gives the trailing 12.
const std::uint32_t WORKED_NEUTRAL = delay_xpic(7, 0, NEUTRAL_CONTROL_OPERAND);
const std::uint32_t WORKED_POINTER = delay_pic(49, 0, 0x14000);
// The controls need not come in this order: early_pointer below parses with its pointer ahead of
// the teardown.
const PlanRow WORKED_RECEIVER = {SYNC_SUPERVISOR_INSTRUCTION,
                                 WORKED_SOURCE,
                                 WORKED_NEUTRAL,
                                 WORKED_POINTER,
                                 delay(11),
                                 RETURN_INSTRUCTION,
                                 0,
                                 0,
                                 0};

// Fatal gtest assertions can only be used in functions returning void, so this helper, which
// returns the timing, checks the parse with EXPECT_TRUE.
ReceiveRowTiming worked_base() {
  auto base = receive_row_timing(WORKED_RECEIVER, 0);
  EXPECT_TRUE(base.has_value()) << outcome(base);
  return *base;
}

TEST(PlanEventCycles, SumsAdvancesAndStepsOverPairOperands) {
  // The pair's operand word reads as a delay of 100 if it were counted.
  const std::vector<std::uint32_t> words = {delay(9),           0x7FE00001, 0xF2600003, delay(99),
                                            RETURN_INSTRUCTION, 0,          0};
  // 10 from the delay, 64 from the SEND and 20 from the pair; delay(99) right after the pair is
  // its operand word and is skipped, which is why the total is 94 and not 194.
  EXPECT_EQ(plan_event_cycles(words), 10u + 64u + 20u);
  // An empty list and a lone return word both time to zero rather than failing.
  EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{}), 0u);
  EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{RETURN_INSTRUCTION}), 0u);

  // 8192 delays of 2^19 cycles reach 2^32.
  const std::vector<std::uint32_t> longest(8191, delay(0x7FFFF));
  EXPECT_EQ(plan_event_cycles(longest), 8191u * 0x80000u);
  // 8191 × 2^19 is 2^32 − 2^19 and still fits; the next delay would make the sum wrap to exactly
  // 0, so the total must be checked and reported instead.
  std::vector<std::uint32_t> too_long = longest;
  too_long.push_back(delay(0x7FFFF));
  EXPECT_EQ(outcome(plan_event_cycles(too_long)), schedule_text("plan event horizon overflow"));
}

TEST(SenderRowTiming, PayloadWindowSpansEverySendAndTheDelaysBetween) {
  const auto worked = sender_row_timing(WORKED_SENDER, 5);
  ASSERT_TRUE(worked.has_value()) << outcome(worked);
  // Start 15 is offset 5 plus the leading delay of 10, the window closes 64 + 36 words later at
  // 115, and with nothing between the last SEND and the return the third field is also 115.
  EXPECT_EQ(*worked, (SenderRowTiming{15, 115, 115}));
  EXPECT_EQ(scheduled_sender_timing(WORKED_SENDER, 5), (ScheduledSenderTiming{15, 115, 115}));

  // Two sends around a delay of 5, then a trailing delay of 3; the return word is the last.
  const PlanRow split = {
      SYNC_SUPERVISOR_INSTRUCTION, 0x79200001, delay(4), send_off(9, 1, 0), delay(2), 0, 0, 0,
      RETURN_INSTRUCTION};
  // With no leading delay the start is offset 0 and the window ends with the second SEND at 25;
  // the trailing delay of 3 only moves the third field to 28, and the zero words before the return
  // add no cycles.
  EXPECT_EQ(sender_row_timing(split, 0), (SenderRowTiming{0, 25, 28}));

  // Words after the return word change nothing.
  PlanRow trailing_words = WORKED_SENDER;
  // A SEND and a delay after the return would lengthen both the window and the end if the parse
  // read past it.
  trailing_words[5] = 0x7FE00001;
  trailing_words[6] = delay(1000);
  EXPECT_EQ(sender_row_timing(trailing_words, 5), worked);
}

TEST(SenderRowTiming, Failures) {
  PlanRow no_entry = WORKED_SENDER;
  // Clearing the sync word, or the return word below, is refused with its own text.
  no_entry[0] = 0;
  PlanRow no_return = WORKED_SENDER;
  no_return[4] = 0;
  // A row with delays but no SEND has no payload window to report.
  const PlanRow no_payload = {
      SYNC_SUPERVISOR_INSTRUCTION, delay(9), RETURN_INSTRUCTION, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(outcome(sender_row_timing(no_entry, 0)), schedule_text("sender row entry"));
  EXPECT_EQ(outcome(sender_row_timing(no_return, 0)), schedule_text("sender row return"));
  EXPECT_EQ(outcome(sender_row_timing(no_payload, 0)), schedule_text("sender payload"));
  // At offset U32_MAX − 110 the row's last cycle, offset + 110, is exactly U32_MAX; one offset
  // higher it would need 2^32.
  EXPECT_TRUE(sender_row_timing(WORKED_SENDER, U32_MAX - 110).has_value());
  EXPECT_EQ(outcome(sender_row_timing(WORKED_SENDER, U32_MAX - 109)),
            schedule_text("sender event horizon overflow"));
  // scheduled_sender_timing refuses this row with the same text as sender_row_timing.
  EXPECT_EQ(outcome(scheduled_sender_timing(no_payload, 0)), schedule_text("sender payload"));
  // A SEND without a direction sends nothing; its row is refused where it is read.
  PlanRow undirected = WORKED_SENDER;
  // encode_send accepts direction 0 here, since its result is dereferenced directly, so the
  // refusal comes only from the two timing functions.
  undirected[2] = *encode_send(63, 0, 0);
  EXPECT_EQ(outcome(sender_row_timing(undirected, 0)),
            schedule_text("sender send without direction"));
  EXPECT_EQ(outcome(scheduled_sender_timing(undirected, 0)),
            schedule_text("sender send without direction"));
}

TEST(ReceiveRowTiming, EventsTakeEffectWhenTheirDelayEnds) {
  const ReceiveRowTiming base = worked_base();
  const std::vector<ReceiveEvent> events = {
      {20, WORKED_SOURCE, ReceiveEventKind::Source},
      {28, WORKED_NEUTRAL, ReceiveEventKind::Neutral},
      {78, WORKED_POINTER, ReceiveEventKind::Pointer},
  };
  // Events come out in cycle order, each carrying the instruction word that produced it.
  EXPECT_EQ(render(base.events), render(events));
  EXPECT_EQ(base.source_cycles, 20u);
  EXPECT_EQ(base.neutral_cycles, 28u);
  EXPECT_EQ(base.pointer_cycles, 78u);
  // The pointer address is four times the pointer operand: 0x14000 × 4 = 0x50000.
  EXPECT_EQ(base.pointer_address, 0x50000u);
  // The horizon includes the trailing delay of 12 after the last event at 78.
  EXPECT_EQ(base.horizon_cycles, 90u);

  // The source control of a point-to-point row takes effect at 113, not at 0.
  const auto point = Topology::k720().point_to_point(0, 1, 1);
  ASSERT_TRUE(point.has_value());
  const auto point_row = finalize_point_receiver(point->receiver, 0);
  ASSERT_TRUE(point_row.has_value());
  // Timed at offset 0, so 113 is purely the delay that ends with the source control.
  const auto point_timing = receive_row_timing(*point_row, 0);
  ASSERT_TRUE(point_timing.has_value()) << outcome(point_timing);
  EXPECT_EQ(point_timing->source_cycles, 113u);

  // A row without a pointer parses; only a window needs one.
  const PlanRow no_pointer = {SYNC_SUPERVISOR_INSTRUCTION,
                              WORKED_SOURCE,
                              WORKED_NEUTRAL,
                              RETURN_INSTRUCTION,
                              0,
                              0,
                              0,
                              0,
                              0};
  const auto pointerless = receive_row_timing(no_pointer, 0);
  ASSERT_TRUE(pointerless.has_value());
  EXPECT_EQ(pointerless->pointer_cycles, std::nullopt);
  EXPECT_EQ(pointerless->pointer_address, std::nullopt);
  // The window refuses the row for lack of a pointer, with 6 words and no carried stream.
  EXPECT_EQ(outcome(scheduled_receive_window(*pointerless, 0, 6, std::nullopt)),
            schedule_text("receive pointer event"));
}

TEST(ReceiveRowTiming, ShiftingTheBaseEqualsParsingAtTheOffset) {
  const ReceiveRowTiming base = worked_base();
  // U32_MAX − 90 is the largest offset that fits, because the horizon of 90 then lands exactly on
  // U32_MAX.
  for (const std::uint32_t offset : {0u, 1u, 100u, 4095u, U32_MAX - 90}) {
    const auto parsed = receive_row_timing(WORKED_RECEIVER, offset);
    ASSERT_TRUE(parsed.has_value()) << offset;
    EXPECT_EQ(receive_row_timing_from_base(base, offset), parsed) << offset;
  }
  // Shifting a shifted timing adds the offsets.
  const auto once = receive_row_timing_from_base(base, 40);
  ASSERT_TRUE(once.has_value());
  // Composition is checked against a direct parse, not just against the first shift.
  EXPECT_EQ(receive_row_timing_from_base(*once, 60), receive_row_timing(WORKED_RECEIVER, 100));

  // One past the largest offset the horizon would be 2^32; the shift and the direct parse report
  // it with different texts, so both are pinned.
  EXPECT_EQ(outcome(receive_row_timing_from_base(base, U32_MAX - 89)),
            schedule_text("receive offset overflow"));
  EXPECT_EQ(outcome(receive_row_timing(WORKED_RECEIVER, U32_MAX - 89)),
            schedule_text("receive event horizon overflow"));
}

TEST(ReceiveRowTiming, Failures) {
  struct Case {
    std::string_view failure;
    PlanRow row;
  };
  const std::uint32_t sync = SYNC_SUPERVISOR_INSTRUCTION;
  const std::uint32_t ret = RETURN_INSTRUCTION;
  // Rows with a pointer or teardown ahead of the source still reach the duplicate check, and a
  // pointer is optional while a source and a teardown are required.
  const std::vector<Case> cases = {
      {"receive row entry", {0, WORKED_SOURCE, WORKED_NEUTRAL, ret, 0, 0, 0, 0, 0}},
      {"receive row return", {sync, WORKED_SOURCE, WORKED_NEUTRAL, 0, 0, 0, 0, 0, 0}},
      {"multiple receive sources",
       {sync, WORKED_SOURCE, WORKED_NEUTRAL, WORKED_SOURCE, ret, 0, 0, 0, 0}},
      {"multiple receive pointers",
       {sync, WORKED_POINTER, WORKED_SOURCE, WORKED_POINTER, WORKED_NEUTRAL, ret, 0, 0, 0}},
      {"multiple receive teardowns",
       {sync, WORKED_NEUTRAL, WORKED_SOURCE, WORKED_NEUTRAL, ret, 0, 0, 0, 0}},
      // The teardown is looked for before the source.
      {"receive teardown timing", {sync, WORKED_POINTER, delay(3), ret, 0, 0, 0, 0, 0}},
      {"receive source timing", {sync, WORKED_NEUTRAL, WORKED_POINTER, ret, 0, 0, 0, 0, 0}},
  };
  // Each mismatch is reported with the expected text so a failing case can be told apart.
  for (const Case& test : cases)
    EXPECT_EQ(outcome(receive_row_timing(test.row, 0)), schedule_text(test.failure))
        << test.failure;
}

TEST(ScheduledReceiveWindow, WorkedWindowMovesTheTeardownToTheSourceEnd) {
  const auto window = scheduled_receive_window(worked_base(), 100, 6, std::nullopt);
  ASSERT_TRUE(window.has_value()) << outcome(window);
  const std::vector<ReceiveEvent> events = {
      {120, WORKED_SOURCE, ReceiveEventKind::Source},
      {126, WORKED_NEUTRAL, ReceiveEventKind::Neutral},
      {178, WORKED_POINTER, ReceiveEventKind::Pointer},
  };
  // The parsed teardown at 128 moves to 120 + 6 = 126, the source plus the word count; the payload
  // runs from the pointer at 178 for 6 words to 184, the horizon stays 100 + 90 = 190, and the
  // address is carried over.
  const ScheduledReceiverWindow expected{events, 120, 126, 178, 184, 190, 0x50000};
  EXPECT_EQ(render(*window), render(expected));
  // The window's horizon is the row's horizon at that offset.
  EXPECT_EQ(window->horizon, receive_row_timing(WORKED_RECEIVER, 100)->horizon_cycles);
}

TEST(ScheduledReceiveWindow, APointerCarriedFromTheStreamIsNotIssuedAgain) {
  const ReceiveRowTiming base = worked_base();
  // Only the third field, an address equal to the row's 0x50000, differs from the streams below,
  // so that match is what keeps the pointer from being issued.
  const ReceiveStream continuing{110, 120, 0x50000};
  const auto carried = scheduled_receive_window(base, 100, 6, continuing);
  ASSERT_TRUE(carried.has_value()) << outcome(carried);
  EXPECT_EQ(carried->events.size(), 2u);
  for (const ReceiveEvent& event : carried->events)
    EXPECT_NE(event.kind, ReceiveEventKind::Pointer);
  // Without the pointer event the payload still starts at 178, where the pointer would have taken
  // effect.
  EXPECT_EQ(carried->payload_start, 178u);
  EXPECT_EQ(carried->payload_end, 184u);

  const ReceiveStream elsewhere{110, 120, 0x60000};
  const auto not_carried = scheduled_receive_window(base, 100, 6, elsewhere);
  ASSERT_TRUE(not_carried.has_value());
  EXPECT_EQ(not_carried->events.size(), 3u);
  const ReceiveStream without_address{110, 120, std::nullopt};
  EXPECT_EQ(scheduled_receive_window(base, 100, 6, without_address)->events.size(), 3u);
}

TEST(ScheduledReceiveWindow, SharedCyclesAndTheCompletionGuard) {
  // Zero words: the teardown lands on the source control itself.
  EXPECT_EQ(outcome(scheduled_receive_window(worked_base(), 0, 0, std::nullopt)),
            schedule_text("incompatible simultaneous receive controls"));
  // 58 words arrive after the row has ended.
  EXPECT_EQ(outcome(scheduled_receive_window(worked_base(), 0, 58, std::nullopt)),
            schedule_text("receive completion guard"));

  // Source at 20, pointer at 30, teardown at 35, end at 135: with 10 words the teardown moves
  // onto the pointer's cycle, which one instruction can carry.
  const PlanRow early_pointer = {SYNC_SUPERVISOR_INSTRUCTION,
                                 WORKED_SOURCE,
                                 delay_pic(9, 0, 0x14000),
                                 delay_xpic(4, 0, NEUTRAL_CONTROL_OPERAND),
                                 delay(99),
                                 RETURN_INSTRUCTION,
                                 0,
                                 0,
                                 0};
  const auto base = receive_row_timing(early_pointer, 0);
  ASSERT_TRUE(base.has_value());
  const auto window = scheduled_receive_window(*base, 0, 10, std::nullopt);
  ASSERT_TRUE(window.has_value()) << outcome(window);
  ASSERT_EQ(window->events.size(), 3u);
  // On the shared cycle the pointer is listed ahead of the teardown, and the teardown stays at 20
  // + 10 = 30 rather than being pushed to a later cycle.
  EXPECT_EQ(window->events[1].kind, ReceiveEventKind::Pointer);
  EXPECT_EQ(window->events[2].kind, ReceiveEventKind::Neutral);
  EXPECT_EQ(window->events[2].cycles, 30u);
  // Moving the teardown earlier leaves the row's end of 135 unchanged.
  EXPECT_EQ(window->horizon, 135u);
}

TEST(ScheduledReceiveWindow, OverflowFailures) {
  const ReceiveRowTiming base = worked_base();
  // One past the largest offset the worked row takes, so the horizon alone overflows.
  EXPECT_EQ(outcome(scheduled_receive_window(base, U32_MAX - 89, 6, std::nullopt)),
            schedule_text("receive offset overflow"));
  // Source at U32_MAX - 70, pointer at U32_MAX - 12.
  EXPECT_EQ(outcome(scheduled_receive_window(base, U32_MAX - 90, 71, std::nullopt)),
            schedule_text("receive source timing overflow"));
  // 20 words keep the teardown in range, but the payload would end at U32_MAX − 12 + 20, 8 past
  // U32_MAX.
  EXPECT_EQ(outcome(scheduled_receive_window(base, U32_MAX - 90, 20, std::nullopt)),
            schedule_text("receive payload timing overflow"));
}

// Every count on a short and a long k720 route: the plan's rows time to a payload window of
// exactly the transfer's words, and the receiver's window keeps its controls apart.
TEST(PlanRowTiming, PlansOfEveryCountHaveConsistentWindows) {
  const Topology card = Topology::k720();
  for (const std::uint16_t receiver : {std::uint16_t{1}, std::uint16_t{780}}) {
    const std::uint16_t source_physical = card.logical_to_physical[0];
    for (std::uint32_t count = 1; count <= MAXIMUM_TRANSFER_WORDS; ++count) {
      const auto plan = card.point_to_point(0, receiver, count);
      ASSERT_TRUE(plan.has_value()) << count;
      const auto sender = sender_row_timing(plan->sender, 0);
      ASSERT_TRUE(sender.has_value()) << count << ": " << outcome(sender);
      // The sender window is exactly the transfer length, however the payload is split across
      // SENDs.
      ASSERT_EQ(sender->end_cycles - sender->start_cycles, count);
      // Point-to-point receiver rows are templates and are finalized with the sender's physical
      // tile before they are timed.
      const auto row = finalize_point_receiver(plan->receiver, source_physical);
      ASSERT_TRUE(row.has_value());
      const auto base = receive_row_timing(*row, 0);
      ASSERT_TRUE(base.has_value()) << count << ": " << outcome(base);
      const auto window = scheduled_receive_window(*base, 0, count, std::nullopt);
      ASSERT_TRUE(window.has_value()) << count << ": " << outcome(window);
      // Placing the payload never moves the row's end, for any count.
      ASSERT_EQ(window->horizon, base->horizon_cycles) << count;
    }
  }
  const std::vector<std::uint16_t> receivers = {1, 780};
  for (std::uint32_t count = 1; count <= MAXIMUM_TRANSFER_WORDS; ++count) {
    const auto plan = card.multicast(0, receivers, count, 0);
    ASSERT_TRUE(plan.has_value()) << count;
    const auto sender = sender_row_timing(plan->sender, 0);
    ASSERT_TRUE(sender.has_value()) << count << ": " << outcome(sender);
    ASSERT_EQ(sender->end_cycles - sender->start_cycles, count);
    for (const PlanRow& row : plan->receivers) {
      // Multicast receiver rows are timed as they come, without finalize_point_receiver.
      const auto base = receive_row_timing(row, 0);
      ASSERT_TRUE(base.has_value()) << count << ": " << outcome(base);
      const auto window = scheduled_receive_window(*base, 0, count, std::nullopt);
      ASSERT_TRUE(window.has_value()) << count << ": " << outcome(window);
    }
  }
}

TEST(ReceiveEvents, OnlyAPointerSharesACycle) {
  const std::vector<ReceiveEvent> kinds = {source_event_at(9), pointer_event_at(9),
                                           neutral_event_at(9)};
  for (const ReceiveEvent& left : kinds) {
    for (const ReceiveEvent& right : kinds) {
      const bool one_pointer =
          (left.kind == ReceiveEventKind::Pointer) != (right.kind == ReceiveEventKind::Pointer);
      // Only a pair of exactly one pointer and one other control shares an instruction; two
      // pointers, two of the same kind, and source with teardown all fail.
      EXPECT_EQ(receive_events_can_share_instruction(left, right), one_pointer)
          << render(left) << " with " << render(right);
    }
  }
  // Different cycles never share, even for a pointer and a non-pointer.
  EXPECT_FALSE(receive_events_can_share_instruction(source_event_at(9), pointer_event_at(10)));

  struct Case {
    std::vector<ReceiveEvent> events;
    bool valid;
  };
  // Three events on one cycle fail even though each pairs with the pointer, and a kind may recur
  // at distinct cycles, as the source at 1 and 7 shows; putting the teardown first on a cycle does
  // not let a source join it.
  const std::vector<Case> cases = {
      {{}, true},
      {{source_event_at(1), neutral_event_at(2), pointer_event_at(3)}, true},
      {{source_event_at(4), pointer_event_at(4)}, true},
      {{pointer_event_at(4), neutral_event_at(4)}, true},
      {{source_event_at(1), pointer_event_at(4), neutral_event_at(4), source_event_at(7)}, true},
      {{pointer_event_at(4), pointer_event_at(4)}, false},
      {{source_event_at(4), source_event_at(4)}, false},
      {{source_event_at(4), neutral_event_at(4)}, false},
      {{source_event_at(4), pointer_event_at(4), neutral_event_at(4)}, false},
      {{source_event_at(1), neutral_event_at(5), source_event_at(5)}, false},
  };
  for (const Case& test : cases) {
    const auto result = validate_receive_events(test.events);
    // Success renders as ok, and every refusal here with the same text.
    EXPECT_EQ(outcome(result),
              test.valid ? "ok" : schedule_text("incompatible simultaneous receive controls"))
        << render(test.events);
  }
}

} // namespace
} // namespace tavix_exchange
