// Output-stationary matrix products, blocked and streamed: the routing and validation in their
// order, the runs of every (inner block, column block, output shard), how weight blocks are read
// in place or staged and how staging is reused across inner blocks. Every lowering that
// succeeds is replayed element by element: each run must find its left slice and exactly its
// weight block in the views it names, at the point of its tile's work where it runs.
#include <gtest/gtest.h>

#include "gemm_support.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;

// Rows split over two tiles; the weights are the tests' to choose.
struct GemmProgram {
  ProgramBuilder program;
  mid::MidValueId left;
  mid::MidValueId right;
  mid::MidValueId output;
};

GemmProgram row_split_gemm(std::uint32_t inner, std::uint32_t columns, mid::Precision weights,
                           mid::Layout weight_layout) {
  GemmProgram built;
  built.left = built.program.value({8, inner}, F16, sharded(0, 2));
  built.right = built.program.value({inner, columns}, weights, std::move(weight_layout));
  built.output = built.program.value({8, columns}, F16, sharded(0, 2));
  return built;
}

mid::MidOperation product(const GemmProgram& built, GemmPlan plan = {}) {
  return gemm_operation(built.program.graph, {built.left, built.right}, {built.output}, plan);
}

// A right requirement in the weights' own format whose layout splits the inner axis, which
// sends the product to the streamed lowering.
mid::OperandRequirement inner_split_requirement(const GemmProgram& built, std::uint16_t partitions,
                                                mid::Precision precision) {
  mid::TensorFormat format = format_of(built.program.graph, built.right);
  format.precision = std::move(precision);
  format.layout.tiling.axes = {
      mid::AxisTiling::create(mid::tensor_axis::FromEnd{2}, partitions, 64, mid::Padding::Zero)};
  return requirement_in(format);
}

std::vector<LowShardId> operand_shards(const LoweringState& state,
                                       std::initializer_list<mid::MidValueId> values) {
  std::vector<LowShardId> shards;
  for (const mid::MidValueId value : values)
    for (const LowShardId shard : state.canonical[value.index()])
      shards.push_back(shard);
  return shards;
}

std::size_t replay_checked(const LoweredGemm& lowered,
                           std::initializer_list<mid::MidValueId> operands) {
  return expect_gemm_operands_hold_their_blocks(lowered.state, lowered.tiles,
                                                operand_shards(lowered.state, operands));
}

std::vector<mid::GemmKernelMode> modes_on(const LoweredGemm& lowered, std::uint16_t tile) {
  std::vector<mid::GemmKernelMode> modes;
  for (const KernelRun* run : runs_on(lowered.state, lowered.tiles, tile))
    modes.push_back(gemm_of(*run)->mode);
  return modes;
}

TEST(LowerBlockedGemm, RoutesAndValidatesInOrder) {
  const GemmProgram base = row_split_gemm(256, 64, F16, replicated(2));
  const mid::MidGraph& graph = base.program.graph;
  mid::OperatorRequirements one_requirement =
      gemm_requirements(graph, base.left, base.right, base.output);
  one_requirement.inputs.pop_back();
  mid::MidOperation without_weight_requirement = product(base);
  without_weight_requirement.operator_plan->requirements = one_requirement;
  mid::MidOperation unknown_weights = product(base);
  unknown_weights.inputs[1] = value_id(99);

  struct Case {
    std::string name;
    mid::MidOperation operation;
    LowLoweringError error;
  };
  const std::vector<Case> cases = {
      {"swapped output-stationary", product(base, {.orientation = mid::GemmOrientation::Swapped}),
       INVALID_PLAN},
      {"three inputs before two results",
       gemm_operation(graph, {base.left, base.right, base.right}, {base.output, base.output}, {}),
       INVALID_PLAN},
      {"two results",
       gemm_operation(graph, {base.left, base.right}, {base.output, base.output}, {}),
       low_lowering_error::ResultArity{}},
      {"no weight requirement", without_weight_requirement, INVALID_PLAN},
      {"zero inner block", product(base, {.inner_block = 0}), INVALID_PLAN},
      {"zero column block", product(base, {.output_column_block = 0}), INVALID_PLAN},
      {"unknown weights", unknown_weights, low_lowering_error::UnknownValue{value_id(99)}},
      {"inner extent not a multiple", product(base, {.inner_block = 96}), INVALID_PLAN},
      {"column extent not a multiple", product(base, {.output_column_block = 48}), INVALID_PLAN},
  };
  for (const Case& each : cases) {
    LoweredGemm lowered = lower_gemm(base.program, 2, each.operation);
    EXPECT_EQ(outcome(lowered.result), tavix_platform::render(each.error)) << each.name;
    EXPECT_TRUE(lowered.state.kernel_runs.empty()) << each.name;
  }
}

