// Byte spans of shard views: the view check, the two shortcuts (a view equal to its shard; a
// block-major view of whole row-block panels) and the walk, which maps every run of elements
// that lie next to each other in storage through `physical_index` once.
#include "tavix_codegen/storage/view_spans.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "tavix_codegen/storage/element_mapping.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::storage {

namespace {

using low::ShardExtent;
using tavix_platform::checked_add;
using tavix_platform::checked_mul;

// An output column block of a panel view is a whole number of the matrix unit's 16-column
// panels.
constexpr std::uint32_t PANEL_COLUMN_GRANULE = 16;

std::unexpected<StorageError> view_overflow() {
  return std::unexpected<StorageError>(storage_error::Overflow{});
}

std::uint32_t box_width(const ShardExtent& extent) {
  TAVIX_INVARIANT(extent.start <= extent.physical_end, "extent {} ends before it starts",
                  tavix_platform::render(extent));
  return extent.physical_end - extent.start;
}

std::vector<std::uint32_t> box_widths(std::span<const ShardExtent> extents) {
  std::vector<std::uint32_t> widths;
  widths.reserve(extents.size());
  for (const ShardExtent& extent : extents)
    widths.push_back(box_width(extent));
  return widths;
}

std::uint32_t element_bytes(const low::LowShard& shard) {
  return static_cast<std::uint32_t>(mid::precision::bytes(shard.tensor_type.format.precision));
}

// Appends [offset, offset + bytes), growing the last span instead when it ends exactly there.
[[nodiscard]] std::expected<void, StorageError>
append_coalesced(std::vector<ByteSpan>& spans, std::uint32_t offset, std::uint32_t bytes) {
  if (!spans.empty() && std::uint64_t{spans.back().offset} + spans.back().bytes == offset) {
    const auto grown = checked_add(spans.back().bytes, bytes);
    if (!grown)
      return view_overflow();
    spans.back().bytes = *grown;
    return {};
  }
  spans.push_back(ByteSpan{.offset = offset, .bytes = bytes});
  return {};
}

// The number of elements of the view's box.
[[nodiscard]] std::expected<std::uint64_t, StorageError>
element_count(std::span<const std::uint32_t> widths) {
  std::uint64_t elements = 1;
  for (const std::uint32_t width : widths) {
    const auto product = checked_mul(elements, std::uint64_t{width});
    if (!product)
      return view_overflow();
    elements = *product;
  }
  return elements;
}

// The axis along which neighbouring elements of the view lie next to each other in storage,
// in groups aligned to `period` elements of the shard coordinate (0: the whole width). Every
// order maps one such group to consecutive indices, whatever the shard's dimensions.
struct RunAxis {
  std::size_t axis = 0;
  std::uint32_t period = 0;
};

// The last axis when the runs must follow the view's row-major order; with `any_axis` the axis
// with the longer runs, for spans that are sorted afterwards. The shard's order suits its rank:
// the view's first element has been mapped.
RunAxis run_axis(const low::LowShard& shard, bool any_axis) {
  const mid::ElementOrder& order = shard.tensor_type.format.layout.order;
  const std::size_t rank = shard.extents.size();
  if (std::holds_alternative<mid::element_order::RowMajor>(order))
    return RunAxis{.axis = rank - 1, .period = 0};
  const std::uint32_t micro = panel_micro_dimension(shard.tensor_type.format.precision);
  const RunAxis columns{.axis = rank - 1, .period = micro};
  const RunAxis single{.axis = rank - 1, .period = 1};
  if (const auto* panel = std::get_if<mid::element_order::Panel>(&order)) {
    switch (panel->order) {
    case mid::PanelOrder::Left:
    case mid::PanelOrder::TransposedRight:
      return columns;
    case mid::PanelOrder::Output:
      // Column pairs: the panel stores its pairs interleaved.
      return RunAxis{.axis = rank - 1, .period = 2};
    case mid::PanelOrder::TransposedLeft:
      return any_axis ? RunAxis{.axis = rank - 2, .period = micro} : single;
    case mid::PanelOrder::TransposedOutput:
      return any_axis ? RunAxis{.axis = rank - 2, .period = 2} : single;
    }
    TAVIX_UNREACHABLE("unknown panel order {}", static_cast<int>(panel->order));
  }
  const auto& block_major = std::get<mid::element_order::BlockMajor>(order);
  if (std::holds_alternative<mid::block_major_order::TransposedMatrix>(block_major.order))
    return columns;
  return any_axis ? RunAxis{.axis = rank - 2, .period = micro} : single;
}

// The byte offset of the element at the shard coordinates.
[[nodiscard]] std::expected<std::uint32_t, StorageError>
element_offset(const low::LowShard& shard, std::span<const std::uint32_t> shard_widths,
               std::span<const std::uint32_t> coordinates, std::uint32_t size) {
  const std::uint64_t index = TAVIX_TRY(physical_index(shard, shard_widths, coordinates));
  const auto element_index = tavix_platform::checked_cast<std::uint32_t>(index);
  const auto offset = element_index ? checked_mul(*element_index, size) : std::nullopt;
  if (!offset)
    return view_overflow();
  return *offset;
}

// Hands `visit` (offset, bytes) of every run of neighbouring elements along the run axis, a
// run mapped through `physical_index` once; in the view's row-major order unless `any_axis`.
// The view holds at least one element.
//
// Errors come as mapping every element in view order would give them: the first element's own
// error, which every order's dimension checks raise at once; past it, the only errors left are
// offsets beyond u32, `Overflow` wherever they arise. A run fails exactly when its last element
// does, as the index terms of a run grow with it.
template <typename Visit>
[[nodiscard]] std::expected<void, StorageError>
walk_runs(const low::LowShard& shard, const low::ShardView& view, bool any_axis, Visit&& visit) {
  const std::vector<std::uint32_t> shard_widths = box_widths(shard.extents);
  const std::uint32_t size = element_bytes(shard);
  const std::size_t rank = view.extents.size();
  std::vector<std::uint32_t> coordinates(rank);
  std::vector<std::uint32_t> limits(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    coordinates[axis] = view.extents[axis].start - shard.extents[axis].start;
    limits[axis] = coordinates[axis] + box_width(view.extents[axis]);
  }
  const std::uint32_t first = TAVIX_TRY(element_offset(shard, shard_widths, coordinates, size));
  if (rank == 0)
    return visit(first, size);

  const auto [axis, period] = run_axis(shard, any_axis);
  const std::uint32_t run_start = coordinates[axis];
  for (;;) {
    for (std::uint32_t position = run_start; position < limits[axis];) {
      std::uint32_t length = limits[axis] - position;
      if (period != 0)
        length = std::min(length, period - position % period);
      coordinates[axis] = position;
      const std::uint32_t offset =
          TAVIX_TRY(element_offset(shard, shard_widths, coordinates, size));
      const std::uint64_t bytes = std::uint64_t{length} * size;
      if (std::uint64_t{offset} + bytes - size > std::numeric_limits<std::uint32_t>::max() ||
          bytes > std::numeric_limits<std::uint32_t>::max())
        return view_overflow();
      TAVIX_TRY(visit(offset, static_cast<std::uint32_t>(bytes)));
      position += length;
    }
    coordinates[axis] = run_start;
    // The next position of the other axes, the last one fastest.
    std::size_t next = rank;
    while (true) {
      if (next == 0)
        return {};
      --next;
      if (next == axis)
        continue;
      if (++coordinates[next] < limits[next])
        break;
      coordinates[next] = view.extents[next].start - shard.extents[next].start;
    }
  }
}

} // namespace

