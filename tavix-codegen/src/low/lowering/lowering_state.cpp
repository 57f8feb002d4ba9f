// The lowering state's construction, which makes the canonical shards of every mid value and
// rotates the parameters across the tiles, and its basic queries of shards and values.
#include "low/lowering/lowering_state.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include "low/lowering/errors.hpp"
#include "tavix_codegen/low/lowering/shard_geometry.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low {

namespace {

using tavix_platform::saturating_add;

// The mid values that stand for parameter data: every value whose graph value a parameter
// input defines (casts and rearrangements of it included), and their storage groups.
struct ParameterSets {
  std::set<mid::MidValueId> values;
  std::set<mid::MidValueId> groups;
};

[[nodiscard]] std::expected<ParameterSets, LowLoweringError>
parameter_sets(const mid::MidGraph& graph) {
  std::set<graph::ValueId> origins;
  for (const mid::MidInput& input : graph.inputs) {
    if (input.kind != graph::GraphInputKind::Parameter)
      continue;
    if (input.value.index() >= graph.values.size())
      return std::unexpected(low_lowering_error::UnknownValue{input.value});
    origins.insert(graph.values[input.value.index()].origin);
  }
  ParameterSets sets;
  for (const mid::MidValue& value : graph.values) {
    if (!origins.contains(value.origin))
      continue;
    sets.values.insert(value.id);
    sets.groups.insert(value.storage_group);
  }
  return sets;
}

// The offset o that minimizes (L(o), o), where L(o) is the largest tile load after adding shard
// i's bytes at tile (i + o) mod tiles, by position, as the balancing rule counts them. Only the
// tiles a shard lands on change, so the largest untouched load is the first untouched tile in
// descending load order.
std::uint16_t balanced_rotation(std::span<const std::uint64_t> loads,
                                std::span<const std::uint64_t> shard_bytes) {
  const std::size_t tiles = loads.size();
  std::vector<std::size_t> by_load(tiles);
  std::iota(by_load.begin(), by_load.end(), std::size_t{0});
  std::stable_sort(by_load.begin(), by_load.end(),
                   [&](std::size_t left, std::size_t right) { return loads[left] > loads[right]; });

  std::vector<std::uint64_t> scratch(loads.begin(), loads.end());
  std::vector<bool> touched(tiles, false);
  std::vector<std::size_t> touched_tiles;
  std::size_t best_offset = 0;
  std::uint64_t best_load = 0;
  for (std::size_t offset = 0; offset < tiles; ++offset) {
    for (std::size_t shard = 0; shard < shard_bytes.size(); ++shard) {
      const std::size_t tile = (shard + offset) % tiles;
      if (!touched[tile]) {
        touched[tile] = true;
        touched_tiles.push_back(tile);
      }
      scratch[tile] = saturating_add(scratch[tile], shard_bytes[shard]);
    }
    std::uint64_t largest = 0;
    for (const std::size_t tile : touched_tiles)
      largest = std::max(largest, scratch[tile]);
    for (const std::size_t tile : by_load) {
      if (touched[tile])
        continue;
      largest = std::max(largest, loads[tile]);
      break;
    }
    if (offset == 0 || largest < best_load) {
      best_offset = offset;
      best_load = largest;
    }
    for (const std::size_t tile : touched_tiles) {
      scratch[tile] = loads[tile];
      touched[tile] = false;
    }
    touched_tiles.clear();
  }
  // Below the tile count, which is a u16.
  return static_cast<std::uint16_t>(best_offset);
}

// Every carried yield of every repeat, nested ones included, that is not its argument itself,
// mapped to that argument. The first carried position that yields a value names it.
void collect_carried_yields(std::span<const mid::MidOperation> operations,
                            std::map<mid::MidValueId, mid::MidValueId>& arguments) {
  for (const mid::MidOperation& operation : operations) {
    const auto* kind = std::get_if<mid::mid_operation_kind::Repeat>(&operation.kind);
    if (kind == nullptr)
      continue;
    const mid::MidRegion& body = kind->repeat.body;
    // A repeat out of shape is refused when it is lowered; here it only must not be overrun.
    const std::uint64_t carried = std::min<std::uint64_t>(
        {kind->repeat.carried_inputs, body.yields.size(), body.arguments.size()});
    for (std::size_t index = 0; index < carried; ++index) {
      if (body.yields[index] != body.arguments[index])
        arguments.emplace(body.yields[index], body.arguments[index]);
    }
    collect_carried_yields(body.operations, arguments);
  }
}

// Whether every shard of the carried argument finds a piece of its yield with the same extents
// on its own tile once the pieces are moved by `offset`: the repeat overwrites the argument's
// storage with that piece, so the two must share a tile.
bool yield_lines_up(const LoweringState& state, std::span<const LowShardId> argument,
                    std::span<const ShardPiece> pieces, std::uint16_t offset) {
  return std::all_of(argument.begin(), argument.end(), [&](LowShardId shard_id) {
    const LowShard& shard = state.shard(shard_id);
    return std::any_of(pieces.begin(), pieces.end(), [&](const ShardPiece& piece) {
      return (std::uint32_t{piece.tile} + offset) % state.tile_count == shard.tile &&
             piece.extents == shard.extents;
    });
  });
}

} // namespace

