// Decoding of exchange words into timed instructions. The rule order matters: the return word
// is tested before the delay classes, the SENDPICP pair before the single-word sends.
#include "tavix_exchange/diagnostic/decoder.hpp"

#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_exchange/instruction_format.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_exchange::diagnostic {

namespace {

// Narrows a control field to the byte that a Send keeps; it is used for the SENDPICP send-control
// field and for the direction fields of SEND and SEND-off words.
std::uint8_t send_control_field(std::uint32_t word, InstructionField field) {
  return static_cast<std::uint8_t>(field.of(word));
}

// The cycles an instruction occupies and the words it takes.
struct InstructionExtent {
  // Cycles the instruction occupies: the stored count plus one for delays and sends, 0 for return,
  // sync and unknown words.
  std::uint32_t advance;
  // Words the instruction takes: 2 for a SENDPICP pair, 1 for everything else; callers step their
  // word offset by this.
  std::uint32_t width;
};

// Shared tail of the send rules: a send occupies one cycle per word sent, so its word count
// becomes the advance.
InstructionExtent decode_send(PlanOperation& operation, plan_operation::Send send,
                              std::uint32_t width) {
  // Read before the move below, after which `send` is moved-from.
  const std::uint32_t words = send.words;
  operation.emplace<plan_operation::Send>(std::move(send));
  return {words, width};
}

// Decodes in place: the operation is built where it is kept.
[[nodiscard]] std::expected<InstructionExtent, ExchangeError>
decode_into(std::span<const std::uint32_t> words, std::size_t index, PlanOperation& operation) {
  using namespace word_format;
  // Only the SENDPICP rule reads past `index`, and it checks the bound itself.
  TAVIX_INVARIANT(index < words.size(), "decoding word {} of {}", index, words.size());
  const std::uint32_t word = words[index];
  if (word == RETURN_INSTRUCTION) {
    // A return takes no cycles, so it ends at the cycle it starts.
    operation.emplace<plan_operation::Return>();
    return InstructionExtent{0, 1};
  }
  if (is_plain_delay(word)) {
    operation.emplace<plan_operation::Delay>();
    // Counts are stored minus one: a COUNT field of 4 gives an advance of 5 cycles.
    return InstructionExtent{plain_delay::COUNT.of(word) + 1, 1};
  }
  if (is_pic_delay(word)) {
    // The delay also records which incoming stream its control goes to, with the control field as
    // stored in the word.
    operation.emplace<plan_operation::IncomingControl>(
        IncomingControl{IncomingControlStream::Pic, pic_delay::CONTROL.of(word)});
    return InstructionExtent{pic_delay::COUNT.of(word) + 1, 1};
  }
  if (is_xpic_delay(word)) {
    operation.emplace<plan_operation::IncomingControl>(
        IncomingControl{IncomingControlStream::Xpic, xpic_delay::CONTROL.of(word)});
    return InstructionExtent{xpic_delay::COUNT.of(word) + 1, 1};
  }
  if (is_send_control_pair(word)) {
    // The pair spans this word and the next; a pair in the last word is reported rather than read
    // past the span.
    if (index + 1 >= words.size())
      return schedule_failure("truncated SENDPICP payload");
    const std::uint32_t second = words[index + 1];
    // The pointer control's select bit travels in the first word, its pointer in the second.
    const std::uint32_t pointer =
        pic_delay::SELECT.place(send_control_pair::POINTER_SELECT.of(word)) |
        pic_delay::POINTER.place(send_control_pair::POINTER.of(second));
    // A pair yields two controls, XPIC first and PIC second, and a width of 2 so the caller skips
    // the operand word.
    return decode_send(
        operation,
        plan_operation::Send{SendEncoding::PicPair,
                             send_control_pair::COUNT.of(word) + 1,
                             send_control_pair::SOURCE_WORD.of(word),
                             send_control_field(word, send_control_pair::SEND_CONTROL),
                             {IncomingControl{IncomingControlStream::Xpic,
                                              send_control_pair::XPIC_CONTROL.of(second)},
                              IncomingControl{IncomingControlStream::Pic, pointer}}},
        2);
  }
  if (is_send_control(word)) {
    const std::uint32_t selector = send_control::SELECTOR.of(word);
    const std::uint32_t operand = send_control::OPERAND.of(word);
    // Selectors 0 and 1 name the XPIC stream and go into its select field with the operand; 2 and
    // 3 name the PIC stream and are re-based by 2, so selector 3 becomes PIC select 1 with the
    // operand as pointer.
    const IncomingControl control =
        selector < 2
            ? IncomingControl{IncomingControlStream::Xpic, xpic_delay::SELECT.place(selector) |
                                                               xpic_delay::OPERAND.place(operand)}
            : IncomingControl{IncomingControlStream::Pic, pic_delay::SELECT.place(selector - 2) |
                                                              pic_delay::POINTER.place(operand)};
    // The operand also serves as the source word, and no send control is kept, so the validator
    // counts this send as carrying payload.
    return decode_send(
        operation,
        plan_operation::Send{
            SendEncoding::Pic, send_control::COUNT.of(word) + 1, operand, std::nullopt, {control}},
        1);
  }
  if (is_send(word))
    return decode_send(operation,
                       plan_operation::Send{SendEncoding::Explicit,
                                            send::COUNT.of(word) + 1,
                                            send::BASE_WORD.of(word),
                                            send_control_field(word, send::DIRECTION),
                                            {}},
                       1);
  // The SEND-off count comes from a helper rather than one field.
  if (is_send_off(word))
    return decode_send(operation,
                       plan_operation::Send{SendEncoding::Offset,
                                            send_off_count(word) + 1,
                                            send_off::BASE_WORD.of(word),
                                            send_control_field(word, send_off::DIRECTION),
                                            {}},
                       1);
  // Sync words take no cycles; their value is kept as a byte.
  if (synchronisation::PATTERN.matches(word)) {
    operation.emplace<plan_operation::Sync>(
        static_cast<std::uint8_t>(synchronisation::VALUE.of(word)));
    return InstructionExtent{0, 1};
  }
  // Any other word becomes Unknown with zero advance and width 1, so decoding carries on past it;
  // the validator rejects such words later.
  operation.emplace<plan_operation::Unknown>(word);
  return InstructionExtent{0, 1};
}

} // namespace

