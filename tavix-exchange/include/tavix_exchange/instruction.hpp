// The tile instruction words the generator emits: control-instruction encoders for the tile-code
// emitter, exchange-word builders for transfer plans and programs, the word classes and the
// cycle advance of each exchange word. Pure integer functions; nothing allocates or logs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "tavix_exchange/error.hpp"
#include "tavix_exchange/instruction_format.hpp"

namespace tavix_exchange {

// Control instructions. The `encode_` forms check their operands; the bare forms expect
// operands that fit and treat any other as a broken invariant.

[[nodiscard]] std::uint32_t br_m(std::uint8_t register_index);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t register_index);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_call_m_immediate(std::uint8_t return_register, std::uint32_t target_address);
[[nodiscard]] std::uint32_t setzi_m(std::uint8_t register_index, std::uint32_t immediate);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_setzi_m(std::uint8_t register_index, std::uint32_t immediate);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_put_special_m(std::uint8_t special, std::uint8_t register_index);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                        std::uint16_t word_offset);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_st32_m_immediate(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                        std::uint16_t word_offset);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_add_m_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source, std::uint16_t immediate);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_brz_m_immediate(std::uint8_t register_index, std::uint32_t target_address);

// Exchange words, laid out as instruction_format.hpp describes. The delay builders and
// `send_off` cut every field to its width.

// A plain delay of `cycles` + 1 cycles.
[[nodiscard]] constexpr std::uint32_t delay(std::uint32_t cycles) {
  using namespace word_format::plain_delay;
  return PATTERN.value | COUNT.place(cycles);
}

// Advance a + 1; b is the select bit; c the receive pointer as a word address.
[[nodiscard]] constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  using namespace word_format::pic_delay;
  return PATTERN.value | COUNT.place(a) | SELECT.place(b) | POINTER.place(c);
}

// Advance a + 1; b is the select bit; c the sending tile's physical number or the neutral operand.
[[nodiscard]] constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b,
                                                 std::uint32_t c) {
  using namespace word_format::xpic_delay;
  return PATTERN.value | COUNT.place(a) | SELECT.place(b) | OPERAND.place(c);
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word);

// Continues the message of the SEND before it; its count is split over two 6-bit fields.
[[nodiscard]] constexpr std::uint32_t send_off(std::uint32_t count_minus_one,
                                               std::uint32_t direction, std::uint32_t base_word) {
  using namespace word_format::send_off;
  return PATTERN.value | COUNT_LOW.place(count_minus_one) |
         COUNT_HIGH.place(count_minus_one >> COUNT_LOW.width) | BASE_WORD.place(base_word) |
         DIRECTION.place(direction);
}

// The words a SEND-with-offset sends, less one, joined from its two count fields.
[[nodiscard]] constexpr std::uint32_t send_off_count(std::uint32_t word) {
  using namespace word_format::send_off;
  return COUNT_HIGH.of(word) << COUNT_LOW.width | COUNT_LOW.of(word);
}

// The exchange classes of a word, in the order in which they are tested.
enum class InstructionClass : std::uint8_t {
  PlainDelay,
  PicDelay,
  XpicDelay,
  Send,
  SendControlPair, // the first word of a SENDPICP pair
  SendControl,     // SENDPIC
  SendOff,
  None, // synchronisation, return and control words, 0
};
TAVIX_DESCRIBE_ENUM(InstructionClass, PlainDelay, PicDelay, XpicDelay, Send, SendControlPair,
                    SendControl, SendOff, None)

[[nodiscard]] constexpr bool is_plain_delay(std::uint32_t word) {
  return word_format::plain_delay::PATTERN.matches(word);
}
[[nodiscard]] constexpr bool is_pic_delay(std::uint32_t word) {
  return word_format::pic_delay::PATTERN.matches(word);
}
[[nodiscard]] constexpr bool is_xpic_delay(std::uint32_t word) {
  return word_format::xpic_delay::PATTERN.matches(word);
}
[[nodiscard]] constexpr bool is_send(std::uint32_t word) {
  return word_format::send::PATTERN.matches(word);
}
[[nodiscard]] constexpr bool is_send_control_pair(std::uint32_t word) {
  return word_format::send_control_pair::PATTERN.matches(word);
}
[[nodiscard]] constexpr bool is_send_control(std::uint32_t word) {
  return word_format::send_control::PATTERN.matches(word);
}
[[nodiscard]] constexpr bool is_send_off(std::uint32_t word) {
  return word_format::send_off::PATTERN.matches(word);
}
[[nodiscard]] constexpr bool is_payload_send(std::uint32_t word) {
  return is_send(word) || is_send_off(word);
}

// The direction field of a SEND: 1 or 2 toward one receiver, 3 toward several, 0 for none.
[[nodiscard]] constexpr std::uint32_t send_direction(std::uint32_t word) {
  return word_format::send::DIRECTION.of(word);
}

[[nodiscard]] constexpr InstructionClass classify_instruction(std::uint32_t word) {
  if (is_plain_delay(word))
    return InstructionClass::PlainDelay;
  if (is_pic_delay(word))
    return InstructionClass::PicDelay;
  if (is_xpic_delay(word))
    return InstructionClass::XpicDelay;
  if (is_send(word))
    return InstructionClass::Send;
  if (is_send_control_pair(word))
    return InstructionClass::SendControlPair;
  if (is_send_control(word))
    return InstructionClass::SendControl;
  if (is_send_off(word))
    return InstructionClass::SendOff;
  return InstructionClass::None;
}

// The cycles a word occupies in an exchange program. The second word of a SENDPICP pair has
// no advance of its own: readers step over it together with the first.
[[nodiscard]] constexpr std::uint32_t instruction_advance(std::uint32_t word) {
  using namespace word_format;
  switch (classify_instruction(word)) {
  case InstructionClass::PlainDelay:
    return plain_delay::COUNT.of(word) + 1;
  case InstructionClass::PicDelay:
    return pic_delay::COUNT.of(word) + 1;
  case InstructionClass::XpicDelay:
    return xpic_delay::COUNT.of(word) + 1;
  case InstructionClass::Send:
    return send::COUNT.of(word) + 1;
  case InstructionClass::SendControlPair:
    return send_control_pair::COUNT.of(word) + 1;
  case InstructionClass::SendControl:
    return send_control::COUNT.of(word) + 1;
  case InstructionClass::SendOff:
    return send_off_count(word) + 1;
  case InstructionClass::None:
    return 0;
  }
  return 0;
}

// The largest advance a timed incoming-control word can take; none for every other word.
[[nodiscard]] constexpr std::optional<std::uint32_t>
maximum_timed_instruction_advance(std::uint32_t word) {
  if (is_pic_delay(word))
    return word_format::pic_delay::COUNT.maximum() + 1;
  if (is_xpic_delay(word))
    return word_format::xpic_delay::COUNT.maximum() + 1;
  return std::nullopt;
}

// Makes a delay, PIC or XPIC word advance `advance` cycles, keeping its other fields. On
// failure the word is unchanged.
[[nodiscard]] std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& word,
                                                                         std::uint32_t advance);

} // namespace tavix_exchange
