// The storage unit's scenario cases, for the case table.
#pragma once

#include "tavix_platform/case_runner.hpp"

namespace tavix_codegen::storage::tests {

TAVIX_DECLARE_CASE(randomized_attention_micro_panels_are_directly_transferable);
TAVIX_DECLARE_CASE(randomized_block_major_panels_are_single_contiguous_spans);
TAVIX_DECLARE_CASE(randomized_panel_mappings_are_bijections_and_views_preserve_element_count);

} // namespace tavix_codegen::storage::tests
