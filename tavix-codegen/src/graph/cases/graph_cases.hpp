// The graph unit's scenario cases, for the case table.
#pragma once

#include "tavix_platform/case_runner.hpp"

namespace tavix_codegen::graph::tests {

TAVIX_DECLARE_CASE(randomized_attention_preserves_query_and_value_axes);
TAVIX_DECLARE_CASE(randomized_attention_rejects_nonpositive_or_nonfinite_scales);
TAVIX_DECLARE_CASE(randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch);
TAVIX_DECLARE_CASE(randomized_split_heads_preserves_every_projection_element);

} // namespace tavix_codegen::graph::tests
