// Element counts of tensor shapes.
#include "tavix_codegen/graph/tensor_shape.hpp"

#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::graph {

std::uint64_t TensorShape::elements() const {
  std::uint64_t product = 1;
  for (const std::uint32_t dimension : dimensions)
    product = tavix_platform::saturating_mul(product, std::uint64_t{dimension});
  return product;
}

} // namespace tavix_codegen::graph