[[nodiscard]] std::expected<LoweringState, LowLoweringError>
LoweringState::create(const mid::MidGraph& graph, std::uint16_t tile_count) {
  TAVIX_INVARIANT(tile_count != 0, "the lowering state needs a nonzero tile count");
  LoweringState state;
  state.tile_count = tile_count;
  state.canonical.resize(graph.values.size());
  state.rotations.resize(graph.values.size(), 0);

  const ParameterSets parameters = TAVIX_TRY(parameter_sets(graph));
  std::vector<std::uint64_t> parameter_bytes(tile_count, 0);
  std::map<mid::MidValueId, std::uint16_t> parameter_offsets;
  std::map<mid::MidValueId, mid::MidValueId> carried_arguments;
  collect_carried_yields(graph.operations, carried_arguments);

  for (std::size_t position = 0; position < graph.values.size(); ++position) {
    const mid::MidValue& value = graph.values[position];
    const mid::MidValueId id = mid::MidValueId::from_index(static_cast<std::uint32_t>(position));
    const std::uint16_t declared = value.tensor_type.format.layout.tiling.tile_count;
    if (declared == 0 || declared > tile_count)
      return std::unexpected(low_lowering_error::TileCountMismatch{
          .value = id, .declared = declared, .scheduled = tile_count});
    std::vector<ShardPiece> pieces = TAVIX_TRY(shard_extents(value.tensor_type));

    const mid::MidValueId placement_group = value.storage_group;
    const bool rotate =
        parameters.values.contains(id) || parameters.groups.contains(placement_group);
    std::vector<std::uint64_t> shard_bytes;
    std::uint16_t offset = 0;
    if (rotate) {
      shard_bytes.reserve(pieces.size());
      for (const ShardPiece& piece : pieces) {
        const LowShard measured{.id = {},
                                .tile = piece.tile,
                                .tensor_type = value.tensor_type,
                                .extents = piece.extents,
                                .definition = shard_definition::Value{id}};
        shard_bytes.push_back(TAVIX_TRY(storage::shard_storage_bytes(measured)));
      }
      const auto stored = parameter_offsets.find(placement_group);
      offset = stored != parameter_offsets.end() ? stored->second
                                                 : balanced_rotation(parameter_bytes, shard_bytes);
      parameter_offsets.emplace(placement_group, offset);
    }
    // A yield is a value of its own, outside the rotated group of the argument it overwrites.
    // Where its own placement leaves an argument shard without its piece on the same tile, it
    // takes the argument's rotation; its parameter bytes, if any, still count where it lands.
    // The argument is made before the body that yields; only its shards placed so far count.
    const auto carried = carried_arguments.find(id);
    if (carried != carried_arguments.end() && carried->second.index() < position) {
      const std::vector<LowShardId>& argument = state.canonical[carried->second.index()];
      if (!argument.empty() && !yield_lines_up(state, argument, pieces, offset))
        offset = state.rotations[carried->second.index()];
    }
    state.rotations[position] = offset;

    std::vector<LowShardId>& canonical_shards = state.canonical[position];
    canonical_shards.reserve(pieces.size());
    for (std::size_t index = 0; index < pieces.size(); ++index) {
      ShardPiece& piece = pieces[index];
      const std::uint32_t placed = (std::uint32_t{piece.tile} + offset) % tile_count;
      if (rotate) {
        const auto load = checked_add(parameter_bytes[placed], shard_bytes[index]);
        if (!load)
          return id_overflow();
        parameter_bytes[placed] = *load;
      }
      const auto tile = checked_cast<std::uint16_t>(placed);
      if (!tile)
        return id_overflow();
      canonical_shards.push_back(TAVIX_TRY(state.push_shard(LowShard{
          .id = {},
          .tile = *tile,
          .tensor_type = value.tensor_type,
          .extents = std::move(piece.extents),
          .definition = shard_definition::Value{id},
      })));
    }
  }
  return state;
}

