// Mirrors `storage::view_byte_spans` and `storage::logical_view_byte_spans` as they were when every
// element of a view was mapped through `physical_index` on its own, kept as the oracle that the
// run-by-run walk must match span for span and error for error. Frozen: a deliberate change of
// the spans' behaviour updates this copy in the same commit.
#pragma once

#include <expected>
#include <vector>

#include "tavix_codegen/low/shard.hpp"
#include "tavix_codegen/storage/byte_span.hpp"
#include "tavix_codegen/storage/storage_error.hpp"

namespace tavix_codegen::storage::reference {

// Sorted by offset and coalesced.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError>
element_walk_view_byte_spans(const low::LowShard& shard, const low::ShardView& view);

// In the view's row-major element order.
[[nodiscard]] std::expected<std::vector<ByteSpan>, StorageError>
element_walk_logical_view_byte_spans(const low::LowShard& shard, const low::ShardView& view);

} // namespace tavix_codegen::storage::reference
