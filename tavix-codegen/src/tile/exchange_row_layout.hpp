// The layout of one tile's exchange rows in the exchange-code region, private to the tile unit:
// every phase's row once, rows equal up to their address fields stored once and restored per
// phase by a setup patch, and the per-iteration tables of rows inside repeats.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/tile/tile_lowering_error.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::tile {

// One tile's row of one phase, placed.
struct PlacedExchange {
  // False on a tile without a schedule.
  bool active = false;
  // 0 on a tile without a schedule.
  std::uint32_t incoming_base = 0;
  // A shared row has the same address and words in every phase that uses it.
  PlacedExchangeRow program;
  std::optional<ExchangeSetupPatch> setup_patch;
  // One per repeat patch of the tile in the phase, in the same order.
  std::vector<ExchangePatch> repeat_patches;

  bool operator==(const PlacedExchange&) const = default;
};
TAVIX_DESCRIBE(PlacedExchange, active, incoming_base, program, setup_patch, repeat_patches)

struct ExchangeRowLayout {
  std::map<low::ExchangePhaseId, PlacedExchange> rows;
  // The first address after the table.
  std::uint32_t end = 0;

  bool operator==(const ExchangeRowLayout&) const = default;
};
TAVIX_DESCRIBE(ExchangeRowLayout, rows, end)

// The layout's record of a row already placed, with the byte offsets its sharing phases restore
// when there are any.
struct SharedRow {
  PlacedExchangeRow program;
  std::optional<PlacedExchangeRow> offsets;

  bool operator==(const SharedRow&) const = default;
};
TAVIX_DESCRIBE(SharedRow, program, offsets)

// (value + alignment - 1) with the low bits cleared; `Overflow` when the sum leaves u32. The
// alignment is a nonzero power of two.
[[nodiscard]] std::expected<std::uint32_t, TileLoweringError> align_up(std::uint32_t value,
                                                                       std::uint32_t alignment);

// Lays out `tile`'s rows from `base` rounded up to 8. A tile at or above `scheduled_tile_count`
// has no schedule and uses the inactive row in every phase. With `validate_placement` every
// active row is diagnosed against the phase's data on the tile.
[[nodiscard]] std::expected<ExchangeRowLayout, TileLoweringError>
layout_exchange_rows(std::span<const exchange::PhysicalExchangePhase> exchanges, std::uint16_t tile,
                     std::uint16_t scheduled_tile_count, std::uint32_t base,
                     bool validate_placement);

// The largest row table over the execution tiles, each laid out from address 0.
[[nodiscard]] std::expected<std::uint32_t, TileLoweringError>
compact_exchange_table_bytes(std::span<const exchange::PhysicalExchangePhase> exchanges,
                             std::uint16_t execution_tile_count,
                             std::uint16_t scheduled_tile_count);

} // namespace tavix_codegen::tile
