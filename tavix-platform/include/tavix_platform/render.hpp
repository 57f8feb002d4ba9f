// The derived rendering of records, tagged unions and plain values used by log fields
// and error texts: `Name { field: value, ... }`, `Name(value)` for one field, the bare
// name without fields, `[a, b]` for lists, `{a, b}` for sets, `Some(x)`/`None`, text quoted.
// The descriptions it reads are declared with the macros of describe.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tavix_platform/describe.hpp"

namespace tavix_platform {

// Declared ahead so that render_list and render_description below can call it for nested fields
// and items, whose types are only known when those helpers are instantiated.
template <typename T> void render_to(std::string& out, const T& value);

namespace detail {

void render_text(std::string& out, std::string_view text);
// render_to passes true only for float, whose value arrives here widened to double.
void render_float(std::string& out, double value, bool single_precision);
// Splits "a, b, c" into its names; `index` picks one.
std::string_view field_name(std::string_view joined, std::size_t index);

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsVariant : std::false_type {};
template <typename... T> struct IsVariant<std::variant<T...>> : std::true_type {};
template <typename T> struct IsPairOrTuple : std::false_type {};
template <typename A, typename B> struct IsPairOrTuple<std::pair<A, B>> : std::true_type {};
template <typename... T> struct IsPairOrTuple<std::tuple<T...>> : std::true_type {};
template <typename T> struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename T> struct IsSet : std::false_type {};
template <typename K, typename C, typename A> struct IsSet<std::set<K, C, A>> : std::true_type {};
template <typename T> struct IsSmartPointer : std::false_type {};
template <typename T> struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D> struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

// Strings, string views and C strings all convert to std::string_view; render_to tests this before
// RangeLike, so a std::string renders as quoted text rather than as a list of characters.
template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

// The last fallback in render_to: any type with begin and end, such as vectors, arrays and spans,
// renders as a bracketed list.
template <typename T>
concept RangeLike = requires(const T& value) {
  std::begin(value);
  std::end(value);
};

// Sets call this with braces, everything else with the default brackets: {1, 2} in a vector gives
// "[1, 2]", and an empty range gives "[]".
template <typename Range>
void render_list(std::string& out, const Range& range, char open = '[', char close = ']') {
  out += open;
  bool first = true;
  for (const auto& item : range) {
    if (!first)
      out += ", ";
    first = false;
    render_to(out, item);
  }
  out += close;
}

// Three shapes, by field count and style: no fields gives the bare name, one field or the Tuple
// style gives Name(a, b), and otherwise Name { x: 1, y: 2 }, with each field's name cut from the
// joined list by its position.
template <typename... Fields>
void render_description(std::string& out, const Description<Fields...>& description) {
  out += description.name;
  constexpr std::size_t count = sizeof...(Fields);
  if constexpr (count == 0) {
    return;
  } else {
    // A single field always takes the parenthesised form, whatever the style, so its field name is
    // never shown.
    if (count == 1 || description.style == DescriptionStyle::Tuple) {
      out += '(';
      std::size_t index = 0;
      std::apply(
          [&](const auto&... field) {
            ((out += (index++ == 0 ? "" : ", "), render_to(out, field)), ...);
          },
          description.fields);
      out += ')';
      return;
    }
    out += " { ";
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          ((out += (index == 0 ? "" : ", "), out += field_name(description.field_names, index++),
            out += ": ", render_to(out, field)),
           ...);
        },
        description.fields);
    out += " }";
  }
}

} // namespace detail

// The branch order decides overlapping cases: a custom rendering beats a description, bool and
// char come before the integral test they would also pass, text comes before ranges, and maps and
// sets come before the generic list.
template <typename T> void render_to(std::string& out, const T& value) {
  if constexpr (CustomRendered<T>) {
    tavix_render(out, value);
  } else if constexpr (Described<T>) {
    detail::render_description(out, tavix_describe(value));
  } else if constexpr (DescribedEnum<T>) {
    out += tavix_enum_name(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += '\'';
    out += value;
    out += '\'';
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (std::is_floating_point_v<T>) {
    detail::render_float(out, static_cast<double>(value), std::is_same_v<T, float>);
  } else if constexpr (detail::TextLike<T>) {
    detail::render_text(out, std::string_view(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value) {
      out += "None";
      return;
    }
    out += "Some(";
    render_to(out, *value);
    out += ')';
  } else if constexpr (detail::IsVariant<T>::value) {
    // Only the held alternative is rendered, with no mark of which alternative it is.
    std::visit([&](const auto& alternative) { render_to(out, alternative); }, value);
  } else if constexpr (detail::IsSmartPointer<T>::value) {
    // shared_ptr and unique_ptr render as their pointee, or as null when empty.
    if (!value) {
      out += "null";
      return;
    }
    render_to(out, *value);
  } else if constexpr (detail::IsPairOrTuple<T>::value) {
    out += '(';
    std::size_t index = 0;
    std::apply(
        [&](const auto&... item) {
          ((out += (index++ == 0 ? "" : ", "), render_to(out, item)), ...);
        },
        value);
    out += ')';
  } else if constexpr (detail::IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, mapped] : value) {
      if (!first)
        out += ", ";
      first = false;
      render_to(out, key);
      out += ": ";
      render_to(out, mapped);
    }
    out += '}';
  } else if constexpr (detail::IsSet<T>::value) {
    detail::render_list(out, value, '{', '}');
  } else if constexpr (detail::RangeLike<T>) {
    detail::render_list(out, value);
  } else {
    // The condition depends on T, so the assertion fires only when a type reaches this branch, not
    // when the template is defined.
    static_assert(sizeof(T) == 0, "type has no rendering: describe it with TAVIX_DESCRIBE");
  }
}

// The types that fmt prints through render().
template <typename T>
concept FmtRendered = Described<T> || DescribedEnum<T> || CustomRendered<T>;

template <typename T> [[nodiscard]] std::string render(const T& value) {
  std::string out;
  render_to(out, value);
  return out;
}

} // namespace tavix_platform

// fmt prints described records and enums in their derived rendering.
template <tavix_platform::FmtRendered T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  // The record is rendered to a string first and then handed to the string_view formatter, whose
  // inherited parsing makes width and alignment specs apply to the whole rendering.
  template <typename FormatContext> auto format(const T& value, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(tavix_platform::render(value), context);
  }
};
