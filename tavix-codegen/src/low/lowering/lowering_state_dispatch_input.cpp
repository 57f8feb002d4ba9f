// The slice of a matrix-product input that a kernel on one tile reads. An ordinary value is read
// in place from the tile's canonical shard, or fetched from where a rotation moved the tile's
// piece; a rearrangement left to its consumer's dispatch is gathered slice by slice from its
// source, through the caller's exchange phase and local copies.
#include "low/lowering/lowering_state.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::low {

[[nodiscard]] std::expected<LowShardId, LowLoweringError>
LoweringState::owned_shard(mid::MidValueId value, std::uint16_t tile) const {
  const std::span<const LowShardId> list = TAVIX_TRY(value_shards(value));
  const std::uint16_t holder = holding_tile(value, tile);
  const LowShardId owned = TAVIX_TRY(local_shard(value, holder));
  if (holder == tile)
    return owned;
  // A rotated value may still hold a piece of the same extents here, a replica say: read that
  // one in place.
  for (const LowShardId candidate : list) {
    if (shard(candidate).tile == tile && shard(candidate).extents == shard(owned).extents)
      return candidate;
  }
  return owned;
}

[[nodiscard]] std::expected<ShardView, LowLoweringError>
LoweringState::dispatch_input_view(mid::MidValueId value, LowShardId target, std::uint16_t tile,
                                   std::span<const ViewRange> ranges, TransferMap& transfers,
                                   TileLocalCopies& copies) {
  const ShardView target_view = TAVIX_TRY(narrow_view(target, ranges));
  const auto conversion = deferred_conversions.find(value);
  if (conversion == deferred_conversions.end()) {
    if (shard(target).tile == tile)
      return target_view;
    const LowShardId staging =
        TAVIX_TRY(push_shard(LowShard{.id = {},
                                      .tile = tile,
                                      .tensor_type = shard(target).tensor_type,
                                      .extents = target_view.extents,
                                      .definition = shard_definition::ExchangeStaging{}}));
    transfers[target_view].push_back(full_view(staging));
    return full_view(staging);
  }
  const mid::MidValueId source = conversion->second;

  const LowShardId gather =
      TAVIX_TRY(push_shard(LowShard{.id = {},
                                    .tile = tile,
                                    .tensor_type = shard(target).tensor_type,
                                    .extents = target_view.extents,
                                    .definition = shard_definition::ExchangeStaging{}}));
  // Logical ranges only, so the source's padding never travels; among replicas of one piece the
  // one on this tile is read.
  const std::vector<ShardIntersection> pieces =
      TAVIX_TRY(intersecting_shards(source, target_view.extents, tile));
  if (pieces.empty())
    return std::unexpected(low_lowering_error::InvalidConversionPlan{});
  for (const ShardIntersection& piece : pieces) {
    ShardView from{.shard = piece.shard, .extents = piece.extents};
    ShardView into{.shard = gather, .extents = piece.extents};
    if (shard(piece.shard).tile == tile) {
      TAVIX_TRY(append_logical_span_copies(shards, from, into, tile, copies));
      continue;
    }
    transfers[std::move(from)].push_back(std::move(into));
  }
  return full_view(gather);
}

[[nodiscard]] std::expected<ShardView, LowLoweringError>
LoweringState::dispatch_input_view(mid::MidValueId value, std::uint16_t tile,
                                   std::span<const ViewRange> ranges, TransferMap& transfers,
                                   TileLocalCopies& copies) {
  const LowShardId target = TAVIX_TRY(local_shard(value, tile));
  return dispatch_input_view(value, target, tile, ranges, transfers, copies);
}

} // namespace tavix_codegen::low
