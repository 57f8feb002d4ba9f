// The process-wide subscriber and the capturing subscriber used by tests.
#include "tavix_platform/log.hpp"

namespace tavix_platform::log {

namespace detail {
std::atomic<Subscriber*> current_subscriber{nullptr};
} // namespace detail

namespace {
std::atomic<std::uint64_t> next_span_id{1};
} // namespace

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
  subscriber->event(Event{level, std::string(target), std::string(message), std::move(fields)});
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields)
    : subscriber_(detail::current_subscriber.load(std::memory_order_acquire)) {
  if (subscriber_ == nullptr)
    return;
  id_ = next_span_id.fetch_add(1, std::memory_order_relaxed);
  subscriber_->enter_span(
      SpanEntry{id_, level, std::string(target), std::string(name), std::move(fields)});
}

Span::Span(Span&& other) noexcept
    : subscriber_(std::exchange(other.subscriber_, nullptr)), id_(other.id_) {}

Span& Span::operator=(Span&& other) noexcept {
  if (this == &other)
    return *this;
  if (subscriber_ != nullptr)
    subscriber_->exit_span(id_);
  subscriber_ = std::exchange(other.subscriber_, nullptr);
  id_ = other.id_;
  return *this;
}

Span::~Span() {
  if (subscriber_ != nullptr)
    subscriber_->exit_span(id_);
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
