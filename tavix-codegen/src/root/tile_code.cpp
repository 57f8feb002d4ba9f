// The instruction builder of tile code: encodes through the exchange library's control
// encoders and turns their errors into the emitter's `Exchange` errors.
#include "tavix_codegen/tile_code.hpp"

#include <algorithm>
#include <limits>

#include "tavix_exchange/instruction.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen {

namespace {

// The largest step of one add word. 0x7FFF rather than 0x8000 keeps every step a positive
// 16-bit immediate.
constexpr std::uint32_t LARGEST_ADD_STEP = 0x7FFF;

// Immediates below this fit the 20-bit field of a single set-immediate word.
constexpr std::uint32_t SHORT_IMMEDIATE_LIMIT = 0x100000;
// A long immediate is built from its upper bits (immediate >> 12, at most 0xFFFFF for any u32, so
// it fits one set-immediate word), shifted back, plus the low 12 bits.
constexpr std::uint16_t LONG_IMMEDIATE_SHIFT = 12;
constexpr std::uint32_t LONG_IMMEDIATE_LOW_MASK = 0xFFF;

// jump overwrites this register with its target, so no value held in register 0 survives a jump.
constexpr std::uint8_t JUMP_REGISTER = 0;

// Appends the encoded word only on success; on an encoder error the words stay unchanged and the
// error is converted by from_exchange_error.
[[nodiscard]] std::expected<void, CodegenError>
append(std::vector<std::uint32_t>& words,
       std::expected<std::uint32_t, tavix_exchange::ExchangeError> encoded) {
  if (!encoded)
    return std::unexpected(from_exchange_error(std::move(encoded).error()));
  words.push_back(*encoded);
  return {};
}

} // namespace

// Appends a raw word with no encoding or range check.
void TileCode::instruction(std::uint32_t word) {
  words.push_back(word);
}

[[nodiscard]] std::expected<void, CodegenError> TileCode::put_special(std::uint8_t special,
                                                                      std::uint8_t source) {
  return append(words, tavix_exchange::encode_put_special_m(special, source));
}

[[nodiscard]] std::expected<void, CodegenError>
TileCode::add_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate) {
  return append(words, tavix_exchange::encode_add_m_immediate(destination, source, immediate));
}

// Adds an unsigned amount in positive steps of at most 0x7FFF, one add word per step; an amount of
// zero emits nothing. Example: 70000 becomes 32767, 32767 and 4466, three words. A failed step
// leaves the earlier steps' words in place.
[[nodiscard]] std::expected<void, CodegenError> TileCode::add_unsigned(std::uint8_t target,
                                                                       std::uint32_t amount) {
  while (amount != 0) {
    const std::uint32_t step = std::min(amount, LARGEST_ADD_STEP);
    TAVIX_TRY(add_immediate(target, target, static_cast<std::int32_t>(step)));
    amount -= step;
  }
  return {};
}

[[nodiscard]] std::expected<void, CodegenError> TileCode::brz(std::uint8_t condition,
                                                              std::uint32_t target) {
  return append(words, tavix_exchange::encode_brz_m_immediate(condition, target));
}

// The encoder takes the return register first, the reverse of this method's parameter order.
[[nodiscard]] std::expected<void, CodegenError> TileCode::call(std::uint32_t target,
                                                               std::uint8_t return_register) {
  return append(words, tavix_exchange::encode_call_m_immediate(return_register, target));
}

// Loads the target into register 0 and branches through it: two words for targets below 0x100000,
// four otherwise.
[[nodiscard]] std::expected<void, CodegenError> TileCode::jump(std::uint32_t target) {
  TAVIX_TRY(setzi(JUMP_REGISTER, target));
  return append(words, tavix_exchange::encode_br_m(JUMP_REGISTER));
}

[[nodiscard]] std::expected<void, CodegenError> TileCode::ld32(std::uint8_t destination,
                                                               std::uint8_t base,
                                                               std::uint8_t delta,
                                                               std::uint16_t word_offset) {
  return append(words,
                tavix_exchange::encode_ld32_m_immediate(destination, base, delta, word_offset));
}

[[nodiscard]] std::expected<void, CodegenError> TileCode::st32(std::uint8_t source,
                                                               std::uint8_t base,
                                                               std::uint8_t delta,
                                                               std::uint16_t word_offset) {
  return append(words, tavix_exchange::encode_st32_m_immediate(source, base, delta, word_offset));
}

// One word when the value fits 20 bits, three otherwise. Example: 0x12345678 becomes setzi
// 0x12345, a left shift by 12 giving 0x12345000, then an add of 0x678.
[[nodiscard]] std::expected<void, CodegenError> TileCode::setzi(std::uint8_t target,
                                                                std::uint32_t immediate) {
  if (immediate < SHORT_IMMEDIATE_LIMIT)
    return append(words, tavix_exchange::encode_setzi_m(target, immediate));
  TAVIX_TRY(
      append(words, tavix_exchange::encode_setzi_m(target, immediate >> LONG_IMMEDIATE_SHIFT)));
  TAVIX_TRY(
      append(words, tavix_exchange::encode_shl_m_immediate(target, target, LONG_IMMEDIATE_SHIFT)));
  return append(
      words, tavix_exchange::encode_add_m_immediate(
                 target, target, static_cast<std::int32_t>(immediate & LONG_IMMEDIATE_LOW_MASK)));
}

// The byte address just past the emitted words when the code is placed at base, at 4 bytes per
// word; each of the three steps fails rather than wraps. Example: 10 words at base 0x1000 give
// 0x1028.
[[nodiscard]] std::expected<std::uint32_t, CodegenError>
TileCode::address(std::uint32_t base) const {
  const auto count = tavix_platform::checked_cast<std::uint32_t>(words.size());
  if (!count)
    return std::unexpected(invalid("generated code exceeds u32"));
  const auto size = tavix_platform::checked_mul(*count, std::uint32_t{4});
  if (!size)
    return std::unexpected(invalid("generated code size overflow"));
  const auto next = tavix_platform::checked_add(base, *size);
  if (!next)
    return std::unexpected(invalid("generated code address overflow"));
  return *next;
}

} // namespace tavix_codegen