TEST(LowerBlockedGemm, RefusesOperandsThatAreNoMatrices) {
  struct Case {
    std::string name;
    graph::TensorShape left;
    graph::TensorShape right;
    graph::TensorShape output;
  };
  const std::vector<Case> cases = {
      {"left of rank 1", {256}, {256, 64}, {8, 64}},
      {"output of rank 1", {8, 256}, {256, 64}, {64}},
      // Narrowed on its last two axes like the others; refused rather than left to a broken
      // shard query.
      {"weights of rank 1", {8, 256}, {256}, {8, 64}},
      // A zero extent is a multiple of every block size but has no column block to step over.
      {"no columns", {8, 256}, {256, 0}, {8, 0}},
  };
  for (const Case& each : cases) {
    ProgramBuilder program;
    const auto left = program.value(each.left, F16, replicated(2));
    const auto right = program.value(each.right, F16, replicated(2));
    const auto output = program.value(each.output, F16, replicated(2));
    const LoweredGemm lowered =
        lower_gemm(program, 2, gemm_operation(program.graph, {left, right}, {output}, {}));
    EXPECT_EQ(outcome(lowered.result), tavix_platform::render(INVALID_PLAN)) << each.name;
    EXPECT_EQ(lowered.state.shards.size(), 6u) << each.name;
  }
}

TEST(LowerBlockedGemm, RefusesBlocksThatNoShardCovers) {
  // Weights for 32 of the 64 output columns.
  const GemmProgram narrow_weights = [] {
    GemmProgram built;
    built.left = built.program.value({8, 256}, F16, sharded(0, 2));
    built.right = built.program.value({256, 32}, F16, replicated(2));
    built.output = built.program.value({8, 64}, F16, sharded(0, 2));
    return built;
  }();
  EXPECT_EQ(outcome(lower_gemm(narrow_weights.program, 2, product(narrow_weights)).result),
            tavix_platform::render(INVALID_PLAN));

  // Output columns split in halves, one column block of 128: no output shard spans the block.
  // The blocked lowering refuses it; the streamed one passes it over without work.
  GemmProgram halves;
  halves.left = halves.program.value({8, 256}, F16, replicated(2));
  halves.right = halves.program.value({256, 128}, F16, replicated(2));
  halves.output = halves.program.value({8, 128}, F16, sharded(1, 2));
  const LoweredGemm blocked =
      lower_gemm(halves.program, 2, product(halves, {.output_column_block = 128}));
  EXPECT_EQ(outcome(blocked.result), tavix_platform::render(INVALID_PLAN));
  const LoweredGemm streamed =
      lower_gemm(halves.program, 2,
                 product(halves, {.output_column_block = 128,
                                  .right_requirement = inner_split_requirement(halves, 2, F16)}));
  EXPECT_EQ(outcome(streamed.result), "ok");
  EXPECT_TRUE(streamed.state.kernel_runs.empty());
  EXPECT_TRUE(streamed.state.phases.empty());
}

TEST(LowerBlockedGemm, ReadsWholeRowWeightBlocksInPlaceAndAccumulatesOverInnerBlocks) {
  const GemmProgram built = row_split_gemm(256, 64, F16, replicated(2));
  // `MatchRemote` stages local blocks only under interleaved staging, which F16 blocks that
  // already form one span never get.
  for (const mid::LocalOperandStaging staging :
       {mid::LocalOperandStaging::Direct, mid::LocalOperandStaging::MatchRemote}) {
    const mid::OperandRequirement weights =
        requirement_in(format_of(built.program.graph, built.right)).with_local_staging(staging);
    const LoweredGemm lowered =
        lower_gemm(built.program, 2, product(built, {.right_requirement = weights}));
    ASSERT_EQ(outcome(lowered.result), "ok");
    EXPECT_TRUE(lowered.state.phases.empty());
    EXPECT_TRUE(lowered.state.local_copies.empty());
    EXPECT_EQ(lowered.state.shards.size(), 6u) << "no staging shard";
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
      EXPECT_EQ(work_kinds(lowered.tiles, tile), "KKKK");
      using enum mid::GemmKernelMode;
      EXPECT_EQ(modes_on(lowered, tile),
                (std::vector<mid::GemmKernelMode>{Initialize, Accumulate, Accumulate, Accumulate}));
      const std::vector<const KernelRun*> runs = runs_on(lowered.state, lowered.tiles, tile);
      const LowShardId own_weights = lowered.state.canonical[built.right.index()][tile];
      for (const KernelRun* run : runs) {
        EXPECT_EQ(run->output, runs.front()->output);
        EXPECT_EQ(run->inputs[1].views[0].shard, own_weights);
        EXPECT_EQ(gemm_of(*run)->weights, mid::GemmWeightLoad::Standard);
        EXPECT_EQ(run->requirements(),
                  KernelRequirements(kernel_requirements::Operator{
                      product(built, {.right_requirement = weights}).operator_plan->requirements}));
      }
    }
    EXPECT_EQ(replay_checked(lowered, {built.left, built.right}), 8u);
  }
}

