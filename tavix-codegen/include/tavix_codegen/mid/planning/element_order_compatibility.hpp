// The kind of an element order without its block sizes: what a format means to its
// neighbours when candidates are grouped into compatibility classes and beams are pruned.
#pragma once

#include <compare>
#include <variant>

#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

// The alternatives live in `order_compatibility`: the union's own name is taken by the function
// that computes it.
namespace order_compatibility {
struct RowMajor {
  auto operator<=>(const RowMajor&) const = default;
};
TAVIX_DESCRIBE(RowMajor)

struct BlockMajorMatrix {
  auto operator<=>(const BlockMajorMatrix&) const = default;
};
TAVIX_DESCRIBE(BlockMajorMatrix)

struct BlockMajorTransposedMatrix {
  auto operator<=>(const BlockMajorTransposedMatrix&) const = default;
};
TAVIX_DESCRIBE(BlockMajorTransposedMatrix)

struct Panel {
  PanelOrder order = PanelOrder::Left;
  auto operator<=>(const Panel&) const = default;
};
TAVIX_DESCRIBE(Panel, order)
} // namespace order_compatibility

// Totally ordered in declared order, two panels by their panel order.
using ElementOrderCompatibility =
    std::variant<order_compatibility::RowMajor, order_compatibility::BlockMajorMatrix,
                 order_compatibility::BlockMajorTransposedMatrix, order_compatibility::Panel>;

[[nodiscard]] ElementOrderCompatibility element_order_compatibility(const ElementOrder& order);

} // namespace tavix_codegen::mid
