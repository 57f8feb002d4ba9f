// The slice mapping of the deferred head split: the tile lowering asks which source region a
// slice of the view covers, to gather it without materializing the split.
#include "tavix_codegen/mid/deferred_transform.hpp"

#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::mid::deferred_transform {

namespace {

// The view is the source with its last axis cut into parts, stacked onto the leading axis: source
// [B, R, C] matches view [B*parts, R, C/parts]. For example, with parts 4, source [2, 8, 64] and
// view [8, 8, 16], the slice streams [5, 6), rows [0, 8), columns [2, 10) gives batch 1, part 1,
// column base 16 and source columns [18, 26).
std::optional<DeferredSliceMapping> map_split(const SplitLastAxisIntoLeading& split,
                                              const graph::TensorShape& source_shape,
                                              const graph::TensorShape& view_shape,
                                              std::span<const ElementRange> slice) {
  using tavix_platform::checked_add;
  using tavix_platform::checked_mul;
  // A zero parts count is rejected here, before it can be used as a divisor below.
  if (source_shape.rank() != 3 || view_shape.rank() != 3 || slice.size() != 3 || split.parts == 0)
    return std::nullopt;
  const std::uint32_t source_batch = source_shape.dimensions[0];
  const std::uint32_t source_rows = source_shape.dimensions[1];
  const std::uint32_t source_columns = source_shape.dimensions[2];
  const std::uint32_t view_streams = view_shape.dimensions[0];
  const std::uint32_t view_rows = view_shape.dimensions[1];
  const std::uint32_t view_columns = view_shape.dimensions[2];
  const auto [stream_start, stream_end] = slice[0];
  const auto [rows_start, rows_end] = slice[1];
  const auto [columns_start, columns_end] = slice[2];

  // The slice must cover exactly one stream. An overflowing add yields an empty optional, which
  // never equals stream_end.
  if (checked_add(stream_start, std::uint32_t{1}) != stream_end)
    return std::nullopt;
  // The two shapes must relate exactly as the split describes; any other pair has no mapping.
  if (checked_mul(source_batch, split.parts) != view_streams || view_rows != source_rows ||
      checked_mul(view_columns, split.parts) != source_columns)
    return std::nullopt;
  if (stream_end > view_streams || rows_end > view_rows || columns_end > view_columns)
    return std::nullopt;
  // A reversed range describes no elements to gather; an empty one still maps.
  if (rows_start > rows_end || columns_start > columns_end)
    return std::nullopt;

  const std::uint32_t batch = stream_start / split.parts;
  const std::uint32_t part = stream_start % split.parts;
  // Each offset is overflow-checked; a failed multiply or add gives no mapping instead of wrapped
  // column indices.
  const std::optional<std::uint32_t> column_base = checked_mul(part, view_columns);
  if (!column_base)
    return std::nullopt;
  const std::optional<std::uint32_t> source_columns_start =
      checked_add(*column_base, columns_start);
  const std::optional<std::uint32_t> source_columns_end = checked_add(*column_base, columns_end);
  if (!source_columns_start || !source_columns_end)
    return std::nullopt;
  // The batch range always spans a single source batch, and the row range passes through
  // unchanged.
  return DeferredSliceMapping{.source_ranges = {{batch, batch + 1},
                                                {rows_start, rows_end},
                                                {*source_columns_start, *source_columns_end}},
                              .destination_source_axes = {1, 2}};
}

} // namespace

// std::visit needs the lambda to accept every alternative, so adding another transform kind will
// not compile until it is handled here.
std::optional<DeferredSliceMapping> map_slice(const DeferredTransform& transform,
                                              const graph::TensorShape& source_shape,
                                              const graph::TensorShape& view_shape,
                                              std::span<const ElementRange> slice) {
  return std::visit(
      [&](const SplitLastAxisIntoLeading& split) {
        return map_split(split, source_shape, view_shape, slice);
      },
      transform);
}

} // namespace tavix_codegen::mid::deferred_transform
