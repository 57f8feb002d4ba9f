// The slice of a matrix-product input that a kernel on one tile reads. An ordinary value is read
// in place from the tile's canonical shard; a rearrangement left to its consumer's dispatch is
// gathered slice by slice from its source, through the caller's exchange phase and local copies.
#include "low/lowering/lowering_state.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::low {

[[nodiscard]] std::expected<ShardView, LowLoweringError>
LoweringState::dispatch_input_view(mid::MidValueId value, std::uint16_t tile,
                                   std::span<const ViewRange> ranges, TransferMap& transfers,
                                   TileLocalCopies& copies) {
  const LowShardId target = TAVIX_TRY(local_shard(value, tile));
  const ShardView target_view = TAVIX_TRY(narrow_view(target, ranges));
  const auto conversion = deferred_conversions.find(value);
  if (conversion == deferred_conversions.end())
    return target_view;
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

} // namespace tavix_codegen::low
