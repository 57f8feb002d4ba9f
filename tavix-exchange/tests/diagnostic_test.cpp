// The decoder and validator of encoded exchange programs: every instruction class with its
// fields and timing, addresses from a base, and each rule the validator enforces.
#include "tavix_exchange/diagnostic/decoder.hpp"
#include "tavix_exchange/diagnostic/validator.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_exchange/tile_schedule.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_exchange::diagnostic {
namespace {

using testing::outcome;
using testing::schedule_text;
using Words = std::vector<std::uint32_t>;

// Wraps a value as a control arriving on the PIC stream, so the expected decodings below read as
// stream and value.
IncomingControl pic(std::uint32_t value) {
  return {IncomingControlStream::Pic, value};
}
// The XPIC counterpart of pic; the two streams keep equal values apart in a comparison.
IncomingControl xpic(std::uint32_t value) {
  return {IncomingControlStream::Xpic, value};
}

// The first word of a SENDPICP pair: a count field of 25 decodes to 26 words and 26 cycles, with
// 0x104 as the address field and 3 as the direction field.
const std::uint32_t PAIR_FIRST = 0xF0000000u | 25u << 21 | 0x104u << 3 | 3u;
// The second word of the pair: 130 in the upper field becomes the XPIC control and 0x14000 the PIC
// pointer, both delivered with the pair.
const std::uint32_t PAIR_SECOND = 130u << 18 | 0x14000u;

TEST(ExchangeDecoder, DecodesEveryInstructionClass) {
  struct Case {
    std::string name;
    Words words;
    DecodedOperation expected;
  };
  using plan_operation::Send;
  // Each case gives the words, the operation decoded from index 0, its duration in cycles and the
  // number of words it uses. A delay with count n lasts n + 1 cycles (delay(9) gives 10), and a
  // PIC select bit of 1 shows up as 0x40000 in the decoded value (0x2ABCD becomes 0x6ABCD).
  const std::vector<Case> cases = {
      {"return", {RETURN_INSTRUCTION}, {plan_operation::Return{}, 0, 1}},
      {"plain delay", {delay(9)}, {plan_operation::Delay{}, 10, 1}},
      {"PIC delay keeps its select bit",
       {delay_pic(5, 1, 0x2ABCD)},
       {plan_operation::IncomingControl{pic(0x6ABCD)}, 6, 1}},
      {"XPIC delay keeps its select bit",
       {delay_xpic(7, 1, NEUTRAL_CONTROL_OPERAND)},
       {plan_operation::IncomingControl{xpic(0x2640)}, 8, 1}},
      {"SENDPICP",
       {PAIR_FIRST, PAIR_SECOND},
       {Send{SendEncoding::PicPair, 26, 0x104, 3, {xpic(130), pic(0x14000)}}, 26, 2}},
      {"SENDPICP with a selected pointer: its select bit is bit 27 of the first word",
       {PAIR_FIRST | 1u << 27, PAIR_SECOND},
       {Send{SendEncoding::PicPair, 26, 0x104, 3, {xpic(130), pic(0x54000)}}, 26, 2}},
      {"SENDPIC with a source control",
       {0x70100000u | 18u << 21 | 130u},
       {Send{SendEncoding::Pic, 19, 130, std::nullopt, {xpic(130)}}, 19, 1}},
      {"SENDPIC with a selected pointer",
       {0x70100000u | 3u << 18 | 0x2ABCDu},
       {Send{SendEncoding::Pic, 1, 0x2ABCD, std::nullopt, {pic(0x6ABCD)}}, 1, 1}},
      {"SEND",
       {*encode_send(63, 2, 0x1234)},
       {Send{SendEncoding::Explicit, 64, 0x1234, 2, {}}, 64, 1}},
      {"SEND-with-offset of 4096 words",
       {send_off(4095, 3, 0)},
       {Send{SendEncoding::Offset, 4096, 0, 3, {}}, 4096, 1}},
      {"synchronisation word", {SYNC_SUPERVISOR_INSTRUCTION}, {plan_operation::Sync{3}, 0, 1}},
      {"zero word", {0}, {plan_operation::Unknown{0}, 0, 1}},
      {"control instruction", {0x19000000}, {plan_operation::Unknown{0x19000000}, 0, 1}},
  };
  for (const Case& decoded : cases) {
    SCOPED_TRACE(decoded.name);
    const auto operation = decode_operation(decoded.words, 0);
    ASSERT_EQ(outcome(operation), "ok");
    EXPECT_EQ(*operation, decoded.expected);
  }
  // Index 1 is the pair's first word with nothing after it, so decoding fails instead of reading
  // past the end.
  EXPECT_EQ(outcome(decode_operation(Words{delay(0), PAIR_FIRST}, 1)),
            schedule_text("truncated SENDPICP payload"));
}

// The program times as 10 cycles of delay plus 26 for the pair, giving a 36-cycle horizon. The
// return and the trailing zero take no time, so both start and end at 36.
TEST(ExchangeDecoder, TimesInstructionsAndPlacesThemFromABase) {
  const Words program = {delay(9), PAIR_FIRST, PAIR_SECOND, RETURN_INSTRUCTION, 0};
  const auto placed = diagnose_plan_program(program, 0x1000);
  ASSERT_EQ(outcome(placed), "ok");
  EXPECT_EQ(placed->row_words, 5u);
  EXPECT_EQ(placed->event_cycles, 36u);
  ASSERT_EQ(placed->instructions.size(), 4u);
  const std::vector<std::uint32_t> offsets = {0, 1, 3, 4};
  const std::vector<std::uint32_t> starts = {0, 10, 36, 36};
  const std::vector<std::uint32_t> ends = {10, 36, 36, 36};
  for (std::size_t index = 0; index < 4; ++index) {
    SCOPED_TRACE(index);
    const DecodedPlanInstruction& instruction = placed->instructions[index];
    EXPECT_EQ(instruction.word_offset, offsets[index]);
    // A base gives each word's address as the base plus four bytes per word.
    EXPECT_EQ(instruction.address, 0x1000u + 4 * offsets[index]);
    EXPECT_EQ(instruction.start_cycle, starts[index]);
    EXPECT_EQ(instruction.end_cycle, ends[index]);
  }
  // Decoding goes on past the return word.
  EXPECT_EQ(placed->instructions[3].operation, PlanOperation{plan_operation::Unknown{0}});

  const auto unplaced = diagnose_plan_program(program, std::nullopt);
  ASSERT_EQ(outcome(unplaced), "ok");
  for (const DecodedPlanInstruction& instruction : unplaced->instructions)
    EXPECT_EQ(instruction.address, std::nullopt);

  // An empty program decodes to no instructions, no row words and no cycles, without an error.
  EXPECT_EQ(diagnose_plan_program(Words{}, std::nullopt), (PlanProgramDiagnostic{{}, 0, 0}));
  // The return sits at 0xFFFFFFFC, so the next word's address would pass 32 bits.
  EXPECT_EQ(outcome(diagnose_plan_program(Words{RETURN_INSTRUCTION, 0}, 0xFFFFFFFC)),
            schedule_text("diagnostic row address overflow"));
  // 8193 delays of the largest count add up to more cycles than the event horizon can hold.
  const Words too_long(8192 + 1, delay(0x7FFFF));
  EXPECT_EQ(outcome(diagnose_plan_program(too_long, std::nullopt)),
            schedule_text("diagnostic event horizon overflow"));
}

TEST(ExchangeValidator, ChecksProgramsAgainstTheirSchedule) {
  const PlanRow ten_words = {SYNC_SUPERVISOR_INSTRUCTION, *encode_send(9, 1, 0),
                             RETURN_INSTRUCTION};
  // One sender row holding a 10-word SEND between cycles 0 and 10, with a 10-cycle horizon, so a
  // program must send exactly those 10 words from cycle 0.
  const TileProgramSchedule sending{{{ten_words, 0, 10}}, {}, 10, std::nullopt};
  const std::uint32_t pointer_word = delay_pic(0, 0, 0x14000);
  const std::uint32_t neutral_word = delay_xpic(0, 0, NEUTRAL_CONTROL_OPERAND);
  // A pointer and a neutral control both due at cycle 7, with a 20-cycle horizon.
  const TileProgramSchedule receiving{
      {},
      {{7, pointer_word, ReceiveEventKind::Pointer}, {7, neutral_word, ReceiveEventKind::Neutral}},
      20,
      std::nullopt};
  // A pointer due at cycle 7 alone, with a 10-cycle horizon.
  const TileProgramSchedule pointer_only{
      {}, {{7, pointer_word, ReceiveEventKind::Pointer}}, 10, std::nullopt};
  // A pair with a count field of 13 (14 cycles) and no direction bits, so it receives without
  // sending; 0x640 in the second word's upper field is the value that matches the neutral event
  // here.
  const std::uint32_t quiet_pair = 0xF0000000u | 13u << 21;
  const std::uint32_t pair_second = 0x640u << 18 | 0x14000u;

  struct Case {
    std::string name;
    const TileProgramSchedule& schedule;
    Words words;
    std::string expected;
  };
  // The horizon is checked before words are classified: the unknown word plus delay(0) make the
  // program 11 cycles long. That is reported as a horizon mismatch even though the unknown word is
  // also present. Without delay(0) the length is right and the unknown word is what fails. In the
  // receive cases, delays of 5 + 1 cycles start the pair at cycle 6 and it ends at 20. Starting it
  // at cycle 7 with one word less still ends at 20 but no longer meets the controls due at cycle
  // 7.
  const std::vector<Case> cases = {
      {"one SEND", sending, {*encode_send(9, 1, 0), RETURN_INSTRUCTION}, "ok"},
      {"abutting sends",
       sending,
       {*encode_send(3, 1, 0), send_off(5, 1, 0), RETURN_INSTRUCTION},
       "ok"},
      {"a synchronisation word is known",
       sending,
       {*encode_send(9, 1, 0), SYNC_SUPERVISOR_INSTRUCTION, RETURN_INSTRUCTION},
       "ok"},
      {"one cycle too long, checked first",
       sending,
       {*encode_send(9, 1, 0), 0x19000000, delay(0), RETURN_INSTRUCTION},
       schedule_text("encoded tile horizon mismatch")},
      {"an unknown word",
       sending,
       {*encode_send(9, 1, 0), 0x19000000, RETURN_INSTRUCTION},
       schedule_text("unknown encoded exchange instruction")},
      {"a gap inside the payload window",
       sending,
       {*encode_send(3, 1, 0), delay(0), send_off(4, 1, 0), RETURN_INSTRUCTION},
       schedule_text("encoded sender interval mismatch")},
      {"a payload that starts late",
       sending,
       {delay(0), *encode_send(8, 1, 0), RETURN_INSTRUCTION},
       schedule_text("encoded sender interval mismatch")},
      {"a receive-only pair",
       receiving,
       {delay(4), delay(0), quiet_pair, pair_second, RETURN_INSTRUCTION},
       "ok"},
      {"a pair that also sends",
       receiving,
       {delay(4), delay(0), quiet_pair | 3u, pair_second, RETURN_INSTRUCTION},
       schedule_text("unexpected encoded outgoing interval")},
      {"a pair with the wrong control",
       receiving,
       {delay(4), delay(0), quiet_pair, 130u << 18 | 0x14000u, RETURN_INSTRUCTION},
       schedule_text("encoded incoming-control mismatch")},
      {"a pair one cycle late",
       receiving,
       {delay(5), delay(0), 0xF0000000u | 12u << 21, pair_second, RETURN_INSTRUCTION},
       schedule_text("encoded incoming-control mismatch")},
      {"a pointer issued by its delay",
       pointer_only,
       {delay_pic(6, 0, 0x14000), delay(2), RETURN_INSTRUCTION},
       "ok"},
      {"a pointer carried by a SENDPIC sends",
       pointer_only,
       {delay(5), 0x70100000u | 3u << 21 | 2u << 18 | 0x14000u, RETURN_INSTRUCTION},
       schedule_text("unexpected encoded outgoing interval")},
  };
  // Each case compares the validator's outcome text with the expected one, so both the rule that
  // fails and the order of the checks are pinned.
  for (const Case& validated : cases) {
    SCOPED_TRACE(validated.name);
    EXPECT_EQ(outcome(validate_tile_program(validated.schedule, validated.words)),
              validated.expected);
  }
}

// Runs each schedule through finish and validates the words it produces. Clearing the select bit
// must then fail, which shows the validator reads bit 27 of the pair instead of ignoring it.
TEST(ExchangeValidator, PointersWithTheirSelectBitFoldedIntoPairsValidate) {
  // A pointer with select bit 1 meets a neutral control, outside a payload and inside one; the
  // encoder carries the select bit in bit 27 of the pair's first word.
  const std::uint32_t pointer_word = delay_pic(0, 1, 0x14000);
  const std::uint32_t neutral_word = delay_xpic(0, 0, NEUTRAL_CONTROL_OPERAND);
  const std::vector<ReceiveEvent> pair_at_7 = {{7, pointer_word, ReceiveEventKind::Pointer},
                                               {7, neutral_word, ReceiveEventKind::Neutral}};
  const PlanRow forty_words = {SYNC_SUPERVISOR_INSTRUCTION, *encode_send(39, 1, 0),
                               RETURN_INSTRUCTION};
  // The first schedule only receives. In the second, the pair at cycle 7 falls inside a 40-word
  // payload sent over cycles 2 to 42.
  const std::vector<TileProgramSchedule> schedules = {
      TileProgramSchedule({}, pair_at_7, 20, std::nullopt),
      TileProgramSchedule({{forty_words, 2, 42}}, pair_at_7, 42, std::nullopt),
  };
  for (std::size_t index = 0; index < schedules.size(); ++index) {
    SCOPED_TRACE(index);
    const auto words = schedules[index].finish();
    ASSERT_EQ(outcome(words), "ok");
    // The encoder is expected to fold the pointer and the neutral control into a single SENDPICP
    // pair, so the test finds that pair and checks its select bit.
    const auto pair = std::ranges::find_if(*words, is_send_control_pair);
    ASSERT_NE(pair, words->end());
    EXPECT_EQ((*pair >> 27) & 1u, 1u);
    EXPECT_EQ(outcome(validate_tile_program(schedules[index], *words)), "ok");
    // Without the select bit the pair issues another pointer control.
    Words cleared = *words;
    // The offset of the pair in the finished words is used to clear only that word's bit 27 in the
    // copy.
    cleared[static_cast<std::size_t>(pair - words->begin())] &= ~(1u << 27);
    EXPECT_EQ(outcome(validate_tile_program(schedules[index], cleared)),
              schedule_text("encoded incoming-control mismatch"));
  }
}

} // namespace
} // namespace tavix_exchange::diagnostic