TEST(LowerBlockedGemm, StagesSplitLocalBlocksIntoOneStorageAliasedByLaterInnerBlocks) {
  // F32 weights: never interleaved, so the half-width blocks are copied row by row.
  const GemmProgram built = row_split_gemm(256, 64, F32, replicated(2));
  const LoweredGemm lowered =
      lower_gemm(built.program, 2, product(built, {.output_column_block = 32}));
  ASSERT_EQ(outcome(lowered.result), "ok");
  EXPECT_TRUE(lowered.state.phases.empty());

  // Per (tile, column block): the first staging shard copies the weights, the three later inner
  // blocks alias it.
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<ShardDefinition>> staging;
  for (std::size_t index = 6; index < lowered.state.shards.size(); ++index) {
    const LowShard& shard = lowered.state.shards[index];
    EXPECT_EQ(shard.tensor_type.format.layout.memory_class, mid::MemoryClass::Tavix21Standard);
    staging[{shard.tile, shard.extents[1].start}].push_back(shard.definition);
  }
  ASSERT_EQ(staging.size(), 4u);
  for (const auto& [key, definitions] : staging) {
    const LowShardId weights = lowered.state.canonical[built.right.index()][key.first];
    ASSERT_EQ(definitions.size(), 4u);
    EXPECT_EQ(definitions[0], ShardDefinition(shard_definition::LocalCopy{weights}));
    const LowShardId first = std::get_if<shard_definition::Alias>(&definitions[1])
                                 ? std::get<shard_definition::Alias>(definitions[1]).target
                                 : LowShardId{};
    EXPECT_EQ(lowered.state.shard(first).definition, definitions[0]);
    EXPECT_EQ(definitions[2], definitions[1]);
    EXPECT_EQ(definitions[3], definitions[1]);
  }
  // 64 rows of 32 elements per block, one contiguous copy each, then the two column blocks' runs.
  const std::string block = std::string(128, 'C') + "KK";
  EXPECT_EQ(work_kinds(lowered.tiles, 0), block + block + block + block);
  for (const LocalCopy& copy : lowered.state.local_copies) {
    EXPECT_EQ(copy.bytes, 128u);
    EXPECT_EQ(copy.pattern, LocalCopyPattern(local_copy_pattern::Contiguous{}));
  }
  EXPECT_EQ(replay_checked(lowered, {built.left, built.right}), 16u);
}

TEST(LowerBlockedGemm, StagesUnderUniformInterleavingWhenEveryTileCanHoldItsBlock) {
  // F16 half-width blocks on every output tile: all staged into interleaved memory.
  const GemmProgram built = row_split_gemm(256, 64, F16, replicated(2));
  const LoweredGemm lowered =
      lower_gemm(built.program, 2, product(built, {.output_column_block = 32}));
  ASSERT_EQ(outcome(lowered.result), "ok");
  ASSERT_EQ(lowered.state.shards.size(), 6u + 2 * 2 * 4);
  for (std::size_t index = 6; index < lowered.state.shards.size(); ++index)
    EXPECT_EQ(memory_of(lowered.state, shard_id(static_cast<std::uint32_t>(index))),
              mid::MemoryClass::Tavix21Interleaved);
  for (const KernelRun& run : lowered.state.kernel_runs)
    EXPECT_EQ(gemm_of(run)->weights, mid::GemmWeightLoad::Interleaved);
  EXPECT_EQ(replay_checked(lowered, {built.left, built.right}), 16u);

  // An access tail beyond the interleaved memory leaves no room: the blocks are staged in the
  // weights' own memory and loaded as planned.
  mid::OperandRequirement no_room = requirement_in(format_of(built.program.graph, built.right))
                                        .with_access_tail(mid::TAVIX21_INTERLEAVED_BYTES);
  const LoweredGemm crowded = lower_gemm(
      built.program, 2, product(built, {.output_column_block = 32, .right_requirement = no_room}));
  ASSERT_EQ(outcome(crowded.result), "ok");
  for (std::size_t index = 6; index < crowded.state.shards.size(); ++index)
    EXPECT_EQ(memory_of(crowded.state, shard_id(static_cast<std::uint32_t>(index))),
              mid::MemoryClass::Tavix21Standard);
  for (const KernelRun& run : crowded.state.kernel_runs)
    EXPECT_EQ(gemm_of(run)->weights, mid::GemmWeightLoad::Standard);
}

