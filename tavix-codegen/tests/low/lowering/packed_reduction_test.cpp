// The packed parallel reduction on hand-made partial groups: its stages and the buffer the sum
// ends in, which partial seeds the sum and how the others reach the remote slots, the checks on
// overlaps and coverage, and the order in which the owner tile's work is appended.
#include <gtest/gtest.h>

#include "gemm_support.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;
using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::ScopedSubscriber;

constexpr graph::OperationId SOURCE_OPERATION{7};

// One region and the tiles of its partials, in group order.
struct GroupSpec {
  std::vector<ShardExtent> region;
  std::vector<std::uint16_t> tiles;
};

struct Reduced {
  LoweringState state;
  std::vector<TileWorkList> tiles;
  std::expected<void, LowLoweringError> result;
  // The partial shards, group after group.
  std::vector<LowShardId> partials;
  // The first shard the reduction pushed.
  std::size_t first_buffer = 0;
};

mid::OperatorRequirements plan_requirements(const mid::MidGraph& graph, mid::MidValueId output) {
  return gemm_requirements(graph, output, output, output);
}

Reduced reduce(const ProgramBuilder& program, mid::MidValueId output,
               const std::vector<GroupSpec>& groups, std::uint16_t inner_partitions,
               mid::ReductionStaging staging) {
  Reduced reduced{state_of(program.graph, 4), work_lists(4), {}, {}, 0};
  PartialGroups partials;
  for (const GroupSpec& group : groups) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> key;
    for (const ShardExtent& extent : group.region)
      key.emplace_back(extent.start, extent.physical_end);
    PartialGroup& entries = partials[key];
    for (const std::uint16_t tile : group.tiles) {
      const auto pushed = reduced.state.push_shard(
          LowShard{.id = {},
                   .tile = tile,
                   .tensor_type = program.graph.values[output.index()].tensor_type,
                   .extents = group.region,
                   .definition = shard_definition::Staging{}});
      EXPECT_TRUE(pushed.has_value());
      reduced.partials.push_back(*pushed);
      entries.emplace_back(tile, reduced.state.full_view(*pushed));
    }
  }
  reduced.first_buffer = reduced.state.shards.size();
  const std::vector<LowShardId> outputs = reduced.state.canonical[output.index()];
  const mid::gemm_distribution::ParallelReduction distribution{.inner_partitions = inner_partitions,
                                                               .reduction_staging = staging};
  reduced.result = reduced.state.lower_packed_parallel_reduction(
      SOURCE_OPERATION, output, partials, outputs, distribution,
      plan_requirements(program.graph, output), reduced.tiles);
  return reduced;
}

ShardView packed_slot(LowShardId buffer, std::uint32_t slot, std::uint32_t elements) {
  return ShardView{.shard = buffer, .extents = {range(0, slot * elements, (slot + 1) * elements)}};
}

TEST(PushPackedBuffer, MakesAOneDimensionalRowMajorShardOnOneTile) {
  ProgramBuilder program;
  program.value({4}, F16, replicated(2));
  LoweringState state = state_of(program.graph, 2);
  const auto buffer = state.push_packed_buffer(1, 24, F32, shard_definition::ExchangeStaging{});
  ASSERT_EQ(outcome(buffer), "ok");
  EXPECT_EQ(state.shard(*buffer),
            (LowShard{.id = *buffer,
                      .tile = 1,
                      .tensor_type = mid::TensorType::create(
                          {24}, F32,
                          mid::Layout{.order = mid::element_order::RowMajor{},
                                      .tiling = mid::TensorTiling::replicated(1),
                                      .memory_class = mid::MemoryClass::Tavix21Standard}),
                      .extents = {range(0, 0, 24)},
                      .definition = shard_definition::ExchangeStaging{}}));
}

