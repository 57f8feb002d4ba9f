// The questions only the operator lowerings ask of the state: which shard of a list to read on a
// tile, which pieces of a value overlap a rectangle (cached for the whole lowering), which shards
// cover a matrix-product block, and whether interleaved memory can take a staged weight block.
#include <algorithm>

#include "low/lowering/errors.hpp"
#include "low/lowering/lowering_state.hpp"
#include "tavix_codegen/low/lowering/shard_geometry.hpp"
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low {

namespace {

// True only for shards in the Tavix21Interleaved memory class that own storage there;
// interleaved_capacity_available sums these to find what a tile's interleaved memory already
// holds.
bool counts_in_interleaved_memory(const LowShard& shard) {
  if (shard.tensor_type.format.layout.memory_class != mid::MemoryClass::Tavix21Interleaved)
    return false;
  // Exchange staging is placed elsewhere and the aliases own no storage.
  return !std::holds_alternative<shard_definition::ExchangeStaging>(shard.definition) &&
         !std::holds_alternative<shard_definition::Alias>(shard.definition) &&
         !std::holds_alternative<shard_definition::WritableAlias>(shard.definition);
}

} // namespace

// A candidate on `tile` wins, and the first such in list order if there are several; otherwise the
// list's first candidate is returned whatever its tile. None only for an empty list.
std::optional<LowShardId> LoweringState::prefer_local_shard(std::span<const LowShardId> candidates,
                                                            std::uint16_t tile) const {
  for (const LowShardId candidate : candidates) {
    if (shard(candidate).tile == tile)
      return candidate;
  }
  if (candidates.empty())
    return std::nullopt;
  return candidates.front();
}

// The cache key is the value and the target rectangle, not the tile, so the grouping is computed
// once per rectangle while the local choice is made again on every call. Candidates whose overlap
// with the target is the same rectangle, such as replicas on different tiles, fall into one group.
// Groups come out in the map's order of their extents.
[[nodiscard]] std::expected<std::vector<ShardIntersection>, LowLoweringError>
LoweringState::intersecting_shards(mid::MidValueId source, std::span<const ShardExtent> target,
                                   std::uint16_t local_tile) {
  auto key = std::make_pair(source, std::vector<ShardExtent>(target.begin(), target.end()));
  auto cached = intersection_cache.find(key);
  if (cached == intersection_cache.end()) {
    std::map<std::vector<ShardExtent>, std::vector<LowShardId>> groups;
    for (const LowShardId candidate : TAVIX_TRY(value_shards(source))) {
      if (auto overlap = intersect_extents(shard(candidate).extents, target))
        groups[std::move(*overlap)].push_back(candidate);
    }
    std::vector<IntersectionGroup> entries;
    entries.reserve(groups.size());
    for (auto& [extents, holders] : groups)
      entries.push_back(IntersectionGroup{.extents = extents, .shards = std::move(holders)});
    cached = intersection_cache.emplace(std::move(key), std::move(entries)).first;
  }
  std::vector<ShardIntersection> intersections;
  intersections.reserve(cached->second.size());
  // Every group was created by pushing a holder, so prefer_local_shard always finds one here.
  for (const IntersectionGroup& group : cached->second)
    intersections.push_back(ShardIntersection{
        .extents = group.extents, .shard = *prefer_local_shard(group.shards, local_tile)});
  return intersections;
}

// The last axis is taken as the columns and the one before it as the inner axis. For example, a
// rank-3 shard checks axis 2 for columns and axis 1 for the inner range.
bool LoweringState::right_block_covered(LowShardId shard_id, const MatrixBlock& block) const {
  const std::size_t rank = shard(shard_id).extents.size();
  TAVIX_INVARIANT(rank >= 2, "right shard {} has {} extents", shard_id.index(), rank);
  return block_covered(shard_id, rank - 1, rank - 2, block);
}

// The block is covered when, on both axes, the shard starts at or before the block's start and
// ends at or after its end. For example, a shard spanning 0..64 physically covers a block over
// 32..64, but not one over 32..80.
bool LoweringState::block_covered(LowShardId shard_id, std::size_t column_axis,
                                  std::size_t inner_axis, const MatrixBlock& block) const {
  const std::vector<ShardExtent>& extents = shard(shard_id).extents;
  TAVIX_INVARIANT(column_axis < extents.size() && inner_axis < extents.size(),
                  "block axes {} and {} outside shard {} of {} extents", column_axis, inner_axis,
                  shard_id.index(), extents.size());
  const ShardExtent& columns = extents[column_axis];
  const ShardExtent& inner = extents[inner_axis];
  // Against the physical end: a block reaching into a shard's padding is still covered.
  return columns.start <= block.column_start && columns.physical_end >= block.column_end &&
         inner.start <= block.inner_start && inner.physical_end >= block.inner_end;
}

// Among the shards that right_shards_for_block returns, one on `tile` is taken first. Otherwise
// the first returned is used, or none if it returns nothing.
std::optional<LowShardId>
LoweringState::right_shard_for_block(std::span<const LowShardId> right_shards, std::uint16_t tile,
                                     std::uint32_t column_start, std::uint32_t column_end,
                                     std::uint32_t inner_start, std::uint32_t inner_end) const {
  std::optional<LowShardId> first;
  for (const LowShardId candidate :
       right_shards_for_block(right_shards, column_start, column_end, inner_start, inner_end)) {
    if (shard(candidate).tile == tile)
      return candidate;
    if (!first)
      first = candidate;
  }
  return first;
}

// Each counted shard on the tile is charged its storage plus one access tail, and the new block is
// charged the same way. For example, two 1000-byte shards with a 16-byte tail use 2032 bytes, and
// a 500-byte block brings the total to 2548. Overflow while summing the existing shards is an
// error, while overflow in the final sum only answers false.
[[nodiscard]] std::expected<bool, LowLoweringError>
LoweringState::interleaved_capacity_available(std::uint16_t tile, std::uint32_t bytes,
                                              std::uint32_t access_tail) const {
  std::uint32_t used = 0;
  for (const LowShard& candidate : shards) {
    if (candidate.tile != tile || !counts_in_interleaved_memory(candidate))
      continue;
    const std::uint32_t storage_bytes = TAVIX_TRY(storage::shard_storage_bytes(candidate));
    const auto with_shard = checked_add(used, storage_bytes);
    const auto with_tail = with_shard ? checked_add(*with_shard, access_tail) : std::nullopt;
    if (!with_tail)
      return id_overflow();
    used = *with_tail;
  }
  const auto with_block = checked_add(used, bytes);
  const auto total = with_block ? checked_add(*with_block, access_tail) : std::nullopt;
  return total && *total <= mid::TAVIX21_INTERLEAVED_BYTES;
}

// Staging is used either for every output shard or for none. Each output's tile must hold its own
// F16 right shard of rank at least 2, whose view of the block is split across several byte spans
// and fits the tile's interleaved memory. With no output shards the answer is true.
[[nodiscard]] std::expected<bool, LowLoweringError>
LoweringState::use_uniform_interleaved_gemm_staging(std::span<const LowShardId> output_shards,
                                                    std::span<const LowShardId> right_shards,
                                                    mid::ElementRange columns,
                                                    mid::ElementRange inner,
                                                    std::uint32_t access_tail) const {
  // Sizes are gathered for all outputs first, so any shape refusal returns false before capacity
  // is checked.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> blocks;
  blocks.reserve(output_shards.size());
  for (const LowShardId output : output_shards) {
    const std::uint16_t tile = shard(output).tile;
    const std::optional<LowShardId> right = right_shard_for_block(
        right_shards, tile, columns.first, columns.second, inner.first, inner.second);
    if (!right)
      return false;
    const LowShard& weights = shard(*right);
    if (weights.tile != tile ||
        !std::holds_alternative<mid::precision::F16>(weights.tensor_type.format.precision) ||
        weights.extents.size() < 2)
      return false;
    const std::size_t rank = weights.extents.size();
    // The inner range narrows the second-to-last axis and the column range the last, matching
    // right_block_covered.
    const ViewRange ranges[] = {
        ViewRange{.position = rank - 2, .start = inner.first, .end = inner.second},
        ViewRange{.position = rank - 1, .start = columns.first, .end = columns.second}};
    const ShardView view = TAVIX_TRY(narrow_view(*right, ranges));
    const std::vector<storage::ByteSpan> spans = TAVIX_TRY(storage::view_byte_spans(weights, view));
    // A block already in one span is read in place; staging it would gain nothing.
    if (spans.size() <= 1)
      return false;
    // The staged block's size is the total of its spans, so gaps between spans are not counted.
    std::uint32_t bytes = 0;
    for (const storage::ByteSpan& span : spans) {
      const auto sum = checked_add(bytes, span.bytes);
      if (!sum)
        return id_overflow();
      bytes = *sum;
    }
    blocks.emplace_back(tile, bytes);
  }
  // Each block is held against the shards that exist, not against the other blocks.
  for (const auto& [tile, bytes] : blocks) {
    if (!TAVIX_TRY(interleaved_capacity_available(tile, bytes, access_tail)))
      return false;
  }
  return true;
}

} // namespace tavix_codegen::low