[[nodiscard]] std::expected<void, StorageError> validate_view(const low::LowShard& shard,
                                                              const low::ShardView& view) {
  if (view.shard != shard.id)
    return std::unexpected(storage_error::WrongShard{});
  if (view.extents.size() != shard.extents.size())
    return std::unexpected(storage_error::InvalidView{});
  for (std::size_t axis = 0; axis < view.extents.size(); ++axis) {
    const ShardExtent& inner = view.extents[axis];
    const ShardExtent& outer = shard.extents[axis];
    if (inner.axis != outer.axis || inner.start < outer.start || inner.start > inner.logical_end ||
        inner.logical_end > inner.physical_end || inner.physical_end > outer.physical_end)
      return std::unexpected(storage_error::InvalidView{});
  }
  return {};
}

[[nodiscard]] std::expected<std::uint32_t, StorageError>
shard_storage_bytes(const low::LowShard& shard) {
  const std::uint64_t elements = TAVIX_TRY(element_count(box_widths(shard.extents)));
  const auto bytes = checked_mul(elements, std::uint64_t{element_bytes(shard)});
  const auto narrowed = bytes ? tavix_platform::checked_cast<std::uint32_t>(*bytes) : std::nullopt;
  if (!narrowed)
    return view_overflow();
  return *narrowed;
}

