// Data-parallel map on the one shared work-stealing pool.
//
// Results come back in input order. When items fail, the failure of the lowest-indexed
// failing item is returned: items above it are skipped, items below it still run, so
// neither the outcome nor the reported failure depends on timing or thread count.
// A function that returns std::expected fails with its error; one that throws fails
// with its exception, which is rethrown to the caller when it is the lowest failure.
// What the items log reaches the log's subscriber in item order while the map runs: an item's
// records as soon as it and every item below it are done (the lowest running item's at once),
// and nothing of the items above the reported failure. A log, too, is the same on any number of
// threads.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavix_platform {

namespace detail {

// Calls body(context, i) for i in [0, count) on the shared pool. body returns false when
// item i failed; once item k failed, items above k are not started. Returns the lowest
// failed index, or count when every item succeeded.
std::size_t run_indexed(std::size_t count, void* context, bool (*body)(void*, std::size_t));

template <typename T> struct IsExpected : std::false_type {};
template <typename T, typename E> struct IsExpected<std::expected<T, E>> : std::true_type {};

template <typename Function>
[[nodiscard]] auto parallel_map_indexed(std::size_t count, Function& function) {
  using Result = std::invoke_result_t<Function&, std::size_t>;
  if constexpr (IsExpected<Result>::value) {
    using Value = typename Result::value_type;
    using Error = typename Result::error_type;
    static_assert(!std::is_void_v<Value>, "parallel_map needs a value per item");
    struct State {
      Function* function;
      std::vector<std::optional<Value>> values;
      std::vector<std::optional<Error>> errors;
      std::vector<std::exception_ptr> exceptions;
    } state{&function, std::vector<std::optional<Value>>(count),
            std::vector<std::optional<Error>>(count), std::vector<std::exception_ptr>(count)};
    const std::size_t failed = run_indexed(count, &state, [](void* raw, std::size_t index) {
      auto& s = *static_cast<State*>(raw);
      try {
        Result result = (*s.function)(index);
        if (!result) {
          s.errors[index].emplace(std::move(result).error());
          return false;
        }
        s.values[index].emplace(std::move(*result));
        return true;
      } catch (...) {
        s.exceptions[index] = std::current_exception();
        return false;
      }
    });
    using Output = std::expected<std::vector<Value>, Error>;
    if (failed < count) {
      if (state.exceptions[failed])
        std::rethrow_exception(state.exceptions[failed]);
      return Output(std::unexpect, std::move(*state.errors[failed]));
    }
    std::vector<Value> values;
    values.reserve(count);
    for (auto& value : state.values)
      values.push_back(std::move(*value));
    return Output(std::move(values));
  } else {
    static_assert(!std::is_void_v<Result>, "parallel_map needs a value per item");
    struct State {
      Function* function;
      std::vector<std::optional<Result>> values;
      std::vector<std::exception_ptr> exceptions;
    } state{&function, std::vector<std::optional<Result>>(count),
            std::vector<std::exception_ptr>(count)};
    const std::size_t failed = run_indexed(count, &state, [](void* raw, std::size_t index) {
      auto& s = *static_cast<State*>(raw);
      try {
        s.values[index].emplace((*s.function)(index));
        return true;
      } catch (...) {
        s.exceptions[index] = std::current_exception();
        return false;
      }
    });
    if (failed < count)
      std::rethrow_exception(state.exceptions[failed]);
    std::vector<Result> values;
    values.reserve(count);
    for (auto& value : state.values)
      values.push_back(std::move(*value));
    return values;
  }
}

} // namespace detail

// Runs `function` on the calling thread with every parallel map inside it limited to `threads`
// threads, the caller included. For tests and benchmarks that compare thread counts; products
// never depend on it.
void with_pool_threads(std::size_t threads, const std::function<void()>& function);

// Maps function(i) over [0, count).
template <typename Function>
[[nodiscard]] auto parallel_map_range(std::size_t count, Function&& function) {
  return detail::parallel_map_indexed(count, function);
}

// Maps function(item) over a vector.
template <typename T, typename Function>
[[nodiscard]] auto parallel_map(const std::vector<T>& items, Function&& function) {
  auto by_index = [&](std::size_t index) { return function(items[index]); };
  return detail::parallel_map_indexed(items.size(), by_index);
}

} // namespace tavix_platform
