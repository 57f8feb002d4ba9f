// The per-tile lowering of a repeat: its body is lowered once, into one work list per tile, and
// every tile then runs it as one counted loop whose bindings tie the loop's values to the tile's
// shards. Carried values are updated in place; iterated inputs are read as equal blocks at a
// fixed stride. Nothing is unrolled, so a repeat costs the same whatever its count.
#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "low/lowering/errors.hpp"
#include "low/lowering/lowering_state.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low {

namespace {

bool contains(std::span<const mid::MidValueId> values, mid::MidValueId value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The position of the first operation that produces `value`; none for a body argument or a
// value from outside the list.
std::optional<std::size_t> producer_position(mid::MidValueId value,
                                             std::span<const mid::MidOperation> operations) {
  for (std::size_t position = 0; position < operations.size(); ++position) {
    if (contains(operations[position].results, value))
      return position;
  }
  return std::nullopt;
}

std::span<const std::uint16_t> aliased_inputs(const mid::OutputAliasing& aliasing) {
  if (const auto* may = std::get_if<mid::output_aliasing::MayAliasInputs>(&aliasing))
    return may->inputs;
  if (const auto* must = std::get_if<mid::output_aliasing::MustAliasInput>(&aliasing))
    return {&must->input, 1};
  return {};
}

// The operation's own requirement on its input at `position`, if its plan states one.
const mid::OperandRequirement* input_requirement(const mid::MidOperation& operation,
                                                 std::size_t position) {
  if (operation.operator_plan && position < operation.operator_plan->requirements.inputs.size())
    return &operation.operator_plan->requirements.inputs[position];
  if (operation.conversion_plan)
    return &operation.conversion_plan->input;
  return nullptr;
}

// Where a repeat's values sit among its operation's inputs and its body's arguments.
struct RepeatPositions {
  std::size_t carried = 0;
  // Carried plus invariant: the operation's inputs, and the first iterated argument.
  std::size_t inputs = 0;
};

std::optional<RepeatPositions> repeat_positions(const mid::MidOperation& operation,
                                                const mid::MidRepeat& repeat) {
  const auto carried = checked_cast<std::size_t>(repeat.carried_inputs);
  const auto invariant = checked_cast<std::size_t>(repeat.invariant_inputs);
  if (!carried || !invariant)
    return std::nullopt;
  const auto inputs = checked_add(*carried, *invariant);
  if (!inputs)
    return std::nullopt;
  const auto arguments = checked_add(*inputs, repeat.iterated_inputs.size());
  if (!arguments)
    return std::nullopt;
  const mid::MidRegion& body = repeat.body;
  if (operation.inputs.size() != *inputs || operation.results.size() != *carried ||
      body.arguments.size() != *arguments || body.yields.size() != *carried)
    return std::nullopt;
  if (!std::all_of(repeat.iterated_inputs.begin(), repeat.iterated_inputs.end(),
                   [&](const std::vector<mid::MidValueId>& values) {
                     return values.size() == repeat.count;
                   }))
    return std::nullopt;
  return RepeatPositions{.carried = *carried, .inputs = *inputs};
}

// The rearrangements of carried argument i that the operation producing yield i, or a later
// one, reads. Deferred into that consumer, such a rearrangement would have it gather slices of
// the argument while the yield is being written over the same storage; lowered in full, the
// argument is last read before the yield's producer runs, as the in-place rule assumes.
std::vector<mid::MidValueId> rearrangements_read_after_overwrite(const mid::MidRegion& body,
                                                                 std::size_t carried_count) {
  const std::span<const mid::MidOperation> operations = body.operations;
  std::vector<mid::MidValueId> found;
  for (std::size_t index = 0; index < carried_count; ++index) {
    const std::optional<std::size_t> producer = producer_position(body.yields[index], operations);
    if (!producer)
      continue;
    for (const mid::MidOperation& conversion : operations) {
      if (!std::holds_alternative<mid::mid_operation_kind::Rearrange>(conversion.kind) ||
          !contains(conversion.inputs, body.arguments[index]))
        continue;
      for (const mid::MidValueId result : conversion.results) {
        const bool read_late = std::any_of(
            operations.begin() + static_cast<std::ptrdiff_t>(*producer), operations.end(),
            [&](const mid::MidOperation& consumer) { return contains(consumer.inputs, result); });
        if (read_late && !contains(found, result))
          found.push_back(result);
      }
    }
  }
  return found;
}

// Every canonical shard of the value on the tile, in canonical order. A linear tiling gives a
// tile one piece per row it touches, and each piece needs a binding of its own: an unbound piece
// would keep storage that the loop never fills.
[[nodiscard]] std::expected<std::vector<LowShardId>, LowLoweringError>
local_shards(const LoweringState& state, mid::MidValueId value, std::uint16_t tile) {
  const std::span<const LowShardId> canonical = TAVIX_TRY(state.value_shards(value));
  std::vector<LowShardId> found;
  for (const LowShardId piece : canonical) {
    if (state.shard(piece).tile == tile)
      found.push_back(piece);
  }
  return found;
}

[[nodiscard]] std::expected<std::vector<RepeatCarried>, LowLoweringError>
carried_bindings(LoweringState& state, const mid::MidOperation& operation,
                 const mid::MidRegion& body, const RepeatPositions& positions, std::uint16_t tile) {
  std::vector<RepeatCarried> bindings;
  for (std::size_t index = 0; index < positions.carried; ++index) {
    const std::vector<LowShardId> arguments =
        TAVIX_TRY(local_shards(state, body.arguments[index], tile));
    for (const LowShardId argument : arguments) {
      const LowShardId initial =
          TAVIX_TRY(state.corresponding_shard(operation.inputs[index], argument));
      const LowShardId yielded = TAVIX_TRY(state.corresponding_shard(body.yields[index], argument));
      const LowShardId result =
          TAVIX_TRY(state.corresponding_shard(operation.results[index], argument));
      state.alias_shard(argument, initial);
      if (yielded != argument)
        state.shards[yielded.index()].definition = shard_definition::WritableAlias{argument};
      state.alias_shard(result, initial);
      bindings.push_back(RepeatCarried{
          .initial = initial, .argument = argument, .yielded = yielded, .result = result});
    }
  }
  return bindings;
}

[[nodiscard]] std::expected<std::vector<RepeatInvariant>, LowLoweringError>
invariant_bindings(const LoweringState& state, const mid::MidOperation& operation,
                   const mid::MidRegion& body, const RepeatPositions& positions,
                   std::uint16_t tile) {
  std::vector<RepeatInvariant> bindings;
  for (std::size_t index = positions.carried; index < positions.inputs; ++index) {
    const std::vector<LowShardId> arguments =
        TAVIX_TRY(local_shards(state, body.arguments[index], tile));
    for (const LowShardId argument : arguments) {
      const LowShardId input =
          TAVIX_TRY(state.corresponding_shard(operation.inputs[index], argument));
      bindings.push_back(RepeatInvariant{.input = input, .argument = argument});
    }
  }
  return bindings;
}

[[nodiscard]] std::expected<std::vector<RepeatIterated>, LowLoweringError>
iterated_bindings(const LoweringState& state, const mid::MidRepeat& repeat,
                  const RepeatPositions& positions,
                  std::span<const BodyStorageRequirement> requirements, std::uint16_t tile) {
  std::vector<RepeatIterated> bindings;
  for (std::size_t index = 0; index < repeat.iterated_inputs.size(); ++index) {
    const std::vector<LowShardId> arguments =
        TAVIX_TRY(local_shards(state, repeat.body.arguments[positions.inputs + index], tile));
    for (const LowShardId argument : arguments) {
      std::vector<LowShardId> inputs;
      inputs.reserve(repeat.iterated_inputs[index].size());
      for (const mid::MidValueId value : repeat.iterated_inputs[index])
        inputs.push_back(TAVIX_TRY(state.corresponding_shard(value, argument)));
      const BodyStorageRequirement& requirement = requirements[index];
      std::optional<std::uint32_t> stride;
      bool equal = true;
      for (const LowShardId input : inputs) {
        const std::uint32_t block =
            TAVIX_TRY(state.shard_stride(input, requirement.alignment, requirement.access_tail));
        equal = equal && (!stride || *stride == block);
        stride = stride.value_or(block);
      }
      // Without iterations there is no block whose stride could place the argument.
      if (!stride || !equal)
        return std::unexpected(low_lowering_error::InvalidIteratedBlocks{index});
      bindings.push_back(RepeatIterated{.inputs = std::move(inputs),
                                        .argument = argument,
                                        .stride_bytes = *stride,
                                        .alignment = requirement.alignment});
    }
  }
  return bindings;
}

} // namespace

[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::lower_repeat(const mid::MidOperation& operation, const mid::MidRepeat& repeat,
                            std::span<TileWorkList> tiles) {
  const std::optional<RepeatPositions> positions = repeat_positions(operation, repeat);
  if (!positions)
    return std::unexpected(low_lowering_error::InvalidRepeat{});
  const mid::MidRegion& body = repeat.body;

  // There is no copying alternative: a yield that cannot overwrite its argument refuses the
  // whole repeat before anything is lowered.
  for (std::size_t index = 0; index < positions->carried; ++index) {
    if (!repeat_yield_can_alias(body.yields[index], body.arguments[index], body.operations))
      return std::unexpected(low_lowering_error::RepeatRequiresInPlace{index});
  }

  std::vector<BodyStorageRequirement> iterated_requirements;
  iterated_requirements.reserve(repeat.iterated_inputs.size());
  for (std::size_t index = 0; index < repeat.iterated_inputs.size(); ++index) {
    iterated_requirements.push_back(
        body_storage_requirement(body.arguments[positions->inputs + index], body.operations));
  }

  // Counted among the values kept after the body, these rearrangements have a second use, and
  // the deferral never defers a value used twice; nothing else reads the retained values.
  std::vector<mid::MidValueId> retained = body.yields;
  for (const mid::MidValueId value : rearrangements_read_after_overwrite(body, positions->carried))
    retained.push_back(value);
  std::vector<TileWorkList> body_lists = TAVIX_TRY(lower_region(body.operations, retained, false));

  const WorkProvenance provenance{
      .operation = operation.source,
      .value = operation.results.empty()
                   ? std::nullopt
                   : std::optional<mid::MidValueId>(operation.results.front()),
      .reason = work_reason::Repeat{}};
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    std::vector<RepeatCarried> carried =
        TAVIX_TRY(carried_bindings(*this, operation, body, *positions, tile));
    std::vector<RepeatInvariant> invariants =
        TAVIX_TRY(invariant_bindings(*this, operation, body, *positions, tile));
    std::vector<RepeatIterated> iterated =
        TAVIX_TRY(iterated_bindings(*this, repeat, *positions, iterated_requirements, tile));
    // Each body list serves exactly one run.
    RepeatRun run{.provenance = provenance,
                  .count = repeat.count,
                  .carried = std::move(carried),
                  .invariants = std::move(invariants),
                  .iterated = std::move(iterated),
                  .body = std::move(body_lists[tile])};
    TAVIX_TRY(append_repeat(tiles, tile, std::move(run)));
  }
  return {};
}

void LoweringState::alias_shard(LowShardId shard_id, LowShardId target) {
  TAVIX_INVARIANT(shard_id.index() < shards.size(), "aliased shard {} does not exist ({} shards)",
                  shard_id.index(), shards.size());
  shards[shard_id.index()].definition = shard_definition::Alias{target};
}

[[nodiscard]] std::expected<std::optional<LowShardId>, LowLoweringError>
LoweringState::find_local_shard(mid::MidValueId value, std::uint16_t tile) const {
  const std::span<const LowShardId> canonical_shards = TAVIX_TRY(value_shards(value));
  for (const LowShardId piece : canonical_shards) {
    if (shard(piece).tile == tile)
      return piece;
  }
  return std::nullopt;
}

[[nodiscard]] std::expected<LowShardId, LowLoweringError>
LoweringState::corresponding_shard(mid::MidValueId value, LowShardId target) const {
  const LowShard& reference = shard(target);
  const std::span<const LowShardId> canonical_shards = TAVIX_TRY(value_shards(value));
  std::optional<LowShardId> elsewhere;
  for (const LowShardId candidate : canonical_shards) {
    const LowShard& piece = shard(candidate);
    if (piece.extents != reference.extents)
      continue;
    if (piece.tile == reference.tile)
      return candidate;
    if (!elsewhere)
      elsewhere = candidate;
  }
  if (elsewhere)
    return *elsewhere;
  return std::unexpected(low_lowering_error::UnknownValue{value});
}

[[nodiscard]] std::expected<std::uint32_t, LowLoweringError>
LoweringState::shard_stride(LowShardId shard_id, std::uint32_t alignment,
                            std::uint32_t access_tail) const {
  const LowShard& piece = shard(shard_id);
  // Padding elements are stored, so they count.
  std::uint64_t elements = 1;
  for (const ShardExtent& extent : piece.extents) {
    TAVIX_INVARIANT(extent.start <= extent.physical_end,
                    "shard {} has an extent ending before it starts", shard_id.index());
    const auto product =
        checked_mul(elements, std::uint64_t{extent.physical_end} - std::uint64_t{extent.start});
    if (!product)
      return id_overflow();
    elements = *product;
  }
  const auto storage =
      checked_mul(elements, mid::precision::bytes(piece.tensor_type.format.precision));
  if (!storage)
    return id_overflow();
  const auto bytes = checked_add(*storage, std::uint64_t{access_tail});
  if (!bytes)
    return id_overflow();
  const std::uint64_t granule = std::max<std::uint64_t>(alignment, 1);
  const auto padded = checked_add(*bytes, granule - 1);
  if (!padded)
    return id_overflow();
  const auto stride = checked_cast<std::uint32_t>(*padded / granule * granule);
  if (!stride)
    return id_overflow();
  return *stride;
}

bool value_can_alias(mid::MidValueId value, mid::MidValueId target,
                     std::span<const mid::MidOperation> operations) {
  // Each value is explored once: its answer cannot change, and a malformed list whose values
  // feed themselves still ends.
  std::vector<mid::MidValueId> pending{value};
  std::set<mid::MidValueId> explored;
  while (!pending.empty()) {
    const mid::MidValueId current = pending.back();
    pending.pop_back();
    if (current == target)
      return true;
    if (!explored.insert(current).second)
      continue;
    const std::optional<std::size_t> producer = producer_position(current, operations);
    // Conversions and nested repeats always write fresh storage.
    if (!producer || !operations[*producer].operator_plan)
      continue;
    const mid::MidOperation& operation = operations[*producer];
    for (const std::uint16_t position :
         aliased_inputs(operation.operator_plan->requirements.output_aliasing)) {
      if (position < operation.inputs.size())
        pending.push_back(operation.inputs[position]);
    }
  }
  return false;
}

bool repeat_yield_can_alias(mid::MidValueId value, mid::MidValueId carried,
                            std::span<const mid::MidOperation> operations) {
  if (value_can_alias(value, carried, operations))
    return true;
  const std::optional<std::size_t> producer = producer_position(value, operations);
  if (!producer)
    return false;
  // The producer itself must not read the argument either: it may write the yield before it
  // has finished reading.
  return std::none_of(
      operations.begin() + static_cast<std::ptrdiff_t>(*producer), operations.end(),
      [&](const mid::MidOperation& operation) { return contains(operation.inputs, carried); });
}

BodyStorageRequirement body_storage_requirement(mid::MidValueId value,
                                                std::span<const mid::MidOperation> operations) {
  BodyStorageRequirement requirement;
  for (const mid::MidOperation& operation : operations) {
    for (std::size_t position = 0; position < operation.inputs.size(); ++position) {
      if (operation.inputs[position] != value)
        continue;
      const mid::OperandRequirement* demanded = input_requirement(operation, position);
      if (demanded == nullptr)
        continue;
      requirement.alignment = std::max(requirement.alignment, demanded->alignment);
      requirement.access_tail = std::max(requirement.access_tail, demanded->access_tail_bytes);
    }
  }
  return requirement;
}

} // namespace tavix_codegen::low
