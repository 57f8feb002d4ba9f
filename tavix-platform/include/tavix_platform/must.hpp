// Results that only a broken invariant can leave out: a checked operation that must fit its
// type, a key that must be in its map. Either stops the case at the caller, in its words.
#pragma once

#include <optional>
#include <source_location>
#include <type_traits>

#include <fmt/format.h>

#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_platform {

// A format text that remembers where it was written, so that a helper blames its caller.
template <typename... Args> struct LocatedFormat {
  template <typename Text>
  consteval LocatedFormat(const Text& text,
                          std::source_location location = std::source_location::current())
      : text(text), location(location) {}

  fmt::format_string<Args...> text;
  std::source_location location;
};

// The value of a checked operation that overflows only when an invariant is broken:
//   indegree = must_fit(checked_add<std::uint64_t>(indegree, 1), "in-degree of {} overflows",
//   node);
// The text is formatted only on failure.
template <typename T, typename... Args>
[[nodiscard]] T must_fit(std::optional<T> value, LocatedFormat<std::type_identity_t<Args>...> what,
                         const Args&... args) {
  if (!value.has_value()) [[unlikely]]
    throw_invariant_violation(fmt::format("invariant failed: {}",
                                          fmt::vformat(what.text, fmt::make_format_args(args...))),
                              what.location);
  return *value;
}

// The entry of `key`, which the map must hold; the failure renders the key.
template <typename Map>
[[nodiscard]] auto& must_find(Map& map, const typename std::remove_cvref_t<Map>::key_type& key,
                              std::source_location location = std::source_location::current()) {
  const auto found = map.find(key);
  if (found == map.end()) [[unlikely]]
    throw_invariant_violation(fmt::format("invariant failed: no entry for key {}", render(key)),
                              location);
  return found->second;
}

} // namespace tavix_platform
