// Structured log facade: leveled events and RAII spans with a target per module and named
// fields, delivered to one process-wide subscriber. Without a subscriber (the default) an
// event costs one relaxed atomic load and its fields are never built. What the items of a
// parallel map log reaches the subscriber in item order, each item's records as soon as it and
// every item below it are done, and span ids number the spans in the order the subscriber hears
// them entered: so the log of one thread's work, ids included, does not depend on the thread
// count of the pool. Records from threads that run no item of a map go to the subscriber at once.
//
//   TAVIX_LOG(Info, "tavix_codegen::mid", "selected operator plans",
//             tavix_platform::log::field("values", count));
//   TAVIX_SPAN(span, Info, "tavix_codegen::mid", "tavix_codegen.mid.lower",
//              tavix_platform::log::field("tile_count", tiles));
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavix_platform/render.hpp"

namespace tavix_platform::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };
TAVIX_DESCRIBE_ENUM(Level, Trace, Debug, Info, Warn, Error)

// A field's value in its derived rendering (numbers as digits, text quoted).
struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // The value of the named field, or nullptr.
  [[nodiscard]] const std::string* find(std::string_view name) const;
};

struct SpanEntry {
  // Numbers the spans a subscriber hears entered, from 1, in that order.
  std::uint64_t id;
  Level level;
  std::string target;
  std::string name;
  std::vector<Field> fields;
};

class Subscriber;

namespace detail {
extern std::atomic<Subscriber*> current_subscriber;
// The id of the next span `subscriber` hears entered.
[[nodiscard]] std::uint64_t next_span_id(Subscriber& subscriber);
struct SpanHandle;
} // namespace detail

// Receives events from any thread at once: implementations synchronize themselves, and log
// nothing themselves (the items of a parallel map hand their records on under a lock). A
// subscriber hears the exit of exactly the spans it heard entered.
class Subscriber {
public:
  Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  virtual ~Subscriber() = default;
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void event(const Event& event) = 0;
  virtual void enter_span(const SpanEntry& span) { (void)span; }
  virtual void exit_span(std::uint64_t id) { (void)id; }

private:
  friend std::uint64_t detail::next_span_id(Subscriber& subscriber);
  std::atomic<std::uint64_t> next_span_id_{1};
};

// Installs the process-wide subscriber (nullptr removes it); returns the previous one.
Subscriber* set_subscriber(Subscriber* subscriber);

[[nodiscard]] inline bool enabled(Level level, std::string_view target) {
  Subscriber* subscriber = detail::current_subscriber.load(std::memory_order_relaxed);
  return subscriber != nullptr && subscriber->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields);

template <typename T> [[nodiscard]] Field field(std::string_view name, const T& value) {
  return Field{std::string(name), render(value)};
}

// Entered on construction when its level is enabled, exited on destruction. Its id is given when
// the subscriber hears it entered, which inside a parallel map can be after the span has closed.
class Span {
public:
  Span() = default;
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  Span(Span&& other) noexcept = default;
  Span& operator=(Span&& other) noexcept;
  ~Span();

private:
  void exit();

  std::shared_ptr<detail::SpanHandle> handle_;
};

// Records every event and span at or above a level (all targets); for tests.
class CapturingSubscriber : public Subscriber {
public:
  explicit CapturingSubscriber(Level minimum = Level::Trace) : minimum_(minimum) {}
  [[nodiscard]] bool enabled(Level level, std::string_view target) const override;
  void event(const Event& event) override;
  void enter_span(const SpanEntry& span) override;
  void exit_span(std::uint64_t id) override;
  [[nodiscard]] std::vector<Event> events() const;
  [[nodiscard]] std::vector<SpanEntry> spans() const;
  // The ids of the spans exited, in the order they were.
  [[nodiscard]] std::vector<std::uint64_t> exited_spans() const;
  // Events whose message equals `message`.
  [[nodiscard]] std::vector<Event> events_named(std::string_view message) const;

private:
  Level minimum_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<SpanEntry> spans_;
  std::vector<std::uint64_t> exited_spans_;
};

// Installs a subscriber for one scope and restores the previous one after.
class ScopedSubscriber {
public:
  explicit ScopedSubscriber(Subscriber& subscriber) : previous_(set_subscriber(&subscriber)) {}
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;
  ~ScopedSubscriber() { set_subscriber(previous_); }

private:
  Subscriber* previous_;
};

} // namespace tavix_platform::log

// The field arguments are evaluated only when the level is enabled for the target.
#define TAVIX_LOG(level, target, message, ...)                                                     \
  do {                                                                                             \
    if (::tavix_platform::log::enabled(::tavix_platform::log::Level::level, target))               \
      ::tavix_platform::log::emit(::tavix_platform::log::Level::level, target, message,            \
                                  {__VA_ARGS__});                                                  \
  } while (false)

#define TAVIX_SPAN(variable, level, target, name, ...)                                             \
  ::tavix_platform::log::Span variable =                                                           \
      ::tavix_platform::log::enabled(::tavix_platform::log::Level::level, target)                  \
          ? ::tavix_platform::log::Span(::tavix_platform::log::Level::level, target, name,         \
                                        {__VA_ARGS__})                                             \
          : ::tavix_platform::log::Span()
