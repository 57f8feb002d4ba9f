// Hashing for the hash tables and caches: one word combine, and a hash derived from a record's
// description, so a record's fields are listed once (in its TAVIX_DESCRIBE) for rendering and
// hashing alike. Any hash consistent with equality serves: no output may depend on hash values.
//
//   TAVIX_DERIVED_STD_HASH(ns::Record);                       // at global scope
//   std::unordered_set<Record, tavix_platform::DerivedHash>   // or name the hasher directly
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ranges>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

namespace tavix_platform {

// Mixes one more word into a running hash (the 64-bit golden-ratio combine).
[[nodiscard]] constexpr std::size_t hash_combine(std::size_t seed, std::size_t word) {
  return seed ^ (word + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

template <typename T> [[nodiscard]] std::size_t derived_hash(const T& value);

namespace detail {

template <typename T>
concept HashDescribed = requires(const T& value) {
  tavix_describe(value).fields;
};

template <typename T> struct IsHashOptional : std::false_type {};
template <typename T> struct IsHashOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsHashVariant : std::false_type {};
template <typename... T> struct IsHashVariant<std::variant<T...>> : std::true_type {};

} // namespace detail

// A described record hashes its fields in order; variants, optionals and ranges hash their
// parts the same way; anything else goes to std::hash.
template <typename T> std::size_t derived_hash(const T& value) {
  if constexpr (detail::HashDescribed<T>) {
    return std::apply(
        [](const auto&... field) {
          std::size_t seed = 0;
          ((seed = hash_combine(seed, derived_hash(field))), ...);
          return seed;
        },
        tavix_describe(value).fields);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::hash<std::string_view>{}(std::string_view(value));
  } else if constexpr (detail::IsHashOptional<T>::value) {
    return value ? hash_combine(1, derived_hash(*value)) : 0;
  } else if constexpr (detail::IsHashVariant<T>::value) {
    return std::visit(
        [&](const auto& alternative) {
          return hash_combine(value.index(), derived_hash(alternative));
        },
        value);
  } else if constexpr (std::ranges::input_range<T>) {
    std::size_t seed = 0;
    for (const auto& item : value)
      seed = hash_combine(seed, derived_hash(item));
    return seed;
  } else {
    return std::hash<T>{}(value);
  }
}

// A hasher for unordered containers keyed on described records (or lists of them). Not
// noexcept on purpose: libstdc++ then stores each element's hash in its node instead of hashing
// the whole record again on every rehash and bucket walk.
struct DerivedHash {
  template <typename T> [[nodiscard]] std::size_t operator()(const T& value) const {
    return derived_hash(value);
  }
};

} // namespace tavix_platform

// Gives a described record a std::hash (so a std::variant or std::optional of it has one too).
#define TAVIX_DERIVED_STD_HASH(Type)                                                               \
  template <> struct std::hash<Type> {                                                             \
    std::size_t operator()(const Type& value) const noexcept {                                     \
      return ::tavix_platform::derived_hash(value);                                                \
    }                                                                                              \
  }
