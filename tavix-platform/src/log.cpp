// The process-wide subscriber and the capturing subscriber used by tests.
#include "tavix_platform/log.hpp"

#include <utility>

#include "held_log.hpp"

namespace tavix_platform::log {

namespace detail {
// Null means no subscriber, so emit and Span return before building any record.
std::atomic<Subscriber*> current_subscriber{nullptr};
} // namespace detail

// Relaxed ordering is enough to keep ids unique. deliver calls this as it hands an entry to the
// subscriber, so ids rise in the order the subscriber hears the entries.
std::uint64_t detail::next_span_id(Subscriber& subscriber) {
  return subscriber.next_span_id_.fetch_add(1, std::memory_order_relaxed);
}

// Returns the subscriber it replaces, so a caller can put that one back afterwards.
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
  // Checking first avoids copying target and message into strings when nothing listens.
  if (detail::current_subscriber.load(std::memory_order_acquire) == nullptr)
    return;
  detail::pass_on(Event{level, std::string(target), std::string(message), std::move(fields)});
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  if (detail::current_subscriber.load(std::memory_order_acquire) == nullptr)
    return;
  // The handle starts empty. Subscriber and id are filled in only when the enter record is
  // delivered, which happens later for an item above a map's frontier, so the exit reads them
  // through this shared handle.
  handle_ = std::make_shared<detail::SpanHandle>();
  detail::pass_on(detail::EnterSpan{
      SpanEntry{0, level, std::string(target), std::string(name), std::move(fields)}, handle_});
}

void Span::exit() {
  detail::pass_on(detail::ExitSpan{std::move(handle_)});
}

// A span still entered is exited first. The moved-from shared_ptr is left null, so the other
// span's destructor sends no exit.
Span& Span::operator=(Span&& other) noexcept {
  if (this == &other)
    return *this;
  if (handle_ != nullptr)
    exit();
  handle_ = std::move(other.handle_);
  return *this;
}

Span::~Span() {
  if (handle_ != nullptr)
    exit();
}

// The target is ignored; only the level is compared with minimum_.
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

void CapturingSubscriber::exit_span(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  exited_spans_.push_back(id);
}

std::vector<Event> CapturingSubscriber::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<SpanEntry> CapturingSubscriber::spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}

std::vector<std::uint64_t> CapturingSubscriber::exited_spans() const {
  std::lock_guard lock(mutex_);
  return exited_spans_;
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
