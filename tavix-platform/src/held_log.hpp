// The log records that the items of a parallel map make, passed on in item order: the lowest
// item not yet done passes its records straight on, an item above it holds them until every item
// below it is done. So the subscriber hears what a run on one thread would tell it, while the
// map runs.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "tavix_platform/log.hpp"

namespace tavix_platform::log::detail {

// What the exit of a span needs: the subscriber that heard it entered (nullptr while none did)
// and the id it heard.
struct SpanHandle {
  Subscriber* subscriber = nullptr;
  std::uint64_t id = 0;
};

struct EnterSpan {
  SpanEntry entry;
  std::shared_ptr<SpanHandle> handle;
};

struct ExitSpan {
  std::shared_ptr<SpanHandle> handle;
};

using Record = std::variant<Event, EnterSpan, ExitSpan>;

class MapLog;

// Where a thread's records go: an item of a map, or the subscriber when `map` is null.
struct ItemContext {
  MapLog* map = nullptr;
  std::size_t index = 0;
};

// The calling thread's context.
[[nodiscard]] ItemContext current_item();

// Passes a record on from the calling thread.
void pass_on(Record record);

// Sends records of the calling thread to `item` for one scope.
class InItem {
public:
  explicit InItem(ItemContext item);
  InItem(const InItem&) = delete;
  InItem& operator=(const InItem&) = delete;
  ~InItem();

private:
  ItemContext previous_;
};

// The log of one parallel map of `count` items, called from a thread whose records go to
// `caller`.
class MapLog {
public:
  MapLog(std::size_t count, ItemContext caller);
  // Item `index` is done. The items above a failed one are never heard from: a run on one thread
  // would not have started them.
  void finish(std::size_t index, bool succeeded);
  // The lowest item not yet done, or the failed item the map stopped at, or the count.
  [[nodiscard]] std::size_t frontier();
  // Passes on or holds a record that item `index` makes.
  void record(std::size_t index, Record record);

private:
  struct Item {
    std::vector<Record> held;
    bool finished = false;
    bool failed = false;
  };

  std::mutex mutex_;
  ItemContext caller_;
  std::size_t frontier_ = 0;
  std::vector<Item> items_;
};

// Passes a record on to `item`, or to the subscriber.
void pass_on(ItemContext item, Record record);

} // namespace tavix_platform::log::detail
