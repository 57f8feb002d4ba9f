// Tensor types are built without validation; `Layout::padded_shape` validates them.
#include "tavix_codegen/mid/tensor_type.hpp"

#include <utility>

namespace tavix_codegen::mid {

TensorType TensorType::create(graph::TensorShape shape, Precision precision, Layout layout) {
  return TensorType{.shape = std::move(shape),
                    .format = TensorFormat{.precision = precision, .layout = std::move(layout)}};
}

} // namespace tavix_codegen::mid
