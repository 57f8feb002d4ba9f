// The per-tile lowering of a repeat: its body is lowered once, into one work list per tile, and
// every tile then runs it as one counted loop whose bindings tie the loop's values to the tile's
// shards. Carried values are updated in place; iterated inputs are read as equal blocks at a
// fixed stride. Nothing is unrolled, so a repeat costs the same whatever its count.
#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "low/lowering/errors.hpp"
#include "low/lowering/lowering_state.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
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

// Iterated blocks sized for all of a member's uses. The repeat lowering strides a binding's
// blocks by what the loop body asks of its argument; placement sizes each block member by what
// every piece of work asks of the member's storage group, and refuses a member larger than the
// stride. The step below, run on the finished program, widens the strides it would refuse.
namespace {

// What the work asks of one shard's storage, merged as placement merges it.
struct StorageDemand {
  std::uint32_t alignment = 0;
  std::uint32_t access_tail = 0;
  bool distinct_element = false;

  void raise(const mid::OperandRequirement& requirement) {
    alignment = std::max(alignment, requirement.alignment);
    access_tail = std::max(access_tail, requirement.access_tail_bytes);
  }

  void merge(const StorageDemand& other) {
    alignment = std::max(alignment, other.alignment);
    access_tail = std::max(access_tail, other.access_tail);
    distinct_element = distinct_element || other.distinct_element;
  }
};

void demand_of_kernel_run(const KernelRun& run, std::vector<StorageDemand>& demands) {
  std::span<const mid::OperandRequirement> inputs;
  const mid::OperandRequirement* output = nullptr;
  if (const auto* conversion = std::get_if<kernel_requirements::Conversion>(&run.requirements())) {
    inputs = std::span(&conversion->input, 1);
    output = &conversion->output;
  } else {
    const mid::OperatorRequirements& requirements =
        std::get<kernel_requirements::Operator>(run.requirements()).requirements;
    for (const mid::MemoryRelation& relation : requirements.memory_relations) {
      for (const mid::MemoryOperand& operand :
           std::get<mid::memory_relation::DistinctElements>(relation).operands) {
        if (std::holds_alternative<mid::memory_operand::Output>(operand)) {
          demands[run.output.shard.index()].distinct_element = true;
          continue;
        }
        const std::uint16_t input = std::get<mid::memory_operand::Input>(operand).index;
        if (input >= run.inputs.size())
          continue;
        for (const ShardView& view : run.inputs[input].views)
          demands[view.shard.index()].distinct_element = true;
      }
    }
    inputs = requirements.inputs;
    output = &requirements.output;
  }
  const std::size_t paired = std::min(run.inputs.size(), inputs.size());
  for (std::size_t position = 0; position < paired; ++position)
    for (const ShardView& view : run.inputs[position].views)
      demands[view.shard.index()].raise(inputs[position]);
  demands[run.output.shard.index()].raise(*output);
}

void collect_storage_demands(const LowProgram& program, const TileWorkList& list,
                             std::vector<StorageDemand>& demands) {
  for (const TileWorkRef& work : program.work(list)) {
    if (const auto* copy = std::get_if<tile_work_ref::LocalCopy>(&work)) {
      // Local copies move whole words.
      for (const LowShardId shard : {copy->copy.source, copy->copy.destination})
        demands[shard.index()].alignment =
            std::max<std::uint32_t>(demands[shard.index()].alignment, 8);
    } else if (const auto* kernel = std::get_if<tile_work_ref::Kernel>(&work)) {
      demand_of_kernel_run(kernel->run, demands);
    } else if (const auto* repeat = std::get_if<tile_work_ref::Repeat>(&work)) {
      collect_storage_demands(program, repeat->run.body, demands);
    }
  }
}

// The shards that share storage: aliases and the bindings of repeat runs. Which member names a
// group does not matter here.
struct StorageGroups {
  std::vector<std::uint32_t> parents;

  std::uint32_t find(std::uint32_t index) {
    while (parents[index] != index) {
      parents[index] = parents[parents[index]];
      index = parents[index];
    }
    return index;
  }

