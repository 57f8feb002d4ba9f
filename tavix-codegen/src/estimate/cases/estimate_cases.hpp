// The estimate unit's scenario cases, for the case table.
#pragma once

#include "tavix_platform/case_runner.hpp"

namespace tavix_codegen::estimate::tests {

TAVIX_DECLARE_CASE(randomized_average_shard_storage_covers_spatial_work);
TAVIX_DECLARE_CASE(randomized_conversion_traffic_counts_fragmented_multicasts);

} // namespace tavix_codegen::estimate::tests
