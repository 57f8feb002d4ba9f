// Tile byte addresses written into, found in and cleared from exchange words: the source
// address of sender rows and programs, and the receive pointer of multicast receiver rows.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/error.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_exchange {

// One source-address word of an outgoing message: its index in the program and the byte
// offset, from the message's first word, of the first word it sends.
struct SenderAddressWord {
  std::uint64_t word_index;
  std::uint32_t byte_offset;
  friend bool operator==(const SenderAddressWord&, const SenderAddressWord&) = default;
};
TAVIX_DESCRIBE_TUPLE(SenderAddressWord, word_index, byte_offset)

// The source-address words of one outgoing message, in program order.
using SenderAddressGroup = std::vector<SenderAddressWord>;

// Writes the byte address into the row's first SEND. A failed patch leaves the row unchanged.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(PlanRow& row,
                                                                      std::uint32_t byte_address);
// Writes the byte address into a SEND or an address-carrying SENDPICP first word. Addresses
// that are unaligned or above 0xFFFFC fail rather than being truncated.
[[nodiscard]] std::expected<void, ExchangeError>
patch_sender_instruction(std::uint32_t& instruction, std::uint32_t byte_address);
// Writes the byte address into the row's first PIC delay.
[[nodiscard]] std::expected<void, ExchangeError> patch_receiver_address(PlanRow& row,
                                                                        std::uint32_t byte_address);

// The source-address words of each outgoing message of an encoded program.
[[nodiscard]] std::expected<std::vector<SenderAddressGroup>, ExchangeError>
sender_address_instruction_groups(std::span<const std::uint32_t> words);

// A copy with every address field cleared, so rows that differ only in addresses compare
// equal.
[[nodiscard]] std::vector<std::uint32_t>
normalized_exchange_address_words(std::span<const std::uint32_t> words);

} // namespace tavix_exchange
