// The process-wide subscriber and the capturing subscriber used by tests.
#include "tavix_platform/log.hpp"

#include <iterator>
#include <utility>
#include <variant>

#include "held_log.hpp"

namespace tavix_platform::log {

namespace detail {
std::atomic<Subscriber*> current_subscriber{nullptr};
} // namespace detail

namespace {
std::atomic<std::uint64_t> next_span_id{1};
thread_local detail::HeldLog* thread_held_log = nullptr;
} // namespace

namespace detail {

HeldLog* held_log() {
  return thread_held_log;
}

HoldLog::HoldLog(HeldLog* log) : previous_(std::exchange(thread_held_log, log)) {}

HoldLog::~HoldLog() {
  thread_held_log = previous_;
}

void HeldLog::release() {
  if (HeldLog* outer = held_log(); outer != nullptr) {
    outer->records_.insert(outer->records_.end(), std::make_move_iterator(records_.begin()),
                           std::make_move_iterator(records_.end()));
    records_.clear();
    return;
  }
  Subscriber* subscriber = current_subscriber.load(std::memory_order_acquire);
  if (subscriber != nullptr) {
    for (const auto& record : records_) {
      if (const auto* event = std::get_if<Event>(&record))
        subscriber->event(*event);
      else if (const auto* span = std::get_if<SpanEntry>(&record))
        subscriber->enter_span(*span);
      else
        subscriber->exit_span(std::get<SpanExit>(record).id);
    }
  }
  records_.clear();
}

} // namespace detail

Subscriber* set_subscriber(Subscriber* subscriber) {
  return detail::current_subscriber.exchange(subscriber, std::memory_order_acq_rel);
}

const std::string* Event::find(std::string_view name) const {
  for (const Field& candidate : fields)
    if (candidate.name == name)
      return &candidate.value;
  return nullptr;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields) {
  Subscriber* subscriber = detail::current_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr)
    return;
  Event event{level, std::string(target), std::string(message), std::move(fields)};
  if (detail::HeldLog* held = detail::held_log(); held != nullptr) {
    held->event(std::move(event));
    return;
  }
  subscriber->event(event);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields)
    : subscriber_(detail::current_subscriber.load(std::memory_order_acquire)) {
  if (subscriber_ == nullptr)
    return;
  id_ = next_span_id.fetch_add(1, std::memory_order_relaxed);
  SpanEntry entry{id_, level, std::string(target), std::string(name), std::move(fields)};
  if (detail::HeldLog* held = detail::held_log(); held != nullptr) {
    held->enter_span(std::move(entry));
    return;
  }
  subscriber_->enter_span(entry);
}

void Span::exit() {
  if (detail::HeldLog* held = detail::held_log(); held != nullptr) {
    held->exit_span(id_);
    return;
  }
  subscriber_->exit_span(id_);
}

Span::Span(Span&& other) noexcept
    : subscriber_(std::exchange(other.subscriber_, nullptr)), id_(other.id_) {}

Span& Span::operator=(Span&& other) noexcept {
  if (this == &other)
    return *this;
  if (subscriber_ != nullptr)
    exit();
  subscriber_ = std::exchange(other.subscriber_, nullptr);
  id_ = other.id_;
  return *this;
}

Span::~Span() {
  if (subscriber_ != nullptr)
    exit();
}

bool CapturingSubscriber::enabled(Level level, std::string_view) const {
  return level >= minimum_;
}

void CapturingSubscriber::event(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

void CapturingSubscriber::enter_span(const SpanEntry& span) {
  std::lock_guard lock(mutex_);
  spans_.push_back(span);
}

std::vector<Event> CapturingSubscriber::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<SpanEntry> CapturingSubscriber::spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}

std::vector<Event> CapturingSubscriber::events_named(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> matching;
  for (const Event& event : events_)
    if (event.message == message)
      matching.push_back(event);
  return matching;
}

} // namespace tavix_platform::log
