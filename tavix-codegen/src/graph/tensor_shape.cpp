// Element counts and hashing of tensor shapes.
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

std::size_t std::hash<tavix_codegen::graph::TensorShape>::operator()(
    const tavix_codegen::graph::TensorShape& shape) const noexcept {
  // FNV-1a over the rank and the dimensions; any hash consistent with equality serves.
  std::uint64_t hash = 0xCBF29CE484222325ull;
  const auto mix = [&hash](std::uint64_t word) {
    hash ^= word;
    hash *= 0x100000001B3ull;
  };
  mix(shape.dimensions.size());
  for (const std::uint32_t dimension : shape.dimensions)
    mix(dimension);
  return static_cast<std::size_t>(hash);
}
