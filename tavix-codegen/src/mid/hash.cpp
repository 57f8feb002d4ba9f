// Hashes of the vocabulary types that key the rearrangement-cost cache. Any hash consistent
// with equality serves; the cache is only looked up, never iterated.
#include <variant>

#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/mid/tiling.hpp"

namespace {

// Mixes one more word into a running hash (the 64-bit golden-ratio combine).
std::size_t combine(std::size_t seed, std::size_t word) {
  // The shifts spread the seed's bits, so the order matters: combining a and then b generally
  // differs from combining b and then a.
  return seed ^ (word + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

// This goes through std::hash, including the specializations below, so composite types hash their
// members recursively.
template <typename T> std::size_t hash_of(const T& value) {
  return std::hash<T>{}(value);
}

} // namespace

namespace mid = tavix_codegen::mid;

std::size_t
std::hash<mid::precision::F8E4M3>::operator()(const mid::precision::F8E4M3& value) const noexcept {
  // Only the scale exponent is hashed. F16 and F32 ignore their argument and return 0, so they
  // collide with each other; the cache's equality check tells them apart.
  return hash_of(value.scale_exponent);
}
std::size_t std::hash<mid::precision::F16>::operator()(const mid::precision::F16&) const noexcept {
  return 0;
}
std::size_t std::hash<mid::precision::F32>::operator()(const mid::precision::F32&) const noexcept {
  return 0;
}

// FromStart and FromEnd with the same index hash alike; only the index is read.
std::size_t std::hash<mid::tensor_axis::FromStart>::operator()(
    const mid::tensor_axis::FromStart& value) const noexcept {
  return hash_of(value.index);
}
std::size_t std::hash<mid::tensor_axis::FromEnd>::operator()(
    const mid::tensor_axis::FromEnd& value) const noexcept {
  return hash_of(value.index);
}
std::size_t
std::hash<mid::tensor_axis::Linear>::operator()(const mid::tensor_axis::Linear&) const noexcept {
  return 0;
}

// The six fields are folded in a fixed order; two tilings that differ only by swapping two fields'
// values still hash apart in most cases.
std::size_t std::hash<mid::AxisTiling>::operator()(const mid::AxisTiling& value) const noexcept {
  std::size_t seed = hash_of(value.axis);
  seed = combine(seed, hash_of(value.partitions));
  seed = combine(seed, hash_of(value.block_size));
  seed = combine(seed, hash_of(value.padding_multiple));
  seed = combine(seed, hash_of(value.padding));
  return combine(seed, hash_of(value.tile_stride));
}

std::size_t
std::hash<mid::TensorTiling>::operator()(const mid::TensorTiling& value) const noexcept {
  // The axis count is mixed in before the axes themselves, so lists of different lengths start
  // from different seeds.
  std::size_t seed = combine(hash_of(value.tile_count), hash_of(value.replicas));
  seed = combine(seed, value.axes.size());
  for (const mid::AxisTiling& axis : value.axes)
    seed = combine(seed, hash_of(axis));
  return seed;
}

// A Matrix and a TransposedMatrix with the same blocks hash alike.
std::size_t std::hash<mid::block_major_order::Matrix>::operator()(
    const mid::block_major_order::Matrix& value) const noexcept {
  return combine(hash_of(value.row_block), hash_of(value.column_block));
}
std::size_t std::hash<mid::block_major_order::TransposedMatrix>::operator()(
    const mid::block_major_order::TransposedMatrix& value) const noexcept {
  return combine(hash_of(value.row_block), hash_of(value.column_block));
}

std::size_t std::hash<mid::element_order::RowMajor>::operator()(
    const mid::element_order::RowMajor&) const noexcept {
  return 0;
}
std::size_t std::hash<mid::element_order::BlockMajor>::operator()(
    const mid::element_order::BlockMajor& value) const noexcept {
  return hash_of(value.order);
}
std::size_t std::hash<mid::element_order::Panel>::operator()(
    const mid::element_order::Panel& value) const noexcept {
  return hash_of(value.order);
}

// The element order, the tiling and the memory class all enter, so layouts that differ only in
// memory class hash apart in most cases.
std::size_t std::hash<mid::Layout>::operator()(const mid::Layout& value) const noexcept {
  std::size_t seed = combine(hash_of(value.order), hash_of(value.tiling));
  return combine(seed, hash_of(value.memory_class));
}
