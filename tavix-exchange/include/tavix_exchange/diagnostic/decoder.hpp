// Reads exchange rows and encoded tile exchange programs back into timed instructions, for
// checks and diagnosis. Decoding only reads the words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tavix_exchange/error.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_exchange::diagnostic {

enum class IncomingControlStream : std::uint8_t {
  Pic = 0,  // the receive pointer control
  Xpic = 1, // the source and teardown control
};
TAVIX_DESCRIBE_ENUM(IncomingControlStream, Pic, Xpic)

struct IncomingControl {
  IncomingControlStream stream;
  std::uint32_t value;
  friend auto operator<=>(const IncomingControl&, const IncomingControl&) = default;
};
TAVIX_DESCRIBE(IncomingControl, stream, value)

[[nodiscard]] constexpr std::pair<IncomingControlStream, std::uint32_t>
control_key(const IncomingControl& control) {
  return {control.stream, control.value};
}

enum class SendEncoding : std::uint8_t {
  Explicit = 0, // SEND
  Offset = 1,   // SEND-with-offset
  Pic = 2,      // SENDPIC
  PicPair = 3,  // the two-word SENDPICP
};
TAVIX_DESCRIBE_ENUM(SendEncoding, Explicit, Offset, Pic, PicPair)

namespace plan_operation {

struct Delay {
  friend bool operator==(const Delay&, const Delay&) = default;
};
TAVIX_DESCRIBE(Delay)

// A PIC or XPIC delay word.
struct IncomingControl {
  diagnostic::IncomingControl control;
  friend bool operator==(const IncomingControl&, const IncomingControl&) = default;
};
TAVIX_DESCRIBE(IncomingControl, control)

struct Send {
  SendEncoding encoding;
  std::uint32_t words;
  std::uint32_t raw_operand;
  std::optional<std::uint8_t> send_control;
  std::vector<diagnostic::IncomingControl> controls;
  friend bool operator==(const Send&, const Send&) = default;
};
TAVIX_DESCRIBE(Send, encoding, words, raw_operand, send_control, controls)

// The low byte of a synchronisation-class word.
struct Sync {
  std::uint8_t value;
  friend bool operator==(const Sync&, const Sync&) = default;
};
TAVIX_DESCRIBE(Sync, value)

struct Return {
  friend bool operator==(const Return&, const Return&) = default;
};
TAVIX_DESCRIBE(Return)

struct Unknown {
  std::uint32_t word;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
TAVIX_DESCRIBE(Unknown, word)

} // namespace plan_operation

using PlanOperation =
    std::variant<plan_operation::Delay, plan_operation::IncomingControl, plan_operation::Send,
                 plan_operation::Sync, plan_operation::Return, plan_operation::Unknown>;

struct DecodedPlanInstruction {
  // Index of the instruction's first word.
  std::uint32_t word_offset;
  // Tile byte address of its first word, when a base address was given.
  std::optional<std::uint32_t> address;
  std::uint32_t start_cycle;
  std::uint32_t end_cycle;
  PlanOperation operation;
  friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};
TAVIX_DESCRIBE(DecodedPlanInstruction, word_offset, address, start_cycle, end_cycle, operation)

struct PlanProgramDiagnostic {
  // In word order.
  std::vector<DecodedPlanInstruction> instructions;
  // The end cycle of the last instruction; 0 for no words.
  std::uint32_t event_cycles;
  std::uint32_t row_words;
  friend bool operator==(const PlanProgramDiagnostic&, const PlanProgramDiagnostic&) = default;
};
TAVIX_DESCRIBE(PlanProgramDiagnostic, instructions, event_cycles, row_words)

// One instruction: the cycles it occupies and the words it takes (2 for a SENDPICP pair).
struct DecodedOperation {
  PlanOperation operation;
  std::uint32_t advance;
  std::uint32_t width;
  friend bool operator==(const DecodedOperation&, const DecodedOperation&) = default;
};
TAVIX_DESCRIBE(DecodedOperation, operation, advance, width)

[[nodiscard]] std::expected<DecodedOperation, ExchangeError>
decode_operation(std::span<const std::uint32_t> words, std::size_t index);

// Every word is decoded, also those after a return word. With a base address every
// instruction carries the tile address of its first word.
[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError>
diagnose_plan_program(std::span<const std::uint32_t> words,
                      std::optional<std::uint32_t> base_address);

} // namespace tavix_exchange::diagnostic
