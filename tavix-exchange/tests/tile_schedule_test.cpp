// The per-tile exchange schedule: where sender and receiver rows fit next, what their appends
// record, and that a failed append changes nothing.
#include "tavix_exchange/tile_schedule.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_exchange/diagnostic/validator.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_exchange {
namespace {

using testing::outcome;
using testing::schedule_text;
using testing::U32_MAX;

// A message of `words` (at most 64) that starts with the row, at offset 0.
PlanRow schedule_sender_row(std::uint32_t words) {
  return {SYNC_SUPERVISOR_INSTRUCTION, *encode_send(words - 1, 1, 0), RETURN_INSTRUCTION};
}

// Source control after 20 cycles, teardown after 8 more, pointer after 50 more, then a delay of
// 12: at offset 0 the events fall at 20, 28 and 78 and the row ends at 90.
PlanRow worked_receiver(std::uint32_t pointer_word_address) {
  return {SYNC_SUPERVISOR_INSTRUCTION,
          delay_xpic(19, 0, 130),
          delay_xpic(7, 0, NEUTRAL_CONTROL_OPERAND),
          delay_pic(49, 0, pointer_word_address),
          delay(11),
          RETURN_INSTRUCTION};
}

// Source control after 10 cycles, then the pointer after `pointer_advance` more, a teardown one
// cycle later and a delay of 56.
PlanRow pointer_first_receiver(std::uint32_t pointer_advance, std::uint32_t pointer_word_address) {
  return {SYNC_SUPERVISOR_INSTRUCTION,
          delay_xpic(9, 0, 130),
          delay_pic(pointer_advance - 1, 0, pointer_word_address),
          delay_xpic(0, 0, NEUTRAL_CONTROL_OPERAND),
          delay(55),
          RETURN_INSTRUCTION};
}

ReceiveEvent event(std::uint32_t cycles, std::uint32_t instruction, ReceiveEventKind kind) {
  return {cycles, instruction, kind};
}

TEST(TileProgramSchedule, WorkedReceivesShareTheStreamAndItsPointer) {
  TileProgramSchedule schedule;
  EXPECT_EQ(schedule.event_cycles(), 0u);
  EXPECT_EQ(schedule.finish(), std::vector<std::uint32_t>{RETURN_INSTRUCTION});

  const PlanRow first = worked_receiver(0x14000);
  ASSERT_EQ(schedule.earliest_receiver_offset(first, 6, 100), 100u);
  ASSERT_EQ(outcome(schedule.append_receiver_at(first, 100, 6)), "ok");
  const std::uint32_t source = delay_xpic(19, 0, 130);
  const std::uint32_t neutral = delay_xpic(7, 0, NEUTRAL_CONTROL_OPERAND);
  EXPECT_EQ(schedule.receive_events(),
            (std::vector<ReceiveEvent>{
                event(120, source, ReceiveEventKind::Source),
                event(126, neutral, ReceiveEventKind::Neutral),
                event(178, delay_pic(49, 0, 0x14000), ReceiveEventKind::Pointer)}));
  EXPECT_EQ(schedule.event_cycles(), 190u);
  EXPECT_EQ(schedule.receive_stream(), (ReceiveStream{126, 184, 0x50018}));

  // The next address carries the pointer; the search lifts the offset to the stream's end and
  // the new source takes over the old teardown.
  const PlanRow second = worked_receiver(0x14006);
  ASSERT_EQ(schedule.earliest_receiver_offset(second, 6, 0), 106u);
  const auto window = schedule.append_receiver_at(second, 106, 6);
  ASSERT_EQ(outcome(window), "ok");
  EXPECT_EQ(window->source_start, 126u);
  EXPECT_EQ(window->source_end, 132u);
  EXPECT_EQ(window->payload_start, 184u);
  EXPECT_EQ(window->payload_end, 190u);
  EXPECT_EQ(window->horizon, 196u);
  EXPECT_EQ(schedule.receive_events(),
            (std::vector<ReceiveEvent>{
                event(120, source, ReceiveEventKind::Source),
                event(126, source, ReceiveEventKind::Source),
                event(132, neutral, ReceiveEventKind::Neutral),
                event(178, delay_pic(49, 0, 0x14000), ReceiveEventKind::Pointer)}));
  EXPECT_EQ(schedule.event_cycles(), 196u);
  EXPECT_EQ(schedule.receive_stream(), (ReceiveStream{132, 190, 0x50030}));

  const auto program = schedule.finish();
  ASSERT_EQ(outcome(program), "ok");
  EXPECT_EQ(outcome(diagnostic::validate_tile_program(schedule, *program)), "ok");
}

TEST(TileProgramSchedule, CarriedPointerWaitsForTheStreamsPayload) {
  // The second row reaches its pointer one cycle sooner after its source than the first did:
  // bounded by the source end alone its payload would start inside the first one's.
  TileProgramSchedule schedule;
  ASSERT_EQ(outcome(schedule.append_receiver_at(pointer_first_receiver(60, 0x14000), 0, 53)), "ok");
  ASSERT_EQ(schedule.receive_stream(), (ReceiveStream{63, 123, 0x500D4}));
  const PlanRow carried = pointer_first_receiver(59, 0x14035);
  ASSERT_EQ(schedule.earliest_receiver_offset(carried, 52, 0), 54u);

  const TileProgramSchedule before = schedule;
  EXPECT_EQ(outcome(schedule.append_receiver_at(carried, 53, 52)),
            schedule_text("overlapping receive streams"));
  EXPECT_EQ(schedule, before);
  ASSERT_EQ(outcome(schedule.append_receiver_at(carried, 54, 52)), "ok");
  EXPECT_EQ(schedule.receive_stream(), (ReceiveStream{116, 175, 0x501A4}));
  EXPECT_EQ(
      std::ranges::count(schedule.receive_events(), ReceiveEventKind::Pointer, &ReceiveEvent::kind),
      1);
}

TEST(TileProgramSchedule, SendersLandAfterCommittedPayloadsAndClearOfControls) {
  TileProgramSchedule schedule;
  ASSERT_EQ(outcome(schedule.append_sender_at(schedule_sender_row(20), 0)), "ok");
  EXPECT_EQ(schedule.event_cycles(), 20u);
  // Exactly at the end of the conflicting payload, not a cycle later.
  EXPECT_EQ(schedule.earliest_sender_offset(schedule_sender_row(10), 5), 20u);
  EXPECT_EQ(schedule.earliest_sender_offset(schedule_sender_row(10), 20), 20u);

  schedule = TileProgramSchedule(schedule.senders(),
                                 {event(40, delay_xpic(0, 0, 130), ReceiveEventKind::Source),
                                  event(41, delay_pic(0, 0, 0x14000), ReceiveEventKind::Pointer)},
                                 schedule.event_cycles(), schedule.receive_stream());
  EXPECT_EQ(schedule.earliest_sender_offset(schedule_sender_row(10), 39), 42u);
  EXPECT_EQ(schedule.earliest_sender_offset(schedule_sender_row(10), 40), 42u);
  // A control two cycles after the start rides on the send.
  EXPECT_EQ(schedule.earliest_sender_offset(schedule_sender_row(10), 38), 38u);

  const TileProgramSchedule before = schedule;
  EXPECT_EQ(outcome(schedule.append_sender_at(schedule_sender_row(10), 15)),
            schedule_text("overlapping outgoing messages"));
  EXPECT_EQ(outcome(schedule.append_sender_at(schedule_sender_row(10), 40)),
            schedule_text("unencodable initial send control"));
  EXPECT_EQ(outcome(schedule.append_sender_at(schedule_sender_row(10), 39)),
            schedule_text("unencodable initial send control"));
  EXPECT_EQ(schedule, before);
  ASSERT_EQ(outcome(schedule.append_sender_at(schedule_sender_row(10), 38)), "ok");
  EXPECT_EQ(schedule.senders().back(), (ScheduledSenderRow{schedule_sender_row(10), 38, 48}));
  EXPECT_EQ(schedule.event_cycles(), 48u);
}

TEST(TileProgramSchedule, ReceivesStepPastSenderStartsAndForeignControls) {
  // The worked row at offset 0 puts its controls at 20, 26 (teardown after 6 words) and 78.
  const PlanRow row = worked_receiver(0x14000);
  TileProgramSchedule schedule;
  ASSERT_EQ(outcome(schedule.append_sender_at(schedule_sender_row(4), 19)), "ok");
  // The source would fall one cycle after the sender's start, then on a control-free cycle.
  EXPECT_EQ(schedule.earliest_receiver_offset(row, 6, 0), 1u);

  // A neutral control meets a new source only when the source replaces it.
  TileProgramSchedule foreign;
  foreign = TileProgramSchedule(
      {}, {event(20, delay_xpic(0, 0, NEUTRAL_CONTROL_OPERAND), ReceiveEventKind::Neutral)}, 0,
      std::nullopt);
  EXPECT_EQ(foreign.earliest_receiver_offset(row, 6, 0), 1u);
  // A pointer can share the cycle of the source.
  foreign = TileProgramSchedule({}, {event(20, delay_pic(0, 0, 0x100), ReceiveEventKind::Pointer)},
                                0, std::nullopt);
  EXPECT_EQ(foreign.earliest_receiver_offset(row, 6, 0), 0u);

  // The search keeps receive controls off sender starts; a direct append does not look.
  TileProgramSchedule direct;
  ASSERT_EQ(outcome(direct.append_sender_at(schedule_sender_row(4), 19)), "ok");
  ASSERT_EQ(outcome(direct.append_receiver_at(row, 0, 6)), "ok");
  EXPECT_EQ(outcome(direct.finish()), schedule_text("unencodable initial send control"));
}

TEST(TileProgramSchedule, AppendsThatBreakTheStreamChangeNothing) {
  TileProgramSchedule schedule;
  ASSERT_EQ(outcome(schedule.append_receiver_at(worked_receiver(0x14000), 100, 6)), "ok");
  const TileProgramSchedule before = schedule;
  EXPECT_EQ(outcome(schedule.append_receiver_at(worked_receiver(0x14100), 105, 6)),
            schedule_text("overlapping receive streams"));
  // Two pointers at one cycle.
  std::vector<ReceiveEvent> events = schedule.receive_events();
  events.push_back(event(200, delay_pic(0, 0, 0), ReceiveEventKind::Pointer));
  schedule = TileProgramSchedule(schedule.senders(), events, schedule.event_cycles(),
                                 schedule.receive_stream());
  const TileProgramSchedule with_pointer = schedule;
  EXPECT_EQ(outcome(schedule.append_receiver_at(worked_receiver(0x14100), 122, 6)),
            schedule_text("incompatible simultaneous receive controls"));
  EXPECT_EQ(schedule, with_pointer);
  schedule = before;

  // A second receive's own teardown replaces the first one's when they abut.
  ASSERT_EQ(outcome(schedule.append_receiver_at(worked_receiver(0x14100), 106, 6)), "ok");
  EXPECT_EQ(
      std::ranges::count(schedule.receive_events(), ReceiveEventKind::Neutral, &ReceiveEvent::kind),
      1);
  EXPECT_EQ(
      std::ranges::count(schedule.receive_events(), ReceiveEventKind::Pointer, &ReceiveEvent::kind),
      2);
}

TEST(TileProgramSchedule, WorkAheadOfTheFirstUnitResettlesIt) {
  // A source far enough out that it needs a delay word from cycle 0 but not from the new work,
  // then a pair on the next cycle, which needs an even word count right after the source. Moving
  // the source's start changes its word count, so the pair's verdict flips; the incremental
  // check must see that as a fresh build of the same contents does.
  const std::vector<ReceiveEvent> far_controls = {
      event(4200, delay_xpic(0, 0, 130), ReceiveEventKind::Source),
      event(4201, delay_pic(0, 0, 0x14000), ReceiveEventKind::Pointer),
      event(4201, delay_xpic(0, 0, NEUTRAL_CONTROL_OPERAND), ReceiveEventKind::Neutral)};
  const auto far_work = [&] { return TileProgramSchedule({}, far_controls, 4300, std::nullopt); };

  struct Case {
    std::string name;
    std::function<std::expected<void, ExchangeError>(TileProgramSchedule&)> insert;
    std::string finishes;
  };
  const std::vector<Case> cases = {
      {"a message ending 4000 cycles before the source",
       [](TileProgramSchedule& schedule) {
         return schedule.append_sender_at(schedule_sender_row(10), 190);
       },
       schedule_text("SENDPICP instruction alignment")},
      {"a receive of three controls, the last 4022 cycles before the source",
       [](TileProgramSchedule& schedule) -> std::expected<void, ExchangeError> {
         TAVIX_TRY(schedule.append_receiver_at(worked_receiver(0x15000), 100, 6));
         return {};
       },
       "ok"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TileProgramSchedule schedule = far_work();
    ASSERT_EQ(outcome(schedule.encodes()), "ok");
    ASSERT_EQ(outcome(test.insert(schedule)), "ok");
    const TileProgramSchedule fresh(schedule.senders(), schedule.receive_events(),
                                    schedule.event_cycles(), schedule.receive_stream());
    EXPECT_EQ(outcome(schedule.finish()), test.finishes);
    EXPECT_EQ(outcome(fresh.encodes()), test.finishes);
    EXPECT_EQ(outcome(schedule.encodes()), test.finishes);
  }
}

TEST(TileProgramSchedule, SearchesReportBrokenRowsAndOverflow) {
  const PlanRow without_pointer = {SYNC_SUPERVISOR_INSTRUCTION, delay_xpic(19, 0, 130),
                                   delay_xpic(7, 0, NEUTRAL_CONTROL_OPERAND), delay(11),
                                   RETURN_INSTRUCTION};
  TileProgramSchedule streaming;
  ASSERT_EQ(outcome(streaming.append_receiver_at(worked_receiver(0x14000), 0, 6)), "ok");

  struct Failure {
    std::string name;
    std::expected<std::uint32_t, ExchangeError> result;
    std::string_view text;
  };
  const TileProgramSchedule empty;
  const std::vector<Failure> cases = {
      {"a row without a pointer after an open stream",
       streaming.earliest_receiver_offset(without_pointer, 6, 0), "receive pointer event"},
      {"a row without a pointer", empty.earliest_receiver_offset(without_pointer, 6, 0),
       "receive pointer event"},
      {"a sender window past the cycle range",
       empty.earliest_sender_offset(schedule_sender_row(10), U32_MAX - 5), "send offset overflow"},
      {"a receive past the cycle range",
       empty.earliest_receiver_offset(worked_receiver(0), 6, U32_MAX - 10),
       "receive offset overflow"},
      {"a sender row without a return word",
       empty.earliest_sender_offset({SYNC_SUPERVISOR_INSTRUCTION, *encode_send(0, 1, 0)}, 0),
       "sender row return"},
  };
  for (const Failure& failure : cases) {
    SCOPED_TRACE(failure.name);
    EXPECT_EQ(outcome(failure.result), schedule_text(failure.text));
  }
}

} // namespace
} // namespace tavix_exchange
