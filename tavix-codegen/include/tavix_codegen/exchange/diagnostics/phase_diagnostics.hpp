// Diagnostics of the exchange stage. `PhaseDiagnostics` gathers statistics while the stage
// walks a phase's final schedule and reports them in one INFO event, "exchange scheduler
// diagnostics": how much moves, the busiest endpoint's bound and the distance from it, waits and
// final idling, the chain of transfers that ends last and the busiest tiles. It changes nothing
// in the schedule. `diagnose_exchange_tile` describes one tile's part in a physical phase
// against the address its exchange row is placed at, for checking placed rows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/diagnostics/tile_pressure.hpp"
#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/exchange/scheduling/memory_element.hpp"
#include "tavix_codegen/exchange/scheduling/tile_availability.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_exchange/diagnostic/decoder.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_exchange {
class PhaseProgramBuilder;
} // namespace tavix_exchange

namespace tavix_codegen::low {
struct WorkProvenance;
} // namespace tavix_codegen::low

namespace tavix_codegen::exchange {

struct ScheduledTransferDiagnostic {
  std::uint16_t source = 0;
  std::uint32_t source_address = 0;
  std::vector<TransferDestination> destinations;
  std::uint32_t words = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // The tile whose readiness fixed the start, as the schedule records it.
  std::uint16_t blocking_tile = 0;
  // The recorded transfer that last involved the blocking tile before this one.
  std::optional<std::uint64_t> predecessor;
  bool operator==(const ScheduledTransferDiagnostic&) const = default;
};
TAVIX_DESCRIBE(ScheduledTransferDiagnostic, source, source_address, destinations, words, start, end,
               blocking_tile, predecessor)

// Lives for one phase: created empty, filled by `record` in schedule order, read once by `emit`.
// Counter overflow and a tile outside `tiles` are broken invariants.
struct PhaseDiagnostics {
  std::vector<TilePressure> tiles;
  // In record order; a transfer's index is its position here.
  std::vector<ScheduledTransferDiagnostic> transfers;
  std::uint64_t source_words = 0;
  // Words times destination count, summed.
  std::uint64_t destination_words = 0;
  std::uint64_t multicast_chunks = 0;
  std::uint64_t maximum_fanout = 0;
  // Set by the caller before recording: the most endpoint roles one tile has in the phase.
  std::uint64_t maximum_endpoint_roles = 0;
  bool operator==(const PhaseDiagnostics&) const = default;

  [[nodiscard]] static PhaseDiagnostics create(std::uint16_t tile_count);

  void record(std::uint16_t source, std::uint32_t source_address,
              std::span<const TransferDestination> destinations, std::uint32_t words,
              std::uint32_t start, std::uint32_t end, std::uint16_t blocking_tile);

  // Logs the summary at INFO on target `tavix_codegen::exchange`; tile_availability has at
  // least one entry per tile. A tile whose builder cannot give its cycles counts as 0 cycles
  // among the busiest tiles and stays out of the padding figures.
  void emit(std::uint32_t phase, const low::WorkProvenance& provenance, std::uint32_t horizon,
            std::span<const TileAvailability> tile_availability,
            const tavix_exchange::PhaseProgramBuilder& builder) const;
};
TAVIX_DESCRIBE(PhaseDiagnostics, tiles, transfers, source_words, destination_words,
               multicast_chunks, maximum_fanout, maximum_endpoint_roles)

struct ExchangeActivityDiagnostic {
  ExchangeActivity activity;
  std::vector<ExchangeMemoryElement> memory_elements;
  // One of those elements is also an element of the row.
  bool conflicts_with_row = false;
  bool operator==(const ExchangeActivityDiagnostic&) const = default;
};
TAVIX_DESCRIBE(ExchangeActivityDiagnostic, activity, memory_elements, conflicts_with_row)

struct ExchangeTileDiagnostic {
  low::ExchangePhaseId phase;
  std::uint16_t tile = 0;
  std::uint32_t row_address = 0;
  std::vector<ExchangeMemoryElement> row_elements;
  // The row decoded into timed instructions, addressed from row_address.
  tavix_exchange::diagnostic::PlanProgramDiagnostic program;
  // One per activity of the tile, in the phase's order.
  std::vector<ExchangeActivityDiagnostic> activities;
  bool operator==(const ExchangeTileDiagnostic&) const = default;
};
TAVIX_DESCRIBE(ExchangeTileDiagnostic, phase, tile, row_address, row_elements, program, activities)

// `DiagnosticTile` for a tile the phase has no program or activity list for, `Overflow` for a
// row longer than the u32 maximum in words, `Exchange` when the row does not decode.
[[nodiscard]] std::expected<ExchangeTileDiagnostic, ExchangeLoweringError>
diagnose_exchange_tile(const PhysicalExchangePhase& phase, std::uint16_t tile,
                       std::uint32_t row_address);

} // namespace tavix_codegen::exchange
