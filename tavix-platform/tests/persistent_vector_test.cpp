// The persistent vector against a plain vector of copies: every copy reads what a deep copy would,
// whatever the others append or change, on one thread or on many.
#include "tavix_platform/persistent_vector.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/parallel_map.hpp"

namespace tavix_platform {
namespace {

std::vector<std::string> contents(const PersistentVector<std::string>& vector) {
  std::vector<std::string> items;
  for (const std::string& item : vector)
    items.push_back(item);
  return items;
}

// Random copies, appends and changes over a family of vectors, each mirrored by a deep copy.
TEST(PersistentVector, EveryCopyReadsWhatADeepCopyWould) {
  CaseRng rng(0x50455253);
  std::vector<PersistentVector<std::string>> shared(1);
  std::vector<std::vector<std::string>> deep(1);
  for (std::uint32_t step = 0; step < 4000; ++step) {
    const auto chosen =
        static_cast<std::size_t>(rng.range_inclusive<std::size_t>(0, shared.size() - 1));
    switch (rng.range_inclusive<std::uint32_t>(0, 4)) {
    case 0:
      shared.push_back(shared[chosen]);
      deep.push_back(deep[chosen]);
      break;
    case 1:
    case 2:
      shared[chosen].push_back(std::to_string(step));
      deep[chosen].push_back(std::to_string(step));
      break;
    case 3:
      shared[chosen].end_segment();
      break;
    default:
      if (deep[chosen].empty())
        break;
      const auto position =
          static_cast<std::size_t>(rng.range_inclusive<std::size_t>(0, deep[chosen].size() - 1));
      shared[chosen].edit(position) += "'";
      deep[chosen][position] += "'";
    }
  }
  for (std::size_t index = 0; index < shared.size(); ++index) {
    const PersistentVector<std::string>& vector = shared[index];
    ASSERT_EQ(vector.size(), deep[index].size());
    EXPECT_EQ(contents(vector), deep[index]);
    EXPECT_EQ(vector.to_vector(), deep[index]);
    for (std::size_t position = 0; position < vector.size(); ++position)
      ASSERT_EQ(vector[position], deep[index][position]) << index << " at " << position;
    if (!vector.empty()) {
      EXPECT_EQ(vector.front(), deep[index].front());
      EXPECT_EQ(vector.back(), deep[index].back());
      auto last = vector.end();
      --last;
      EXPECT_EQ(*last, deep[index].back());
    }
    EXPECT_EQ(vector, PersistentVector<std::string>(deep[index]));
  }
}

TEST(PersistentVector, ACopyDoesNotSeeChangesOfTheOriginal) {
  PersistentVector<std::string> original(std::vector<std::string>{"a", "b"});
  const PersistentVector<std::string> copy = original;
  original.edit(0) = "changed";
  original.edit_back() = "also";
  original.push_back("c");
  EXPECT_EQ(copy.to_vector(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(original.to_vector(), (std::vector<std::string>{"changed", "also", "c"}));
  EXPECT_NE(original, copy);
}

// Copies of one parent made, extended and changed on the pool's threads, as the branches of a
// beam are; each must end as its own deep copy would.
TEST(PersistentVector, CopiesChangedOnManyThreadsStayIndependent) {
  PersistentVector<std::string> parent;
  for (int item = 0; item < 64; ++item)
    parent.push_back(std::to_string(item));
  const std::vector<std::string> before = parent.to_vector();
  const std::vector<std::vector<std::string>> results =
      parallel_map_range(512, [&](std::size_t task) {
        PersistentVector<std::string> copy = parent;
        copy.edit(task % 64) += "x";
        copy.push_back("task " + std::to_string(task));
        PersistentVector<std::string> grandchild = copy;
        grandchild.edit(0) += "y";
        return copy.to_vector();
      });
  EXPECT_EQ(parent.to_vector(), before);
  for (std::size_t task = 0; task < results.size(); ++task) {
    std::vector<std::string> expected = before;
    expected[task % 64] += "x";
    expected.push_back("task " + std::to_string(task));
    EXPECT_EQ(results[task], expected) << task;
  }
}

} // namespace
} // namespace tavix_platform