TEST(LowerPackedParallelReduction, SumsStageByStageIntoAlternatingBuffers) {
  ProgramBuilder program;
  // The whole output on tile 0: one root of 128 elements.
  const auto output = program.value({8, 16}, F16, replicated(1));
  const std::vector<ShardExtent> region = {range(0, 0, 8), range(1, 0, 16)};
  using enum mid::ReductionStaging;
  struct Case {
    std::string name;
    std::uint16_t inner_partitions;
    mid::ReductionStaging staging;
    std::vector<std::uint16_t> tiles;
    // Per stage, the group entries that fill its remote slots in slot order.
    std::vector<std::vector<std::size_t>> slots;
    // The entry exchanged into `initial`, when no partial lies on the owner tile.
    std::optional<std::size_t> exchanged_seed;
    // The entry copied into `initial` on the owner tile otherwise.
    std::optional<std::size_t> local_seed;
    bool ends_in_result;
  };
  const std::vector<Case> cases = {
      {"four streamed, the second on the owner",
       4,
       Streamed,
       {1, 0, 2, 3},
       {{0}, {2}, {3}},
       std::nullopt,
       1,
       true},
      {"four complete", 4, Complete, {1, 0, 2, 3}, {{0, 2, 3}}, std::nullopt, 1, true},
      {"three streamed, none on the owner",
       3,
       Streamed,
       {1, 2, 3},
       {{1}, {2}},
       0,
       std::nullopt,
       false},
      {"two complete, the first on the owner", 2, Complete, {0, 1}, {{1}}, std::nullopt, 0, true},
  };
  for (const Case& each : cases) {
    const Reduced reduced =
        reduce(program, output, {{region, each.tiles}}, each.inner_partitions, each.staging);
    ASSERT_EQ(outcome(reduced.result), "ok") << each.name;
    const LoweringState& state = reduced.state;
    const std::size_t stages = each.slots.size();
    const std::uint32_t slots_per_stage =
        each.staging == Streamed ? 1u : each.inner_partitions - 1u;

    // The three buffers, in order, on the owner tile.
    ASSERT_EQ(state.shards.size(), reduced.first_buffer + 3) << each.name;
    const LowShardId initial = shard_id(static_cast<std::uint32_t>(reduced.first_buffer));
    const LowShardId remote = shard_id(static_cast<std::uint32_t>(reduced.first_buffer + 1));
    const LowShardId result = shard_id(static_cast<std::uint32_t>(reduced.first_buffer + 2));
    EXPECT_EQ(state.shard(initial).extents, std::vector{range(0, 0, 128)}) << each.name;
    EXPECT_EQ(state.shard(remote).extents, std::vector{range(0, 0, 128 * slots_per_stage)})
        << each.name;
    EXPECT_EQ(state.shard(result).extents, std::vector{range(0, 0, 128)}) << each.name;
    EXPECT_EQ(state.shard(initial).definition, ShardDefinition(shard_definition::Staging{}));
    EXPECT_EQ(state.shard(remote).definition, ShardDefinition(shard_definition::ExchangeStaging{}));
    EXPECT_EQ(state.shard(result).definition, ShardDefinition(shard_definition::Staging{}));
    for (const LowShardId buffer : {initial, remote, result})
      EXPECT_EQ(state.shard(buffer).tile, 0) << each.name;

    // One physical-order phase per stage, each filling the stage's slots.
    ASSERT_EQ(state.phases.size(), stages) << each.name;
    for (std::size_t stage = 0; stage < stages; ++stage) {
      const ExchangePhase& phase = state.phases[stage];
      EXPECT_EQ(phase.provenance, (WorkProvenance{.operation = SOURCE_OPERATION,
                                                  .value = output,
                                                  .reason = work_reason::OperatorInputs{}}));
      std::map<ShardView, std::vector<ShardView>> expected;
      for (std::size_t slot = 0; slot < each.slots[stage].size(); ++slot)
        expected[state.full_view(reduced.partials[each.slots[stage][slot]])].push_back(
            packed_slot(remote, static_cast<std::uint32_t>(slot), 128));
      if (stage == 0 && each.exchanged_seed)
        expected[state.full_view(reduced.partials[*each.exchanged_seed])].push_back(
            state.full_view(initial));
      std::map<ShardView, std::vector<ShardView>> actual;
      for (const LogicalExchange& transfer : phase.transfers) {
        EXPECT_EQ(transfer.order, ExchangeOrder::Physical);
        actual[transfer.source] = transfer.destinations;
      }
      EXPECT_EQ(actual, expected) << each.name << " stage " << stage;
    }

    // Stage s adds its slots to the sum of stage s - 1, alternating between the two buffers.
    ASSERT_EQ(state.kernel_runs.size(), stages) << each.name;
    for (std::size_t stage = 0; stage < stages; ++stage) {
      const KernelRun& run = state.kernel_runs[stage];
      const bool even = stage % 2 == 0;
      EXPECT_EQ(reduction_of(run)->partials, each.slots[stage].size() + 1) << each.name;
      EXPECT_EQ(run.inputs, (std::vector{KernelOperand{{state.full_view(even ? initial : result)}},
                                         KernelOperand{{state.full_view(remote)}}}))
          << each.name;
      EXPECT_EQ(run.output, state.full_view(even ? result : initial)) << each.name;
      EXPECT_EQ(run.provenance(), (WorkProvenance{.operation = SOURCE_OPERATION,
                                                  .value = output,
                                                  .reason = work_reason::OperatorKernel{}}));
    }

    // The owner's work: each stage's exchange, the seed copy at stage 0 only, the stage's run,
    // and the copy of the final sum into the output last.
    std::string expected_work = each.local_seed ? "ECK" : "EK";
    for (std::size_t stage = 1; stage < stages; ++stage)
      expected_work += "EK";
    EXPECT_EQ(work_kinds(reduced.tiles, 0), expected_work + "C") << each.name;
    ASSERT_EQ(state.local_copies.size(), each.local_seed ? 2u : 1u) << each.name;
    if (each.local_seed) {
      EXPECT_EQ(state.local_copies.front().source, reduced.partials[*each.local_seed]);
      EXPECT_EQ(state.local_copies.front().destination, initial);
    }
    EXPECT_EQ(state.local_copies.back().source, each.ends_in_result ? result : initial)
        << each.name;
    EXPECT_EQ(state.local_copies.back().destination, state.canonical[output.index()][0]);
    EXPECT_EQ(state.local_copies.back().bytes, 256u);
  }
}

