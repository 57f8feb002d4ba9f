// The persistent tree against a plain vector: random inserts, erases, assignments and splices
// (also on copies that share nodes), every fold and search checked, and every copy unchanged by
// the changes of the others.
#include "persistent_tree.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_platform/case_rng.hpp"
#include "tile_timeline.hpp"

namespace tavix_exchange::detail {
namespace {

using tavix_platform::CaseRng;

// A summary that sees the order of the items: their count, sum, last value and a hash of the
// sequence.
struct Summary {
  // Count of items folded; `combine` raises the hash base to this power, so it must equal the
  // number of items exactly.
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  std::uint32_t last = 0;
  // Polynomial hash of the item sequence with base 1000003, wrapping modulo 2^64, so two summaries
  // are equal only if order and values agree (barring collisions).
  std::uint64_t hash = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct Traits {
  using Item = std::uint32_t;
  using Summary = detail::Summary;
  // A single item hashes as item + 1, so a zero item still changes the hash.
  static Summary summarize(std::uint32_t item) { return {1, item, item, item + 1}; }
  static Summary combine(const Summary& left, const Summary& right) {
    // An empty right side returns the left unchanged. An empty left side has hash 0, so the
    // formula yields the right summary as it is; the default Summary is therefore an identity on
    // both sides.
    if (right.count == 0)
      return left;
    // Scale is 1000003^right.count; e.g. left [a] with right [b, c] gives (a+1)·1000003² +
    // (b+1)·1000003 + (c+1), the same as folding a, b, c one at a time.
    std::uint64_t scale = 1;
    for (std::uint64_t index = 0; index < right.count; ++index)
      scale *= 1000003;
    return {left.count + right.count, left.sum + right.sum, right.last,
            left.hash * scale + right.hash};
  }
};

using Tree = PersistentTree<Traits>;

// Reference fold over items[begin, end), left to right from the default Summary; an empty range
// yields the default.
Summary fold_plain(const std::vector<std::uint32_t>& items, std::size_t begin, std::size_t end) {
  Summary folded;
  for (std::size_t index = begin; index < end; ++index)
    folded = Traits::combine(folded, Traits::summarize(items[index]));
  return folded;
}

// A tree root and the vector it must equal, changed in step.
struct Copy {
  Tree::Root root;
  std::vector<std::uint32_t> plain;
};

// Checks size, in-order items and total summary, then up to four random probes of range folds,
// indexing and threshold search; uses ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void expect_same_tree(const Copy& copy, CaseRng& rng) {
  ASSERT_EQ(Tree::size(copy.root), copy.plain.size());
  std::vector<std::uint32_t> visited;
  Tree::for_each(copy.root, [&](std::uint32_t item) { visited.push_back(item); });
  ASSERT_EQ(visited, copy.plain);
  ASSERT_EQ(Tree::summary(copy.root), fold_plain(copy.plain, 0, copy.plain.size()));
  for (int probe = 0; probe < 4 && !copy.plain.empty(); ++probe) {
    // begin < size keeps `at(begin)` valid; end may equal begin, probing an empty fold.
    const std::size_t begin = rng.range<std::size_t>(0, copy.plain.size());
    const std::size_t end = rng.range_inclusive<std::size_t>(begin, copy.plain.size());
    ASSERT_EQ(Tree::fold(copy.root, begin, end), fold_plain(copy.plain, begin, end));
    ASSERT_EQ(Tree::at(copy.root, begin), copy.plain[begin]);
    // The first index from `begin` at which the running sum reaches a threshold.
    const std::uint64_t threshold = rng.range_inclusive<std::uint64_t>(0, 3000);
    std::size_t expected = begin;
    std::uint64_t sum = 0;
    // The item is added before the compare, so the index that first reaches the threshold is kept;
    // e.g. [5, 7, 9] from begin with threshold 12 stops at begin + 1, threshold 0 at begin, and a
    // threshold never reached gives size.
    while (expected < copy.plain.size() && (sum += copy.plain[expected]) < threshold)
      ++expected;
    ASSERT_EQ(Tree::find_first(copy.root, begin,
                               [&](const Summary& folded) { return folded.sum >= threshold; }),
              expected);
  }
}

TEST(PersistentTree, AgreesWithAVectorAndKeepsCopiesApart) {
  CaseRng rng(0x74726565); // "tree"
  std::vector<Copy> copies(1);
  for (std::size_t step = 0; step < 6000; ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    if (rng.range(0, 50) == 0 && copies.size() < 8)
      copies.push_back(copies[rng.range<std::size_t>(0, copies.size())]);
    Copy& copy = copies[rng.range<std::size_t>(0, copies.size())];
    const std::size_t size = copy.plain.size();
    const std::uint32_t value = rng.range<std::uint32_t>(0, 100);
    // Draws 0 to 9: inserts 30%, erases 10%, assignments 10% and splices 50%.
    switch (rng.range(0, 10)) {
    case 0:
    case 1:
    case 2: {
      // Mostly at the end, as a timeline grows.
      const std::size_t at = rng.fair_bool() ? size : rng.range_inclusive<std::size_t>(0, size);
      Tree::insert(copy.root, at, value);
      copy.plain.insert(copy.plain.begin() + static_cast<std::ptrdiff_t>(at), value);
      break;
    }
    case 3:
      if (size > 0) {
        const std::size_t at = rng.range<std::size_t>(0, size);
        Tree::erase(copy.root, at);
        copy.plain.erase(copy.plain.begin() + static_cast<std::ptrdiff_t>(at));
      }
      break;
    case 4:
      if (size > 0) {
        const std::size_t at = rng.range<std::size_t>(0, size);
        Tree::assign(copy.root, at, value);
        copy.plain[at] = value;
      }
      break;
    default: {
      // Replaces at most four items from begin with zero to five new ones; begin may equal size,
      // making a pure append.
      const std::size_t begin = rng.range_inclusive<std::size_t>(0, size);
      const std::size_t end = rng.range_inclusive<std::size_t>(begin, std::min(size, begin + 4));
      std::vector<std::uint32_t> items(rng.range_inclusive<std::size_t>(0, 5));
      for (std::uint32_t& item : items)
        item = rng.range<std::uint32_t>(0, 100);
      Tree::splice(copy.root, begin, end, items);
      copy.plain.erase(copy.plain.begin() + static_cast<std::ptrdiff_t>(begin),
                       copy.plain.begin() + static_cast<std::ptrdiff_t>(end));
      copy.plain.insert(copy.plain.begin() + static_cast<std::ptrdiff_t>(begin), items.begin(),
                        items.end());
      break;
    }
    }
    // Every copy is rechecked, not only the changed one, so a change leaking into nodes another
    // copy shares fails here.
    for (const Copy& each : copies)
      ASSERT_NO_FATAL_FAILURE(expect_same_tree(each, rng));
  }
  // Guards against runs too small to build several levels.
  EXPECT_GT(copies.front().plain.size() + copies.back().plain.size(), 100u);
}

TEST(PersistentTree, FirstWhereFindsTheItemAndTheOneBefore) {
  // A sorted sequence long enough for several levels.
  Tree::Root root;
  std::vector<std::uint32_t> plain;
  CaseRng rng(0x736F72746564); // "sorted"
  // Inserting at upper_bound keeps the vector sorted, equal values in insertion order.
  for (int step = 0; step < 3000; ++step) {
    const std::uint32_t value = rng.range<std::uint32_t>(0, 5000);
    const auto at =
        static_cast<std::size_t>(std::ranges::upper_bound(plain, value) - plain.begin());
    Tree::insert(root, at, value);
    plain.insert(plain.begin() + static_cast<std::ptrdiff_t>(at), value);
  }
  for (std::uint32_t key = 0; key <= 5001; key += 7) {
    // In a sorted sequence a subtree's last item is its largest, so `last >= key` selects the
    // subtree holding the lower_bound; the item predicate then finds it within a leaf.
    const auto found = Tree::first_where(
        root, [&](const Summary& summary) { return summary.last >= key; },
        [&](std::uint32_t item) { return item >= key; });
    const auto expected = std::ranges::lower_bound(plain, key);
    const auto index = static_cast<std::size_t>(expected - plain.begin());
    ASSERT_EQ(found.index, index) << key;
    // With no match the item is empty and the index is the size.
    ASSERT_EQ(found.item ? std::optional(*found.item) : std::nullopt,
              expected != plain.end() ? std::optional(*expected) : std::nullopt);
    ASSERT_EQ(found.previous ? std::optional(*found.previous) : std::nullopt,
              index > 0 ? std::optional(plain[index - 1]) : std::nullopt);
  }
}

// A timeline leaf is summed up in one pass; it must be the fold of `combine` over its units,
// whatever mix of control groups, messages (overlapping too) and outcomes it holds.
TEST(PersistentTree, TimelineLeafSummaryIsTheFoldOfItsUnits) {
  CaseRng rng(0x6c656166); // "leaf"
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    // Zero to TREE_NODE_CAPACITY units, so empty and full leaves both occur.
    std::vector<TimelineUnit> units(rng.range_inclusive<std::size_t>(0, TREE_NODE_CAPACITY));
    for (TimelineUnit& unit : units) {
      const std::uint32_t key = rng.range_inclusive(0u, 400u);
      const Outcomes outcomes =
          Outcomes::of(rng.range<std::uint8_t>(0, 3), rng.range<std::uint8_t>(0, 3));
      // Keys are drawn independently, so units come unsorted and sender spans overlap.
      if (rng.range(0, 2) == 0) {
        unit = TimelineUnit::sender(0, key, key + rng.range_inclusive(1u, 80u));
        unit.settle(outcomes, std::nullopt);
      } else {
        unit = TimelineUnit::controls(key);
        unit.settle(outcomes, key + rng.range(0u, 64u));
      }
    }
    // Value-initialized start, folded pairwise, to compare field by field with the one-pass
    // `summarize_all`.
    TimelineSummary folded{};
    for (const TimelineUnit& unit : units)
      folded = TimelineTraits::combine(folded, TimelineTraits::summarize(unit));
    const TimelineSummary summary = TimelineTraits::summarize_all(units);
    EXPECT_EQ(summary.units, folded.units);
    EXPECT_EQ(summary.last_key, folded.last_key);
    EXPECT_EQ(summary.outcomes, folded.outcomes);
    EXPECT_EQ(summary.senders, folded.senders);
    EXPECT_EQ(summary.first_sender_start, folded.first_sender_start);
    EXPECT_EQ(summary.last_sender_end, folded.last_sender_end);
    EXPECT_EQ(summary.widest_sender_gap, folded.widest_sender_gap);
  }
}

} // namespace
} // namespace tavix_exchange::detail
