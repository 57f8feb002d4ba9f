// The table of scenario cases. Each unit declares its cases in its cases/cases.hpp.
#include "tavix_platform/case_runner.hpp"

#include "tavix_codegen/main.hpp"

namespace tavix_codegen {

namespace {
// Entries are added here as each unit's cases are built.
constexpr tavix_platform::CaseRecord case_records[] = {
    tavix_platform::CaseRecord{.name = "", .function = nullptr},
};
} // namespace

std::span<const tavix_platform::CaseRecord> case_table() {
  return std::span(case_records).subspan(1);
}

int main(int argc, const char* const* argv) {
  return tavix_platform::run_cases(case_table(), argc, argv);
}

} // namespace tavix_codegen
