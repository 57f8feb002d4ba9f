// Records, tagged unions and enums state their fields once, next to their declaration and in
// their namespace; render.hpp turns that description into text, other code may read it too.
// This header is light on purpose (no {fmt}): record headers include it, the code that renders
// includes render.hpp.
//
//   TAVIX_DESCRIBE(ValueId, index)            -> ValueId(3)
//   TAVIX_DESCRIBE(Range, start, end)         -> Range { start: 1, end: 2 }
//   TAVIX_DESCRIBE_AS(TileError, "Tile", tile) -> Tile(1472)
//   TAVIX_DESCRIBE_TUPLE(Pair, first, second) -> Pair(1, 2)
//   TAVIX_DESCRIBE(DuplicateTile)             -> DuplicateTile
//   TAVIX_DESCRIBE_ENUM(Level, Low, High)     -> Low
// A type with a hand-written rendering defines `void tavix_render(std::string&, const T&)`.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "tavix_platform/preprocessor.hpp"

namespace tavix_platform {

enum class DescriptionStyle { Named, Tuple };

template <typename... Fields> struct Description {
  std::string_view name;
  // The field names as written in the describing macro: "a, b, c".
  std::string_view field_names;
  DescriptionStyle style;
  std::tuple<const Fields&...> fields;
};

template <typename... Fields>
constexpr Description<Fields...> describe_record(std::string_view name,
                                                 std::string_view field_names,
                                                 DescriptionStyle style, const Fields&... fields) {
  return Description<Fields...>{name, field_names, style, std::tuple<const Fields&...>(fields...)};
}

template <typename T>
concept Described = requires(const T& value) {
  tavix_describe(value);
};

template <typename T>
concept DescribedEnum = std::is_enum_v<T> && requires(T value) {
  { tavix_enum_name(value) } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept CustomRendered = requires(std::string& out, const T& value) {
  tavix_render(out, value);
};

} // namespace tavix_platform

#define TAVIX_PP_DESCRIBE_MEMBER(field) tavix_value.field

#define TAVIX_PP_DESCRIBE_IMPL(Type, Name, Style, ...)                                             \
  [[maybe_unused]] inline auto tavix_describe([[maybe_unused]] const Type& tavix_value) {          \
    return ::tavix_platform::describe_record(                                                      \
        Name, #__VA_ARGS__,                                                                        \
        ::tavix_platform::DescriptionStyle::Style __VA_OPT__(                                      \
            , TAVIX_PP_FOR_EACH(TAVIX_PP_DESCRIBE_MEMBER, __VA_ARGS__)));                          \
  }

#define TAVIX_DESCRIBE(Type, ...)                                                                  \
  TAVIX_PP_DESCRIBE_IMPL(Type, #Type, Named __VA_OPT__(, ) __VA_ARGS__)
#define TAVIX_DESCRIBE_AS(Type, Name, ...)                                                         \
  TAVIX_PP_DESCRIBE_IMPL(Type, Name, Named __VA_OPT__(, ) __VA_ARGS__)
#define TAVIX_DESCRIBE_TUPLE(Type, ...)                                                            \
  TAVIX_PP_DESCRIBE_IMPL(Type, #Type, Tuple __VA_OPT__(, ) __VA_ARGS__)
#define TAVIX_DESCRIBE_TUPLE_AS(Type, Name, ...)                                                   \
  TAVIX_PP_DESCRIBE_IMPL(Type, Name, Tuple __VA_OPT__(, ) __VA_ARGS__)

#define TAVIX_PP_ENUM_CASE(enumerator)                                                             \
  case TavixEnumType::enumerator:                                                                  \
    return #enumerator;

// Enumerators render as their bare names.
#define TAVIX_DESCRIBE_ENUM(Type, ...)                                                             \
  [[maybe_unused]] constexpr std::string_view tavix_enum_name(Type tavix_value) {                  \
    using TavixEnumType = Type;                                                                    \
    switch (tavix_value) { TAVIX_PP_FOR_EACH_STATEMENT(TAVIX_PP_ENUM_CASE, __VA_ARGS__) }          \
    return "?";                                                                                    \
  }
