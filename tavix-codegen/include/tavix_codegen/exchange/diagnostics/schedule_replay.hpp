// One phase's scheduling problem, taken from a schedule snapshot, scheduled again on its own on
// the first tiles of the k720 card without the low-level program or the placement, and the
// validator that checks any scheduled phase against its problem. Both report a broken
// invariant as an `Invariant` error value instead of stopping the case.
#pragma once

#include <cstdint>
#include <expected>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/options.hpp"
#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/exchange/snapshot.hpp"

namespace tavix_codegen::exchange {

// `schedule_exchange_problem_with_options` with the default search options, as the stage
// schedules.
[[nodiscard]] std::expected<ExchangeScheduleRun, ExchangeLoweringError>
schedule_exchange_problem(std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

// The phase assembled as the stage would assemble it, with no repeat patches, and the figures
// the search driver reports. `InvalidSnapshot` for a tile count outside 1 to 1472 and for a
// problem the snapshot checks refuse.
[[nodiscard]] std::expected<ExchangeScheduleRun, ExchangeLoweringError>
schedule_exchange_problem_with_options(std::uint16_t tile_count,
                                       const ExchangeScheduleProblem& problem,
                                       ExchangeScheduleSearchOptions search_options);

// Entry counts, horizons, every tile's decoded program, every activity's cycles and endpoints,
// one send and one receive per transfer and destination, no overlapping bus use in one role of
// a tile, and no send and receive of a tile touching one memory element at once. The first
// failed check returns as `Invariant` with its message; an undecodable program as `Exchange`.
[[nodiscard]] std::expected<void, ExchangeLoweringError>
validate_exchange_schedule(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                           const PhysicalExchangePhase& phase);

} // namespace tavix_codegen::exchange
