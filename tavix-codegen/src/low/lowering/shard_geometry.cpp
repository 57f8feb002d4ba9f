// Canonical pieces of a tensor under its layout, rectangle intersection and the head-split
// source mapping. The layout check runs first, so grains, block sizes, partitions and strides
// are nonzero below it.
#include "tavix_codegen/low/lowering/shard_geometry.hpp"

#include <algorithm>
#include <limits>

#include "low/lowering/errors.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::low {

namespace {

[[nodiscard]] std::expected<std::uint16_t, LowLoweringError> axis_number(std::size_t axis) {
  const auto number = checked_cast<std::uint16_t>(axis);
  if (!number)
    return id_overflow();
  return *number;
}

[[nodiscard]] std::expected<std::uint32_t, LowLoweringError> coordinate(std::uint64_t value) {
  const auto narrowed = checked_cast<std::uint32_t>(value);
  if (!narrowed)
    return id_overflow();
  return *narrowed;
}

// Balanced runs of whole grains of the flattened tensor, cut at row boundaries. The layout
// check guarantees a nonzero grain dividing the element count and at least one grain per tile.
[[nodiscard]] std::expected<std::vector<ShardPiece>, LowLoweringError>
linear_pieces(const graph::TensorShape& shape, std::uint16_t tile_count, std::uint32_t grain) {
  const std::uint64_t grains = shape.elements() / grain;
  const std::uint64_t tiles = tile_count;
  const std::size_t rank = shape.rank();
  const std::uint64_t width = shape.dimensions.back();
  const std::span<const std::uint32_t> leading = std::span(shape.dimensions).first(rank - 1);
  std::vector<std::uint32_t> row_coordinates(rank - 1);
  std::vector<ShardPiece> pieces;
  for (std::uint64_t tile = 0; tile < tiles; ++tile) {
    const auto [start_grain, tile_grains] = tavix_platform::balanced_share(grains, tiles, tile);
    const std::uint64_t start = start_grain * grain;
    const std::uint64_t end = start + tile_grains * grain;
    const std::uint64_t first_row = start / width;
    const std::uint64_t last_row = tavix_platform::div_ceil(end, width);
    for (std::uint64_t row = first_row; row < last_row; ++row) {
      const std::uint64_t column_start = row == first_row ? start % width : 0;
      const std::uint64_t column_end =
          row + 1 == last_row && end % width != 0 ? end % width : width;
      // The leading coordinates of the row, the last leading axis fastest.
      std::uint64_t remaining = row;
      for (std::size_t axis = rank - 1; axis-- > 0;) {
        row_coordinates[axis] = static_cast<std::uint32_t>(remaining % leading[axis]);
        remaining /= leading[axis];
      }
      ShardPiece piece{.tile = static_cast<std::uint16_t>(tile), .extents = {}};
      piece.extents.reserve(rank);
      for (std::size_t axis = 0; axis + 1 < rank; ++axis) {
        const std::uint32_t at = row_coordinates[axis];
        piece.extents.push_back(ShardExtent{.axis = TAVIX_TRY(axis_number(axis)),
                                            .start = at,
                                            .logical_end = at + 1,
                                            .physical_end = at + 1});
      }
      const std::uint32_t first_column = TAVIX_TRY(coordinate(column_start));
      const std::uint32_t end_column = TAVIX_TRY(coordinate(column_end));
      piece.extents.push_back(ShardExtent{.axis = TAVIX_TRY(axis_number(rank - 1)),
                                          .start = first_column,
                                          .logical_end = end_column,
                                          .physical_end = end_column});
      pieces.push_back(std::move(piece));
    }
  }
  return pieces;
}

struct ResolvedTiling {
  const mid::AxisTiling* tiling = nullptr;
  std::uint32_t stride = 0;
};

// One piece per tile of balanced whole blocks on every tiled axis; tiles that differ only in
// the replica part of their index get equal pieces.
[[nodiscard]] std::expected<std::vector<ShardPiece>, LowLoweringError>
axis_pieces(const mid::TensorType& tensor, const graph::TensorShape& padded) {
  const mid::TensorTiling& tiling = tensor.format.layout.tiling;
  const std::vector<std::uint32_t> strides = TAVIX_TRY(tiling.axis_strides());
  const std::size_t rank = tensor.shape.rank();
  // The first axis tiling of each axis.
  std::vector<ResolvedTiling> by_axis(rank);
  for (std::size_t index = 0; index < tiling.axes.size(); ++index) {
    const std::uint64_t axis = TAVIX_TRY(mid::tensor_axis::resolve(tiling.axes[index].axis, rank));
    if (by_axis[axis].tiling == nullptr)
      by_axis[axis] = ResolvedTiling{.tiling = &tiling.axes[index], .stride = strides[index]};
  }
  std::vector<ShardPiece> pieces;
  pieces.reserve(tiling.tile_count);
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    ShardPiece piece{.tile = static_cast<std::uint16_t>(tile), .extents = {}};
    piece.extents.reserve(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) {
      std::uint64_t start = 0;
      std::uint64_t physical_end = padded.dimensions[axis];
      if (const ResolvedTiling& resolved = by_axis[axis]; resolved.tiling != nullptr) {
        const std::uint64_t partitions = resolved.tiling->partitions;
        const std::uint64_t block_size = resolved.tiling->block_size;
        const std::uint64_t partition = (tile / resolved.stride) % partitions;
        const auto [start_blocks, piece_blocks] = tavix_platform::balanced_share(
            padded.dimensions[axis] / block_size, partitions, partition);
        start = start_blocks * block_size;
        physical_end = start + piece_blocks * block_size;
      }
      // Clipped to the unpadded shape; empty for a piece wholly in the padding.
      const std::uint64_t logical_end =
          std::max(std::min(physical_end, std::uint64_t{tensor.shape.dimensions[axis]}), start);
      piece.extents.push_back(ShardExtent{.axis = TAVIX_TRY(axis_number(axis)),
                                          .start = TAVIX_TRY(coordinate(start)),
                                          .logical_end = TAVIX_TRY(coordinate(logical_end)),
                                          .physical_end = TAVIX_TRY(coordinate(physical_end))});
    }
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

} // namespace

[[nodiscard]] std::expected<std::vector<ShardPiece>, LowLoweringError>
shard_extents(const mid::TensorType& tensor) {
  const mid::Layout& layout = tensor.format.layout;
  const graph::TensorShape padded = TAVIX_TRY(layout.padded_shape(tensor.shape));
  if (const std::optional<std::uint32_t> grain = layout.tiling.linear_grain())
    return linear_pieces(tensor.shape, layout.tiling.tile_count, *grain);
  return axis_pieces(tensor, padded);
}

std::optional<std::vector<ShardExtent>> intersect_extents(std::span<const ShardExtent> left,
                                                          std::span<const ShardExtent> right) {
  if (left.size() != right.size())
    return std::nullopt;
  std::vector<ShardExtent> overlap;
  overlap.reserve(left.size());
  for (std::size_t axis = 0; axis < left.size(); ++axis) {
    const std::uint32_t start = std::max(left[axis].start, right[axis].start);
    const std::uint32_t end = std::min(left[axis].logical_end, right[axis].logical_end);
    if (start >= end)
      return std::nullopt;
    overlap.push_back(ShardExtent{
        .axis = left[axis].axis, .start = start, .logical_end = end, .physical_end = end});
  }
  return overlap;
}

[[nodiscard]] std::expected<SplitHeadSource, LowLoweringError>
split_head_source_extents(std::span<const ShardExtent> output, std::uint32_t heads,
                          std::uint32_t head_width) {
  const LowLoweringError invalid = low_lowering_error::InvalidOperatorPlan{};
  if (output.size() != 3 || heads == 0)
    return std::unexpected(invalid);
  const ShardExtent& streams = output[0];
  const ShardExtent& rows = output[1];
  const ShardExtent& columns = output[2];
  if (streams.logical_end < streams.start || streams.logical_end - streams.start != 1 ||
      columns.logical_end > head_width)
    return std::unexpected(invalid);
  const std::uint32_t batch = streams.start / heads;
  const std::uint32_t head = streams.start % heads;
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