TEST(LowerBlockedGemm, ReceivesRemoteBlocksIntoOneStagingShardPerTileAndColumnBlock) {
  // Tile 0 holds weight columns [0, 64), tile 1 columns [64, 128); each output tile needs both.
  const GemmProgram built = row_split_gemm(256, 128, F16, sharded(1, 2));
  const mid::MidOperation operation = product(built);
  const LoweredGemm lowered = lower_gemm(built.program, 2, operation);
  ASSERT_EQ(outcome(lowered.result), "ok");

  const std::vector<LowShardId> staging =
      shards_defined_as<shard_definition::ExchangeStaging>(lowered.state);
  ASSERT_EQ(staging.size(), 2u) << "one per (tile, column block), whatever the inner blocks";
  ASSERT_EQ(lowered.state.phases.size(), 4u);
  for (const ExchangePhase& phase : lowered.state.phases) {
    EXPECT_EQ(phase.provenance, (WorkProvenance{.operation = operation.source,
                                                .value = built.right,
                                                .reason = work_reason::OperatorInput{.input = 1}}));
    ASSERT_EQ(phase.transfers.size(), 2u);
    for (const LogicalExchange& transfer : phase.transfers) {
      ASSERT_EQ(transfer.destinations.size(), 1u);
      EXPECT_TRUE(std::ranges::find(staging, transfer.destinations[0].shard) != staging.end());
    }
  }
  EXPECT_EQ(work_kinds(lowered.tiles, 0), "EKKEKKEKKEKK");
  EXPECT_EQ(replay_checked(lowered, {built.left, built.right}), 16u);
}

TEST(LowerBlockedGemm, GathersADeferredLeftSliceOncePerTileAndInnerBlock) {
  ProgramBuilder program;
  // Rows 0 and 1 of the output are two shards on tile 0.
  const auto output = program.value({4, 64}, F16, mid::Layout::logical_linear(2, 64));
  const auto left = program.value({4, 128}, F16, sharded(0, 2));
  const auto source = program.value({4, 128}, F16, sharded(1, 2));
  const auto right = program.value({128, 64}, F16, replicated(2));
  const mid::MidOperation operation = gemm_operation(program.graph, {left, right}, {output}, {});
  LoweredGemm lowered = prepare(program, 2);
  lowered.state.deferred_conversions.emplace(left, source);
  lowered.result = lowered.state.lower_operator(operation, lowered.tiles);
  ASSERT_EQ(outcome(lowered.result), "ok");

  EXPECT_EQ(shards_defined_as<shard_definition::ExchangeStaging>(lowered.state).size(), 4u)
      << "one gather per (tile, inner block)";
  // Two output shards on each tile.
  const std::vector<const KernelRun*> runs = runs_on(lowered.state, lowered.tiles, 0);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0]->inputs[0], runs[1]->inputs[0]);
  EXPECT_EQ(runs[2]->inputs[0], runs[3]->inputs[0]);
  EXPECT_NE(runs[0]->output, runs[1]->output);
  ASSERT_FALSE(lowered.state.phases.empty());
  for (const ExchangePhase& phase : lowered.state.phases)
    EXPECT_EQ(phase.provenance, (WorkProvenance{.operation = operation.source,
                                                .value = std::nullopt,
                                                .reason = work_reason::OperatorInputs{}}));
  EXPECT_EQ(replay_checked(lowered, {source, right}), 8u);
}

