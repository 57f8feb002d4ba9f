// One tile's exchange-row table. Rows are keyed by their words with every address field cleared;
// a key met in several phases is stored once, cleared, and every sharing phase writes back its
// own words at the union of the indices where any of them differs from the cleared row. One
// offsets row per key thus serves every sharing phase, and no word patched by an earlier phase
// survives into a later one.
#include "tile/exchange_row_layout.hpp"

#include <algorithm>
#include <compare>
#include <set>
#include <utility>

#include "tavix_codegen/exchange/diagnostics/phase_diagnostics.hpp"
#include "tavix_codegen/exchange/inactive.hpp"
#include "tavix_exchange/patch.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::tile {

namespace {

using tavix_platform::checked_add;
using tavix_platform::checked_cast;
using tavix_platform::checked_mul;

constexpr std::uint32_t ROW_ALIGNMENT = 8;

// A row with repeat patches carries its phase index, so it is never shared: its words change
// from one iteration to the next.
struct RowKey {
  std::vector<std::uint32_t> normalized;
  std::optional<std::uint32_t> phase;

  auto operator<=>(const RowKey&) const = default;
};

struct KeyUse {
  std::uint32_t phases = 0;
  // Word indices at which some sharing phase differs from the normalized words, ascending.
  std::set<std::uint32_t> differing;
};

[[nodiscard]] std::unexpected<TileLoweringError> overflow() {
  return std::unexpected<TileLoweringError>(tile_lowering_error::Overflow{});
}

// The address `words` words past `address`.
[[nodiscard]] std::expected<std::uint32_t, TileLoweringError> words_past(std::uint32_t address,
                                                                         std::size_t words) {
  const auto count = checked_cast<std::uint32_t>(words);
  const auto bytes = count ? checked_mul(*count, std::uint32_t{4}) : std::nullopt;
  const auto end = bytes ? checked_add(address, *bytes) : std::nullopt;
  if (!end)
    return overflow();
  return *end;
}

[[nodiscard]] std::span<const exchange::ExchangeRowPatch>
tile_repeat_patches(const exchange::PhysicalExchangePhase& phase, std::uint16_t tile) {
  if (tile >= phase.repeat_patches.size())
    return {};
  return phase.repeat_patches[tile];
}

[[nodiscard]] std::expected<const std::vector<std::uint32_t>*, TileLoweringError>
scheduled_program(const exchange::PhysicalExchangePhase& phase, std::uint16_t tile) {
  if (tile >= phase.programs.size())
    return std::unexpected(tile_lowering_error::MissingExchangeRow{tile});
  return &phase.programs[tile];
}

[[nodiscard]] RowKey row_key(const exchange::PhysicalExchangePhase& phase, std::uint16_t tile,
                             const std::vector<std::uint32_t>& words) {
  std::optional<std::uint32_t> own_phase;
  if (!tile_repeat_patches(phase, tile).empty())
    own_phase = phase.id.index();
  return RowKey{.normalized = tavix_exchange::normalized_exchange_address_words(words),
                .phase = own_phase};
}

// One layout call: the table grows from `cursor`.
struct RowLayout {
  std::span<const exchange::PhysicalExchangePhase> exchanges;
  std::uint16_t tile = 0;
  bool scheduled = false;
  bool validate_placement = false;
  std::uint32_t cursor = 0;
  std::map<RowKey, KeyUse> uses;
  std::map<RowKey, SharedRow> placed;
  ExchangeRowLayout result;

  // Counts the phases of every key and collects where its phases differ from the key's words.
  [[nodiscard]] std::expected<void, TileLoweringError> count_keys() {
    if (!scheduled)
      return {};
    for (const exchange::PhysicalExchangePhase& phase : exchanges) {
      const std::vector<std::uint32_t>& words = *TAVIX_TRY(scheduled_program(phase, tile));
      RowKey key = row_key(phase, tile, words);
      KeyUse& use = uses[key];
      ++use.phases;
      for (std::size_t index = 0; index < words.size(); ++index) {
        if (words[index] != key.normalized[index])
          use.differing.insert(static_cast<std::uint32_t>(index));
      }
    }
    return {};
  }

  // A new row of `words` at `cursor`, which moves past it.
  [[nodiscard]] std::expected<PlacedExchangeRow, TileLoweringError>
  append_row(std::vector<std::uint32_t> words) {
    const std::uint32_t address = cursor;
    cursor = TAVIX_TRY(words_past(cursor, words.size()));
    return PlacedExchangeRow{.address = address, .words = std::move(words)};
  }

  // The key's row, placed at the next multiple of 8 on its first use, with the offsets row of
  // the key's differing words right behind it.
  [[nodiscard]] std::expected<SharedRow, TileLoweringError>
  shared_row(const RowKey& key, bool shared, const std::vector<std::uint32_t>& words,
             const std::vector<std::uint32_t>& offsets) {
    if (const auto found = placed.find(key); found != placed.end())
      return found->second;
    cursor = TAVIX_TRY(align_up(cursor, ROW_ALIGNMENT));
    SharedRow row;
    row.program = TAVIX_TRY(append_row(shared ? key.normalized : words));
    if (!offsets.empty())
      row.offsets = TAVIX_TRY(append_row(offsets));
    placed.emplace(key, row);
    return row;
  }

