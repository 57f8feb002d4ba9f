// The exchange stage: after placement, every exchange phase of a low-level program becomes, in
// program order, one timed physical phase (per-tile encoded programs, their cycle lengths,
// incoming bases, activities and the per-iteration patches that let one program serve every
// iteration of a repeat), together with the snapshot of every phase's scheduling problem.
// Tile-program lowering consumes the result.
#pragma once

#include <expected>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/options.hpp"
#include "tavix_codegen/exchange/physical_phase.hpp"

namespace tavix_exchange {
struct Topology;
} // namespace tavix_exchange

namespace tavix_codegen::low {
struct LowProgram;
} // namespace tavix_codegen::low

namespace tavix_codegen::place {
struct Placement;
} // namespace tavix_codegen::place

namespace tavix_codegen::exchange {

// A program of more tiles than the topology is refused first, with `Exchange(Tile(t))` for the
// first tile off the card. The first failing phase's error ends the call;
// `IncompatibleRepeatRows` for a repeat argument bound to different input lists comes before any
// phase. When several logical exchanges of one phase fail, the lowest-indexed one's error is
// reported, whatever the thread count, as a `Transfer` that names the phase, the exchange and the
// phase's provenance. The phases are lowered on the shared pool; their events are logged in
// program order after.
[[nodiscard]] std::expected<LoweredExchanges, ExchangeLoweringError>
lower_exchanges(const low::LowProgram& program, const place::Placement& placement,
                const tavix_exchange::Topology& topology, ExchangeLoweringOptions options);

// The same stage under its other name.
[[nodiscard]] std::expected<LoweredExchanges, ExchangeLoweringError>
lower_static_exchanges(const low::LowProgram& program, const place::Placement& placement,
                       const tavix_exchange::Topology& topology, ExchangeLoweringOptions options);

} // namespace tavix_codegen::exchange