TEST(LowerPackedParallelReduction, SplitsARegionOverTheOutputShardsThatOverlapIt) {
  ProgramBuilder program;
  // Output rows in halves on tiles 0 and 1; two regions of eight columns each.
  const auto output = program.value({8, 16}, F16, sharded(0, 2));
  CapturingSubscriber subscriber(tavix_platform::log::Level::Debug);
  ScopedSubscriber scope(subscriber);
  const Reduced reduced = reduce(
      program, output,
      {{{range(0, 0, 8), range(1, 0, 8)}, {2, 3}}, {{range(0, 0, 8), range(1, 8, 16)}, {3, 2}}}, 2,
      mid::ReductionStaging::Complete);
  ASSERT_EQ(outcome(reduced.result), "ok");

  const LoweringState& state = reduced.state;
  EXPECT_EQ(state.shards.size(), reduced.first_buffer + 12);
  const auto materialized = subscriber.events_named("materialized packed parallel reduction");
  ASSERT_EQ(materialized.size(), 1u);
  ASSERT_EQ(materialized[0].fields.size(), 1u);
  EXPECT_EQ(materialized[0].fields[0].name, "reduction_roots");
  EXPECT_EQ(materialized[0].fields[0].value, "4");

  // Each root's buffers lie on its output shard's tile and hold the 4 x 8 overlap; the final
  // copies write exactly the overlaps.
  for (std::size_t root = 0; root < 4; ++root) {
    const LowShard& initial = state.shards[reduced.first_buffer + 3 * root];
    EXPECT_EQ(initial.tile, root % 2) << root;
    EXPECT_EQ(initial.extents, std::vector{range(0, 0, 32)}) << root;
  }
  // No partial lies on an owner tile: every seed is exchanged.
  ASSERT_EQ(state.phases.size(), 1u);
  std::size_t into_initial = 0;
  for (const LogicalExchange& transfer : state.phases[0].transfers) {
    EXPECT_EQ(transfer.source.extents.size(), 2u);
    EXPECT_EQ(transfer.source.extents[0].physical_end - transfer.source.extents[0].start, 4u);
    for (const ShardView& destination : transfer.destinations)
      into_initial += destination.shard.index() < reduced.first_buffer + 12 &&
                      (destination.shard.index() - reduced.first_buffer) % 3 == 0;
  }
  EXPECT_EQ(into_initial, 4u);
  EXPECT_EQ(work_kinds(reduced.tiles, 0), "EKK" + std::string(state.local_copies.size() / 2, 'C'));
}

