// Broken internal invariants: a stage that meets one stops the case loudly.
// The case runner catches InvariantViolation and reports that case as failed.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace tavix_platform {

class InvariantViolation : public std::logic_error {
public:
  InvariantViolation(std::string message, std::source_location location);
  [[nodiscard]] const std::source_location& location() const noexcept { return location_; }

private:
  std::source_location location_;
};

[[noreturn]] void throw_invariant_violation(std::string message, std::source_location location);

} // namespace tavix_platform

// TAVIX_INVARIANT(cond, "format {}", args...): throws InvariantViolation when cond is false.
// The arguments are formatted only on failure.
#define TAVIX_INVARIANT(condition, ...)                                                            \
  do {                                                                                             \
    if (!(condition)) [[unlikely]]                                                                 \
      ::tavix_platform::throw_invariant_violation(                                                 \
          ::fmt::format("invariant `{}` failed: {}", #condition, ::fmt::format(__VA_ARGS__)),      \
          std::source_location::current());                                                        \
  } while (false)

// Unconditional failure, for branches that must never be reached.
#define TAVIX_UNREACHABLE(...)                                                                     \
  ::tavix_platform::throw_invariant_violation(::fmt::format(__VA_ARGS__),                          \
                                              std::source_location::current())
