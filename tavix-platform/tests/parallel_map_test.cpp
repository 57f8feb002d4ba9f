// Order of results and the deterministic choice of the reported failure.
#include "tavix_platform/parallel_map.hpp"

#include <atomic>
#include <expected>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ParallelMap, ResultsComeBackInInputOrder) {
  std::vector<int> items(10000);
  std::iota(items.begin(), items.end(), 0);
  const std::vector<long> squares =
      tavix_platform::parallel_map(items, [](int item) { return static_cast<long>(item) * item; });
  ASSERT_EQ(squares.size(), items.size());
  for (std::size_t index = 0; index < items.size(); ++index)
    EXPECT_EQ(squares[index], static_cast<long>(index * index));

  EXPECT_TRUE(tavix_platform::parallel_map_range(0, [](std::size_t i) { return i; }).empty());
}

TEST(ParallelMap, ExpectedResultsCollectValuesWhenAllSucceed) {
  auto result = tavix_platform::parallel_map_range(
      1000,
      [](std::size_t index) -> std::expected<std::string, int> { return std::to_string(index); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)[999], "999");
}

TEST(ParallelMap, ReportsTheLowestIndexedFailureAndRunsEverythingBelowIt) {
  constexpr std::size_t count = 4096;
  for (int repetition = 0; repetition < 20; ++repetition) {
    std::vector<std::atomic<bool>> ran(count);
    auto result = tavix_platform::parallel_map_range(
        count, [&](std::size_t index) -> std::expected<std::size_t, std::size_t> {
          ran[index] = true;
          if (index % 1000 == 777)
            return std::unexpected(index);
          return index;
        });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), 777u);
    for (std::size_t index = 0; index < 777; ++index)
      ASSERT_TRUE(ran[index]) << "item " << index << " below the failure was skipped";
  }
}

TEST(ParallelMap, AnExceptionReachesTheCallerWhenItIsTheLowestFailure) {
  auto throwing = [](std::size_t index) -> std::expected<std::size_t, std::string> {
    if (index == 10)
      throw std::runtime_error("item 10");
    if (index == 500)
      return std::unexpected(std::string("item 500"));
    return index;
  };
  EXPECT_THROW(
      {
        try {
          (void)tavix_platform::parallel_map_range(1000, throwing);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "item 10");
          throw;
        }
      },
      std::runtime_error);

  auto error_first = [](std::size_t index) -> std::expected<std::size_t, std::string> {
    if (index == 3)
      return std::unexpected(std::string("item 3"));
    if (index == 900)
      throw std::runtime_error("item 900");
    return index;
  };
  auto result = tavix_platform::parallel_map_range(1000, error_first);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "item 3");

  std::vector<int> items{1, 2, 3};
  EXPECT_THROW((void)tavix_platform::parallel_map(items,
                                                  [](int item) -> int {
                                                    if (item == 2)
                                                      throw std::logic_error("two");
                                                    return item;
                                                  }),
               std::logic_error);
}

TEST(ParallelMap, AThreadLimitOfOneRunsEveryItemOnTheCaller) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<long> sums;
  tavix_platform::with_pool_threads(1, [&] {
    sums = tavix_platform::parallel_map_range(2000, [&](std::size_t index) {
      const std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      return static_cast<long>(index);
    });
  });
  EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
  EXPECT_EQ(sums.size(), 2000u);
  EXPECT_EQ(sums.back(), 1999);
}

} // namespace
