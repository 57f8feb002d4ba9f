// The hash derived from a record's description: equal values hash equal, and every described
// field (and a variant's alternative) takes part.
#include "tavix_platform/hash.hpp"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_platform/render.hpp"

namespace hash_fixture {

// Range, Start, End and Cut are described field by field so the derived hash can walk them. Start
// and End have the same layout, so only the variant alternative tells them apart.
struct Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const Range&) const = default;
};
TAVIX_DESCRIBE(Range, start, end)

struct Start {
  std::uint16_t index = 0;
  bool operator==(const Start&) const = default;
};
TAVIX_DESCRIBE(Start, index)

struct End {
  std::uint16_t index = 0;
  bool operator==(const End&) const = default;
};
TAVIX_DESCRIBE(End, index)

struct Cut {
  std::variant<Start, End> axis;
  std::vector<Range> ranges;
  std::optional<std::uint16_t> stride;
  bool operator==(const Cut&) const = default;
};
TAVIX_DESCRIBE(Cut, axis, ranges, stride)

} // namespace hash_fixture

// These std::hash specializations come from the descriptions. The variant hash checked at the end
// of the last test builds on them.
TAVIX_DERIVED_STD_HASH(hash_fixture::Start);
TAVIX_DERIVED_STD_HASH(hash_fixture::End);

namespace {

using hash_fixture::Cut;
using hash_fixture::End;
using hash_fixture::Start;
using tavix_platform::derived_hash;

TEST(DerivedHash, EqualValuesHashEqual) {
  // A copy must hash the same as the original. std::hash for a described type must agree with
  // derived_hash.
  const Cut cut{End{2}, {{0, 4}, {4, 8}}, 3};
  const Cut copy = cut;
  EXPECT_EQ(derived_hash(cut), derived_hash(copy));
  EXPECT_EQ(std::hash<Start>{}(Start{7}), derived_hash(Start{7}));
}

TEST(DerivedHash, EveryDescribedPartTakesPart) {
  const Cut base{End{2}, {{0, 4}, {4, 8}}, 3};
  // Each value differs from base in one part: the alternative, the index, the order within a
  // Range, the vector's length, the vector's order, the stride's value, or the stride's absence.
  // This shows that 0 and nullopt hash apart.
  const std::vector<Cut> others = {
      {Start{2}, {{0, 4}, {4, 8}}, 3}, // the variant's alternative, same field value
      {End{1}, {{0, 4}, {4, 8}}, 3},   {End{2}, {{4, 0}, {4, 8}}, 3},
      {End{2}, {{0, 4}}, 3},           {End{2}, {{4, 8}, {0, 4}}, 3},
      {End{2}, {{0, 4}, {4, 8}}, 0},   {End{2}, {{0, 4}, {4, 8}}, std::nullopt},
  };
  for (const Cut& other : others)
    EXPECT_NE(derived_hash(base), derived_hash(other)) << tavix_platform::render(other);
}

// With DerivedHash as the hasher, the repeated End value is dropped as equal. The Start value with
// the same index stays apart, leaving 2 elements.
TEST(DerivedHash, KeysAnUnorderedSetOfDescribedRecords) {
  std::unordered_set<Cut, tavix_platform::DerivedHash> cuts;
  cuts.insert({End{2}, {{0, 4}}, std::nullopt});
  cuts.insert({End{2}, {{0, 4}}, std::nullopt});
  cuts.insert({Start{2}, {{0, 4}}, std::nullopt});
  EXPECT_EQ(cuts.size(), 2u);
  // The std::hash of a variant of described records comes from theirs.
  const std::hash<std::variant<Start, End>> variant_hash;
  EXPECT_NE(variant_hash(Start{1}), variant_hash(Start{2}));
}

} // namespace
