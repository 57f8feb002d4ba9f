// Fixtures of the storage tests: shards of any order, precision, extents and tiling, and a
// plain reference walk that maps every element of a view through `physical_index`, so that
// the span operations (and their shortcuts) can be held against it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tavix_codegen/low/shard.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/storage/element_mapping.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::storage::testing {

inline const mid::Precision F8 = mid::precision::F8E4M3{};
inline const mid::Precision F16 = mid::precision::F16{};
inline const mid::Precision F32 = mid::precision::F32{};

inline mid::ElementOrder panel(mid::PanelOrder role) {
  return mid::element_order::Panel{role};
}

inline mid::ElementOrder matrix(std::uint16_t row_block, std::uint16_t column_block) {
  return mid::element_order::BlockMajor{
      mid::block_major_order::Matrix{.row_block = row_block, .column_block = column_block}};
}

inline mid::ElementOrder transposed_matrix(std::uint16_t row_block, std::uint16_t column_block) {
  return mid::element_order::BlockMajor{mid::block_major_order::TransposedMatrix{
      .row_block = row_block, .column_block = column_block}};
}

// [start, end) without padding on axis `axis`.
inline low::ShardExtent extent(std::uint16_t axis, std::uint32_t start, std::uint32_t end) {
  return low::ShardExtent{.axis = axis, .start = start, .logical_end = end, .physical_end = end};
}

// Extents [0, width) on every axis.
inline std::vector<low::ShardExtent> box(const std::vector<std::uint32_t>& widths) {
  std::vector<low::ShardExtent> extents;
  for (std::size_t axis = 0; axis < widths.size(); ++axis)
    extents.push_back(extent(static_cast<std::uint16_t>(axis), 0, widths[axis]));
  return extents;
}

// Shard 7 on tile 0. Only the order, precision, extents and tiling matter to the mapping; the
// shape is the extents' physical ends.
inline low::LowShard make_shard(mid::ElementOrder order, mid::Precision precision,
                                std::vector<low::ShardExtent> extents,
                                mid::TensorTiling tiling = mid::TensorTiling::replicated(1)) {
  std::vector<std::uint32_t> dimensions;
  for (const low::ShardExtent& each : extents)
    dimensions.push_back(each.physical_end);
  return low::LowShard{.id = low::LowShardId::from_index(7),
                       .tile = 0,
                       .tensor_type = mid::TensorType::create(
                           graph::TensorShape(dimensions), precision,
                           mid::Layout{.order = std::move(order),
                                       .tiling = std::move(tiling),
                                       .memory_class = mid::MemoryClass::Tavix21Standard}),
                       .extents = std::move(extents),
                       .definition = low::shard_definition::Staging{}};
}

inline low::ShardView view_of(const low::LowShard& shard, std::vector<low::ShardExtent> extents) {
  return low::ShardView{.shard = shard.id, .extents = std::move(extents)};
}

inline std::vector<std::uint32_t> widths_of(const std::vector<low::ShardExtent>& extents) {
  std::vector<std::uint32_t> widths;
  for (const low::ShardExtent& each : extents)
    widths.push_back(each.physical_end - each.start);
  return widths;
}

// The byte offset of every element of the view in row-major view order, by an odometer over
// the view's box; the first mapping error is returned.
[[nodiscard]] inline std::expected<std::vector<std::uint32_t>, StorageError>
reference_offsets(const low::LowShard& shard, const low::ShardView& view) {
  const std::vector<std::uint32_t> shard_widths = widths_of(shard.extents);
  const std::vector<std::uint32_t> view_widths = widths_of(view.extents);
  const auto size =
      static_cast<std::uint32_t>(mid::precision::bytes(shard.tensor_type.format.precision));
  std::vector<std::uint32_t> offsets;
  if (std::find(view_widths.begin(), view_widths.end(), 0u) != view_widths.end())
    return offsets;
  std::vector<std::uint32_t> counter(view_widths.size(), 0);
  std::vector<std::uint32_t> coordinates(view_widths.size(), 0);
  for (;;) {
    for (std::size_t axis = 0; axis < counter.size(); ++axis)
      coordinates[axis] = view.extents[axis].start - shard.extents[axis].start + counter[axis];
    const auto index = physical_index(shard, shard_widths, coordinates);
    if (!index)
      return std::unexpected(index.error());
    offsets.push_back(static_cast<std::uint32_t>(*index * size));
    std::size_t axis = counter.size();
    while (axis > 0 && ++counter[axis - 1] == view_widths[axis - 1])
      counter[--axis] = 0;
    if (axis == 0)
      return offsets;
  }
}

// Sorted, coalesced spans of the reference offsets.
[[nodiscard]] inline std::expected<std::vector<ByteSpan>, StorageError>
reference_spans(const low::LowShard& shard, const low::ShardView& view) {
  auto offsets = reference_offsets(shard, view);
  if (!offsets)
    return std::unexpected(offsets.error());
  std::sort(offsets->begin(), offsets->end());
  const auto size =
      static_cast<std::uint32_t>(mid::precision::bytes(shard.tensor_type.format.precision));
  std::vector<ByteSpan> spans;
  for (const std::uint32_t offset : *offsets) {
    if (!spans.empty() && spans.back().offset + spans.back().bytes == offset)
      spans.back().bytes += size;
    else
      spans.push_back(ByteSpan{.offset = offset, .bytes = size});
  }
  return spans;
}

// Every byte offset the spans hold, in span order.
inline std::vector<std::uint32_t> bytes_of(const std::vector<ByteSpan>& spans) {
  std::vector<std::uint32_t> bytes;
  for (const ByteSpan& span : spans) {
    for (std::uint32_t offset = span.offset; offset < span.offset + span.bytes; ++offset)
      bytes.push_back(offset);
  }
  return bytes;
}

// The rendering of a result: its value or its error.
template <typename T> std::string outcome(const std::expected<T, StorageError>& result) {
  if (!result)
    return "error " + tavix_platform::render(result.error());
  if constexpr (std::is_void_v<T>)
    return "ok";
  else
    return tavix_platform::render(*result);
}

} // namespace tavix_codegen::storage::testing
