// The log records that items of a parallel map make, held back on their thread so that they
// reach the subscriber in item order, as a run on one thread would deliver them.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "tavix_platform/log.hpp"

namespace tavix_platform::log::detail {

class HeldLog {
public:
  void event(Event event) { records_.emplace_back(std::move(event)); }
  void enter_span(SpanEntry span) { records_.emplace_back(std::move(span)); }
  void exit_span(std::uint64_t id) { records_.emplace_back(SpanExit{id}); }
  // Passes the records on to the calling thread's own held log, or else to the subscriber.
  void release();

private:
  struct SpanExit {
    std::uint64_t id;
  };
  std::vector<std::variant<Event, SpanEntry, SpanExit>> records_;
};

// The calling thread's held log, or nullptr when its records go straight to the subscriber.
[[nodiscard]] HeldLog* held_log();

// Holds the calling thread's records in `log` (nullptr: delivers them) for one scope.
class HoldLog {
public:
  explicit HoldLog(HeldLog* log);
  HoldLog(const HoldLog&) = delete;
  HoldLog& operator=(const HoldLog&) = delete;
  ~HoldLog();

private:
  HeldLog* previous_;
};

} // namespace tavix_platform::log::detail
