// The place unit's scenario cases, for the case table.
#pragma once

#include "tavix_platform/case_runner.hpp"

namespace tavix_codegen::place::tests {

TAVIX_DECLARE_CASE(randomized_compact_arenas_keep_sequential_phases_below_their_peak_span);

} // namespace tavix_codegen::place::tests
