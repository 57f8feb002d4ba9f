// The mid unit's scenario cases, for the case table.
#pragma once

#include "tavix_platform/case_runner.hpp"

namespace tavix_codegen::mid::tests {

TAVIX_DECLARE_CASE(randomized_active_tile_candidates_bound_idle_capacity);
TAVIX_DECLARE_CASE(randomized_axis_tiling_applies_or_rejects_padding);
TAVIX_DECLARE_CASE(randomized_future_state_is_id_independent_but_preserves_aliasing);
TAVIX_DECLARE_CASE(randomized_memory_peaks_reserve_disjoint_class_arenas);
TAVIX_DECLARE_CASE(randomized_shape_aware_tile_candidates_follow_graph_extents);

} // namespace tavix_codegen::mid::tests
