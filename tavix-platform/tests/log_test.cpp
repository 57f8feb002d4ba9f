// Events and spans reach the installed subscriber; disabled levels build nothing.
#include "tavix_platform/log.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::field;
using tavix_platform::log::Level;
using tavix_platform::log::ScopedSubscriber;

// The target every event and span here carries, checked when captured.
constexpr std::string_view LOG_TARGET = "tavix_codegen::mid";

// Counts each time its value is rendered, so a test can tell whether a field was built. Its
// tavix_render appends "counted" and bumps the counter.
struct CountingValue {
  int* renders;
};
void tavix_render(std::string& out, const CountingValue& value) {
  ++*value.renders;
  out += "counted";
}

// Field values arrive as text: a number bare, a vector bracketed with comma separators, and a
// string quoted. find gives null for a field the event lacks.
TEST(Log, EventsAndFieldsReachTheSubscriber) {
  CapturingSubscriber capture;
  ScopedSubscriber guard(capture);
  TAVIX_LOG(Info, LOG_TARGET, "selected operator plans", field("values", 12u),
            field("active_tile_counts", std::vector<unsigned>{64, 32}),
            field("name", std::string("left")));
  const auto events = capture.events_named("selected operator plans");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].target, LOG_TARGET);
  ASSERT_NE(events[0].find("values"), nullptr);
  EXPECT_EQ(*events[0].find("values"), "12");
  EXPECT_EQ(*events[0].find("active_tile_counts"), "[64, 32]");
  EXPECT_EQ(*events[0].find("name"), "\"left\"");
  EXPECT_EQ(events[0].find("missing"), nullptr);
}

// A subscriber at Info drops the Debug event and the Trace span without rendering their fields.
// Only the Error event renders, so the counter reads 1. With no subscriber installed, even an
// Error event renders nothing.
TEST(Log, DisabledLevelsDoNotEvaluateTheirFields) {
  int renders = 0;
  {
    CapturingSubscriber capture(Level::Info);
    ScopedSubscriber guard(capture);
    TAVIX_LOG(Debug, LOG_TARGET, "hidden", field("value", CountingValue{&renders}));
    TAVIX_SPAN(span, Trace, LOG_TARGET, "hidden span", field("value", CountingValue{&renders}));
    EXPECT_TRUE(capture.events().empty());
    EXPECT_TRUE(capture.spans().empty());
    TAVIX_LOG(Error, LOG_TARGET, "shown", field("value", CountingValue{&renders}));
    EXPECT_EQ(capture.events().size(), 1u);
  }
  EXPECT_EQ(renders, 1);
  // Without a subscriber nothing is built either.
  TAVIX_LOG(Error, LOG_TARGET, "nobody listens", field("value", CountingValue{&renders}));
  EXPECT_EQ(renders, 1);
}

TEST(Log, SpansAreEnteredWithTheirFieldsAndExitedOnScopeEnd) {
  CapturingSubscriber recorder;
  ScopedSubscriber guard(recorder);
  {
    TAVIX_SPAN(span, Info, LOG_TARGET, "tavix_codegen.mid.lower", field("tile_count", 1472u));
    { TAVIX_SPAN(inner, Info, LOG_TARGET, "inner"); }
    // By this point only the inner span has exited, at the end of its own block.
    EXPECT_EQ(recorder.exited_spans().size(), 1u);
  }
  const auto spans = recorder.spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "tavix_codegen.mid.lower");
  EXPECT_EQ(spans[0].fields.at(0).value, "1472");
  EXPECT_EQ(spans[1].name, "inner");
  EXPECT_EQ(recorder.exited_spans(), (std::vector<std::uint64_t>{spans[1].id, spans[0].id}));
}

// Ids number the spans each subscriber hears entered, and a span's exit goes to the subscriber
// that heard it entered, even when another one is installed by then.
TEST(Log, EachSubscriberNumbersItsSpansAndHearsTheirExits) {
  // outer is entered while first is installed and gets id 1. middle and inner go to second as 1
  // and 2. After second's guard ends, last goes to first as 2. Each subscriber hears its exits in
  // reverse order of entry.
  CapturingSubscriber first;
  CapturingSubscriber second;
  {
    ScopedSubscriber first_guard(first);
    TAVIX_SPAN(outer, Info, LOG_TARGET, "outer");
    {
      ScopedSubscriber second_guard(second);
      TAVIX_SPAN(middle, Info, LOG_TARGET, "middle");
      TAVIX_SPAN(inner, Info, LOG_TARGET, "inner");
    }
    TAVIX_SPAN(last, Info, LOG_TARGET, "last");
  }
  auto ids = [](const CapturingSubscriber& subscriber) {
    std::vector<std::uint64_t> entered;
    for (const auto& span : subscriber.spans())
      entered.push_back(span.id);
    return entered;
  };
  EXPECT_EQ(ids(first), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(first.exited_spans(), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(ids(second), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(second.exited_spans(), (std::vector<std::uint64_t>{2, 1}));
}

// 8 threads log 500 events each, and all 4000 must be captured with none lost.
TEST(Log, ConcurrentEventsAreAllCaptured) {
  CapturingSubscriber capture;
  ScopedSubscriber guard(capture);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 8; ++thread)
    threads.emplace_back([thread] {
      for (int event = 0; event < 500; ++event)
        TAVIX_LOG(Trace, LOG_TARGET, "tick", field("thread", thread));
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(capture.events().size(), 4000u);
}

} // namespace