[[nodiscard]] std::expected<LowShardId, LowLoweringError>
LoweringState::push_shard(LowShard shard) {
  const auto index = checked_cast<std::uint32_t>(shards.size());
  if (!index)
    return id_overflow();
  shard.id = LowShardId::from_index(*index);
  shards.push_back(std::move(shard));
  return shards.back().id;
}

const LowShard& LoweringState::shard(LowShardId id) const {
  TAVIX_INVARIANT(id.index() < shards.size(), "shard {} does not exist ({} shards)", id.index(),
                  shards.size());
  return shards[id.index()];
}

LowShardId LoweringState::storage_root(LowShardId shard_id) const {
  LowShardId current = shard_id;
  // A cycle of aliases would be a broken program; the bound keeps the walk finite regardless.
  for (std::size_t step = 0; step <= shards.size(); ++step) {
    const ShardDefinition& definition = shard(current).definition;
    if (const auto* alias = std::get_if<shard_definition::Alias>(&definition))
      current = alias->target;
    else if (const auto* writable = std::get_if<shard_definition::WritableAlias>(&definition))
      current = writable->target;
    else
      return current;
  }
  return current;
}

[[nodiscard]] std::expected<std::span<const LowShardId>, LowLoweringError>
LoweringState::value_shards(mid::MidValueId value) const {
  if (value.index() >= canonical.size() || canonical[value.index()].empty())
    return std::unexpected(low_lowering_error::UnknownValue{value});
  return std::span<const LowShardId>(canonical[value.index()]);
}

[[nodiscard]] std::expected<LowShardId, LowLoweringError>
LoweringState::local_shard(mid::MidValueId value, std::uint16_t tile) const {
  const std::span<const LowShardId> list = TAVIX_TRY(value_shards(value));
  // Canonical shards of an axis tiling sit at the position of their tile.
  if (tile < list.size() && shard(list[tile]).tile == tile)
    return list[tile];
  for (const LowShardId candidate : list) {
    if (shard(candidate).tile == tile)
      return candidate;
  }
  return std::unexpected(low_lowering_error::UnknownValue{value});
}

std::uint16_t LoweringState::holding_tile(mid::MidValueId value, std::uint16_t owner) const {
  TAVIX_INVARIANT(value.index() < rotations.size() && owner < tile_count,
                  "value {} of {} or owner tile {} of {} out of range", value.index(),
                  rotations.size(), owner, tile_count);
  // Both terms are below the tile count, a u16.
  return static_cast<std::uint16_t>((std::uint32_t{owner} + rotations[value.index()]) % tile_count);
}

std::uint16_t LoweringState::owner_tile(mid::MidValueId value, std::uint16_t tile) const {
  TAVIX_INVARIANT(value.index() < rotations.size() && tile < tile_count,
                  "value {} of {} or tile {} of {} out of range", value.index(), rotations.size(),
                  tile, tile_count);
  return static_cast<std::uint16_t>((std::uint32_t{tile} + tile_count - rotations[value.index()]) %
                                    tile_count);
}

std::optional<mid::MidValueId> LoweringState::deferred_root(mid::MidValueId value) const {
  mid::MidValueId current = value;
  for (std::size_t lookup = 0; lookup <= deferred_conversions.size(); ++lookup) {
    if (deferred_values.contains(current))
      return current;
    const auto conversion = deferred_conversions.find(current);
    if (conversion == deferred_conversions.end())
      return std::nullopt;
    current = conversion->second;
  }
  return std::nullopt;
}

bool LoweringState::has_deferred_value(mid::MidValueId value) const {
  return deferred_root(value).has_value();
}

} // namespace tavix_codegen::low
