// Small fixtures shared by the tile-program and emitter tests: step builders, the rendering of a
// result's error, and the code of a generated program read back as words.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "support/outcome.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::testing {

inline constexpr std::uint32_t RETURN = tavix_exchange::RETURN_INSTRUCTION;

using test_support::outcome;

inline std::string invalid_text(const std::string& message) {
  return tavix_platform::render(invalid(message));
}

inline std::string schedule_text(std::string_view text) {
  return tavix_platform::render(
      from_exchange_error(tavix_exchange::exchange_error::Schedule{text}));
}

inline std::vector<std::uint32_t> code_words(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t index = 0; index < bytes.size(); ++index)
    words[index / 4] |= std::uint32_t{bytes[index]} << (8 * (index % 4));
  return words;
}

// A tile taking no part in its phase: the return word alone.
inline ExchangeStep inactive_exchange(std::uint32_t row_address = 0x60000) {
  ExchangeStep step;
  step.program = {row_address, {RETURN}};
  return step;
}

inline ExchangeStep active_exchange_step(std::uint32_t row_address = 0x60000,
                                         std::vector<std::uint32_t> words = {0, RETURN}) {
  ExchangeStep step;
  step.active = true;
  step.incoming_base = 0x70000;
  step.program = {row_address, std::move(words)};
  return step;
}

inline ComputeStep compute(std::string symbol, std::vector<TileAddress> inputs,
                           std::vector<std::uint32_t> arguments,
                           TileAddress output = AbsoluteAddress{0x70000}) {
  ComputeStep step;
  step.symbol = std::move(symbol);
  step.output_address = output;
  step.input_addresses = std::move(inputs);
  step.arguments = std::move(arguments);
  return step;
}

// A halfword copy the emitter may merge into a run.
inline ComputeStep halfword_copy(std::uint32_t source, std::uint32_t destination) {
  return compute("tavix_stack_static_copy_u16", {AbsoluteAddress{source}}, {1},
                 AbsoluteAddress{destination});
}

inline RepeatStep repeat(std::uint32_t count, std::vector<RepeatPointer> pointers,
                         std::vector<TileStep> body) {
  RepeatStep step;
  step.count = count;
  step.iterated_pointers = std::move(pointers);
  step.body = std::move(body);
  return step;
}

inline CheckpointStep checkpoint(std::uint8_t breakpoint) {
  CheckpointStep step;
  step.breakpoint = breakpoint;
  return step;
}

inline TileProgram program_of(std::vector<TileStep> steps, std::uint16_t tile = 0) {
  return TileProgram{.tile = tile, .steps = std::move(steps)};
}

} // namespace tavix_codegen::testing
