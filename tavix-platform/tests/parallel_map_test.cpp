// Order of results and the deterministic choice of the reported failure.
#include "tavix_platform/parallel_map.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavix_platform/log.hpp"

namespace {

// Ten thousand items give the pool enough work to split. Each slot of the result is checked
// against its own index, so a result stored at the wrong position would show up.
TEST(ParallelMap, ResultsComeBackInInputOrder) {
  std::vector<int> items(10000);
  std::iota(items.begin(), items.end(), 0);
  const std::vector<long> squares =
      tavix_platform::parallel_map(items, [](int item) { return static_cast<long>(item) * item; });
  ASSERT_EQ(squares.size(), items.size());
  for (std::size_t index = 0; index < items.size(); ++index)
    EXPECT_EQ(squares[index], static_cast<long>(index * index));

  // An empty range calls the function for no index and yields an empty vector.
  EXPECT_TRUE(tavix_platform::parallel_map_range(0, [](std::size_t i) { return i; }).empty());
}

TEST(ParallelMap, ExpectedResultsCollectValuesWhenAllSucceed) {
  // When every item returns an expected, the map returns an expected of the whole vector instead
  // of a vector of expecteds.
  auto result = tavix_platform::parallel_map_range(
      1000,
      [](std::size_t index) -> std::expected<std::string, int> { return std::to_string(index); });
  ASSERT_TRUE(result.has_value());
  // Slot 999 holds the string of index 999, so the values keep input order inside the expected as
  // well.
  EXPECT_EQ((*result)[999], "999");
}

TEST(ParallelMap, ReportsTheLowestIndexedFailureAndRunsEverythingBelowIt) {
  // Items 777, 1777, 2777 and 3777 fail. Only 777 may be reported, whichever failure a thread
  // reaches first.
  constexpr std::size_t count = 4096;
  // Twenty runs give different thread schedules a chance to report a higher failure first.
  for (int repetition = 0; repetition < 20; ++repetition) {
    // Pool threads set these flags concurrently, so each one is atomic.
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
    // Only items below the reported failure are checked: items above 777 may or may not have run.
    for (std::size_t index = 0; index < 777; ++index)
      ASSERT_TRUE(ran[index]) << "item " << index << " below the failure was skipped";
  }
}

TEST(ParallelMap, AnExceptionReachesTheCallerWhenItIsTheLowestFailure) {
  // The exception at item 10 sits below the returned error at item 500, so the exception is the
  // lowest failure and must reach the caller.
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
          // The exception is rethrown so that EXPECT_THROW still sees it after its message has
          // been checked.
          throw;
        }
      },
      std::runtime_error);

  // Here the order is reversed: the error at item 3 is lowest, so the caller gets that error and
  // the exception of item 900 never reaches it.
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

  // A map whose results are plain values, not expecteds, also passes an item's exception on to the
  // caller.
  std::vector<int> items{1, 2, 3};
  EXPECT_THROW((void)tavix_platform::parallel_map(items,
                                                  [](int item) -> int {
                                                    if (item == 2)
                                                      throw std::logic_error("two");
                                                    return item;
                                                  }),
               std::logic_error);
}

