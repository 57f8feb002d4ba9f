// The exchange-row diagnosis of one tile: the memory elements its row occupies at a given
// address, the row decoded there, and which of the tile's sends and receives share an element
// with the row.
#include <algorithm>

#include "tavix_codegen/exchange/diagnostics/phase_diagnostics.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::exchange {

// Fails with DiagnosticTile when the tile index is beyond either programs or activities, with
// Overflow when the row's word count does not fit in 32 bits, and otherwise with any error from
// decoding the row at row_address.
[[nodiscard]] std::expected<ExchangeTileDiagnostic, ExchangeLoweringError>
diagnose_exchange_tile(const PhysicalExchangePhase& phase, std::uint16_t tile,
                       std::uint32_t row_address) {
  const auto missing_tile = [&] {
    return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::DiagnosticTile{tile});
  };
  if (tile >= phase.programs.size())
    return missing_tile();
  const std::vector<std::uint32_t>& program = phase.programs[tile];
  // The row's footprint is the program's word count starting at row_address, so a 5-word program
  // covers whatever elements effective_memory_elements reports for those 5 words.
  const auto row_words = tavix_platform::checked_cast<std::uint32_t>(program.size());
  if (!row_words)
    return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::Overflow{});
  std::vector<ExchangeMemoryElement> row_elements =
      effective_memory_elements(row_address, *row_words);
  // The activities list is bounds-checked on its own because nothing here ties its length to that
  // of programs.
  if (tile >= phase.activities.size())
    return missing_tile();

  std::vector<ExchangeActivityDiagnostic> activities;
  activities.reserve(phase.activities[tile].size());
  for (const ExchangeActivity& activity : phase.activities[tile]) {
    std::vector<ExchangeMemoryElement> elements =
        effective_memory_elements(activity.address, activity.words);
    // An activity conflicts as soon as any one of its elements equals any row element; each
    // element is looked up by a linear scan of row_elements.
    const bool conflicts = std::ranges::any_of(elements, [&](const ExchangeMemoryElement& element) {
      return std::ranges::find(row_elements, element) != row_elements.end();
    });
    activities.push_back(ExchangeActivityDiagnostic{.activity = activity,
                                                    .memory_elements = std::move(elements),
                                                    .conflicts_with_row = conflicts});
  }
  // The row is decoded last, so a missing tile or a size overflow is reported before any decoding
  // error.
  tavix_exchange::diagnostic::PlanProgramDiagnostic decoded =
      TAVIX_TRY(tavix_exchange::diagnostic::diagnose_plan_program(program, row_address));
  return ExchangeTileDiagnostic{.phase = phase.id,
                                .tile = tile,
                                .row_address = row_address,
                                .row_elements = std::move(row_elements),
                                .program = std::move(decoded),
                                .activities = std::move(activities)};
}

} // namespace tavix_codegen::exchange
