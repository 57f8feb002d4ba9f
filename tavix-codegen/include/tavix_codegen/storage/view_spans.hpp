// The bytes of a shard view: the contiguous spans of the shard's storage that hold the view's
// elements, padding included, in storage order or in the view's logical order, and the
// storage size of a shard. Local copies, placement, kernel operands and exchange transfers all
// address shard bytes through these spans.
//
// A view covers its physical box: per axis, physical end - start elements from its start.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "tavix_codegen/low/shard.hpp"
#include "tavix_codegen/storage/byte_span.hpp"
#include "tavix_codegen/storage/storage_error.hpp"

namespace tavix_codegen::storage {

// `WrongShard` when the view names another shard; `InvalidView` when its extents are not one
// per axis of the shard, in the shard's axis order, inside the shard's physical box, with
// start <= logical end <= physical end. A view may reach into the shard's padding.
[[nodiscard]] std::expected<void, StorageError> validate_view(const low::LowShard& shard,
                                                              const low::ShardView& view);

// The product of the shard's box widths times the element size; a rank-0 shard holds one
// element.
[[nodiscard]] std::expected<std::uint32_t, StorageError>
shard_storage_bytes(const low::LowShard& shard);

// The view's spans sorted by offset and coalesced. A view equal to its shard is one span
// without consulting the element order, even when the order does not suit the shard.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError>
view_byte_spans(const low::LowShard& shard, const low::ShardView& view);

// The view's spans in its row-major element order; neighbours join only when adjacent in
// storage. Covers the same bytes as `view_byte_spans`.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError>
logical_view_byte_spans(const low::LowShard& shard, const low::ShardView& view);

// The spans of a block-major view of one row block over whole output column blocks (the
// matrix-product streaming pattern), one run per leading matrix, without walking the elements;
// nothing when the view is not of that form. The view has passed `validate_view`.
[[nodiscard]] std::expected<std::optional<std::vector<ByteSpan>>, StorageError>
block_major_panel_spans(const low::LowShard& shard, const low::ShardView& view);

} // namespace tavix_codegen::storage
