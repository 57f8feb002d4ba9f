// The executable's entry: hands the scenario-case table to the case runner.
#pragma once

#include <span>

namespace tavix_platform {
struct CaseRecord;
}

namespace tavix_codegen {

// The table of every scenario case that is built, in any order (the runner sorts by name).
std::span<const tavix_platform::CaseRecord> case_table();

// Runs the case runner on the process's command line; returns the exit status.
int main(int argc, const char* const* argv);

} // namespace tavix_codegen
