// The shape of a tensor: its u32 dimensions, outermost first. Every later tensor type carries
// one; shapes are ordered lexicographically and hashed (the rearrangement-cost cache keys on them).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ranges>
#include <type_traits>
#include <vector>

#include "tavix_platform/describe.hpp"
#include "tavix_platform/hash.hpp"

namespace tavix_codegen::graph {

struct TensorShape;

// Any sequence of u32 (a vector, an array, a span), a TensorShape itself aside.
template <typename Range>
concept DimensionRange = std::ranges::input_range<Range> &&
    std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<Range>>, std::uint32_t> &&
    !std::is_same_v<std::remove_cvref_t<Range>, TensorShape>;

struct TensorShape {
  std::vector<std::uint32_t> dimensions;

  TensorShape() = default;
  TensorShape(std::initializer_list<std::uint32_t> dims) : dimensions(dims) {}
  // Copies the dimensions unchanged.
  template <DimensionRange Range>
  TensorShape(const Range& dims) : dimensions(std::ranges::begin(dims), std::ranges::end(dims)) {}

  [[nodiscard]] std::size_t rank() const { return dimensions.size(); }

  // The product of the dimensions, 1 for rank 0. It saturates at 2^64 - 1: callers that must
  // know whether a count is exact multiply the dimensions with checked_mul themselves.
  [[nodiscard]] std::uint64_t elements() const;

  auto operator<=>(const TensorShape&) const = default;
};
TAVIX_DESCRIBE(TensorShape, dimensions)

} // namespace tavix_codegen::graph

TAVIX_DERIVED_STD_HASH(tavix_codegen::graph::TensorShape);
