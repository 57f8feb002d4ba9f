// Hand-made low-level programs for the placement tests: one-axis F8E4M3 shards, so a shard of
// n elements holds exactly n bytes, and work appended to a tile's list or to a repeat body.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "support/low_program_builder.hpp"
#include "support/outcome.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/place/placement_error.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::place::testing {

// Short names for the two memory classes the tests hand to `shard`; STANDARD is its default.
inline constexpr mid::MemoryClass STANDARD = mid::MemoryClass::Tavix21Standard;
inline constexpr mid::MemoryClass INTERLEAVED = mid::MemoryClass::Tavix21Interleaved;

// Wraps one `mid::OperatorRequirements` as operator kernel requirements. The output is always
// `Fresh`, so it never aliases an input. With no arguments it gives no input requirements, a
// default-built output requirement and no memory relations, which is what `kernel` uses unless a
// test passes its own.
inline low::KernelRequirements
operator_requirements(std::vector<mid::OperandRequirement> inputs = {},
                      mid::OperandRequirement output = {},
                      std::vector<mid::MemoryRelation> relations = {}) {
  return low::kernel_requirements::Operator{mid::OperatorRequirements{
      .inputs = std::move(inputs),
      .output = std::move(output),
      .output_aliasing = mid::output_aliasing::Fresh{},
      .memory_relations = std::move(relations),
  }};
}

// An operand requirement that sets only alignment and access tail. Every other field keeps its
// default, so it combines with `operator_requirements` to test one alignment or tail rule at a
// time.
inline mid::OperandRequirement aligned(std::uint32_t alignment, std::uint32_t access_tail = 0) {
  mid::OperandRequirement requirement;
  requirement.alignment = alignment;
  requirement.access_tail_bytes = access_tail;
  return requirement;
}

// Adds test-sized shorthands on top of the shared low-program builder. Each helper registers its
// item through the base's `add_*` calls and, where there is a work list, appends the returned id
// to it, so work runs in call order.
struct ProgramBuilder : test_support::LowProgramBuilder {
  // The tile count goes to the base. `shard` reads it back as `program.tile_count` to lay out
  // every shard.
  explicit ProgramBuilder(std::uint16_t tiles) : LowProgramBuilder(tiles) {}

  // Makes a one-axis F8E4M3 shard on `tile` whose element count equals `bytes`. Its single extent
  // runs from 0 to `bytes` both logically and physically, so it has no padding: shard(1, 64) is 64
  // elements, 64 bytes, extent [0, 64). The definition defaults to a staging shard.
  low::LowShardId shard(std::uint16_t tile, std::uint32_t bytes,
                        mid::MemoryClass memory_class = STANDARD,
                        low::ShardDefinition definition = low::shard_definition::Staging{}) {
    // The layout is row-sharded over all of the program's tiles whatever `tile` is. Only its
    // memory class is overridden.
    mid::Layout layout = mid::Layout::row_sharded(program.tile_count);
    layout.memory_class = memory_class;
    return add_shard(low::LowShard{
        .tile = tile,
        .tensor_type =
            mid::TensorType::create(graph::TensorShape{bytes}, mid::precision::F8E4M3{}, layout),
        .extents = {low::ShardExtent{
            .axis = 0, .start = 0, .logical_end = bytes, .physical_end = bytes}},
        .definition = std::move(definition),
    });
  }

  // A kernel run reading each input as one view and writing `output`.
  void kernel(low::TileWorkList& list, const std::vector<low::LowShardId>& inputs,
              low::LowShardId output,
              low::KernelRequirements requirements = operator_requirements()) {
    // Each input becomes its own operand with exactly one whole-shard view. The kernel spec is
    // always Gelu, because these tests care only about shards and requirements, not the operation.
    std::vector<low::KernelOperand> operands;
    for (const low::LowShardId input : inputs)
      operands.push_back(low::KernelOperand{.views = {view(input)}});
    // The run is registered first, and then its id is appended, so the same run can appear only in
    // the list passed here.
    list.work.push_back(add_kernel_run(low::KernelRun::create(
        test_support::provenance(), low::tile_kernel::Planned{mid::tile_kernel_spec::Gelu{}},
        std::move(operands), view(output), std::move(requirements))));
  }

  // Copies a fixed 4 bytes, contiguously, from offset 0 of `source` to offset 0 of `destination`,
  // whatever the shards' sizes.
  void copy(low::TileWorkList& list, low::LowShardId source, low::LowShardId destination) {
    list.work.push_back(
        add_local_copy(low::LocalCopy{.source = source,
                                      .source_offset = 0,
                                      .destination = destination,
                                      .destination_offset = 0,
                                      .bytes = 4,
                                      .pattern = low::local_copy_pattern::Contiguous{}}));
  }

  // A checkpoint tied to operation 0 with a second field of 0; tests need only its place in the
  // list.
  void checkpoint(low::TileWorkList& list) {
    list.work.push_back(low::tile_work::Checkpoint{graph::OperationId{0}, 0});
  }

  // One phase of whole-shard transfers, entered in every tile's list.
  void
  exchange(const std::vector<std::pair<low::LowShardId, std::vector<low::LowShardId>>>& transfers) {
    // Each (source, destinations) pair becomes one logical exchange from the whole source view to
    // each destination view, with no explicit order. A pair with no destinations still yields a
    // transfer.
    std::vector<low::LogicalExchange> logical;
    for (const auto& [source, destinations] : transfers) {
      low::LogicalExchange transfer{.source = view(source), .destinations = {}, .order = {}};
      for (const low::LowShardId destination : destinations)
        transfer.destinations.push_back(view(destination));
      logical.push_back(std::move(transfer));
    }
    // The phase is registered once, so every tile refers to the same phase id.
    const low::ExchangePhaseId id =
        add_phase(test_support::provenance(low::work_reason::OperatorInputs{}), std::move(logical));
    // The phase goes into every tile's list, including tiles that neither send nor receive in it.
    for (low::TileWorkList& list : program.tiles)
      list.work.push_back(low::tile_work::Exchange{id});
  }

  // Appends the run (its body already filled) to `list`.
  void repeat(low::TileWorkList& list, low::RepeatRun run) {
    // `run` must be complete before this call, because it is moved into the program here.
    list.work.push_back(add_repeat(std::move(run)));
  }

  // Starts a two-iteration repeat whose body belongs to `tile`. Its body work is empty; the caller
  // fills it before passing the run to `repeat`.
  static low::RepeatRun repeat_on(std::uint16_t tile) {
    low::RepeatRun run;
    run.provenance = test_support::provenance(low::work_reason::Repeat{});
    run.count = 2;
    run.body.tile = tile;
    return run;
  }

  // Every call adds another output, and each one uses mid value 0.
  void output(std::vector<low::LowShardId> shards) {
    program.outputs.push_back(
        low::LowValue{.value = mid::MidValueId::from_index(0), .shards = std::move(shards)});
  }

  // A host input always named "input" with mid value 0; repeated calls add inputs that share both.
  void input(std::vector<low::LowShardId> shards) {
    program.inputs.push_back(low::LowInput{.name = "input",
                                           .kind = graph::GraphInputKind::Host,
                                           .value = mid::MidValueId::from_index(0),
                                           .shards = std::move(shards)});
  }
};

using test_support::outcome;

// Renders a placement error to the same text the tests compare against.
inline std::string error_text(const PlacementError& error) {
  return tavix_platform::render(error);
}

} // namespace tavix_codegen::place::testing
