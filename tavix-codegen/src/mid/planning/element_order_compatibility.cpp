// The reduction of an element order to its block-size-free kind.
#include "tavix_codegen/mid/planning/element_order_compatibility.hpp"

namespace tavix_codegen::mid {

// RowMajor and Panel, with its inner order, keep their kind. Any other order is read as BlockMajor
// and reduced to matrix or transposed matrix, dropping its block sizes. std::get throws
// bad_variant_access if the order is none of the three.
ElementOrderCompatibility element_order_compatibility(const ElementOrder& order) {
  if (std::holds_alternative<element_order::RowMajor>(order))
    return order_compatibility::RowMajor{};
  if (const auto* panel = std::get_if<element_order::Panel>(&order))
    return order_compatibility::Panel{panel->order};
  const auto& block_major = std::get<element_order::BlockMajor>(order);
  if (std::holds_alternative<block_major_order::Matrix>(block_major.order))
    return order_compatibility::BlockMajorMatrix{};
  return order_compatibility::BlockMajorTransposedMatrix{};
}

} // namespace tavix_codegen::mid
