// Checked, saturating and widening integer arithmetic shared by every stage.
// Stages pick a policy per call site: saturate, fail with their own overflow error
// (the checked forms return an empty optional), or yield zero on overflow.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "tavix_platform/invariant.hpp"

namespace tavix_platform {

template <typename T>
concept ArithmeticWord = std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t> ||
    std::same_as<T, std::uint64_t> || std::same_as<T, std::int64_t>;

template <ArithmeticWord T> [[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) {
  T result{};
  if (__builtin_add_overflow(a, b, &result))
    return std::nullopt;
  return result;
}

template <ArithmeticWord T> [[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) {
  T result{};
  if (__builtin_sub_overflow(a, b, &result))
    return std::nullopt;
  return result;
}

template <ArithmeticWord T> [[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) {
  T result{};
  if (__builtin_mul_overflow(a, b, &result))
    return std::nullopt;
  return result;
}

namespace detail {
// The saturation value of an overflowed signed result has the sign of the true result.
template <ArithmeticWord T> constexpr T saturation_for(bool negative) {
  return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}
} // namespace detail

template <ArithmeticWord T> [[nodiscard]] constexpr T saturating_add(T a, T b) {
  if (auto sum = checked_add(a, b))
    return *sum;
  if constexpr (std::is_signed_v<T>)
    return detail::saturation_for<T>(b < 0);
  return std::numeric_limits<T>::max();
}

template <ArithmeticWord T> [[nodiscard]] constexpr T saturating_sub(T a, T b) {
  if (auto difference = checked_sub(a, b))
    return *difference;
  if constexpr (std::is_signed_v<T>)
    return detail::saturation_for<T>(b > 0);
  return std::numeric_limits<T>::min();
}

template <ArithmeticWord T> [[nodiscard]] constexpr T saturating_mul(T a, T b) {
  if (auto product = checked_mul(a, b))
    return *product;
  if constexpr (std::is_signed_v<T>)
    return detail::saturation_for<T>((a < 0) != (b < 0));
  return std::numeric_limits<T>::max();
}

// Sums and products of many terms, taken left to right, saturating at every step. The word
// type is named, not deduced, so terms of mixed widths widen to it: `saturating_sum({a, b, c})`
// is a u64 sum.
template <ArithmeticWord T = std::uint64_t>
[[nodiscard]] constexpr T saturating_sum(std::type_identity_t<std::initializer_list<T>> terms) {
  T sum{0};
  for (const T term : terms)
    sum = saturating_add(sum, term);
  return sum;
}

template <ArithmeticWord T = std::uint64_t>
[[nodiscard]] constexpr T
saturating_product(std::type_identity_t<std::initializer_list<T>> factors) {
  T product{1};
  for (const T factor : factors)
    product = saturating_mul(product, factor);
  return product;
}

// Zero stands for "no valid count" where a stage's rule says so.
template <ArithmeticWord T> [[nodiscard]] constexpr T zero_on_overflow_mul(T a, T b) {
  return checked_mul(a, b).value_or(T{0});
}

template <ArithmeticWord T> [[nodiscard]] constexpr T zero_on_overflow_add(T a, T b) {
  return checked_add(a, b).value_or(T{0});
}

// Rounding-up division; a zero divisor is a broken invariant, never a silent result.
template <ArithmeticWord T> [[nodiscard]] constexpr T div_ceil(T numerator, T divisor) {
  TAVIX_INVARIANT(divisor != 0, "div_ceil by zero (numerator {})", numerator);
  if constexpr (std::is_signed_v<T>) {
    T quotient = static_cast<T>(numerator / divisor);
    T remainder = static_cast<T>(numerator % divisor);
    if (remainder != 0 && ((remainder > 0) == (divisor > 0)))
      ++quotient;
    return quotient;
  } else {
    return static_cast<T>(numerator / divisor + (numerator % divisor != 0 ? 1 : 0));
  }
}

// The units that part `part` of `parts` takes when `total` whole units are dealt out as evenly as
// possible in order, the first `total % parts` parts one more: its first unit and its count.
// Zero parts is a broken invariant, as a zero divisor is for `div_ceil`.
struct BalancedShare {
  std::uint64_t first;
  std::uint64_t count;
};
[[nodiscard]] constexpr BalancedShare balanced_share(std::uint64_t total, std::uint64_t parts,
                                                     std::uint64_t part) {
  TAVIX_INVARIANT(parts != 0, "balanced_share over zero parts (total {}, part {})", total, part);
  const std::uint64_t shorter = total / parts;
  const std::uint64_t longer = total % parts;
  return {part * shorter + (part < longer ? part : longer), shorter + (part < longer ? 1 : 0)};
}

// A u16 x u16 product is an int in C++; these widen first so the product is exact.
[[nodiscard]] constexpr std::uint32_t widening_mul(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b);
}
[[nodiscard]] constexpr std::uint64_t widening_mul(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b);
}

// Narrowing that saturates at the target's maximum (never wraps).
template <ArithmeticWord To, std::unsigned_integral From>
[[nodiscard]] constexpr To saturating_cast(From value) {
  if (value > static_cast<std::make_unsigned_t<To>>(std::numeric_limits<To>::max()))
    return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

// Narrowing that fails instead of wrapping.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::optional<To> checked_cast(From value) {
  if (!std::in_range<To>(value))
    return std::nullopt;
  return static_cast<To>(value);
}

} // namespace tavix_platform
