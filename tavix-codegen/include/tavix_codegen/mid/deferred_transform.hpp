// The deferred head-split view: a transform a consumer may apply instead of materializing the
// split, and the mapping of one slice of the view back to ranges of its source.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

namespace deferred_transform {
// Views [batch, rows, columns] as [batch x parts, rows, columns / parts]: view stream s is part
// s mod parts of batch entry s div parts, so the parts of one batch entry are consecutive.
struct SplitLastAxisIntoLeading {
  std::uint32_t parts = 0;
  auto operator<=>(const SplitLastAxisIntoLeading&) const = default;
};
TAVIX_DESCRIBE(SplitLastAxisIntoLeading, parts)
} // namespace deferred_transform

using DeferredTransform = std::variant<deferred_transform::SplitLastAxisIntoLeading>;

// A half-open range of elements along one axis.
using ElementRange = std::pair<std::uint32_t, std::uint32_t>;

struct DeferredSliceMapping {
  // One range per source axis, in order.
  std::vector<ElementRange> source_ranges;
  // Per axis of the consumer's destination panel, the source axis it runs along.
  std::vector<std::uint64_t> destination_source_axes;
  bool operator==(const DeferredSliceMapping&) const = default;
};
TAVIX_DESCRIBE(DeferredSliceMapping, source_ranges, destination_source_axes)

namespace deferred_transform {
// The source region of a slice (one range per view axis) that covers exactly one stream; none
// when the shapes do not describe this transform, the slice is malformed or lies outside the
// view, or a u32 sum overflows.
[[nodiscard]] std::optional<DeferredSliceMapping> map_slice(const DeferredTransform& transform,
                                                            const graph::TensorShape& source_shape,
                                                            const graph::TensorShape& view_shape,
                                                            std::span<const ElementRange> slice);
} // namespace deferred_transform

} // namespace tavix_codegen::mid
