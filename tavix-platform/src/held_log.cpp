// Passing the records of parallel map items on in item order; see held_log.hpp.
#include "held_log.hpp"

#include <utility>

namespace tavix_platform::log::detail {

namespace {

thread_local ItemContext thread_item;

// Spans take their ids here, so ids follow the order in which the subscriber hears them.
void deliver(Record& record) {
  Subscriber* subscriber = current_subscriber.load(std::memory_order_acquire);
  if (auto* exit = std::get_if<ExitSpan>(&record)) {
    if (exit->handle->subscriber != nullptr)
      exit->handle->subscriber->exit_span(exit->handle->id);
    return;
  }
  if (subscriber == nullptr)
    return;
  if (auto* enter = std::get_if<EnterSpan>(&record)) {
    enter->entry.id = next_span_id(*subscriber);
    *enter->handle = SpanHandle{subscriber, enter->entry.id};
    subscriber->enter_span(enter->entry);
    return;
  }
  subscriber->event(std::get<Event>(record));
}

} // namespace

ItemContext current_item() {
  return thread_item;
}

void pass_on(Record record) {
  pass_on(thread_item, std::move(record));
}

void pass_on(ItemContext item, Record record) {
  if (item.map == nullptr) {
    deliver(record);
    return;
  }
  item.map->record(item.index, std::move(record));
}

InItem::InItem(ItemContext item) : previous_(std::exchange(thread_item, item)) {}

InItem::~InItem() {
  thread_item = previous_;
}

MapLog::MapLog(std::size_t count, ItemContext caller) : caller_(caller), items_(count) {}

// The lock stays held while a record travels on to the caller's map, so that what the frontier
// item passes on and what the items above it held reach the caller in item order. Locks are
// taken from inner maps out, never the other way.
void MapLog::record(std::size_t index, Record record) {
  const std::lock_guard lock(mutex_);
  if (index == frontier_) {
    pass_on(caller_, std::move(record));
    return;
  }
  items_[index].held.push_back(std::move(record));
}

void MapLog::finish(std::size_t index, bool succeeded) {
  const std::lock_guard lock(mutex_);
  items_[index].finished = true;
  items_[index].failed = !succeeded;
  while (frontier_ < items_.size() && items_[frontier_].finished && !items_[frontier_].failed) {
    ++frontier_;
    if (frontier_ == items_.size())
      break;
    for (Record& held : std::exchange(items_[frontier_].held, {}))
      pass_on(caller_, std::move(held));
  }
}

std::size_t MapLog::frontier() {
  const std::lock_guard lock(mutex_);
  return frontier_;
}

} // namespace tavix_platform::log::detail
