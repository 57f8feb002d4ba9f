// The inline list against a plain vector, across the move of its elements to the heap, whether
// growth or a reservation moves them.
#include "inline_vector.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_platform/case_rng.hpp"

namespace tavix_exchange::detail {
namespace {

TEST(InlineVector, AgreesWithAVectorBeforeAndAfterSpilling) {
  tavix_platform::CaseRng rng(0x696E6C696E65); // "inline"
  for (int run = 0; run < 50; ++run) {
    // Shared handles show that no element is lost or kept twice.
    InlineVector<std::shared_ptr<int>, 3> list;
    std::vector<std::shared_ptr<int>> plain;
    for (int step = 0; step < 40; ++step) {
      auto value = std::make_shared<int>(step);
      const auto at = rng.range_inclusive<std::size_t>(0, plain.size());
      switch (rng.range(0, 5)) {
      case 0:
        list.push_back(value);
        plain.push_back(value);
        break;
      case 1:
        list.insert(list.begin() + at, value);
        plain.insert(plain.begin() + static_cast<std::ptrdiff_t>(at), value);
        break;
      case 2:
        if (at < plain.size()) {
          list.erase(list.begin() + at);
          plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 3:
        // Room reserved inline, beyond it, or below the size.
        list.reserve(rng.range_inclusive<std::size_t>(0, plain.size() + 4));
        break;
      default: {
        const InlineVector<std::shared_ptr<int>, 3> copy = list;
        ASSERT_EQ(std::vector(copy.begin(), copy.end()), plain);
        break;
      }
      }
      value.reset();
      ASSERT_EQ(std::vector(list.begin(), list.end()), plain) << "run " << run << " step " << step;
      for (const auto& held : plain)
        ASSERT_EQ(held.use_count(), 2);
    }
    list.resize(1);
    plain.resize(1);
    ASSERT_EQ(std::vector(list.begin(), list.end()), plain);
  }
}

} // namespace
} // namespace tavix_exchange::detail
