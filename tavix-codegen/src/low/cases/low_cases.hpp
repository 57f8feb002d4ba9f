// The tile-lowering unit's scenario cases, for the case table.
#pragma once

#include "tavix_platform/case_runner.hpp"

namespace tavix_codegen::low::tests {

TAVIX_DECLARE_CASE(randomized_linear_shards_cover_flat_storage_once_in_balanced_grains);
TAVIX_DECLARE_CASE(randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks);
TAVIX_DECLARE_CASE(randomized_split_head_mappings_are_bijective_rectangles);

} // namespace tavix_codegen::low::tests