  [[nodiscard]] std::expected<void, TileLoweringError>
  check_placement(const exchange::PhysicalExchangePhase& phase, std::uint32_t row_address) const {
    const exchange::ExchangeTileDiagnostic diagnostic =
        TAVIX_TRY(exchange::diagnose_exchange_tile(phase, tile, row_address));
    for (const exchange::ExchangeActivityDiagnostic& activity : diagnostic.activities) {
      if (!activity.conflicts_with_row)
        continue;
      return std::unexpected(
          tile_lowering_error::ExchangeRowDataConflict{.tile = tile,
                                                       .phase = phase.id,
                                                       .row_address = row_address,
                                                       .transfer = activity.activity.transfer,
                                                       .kind = activity.activity.kind,
                                                       .data_address = activity.activity.address});
    }
    return {};
  }

  [[nodiscard]] std::expected<void, TileLoweringError>
  place_phase(const exchange::PhysicalExchangePhase& phase) {
    bool active = false;
    std::uint32_t incoming_base = 0;
    std::vector<std::uint32_t> words;
    if (scheduled) {
      if (tile >= phase.active.size())
        return std::unexpected(tile_lowering_error::MissingExchangeRow{tile});
      active = phase.active[tile];
      words = *TAVIX_TRY(scheduled_program(phase, tile));
      if (tile < phase.incoming_bases.size())
        incoming_base = phase.incoming_bases[tile];
    } else {
      words = exchange::inactive_exchange_program();
    }

    const RowKey key = row_key(phase, tile, words);
    const auto use = uses.find(key);
    const bool shared = use != uses.end() && use->second.phases >= 2;

    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> values;
    if (shared) {
      for (const std::uint32_t index : use->second.differing) {
        const auto offset = checked_mul(index, std::uint32_t{4});
        if (!offset)
          return overflow();
        offsets.push_back(*offset);
        values.push_back(words[index]);
      }
    }

    const SharedRow row = TAVIX_TRY(shared_row(key, shared, words, offsets));
    std::optional<ExchangeSetupPatch> setup_patch;
    if (!values.empty()) {
      TAVIX_INVARIANT(row.offsets.has_value() && row.offsets->words == offsets,
                      "tile {}: the shared row of phase {} has no offsets row for its words", tile,
                      phase.id.index());
      PlacedExchangeRow placed_values = TAVIX_TRY(append_row(std::move(values)));
      setup_patch = ExchangeSetupPatch{.offsets = *row.offsets, .values = std::move(placed_values)};
    }

    std::vector<ExchangePatch> repeat_patches;
    if (scheduled) {
      for (const exchange::ExchangeRowPatch& patch : tile_repeat_patches(phase, tile)) {
        PlacedExchangeRow table = TAVIX_TRY(append_row(patch.values));
        repeat_patches.push_back(
            ExchangePatch{.word_offset = patch.word_offset, .values = std::move(table)});
      }
    }

    if (active && validate_placement)
      TAVIX_TRY(check_placement(phase, row.program.address));

    // A later phase with the same id replaces the entry; the space it used stays used.
    result.rows.insert_or_assign(phase.id,
                                 PlacedExchange{.active = active,
                                                .incoming_base = incoming_base,
                                                .program = row.program,
                                                .setup_patch = std::move(setup_patch),
                                                .repeat_patches = std::move(repeat_patches)});
    return {};
  }
};

} // namespace

[[nodiscard]] std::expected<std::uint32_t, TileLoweringError> align_up(std::uint32_t value,
                                                                       std::uint32_t alignment) {
  TAVIX_INVARIANT(alignment != 0 && (alignment & (alignment - 1)) == 0,
                  "alignment {} is not a power of two", alignment);
  const auto raised = checked_add(value, alignment - 1);
  if (!raised)
    return overflow();
  return *raised & ~(alignment - 1);
}

[[nodiscard]] std::expected<ExchangeRowLayout, TileLoweringError>
layout_exchange_rows(std::span<const exchange::PhysicalExchangePhase> exchanges, std::uint16_t tile,
                     std::uint16_t scheduled_tile_count, std::uint32_t base,
                     bool validate_placement) {
  const std::uint32_t start = TAVIX_TRY(align_up(base, ROW_ALIGNMENT));
  RowLayout layout{.exchanges = exchanges,
                   .tile = tile,
                   .scheduled = tile < scheduled_tile_count,
                   .validate_placement = validate_placement,
                   .cursor = start,
                   .uses = {},
                   .placed = {},
                   .result = {}};
  TAVIX_TRY(layout.count_keys());
  for (const exchange::PhysicalExchangePhase& phase : exchanges)
    TAVIX_TRY(layout.place_phase(phase));
  layout.result.end = layout.cursor;
  return std::move(layout.result);
}

[[nodiscard]] std::expected<std::uint32_t, TileLoweringError>
compact_exchange_table_bytes(std::span<const exchange::PhysicalExchangePhase> exchanges,
                             std::uint16_t execution_tile_count,
                             std::uint16_t scheduled_tile_count) {
  std::uint32_t largest = 0;
  for (std::uint16_t tile = 0; tile < execution_tile_count; ++tile) {
    // Every tile without a schedule has the same table: measuring the first one is enough.
    if (tile > scheduled_tile_count)
      break;
    const ExchangeRowLayout layout =
        TAVIX_TRY(layout_exchange_rows(exchanges, tile, scheduled_tile_count, 0, false));
    largest = std::max(largest, layout.end);
  }
  return largest;
}

} // namespace tavix_codegen::tile