TEST(LowerStreamedBlockedGemm, RoutesOnlyWeightsSplitOverTheInnerAxis) {
  const GemmProgram built = row_split_gemm(256, 64, F32, replicated(2));
  for (const std::uint16_t partitions : {std::uint16_t{1}, std::uint16_t{2}}) {
    const LoweredGemm lowered = lower_gemm(
        built.program, 2,
        product(built, {.output_column_block = 32,
                        .right_requirement = inner_split_requirement(built, partitions, F32)}));
    ASSERT_EQ(outcome(lowered.result), "ok") << partitions;
    // The streamed lowering keeps one `Staging` shard per (tile, column block); the blocked one
    // pushes a copy or an alias per inner block.
    EXPECT_EQ(shards_defined_as<shard_definition::Staging>(lowered.state).size(),
              partitions == 2 ? 4u : 0u);
    EXPECT_EQ(shards_defined_as<shard_definition::LocalCopy>(lowered.state).size(),
              partitions == 2 ? 0u : 4u);
  }
  const LoweredGemm zero_blocks =
      lower_gemm(built.program, 2,
                 product(built, {.inner_block = 0,
                                 .right_requirement = inner_split_requirement(built, 2, F32)}));
  EXPECT_EQ(outcome(zero_blocks.result), tavix_platform::render(INVALID_PLAN));
}

TEST(LowerStreamedBlockedGemm, RefillsOneStagingShardPerTileAndColumnBlockEveryInnerBlock) {
  // Half-width column blocks: local blocks span 64 rows each, remote ones arrive by exchange.
  const GemmProgram built = row_split_gemm(256, 128, F16, sharded(1, 2));
  struct Case {
    mid::Precision precision;
    mid::MemoryClass staging_memory;
    mid::GemmWeightLoad load;
  };
  for (const Case& each :
       {Case{F16, mid::MemoryClass::Tavix21Interleaved, mid::GemmWeightLoad::Interleaved},
        Case{F32, mid::MemoryClass::Tavix21Standard, mid::GemmWeightLoad::Standard}}) {
    const std::string name = tavix_platform::render(each.precision);
    const LoweredGemm lowered = lower_gemm(
        built.program, 2,
        product(built, {.output_column_block = 32,
                        .right_requirement = inner_split_requirement(built, 2, each.precision)}));
    ASSERT_EQ(outcome(lowered.result), "ok") << name;

    // Per tile two local blocks in `Staging` shards and two remote ones in `ExchangeStaging`
    // shards, made at the first inner block and reused by the three others.
    const std::vector<LowShardId> local =
        shards_defined_as<shard_definition::Staging>(lowered.state);
    const std::vector<LowShardId> remote =
        shards_defined_as<shard_definition::ExchangeStaging>(lowered.state);
    EXPECT_EQ(local.size(), 4u) << name;
    EXPECT_EQ(remote.size(), 4u) << name;
    for (const LowShardId shard : local)
      EXPECT_EQ(memory_of(lowered.state, shard), each.staging_memory) << name;
    for (const LowShardId shard : remote)
      EXPECT_EQ(memory_of(lowered.state, shard), each.staging_memory) << name;
    for (const KernelRun& run : lowered.state.kernel_runs)
      EXPECT_EQ(gemm_of(run)->weights, each.load) << name;

    // Each inner block: its exchange, the refill of both local staging shards, four runs.
    // Appended piecewise: g++ 12 warns falsely on the concatenation of temporaries.
    std::string block = "E";
    block.append(128, 'C');
    block.append("KKKK");
    EXPECT_EQ(work_kinds(lowered.tiles, 1), block + block + block + block) << name;
    EXPECT_EQ(replay_checked(lowered, {built.left, built.right}), 32u) << name;
  }
}

TEST(LowerStreamedBlockedGemm, StagesOneSpanLocalBlocksUnderInterleavingWhenTheyMustMatchRemote) {
  const GemmProgram built = row_split_gemm(256, 64, F16, replicated(2));
  for (const mid::LocalOperandStaging staging :
       {mid::LocalOperandStaging::Direct, mid::LocalOperandStaging::MatchRemote}) {
    const mid::OperandRequirement weights =
        inner_split_requirement(built, 2, F16).with_local_staging(staging);
    const LoweredGemm lowered =
        lower_gemm(built.program, 2, product(built, {.right_requirement = weights}));
    ASSERT_EQ(outcome(lowered.result), "ok");
    const bool staged = staging == mid::LocalOperandStaging::MatchRemote;
    EXPECT_EQ(shards_defined_as<shard_definition::Staging>(lowered.state).size(), staged ? 2u : 0u);
    for (const KernelRun& run : lowered.state.kernel_runs)
      EXPECT_EQ(gemm_of(run)->weights,
                staged ? mid::GemmWeightLoad::Interleaved : mid::GemmWeightLoad::Standard);
    EXPECT_EQ(replay_checked(lowered, {built.left, built.right}), 8u);
  }
}

} // namespace
} // namespace tavix_codegen::low