TEST(LowerPackedParallelReduction, RefusesOverlapsThatAreNoWholeMultipleOf8) {
  for (const std::uint32_t rows : {3u, 4u}) {
    ProgramBuilder program;
    const auto output = program.value({rows, 4}, F16, replicated(1));
    const Reduced reduced = reduce(program, output, {{{range(0, 0, rows), range(1, 0, 4)}, {0, 1}}},
                                   2, mid::ReductionStaging::Complete);
    EXPECT_EQ(outcome(reduced.result),
              rows == 3 ? tavix_platform::render(INVALID_PLAN) : std::string("ok"))
        << rows * 4 << " elements";
  }
}

TEST(LowerPackedParallelReduction, RequiresTheOutputShardsToCoverEveryRegionOnce) {
  struct Case {
    std::string name;
    mid::Layout output_layout;
    std::vector<ShardExtent> region;
    // Buffers made for the roots before the group is found wanting.
    std::size_t buffers;
  };
  const std::vector<Case> cases = {
      {"covered twice", replicated(2), {range(0, 0, 8), range(1, 0, 16)}, 6},
      {"half covered", replicated(1), {range(0, 0, 16), range(1, 0, 16)}, 3},
  };
  for (const Case& each : cases) {
    ProgramBuilder program;
    const auto output = program.value({8, 16}, F16, each.output_layout);
    const Reduced reduced =
        reduce(program, output, {{each.region, {2, 3}}}, 2, mid::ReductionStaging::Complete);
    EXPECT_EQ(outcome(reduced.result), tavix_platform::render(INVALID_PLAN)) << each.name;
    EXPECT_EQ(reduced.state.shards.size(), reduced.first_buffer + each.buffers) << each.name;
  }
}

TEST(LowerPackedParallelReduction, RefusesGroupsWithoutOnePartialPerInnerPartition) {
  // Fewer partials would leave the final buffer unwritten by the last stage; more would put a
  // chunk past it. Either is refused before any buffer of the group is made.
  ProgramBuilder program;
  const auto output = program.value({8, 16}, F16, replicated(1));
  const std::vector<ShardExtent> region = {range(0, 0, 8), range(1, 0, 16)};
  for (const std::vector<std::uint16_t>& tiles :
       {std::vector<std::uint16_t>{}, std::vector<std::uint16_t>{1},
        std::vector<std::uint16_t>{1, 2, 3}}) {
    const Reduced reduced =
        reduce(program, output, {{region, tiles}}, 2, mid::ReductionStaging::Streamed);
    EXPECT_EQ(outcome(reduced.result), tavix_platform::render(INVALID_PLAN)) << tiles.size();
    EXPECT_EQ(reduced.state.shards.size(), reduced.first_buffer) << tiles.size();
  }
}

TEST(LowerPackedParallelReduction, RefusesOutputsWhoseElementsAreNotTwoBytes) {
  ProgramBuilder program;
  const auto output = program.value({8, 16}, F32, replicated(1));
  const Reduced reduced = reduce(program, output, {{{range(0, 0, 8), range(1, 0, 16)}, {0, 1}}}, 2,
                                 mid::ReductionStaging::Complete);
  EXPECT_EQ(outcome(reduced.result),
            tavix_platform::render(LowLoweringError(low_lowering_error::InvalidConversionPlan{})));
}

} // namespace
} // namespace tavix_codegen::low