[[nodiscard]] std::expected<DecodedOperation, ExchangeError>
decode_operation(std::span<const std::uint32_t> words, std::size_t index) {
  // The result is built in place and the operation is filled where it lives; a decode error is
  // passed on instead of a partly filled result.
  std::expected<DecodedOperation, ExchangeError> decoded{std::in_place};
  const InstructionExtent extent = TAVIX_TRY(decode_into(words, index, decoded->operation));
  decoded->advance = extent.advance;
  decoded->width = extent.width;
  return decoded;
}

[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError>
diagnose_plan_program(std::span<const std::uint32_t> words,
                      std::optional<std::uint32_t> base_address) {
  // The cycle and offset counters are 32-bit, so a span too long for uint32 is refused up front.
  const auto row_words = tavix_platform::checked_cast<std::uint32_t>(words.size());
  TAVIX_INVARIANT(row_words.has_value(), "{} words cannot be decoded", words.size());
  PlanProgramDiagnostic diagnostic{{}, 0, *row_words};
  // Instructions are laid end to end: each starts at the cycle the previous one ended. A delay
  // with count 2 (advance 3) followed by a 4-word send gives [0,3) and [3,7), and a horizon of 7.
  std::uint32_t cycle = 0;
  std::uint32_t offset = 0;
  while (offset < *row_words) {
    const std::uint32_t start = cycle;
    // The entry is appended before decoding so that decode_into builds its operation in place; on
    // failure the whole diagnostic is dropped.
    DecodedPlanInstruction& instruction = diagnostic.instructions.emplace_back();
    const InstructionExtent extent = TAVIX_TRY(decode_into(words, offset, instruction.operation));
    const auto end = tavix_platform::checked_add(cycle, extent.advance);
    if (!end)
      return schedule_failure("diagnostic event horizon overflow");
    cycle = *end;
    std::optional<std::uint32_t> address;
    if (base_address) {
      // Each word is 4 bytes, and the sum is formed in 64 bits so it can be checked before
      // narrowing: base 0x1000 at offset 3 gives 0x100C.
      const std::uint64_t byte_address =
          std::uint64_t{*base_address} + std::uint64_t{4} * std::uint64_t{offset};
      const auto fitted = tavix_platform::checked_cast<std::uint32_t>(byte_address);
      if (!fitted)
        return schedule_failure("diagnostic row address overflow");
      address = *fitted;
    }
    instruction.word_offset = offset;
    instruction.address = address;
    instruction.start_cycle = start;
    instruction.end_cycle = cycle;
    // Stepping by width skips a SENDPICP's operand word, so it is never decoded as an instruction
    // of its own.
    offset += extent.width;
  }
  // Zero-advance words add nothing, so the horizon is the sum of the delay and send advances.
  diagnostic.event_cycles = cycle;
  return diagnostic;
}

} // namespace tavix_exchange::diagnostic
