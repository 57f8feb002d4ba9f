// Control-instruction encoders, exchange-word builders, word classes and advance fields.
#include "tavix_exchange/instruction.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/instruction_format.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_exchange {
namespace {

using testing::outcome;
using Encoded = std::expected<std::uint32_t, ExchangeError>;

// One call of a fallible encoder with its expected result; an empty `failure` means the call must
// succeed and return `word`, otherwise `word` is ignored and left 0.
struct EncoderCase {
  std::string_view name;
  std::function<Encoded()> encode;
  // The word, or the failure text when `failure` is set.
  std::uint32_t word;
  std::string_view failure;
};

// The cases pin both the bit layout and the operand ranges. Register operands take 0..15, so 16
// fails for every encoder; branch and call targets must be multiples of 4 below 0x200000 and are
// stored shifted right by two, so call 10 to 0x1FFFFC gives 0x18A00000 | 0x7FFFF = 0x18A7FFFF; the
// add immediate is a signed 16-bit field, -1 giving 0xFFFF. When both the add register and the
// immediate are bad, the immediate's failure is the one reported.
TEST(ControlEncoders, EncodeWordsAndRejectOperandsOutOfRange) {
  // For SEND the first operand is the word count minus one (0..63), then the direction (0..7) and
  // an 18-bit base; 63, 7, 0x3FFFF fill every bit: 0x78000000 + (63 << 21) + (0x3FFFF << 3) + 7 =
  // 0x7FFFFFFF.
  const std::vector<EncoderCase> cases = {
      {"br 10 is the return word", [] { return encode_br_m(10); }, RETURN_INSTRUCTION, {}},
      {"br 15", [] { return encode_br_m(15); }, 0x43F00000, {}},
      {"br 16", [] { return encode_br_m(16); }, 0, "branch register"},
      {"call largest target", [] { return encode_call_m_immediate(10, 0x1FFFFC); }, 0x18A7FFFF, {}},
      {"call target 0x200000", [] { return encode_call_m_immediate(10, 0x200000); }, 0,
       "call operand"},
      {"call target low bit 0", [] { return encode_call_m_immediate(10, 0x1001); }, 0,
       "call operand"},
      {"call target low bit 1", [] { return encode_call_m_immediate(10, 0x1002); }, 0,
       "call operand"},
      {"call register 16", [] { return encode_call_m_immediate(16, 0x1000); }, 0, "call operand"},
      {"setzi", [] { return encode_setzi_m(3, 0xFFFFF); }, 0x193FFFFF, {}},
      {"setzi immediate 0x100000", [] { return encode_setzi_m(3, 0x100000); }, 0, "setzi operand"},
      {"setzi register 16", [] { return encode_setzi_m(16, 1); }, 0, "setzi operand"},
      {"put special 255", [] { return encode_put_special_m(255, 4); }, 0x434080FF, {}},
      {"put register 16", [] { return encode_put_special_m(1, 16); }, 0, "put source register"},
      {"ld32", [] { return encode_ld32_m_immediate(2, 11, 15, 0xFFF); }, 0x01B2FFFF, {}},
      {"ld32 offset 0x1000", [] { return encode_ld32_m_immediate(2, 11, 15, 0x1000); }, 0,
       "ld32 operand"},
      {"ld32 delta 16", [] { return encode_ld32_m_immediate(2, 11, 16, 0); }, 0, "ld32 operand"},
      {"ld32 destination 16", [] { return encode_ld32_m_immediate(16, 11, 15, 0); }, 0,
       "ld32 operand"},
      {"st32", [] { return encode_st32_m_immediate(4, 11, 15, 7); }, 0x4FB4F007, {}},
      {"st32 base 16", [] { return encode_st32_m_immediate(4, 16, 15, 7); }, 0, "st32 operand"},
      {"st32 offset 0x1000", [] { return encode_st32_m_immediate(4, 11, 15, 0x1000); }, 0,
       "st32 operand"},
      {"add -1", [] { return encode_add_m_immediate(2, 3, -1); }, 0x2232FFFF, {}},
      {"add -32768", [] { return encode_add_m_immediate(2, 3, -32768); }, 0x22328000, {}},
      {"add 32767", [] { return encode_add_m_immediate(2, 3, 32767); }, 0x22327FFF, {}},
      {"add 32768 with a bad register too", [] { return encode_add_m_immediate(16, 3, 32768); }, 0,
       "add immediate operand"},
      {"add -32769", [] { return encode_add_m_immediate(2, 3, -32769); }, 0,
       "add immediate operand"},
      {"add register 16", [] { return encode_add_m_immediate(2, 16, 1); }, 0,
       "add register operand"},
      {"shl", [] { return encode_shl_m_immediate(2, 3, 0xFFF); }, 0x4232AFFF, {}},
      {"shl immediate 0x1000", [] { return encode_shl_m_immediate(2, 3, 0x1000); }, 0,
       "shift-left operand"},
      {"shl register 16", [] { return encode_shl_m_immediate(16, 3, 1); }, 0, "shift-left operand"},
      {"brz", [] { return encode_brz_m_immediate(5, 0x1FFFFC); }, 0x1357FFFF, {}},
      {"brz target 0x200000", [] { return encode_brz_m_immediate(5, 0x200000); }, 0, "brz operand"},
      {"brz target unaligned", [] { return encode_brz_m_immediate(5, 6); }, 0, "brz operand"},
      {"brz register 16", [] { return encode_brz_m_immediate(16, 8); }, 0, "brz operand"},
      {"send largest", [] { return encode_send(63, 7, 0x3FFFF); }, 0x7FFFFFFF, {}},
      {"send one word toward 1", [] { return encode_send(0, 1, 0); }, 0x78000001, {}},
      {"send 65 words", [] { return encode_send(64, 1, 0); }, 0, "send instruction operand"},
      {"send direction 8", [] { return encode_send(0, 8, 0); }, 0, "send instruction operand"},
      {"send base 0x40000", [] { return encode_send(0, 1, 0x40000); }, 0,
       "send instruction operand"},
  };
  for (const EncoderCase& test : cases) {
    const Encoded result = test.encode();
    if (test.failure.empty()) {
      // The rendered outcome goes into the message so an unexpected failure shows its text.
      ASSERT_TRUE(result.has_value()) << test.name << ": " << outcome(result);
      EXPECT_EQ(*result, test.word) << test.name;
    } else {
      // A failure must render the same as a Schedule error carrying exactly this text, so a
      // different variant or different wording fails the case.
      EXPECT_EQ(outcome(result), tavix_platform::render(testing::schedule(test.failure)))
          << test.name;
    }
  }
}

// Unmasked, an operand too wide would overwrite the register or opcode bits and make another
// instruction, so the bare forms stop instead.
TEST(ControlEncoders, BareFormsEncodeValidOperandsAndStopOnWideOnes) {
  // Register operands sit in bits 20..23 above a fixed opcode, as br 0 here and br 15 above differ
  // by 15 << 20 = 0x00F00000; setzi keeps its 20-bit immediate in bits 0..19.
  EXPECT_EQ(br_m(10), RETURN_INSTRUCTION);
  EXPECT_EQ(br_m(0), 0x43000000u);
  EXPECT_EQ(setzi_m(15, 0xFFFFF), 0x19FFFFFFu);
  EXPECT_EQ(setzi_m(0, 0), 0x19000000u);
  // One past each operand's range must throw InvariantViolation rather than return a word.
  EXPECT_THROW((void)br_m(16), tavix_platform::InvariantViolation);
  EXPECT_THROW((void)setzi_m(16, 0), tavix_platform::InvariantViolation);
  EXPECT_THROW((void)setzi_m(1, 0x100000), tavix_platform::InvariantViolation);
}

// These builders do not fail: each operand is masked to its field, so the plain delay's 19-bit
// count wraps and delay(0x80000) equals delay(0).
TEST(ExchangeWords, BuildersMaskEachFieldToItsWidth) {
  EXPECT_EQ(delay(0), 0x40A00000u);
  EXPECT_EQ(delay(0x7FFFF), 0x40A7FFFFu);
  EXPECT_EQ(delay(0x80000), 0x40A00000u);
  // The PIC and XPIC counts hold the advance minus one, as the class test below reads 0x61900000,
  // a count of 50, as 51 cycles.
  EXPECT_EQ(delay_pic(50, 0, 0x14000), 0x61914000u);
  EXPECT_EQ(delay_pic(0xFF, 3, 0x7FFFF), 0x63FFFFFFu);
  EXPECT_EQ(delay_xpic(112, 0, 0), 0x641C0000u);
  EXPECT_EQ(delay_xpic(0x1FFF, 3, 0x3FFF), 0x67FFFFFFu);
  EXPECT_EQ(delay_xpic(0, 0, NEUTRAL_CONTROL_OPERAND), 0x64000640u);
  // 4096 words: the low six count bits in 21..26 and the next six in 14..19, bit 20 clear.
  const std::uint32_t longest = send_off(4095, 1, 0);
  EXPECT_EQ((longest >> 21) & 0x3F, 0x3Fu);
  EXPECT_EQ((longest >> 14) & 0x3F, 0x3Fu);
  EXPECT_EQ(longest & (1u << 20), 0u);
  EXPECT_EQ(longest, 0x77EFC001u);
  // 4083 is 0xFF3: its low six bits 0x33 go to 21..26 and the high six 0x3F to 14..19, so
  // 0x70000000 + 0x06600000 + 0x000FC000 + direction 1 = 0x766FC001.
  EXPECT_EQ(send_off(4083, 1, 0), 0x766FC001u);
  // Direction fills bits 0..2 and the base word starts at bit 3: 0x7FF << 3 | 2 = 0x3FFA.
  EXPECT_EQ(send_off(0, 2, 0x7FF), 0x70003FFAu);
}

// Expected decoding of one word; `maximum_timed_advance` is set only for the PIC and XPIC delays,
// which cap at 128 and 4096 cycles.
struct WordCase {
  std::uint32_t word;
  InstructionClass instruction_class;
  std::uint32_t advance;
  std::optional<std::uint32_t> maximum_timed_advance;
};

// Counts decode as the stored value plus one, so 0x40A7FFFF advances 524288 = 0x80000 cycles and
// 0x77F00000, with 63 in bits 21..26, advances 64. Bit 20 separates SENDPIC (0x70100000) from
// SEND-with-offset (0x70000001), and words of no exchange class, zero among them, advance 0.
TEST(ExchangeWords, ClassesAndAdvances) {
  const std::vector<WordCase> cases = {
      {0x40A00000, InstructionClass::PlainDelay, 1, std::nullopt},
      {0x40A7FFFF, InstructionClass::PlainDelay, 524288, std::nullopt},
      {0x61900000, InstructionClass::PicDelay, 51, 128},
      {0x63FFFFFF, InstructionClass::PicDelay, 128, 128},
      {0x641C0000, InstructionClass::XpicDelay, 113, 4096},
      {0x67FFC640, InstructionClass::XpicDelay, 4096, 4096},
      {0x78000001, InstructionClass::Send, 1, std::nullopt},
      {0x7FFFFFFF, InstructionClass::Send, 64, std::nullopt},
      // The top nibble decides: this is the first word of a SENDPICP pair, not a SEND.
      {0xF8000000, InstructionClass::SendControlPair, 1, std::nullopt},
      {0xF7E00003, InstructionClass::SendControlPair, 64, std::nullopt},
      {0x70100000, InstructionClass::SendControl, 1, std::nullopt},
      {0x77F00000, InstructionClass::SendControl, 64, std::nullopt},
      {0x70000001, InstructionClass::SendOff, 1, std::nullopt},
      {0x77EFC001, InstructionClass::SendOff, 4096, std::nullopt},
      {0x766FC001, InstructionClass::SendOff, 4084, std::nullopt},
      {SYNC_SUPERVISOR_INSTRUCTION, InstructionClass::None, 0, std::nullopt},
      {RETURN_INSTRUCTION, InstructionClass::None, 0, std::nullopt},
      {0x19000000, InstructionClass::None, 0, std::nullopt},
      {0, InstructionClass::None, 0, std::nullopt},
  };
  for (const WordCase& test : cases) {
    SCOPED_TRACE(fmt::format("word {:#010x}", test.word));
    const InstructionClass found = classify_instruction(test.word);
    // Classes are compared as rendered text so a mismatch prints their names.
    EXPECT_EQ(tavix_platform::render(found), tavix_platform::render(test.instruction_class));
    EXPECT_EQ(instruction_advance(test.word), test.advance);
    EXPECT_EQ(maximum_timed_instruction_advance(test.word), test.maximum_timed_advance);
    // Each predicate must agree with the class for every word; only SEND and SEND-with-offset
    // count as payload sends, not the control sends.
    EXPECT_EQ(is_send_off(test.word), found == InstructionClass::SendOff);
    EXPECT_EQ(is_send_control(test.word), found == InstructionClass::SendControl);
    EXPECT_EQ(is_send_control_pair(test.word), found == InstructionClass::SendControlPair);
    EXPECT_EQ(is_payload_send(test.word),
              found == InstructionClass::Send || found == InstructionClass::SendOff);
  }
}

// One rewrite through set_instruction_advance; as in EncoderCase, an empty `failure` means success
// with `rewritten` expected.
struct AdvanceCase {
  std::string_view name;
  std::uint32_t word;
  std::uint32_t advance;
  // The rewritten word, or the failure text when `failure` is set.
  std::uint32_t rewritten;
  std::string_view failure;
};

// The advance is stored minus one in the class's count field: 200 becomes 0xC7 in 0x40A00005, and
// the PIC and XPIC rewrites leave their select, pointer and operand bits alone. A zero advance
// fails before the word's class is looked at, every kind of send word is refused with the
// truncation failure, and words of no delay class fail as not a delay.
TEST(ExchangeWords, SetInstructionAdvanceRewritesOnlyTheCountField) {
  const std::vector<AdvanceCase> cases = {
      {"delay", 0x40A00005, 200, 0x40A000C7, {}},
      {"delay largest", 0x40A00005, 0x80000, 0x40A7FFFF, {}},
      {"delay too long", 0x40A00005, 0x80001, 0, "delay advance overflow"},
      {"PIC keeps select and pointer", 0x61D4000F, 128, 0x63FC000F, {}},
      {"PIC 129", 0x61D4000F, 129, 0, "PIC delay advance overflow"},
      {"XPIC keeps select and operand", 0x641C2082, 4096, 0x67FFE082, {}},
      {"XPIC 4097", 0x641C2082, 4097, 0, "XPIC delay advance overflow"},
      {"advance 0 before the class", 0x40A00005, 0, 0, "zero event advance"},
      {"SEND", 0x78000001, 3, 0, "scheduled offset truncates a send"},
      {"SEND-with-offset", 0x70000001, 3, 0, "scheduled offset truncates a send"},
      {"SENDPIC", 0x70100000, 3, 0, "scheduled offset truncates a send"},
      {"SENDPICP", 0xF0000000, 3, 0, "first scheduled event is not a delay"},
      {"return word", RETURN_INSTRUCTION, 3, 0, "first scheduled event is not a delay"},
  };
  for (const AdvanceCase& test : cases) {
    std::uint32_t word = test.word;
    // The word is taken by reference and is changed in place only on success.
    const auto result = set_instruction_advance(word, test.advance);
    if (test.failure.empty()) {
      ASSERT_TRUE(result.has_value()) << test.name << ": " << outcome(result);
      EXPECT_EQ(word, test.rewritten) << test.name;
      // Reading the advance back closes the round trip between the setter and instruction_advance.
      EXPECT_EQ(instruction_advance(word), test.advance) << test.name;
    } else {
      EXPECT_EQ(outcome(result), tavix_platform::render(testing::schedule(test.failure)))
          << test.name;
      EXPECT_EQ(word, test.word) << test.name << ": a failed rewrite keeps the word";
    }
  }
}

// Each layout must partition its bits: the pattern's value lies inside its mask, and every field
// stays within 32 bits and touches neither the pattern bits nor an earlier field. The SENDPICP
// second word has an empty pattern, so only its fields are checked against each other.
TEST(InstructionFormat, FieldsOfAWordAreApartFromEachOtherAndFromItsClassBits) {
  using namespace word_format;
  struct Format {
    std::string_view name;
    InstructionPattern pattern;
    std::vector<InstructionField> fields;
  };
  // Every field of each word once; the composite control fields of the delays overlap their
  // parts by design and are checked against them instead.
  const std::vector<Format> formats = {
      {"plain delay", plain_delay::PATTERN, {plain_delay::COUNT}},
      {"PIC delay", pic_delay::PATTERN, {pic_delay::COUNT, pic_delay::SELECT, pic_delay::POINTER}},
      {"XPIC delay",
       xpic_delay::PATTERN,
       {xpic_delay::COUNT, xpic_delay::SELECT, xpic_delay::OPERAND}},
      {"SEND", send::PATTERN, {send::COUNT, send::BASE_WORD, send::DIRECTION}},
      {"SEND-with-offset",
       send_off::PATTERN,
       {send_off::COUNT_LOW, send_off::COUNT_HIGH, send_off::BASE_WORD, send_off::DIRECTION}},
      {"SENDPIC",
       send_control::PATTERN,
       {send_control::COUNT, send_control::SELECTOR, send_control::OPERAND}},
      {"SENDPICP first word",
       send_control_pair::PATTERN,
       {send_control_pair::POINTER_SELECT, send_control_pair::COUNT, send_control_pair::SOURCE_WORD,
        send_control_pair::SEND_CONTROL}},
      {"SENDPICP second word",
       {0, 0},
       {send_control_pair::XPIC_CONTROL, send_control_pair::POINTER}},
  };
  for (const Format& format : formats) {
    SCOPED_TRACE(format.name);
    EXPECT_EQ(format.pattern.value & ~format.pattern.mask, 0u);
    // `taken` accumulates every bit claimed so far, starting with the class bits.
    std::uint32_t taken = format.pattern.mask;
    for (const InstructionField& field : format.fields) {
      EXPECT_LE(field.shift + field.width, 32u);
      EXPECT_EQ(taken & field.mask(), 0u) << "field at bit " << field.shift;
      taken |= field.mask();
    }
  }
  EXPECT_EQ(pic_delay::CONTROL.mask(), pic_delay::SELECT.mask() | pic_delay::POINTER.mask());
  EXPECT_EQ(xpic_delay::CONTROL.mask(), xpic_delay::SELECT.mask() | xpic_delay::OPERAND.mask());
  // The second word of a pair holds a whole XPIC control and a PIC pointer.
  EXPECT_EQ(send_control_pair::XPIC_CONTROL.width, xpic_delay::CONTROL.width);
  EXPECT_EQ(send_control_pair::POINTER.width, pic_delay::POINTER.width);

  // A field of width 6 at shift 4 covers bits 4..9. set clears those bits before placing, so
  // 0xFFFFFFFF with 5 becomes 0xFFFFFC5F, and place truncates to the width, so 0x45 keeps 0x5 and
  // lands as 0x50.
  constexpr InstructionField middle{4, 6};
  EXPECT_EQ(middle.mask(), 0x3F0u);
  EXPECT_EQ(middle.of(0xFFFFFFFFu), 0x3Fu);
  EXPECT_EQ(middle.set(0xFFFFFFFFu, 0x5u), 0xFFFFFC5Fu);
  EXPECT_EQ(middle.place(0x45u), 0x50u);
  // holds accepts exactly the values that fit the width, 0..63 here.
  EXPECT_TRUE(middle.holds(63));
  EXPECT_FALSE(middle.holds(64));
}

} // namespace
} // namespace tavix_exchange
