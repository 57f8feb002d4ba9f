// The tile unit's scenario cases, for the case table.
#pragma once

#include "tavix_platform/case_runner.hpp"

namespace tavix_codegen::tile::tests {

TAVIX_DECLARE_CASE(randomized_gemms_finalize_to_address_resolved_tile_programs);
TAVIX_DECLARE_CASE(randomized_local_copy_calls_never_launch_zero_work_workers);

} // namespace tavix_codegen::tile::tests
