// Values that must exist: a checked result that must fit, and the text and place of the
// violation when it does not.
#include "tavix_platform/must.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tavix_platform/arithmetic.hpp"

namespace {

using namespace tavix_platform;

// The message of the violation `action` throws, checked to come from `line` of this file.
template <typename Action> std::string violation_text(Action action, std::uint_least32_t line) {
  try {
    action();
  } catch (const InvariantViolation& violation) {
    EXPECT_EQ(violation.location().line(), line);
    EXPECT_EQ(std::string_view(violation.location().file_name()), std::string_view(__FILE__));
    return violation.what();
  }
  ADD_FAILURE() << "no invariant violation";
  return {};
}

TEST(MustFit, PassesAFittingResultThrough) {
  EXPECT_EQ(must_fit(checked_add<std::uint64_t>(40, 2), "sum overflows"), 42u);
  EXPECT_EQ(must_fit(checked_cast<std::uint16_t>(65535u), "{} does not fit", 65535u), 65535u);
}

TEST(MustFit, AnEmptyResultIsABrokenInvariantOfTheCaller) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::uint_least32_t line = __LINE__ + 2;
  const std::string text = violation_text(
      [&] { (void)must_fit(checked_add<std::uint64_t>(most, 1), "in-degree of {} overflows", 7); },
      line);
  EXPECT_TRUE(text.ends_with(": invariant failed: in-degree of 7 overflows")) << text;
}

} // namespace
