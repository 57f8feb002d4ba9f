// The shared pool behind parallel_map: oneTBB's work-stealing scheduler.
#include "tavix_platform/parallel_map.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "held_log.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_platform::detail {

namespace {

// Runs body over indices 0 to count-1 on the pool and returns the lowest index whose body returned
// false, or count when none did. Indices above a known failure are skipped, but lower ones still
// run, because one of them may fail too.
std::size_t run_unordered(std::size_t count, void* context, bool (*body)(void*, std::size_t)) {
  std::atomic<std::size_t> lowest_failure{count};
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, count, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t index = range.begin(); index != range.end(); ++index) {
          if (index > lowest_failure.load(std::memory_order_acquire))
            return;
          if (body(context, index))
            continue;
          std::size_t observed = lowest_failure.load(std::memory_order_acquire);
          // The loop only ever lowers lowest_failure. A failed compare_exchange reloads observed,
          // and the loop stops once another thread has stored a lower index.
          while (index < observed && !lowest_failure.compare_exchange_weak(
                                         observed, index, std::memory_order_acq_rel)) {
          }
          return;
        }
      },
      tbb::simple_partitioner());
  return lowest_failure.load(std::memory_order_acquire);
}

} // namespace

std::size_t run_indexed(std::size_t count, void* context, bool (*body)(void*, std::size_t)) {
  // Read before any item starts; records of the map as a whole go here.
  const log::detail::ItemContext caller = log::detail::current_item();
  if (log::detail::current_subscriber.load(std::memory_order_acquire) == nullptr) {
    // A thread that runs an item may be waiting inside an item of another map: what this item
    // logs belongs to the caller, not to that item.
    struct Plain {
      void* context;
      bool (*body)(void*, std::size_t);
      log::detail::ItemContext caller;
    } plain{context, body, caller};
    return run_unordered(count, &plain, [](void* raw, std::size_t index) {
      auto& state = *static_cast<Plain*>(raw);
      const log::detail::InItem in_caller(state.caller);
      return state.body(state.context, index);
    });
  }
  struct Ordered {
    void* context;
    bool (*body)(void*, std::size_t);
    log::detail::MapLog log;
  } ordered{context, body, log::detail::MapLog(count, caller)};
  // InItem goes out of scope before finish, so all of the item's records have reached the log
  // before the frontier may move past it.
  const std::size_t failed = run_unordered(count, &ordered, [](void* raw, std::size_t index) {
    auto& state = *static_cast<Ordered*>(raw);
    bool succeeded = false;
    {
      const log::detail::InItem in_item({&state.log, index});
      succeeded = state.body(state.context, index);
    }
    state.log.finish(index, succeeded);
    return succeeded;
  });
  // The log's frontier stops at the first failed item, or at count when all succeed, so it must
  // equal the lowest failure that run_unordered found.
  TAVIX_INVARIANT(ordered.log.frontier() == failed,
                  "the log of a map of {} items stopped at item {}, its lowest failure is {}",
                  count, ordered.log.frontier(), failed);
  return failed;
}

} // namespace tavix_platform::detail

namespace tavix_platform {

void with_pool_threads(std::size_t threads, const std::function<void()>& function) {
  // task_arena takes an int, so the count is clamped to the range 1 to INT_MAX; a request for zero
  // threads gives one.
  const std::size_t limit = std::clamp<std::size_t>(threads, 1, std::numeric_limits<int>::max());
  tbb::task_arena arena(static_cast<int>(limit));
  arena.execute(function);
}

} // namespace tavix_platform
