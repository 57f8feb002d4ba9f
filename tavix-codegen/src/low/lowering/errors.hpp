// The two refusals the tile lowering's files return most, and the checked arithmetic whose
// failure is the second of them. Private to the unit.
#pragma once

#include <expected>

#include "tavix_codegen/low/lowering/lowering_error.hpp"
#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::low {

using tavix_platform::checked_add;
using tavix_platform::checked_cast;
using tavix_platform::checked_mul;

// A plan that its own fields or the values it is lowered against contradict.
[[nodiscard]] inline std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected<LowLoweringError>(low_lowering_error::InvalidOperatorPlan{});
}

// An id, count, offset or size past the range of its type.
[[nodiscard]] inline std::unexpected<LowLoweringError> id_overflow() {
  return std::unexpected<LowLoweringError>(low_lowering_error::IdOverflow{});
}

} // namespace tavix_codegen::low
