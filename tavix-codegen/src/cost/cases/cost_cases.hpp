// The cost unit's scenario cases, for the case table.
#pragma once

#include "tavix_platform/case_runner.hpp"

namespace tavix_codegen::cost::tests {

TAVIX_DECLARE_CASE(randomized_pointwise_costs_track_spatial_work_per_tile);

} // namespace tavix_codegen::cost::tests
