// The memory unit's scenario cases, for the case table.
#pragma once

#include "tavix_platform/case_runner.hpp"

namespace tavix_codegen::memory::tests {

TAVIX_DECLARE_CASE(randomized_memory_requests_are_aligned_bounded_and_disjoint);

} // namespace tavix_codegen::memory::tests
