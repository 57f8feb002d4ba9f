// Validation of tile programs: every invariant the emitter relies on, checked before any
// code is produced. The walk stops at the first broken rule, in step order.
#include "tavix_codegen/tile_program/tile_program.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tavix_exchange/constants.hpp"
#include "tavix_platform/expected.hpp"
#include "tile_program/control_words.hpp"

namespace tavix_codegen {

namespace {

// Inputs and arguments go to registers 3 to 9: register 2 holds the output and register 10
// the return address.
constexpr std::size_t MAXIMUM_OPERAND_REGISTERS = 7;

// One value word is needed per offset word, and an empty patch is rejected.
[[nodiscard]] std::expected<void, CodegenError>
validate_setup_patch(const ExchangeSetupPatch& patch) {
  if (patch.offsets.words.empty() || patch.offsets.words.size() != patch.values.words.size())
    return std::unexpected(invalid("exchange setup patch has an invalid shape"));
  return {};
}

// A repeat patch is valid only inside a repeat: it needs one value per iteration, a word offset
// inside the row and a 4-aligned value address. Example: with a count of 3 and a 5-word row, the
// patch needs 3 values and a word offset from 0 to 4.
[[nodiscard]] std::expected<void, CodegenError>
validate_repeat_patch(const ExchangePatch& patch, const ExchangeStep& step,
                      std::optional<std::uint32_t> repeat_count) {
  const bool valid = repeat_count.has_value() && patch.values.words.size() == *repeat_count &&
                     patch.word_offset < step.program.words.size() && patch.values.address % 4 == 0;
  if (!valid)
    return std::unexpected(invalid("exchange patch has invalid shape or address"));
  return {};
}

// The row's program is checked first, then the setup patch, then each repeat patch in order; the
// first failure is returned.
[[nodiscard]] std::expected<void, CodegenError>
validate_exchange(const ExchangeStep& step, std::optional<std::uint32_t> repeat_count) {
  TAVIX_TRY(validate_exchange_program(step));
  if (step.setup_patch)
    TAVIX_TRY(validate_setup_patch(*step.setup_patch));
  for (const ExchangePatch& patch : step.repeat_patches)
    TAVIX_TRY(validate_repeat_patch(patch, step, repeat_count));
  return {};
}

// Inputs plus arguments must fit in the seven operand registers, with at least one input. Example:
// 1 input and 6 arguments pass, 2 inputs and 6 arguments (8) fail. The output address and each
// input address are then checked against the pointers in reach.
[[nodiscard]] std::expected<void, CodegenError>
validate_compute(const ComputeStep& step, std::optional<std::uint64_t> repeat_pointer_count) {
  if (step.symbol.empty())
    return std::unexpected(invalid("compute symbol is empty"));
  // A step with arguments but no inputs fails here too, whatever its register count.
  const std::size_t registers = step.input_addresses.size() + step.arguments.size();
  if (step.input_addresses.empty() || registers > MAXIMUM_OPERAND_REGISTERS)
    return std::unexpected(
        invalid(fmt::format("kernel {} needs {} input/argument registers; 1..={} are supported",
                            step.symbol, registers, MAXIMUM_OPERAND_REGISTERS)));
  TAVIX_TRY(validate_address(step.output_address, repeat_pointer_count));
  for (const TileAddress& input : step.input_addresses)
    TAVIX_TRY(validate_address(input, repeat_pointer_count));
  return {};
}

// The body is checked with this repeat's pointer count and its own count. Because that pointer
// count is present even when it is zero, any repeat inside the body is rejected.
[[nodiscard]] std::expected<void, CodegenError>
validate_repeat(const RepeatStep& step, std::optional<std::uint64_t> repeat_pointer_count) {
  // A body's pointer count is present even when the enclosing repeat has no pointers.
  if (repeat_pointer_count.has_value())
    return std::unexpected(invalid("nested finalized repeats are not yet supported"));
  if (step.count == 0)
    return std::unexpected(invalid("repeat count must be nonzero"));
  return validate_steps(step.body, step.iterated_pointers.size(), step.count);
}

// The breakpoint goes into the low bits of the checkpoint word, so only 0 and 1 are accepted.
[[nodiscard]] std::expected<void, CodegenError> validate_checkpoint(const CheckpointStep& step) {
  if (step.breakpoint > 1)
    return std::unexpected(invalid("checkpoint breakpoint must be zero or one"));
  return {};
}

} // namespace

CodegenError invalid(std::string message) {
  return InvalidProgram{std::move(message)};
}

// The top level has no pointers and no repeat count, so a repeat pointer address or repeat patch
// outside a repeat fails.
[[nodiscard]] std::expected<void, CodegenError> validate(const TileProgram& program) {
  return validate_steps(program.steps, std::nullopt, std::nullopt);
}

[[nodiscard]] std::expected<void, CodegenError>
validate_steps(const std::vector<TileStep>& steps,
               std::optional<std::uint64_t> repeat_pointer_count,
               std::optional<std::uint32_t> repeat_count) {
  // Each step is sent to the check for its alternative; the loop returns the first error in step
  // order.
  for (const TileStep& step : steps) {
    auto checked = std::visit(
        [&](const auto& alternative) -> std::expected<void, CodegenError> {
          using Step = std::decay_t<decltype(alternative)>;
          if constexpr (std::is_same_v<Step, ExchangeStep>)
            return validate_exchange(alternative, repeat_count);
          else if constexpr (std::is_same_v<Step, ComputeStep>)
            return validate_compute(alternative, repeat_pointer_count);
          else if constexpr (std::is_same_v<Step, RepeatStep>)
            return validate_repeat(alternative, repeat_pointer_count);
          else
            return validate_checkpoint(alternative);
        },
        step);
    if (!checked)
      return checked;
  }
  return {};
}

[[nodiscard]] std::expected<void, CodegenError>
validate_exchange_program(const ExchangeStep& step) {
  const std::vector<std::uint32_t>& words = step.program.words;
  const bool boundary_word_inside = std::ranges::any_of(words, [](std::uint32_t word) {
    return word == INACTIVE_EXCHANGE_BOUNDARY ||
           word == tavix_exchange::SYNC_SUPERVISOR_INSTRUCTION;
  });
  // A row must be 4-aligned and non-empty, must end with the return instruction, and must contain
  // neither the inactive boundary word nor the supervisor sync word.
  if (step.program.address % 4 != 0 || words.empty() ||
      words.back() != tavix_exchange::RETURN_INSTRUCTION || boundary_word_inside)
    return std::unexpected(invalid("exchange phase has an invalid boundary or timed program"));
  // A row is active exactly when it has at least two words, so a row holding only the return
  // instruction must be inactive.
  if (step.active != (words.size() >= 2))
    return std::unexpected(invalid("exchange participation does not match timed program"));
  return {};
}

[[nodiscard]] std::expected<void, CodegenError>
validate_address(const TileAddress& address, std::optional<std::uint64_t> repeat_pointer_count) {
  // Absolute addresses always pass; a pointer address is valid only if its index is below the
  // pointer count in reach, for example indices 0 and 1 with two pointers.
  const auto* pointer = std::get_if<RepeatPointerAddress>(&address);
  if (pointer == nullptr)
    return {};
  if (!repeat_pointer_count.has_value() || pointer->index >= *repeat_pointer_count)
    return std::unexpected(invalid("compute address refers to an unavailable repeat pointer"));
  return {};
}

// Matches a compute step with one input, one argument equal to 1 and both addresses absolute, and
// returns the source and destination addresses as a pair; the symbol is not checked.
std::optional<std::pair<std::uint32_t, std::uint32_t>> absolute_u16_copy(const ComputeStep& step) {
  if (step.input_addresses.size() != 1 || step.arguments.size() != 1 || step.arguments.front() != 1)
    return std::nullopt;
  const auto* source = std::get_if<AbsoluteAddress>(&step.input_addresses.front());
  const auto* destination = std::get_if<AbsoluteAddress>(&step.output_address);
  if (source == nullptr || destination == nullptr)
    return std::nullopt;
  return std::pair{source->address, destination->address};
}

// Only compute steps report a profile; every other step gives nothing.
std::optional<StepProfile> step_compute_profile(const TileStep& step) {
  if (const auto* compute = std::get_if<ComputeStep>(&step))
    return compute->profile;
  return std::nullopt;
}

} // namespace tavix_codegen
