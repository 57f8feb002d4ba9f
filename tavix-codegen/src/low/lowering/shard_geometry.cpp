// Canonical pieces of a tensor under its layout (the mid tile boxes with their axis numbers),
// rectangle intersection and the head-split source mapping.
#include "tavix_codegen/low/lowering/shard_geometry.hpp"

#include <algorithm>
#include <limits>

#include "low/lowering/errors.hpp"
#include "tavix_codegen/mid/shard_boxes.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::low {

namespace {

// Narrows an axis position to the 16-bit axis number a ShardExtent stores. A position that does
// not fit, such as 70000 against the u16 maximum of 65535, fails with id_overflow rather than
// wrapping.
[[nodiscard]] std::expected<std::uint16_t, LowLoweringError> axis_number(std::size_t axis) {
  const auto number = checked_cast<std::uint16_t>(axis);
  if (!number)
    return id_overflow();
  return *number;
}

} // namespace

// Pads the tensor's shape under its layout, then turns each box that mid::shard_boxes yields for
// that tiling into a piece on the same tile. Each box axis keeps its start, logical end and
// physical end and is numbered by its position. The call fails if padding the shape fails or if
// any axis position exceeds u16.
[[nodiscard]] std::expected<std::vector<ShardPiece>, LowLoweringError>
shard_extents(const mid::TensorType& tensor) {
  const mid::Layout& layout = tensor.format.layout;
  const graph::TensorShape padded = TAVIX_TRY(layout.padded_shape(tensor.shape));
  std::vector<ShardPiece> pieces;
  for (const mid::ShardBox& box : mid::shard_boxes(tensor.shape, padded, layout.tiling)) {
    ShardPiece piece{.tile = box.tile, .extents = {}};
    // Each box gets one extent per axis, so reserving its rank avoids regrowth while the axes are
    // appended.
    piece.extents.reserve(box.extents.size());
    for (std::size_t axis = 0; axis < box.extents.size(); ++axis) {
      const mid::BoxExtent& extent = box.extents[axis];
      piece.extents.push_back(ShardExtent{.axis = TAVIX_TRY(axis_number(axis)),
                                          .start = extent.start,
                                          .logical_end = extent.logical_end,
                                          .physical_end = extent.physical_end});
    }
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// Overlaps two boxes axis by axis on their logical ranges [start, logical_end) and keeps the left
// box's axis numbers. For example, [0,64) and [32,96) give [32,64). Padding is dropped: the
// physical end is set to the logical end. A rank mismatch, or any axis with no overlap, yields
// nullopt.
std::optional<std::vector<ShardExtent>> intersect_extents(std::span<const ShardExtent> left,
                                                          std::span<const ShardExtent> right) {
  if (left.size() != right.size())
    return std::nullopt;
  std::vector<ShardExtent> overlap;
  overlap.reserve(left.size());
  for (std::size_t axis = 0; axis < left.size(); ++axis) {
    const std::uint32_t start = std::max(left[axis].start, right[axis].start);
    const std::uint32_t end = std::min(left[axis].logical_end, right[axis].logical_end);
    // Half-open ranges that only touch, such as [0,32) and [32,64), share no element, so equality
    // also counts as empty.
    if (start >= end)
      return std::nullopt;
    overlap.push_back(ShardExtent{
        .axis = left[axis].axis, .start = start, .logical_end = end, .physical_end = end});
  }
  return overlap;
}

// Maps an output box over (stream, row, column) to its source box over (batch, row, column). The
// stream splits as batch = stream / heads and head = stream % heads, and the columns shift by head
// * head_width. For example, with 4 heads of width 32, stream 6 and columns [0,16) give batch 1,
// head 2, column_base 64 and source columns [64,80).
[[nodiscard]] std::expected<SplitHeadSource, LowLoweringError>
split_head_source_extents(std::span<const ShardExtent> output, std::uint32_t heads,
                          std::uint32_t head_width) {
  const LowLoweringError invalid = low_lowering_error::InvalidOperatorPlan{};
  // Only three-axis boxes are mapped, and heads must be nonzero because it divides the stream
  // index below.
  if (output.size() != 3 || heads == 0)
    return std::unexpected(invalid);
  const ShardExtent& streams = output[0];
  const ShardExtent& rows = output[1];
  const ShardExtent& columns = output[2];
  // The first check keeps the subtraction from wrapping. The box must then cover exactly one
  // stream, and its columns must lie within a single head.
  if (streams.logical_end < streams.start || streams.logical_end - streams.start != 1 ||
      columns.logical_end > head_width)
    return std::unexpected(invalid);
  const std::uint32_t batch = streams.start / heads;
  const std::uint32_t head = streams.start % heads;
  // An overflowing head offset or column bound fails with id_overflow. Since the stream's logical
  // end is start + 1 and fits u32, batch + 1 below cannot wrap.
  const auto column_base = tavix_platform::checked_mul(head, head_width);
  const auto first_column =
      column_base ? tavix_platform::checked_add(*column_base, columns.start) : std::nullopt;
  const auto end_column =
      column_base ? tavix_platform::checked_add(*column_base, columns.logical_end) : std::nullopt;
  if (!first_column || !end_column)
    return id_overflow();
  return SplitHeadSource{.extents = {ShardExtent{.axis = 0,
                                                 .start = batch,
                                                 .logical_end = batch + 1,
                                                 .physical_end = batch + 1},
                                     ShardExtent{.axis = 1,
                                                 .start = rows.start,
                                                 .logical_end = rows.logical_end,
                                                 .physical_end = rows.logical_end},
                                     ShardExtent{.axis = 2,
                                                 .start = *first_column,
                                                 .logical_end = *end_column,
                                                 .physical_end = *end_column}},
                         .column_base = *column_base};
}

} // namespace tavix_codegen::low
