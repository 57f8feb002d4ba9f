// Range-checked control-instruction encoders, the SEND encoder and the advance rewrite of
// timed exchange words.
#include "tavix_exchange/instruction.hpp"

#include "tavix_platform/invariant.hpp"

namespace tavix_exchange {

namespace {

// Register operands are 4-bit fields, and 15 is the largest value that fits.
constexpr std::uint8_t MAXIMUM_REGISTER = 15;

constexpr bool is_register(std::uint8_t value) {
  return value <= MAXIMUM_REGISTER;
}

// Shifts a value into its operand slot without masking, so callers must range-check first.
constexpr std::uint32_t field(std::uint8_t value, int shift) {
  return static_cast<std::uint32_t>(value) << shift;
}

// Call and branch targets are word-aligned absolute addresses below 0x200000.
constexpr bool is_branch_target(std::uint32_t target_address) {
  // Encoders store target >> 2, so a target must be a multiple of 4; below 0x200000 bytes, the
  // word index stays within 19 bits.
  return target_address % 4 == 0 && target_address < 0x200000;
}

} // namespace

// Unchecked form for callers that already know the register is valid; a bad register breaks an
// invariant rather than returning an error.
std::uint32_t br_m(std::uint8_t register_index) {
  // Unmasked, a larger number would spill into the opcode and make another instruction.
  TAVIX_INVARIANT(is_register(register_index), "branch register {} above 15", register_index);
  return 0x43000000u | field(register_index, 20);
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t register_index) {
  // Checked form: a bad register becomes an error value, and the encoding is then shared with
  // br_m.
  if (!is_register(register_index))
    return schedule_failure("branch register");
  return br_m(register_index);
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_call_m_immediate(std::uint8_t return_register, std::uint32_t target_address) {
  if (!is_register(return_register) || !is_branch_target(target_address))
    return schedule_failure("call operand");
  // Return register 2 with target 0x100 gives 0x18000000 | 0x200000 | 0x40 = 0x18200040.
  return 0x18000000u | field(return_register, 20) | target_address >> 2;
}

std::uint32_t setzi_m(std::uint8_t register_index, std::uint32_t immediate) {
  TAVIX_INVARIANT(is_register(register_index), "setzi register {} above 15", register_index);
  // The immediate fills the 20 bits below the register field at bit 20. Register 1 with 0x12345
  // gives 0x19112345.
  TAVIX_INVARIANT(immediate < 0x100000, "setzi immediate {:#x} wider than 20 bits", immediate);
  return 0x19000000u | field(register_index, 20) | immediate;
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_setzi_m(std::uint8_t register_index, std::uint32_t immediate) {
  if (!is_register(register_index) || immediate >= 0x100000)
    return schedule_failure("setzi operand");
  return setzi_m(register_index, immediate);
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_put_special_m(std::uint8_t special, std::uint8_t register_index) {
  if (!is_register(register_index))
    return schedule_failure("put source register");
  // `special` is not range-checked; it is ORed into the low bits as given.
  return 0x43008000u | field(register_index, 20) | special;
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                        std::uint16_t word_offset) {
  if (!is_register(destination) || !is_register(base) || !is_register(delta) ||
      word_offset >= 0x1000)
    return schedule_failure("ld32 operand");
  // Base sits at bit 20, destination at 16, delta at 12 and a 12-bit word offset below; the checks
  // keep each value inside its slot.
  return 0x01000000u | field(base, 20) | field(destination, 16) | field(delta, 12) | word_offset;
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_st32_m_immediate(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                        std::uint16_t word_offset) {
  if (!is_register(source) || !is_register(base) || !is_register(delta) || word_offset >= 0x1000)
    return schedule_failure("st32 operand");
  return 0x4F000000u | field(base, 20) | field(source, 16) | field(delta, 12) | word_offset;
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_add_m_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate) {
  if (immediate < -32768 || immediate > 32767)
    return schedule_failure("add immediate operand");
  if (!is_register(destination) || !is_register(source))
    return schedule_failure("add register operand");
  // Checked as a signed 16-bit value and stored as its low 16 bits, so -1 is stored as 0xFFFF.
  const auto twos_complement = static_cast<std::uint32_t>(immediate) & 0xFFFFu;
  return 0x22000000u | field(source, 20) | field(destination, 16) | twos_complement;
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source, std::uint16_t immediate) {
  // The shift amount is limited to the 12 bits below the destination field.
  if (!is_register(destination) || !is_register(source) || immediate >= 0x1000)
    return schedule_failure("shift-left operand");
  return 0x4200A000u | field(source, 20) | field(destination, 16) | immediate;
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_brz_m_immediate(std::uint8_t register_index, std::uint32_t target_address) {
  if (!is_register(register_index) || !is_branch_target(target_address))
    return schedule_failure("brz operand");
  // Encoded like a call: the register at bit 20 and the word index target >> 2.
  return 0x13000000u | field(register_index, 20) | target_address >> 2;
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_send(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  using namespace word_format::send;
  // Every operand is checked against its field before placing, so none can spill into another. The
  // count is passed minus one, and the decoder adds the one back.
  if (!COUNT.holds(count_minus_one) || !DIRECTION.holds(direction) || !BASE_WORD.holds(base_word))
    return schedule_failure("send instruction operand");
  return PATTERN.value | COUNT.place(count_minus_one) | BASE_WORD.place(base_word) |
         DIRECTION.place(direction);
}

[[nodiscard]] std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& word,
                                                                         std::uint32_t advance) {
  // Delay counts are stored as advance minus one, so advance 8 writes 7; zero cannot be stored and
  // is refused.
  if (advance == 0)
    return schedule_failure("zero event advance");
  const std::uint32_t immediate = advance - 1;
  using namespace word_format;
  switch (classify_instruction(word)) {
  case InstructionClass::PlainDelay:
    if (!plain_delay::COUNT.holds(immediate))
      return schedule_failure("delay advance overflow");
    word = plain_delay::COUNT.set(word, immediate);
    return {};
  case InstructionClass::PicDelay:
    if (!pic_delay::COUNT.holds(immediate))
      return schedule_failure("PIC delay advance overflow");
    word = pic_delay::COUNT.set(word, immediate);
    return {};
  case InstructionClass::XpicDelay:
    if (!xpic_delay::COUNT.holds(immediate))
      return schedule_failure("XPIC delay advance overflow");
    word = xpic_delay::COUNT.set(word, immediate);
    return {};
  // A send's count is its word count, so changing its advance would change the payload sent.
  case InstructionClass::Send:
  case InstructionClass::SendControl:
  case InstructionClass::SendOff:
    return schedule_failure("scheduled offset truncates a send");
  // SENDPICP and unrecognised words fall through to the not-a-delay error.
  case InstructionClass::SendControlPair:
  case InstructionClass::None:
    break;
  }
  return schedule_failure("first scheduled event is not a delay");
}

} // namespace tavix_exchange
