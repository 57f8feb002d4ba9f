// Raising broken invariants with the place they were detected.
#include "tavix_platform/invariant.hpp"

namespace tavix_platform {

namespace {
// Builds "file:line: message", so the what() text carries where the check failed, for example
// "a.cpp:12: bad index".
std::string with_location(const std::string& message, const std::source_location& location) {
  return fmt::format("{}:{}: {}", location.file_name(), location.line(), message);
}
} // namespace

// The location is kept as a separate value as well as inside the formatted text.
InvariantViolation::InvariantViolation(std::string message, std::source_location location)
    : std::logic_error(with_location(message, location)), location_(location) {}

void throw_invariant_violation(std::string message, std::source_location location) {
  throw InvariantViolation(std::move(message), location);
}

} // namespace tavix_platform
