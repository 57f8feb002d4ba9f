// The kernel unit's scenario cases, for the case table.
#pragma once

#include "tavix_platform/case_runner.hpp"

namespace tavix_codegen::kernel::tests {

TAVIX_DECLARE_CASE(randomized_gelu_abis_select_supported_layout_paths);
TAVIX_DECLARE_CASE(randomized_gemm_abis_resolve_to_retained_symbols);
TAVIX_DECLARE_CASE(randomized_gemm_plans_compile_and_select_scheduled_row_specializations);

} // namespace tavix_codegen::kernel::tests
