// What every unit's scenario cases share: stopping a case on a call that must not fail.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::case_support {

// Shows an error in its derived rendering.
struct Rendered {
  template <typename E> [[nodiscard]] std::string operator()(const E& error) const {
    return tavix_platform::render(error);
  }
};

// A call that a case needs to succeed: `required(result, args...)` is the result's value (nothing
// for a void result), and an error stops the case at the caller with "<failure>: <error>", the
// failure formatted from `args` only then and the error shown by `Words`. The cases of a unit name
// theirs once:
//   inline constexpr case_support::Requirement<> required{"graph builder failed"};
//   constexpr case_support::Requirement<int> required{"case {}: no calling convention"};
template <typename Words, typename... Args> class WordedRequirement {
public:
  consteval explicit WordedRequirement(fmt::format_string<Args...> failure) : failure_(failure) {}

  template <typename T, typename E>
  T operator()(std::expected<T, E> result, const Args&... args,
               std::source_location location = std::source_location::current()) const {
    if (!result) [[unlikely]]
      tavix_platform::throw_invariant_violation(
          fmt::format("{}: {}", fmt::vformat(failure_, fmt::make_format_args(args...)),
                      Words{}(result.error())),
          location);
    if constexpr (!std::is_void_v<T>)
      return std::move(*result);
  }

private:
  fmt::format_string<Args...> failure_;
};

template <typename... Args> using Requirement = WordedRequirement<Rendered, Args...>;

} // namespace tavix_codegen::case_support
