// Helpers the exchange cases share: stopping a case on an unexpected stage error.
#pragma once

#include <string_view>

#include "case_requirement.hpp"

namespace tavix_codegen::exchange::tests {

// The value of a call that must succeed, or nothing for a check; otherwise stops the case naming
// the call and the error.
inline constexpr case_support::Requirement<std::string_view> required{"{} failed"};

} // namespace tavix_codegen::exchange::tests
