// What the tile-program targets check of every lowered tile: its exchange rows, repeat bodies
// included, lie in the exchange-code region.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"

namespace tavix_fuzz {

// Every exchange row of `steps` lies in [start, end); `also` sees each row after that check.
template <typename Also>
void check_rows(const std::vector<tavix_codegen::TileStep>& steps, std::uint32_t start,
                std::uint32_t end, const Also& also) {
  for (const tavix_codegen::TileStep& step : steps) {
    if (const auto* repeat = std::get_if<tavix_codegen::RepeatStep>(&step)) {
      check_rows(repeat->body, start, end, also);
      continue;
    }
    const auto* exchange = std::get_if<tavix_codegen::ExchangeStep>(&step);
    if (exchange == nullptr)
      continue;
    const tavix_codegen::PlacedExchangeRow& row = exchange->program;
    check(row.address >= start &&
              std::uint64_t{row.address} + 4 * std::uint64_t{row.words.size()} <= end,
          "a row at {:#x} of {} words outside the region [{:#x}, {:#x})", row.address,
          row.words.size(), start, end);
    also(row);
  }
}

} // namespace tavix_fuzz
