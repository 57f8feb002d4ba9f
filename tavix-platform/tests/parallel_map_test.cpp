// Order of results and the deterministic choice of the reported failure.
#include "tavix_platform/parallel_map.hpp"

#include <atomic>
#include <expected>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavix_platform/log.hpp"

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

// Items that log, with nested maps, spans and a failing item: the subscriber hears what one
// thread running the items in order would have told it, and nothing of the items above the
// failure, whatever the thread count.
TEST(ParallelMap, WhatTheItemsLogArrivesInItemOrder) {
  using tavix_platform::log::CapturingSubscriber;
  using tavix_platform::log::field;
  constexpr std::string_view TARGET = "tavix_platform::tests";
  constexpr std::size_t OUTER = 64;
  constexpr std::size_t INNER = 32;
  constexpr std::size_t FAILING = 40;

  auto run = [&] {
    TAVIX_LOG(Info, TARGET, "before");
    auto result = tavix_platform::parallel_map_range(
        OUTER, [&](std::size_t outer) -> std::expected<std::size_t, std::size_t> {
          TAVIX_SPAN(span, Info, TARGET, "item", field("outer", outer));
          TAVIX_LOG(Info, TARGET, "begin", field("outer", outer));
          if (outer == FAILING)
            return std::unexpected(outer);
          const std::vector<std::size_t> inner =
              tavix_platform::parallel_map_range(INNER, [&](std::size_t index) {
                TAVIX_LOG(Debug, TARGET, "inner", field("outer", outer), field("inner", index));
                return index;
              });
          TAVIX_LOG(Info, TARGET, "end", field("outer", outer), field("inner", inner.size()));
          return outer;
        });
    TAVIX_LOG(Info, TARGET, "after");
    EXPECT_EQ(result, std::unexpected(FAILING));
  };

  std::vector<std::string> expected{"before"};
  std::vector<std::string> expected_spans;
  for (std::size_t outer = 0; outer <= FAILING; ++outer) {
    expected.push_back(fmt::format("begin {}", outer));
    expected_spans.push_back(fmt::format("item {}", outer));
    if (outer == FAILING)
      break;
    for (std::size_t index = 0; index < INNER; ++index)
      expected.push_back(fmt::format("inner {} {}", outer, index));
    expected.push_back(fmt::format("end {} {}", outer, INNER));
  }
  expected.push_back("after");

  for (std::size_t threads : {1, 3, 8, 8}) {
    CapturingSubscriber capture;
    {
      const tavix_platform::log::ScopedSubscriber guard(capture);
      tavix_platform::with_pool_threads(threads, run);
    }
    std::vector<std::string> heard;
    for (const auto& event : capture.events()) {
      std::string line = event.message;
      for (const auto& each : event.fields)
        line += " " + each.value;
      heard.push_back(std::move(line));
    }
    EXPECT_EQ(heard, expected) << threads << " threads";
    std::vector<std::string> spans;
    for (const auto& span : capture.spans())
      spans.push_back(span.name + " " + span.fields.at(0).value);
    EXPECT_EQ(spans, expected_spans) << threads << " threads";
  }
}

} // namespace
