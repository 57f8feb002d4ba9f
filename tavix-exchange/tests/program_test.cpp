// Scheduled-program encoding: worked programs, controls folded into sends, SENDPICP parity,
// and the failures a schedule can reach. Every program that encodes is also checked to end
// with the return word, hold no synchronisation word, last its horizon and validate.
#include "tavix_exchange/program.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_exchange/diagnostic/validator.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_exchange/tile_schedule.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_exchange {
namespace {

using testing::outcome;
using testing::schedule_text;
using Words = std::vector<std::uint32_t>;

const std::uint32_t SOURCE_WORD = delay_xpic(0, 0, 130);
const std::uint32_t NEUTRAL_WORD = delay_xpic(0, 0, NEUTRAL_CONTROL_OPERAND);
// The three event words carry a zero delay operand; each helper below pairs one of them with the
// cycle the test gives, so events of one kind differ only in their cycle.
const std::uint32_t POINTER_WORD = delay_pic(0, 0, 0x14000);

ReceiveEvent source_at(std::uint32_t cycles) {
  return {cycles, SOURCE_WORD, ReceiveEventKind::Source};
}
ReceiveEvent neutral_at(std::uint32_t cycles) {
  return {cycles, NEUTRAL_WORD, ReceiveEventKind::Neutral};
}
ReceiveEvent pointer_at(std::uint32_t cycles) {
  return {cycles, POINTER_WORD, ReceiveEventKind::Pointer};
}

// A sender row whose message of `words` (at most 4160) starts with a SEND of up to 64 words
// from `source_word` in `direction`, followed by a SEND-with-offset for the rest.
PlanRow sender_row(std::uint32_t words, std::uint32_t direction = 1,
                   std::uint32_t source_word = 0) {
  // The SEND takes at most 64 words, and the rest go to one SEND-with-offset; 100 words gives a
  // SEND of 64 (operand 63) and an offset send of 36 (operand 35). `words` must be at least 1,
  // because `first - 1` is the count operand.
  const std::uint32_t first = std::min(words, 64u);
  // Index 0 holds the synchronisation word that the encoder must strip. The operands here stay in
  // range, so the encode result is dereferenced without a check.
  PlanRow row{SYNC_SUPERVISOR_INSTRUCTION, *encode_send(first - 1, direction, source_word)};
  // Slot 2 is the first free one after the synchronisation word and the SEND, and it takes the
  // offset send or the return word.
  std::size_t next = 2;
  if (words > 64)
    row[next++] = send_off(words - 65, direction, 0);
  row[next] = RETURN_INSTRUCTION;
  return row;
}

ScheduledSenderRow placed(std::uint32_t words, std::uint32_t start, std::uint32_t direction = 1,
                          std::uint32_t source_word = 0) {
  // The window takes one cycle per word: placed(100, 10) covers cycles 10 to 110.
  return {sender_row(words, direction, source_word), start, start + words};
}

std::uint32_t send_words(std::uint32_t words, std::uint32_t direction = 1,
                         std::uint32_t source_word = 0) {
  // The SEND count operand is one less than the word count, so send_words(64) encodes operand 63.
  return *encode_send(words - 1, direction, source_word);
}

// Encodes and checks the properties every encoded program has.
[[nodiscard]] std::expected<Words, ExchangeError>
encode(const std::vector<ScheduledSenderRow>& senders, const std::vector<ReceiveEvent>& events,
       std::uint32_t horizon) {
  auto program = build_scheduled_program(senders, events, horizon);
  // A failed build is handed back untouched, because the property checks below only make sense for
  // a program that exists.
  if (!program)
    return program;
  EXPECT_EQ(program->back(), RETURN_INSTRUCTION);
  // Sender rows begin with the synchronisation word, and it must not survive into the merged
  // program.
  EXPECT_EQ(std::ranges::count(*program, SYNC_SUPERVISOR_INSTRUCTION), 0);
  // The encoded delays and sends must add up to exactly the horizon, no more and no less.
  EXPECT_EQ(plan_event_cycles(*program), horizon);
  std::vector<ReceiveEvent> sorted = events;
  // The validator gets the events ordered by cycle. The stable sort keeps events that share a
  // cycle, such as a pointer and a teardown at 7, in the order the case lists them.
  std::ranges::stable_sort(sorted, {}, &ReceiveEvent::cycles);
  // No receive stream is given, so validation rests only on the senders, the events and the
  // horizon.
  const TileProgramSchedule schedule{senders, sorted, horizon, std::nullopt};
  EXPECT_EQ(outcome(diagnostic::validate_tile_program(schedule, *program)), "ok");
  return program;
}

// One named input (sender rows, receive events, horizon) and the exact word sequence it must
// encode to.
struct WorkedProgram {
  std::string name;
  std::vector<ScheduledSenderRow> senders;
  std::vector<ReceiveEvent> events;
  std::uint32_t horizon;
  Words expected;
};

TEST(ScheduledProgram, EncodesWorkedPrograms) {
  // In the 100-word case the same word pads both the ten cycles before the message at 10 and the
  // ten cycles after it ends at 110, up to the horizon of 120. In the last case the row starting
  // at 0 (direction 1) comes first even though it is listed second.
  const std::vector<WorkedProgram> cases = {
      {"empty", {}, {}, 0, {RETURN_INSTRUCTION}},
      {"padding only", {}, {}, 5, {0x40A00004, RETURN_INSTRUCTION}},
      {"padding past one delay word",
       {},
       {},
       0x80001,
       {0x40A7FFFF, 0x40A00000, RETURN_INSTRUCTION}},
      {"one message of 100 words",
       {placed(100, 10)},
       {},
       120,
       {0x40A00009, send_words(64), send_off(35, 1, 0), 0x40A00009, RETURN_INSTRUCTION}},
      {"a source control at 200 from phase entry",
       {},
       {{200, delay_xpic(0, 1, 130), ReceiveEventKind::Source}},
       200,
       {delay_xpic(199, 1, 130), RETURN_INSTRUCTION}},
      {"a pointer control at 200 waits in a plain delay first",
       {},
       {pointer_at(200)},
       200,
       {0x40A00047, delay_pic(127, 0, 0x14000), RETURN_INSTRUCTION}},
      {"a pointer and a teardown at one cycle start a pair at an even word",
       {},
       {pointer_at(7), neutral_at(7)},
       20,
       {delay(4), delay(0), 0xF0000000u | 13u << 21, 0x640u << 18 | 0x14000u, RETURN_INSTRUCTION}},
      {"a control two cycles into a payload follows a one-word SEND",
       {placed(20, 10)},
       {source_at(12)},
       30,
       {0x40A00009, send_words(1), 0x70100000u | 18u << 21 | 130u, RETURN_INSTRUCTION}},
      {"controls at consecutive cycles take one SENDPIC each",
       {placed(20, 10)},
       {source_at(12), pointer_at(13)},
       30,
       {0x40A00009, send_words(1), 0x70100000u | 130u,
        0x70100000u | 17u << 21 | 2u << 18 | 0x14000u, RETURN_INSTRUCTION}},
      {"a pair inside a payload sends from the message's next word",
       {placed(30, 10, 3, 0x100)},
       {pointer_at(15), source_at(15)},
       40,
       {0x40A00009, send_words(4, 3, 0x100), 0xF0000000u | 25u << 21 | 0x104u << 3 | 3u,
        130u << 18 | 0x14000u, RETURN_INSTRUCTION}},
      {"a pair at an odd word splits the words before it",
       {placed(30, 0, 3, 0x100)},
       {pointer_at(5), source_at(5)},
       30,
       {send_words(1, 3, 0x100), send_off(2, 3, 0), 0xF0000000u | 25u << 21 | 0x104u << 3 | 3u,
        130u << 18 | 0x14000u, RETURN_INSTRUCTION}},
      {"a pair after 65 words splits the last chunk longer than one word, not the final one",
       {placed(100, 10, 3, 0x100)},
       {pointer_at(76), source_at(76)},
       110,
       {0x40A00009, send_words(1, 3, 0x100), send_off(62, 3, 0), send_off(0, 3, 0),
        0xF0000000u | 34u << 21 | 0x141u << 3 | 3u, 130u << 18 | 0x14000u, RETURN_INSTRUCTION}},
      {"abutting payload windows",
       {placed(10, 0), placed(10, 10)},
       {},
       20,
       {send_words(10), send_words(10), RETURN_INSTRUCTION}},
      {"rows are placed by start cycle, not by list order",
       {placed(10, 10, 2), placed(10, 0, 1)},
       {},
       20,
       {send_words(10, 1), send_words(10, 2), RETURN_INSTRUCTION}},
  };
  for (const WorkedProgram& worked : cases) {
    SCOPED_TRACE(worked.name);
    // encode() also runs the parity, horizon and validator checks on each case's program.
    const auto program = encode(worked.senders, worked.events, worked.horizon);
    // ASSERT leaves the whole test, so a case that fails to encode stops the later cases; the
    // comparison below only dereferences a success.
    ASSERT_EQ(outcome(program), "ok");
    EXPECT_EQ(*program, worked.expected);
  }
}

TEST(ScheduledProgram, LongMessagesWithControlsStillCoverTheirWindows) {
  // Controls spread through a 4148-word message, singles and pairs, including pairs that must
  // be brought to an even word index after a SENDPIC.
  const std::vector<ReceiveEvent> events = {source_at(40),    pointer_at(42),   neutral_at(42),
                                            source_at(300),   pointer_at(301),  source_at(302),
                                            pointer_at(2000), neutral_at(2000), source_at(4100)};
  // The message covers cycles 5 to 4153, so every control from 40 to 4100 falls inside the payload
  // and must be folded into its sends. Its 4148 words split into a SEND of 64 and an offset send
  // of 4084.
  const auto program = encode({placed(4148, 5, 2, 0x200)}, events, 5000);
  ASSERT_EQ(outcome(program), "ok");
}

// One broken schedule and the text of the schedule error its build must report.
struct FailingProgram {
  std::string name;
  std::vector<ScheduledSenderRow> senders;
  std::vector<ReceiveEvent> events;
  std::uint32_t horizon;
  std::string_view text;
};

TEST(ScheduledProgram, ReportsTheRuleABrokenScheduleBreaks) {
  ScheduledSenderRow no_send = placed(10, 0);
  // Replacing the SEND with a SEND-with-offset leaves the row with no initial SEND.
  no_send.row[1] = send_off(9, 1, 0);
  ScheduledSenderRow two_sends = placed(10, 0);
  // placed(10, 0) ends its row with the return word at index 2. This overwrites it with a second
  // SEND and moves the return word to index 3.
  two_sends.row[2] = send_words(1);
  two_sends.row[3] = RETURN_INSTRUCTION;
  ScheduledSenderRow short_payload = placed(10, 0);
  // The window is stretched to cycle 20 while the row still sends only 10 words.
  short_payload.end_cycles = 20;

  // The first case overlaps because the 11-word window runs to cycle 11 while the next one starts
  // at 10. These cases call build_scheduled_program directly, since encode()'s checks apply only
  // to programs that build.
  const std::vector<FailingProgram> cases = {
      {"overlapping payload windows",
       {placed(11, 0), placed(10, 10)},
       {},
       20,
       "overlapping outgoing messages"},
      {"a payload past the horizon", {placed(10, 0)}, {}, 5, "plan delay order"},
      {"a control past the horizon", {}, {source_at(10)}, 5, "plan delay order"},
      {"two sources at one cycle",
       {},
       {source_at(5), source_at(5)},
       10,
       "incompatible simultaneous receive controls"},
      {"a pair at phase entry",
       {},
       {pointer_at(0), neutral_at(0)},
       10,
       "receive control at phase entry"},
      {"a pair after the horizon",
       {},
       {pointer_at(10), neutral_at(10)},
       5,
       "receive control order"},
      {"a pair with no cycle left before the horizon",
       {},
       {pointer_at(10), neutral_at(10)},
       9,
       "empty SENDPICP interval"},
      {"a control at phase entry", {}, {source_at(0)}, 10, "receive control issue interval"},
      {"a control issued by a plain delay",
       {},
       {{5, delay(0), ReceiveEventKind::Source}},
       10,
       "receive timed event"},
      {"a pair right after a single control lands at an odd word",
       {},
       {source_at(5), pointer_at(6), neutral_at(6)},
       10,
       "SENDPICP instruction alignment"},
      {"a control at phase entry inside a payload",
       {placed(10, 0)},
       {source_at(0)},
       10,
       "send control at phase entry"},
      {"a control at the payload's first cycle",
       {placed(10, 10)},
       {source_at(10)},
       20,
       "send control order"},
      {"a control on the payload's second cycle",
       {placed(10, 10)},
       {source_at(11)},
       20,
       "unencodable initial send control"},
      {"a control past the words of a stretched window",
       {short_payload},
       {source_at(15)},
       20,
       "send control beyond payload"},
      {"a stretched window", {short_payload}, {}, 20, "sender payload horizon"},
      {"a row without a SEND", {no_send}, {}, 10, "sender payload"},
      {"a row with two SENDs", {two_sends}, {}, 11, "multiple initial sends"},
      {"a SEND without a direction", {placed(10, 0, 0)}, {}, 10, "sender send without direction"},
      {"a pair whose source word leaves the address field",
       {placed(20, 0, 3, 0x3FFFF)},
       {pointer_at(3), source_at(3)},
       20,
       "SENDPICP operand"},
  };
  for (const FailingProgram& failing : cases) {
    SCOPED_TRACE(failing.name);
    EXPECT_EQ(outcome(build_scheduled_program(failing.senders, failing.events, failing.horizon)),
              schedule_text(failing.text));
  }
}

TEST(ScheduledProgram, SendWordHelpersCheckTheirOperands) {
  // Resizing keeps the direction and source word and changes only the count.
  EXPECT_EQ(resize_send(send_words(10, 2, 0x1234), 64), send_words(64, 2, 0x1234));
  // Sizes 65 and 0 are rejected while 64 is accepted, and an offset send is not taken as a SEND to
  // resize.
  EXPECT_EQ(outcome(resize_send(send_words(10), 65)), schedule_text("initial send size"));
  EXPECT_EQ(outcome(resize_send(send_words(10), 0)), schedule_text("initial send size"));
  EXPECT_EQ(outcome(resize_send(send_off(9, 1, 0), 5)), schedule_text("initial send size"));

  EXPECT_EQ(encode_send_control(63, {9, delay_pic(3, 1, 0x2ABCD), ReceiveEventKind::Pointer}),
            0x70100000u | 63u << 21 | 3u << 18 | 0x2ABCDu);
  EXPECT_EQ(encode_send_control(0, {9, delay_xpic(3, 1, 0x640), ReceiveEventKind::Neutral}),
            0x70100000u | 1u << 18 | 0x640u);
  // 63 is the largest count this encoder accepts, and 64 is rejected.
  EXPECT_EQ(outcome(encode_send_control(64, source_at(9))), schedule_text("SENDPIC count"));

  const std::vector<ReceiveEvent> pair = {source_at(9), pointer_at(9)};
  // The operands 63, 0x3FFFF and 7 sit at their limits here, and one step past each is rejected in
  // the failures below.
  const auto words = encode_send_control_pair(63, 0x3FFFF, 7, pair);
  ASSERT_EQ(outcome(words), "ok");
  EXPECT_EQ((*words)[0], 0xF0000000u | 63u << 21 | 0x3FFFFu << 3 | 7u);
  EXPECT_EQ((*words)[1], 130u << 18 | 0x14000u);
  const std::vector<ReceiveEvent> selected_pointer = {
      {9, delay_pic(0, 1, 0x14000), ReceiveEventKind::Pointer}, neutral_at(9)};
  // A pointer built with 1 as its second operand sets a bit that the all-zero pair leaves clear,
  // so the first word becomes 0xF8000000 instead of 0xF0000000.
  EXPECT_EQ((*encode_send_control_pair(0, 0, 0, selected_pointer))[0], 0xF8000000u);

  struct PairFailure {
    std::uint32_t count_minus_one, source_word_address, send_control;
    std::vector<ReceiveEvent> events;
    std::string_view text;
  };
  // The pair must hold exactly two events at one cycle, one of them a pointer and the other a
  // source or teardown. A single event, a missing pointer, two pointers or two cycles each fail.
  const std::vector<PairFailure> failures = {
      {64, 0, 0, pair, "SENDPICP operand"},
      {0, 0x40000, 0, pair, "SENDPICP operand"},
      {0, 0, 8, pair, "SENDPICP operand"},
      {0, 0, 0, {pointer_at(9)}, "SENDPICP operand"},
      {0, 0, 0, {source_at(9), neutral_at(9)}, "SENDPICP pointer"},
      {0, 0, 0, {pointer_at(9), pointer_at(9)}, "SENDPICP source"},
      {0, 0, 0, {pointer_at(9), source_at(10)}, "SENDPICP event time"},
  };
  for (const PairFailure& failure : failures) {
    SCOPED_TRACE(failure.text);
    EXPECT_EQ(outcome(encode_send_control_pair(failure.count_minus_one, failure.source_word_address,
                                               failure.send_control, failure.events)),
              schedule_text(failure.text));
  }
}

TEST(ScheduledProgram, AlignedDelaysLeaveOneCycleForEveryWord) {
  ProgramEncodingState state;
  // The second argument asks for an even (0) or odd (1) number of words. Here 0x80001 cycles need
  // two delay words, which is even, and the state advances to that cycle.
  ASSERT_EQ(outcome(append_plain_delay_aligned(state, 0x80001, 0)), "ok");
  EXPECT_EQ(state.words, (Words{0x40A7FFFF, 0x40A00000}));
  EXPECT_EQ(state.event_cycles, 0x80001u);

  ProgramEncodingState odd;
  ASSERT_EQ(outcome(append_plain_delay_aligned(odd, 3, 1)), "ok");
  // Three cycles fit in one word, which meets the odd count.
  EXPECT_EQ(odd.words, (Words{delay(2)}));

  ProgramEncodingState tight;
  // One cycle allows only one word, so an even count cannot be met; zero cycles allow no word, so
  // an odd count cannot be met either.
  EXPECT_EQ(outcome(append_plain_delay_aligned(tight, 1, 0)),
            schedule_text("SENDPICP instruction alignment"));
  EXPECT_EQ(outcome(append_plain_delay_aligned(tight, 0, 1)),
            schedule_text("SENDPICP instruction alignment"));
  tight.event_cycles = 4;
  // The argument is the cycle to reach, so asking for 3 when the state is already at 4 is rejected
  // by both delay helpers.
  EXPECT_EQ(outcome(append_plain_delay_aligned(tight, 3, 0)), schedule_text("plan delay order"));
  EXPECT_EQ(outcome(append_plain_delay(tight, 3)), schedule_text("plan delay order"));
}

TEST(ScheduledProgram, SenderWordHelpersGuardTheMessage) {
  ProgramEncodingState state;
  // From the checks below, 10 is the words remaining and 0 the words sent; the message is not yet
  // started.
  OutgoingMessage message{send_words(64), 1, 10, 0, false};
  // A message that has not started must open with at least one word, because its SEND cannot carry
  // zero.
  EXPECT_EQ(outcome(emit_sender_words(state, message, 0, std::nullopt)),
            schedule_text("unencodable initial send control"));
  // Eleven words exceed the ten that remain.
  EXPECT_EQ(outcome(emit_sender_words(state, message, 11, std::nullopt)),
            schedule_text("sender payload overflow"));
  // The first words emitted open the message with a SEND of that many words and mark it started.
  ASSERT_EQ(outcome(emit_sender_words(state, message, 1, std::nullopt)), "ok");
  EXPECT_EQ(state.words, (Words{send_words(1)}));
  EXPECT_EQ(message.remaining, 9u);
  EXPECT_EQ(message.sent, 1u);
  EXPECT_TRUE(message.started);
  // One more single word cannot fix the parity of a single word.
  EXPECT_EQ(outcome(emit_sender_words(state, message, 1, 1)),
            schedule_text("SENDPICP instruction alignment"));
  // Emitting nothing leaves the single word already written, an odd count, so an even request
  // fails.
  EXPECT_EQ(outcome(emit_sender_words(state, message, 0, 0)),
            schedule_text("SENDPICP instruction alignment"));

  ProgramEncodingState later;
  later.event_cycles = 10;
  // An event at cycle 5 cannot be appended once the state has reached cycle 10.
  EXPECT_EQ(outcome(append_receive_events(later, std::vector{source_at(5)}, 20)),
            schedule_text("receive event order"));
}

} // namespace
} // namespace tavix_exchange
