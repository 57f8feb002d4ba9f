// Checks a tile's encoded exchange program against the schedule it was made from: the same
// length, the same incoming controls at the same cycles, and sends that cover exactly the
// scheduled payload windows.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "tavix_exchange/diagnostic/decoder.hpp"
#include "tavix_exchange/error.hpp"

namespace tavix_exchange {
struct TileProgramSchedule;
} // namespace tavix_exchange

namespace tavix_exchange::diagnostic {

// The decoded program, or the first broken rule.
[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError>
validate_tile_program(const TileProgramSchedule& schedule, std::span<const std::uint32_t> words);

} // namespace tavix_exchange::diagnostic
