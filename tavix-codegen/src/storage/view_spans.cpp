// Byte spans of shard views: the view check, the two shortcuts (a view equal to its shard; a
// block-major view of whole row-block panels) and the element walk, which maps every element
// of the view through `physical_index`.
#include "tavix_codegen/storage/view_spans.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "tavix_codegen/storage/element_mapping.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::storage {

namespace {

using low::ShardExtent;
using tavix_platform::checked_add;
using tavix_platform::checked_mul;

// An output column block of a panel view is a whole number of the matrix unit's 16-column
// panels.
constexpr std::uint32_t PANEL_COLUMN_GRANULE = 16;

std::unexpected<StorageError> overflow() {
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
      return overflow();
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
      return overflow();
    elements = *product;
  }
  return elements;
}

// Hands `visit` the byte offset of every element of the view, in the view's row-major order;
// the first error of the mapping, the offset arithmetic or `visit` ends the walk.
template <typename Visit>
[[nodiscard]] std::expected<void, StorageError>
walk_element_offsets(const low::LowShard& shard, const low::ShardView& view, std::uint64_t elements,
                     Visit&& visit) {
  const std::vector<std::uint32_t> shard_widths = box_widths(shard.extents);
  const std::vector<std::uint32_t> view_widths = box_widths(view.extents);
  const std::uint32_t size = element_bytes(shard);
  const std::size_t rank = view.extents.size();
  std::vector<std::uint32_t> origin(rank);
  for (std::size_t axis = 0; axis < rank; ++axis)
    origin[axis] = view.extents[axis].start - shard.extents[axis].start;
  std::vector<std::uint32_t> view_coordinates(rank);
  std::vector<std::uint32_t> shard_coordinates(rank);
  for (std::uint64_t element = 0; element < elements; ++element) {
    decode_row_major(view_widths, element, view_coordinates);
    for (std::size_t axis = 0; axis < rank; ++axis)
      shard_coordinates[axis] = origin[axis] + view_coordinates[axis];
    const std::uint64_t index = TAVIX_TRY(physical_index(shard, shard_widths, shard_coordinates));
    const auto element_index = tavix_platform::checked_cast<std::uint32_t>(index);
    const auto offset = element_index ? checked_mul(*element_index, size) : std::nullopt;
    if (!offset)
      return overflow();
    TAVIX_TRY(visit(*offset));
  }
  return {};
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
    return overflow();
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
  const std::uint32_t size = element_bytes(shard);
  std::vector<std::uint32_t> offsets;
  // More elements than distinct u32 offsets cannot all map: the walk fails before the list
  // would outgrow that.
  if (elements <= (std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1) / size)
    offsets.reserve(elements);
  TAVIX_TRY(walk_element_offsets(shard, view, elements,
                                 [&](std::uint32_t offset) -> std::expected<void, StorageError> {
                                   offsets.push_back(offset);
                                   return {};
                                 }));
  std::sort(offsets.begin(), offsets.end());
  std::vector<ByteSpan> spans;
  for (const std::uint32_t offset : offsets)
    TAVIX_TRY(append_coalesced(spans, offset, size));
  return spans;
}

[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError>
logical_view_byte_spans(const low::LowShard& shard, const low::ShardView& view) {
  TAVIX_TRY(validate_view(shard, view));
  const std::uint64_t elements = TAVIX_TRY(element_count(box_widths(view.extents)));
  const std::uint32_t size = element_bytes(shard);
  std::vector<ByteSpan> spans;
  TAVIX_TRY(walk_element_offsets(shard, view, elements, [&](std::uint32_t offset) {
    return append_coalesced(spans, offset, size);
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
  // block would cut through the run: the element walk decides those views (and reports the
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
        return overflow();
      result = *next;
    }
    return result;
  };
  const std::uint32_t panels_above =
      TAVIX_TRY(product({inner_start / inner_block, columns / output_column_block}));
  const auto panel = checked_add(panels_above, column_start / output_column_block);
  if (!panel)
    return overflow();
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
      return overflow();
    TAVIX_TRY(append_coalesced(spans, *start, bytes));
  }
  return spans;
}

} // namespace tavix_codegen::storage
