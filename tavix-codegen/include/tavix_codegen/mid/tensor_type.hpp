// A tensor's format (precision and layout) and its type (shape and format): what every mid-level
// value carries and every operand requirement asks for.
#pragma once

#include <compare>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

struct TensorFormat {
  Precision precision;
  Layout layout;
  auto operator<=>(const TensorFormat&) const = default;
};
TAVIX_DESCRIBE(TensorFormat, precision, layout)

struct TensorType {
  graph::TensorShape shape;
  TensorFormat format;

  // Validates nothing.
  [[nodiscard]] static TensorType create(graph::TensorShape shape, Precision precision,
                                         Layout layout);

  auto operator<=>(const TensorType&) const = default;
};
TAVIX_DESCRIBE(TensorType, shape, format)

} // namespace tavix_codegen::mid
