// The root unit's scenario cases: the emitter driven directly on hand-built tile programs.
#pragma once

#include "tavix_platform/case_runner.hpp"

namespace tavix_codegen::tests {

TAVIX_DECLARE_CASE(emits_resolved_exchange_and_compute_steps);
TAVIX_DECLARE_CASE(rejects_unresolved_or_malformed_inputs);
TAVIX_DECLARE_CASE(randomized_repeat_patch_code_is_independent_of_iteration_count);

} // namespace tavix_codegen::tests