  void join(LowShardId left, LowShardId right) {
    const std::uint32_t left_root = find(left.index());
    const std::uint32_t right_root = find(right.index());
    if (left_root != right_root)
      parents[right_root] = left_root;
  }
};

void join_repeat_bindings(const LowProgram& program, const TileWorkList& list,
                          StorageGroups& groups) {
  for (const TileWorkRef& work : program.work(list)) {
    const auto* repeat = std::get_if<tile_work_ref::Repeat>(&work);
    if (repeat == nullptr)
      continue;
    for (const RepeatCarried& carried : repeat->run.carried) {
      groups.join(carried.initial, carried.argument);
      groups.join(carried.initial, carried.yielded);
      groups.join(carried.initial, carried.result);
    }
    for (const RepeatInvariant& invariant : repeat->run.invariants)
      groups.join(invariant.input, invariant.argument);
    for (const RepeatIterated& iterated : repeat->run.iterated)
      if (!iterated.inputs.empty())
        groups.join(iterated.inputs.front(), iterated.argument);
    join_repeat_bindings(program, repeat->run.body, groups);
  }
}

StorageGroups storage_groups(const LowProgram& program) {
  StorageGroups groups;
  groups.parents.resize(program.shards.size());
  for (std::uint32_t index = 0; index < groups.parents.size(); ++index)
    groups.parents[index] = index;
  for (const LowShard& shard : program.shards) {
    if (const auto* alias = std::get_if<shard_definition::Alias>(&shard.definition))
      groups.join(shard.id, alias->target);
    else if (const auto* writable = std::get_if<shard_definition::WritableAlias>(&shard.definition))
      groups.join(shard.id, writable->target);
  }
  for (const TileWorkList& list : program.tiles)
    join_repeat_bindings(program, list, groups);
  return groups;
}

std::optional<std::uint32_t> round_up_to(std::uint32_t value, std::uint32_t granule) {
  const std::uint64_t unit = std::max<std::uint32_t>(granule, 1);
  return tavix_platform::checked_cast<std::uint32_t>((std::uint64_t{value} + unit - 1) / unit *
                                                     unit);
}

// The bytes and the alignment that placement gives one storage group: every member's storage
// plus the group's access tail, in whole memory elements when the group must own them.
struct GroupStorage {
  // Only the groups of iterated inputs are sized: another could fail where placement, which
  // skips unused groups, does not.
  bool wanted = false;
  // None once a size cannot be computed.
  std::optional<std::uint32_t> bytes = 0;
  std::uint32_t alignment = 0;
  // The memory element of the group's lowest member; 0 until it is seen.
  std::uint32_t element = 0;
};

std::vector<GroupStorage> iterated_group_storage(const LowProgram& program, StorageGroups& groups,
                                                 std::span<const StorageDemand> group_demands) {
  std::vector<GroupStorage> storage(program.shards.size());
  for (const RepeatRun& run : program.repeat_runs)
    for (const RepeatIterated& binding : run.iterated)
      for (const LowShardId input : binding.inputs)
        storage[groups.find(input.index())].wanted = true;
  // Members come in ascending order: the lowest decides the group's memory element.
  for (std::uint32_t index = 0; index < program.shards.size(); ++index) {
    const std::uint32_t root = groups.find(index);
    GroupStorage& group = storage[root];
    if (!group.wanted || !group.bytes)
      continue;
    const StorageDemand& demand = group_demands[root];
    if (group.element == 0) {
      group.element =
          mid::memory_element_bytes(program.shards[index].tensor_type.format.layout.memory_class);
      group.alignment =
          demand.distinct_element ? std::max(demand.alignment, group.element) : demand.alignment;
    }
    const auto member_bytes = storage::shard_storage_bytes(program.shards[index]);
    const std::optional<std::uint32_t> with_tail =
        member_bytes ? tavix_platform::checked_add(*member_bytes, demand.access_tail)
                     : std::nullopt;
    group.bytes = with_tail ? std::optional(std::max(*group.bytes, *with_tail)) : std::nullopt;
  }
  for (std::uint32_t root = 0; root < storage.size(); ++root) {
    GroupStorage& group = storage[root];
    if (group.wanted && group.bytes && group_demands[root].distinct_element)
      group.bytes = round_up_to(*group.bytes, group.element);
  }
  return storage;
}

} // namespace

void widen_iterated_strides(LowProgram& program) {
  const bool iterates = std::any_of(program.repeat_runs.begin(), program.repeat_runs.end(),
                                    [](const RepeatRun& run) { return !run.iterated.empty(); });
  if (!iterates)
    return;

  std::vector<StorageDemand> demands(program.shards.size());
  for (const TileWorkList& list : program.tiles)
    collect_storage_demands(program, list, demands);
  StorageGroups groups = storage_groups(program);
  std::vector<StorageDemand> group_demands(program.shards.size());
  for (std::uint32_t index = 0; index < program.shards.size(); ++index)
    group_demands[groups.find(index)].merge(demands[index]);

  const std::vector<GroupStorage> storage = iterated_group_storage(program, groups, group_demands);

  for (RepeatRun& run : program.repeat_runs) {
    for (RepeatIterated& binding : run.iterated) {
      std::uint32_t needed = 0;
      std::uint32_t alignment = binding.alignment;
      bool known = true;
      for (const LowShardId input : binding.inputs) {
        const GroupStorage& group = storage[groups.find(input.index())];
        known = known && group.bytes.has_value();
        needed = std::max(needed, group.bytes.value_or(0));
        alignment = std::max(alignment, group.alignment);
      }
      if (!known || needed <= binding.stride_bytes)
        continue;
      // Every member starts at a multiple of the stride from the block's start, so the stride
      // keeps each member's alignment too.
      if (const std::optional<std::uint32_t> stride = round_up_to(needed, alignment))
        binding.stride_bytes = *stride;
    }
  }
}

} // namespace tavix_codegen::low