[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError>
view_byte_spans(const low::LowShard& shard, const low::ShardView& view) {
  TAVIX_TRY(validate_view(shard, view));
  if (view.extents == shard.extents)
    return std::vector<ByteSpan>{
        ByteSpan{.offset = 0, .bytes = TAVIX_TRY(shard_storage_bytes(shard))}};
  if (auto panels = TAVIX_TRY(block_major_panel_spans(shard, view)))
    return std::move(*panels);

  const std::uint64_t elements = TAVIX_TRY(element_count(box_widths(view.extents)));
  std::vector<ByteSpan> spans;
  if (elements == 0)
    return spans;
  std::vector<ByteSpan> runs;
  TAVIX_TRY(walk_runs(
      shard, view, true,
      [&](std::uint32_t offset, std::uint32_t bytes) -> std::expected<void, StorageError> {
        runs.push_back(ByteSpan{.offset = offset, .bytes = bytes});
        return {};
      }));
  // Runs never overlap, as the mapping is a bijection.
  const auto by_offset = [](const ByteSpan& left, const ByteSpan& right) {
    return left.offset < right.offset;
  };
  if (!std::is_sorted(runs.begin(), runs.end(), by_offset))
    std::sort(runs.begin(), runs.end(), by_offset);
  for (const ByteSpan& run : runs)
    TAVIX_TRY(append_coalesced(spans, run.offset, run.bytes));
  return spans;
}

[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError>
logical_view_byte_spans(const low::LowShard& shard, const low::ShardView& view) {
  TAVIX_TRY(validate_view(shard, view));
  const std::uint64_t elements = TAVIX_TRY(element_count(box_widths(view.extents)));
  std::vector<ByteSpan> spans;
  if (elements == 0)
    return spans;
  TAVIX_TRY(walk_runs(shard, view, false, [&](std::uint32_t offset, std::uint32_t bytes) {
    return append_coalesced(spans, offset, bytes);
  }));
  return spans;
}

[[nodiscard]] std::expected<std::optional<std::vector<ByteSpan>>, StorageError>
block_major_panel_spans(const low::LowShard& shard, const low::ShardView& view) {
  const std::size_t rank = shard.extents.size();
  if (rank < 2)
    return std::nullopt;
  const auto* block_major =
      std::get_if<mid::element_order::BlockMajor>(&shard.tensor_type.format.layout.order);
  if (block_major == nullptr)
    return std::nullopt;
  TAVIX_INVARIANT(view.extents.size() == rank, "panel view of {} extents on a shard of rank {}",
                  view.extents.size(), rank);

  // The inner axis is the one the order's row block cuts; the column axis is named as the
  // layout's tiling names it.
  std::size_t inner_axis = rank - 2;
  std::size_t column_axis = rank - 1;
  mid::TensorAxis column_name = mid::tensor_axis::FromEnd{1};
  std::uint32_t inner_block = 0;
  std::uint32_t column_block = 0;
  if (const auto* matrix = std::get_if<mid::block_major_order::Matrix>(&block_major->order)) {
    inner_block = matrix->row_block;
    column_block = matrix->column_block;
  } else {
    const auto& transposed = std::get<mid::block_major_order::TransposedMatrix>(block_major->order);
    inner_axis = rank - 1;
    column_axis = rank - 2;
    column_name = mid::tensor_axis::FromEnd{2};
    inner_block = transposed.row_block;
    column_block = transposed.column_block;
  }
  // Zero blocks cut no panels, and an order block that does not divide the output column
  // block would cut through the run: the walk decides those views (and reports the
  // zero block).
  if (inner_block == 0 || column_block == 0)
    return std::nullopt;
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) {
    if (view.extents[axis] != shard.extents[axis])
      return std::nullopt;
  }
  const auto& tilings = shard.tensor_type.format.layout.tiling.axes;
  const auto tiling =
      std::find_if(tilings.begin(), tilings.end(),
                   [&](const mid::AxisTiling& axis) { return axis.axis == column_name; });
  if (tiling == tilings.end() || tiling->block_size == 0 ||
      tiling->block_size % PANEL_COLUMN_GRANULE != 0)
    return std::nullopt;
  const std::uint32_t output_column_block = tiling->block_size;
  if (output_column_block % column_block != 0)
    return std::nullopt;

  const std::uint32_t rows = box_width(shard.extents[inner_axis]);
  const std::uint32_t columns = box_width(shard.extents[column_axis]);
  const std::uint32_t inner_start =
      view.extents[inner_axis].start - shard.extents[inner_axis].start;
  const std::uint32_t column_start =
      view.extents[column_axis].start - shard.extents[column_axis].start;
  const std::uint32_t inner_width = box_width(view.extents[inner_axis]);
  const std::uint32_t column_width = box_width(view.extents[column_axis]);
  if (rows % inner_block != 0 || columns % output_column_block != 0 || inner_width != inner_block ||
      column_width % output_column_block != 0 || inner_start % inner_block != 0 ||
      column_start % output_column_block != 0)
    return std::nullopt;

  const std::uint32_t size = element_bytes(shard);
  const auto product = [](std::initializer_list<std::uint32_t> factors)
      -> std::expected<std::uint32_t, StorageError> {
    std::uint32_t result = 1;
    for (const std::uint32_t factor : factors) {
      const auto next = checked_mul(result, factor);
      if (!next)
        return view_overflow();
      result = *next;
    }
    return result;
  };
  const std::uint32_t panels_above =
      TAVIX_TRY(product({inner_start / inner_block, columns / output_column_block}));
  const auto panel = checked_add(panels_above, column_start / output_column_block);
  if (!panel)
    return view_overflow();
  const std::uint32_t panel_bytes = TAVIX_TRY(product({inner_block, output_column_block, size}));
  const std::uint32_t bytes = TAVIX_TRY(product({inner_block, column_width, size}));
  const std::uint32_t matrix_bytes = TAVIX_TRY(product({rows, columns, size}));
  std::uint32_t matrices = 1;
  for (std::size_t axis = 0; axis + 2 < rank; ++axis)
    matrices = TAVIX_TRY(product({matrices, box_width(shard.extents[axis])}));
  const std::uint32_t panel_offset = TAVIX_TRY(product({*panel, panel_bytes}));

  std::vector<ByteSpan> spans;
  for (std::uint32_t matrix = 0; matrix < matrices; ++matrix) {
    const std::uint32_t matrix_offset = TAVIX_TRY(product({matrix, matrix_bytes}));
    const auto start = checked_add(matrix_offset, panel_offset);
    if (!start)
      return view_overflow();
    TAVIX_TRY(append_coalesced(spans, *start, bytes));
  }
  return spans;
}

} // namespace tavix_codegen::storage
