// Address patching of plan rows and encoded programs, and the address-free form of a word
// list that tile-program lowering uses to share identical rows.
#include "tavix_exchange/patch.hpp"

#include <algorithm>
#include <optional>

#include "tavix_exchange/instruction.hpp"
#include "tavix_exchange/instruction_format.hpp"
#include "tavix_platform/arithmetic.hpp"

namespace tavix_exchange {

namespace {

using word_format::pic_delay::POINTER;
using word_format::send::BASE_WORD;
// The source word address of a SENDPICP sits where a SEND's does, and every pointer where a PIC
// delay's does: one field of each kind serves all.
static_assert(word_format::send_control_pair::SOURCE_WORD.mask() == BASE_WORD.mask());
static_assert(word_format::send_control_pair::POINTER.mask() == POINTER.mask() &&
              word_format::send_control::OPERAND.mask() == POINTER.mask());
// The largest word index a patched field can hold; the assert below holds the pointer field to the
// same limit, so one check serves both.
constexpr std::uint32_t MAXIMUM_WORD_ADDRESS = BASE_WORD.maximum();
static_assert(POINTER.maximum() == MAXIMUM_WORD_ADDRESS);

// Address errors carry the byte address that was refused.
std::unexpected<ExchangeError> address_failure(std::uint32_t byte_address) {
  return std::unexpected<ExchangeError>(exchange_error::Address{byte_address});
}

// The address must be word-aligned, and its word index must fit the field: 0x40 passes as word 16,
// while 0x42 fails.
bool is_word_address_field(std::uint32_t byte_address) {
  return byte_address % 4 == 0 && byte_address / 4 <= MAXIMUM_WORD_ADDRESS;
}

// A SENDPICP with send control 0 sends nothing, so it has no source address.
bool pair_carries_source(std::uint32_t first_word) {
  return is_send_control_pair(first_word) &&
         word_format::send_control_pair::SEND_CONTROL.of(first_word) != 0;
}

// A SENDPIC whose selector names the pointer stream: 2 or 3.
bool send_control_carries_pointer(std::uint32_t word) {
  return is_send_control(word) && word_format::send_control::SELECTOR.of(word) >= 2;
}

} // namespace

[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(PlanRow& row,
                                                                      std::uint32_t byte_address) {
  // Only the first SEND in the row is patched; a row without one gives an address error.
  const auto send = std::find_if(row.begin(), row.end(), is_send);
  if (send == row.end())
    return address_failure(byte_address);
  return patch_sender_instruction(*send, byte_address);
}

[[nodiscard]] std::expected<void, ExchangeError>
patch_sender_instruction(std::uint32_t& instruction, std::uint32_t byte_address) {
  if (!is_word_address_field(byte_address))
    return address_failure(byte_address);
  if (!is_send(instruction) && !pair_carries_source(instruction))
    return address_failure(byte_address);
  // Stored as a word index in the base-word field that SEND and a source-carrying SENDPICP share;
  // every other word is refused above.
  instruction = BASE_WORD.set(instruction, byte_address / 4);
  return {};
}

[[nodiscard]] std::expected<void, ExchangeError>
patch_receiver_address(PlanRow& row, std::uint32_t byte_address) {
  if (!is_word_address_field(byte_address))
    return address_failure(byte_address);
  // Only the first PIC delay in the row receives the pointer.
  const auto pointer = std::find_if(row.begin(), row.end(), is_pic_delay);
  if (pointer == row.end())
    return address_failure(byte_address);
  *pointer = POINTER.set(*pointer, byte_address / 4);
  return {};
}

[[nodiscard]] std::expected<std::vector<SenderAddressGroup>, ExchangeError>
sender_address_instruction_groups(std::span<const std::uint32_t> words) {
  // Each SEND opens a group at byte offset 0. Each later source-carrying SENDPICP joins the last
  // group at 4 times the words sent so far in that run. A 3-word SEND followed by a pair puts the
  // pair at offset 12.
  std::vector<SenderAddressGroup> groups;
  std::optional<std::uint32_t> sent_words;
  std::size_t cursor = 0;
  while (cursor < words.size()) {
    const std::uint32_t word = words[cursor];
    if (is_send(word)) {
      groups.push_back({SenderAddressWord{cursor, 0}});
      // The running word count restarts at each SEND.
      sent_words = instruction_advance(word);
    } else if (pair_carries_source(word)) {
      // A source-carrying pair before any SEND has no base to offset from.
      if (!sent_words)
        return schedule_failure("SENDPICP precedes initial outgoing SEND");
      if (groups.empty())
        return schedule_failure("SENDPICP outgoing group");
      const auto byte_offset = tavix_platform::checked_mul(*sent_words, std::uint32_t{4});
      if (!byte_offset)
        return schedule_failure("sender byte offset overflow");
      groups.back().push_back(SenderAddressWord{cursor, *byte_offset});
      sent_words = tavix_platform::checked_add(*sent_words, instruction_advance(word));
      if (!sent_words)
        return schedule_failure("sender word offset overflow");
    } else if (sent_words && (is_send_off(word) || is_send_control(word))) {
      sent_words = tavix_platform::checked_add(*sent_words, instruction_advance(word));
      if (!sent_words)
        return schedule_failure("sender word offset overflow");
    }
    // The second word of a pair is an operand, never an instruction of its own.
    cursor += is_send_control_pair(word) ? 2 : 1;
  }
  return groups;
}

std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words) {
  // A copy with every address field set to 0, so that rows differing only in addresses compare
  // equal.
  std::vector<std::uint32_t> normalized(words.begin(), words.end());
  std::size_t cursor = 0;
  while (cursor < normalized.size()) {
    std::uint32_t& word = normalized[cursor];
    if (is_send_control_pair(word)) {
      // A pair's source is cleared only when it carries one, but its operand word's pointer is
      // always cleared.
      if (pair_carries_source(word))
        word = BASE_WORD.set(word, 0);
      // A pair in the last word has no operand word, and only its first word is changed.
      if (cursor + 1 < normalized.size())
        normalized[cursor + 1] = POINTER.set(normalized[cursor + 1], 0);
      cursor += 2;
      continue;
    }
    // SEND base words are cleared, as are the pointers of PIC delays and of SENDPICs that select
    // the pointer stream; all other words are left unchanged.
    if (is_send(word))
      word = BASE_WORD.set(word, 0);
    else if (send_control_carries_pointer(word) || is_pic_delay(word))
      word = POINTER.set(word, 0);
    ++cursor;
  }
  return normalized;
}

} // namespace tavix_exchange
