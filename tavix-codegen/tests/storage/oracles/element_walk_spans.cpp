// `storage::view_byte_spans` and `storage::logical_view_byte_spans` with their element walk,
// frozen; the view check and the two shortcuts are the library's, which the walk never
// replaced.
#include "element_walk_spans.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/storage/element_mapping.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::storage::reference {

namespace {

using low::ShardExtent;
using tavix_platform::checked_add;
using tavix_platform::checked_mul;

// Every failed sum, product or narrowing in this file is reported as this same Overflow error,
// with nothing saying which step failed.
std::unexpected<StorageError> overflow() {
  return std::unexpected<StorageError>(storage_error::Overflow{});
}

// The width runs to `physical_end`, so padding past `logical_end` counts as elements. The
// invariant throws rather than letting the unsigned subtraction wrap: start 4, physical end 12
// gives 8.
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

// Merges only when the new span starts exactly where the last one ends. The end is summed in 64
// bits so that a span ending at 2^32 cannot wrap and match offset 0. For example, {0, 4} with
// offset 4 grows to {0, 8}, while offset 12 opens a new span.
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

// An empty width list gives 1 element and any zero width gives 0, so the walk then visits nothing.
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

// Visits the view's elements in its row-major order, shifting each by the view's start relative to
// the shard. Both callers run `validate_view` first, which the unsigned origin subtraction relies
// on. The first error from `physical_index` or from `visit` ends the walk.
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
    // Both the index and its byte offset must fit in u32. With F32 (4 bytes), index 2^30 gives
    // 2^32 and fails.
    const auto offset = element_index ? checked_mul(*element_index, size) : std::nullopt;
    if (!offset)
      return overflow();
    TAVIX_TRY(visit(*offset));
  }
  return {};
}

} // namespace

// Checked in this order: the whole-shard view as one span, then the block-major panel shortcut,
// and only then the element walk.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError>
element_walk_view_byte_spans(const low::LowShard& shard, const low::ShardView& view) {
  TAVIX_TRY(validate_view(shard, view));
  if (view.extents == shard.extents)
    return std::vector<ByteSpan>{
        ByteSpan{.offset = 0, .bytes = TAVIX_TRY(shard_storage_bytes(shard))}};
  if (auto panels = TAVIX_TRY(block_major_panel_spans(shard, view)))
    return std::move(*panels);

  const std::uint64_t elements = TAVIX_TRY(element_count(box_widths(view.extents)));
  const std::uint32_t size = element_bytes(shard);
  std::vector<std::uint32_t> offsets;
  // Reserves only when every offset could fit below 2^32 bytes, for example at most 2^31 elements
  // for F16. Larger counts fail in the walk, so they are not reserved.
  if (elements <= (std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1) / size)
    offsets.reserve(elements);
  TAVIX_TRY(walk_element_offsets(shard, view, elements,
                                 [&](std::uint32_t offset) -> std::expected<void, StorageError> {
                                   offsets.push_back(offset);
                                   return {};
                                 }));
  // Panel and block orders scatter view order across memory, and coalescing only joins offsets
  // that arrive adjacent and ascending.
  std::sort(offsets.begin(), offsets.end());
  std::vector<ByteSpan> spans;
  for (const std::uint32_t offset : offsets)
    TAVIX_TRY(append_coalesced(spans, offset, size));
  return spans;
}

// No shortcuts and no sort: a span grows only while consecutive view elements sit next to each
// other in memory, so a jump backwards starts a new span.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError>
element_walk_logical_view_byte_spans(const low::LowShard& shard, const low::ShardView& view) {
  TAVIX_TRY(validate_view(shard, view));
  const std::uint64_t elements = TAVIX_TRY(element_count(box_widths(view.extents)));
  const std::uint32_t size = element_bytes(shard);
  std::vector<ByteSpan> spans;
  TAVIX_TRY(walk_element_offsets(shard, view, elements, [&](std::uint32_t offset) {
    return append_coalesced(spans, offset, size);
  }));
  return spans;
}

} // namespace tavix_codegen::storage::reference
