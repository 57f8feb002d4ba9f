// Alias groups, repeat constraints and requirements: what placement learns of the program
// before any tile is placed.
#include "place/placement_steps.hpp"

#include <algorithm>
#include <variant>

#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/parallel_map.hpp"

namespace tavix_codegen::place {

namespace {

std::uint32_t shard_count(const low::LowProgram& program) {
  // The shard count is narrowed to 32 bits to compare with shard indices.
  return static_cast<std::uint32_t>(program.shards.size());
}

// A distinct-element relation names the run's output view or every view of one input.
void mark_distinct_elements(const low::KernelRun& run,
                            const mid::OperatorRequirements& requirements,
                            ShardUpdates<Requirement>& shard_requirements) {
  for (const mid::MemoryRelation& relation : requirements.memory_relations) {
    // Every relation is taken to be a distinct-elements relation.
    const auto& distinct = std::get<mid::memory_relation::DistinctElements>(relation);
    for (const mid::MemoryOperand& operand : distinct.operands) {
      if (std::holds_alternative<mid::memory_operand::Output>(operand)) {
        shard_requirements[run.output.shard].distinct_element = true;
        continue;
      }
      const std::uint16_t input = std::get<mid::memory_operand::Input>(operand).index;
      // An input index past the run's inputs is skipped without error.
      if (input >= run.inputs.size())
        continue;
      for (const low::ShardView& view : run.inputs[input].views)
        shard_requirements[view.shard].distinct_element = true;
    }
  }
}

// Conversion kernels carry one input requirement and one output requirement. Operator kernels also
// mark distinct elements, and their input requirements are listed per input.
void collect_kernel_requirements(const low::KernelRun& run,
                                 ShardUpdates<Requirement>& shard_requirements) {
  std::span<const mid::OperandRequirement> inputs;
  const mid::OperandRequirement* output = nullptr;
  if (const auto* conversion =
          std::get_if<low::kernel_requirements::Conversion>(&run.requirements())) {
    inputs = std::span(&conversion->input, 1);
    output = &conversion->output;
  } else {
    const auto& operator_requirements =
        std::get<low::kernel_requirements::Operator>(run.requirements()).requirements;
    mark_distinct_elements(run, operator_requirements, shard_requirements);
    inputs = operator_requirements.inputs;
    output = &operator_requirements.output;
  }
  // Only positions present both in the run and in the requirements are paired, so extras on either
  // side are ignored.
  const std::size_t paired = std::min(run.inputs.size(), inputs.size());
  for (std::size_t position = 0; position < paired; ++position)
    for (const low::ShardView& view : run.inputs[position].views)
      apply_requirement(shard_requirements[view.shard], inputs[position]);
  // The output requirement is always applied, whichever kind of kernel this is.
  apply_requirement(shard_requirements[run.output.shard], *output);
}

} // namespace

DisjointSets DisjointSets::create(std::uint32_t length) {
  DisjointSets sets;
  sets.parents.resize(length);
  for (std::uint32_t index = 0; index < length; ++index)
    sets.parents[index] = index;
  return sets;
}

// The first pass walks to the root. The second pass repoints each node on the path straight at it.
// For example, with parents 3→2→1→1, find(3) returns 1 and sets parents[3] and parents[2] to 1.
std::uint32_t DisjointSets::find(std::uint32_t index) {
  std::uint32_t root = index;
  while (parents[root] != root)
    root = parents[root];
  while (parents[index] != root) {
    const std::uint32_t next = parents[index];
    parents[index] = root;
    index = next;
  }
  return root;
}

void DisjointSets::union_(std::uint32_t left, std::uint32_t right) {
  const std::uint32_t left_root = find(left);
  const std::uint32_t right_root = find(right);
  // There is no ranking. The right root hangs under the left, so the left argument's root
  // survives.
  if (left_root != right_root)
    parents[right_root] = left_root;
}

[[nodiscard]] std::expected<void, PlacementError> checked_union(const low::LowProgram& program,
                                                                DisjointSets& sets,
                                                                low::LowShardId left,
                                                                low::LowShardId right) {
  // Both ids are bounds-checked before any shard is read.
  if (left.index() >= shard_count(program))
    return std::unexpected<PlacementError>(placement_error::InvalidAlias{left.index()});
  if (right.index() >= shard_count(program))
    return std::unexpected<PlacementError>(placement_error::InvalidAlias{right.index()});
  // An alias may never join shards on different tiles.
  if (program.shards[left.index()].tile != program.shards[right.index()].tile)
    return std::unexpected<PlacementError>(placement_error::IncompatibleAlias{});
  sets.union_(left.index(), right.index());
  return {};
}

[[nodiscard]] std::expected<void, PlacementError>
collect_repeat_constraints(const low::LowProgram& program, const low::TileWorkList& list,
                           DisjointSets& sets, std::vector<IteratedGroup>& iterated_groups) {
  // Only repeats add constraints; the other steps are skipped without resolving them, since
  // this walk runs on the calling thread over every tile's work.
  for (const low::TileWork step : list.work) {
    if (step.kind() != low::TileWork::Kind::Repeat)
      continue;
    const low::RepeatRun& run = std::get<low::tile_work_ref::Repeat>(program.resolve(step)).run;
    for (const low::RepeatCarried& carried : run.carried) {
      // The initial, argument, yielded and result shards of a carried value all join one group and
      // share one place.
      TAVIX_TRY(checked_union(program, sets, carried.initial, carried.argument));
      TAVIX_TRY(checked_union(program, sets, carried.initial, carried.yielded));
      TAVIX_TRY(checked_union(program, sets, carried.initial, carried.result));
    }
    for (const low::RepeatInvariant& invariant : run.invariants)
      TAVIX_TRY(checked_union(program, sets, invariant.input, invariant.argument));
    for (const low::RepeatIterated& iterated : run.iterated) {
      // An iterated value with no inputs has no stride base and is an error.
      if (iterated.inputs.empty())
        return std::unexpected<PlacementError>(placement_error::IteratedStride{});
      // Only the first input joins the argument's group. The full input list, stride and alignment
      // are kept for the tile's placement.
      TAVIX_TRY(checked_union(program, sets, iterated.inputs.front(), iterated.argument));
      iterated_groups.push_back(IteratedGroup{.tile = list.tile,
                                              .shards = iterated.inputs,
                                              .stride = iterated.stride_bytes,
                                              .alignment = iterated.alignment});
    }
    // Repeat bodies are walked recursively, so nested repeats add their constraints too.
    TAVIX_TRY(collect_repeat_constraints(program, run.body, sets, iterated_groups));
  }
  return {};
}

void collect_requirements(const low::LowProgram& program, const low::TileWorkList& list,
                          ShardUpdates<Requirement>& requirements) {
  for (const low::TileWorkRef& work : program.work(list)) {
    if (const auto* copy = std::get_if<low::tile_work_ref::LocalCopy>(&work)) {
      // Local copies move whole words.
      for (const low::LowShardId shard : {copy->copy.source, copy->copy.destination}) {
        Requirement& requirement = requirements[shard];
        // The alignment is raised to at least 8 but never lowered.
        requirement.alignment = std::max<std::uint32_t>(requirement.alignment, 8);
      }
    } else if (const auto* kernel = std::get_if<low::tile_work_ref::Kernel>(&work)) {
      collect_kernel_requirements(kernel->run, requirements);
    } else if (const auto* repeat = std::get_if<low::tile_work_ref::Repeat>(&work)) {
      collect_requirements(program, repeat->run.body, requirements);
    }
  }
}

std::vector<Requirement> collect_program_requirements(const low::LowProgram& program,
                                                      std::span<const std::uint16_t> shard_tiles) {
  std::vector<Requirement> requirements(program.shards.size());
  // Each tile walks its work in parallel with updates tagged by its tile. The foreign records it
  // returns are merged here one by one after every tile finishes.
  const auto foreign =
      tavix_platform::parallel_map_range(program.tiles.size(), [&](std::size_t tile) {
        ShardUpdates<Requirement> updates{.records = requirements,
                                          .shard_tiles = shard_tiles,
                                          .tile = program.tiles[tile].tile,
                                          .foreign = {}};
        collect_requirements(program, program.tiles[tile], updates);
        return std::move(updates.foreign);
      });
  for (const auto& updates : foreign)
    for (const auto& [shard, requirement] : updates)
      merge_requirement(requirements[shard], requirement);
  return requirements;
}

// Alignment and tail take the maximum, and distinct takes the logical or. Merging is order-free,
// so the sequence of tiles does not matter. For example, {4, 0, false} with {8, 16, true} gives
// {8, 16, true}.
void merge_requirement(Requirement& requirement, const Requirement& other) {
  requirement.alignment = std::max(requirement.alignment, other.alignment);
  requirement.access_tail = std::max(requirement.access_tail, other.access_tail);
  requirement.distinct_element = requirement.distinct_element || other.distinct_element;
}

ShardSummary summarize_shards(const low::LowProgram& program) {
  ShardSummary summary;
  summary.tiles.reserve(program.shards.size());
  summary.classes.reserve(program.shards.size());
  for (const low::LowShard& shard : program.shards) {
    // A shard whose tile number is out of range breaks an invariant here, before any per-tile
    // table is indexed.
    TAVIX_INVARIANT(shard.tile < program.tile_count, "shard {} on tile {} of {}", shard.id.index(),
                    shard.tile, program.tile_count);
    summary.tiles.push_back(shard.tile);
    summary.classes.push_back(memory_class_of(shard));
    // Plain aliases and writable aliases are both recorded as (shard, target) pairs for the same
    // union.
    if (const auto* alias = std::get_if<low::shard_definition::Alias>(&shard.definition))
      summary.aliases.emplace_back(shard.id, alias->target);
    else if (const auto* writable =
                 std::get_if<low::shard_definition::WritableAlias>(&shard.definition))
      summary.aliases.emplace_back(shard.id, writable->target);
  }
  return summary;
}

void apply_requirement(Requirement& requirement, const mid::OperandRequirement& operand) {
  requirement.alignment = std::max(requirement.alignment, operand.alignment);
  // Applying an operand requirement never changes distinct_element, which only the relations set.
  requirement.access_tail = std::max(requirement.access_tail, operand.access_tail_bytes);
}

[[nodiscard]] std::expected<void, PlacementError>
validate_alias_groups(const low::LowProgram& program, const GroupMembers& members) {
  for (std::uint32_t root = 0; root < program.shards.size(); ++root) {
    const std::span<const std::uint32_t> group = members.of(root);
    // Only indices with a nonempty group are checked.
    if (group.empty())
      continue;
    const low::LowShard& first = program.shards[group.front()];
    for (const std::uint32_t member : group) {
      const low::LowShard& shard = program.shards[member];
      if (shard.tile != first.tile || memory_class_of(shard) != memory_class_of(first))
        return std::unexpected<PlacementError>(placement_error::IncompatibleAlias{});
    }
  }
  return {};
}

} // namespace tavix_codegen::place
