// Fixed words and sizes of the exchange hardware that every layer of the library shares:
// the synchronisation and return words, the neutral control operand, transfer and row sizes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavix_exchange {

// Starts every sender and receiver row of a transfer plan; never inside an encoded program.
inline constexpr std::uint32_t SYNC_SUPERVISOR_INSTRUCTION = 0x41800003;
// Branch to register 10, the link register of exchange-row calls: ends every row and program.
inline constexpr std::uint32_t RETURN_INSTRUCTION = 0x43A00000;
// The 13-bit XPIC operand of the neutral (teardown) incoming control.
inline constexpr std::uint32_t NEUTRAL_CONTROL_OPERAND = 0x640;

// The exchange moves whole 32-bit words of this many bytes.
inline constexpr std::uint32_t WORD_BYTES = 4;

// One transfer carries 1 to this many words.
inline constexpr std::uint32_t MAXIMUM_TRANSFER_WORDS = 4148;

// Every sender and receiver row of a transfer plan is this many words long.
inline constexpr std::size_t PLAN_ROW_WORDS = 9;
using PlanRow = std::array<std::uint32_t, PLAN_ROW_WORDS>;

} // namespace tavix_exchange
