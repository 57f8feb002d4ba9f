// The table of scenario cases. Each unit declares its cases in its cases/cases.hpp.
#include "tavix_platform/case_runner.hpp"

#include "cases/cases.hpp"
#include "tavix_codegen/main.hpp"

namespace tavix_codegen {

namespace {
// Entries are added here as each unit's cases are built.
constexpr tavix_platform::CaseRecord case_records[] = {
    TAVIX_CASE_ENTRY(tests, emits_resolved_exchange_and_compute_steps),
    TAVIX_CASE_ENTRY(tests, randomized_repeat_patch_code_is_independent_of_iteration_count),
    TAVIX_CASE_ENTRY(tests, rejects_unresolved_or_malformed_inputs),
};
} // namespace

std::span<const tavix_platform::CaseRecord> case_table() {
  return std::span(case_records);
}

int main(int argc, const char* const* argv) {
  return tavix_platform::run_cases(case_table(), argc, argv);
}

} // namespace tavix_codegen
