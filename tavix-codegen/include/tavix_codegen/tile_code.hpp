// The instruction builder of tile code: one operation per instruction form the emitter uses,
// each encoded through the exchange library's range-checking encoders and appended in
// program order. It knows nothing of steps or symbols, nor of where the code is placed.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "tavix_codegen/tile_program/tile_program.hpp"

namespace tavix_codegen {

struct TileCode {
  // Word i lies at the code's base address + 4 × i.
  std::vector<std::uint32_t> words;

  // Appends a constant word or inline data unchanged.
  void instruction(std::uint32_t word);

  [[nodiscard]] std::expected<void, CodegenError> put_special(std::uint8_t special,
                                                              std::uint8_t source);
  [[nodiscard]] std::expected<void, CodegenError>
  add_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate);
  // Adds a non-negative amount to `target` in place, in add words of at most 0x7FFF each;
  // an amount of 0 appends nothing.
  [[nodiscard]] std::expected<void, CodegenError> add_unsigned(std::uint8_t target,
                                                               std::uint32_t amount);
  [[nodiscard]] std::expected<void, CodegenError> brz(std::uint8_t condition, std::uint32_t target);
  [[nodiscard]] std::expected<void, CodegenError> call(std::uint32_t target,
                                                       std::uint8_t return_register);
  // Overwrites register 0 with the target, then branches to it: two words, or four when the
  // target needs the long constant form.
  [[nodiscard]] std::expected<void, CodegenError> jump(std::uint32_t target);
  [[nodiscard]] std::expected<void, CodegenError>
  ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta, std::uint16_t word_offset);
  [[nodiscard]] std::expected<void, CodegenError>
  st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t word_offset);
  // Loads any 32-bit constant: one word below 0x100000, otherwise three (high part, shift
  // by 12, add of the low 12 bits, the add present even when they are 0). A failure after
  // the first word leaves the words already appended.
  [[nodiscard]] std::expected<void, CodegenError> setzi(std::uint8_t target,
                                                        std::uint32_t immediate);

  // The tile address of the next word to be appended when the code starts at `base`.
  [[nodiscard]] std::expected<std::uint32_t, CodegenError> address(std::uint32_t base) const;
};

} // namespace tavix_codegen