// A limit of one thread must run every item on the calling thread.
TEST(ParallelMap, AThreadLimitOfOneRunsEveryItemOnTheCaller) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<long> sums;
  tavix_platform::with_pool_threads(1, [&] {
    sums = tavix_platform::parallel_map_range(2000, [&](std::size_t index) {
      // The lock guards the set, which items running on several threads could otherwise change at
      // the same time.
      const std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      return static_cast<long>(index);
    });
  });
  // The set of thread ids is expected to hold exactly one id, the caller's.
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
  // Item 40 fails, so the events of items 41 to 63 must never reach the subscriber, even if some
  // of them ran.
  constexpr std::size_t FAILING = 40;

  auto run = [&] {
    TAVIX_LOG(Info, TARGET, "before");
    auto result = tavix_platform::parallel_map_range(
        OUTER, [&](std::size_t outer) -> std::expected<std::size_t, std::size_t> {
          TAVIX_SPAN(span, Info, TARGET, "item", field("outer", outer));
          TAVIX_LOG(Info, TARGET, "begin", field("outer", outer));
          if (outer == FAILING)
            return std::unexpected(outer);
          // The inner map runs inside an outer item, so its events must fall between that item's
          // "begin" and "end".
          const std::vector<std::size_t> inner =
              tavix_platform::parallel_map_range(INNER, [&](std::size_t index) {
                TAVIX_LOG(Debug, TARGET, "inner", field("outer", outer), field("inner", index));
                return index;
              });
          TAVIX_LOG(Info, TARGET, "end", field("outer", outer), field("inner", inner.size()));
          return outer;
        });
    TAVIX_LOG(Info, TARGET, "after");
    // Both "after" and this check follow the map, so the caller's log resumes only once the map
    // has returned.
    EXPECT_EQ(result, std::unexpected(FAILING));
  };

  // The expected lines come from a plain serial loop. For example, outer 3 adds "begin 3", then
  // "inner 3 0" to "inner 3 31", then "end 3 32", while item 40 adds only "begin 40".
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

  // The count of 8 appears twice, so the same thread count runs again under a different schedule.
  for (std::size_t threads : {1, 3, 8, 8}) {
    CapturingSubscriber capture;
    {
      // The guard's scope closes before the events are read, so the subscriber is uninstalled when
      // the check runs.
      const tavix_platform::log::ScopedSubscriber guard(capture);
      tavix_platform::with_pool_threads(threads, run);
    }
    std::vector<std::string> heard;
    for (const auto& event : capture.events()) {
      // Each event is flattened to its message followed by its field values, so the inner event of
      // outer 3 and index 5 becomes "inner 3 5".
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

// The last item waits until the subscriber has heard the item before it end, so a map that held
// its records to the end would never finish. On one thread the items run in order and nothing
// waits: the last item only checks, so that such a map fails there instead of hanging.
TEST(ParallelMap, AnItemsRecordsArriveWhileALaterItemStillRuns) {
  using tavix_platform::log::CapturingSubscriber;
  using tavix_platform::log::Event;
  using tavix_platform::log::field;
  constexpr std::string_view TARGET = "tavix_platform::tests";
  constexpr std::size_t COUNT = 4;

  // The listener records like its base class, and it also signals once it hears item 2 end.
  struct Listener : CapturingSubscriber {
    std::promise<void> heard_promise;
    std::shared_future<void> heard_future = heard_promise.get_future().share();
    std::atomic<bool> heard{false};
    void event(const Event& event) override {
      CapturingSubscriber::event(event);
      // Every event logged in this test carries an "item" field, so the lookup is dereferenced
      // without a check.
      if (event.message == "end" && *event.find("item") == std::to_string(COUNT - 2)) {
        heard = true;
        heard_promise.set_value();
      }
    }
  };

  for (std::size_t threads : {1, 3, 8}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    Listener listener;
    // For each item, the number of "begin" events the subscriber had heard when that item started.
    std::vector<std::size_t> heard_at_its_own_start(COUNT);
    {
      const tavix_platform::log::ScopedSubscriber guard(listener);
      tavix_platform::with_pool_threads(threads, [&] {
        const auto items = tavix_platform::parallel_map_range(COUNT, [&](std::size_t item) {
          TAVIX_LOG(Info, TARGET, "begin", field("item", item));
          heard_at_its_own_start[item] = listener.events_named("begin").size();
          if (item == COUNT - 1) {
            // On one thread the items run in order on the caller, so item 2 has already ended.
            // Waiting there could never finish, so an unheard end is reported as a failure
            // instead.
            if (threads == 1 && !listener.heard) {
              ADD_FAILURE() << "item " << COUNT - 2 << " was done but not heard";
              return item;
            }
            // Item 3 blocks until item 2's "end" has reached the listener. The map therefore has
            // to deliver an item's records while a later item is still running.
            listener.heard_future.wait();
          }
          TAVIX_LOG(Info, TARGET, "end", field("item", item));
          return item;
        });
        EXPECT_EQ(items.size(), COUNT);
      });
    }
    // The lowest item passes its records on as it makes them.
    EXPECT_GE(heard_at_its_own_start[0], 1u);
    std::vector<std::string> heard;
    for (const Event& event : listener.events())
      heard.push_back(event.message + " " + *event.find("item"));
    // The expected order is the serial one even though item 3 was still running when item 2's
    // records arrived.
    EXPECT_EQ(heard, (std::vector<std::string>{"begin 0", "end 0", "begin 1", "end 1", "begin 2",
                                               "end 2", "begin 3", "end 3"}));
    // More threads would wait where one thread failed.
    if (HasFailure())
      return;
  }
}

// Spans on the caller, in the items and in maps inside them, with a failing item: the subscriber
// hears the same ids entered and exited in the same order on any thread count, and the exit of
// exactly the spans it heard entered.
TEST(ParallelMap, SpanIdsAndTheirCloseOrderDoNotDependOnTheThreadCount) {
  using tavix_platform::log::CapturingSubscriber;
  using tavix_platform::log::field;
  constexpr std::string_view TARGET = "tavix_platform::tests";
  constexpr std::size_t OUTER = 24;
  constexpr std::size_t INNER = 6;
  constexpr std::size_t FAILING = 17;

  auto run = [&] {
    // This span is entered on the caller before the map and exits after all item spans, so it gets
    // id 1 and is the last to exit.
    TAVIX_SPAN(road, Info, TARGET, "road");
    auto result = tavix_platform::parallel_map_range(
        OUTER, [&](std::size_t outer) -> std::expected<std::size_t, std::size_t> {
          // Item 17 enters its span and then returns an error, so its span is heard entered and
          // exited with no children.
          TAVIX_SPAN(item, Info, TARGET, "item", field("outer", outer));
          if (outer == FAILING)
            return std::unexpected(outer);
          const auto inner = tavix_platform::parallel_map_range(INNER, [&](std::size_t index) {
            TAVIX_SPAN(part, Debug, TARGET, "part", field("outer", outer), field("inner", index));
            return index;
          });
          // A span moved out of the scope it was entered in closes where it ends up.
          tavix_platform::log::Span late;
          {
            TAVIX_SPAN(moved, Debug, TARGET, "moved", field("outer", outer));
            // The moved span is destroyed with `late` when the item returns. That is after the
            // inner parts and before the item span, which was declared earlier.
            late = std::move(moved);
          }
          return outer + inner.size();
        });
    EXPECT_EQ(result, std::unexpected(FAILING));
  };

  struct Heard {
    std::vector<std::string> entered;
    std::vector<std::uint64_t> exited;
  };
  auto listen = [&](std::size_t threads) {
    CapturingSubscriber capture;
    {
      const tavix_platform::log::ScopedSubscriber guard(capture);
      tavix_platform::with_pool_threads(threads, run);
    }
    Heard heard;
    for (const auto& span : capture.spans()) {
      std::string line = fmt::format("{} {}", span.id, span.name);
      for (const auto& each : span.fields)
        line += " " + each.value;
      heard.entered.push_back(std::move(line));
    }
    // The ids of spans as they exited, in exit order.
    heard.exited = capture.exited_spans();
    return heard;
  };

  // What one thread running the items in order hears: ids count the entries from 1, and each
  // span closes before the next one of its level opens.
  Heard expected;
  // As a worked example, outer 0 takes ids 2 to 9: item 2, parts 3 to 8 and moved 9. It exits 3 to
  // 9, then 2. Each earlier outer uses eight ids, so failing item 17 gets id 2 + 17 * 8 = 138.
  std::uint64_t next_id = 1;
  const std::uint64_t road = next_id++;
  expected.entered.push_back(fmt::format("{} road", road));
  for (std::size_t outer = 0; outer <= FAILING; ++outer) {
    const std::uint64_t item = next_id++;
    expected.entered.push_back(fmt::format("{} item {}", item, outer));
    if (outer < FAILING) {
      for (std::size_t index = 0; index < INNER; ++index) {
        expected.entered.push_back(fmt::format("{} part {} {}", next_id, outer, index));
        expected.exited.push_back(next_id++);
      }
      expected.entered.push_back(fmt::format("{} moved {}", next_id, outer));
      expected.exited.push_back(next_id++);
    }
    expected.exited.push_back(item);
  }
  expected.exited.push_back(road);

  // As in the logging test, the repeated count of 8 reruns the same width under a new schedule.
  for (std::size_t threads : {1, 3, 8, 8}) {
    const Heard heard = listen(threads);
    EXPECT_EQ(heard.entered, expected.entered) << threads << " threads";
    EXPECT_EQ(heard.exited, expected.exited) << threads << " threads";
  }
}

} // namespace
