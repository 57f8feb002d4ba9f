// The place unit's scenario cases, for the case table.
#pragma once

#include "tavix_platform/case_runner.hpp"

namespace tavix_codegen::place::tests {

TAVIX_DECLARE_CASE(randomized_compact_arenas_keep_sequential_phases_below_their_peak_span);
TAVIX_DECLARE_CASE(randomized_gemm_placement_respects_classes_and_kernel_views);
TAVIX_DECLARE_CASE(randomized_sequential_pointwise_values_reuse_dead_input_storage);

} // namespace tavix_codegen::place::tests
