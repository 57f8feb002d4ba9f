// Values that must exist: a checked result that must fit and a key that must be present, and
// the text and place of the violation when they do not.
#include "tavix_platform/must.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/describe.hpp"

namespace {

using tavix_platform::checked_add;
using tavix_platform::checked_cast;
using tavix_platform::InvariantViolation;
using tavix_platform::must_find;
using tavix_platform::must_fit;

struct Key {
  std::uint32_t index = 0;

  auto operator<=>(const Key&) const = default;
};
TAVIX_DESCRIBE(Key, index)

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

TEST(MustFind, ReturnsTheEntryItself) {
  std::map<Key, int> counts{{Key{1}, 10}, {Key{2}, 20}};
  ++must_find(counts, Key{2});
  EXPECT_EQ(counts.at(Key{2}), 21);
  const std::map<Key, int>& view = counts;
  EXPECT_EQ(&must_find(view, Key{1}), &counts.at(Key{1}));
}

TEST(MustFind, AMissingKeyIsABrokenInvariantThatNamesTheKey) {
  const std::map<Key, int> counts{{Key{1}, 10}};
  const std::uint_least32_t line = __LINE__ + 1;
  const std::string text = violation_text([&] { (void)must_find(counts, Key{3}); }, line);
  EXPECT_TRUE(text.ends_with(": invariant failed: no entry for key Key(3)")) << text;
}

} // namespace
