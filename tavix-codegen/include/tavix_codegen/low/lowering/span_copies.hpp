// Tile-local byte copies between two views of equal size: both views become byte streams
// (their spans in storage order or in logical element order), the streams are paired position
// by position, and runs of equal, equally spaced row copies coalesce into one contiguous or
// strided copy. Conversions, head splits and the operator lowerings collect their same-tile
// moves here before registering them as local copies.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/low/local_copy.hpp"
#include "tavix_codegen/low/lowering/lowering_error.hpp"
#include "tavix_codegen/low/shard.hpp"
#include "tavix_codegen/storage/byte_span.hpp"

namespace tavix_codegen::low {

// Copies with the tile each runs on, in the order they are to run.
using TileLocalCopies = std::vector<std::pair<std::uint16_t, LocalCopy>>;

// Which way the copies of a compact buffer go.
enum class CompactCopy : std::uint8_t { IntoCompact, OutOfCompact };

// A coalesced run of row copies stays split when it would move more than this many bytes.
inline constexpr std::uint32_t MAXIMUM_COALESCED_COPY_BYTES = 512;

// Pairs the views' bytes in storage order. `Storage` when a view does not fit its shard,
// `InvalidConversionPlan` when the views differ in size; nothing is appended on failure. The
// views' shards must be entries of `shards`.
[[nodiscard]] std::expected<void, LowLoweringError>
append_span_copies(std::span<const LowShard> shards, const ShardView& source,
                   const ShardView& destination, std::uint16_t tile, TileLocalCopies& copies);

// Pairs the views' bytes in logical element order, so that elements meet their counterparts by
// position even when the two shards store them in different orders.
[[nodiscard]] std::expected<void, LowLoweringError>
append_logical_span_copies(std::span<const LowShard> shards, const ShardView& source,
                           const ShardView& destination, std::uint16_t tile,
                           TileLocalCopies& copies);

// The common core: the views supply only their shard ids. `InvalidConversionPlan` when the span
// lists do not end together.
[[nodiscard]] std::expected<void, LowLoweringError>
append_byte_span_copies(const ShardView& source, const ShardView& destination, std::uint16_t tile,
                        std::span<const storage::ByteSpan> source_spans,
                        std::span<const storage::ByteSpan> destination_spans,
                        TileLocalCopies& copies);

// Moves the view's bytes, in logical element order, into or out of `compact` from its byte 0
// on, in as few copies as the copy routines allow. Its pieces run either down the rows (a piece
// that recurs at one place of every row) or along them (equal pieces at equal distances in one
// row), whichever takes fewer copies; a run is one copy where its pieces lie end to end on both
// sides, one strided copy where they are whole 8-byte words, else one copy per piece. The copies
// touch distinct bytes, so their order does not matter; it is not the view's. `Storage` when the
// view does not fit its shard; nothing is appended on failure. The view's shard must be an entry of
// `shards`.
[[nodiscard]] std::expected<void, LowLoweringError>
append_compact_copies(std::span<const LowShard> shards, const ShardView& view, LowShardId compact,
                      CompactCopy direction, std::uint16_t tile, TileLocalCopies& copies);

// Replaces each run of at least two row copies between the same shards, with equal row sizes
// (a nonzero multiple of 8 bytes) and constant nonzero strides on both sides, by one copy when
// the run moves at most `MAXIMUM_COALESCED_COPY_BYTES`; everything else keeps its place.
[[nodiscard]] std::vector<LocalCopy> coalesce_local_copies(std::vector<LocalCopy> copies);

} // namespace tavix_codegen::low
