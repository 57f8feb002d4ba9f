// Error values: std::expected plus TAVIX_TRY, which keeps a chain of fallible calls flat.
//   auto shape = TAVIX_TRY(infer_shape(...));   // returns the error to the caller
//   TAVIX_TRY(validate(...));                    // for std::expected<void, E>
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace tavix_platform::detail {

template <typename Expected>
typename std::remove_cvref_t<Expected>::value_type take_value(Expected&& result) {
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<Expected>::value_type>)
    return std::move(*result);
}

} // namespace tavix_platform::detail

// A GNU statement expression: g++ is the project's one compiler. Keep it out of braced
// initializers of records with owning members: when it returns early there, g++ does not destroy
// the members already built, so bind the value to a local first.
#define TAVIX_TRY(expression)                                                                      \
  ({                                                                                               \
    auto&& tavix_try_result = (expression);                                                        \
    if (!tavix_try_result) [[unlikely]]                                                            \
      return ::std::unexpected(::std::move(tavix_try_result).error());                             \
    ::tavix_platform::detail::take_value(::std::move(tavix_try_result));                           \
  })
