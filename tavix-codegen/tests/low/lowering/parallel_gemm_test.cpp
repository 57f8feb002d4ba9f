// Parallel-reduction matrix products: validation, balanced column partitions, replicas serving
// one column partition each, partials written in place or staged, weight panels read in place or
// staged, runs per panel or per block, and the hand-over of every partial group to the packed
// reduction. Partial products are replayed element by element wherever the roles allow it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <map>
#include <set>

#include "gemm_support.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;
using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::ScopedSubscriber;

// Builds an axis tiling counted from the shape's end, with zero padding: `FromEnd{1}` is the last
// axis and `FromEnd{2}` the one before it. On the [8, 128] left operand, split(1, 2, 64) makes two
// inner halves of 64, and split(2, 2, 1) makes two row halves.
mid::AxisTiling split(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block) {
  return mid::AxisTiling::create(mid::tensor_axis::FromEnd{from_end}, partitions, block,
                                 mid::Padding::Zero);
}

// Wraps a tiling into a row-major layout; `replicas` is how many tiles hold each piece, so
// `tile_count` counts every copy of every piece.
mid::Layout tiled(std::uint16_t tile_count, std::uint16_t replicas,
                  std::vector<mid::AxisTiling> axes) {
  return mid::Layout::row_major(
      mid::TensorTiling{.tile_count = tile_count, .replicas = replicas, .axes = std::move(axes)});
}

// Result partitions are fixed at 1 here, so a single reduced group covers the whole output unless
// a test overrides them, as `with_results` does below.
mid::gemm_distribution::ParallelReduction
reduction(std::uint16_t row_partitions, std::uint16_t column_partitions,
          std::uint16_t inner_partitions,
          mid::ReductionStaging staging = mid::ReductionStaging::Complete) {
  return {.row_partitions = row_partitions,
          .column_partitions = column_partitions,
          .inner_partitions = inner_partitions,
          .result_row_partitions = 1,
          .result_column_partitions = 1,
          .reduction_staging = staging};
}

// Keeps the builder, the three value ids and the plan together so a test can edit any of them
// before lowering.
struct ParallelProgram {
  ProgramBuilder program;
  mid::MidValueId left;
  mid::MidValueId right;
  mid::MidValueId output;
  GemmPlan plan;

  // Rebuilds the operation from the current graph on each call, so later edits to `program.graph`
  // or `plan` reach every lowering that uses it.
  [[nodiscard]] mid::MidOperation operation() const {
    return gemm_operation(program.graph, {left, right}, {output}, plan);
  }
};

// Four tiles: left rows in halves by inner halves (tile t: rows half t mod 2, inner half t / 2),
// the output's rows in quarters (tile t: rows [2t, 2t + 2)), weights on `weight_layout`.
ParallelProgram
row_and_inner_split(mid::Layout weight_layout,
                    mid::Layout output_layout = tiled(4, 1, {split(2, 4, 1), split(1, 1, 16)})) {
  ParallelProgram built;
  // Four pieces from two row halves times two inner halves, one piece per tile, which matches the
  // plan's 2 row partitions by 2 inner partitions below.
  built.left = built.program.value({8, 128}, F16, tiled(4, 1, {split(2, 2, 1), split(1, 2, 64)}));
  built.right = built.program.value({128, 64}, F16, std::move(weight_layout));
  built.output = built.program.value({8, 64}, F16, std::move(output_layout));
  // Two row partitions, one column partition and two inner partitions: each row half gets two
  // partials, one per inner half.
  built.plan = GemmPlan{.distribution = reduction(2, 1, 2)};
  return built;
}

// Every left piece (inner halves) held by `replicas` tiles; the whole output on tile 0, its
// columns tiled in grains of `grain`.
ParallelProgram replicated_pieces(std::uint16_t replicas, std::uint16_t column_partitions,
                                  std::uint32_t grain, std::uint32_t output_column_block) {
  ParallelProgram built;
  // Two inner halves each held by `replicas` tiles, for example three replicas giving six tiles.
  const auto tiles = static_cast<std::uint16_t>(2 * replicas);
  built.left = built.program.value({8, 128}, F16, tiled(tiles, replicas, {split(1, 2, 64)}));
  built.right = built.program.value({128, 96}, F16, replicated(tiles));
  // The output's column block `grain` fixes the unit that the balanced column partitions are built
  // from: 96 columns in grains of 16 give six grains.
  built.output = built.program.value({8, 96}, F16, tiled(1, 1, {split(1, 1, grain)}));
  // Column partitions are a separate argument from `replicas`, so a test can ask for more
  // partitions than there are replicas of a piece.
  built.plan = GemmPlan{.output_column_block = output_column_block,
                        .distribution = reduction(1, column_partitions, 2)};
  return built;
}

// Two tiles, each with one inner half of the left operand and the weight rows it needs; the
// output's rows in halves.
ParallelProgram inner_halves_with_their_weights() {
  ParallelProgram built;
  built.left = built.program.value({8, 128}, F16, tiled(2, 1, {split(1, 2, 64)}));
  // Weight rows (the inner axis, second from the end) split in halves of 64, so tile t holds
  // exactly the weight rows its left inner half multiplies.
  built.right = built.program.value({128, 64}, F16, tiled(2, 1, {split(2, 2, 64)}));
  built.output = built.program.value({8, 64}, F16, tiled(2, 1, {split(2, 2, 1), split(1, 1, 16)}));
  // One row and one column partition with two inner partitions: the whole output is one group of
  // two partials.
  built.plan = GemmPlan{.distribution = reduction(1, 1, 2)};
  return built;
}

// Lowers the built operation on `tile_count` tiles and keeps both the result and the lowering
// state for inspection.
LoweredGemm lowered_gemm(const ParallelProgram& built, std::uint16_t tile_count) {
  return lower_gemm(built.program, tile_count, built.operation());
}

// Seeds the replay with the canonical shards of both operands only. Every staging or exchange
// shard the runs read must therefore be filled by the lowered transfers. Tests compare the count
// it returns with the number of product runs.
std::size_t replay_partials(const LoweredGemm& lowered, const ParallelProgram& built) {
  std::vector<LowShardId> seeded = lowered.state.canonical[built.left.index()];
  for (const LowShardId shard : lowered.state.canonical[built.right.index()])
    seeded.push_back(shard);
  return expect_gemm_operands_hold_their_blocks(lowered.state, lowered.tiles, seeded);
}

// Returns pointers into `state.kernel_runs` in lowering order. They stay valid only while that
// state lives and its run list is not resized.
std::vector<const KernelRun*> gemm_runs(const LoweringState& state) {
  std::vector<const KernelRun*> runs;
  for (const KernelRun& run : state.kernel_runs) {
    if (gemm_of(run))
      runs.push_back(&run);
  }
  return runs;
}

// Returns the first field with that name. An absent field yields "<missing>", so the string
// comparison fails and shows what was missing.
std::string field_of(const tavix_platform::log::Event& event, std::string_view name) {
  for (const auto& field : event.fields) {
    if (field.name == name)
      return field.value;
  }
  return "<missing>";
}

// Plans are checked in list order. The final case, with a valid plan, proves that the ids 90 to 92
// are unknown to the state.
TEST(LowerParallelReductionGemm, ValidatesThePlanBeforeReadingAnyShard) {
  const ParallelProgram built = row_and_inner_split(replicated(4));
  const mid::MidGraph& graph = built.program.graph;
  // Values the state does not know: each plan must fail before a shard is read.
  const auto unknown = [&](mid::gemm_distribution::ParallelReduction distribution) {
    mid::MidOperation operation = gemm_operation(graph, {built.left, built.right}, {built.output},
                                                 GemmPlan{.distribution = distribution});
    // These ids are not values of the built program, so only a check made before any shard lookup
    // can produce an error other than UnknownValue.
    operation.inputs = {value_id(90), value_id(91)};
    operation.results = {value_id(92)};
    return operation;
  };
  auto with_results = [](mid::gemm_distribution::ParallelReduction distribution, std::uint16_t rows,
                         std::uint16_t columns) {
    distribution.result_row_partitions = rows;
    distribution.result_column_partitions = columns;
    return distribution;
  };
  struct Case {
    std::string name;
    mid::MidOperation operation;
    LowLoweringError error;
  };
  // Three inputs fail as INVALID_PLAN while two results fail with their own ResultArity error. The
  // result grid case asks for 2 × 3 = 6 result partitions against 4 inner partitions.
  const std::vector<Case> cases = {
      {"three inputs",
       gemm_operation(graph, {built.left, built.right, built.right}, {built.output}, built.plan),
       INVALID_PLAN},
      {"two results",
       gemm_operation(graph, {built.left, built.right}, {built.output, built.output}, built.plan),
       low_lowering_error::ResultArity{}},
      {"one inner partition", unknown(reduction(2, 1, 1)), INVALID_PLAN},
      {"zero row partitions", unknown(reduction(0, 1, 2)), INVALID_PLAN},
      {"zero column partitions", unknown(reduction(2, 0, 2)), INVALID_PLAN},
      {"zero result partitions", unknown(with_results(reduction(2, 1, 2), 0, 1)), INVALID_PLAN},
      {"a result grid larger than the inner partitions",
       unknown(with_results(reduction(2, 1, 4), 2, 3)), INVALID_PLAN},
      {"known partitions, unknown values", unknown(reduction(2, 1, 2)),
       low_lowering_error::UnknownValue{value_id(90)}},
  };
  for (const Case& each : cases) {
    const LoweredGemm lowered = lower_gemm(built.program, 4, each.operation);
    EXPECT_EQ(outcome(lowered.result), tavix_platform::render(each.error)) << each.name;
  }

  // A zero inner block is refused even though the operands and the plan are otherwise valid.
  GemmPlan zero_block = built.plan;
  zero_block.inner_block = 0;
  EXPECT_EQ(outcome(lower_gemm(built.program, 4,
                               gemm_operation(graph, {built.left, built.right}, {built.output},
                                              zero_block))
                        .result),
            tavix_platform::render(INVALID_PLAN));
}

TEST(LowerParallelReductionGemm, RefusesOperandsThatDoNotFitThePartitioning) {
  struct Case {
    std::string name;
    ParallelProgram built;
  };
  std::vector<Case> cases;
  {
    ParallelProgram built = row_and_inner_split(replicated(4));
    // Each left piece spans 64 inner rows, and 64 is not a multiple of 96.
    built.plan.inner_block = 96;
    cases.push_back({"a left piece's inner range not a multiple of the inner block", built});
  }
  {
    // The second argument replaces the output layout: a replicated output has no column axis
    // tiling to partition.
    ParallelProgram built = row_and_inner_split(replicated(4), replicated(4));
    cases.push_back({"an output without a column tiling", built});
  }
  {
    ParallelProgram built;
    built.left = built.program.value({8, 128}, F16, tiled(2, 1, {split(1, 2, 64)}));
    // The weights have only one axis, so no [inner, columns] matrix can be read from them.
    built.right = built.program.value({128}, F16, replicated(2));
    built.output = built.program.value({8, 64}, F16, tiled(1, 1, {split(1, 1, 16)}));
    built.plan = GemmPlan{.distribution = reduction(1, 1, 2)};
    cases.push_back({"weights of rank 1", built});
  }
  {
    ParallelProgram built = row_and_inner_split(replicated(4));
    // The shape is edited after the values are built. `operation()` reads the graph afresh, so the
    // plan sees 32 weight columns against a 64-column output.
    built.program.graph.values[built.right.index()].tensor_type.shape = {128, 32};
    cases.push_back({"no weight shard for the partition's columns", built});
  }
  for (const Case& each : cases)
    EXPECT_EQ(outcome(lowered_gemm(each.built, 4).result), tavix_platform::render(INVALID_PLAN))
        << each.name;
}

TEST(LowerParallelReductionGemm, SplitsColumnsIntoBalancedGrains) {
  struct Case {
    std::uint32_t grain;
    std::uint16_t partitions;
    std::uint32_t output_column_block;
    // Empty when the plan is refused.
    std::vector<std::uint32_t> widths;
  };
  // Each case uses its partition count both as replicas per piece and as column partitions, on
  // twice that many tiles. Seven partitions for six grains leaves a partition with no grain. Four
  // grains of 24 over two partitions give two grains each: 48 and 48.
  const std::vector<Case> cases = {
      // Six grains of 16 over four partitions: 2, 2, 1, 1.
      {16, 4, 32, {32, 32, 16, 16}},
      {16, 4, 16, {}},
      {16, 7, 64, {}},
      // Four grains of 24: every partition 24 columns wide, not a multiple of 16.
      {24, 4, 64, {}},
      {24, 2, 64, {48, 48}},
  };
  for (const Case& each : cases) {
    const std::string name = fmt::format("grain {} over {}, block {}", each.grain, each.partitions,
                                         each.output_column_block);
    const ParallelProgram built =
        replicated_pieces(each.partitions, each.partitions, each.grain, each.output_column_block);
    const LoweredGemm lowered =
        lowered_gemm(built, static_cast<std::uint16_t>(2 * each.partitions));
    if (each.widths.empty()) {
      EXPECT_EQ(outcome(lowered.result), tavix_platform::render(INVALID_PLAN)) << name;
      continue;
    }
    ASSERT_EQ(outcome(lowered.result), "ok") << name;
    // One run per left piece, in column-partition order.
    const std::vector<const KernelRun*> runs = gemm_runs(lowered.state);
    // Two runs per column partition, one for each inner half of the left operand.
    ASSERT_EQ(runs.size(), 2 * each.widths.size()) << name;
    std::uint32_t start = 0;
    for (std::size_t partition = 0; partition < each.widths.size(); ++partition) {
      // Both runs of a partition write the same column range: [start, start + width).
      for (const KernelRun* run : {runs[2 * partition], runs[2 * partition + 1]}) {
        EXPECT_EQ(gemm_of(*run)->output_columns, each.widths[partition]) << name;
        EXPECT_EQ(run->output.extents[1], range(1, start, start + each.widths[partition])) << name;
      }
      start += each.widths[partition];
    }
    // Each run's partial must replay correctly from the seeded operands.
    EXPECT_EQ(replay_partials(lowered, built), runs.size()) << name;
  }
}

TEST(LowerParallelReductionGemm, LetsTheNthReplicaByTileServeTheNthColumnPartition) {
  const ParallelProgram three = replicated_pieces(3, 3, 16, 64);
  const LoweredGemm lowered = lowered_gemm(three, 6);
  ASSERT_EQ(outcome(lowered.result), "ok");
  // Tile t holds replica t mod 3 of inner half t / 3.
  for (std::uint16_t tile = 0; tile < 6; ++tile) {
    const std::vector<const KernelRun*> runs = runs_on(lowered.state, lowered.tiles, tile);
    ASSERT_FALSE(runs.empty()) << tile;
    // 96 columns in three balanced partitions of two 16-column grains each: tile 4 (replica 1)
    // serves partition 1, columns [32, 64).
    const std::uint32_t start = 32u * (tile % 3u);
    EXPECT_EQ(runs.front()->output.extents[1], range(1, start, start + 32)) << tile;
  }

  const ParallelProgram two_replicas = replicated_pieces(2, 3, 16, 64);
  // Two replicas per piece cannot serve three column partitions, and the plan is refused.
  EXPECT_EQ(outcome(lowered_gemm(two_replicas, 4).result), tavix_platform::render(INVALID_PLAN));
}

TEST(LowerParallelReductionGemm, ComputesLocalPartialsWithoutExchangeAndHandsGroupsOver) {
  const ParallelProgram built = inner_halves_with_their_weights();
  // Debug level so the lowering's debug events are captured while the scope is alive.
  CapturingSubscriber subscriber(tavix_platform::log::Level::Debug);
  ScopedSubscriber scope(subscriber);
  const LoweredGemm lowered = lowered_gemm(built, 2);
  ASSERT_EQ(outcome(lowered.result), "ok");

  // No exchange phase may carry any reason other than `OperatorInputs`: the local weights reach
  // each run without an exchange.
  for (const ExchangePhase& phase : lowered.state.phases)
    EXPECT_EQ(phase.provenance.reason, WorkReason(work_reason::OperatorInputs{}))
        << "only the reduction exchanges";
  // Row-major outputs cannot take the partials: one staging shard per left piece.
  const std::vector<const KernelRun*> runs = gemm_runs(lowered.state);
  ASSERT_EQ(runs.size(), 2u);
  for (const KernelRun* run : runs) {
    // Each piece's partial starts fresh, with the weights read in the standard load.
    EXPECT_EQ(gemm_of(*run)->mode, mid::GemmKernelMode::Initialize);
    EXPECT_EQ(gemm_of(*run)->weights, mid::GemmWeightLoad::Standard);
    const LowShard& partial = lowered.state.shard(run->output.shard);
    EXPECT_EQ(partial.definition, ShardDefinition(shard_definition::Staging{}));
    EXPECT_EQ(partial.tensor_type.format.layout.order,
              mid::ElementOrder(panel(mid::PanelOrder::Output)));
    // A product run carries the operation's planned requirements unchanged when the orientation is
    // not swapped.
    EXPECT_EQ(run->requirements(), KernelRequirements(kernel_requirements::Operator{
                                       built.operation().operator_plan->requirements}));
  }
  EXPECT_EQ(replay_partials(lowered, built), 2u);

  // One group (the whole output) over the two output shards.
  const auto prepared = subscriber.events_named("prepared parallel GEMM partials");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].target, "tavix_codegen::low");
  EXPECT_EQ(field_of(prepared[0], "partial_groups"), "1");
  EXPECT_EQ(field_of(prepared[0], "output_shards"), "2");
  EXPECT_EQ(field_of(prepared[0], "result_row_partitions"), "1");
  EXPECT_EQ(field_of(prepared[0], "result_column_partitions"), "1");
  const auto materialized = subscriber.events_named("materialized packed parallel reduction");
  ASSERT_EQ(materialized.size(), 1u);
  EXPECT_EQ(field_of(materialized[0], "reduction_roots"), "2");
  // Three values on two tiles, two staging partials and six more shards counted as buffers.
  EXPECT_EQ(lowered.state.shards.size(), 3 * 2 + 2 + 6u) << "operands, partials, buffers";
}

TEST(LowerParallelReductionGemm, StagesWeightsFromTheFirstShardThatHoldsThemNotFromAReplica) {
  // Every tile holds all weights, yet the first shard in canonical order is tile 0's: the
  // other tiles receive their rows into interleaved staging.
  const ParallelProgram built = row_and_inner_split(replicated(4));
  const LoweredGemm lowered = lowered_gemm(built, 4);
  ASSERT_EQ(outcome(lowered.result), "ok");
  // Canonical order puts tile 0's copy first. That copy is the source for every tile's weight
  // rows.
  const LowShardId first = lowered.state.canonical[built.right.index()][0];
  for (const KernelRun* run : gemm_runs(lowered.state)) {
    const std::uint16_t tile = lowered.state.shard(run->output.shard).tile;
    const LowShardId read = run->inputs[1].views[0].shard;
    // Only tile 0 reads the first shard directly; every other tile reads something else.
    EXPECT_EQ(read == first, tile == 0) << tile;
    EXPECT_EQ(gemm_of(*run)->weights,
              tile == 0 ? mid::GemmWeightLoad::Standard : mid::GemmWeightLoad::Interleaved)
        << tile;
  }
  EXPECT_EQ(replay_partials(lowered, built), 4u);
}

TEST(LowerParallelReductionGemm, WritesAPartialInPlaceIntoAnOutputShardStoredTheSameWay) {
  // Left-panel output rows in halves on tiles 0 and 1, in the partials' memory: the pieces on
  // those tiles write straight into it, the pieces on tiles 2 and 3 into staging shards.
  const mid::Layout output_layout = with_memory(
      with_order(tiled(2, 1, {split(2, 2, 1), split(1, 1, 16)}), panel(mid::PanelOrder::Left)),
      mid::MemoryClass::Tavix21Interleaved);
  const ParallelProgram built = row_and_inner_split(replicated(4), output_layout);
  const LoweredGemm lowered = lowered_gemm(built, 4);
  ASSERT_EQ(outcome(lowered.result), "ok");

  const std::vector<LowShardId>& outputs = lowered.state.canonical[built.output.index()];
  for (const KernelRun* run : gemm_runs(lowered.state)) {
    const std::uint16_t tile = lowered.state.shard(run->output.shard).tile;
    if (tile < 2) {
      // The output's second shard lives on tile 1, so indexing the canonical outputs by tile finds
      // the shard on the run's own tile.
      EXPECT_EQ(run->output, lowered.state.full_view(outputs[tile])) << tile;
      continue;
    }
    EXPECT_EQ(lowered.state.shard(run->output.shard).definition,
              ShardDefinition(shard_definition::Staging{}))
        << tile;
  }
  EXPECT_EQ(replay_partials(lowered, built), 4u);
}

TEST(LowerParallelReductionGemm, RunsPerPanelWhenAPanelIsLocalAndPerBlockOtherwise) {
  // The weights on tile 0 only, required in 32-row blocks: 32-row panels.
  const ParallelProgram built = [] {
    // A single weight shard on tile 0, required in block-major order with 32-row blocks, so a
    // 64-row inner half spans two panels.
    ParallelProgram program = row_and_inner_split(replicated(1));
    mid::TensorFormat weights = format_of(program.program.graph, program.right);
    weights.layout.order = mid::element_order::BlockMajor{
        mid::block_major_order::Matrix{.row_block = 32, .column_block = 64}};
    program.plan.right_requirement = requirement_in(weights);
    return program;
  }();
  const LoweredGemm lowered = lowered_gemm(built, 4);
  ASSERT_EQ(outcome(lowered.result), "ok");

  // The only stored weight shard, which tile 0 can read in place.
  const LowShardId weights = lowered.state.canonical[built.right.index()][0];
  // Tile 0 reads both panels of its block in place, one run each.
  const std::vector<const KernelRun*> local = runs_on(lowered.state, lowered.tiles, 0);
  ASSERT_GE(local.size(), 2u);
  // The first panel initializes the partial and the second accumulates into it, so one partial
  // covers the whole inner half.
  for (std::size_t panel = 0; panel < 2; ++panel) {
    const mid::tile_kernel_spec::Gemm& spec = *gemm_of(*local[panel]);
    EXPECT_EQ(spec.mode,
              panel == 0 ? mid::GemmKernelMode::Initialize : mid::GemmKernelMode::Accumulate);
    EXPECT_EQ(spec.inner_block, 32u);
    EXPECT_EQ(spec.weights, mid::GemmWeightLoad::Standard);
    EXPECT_EQ(local[panel]->inputs[1].views[0].shard, weights);
  }
  // The other tiles receive both panels into one interleaved staging shard: one run per block.
  for (std::uint16_t tile = 1; tile < 4; ++tile) {
    const std::vector<const KernelRun*> runs = runs_on(lowered.state, lowered.tiles, tile);
    const auto remote =
        std::ranges::find_if(runs, [](const KernelRun* run) { return gemm_of(*run); });
    ASSERT_NE(remote, runs.end()) << tile;
    EXPECT_EQ(gemm_of(**remote)->inner_block, 64u) << tile;
    EXPECT_EQ(gemm_of(**remote)->weights, mid::GemmWeightLoad::Interleaved) << tile;
    const LowShard& staged = lowered.state.shard((*remote)->inputs[1].views[0].shard);
    EXPECT_EQ(staged.definition, ShardDefinition(shard_definition::ExchangeStaging{})) << tile;
    EXPECT_EQ(staged.tile, tile);
  }
  ASSERT_FALSE(lowered.state.phases.empty());
  // The first exchange phase moves the weights, operand input 1, for this operation.
  EXPECT_EQ(lowered.state.phases[0].provenance,
            (WorkProvenance{.operation = built.operation().source,
                            .value = built.right,
                            .reason = work_reason::OperatorInput{.input = 1}}));
  // Two runs on tile 0 plus one on each of the three other tiles.
  EXPECT_EQ(replay_partials(lowered, built), 5u);
}

TEST(LowerParallelReductionGemm, StagesEvenLocalPanelsWhenTheyMustMatchRemote) {
  ParallelProgram built = inner_halves_with_their_weights();
  // `MatchRemote` makes local panels take the same staged form that remote ones would, even though
  // every tile holds its own weights.
  built.plan.right_requirement = requirement_in(format_of(built.program.graph, built.right))
                                     .with_local_staging(mid::LocalOperandStaging::MatchRemote);
  const LoweredGemm lowered = lowered_gemm(built, 2);
  ASSERT_EQ(outcome(lowered.result), "ok");
  for (const KernelRun* run : gemm_runs(lowered.state)) {
    EXPECT_EQ(gemm_of(*run)->weights, mid::GemmWeightLoad::Interleaved);
    EXPECT_EQ(memory_of(lowered.state, run->inputs[1].views[0].shard),
              mid::MemoryClass::Tavix21Interleaved);
  }
  // The staging of local panels shows up as copies on the tile rather than as exchanges.
  EXPECT_FALSE(lowered.state.local_copies.empty());
  for (const ExchangePhase& phase : lowered.state.phases)
    EXPECT_EQ(phase.provenance.reason, WorkReason(work_reason::OperatorInputs{}))
        << "local panels are copied, never exchanged";
  EXPECT_EQ(replay_partials(lowered, built), 2u);
}

TEST(LowerParallelReductionGemm, GathersWeightColumnsThatSeveralShardsHoldIntoOneStagingShard) {
  // Weights stored on a grid of their own, in column halves of 48 by inner halves over tiles 0
  // to 3; the left pieces (inner halves) on eight tiles, four replicas each. The balanced
  // partitions [0, 32), [32, 64), [64, 80), [80, 96) put [32, 64) across both column halves.
  ParallelProgram built;
  // Eight tiles, four replicas of each inner half: the replicas serve the four column partitions.
  built.left = built.program.value({8, 128}, F16, tiled(8, 4, {split(1, 2, 64)}));
  // Weights split by columns into halves of 48 and by inner rows into halves of 64, four shards on
  // tiles 0 to 3.
  built.right =
      built.program.value({128, 96}, F16, tiled(4, 1, {split(1, 2, 48), split(2, 2, 64)}));
  built.output = built.program.value({8, 96}, F16, tiled(1, 1, {split(1, 1, 16)}));
  built.plan = GemmPlan{.distribution = reduction(1, 4, 2)};
  const LoweredGemm lowered = lowered_gemm(built, 8);
  ASSERT_EQ(outcome(lowered.result), "ok");

  // The shards each shard receives from, by exchange or by copies on its own tile.
  std::map<LowShardId, std::set<LowShardId>> exchanged_from;
  std::map<LowShardId, std::set<LowShardId>> copied_from;
  for (const ExchangePhase& phase : lowered.state.phases)
    for (const LogicalExchange& exchange : phase.transfers)
      for (const ShardView& destination : exchange.destinations)
        exchanged_from[destination.shard].insert(exchange.source.shard);
  for (const LocalCopy& copy : lowered.state.local_copies)
    copied_from[copy.destination].insert(copy.source);

  const std::vector<LowShardId>& stored = lowered.state.canonical[built.right.index()];
  std::size_t gathered = 0;
  std::size_t gathered_locally = 0;
  for (const KernelRun* run : gemm_runs(lowered.state)) {
    const ShardExtent& columns = run->output.extents[1];
    const LowShardId read = run->inputs[1].views[0].shard;
    // Partitions other than [32, 64) lie within one column half; the run's width is the
    // partition's physical extent.
    if (columns.start != 32) {
      EXPECT_EQ(gemm_of(*run)->output_columns, columns.physical_end - columns.start);
      continue;
    }
    // One interleaved staging shard per piece, over the partition's columns alone.
    const LowShard& staged = lowered.state.shard(read);
    // The staged shard is not one of the weights' stored shards but a new shard on the run's tile.
    EXPECT_EQ(std::ranges::count(stored, read), 0);
    EXPECT_EQ(staged.definition, ShardDefinition(shard_definition::ExchangeStaging{}));
    EXPECT_EQ(staged.tile, lowered.state.shard(run->output.shard).tile);
    EXPECT_EQ(staged.extents[1], range(1, 32, 64));
    EXPECT_EQ(gemm_of(*run)->output_columns, 32u);
    EXPECT_EQ(gemm_of(*run)->weights, mid::GemmWeightLoad::Interleaved);
    // Both column halves of the piece's inner half, each from where it is stored.
    std::set<LowShardId> sources = exchanged_from[read];
    sources.insert(copied_from[read].begin(), copied_from[read].end());
    // [32, 64) takes [32, 48) from one column half and [48, 64) from the other, so exactly two
    // stored sources feed it.
    EXPECT_EQ(sources.size(), 2u);
    for (const LowShardId source : sources)
      EXPECT_EQ(std::ranges::count(stored, source), 1);
    gathered_locally += copied_from[read].size();
    ++gathered;
  }
  EXPECT_EQ(gathered, 2u) << "one piece per inner half";
  // Over the two pieces that serve [32, 64), only one stored half sits on a piece's own tile and
  // arrives by a local copy.
  EXPECT_EQ(gathered_locally, 1u) << "the half stored on the piece's own tile is copied";
  EXPECT_EQ(replay_partials(lowered, built), 8u);
}

TEST(LowerParallelReductionGemm, ReadsOnlyLeftOperandsThatAreDispatchedSlicesAnywhereButInPlace) {
  for (const mid::OperandMaterialization materialization :
       {mid::OperandMaterialization::Complete, mid::OperandMaterialization::DispatchSlices}) {
    ParallelProgram built = row_and_inner_split(replicated(4));
    // A replicated value that stands as the deferred source of the left operand, converted only
    // when the product reads it.
    const auto source = built.program.value({8, 128}, F16, replicated(4));
    built.plan.left_requirement = requirement_in(format_of(built.program.graph, built.left))
                                      .with_materialization(materialization);
    LoweredGemm lowered = prepare(built.program, 4);
    // The left operand exists only through this deferred conversion, so its canonical shards are
    // never made and the product must read the source.
    lowered.state.deferred_conversions.emplace(built.left, source);
    lowered.result = lowered.state.lower_operator(built.operation(), lowered.tiles);
    if (materialization == mid::OperandMaterialization::Complete) {
      // Asking for a complete left operand with only a deferred source is refused.
      EXPECT_EQ(outcome(lowered.result), tavix_platform::render(INVALID_PLAN));
      continue;
    }
    ASSERT_EQ(outcome(lowered.result), "ok");
    // Seeds the replay from the deferred source's shards and the four weight shards, since the
    // left operand has no canonical shards of its own.
    std::vector<LowShardId> seeded = lowered.state.canonical[source.index()];
    seeded.push_back(lowered.state.canonical[built.right.index()][0]);
    seeded.push_back(lowered.state.canonical[built.right.index()][1]);
    seeded.push_back(lowered.state.canonical[built.right.index()][2]);
    seeded.push_back(lowered.state.canonical[built.right.index()][3]);
    // One run per left piece, each replaying correctly from the source.
    EXPECT_EQ(expect_gemm_operands_hold_their_blocks(lowered.state, lowered.tiles, seeded), 4u);
  }
}

TEST(LowerParallelReductionGemm, SwappedPlansTakeTheTransposedRolesAndExchangeRequirements) {
  // C = A x B with A [32, 128] and B [128, 16]: the lowering multiplies B's pieces (split on
  // the inner axis over two tiles) by A's rows, which live on tile 0 only.
  ProgramBuilder program;
  const auto a = program.value({32, 128}, F16, replicated(1));
  const auto b = program.value({128, 16}, F16, tiled(2, 1, {split(2, 2, 64)}));
  const mid::Layout transposed_left =
      with_order(tiled(1, 1, {split(2, 1, 16)}), panel(mid::PanelOrder::TransposedLeft));
  const auto c = program.value({32, 16}, F16, transposed_left);
  // The output column block of 32 here matches the 32 rows of A, which become the transposed
  // product's columns.
  const GemmPlan plan{.output_column_block = 32,
                      .orientation = mid::GemmOrientation::Swapped,
                      .distribution = reduction(1, 1, 2)};
  const mid::MidOperation operation = gemm_operation(program.graph, {a, b}, {c}, plan);
  const LoweredGemm lowered = lower_gemm(program, 2, operation);
  ASSERT_EQ(outcome(lowered.result), "ok");

  const mid::OperatorRequirements& planned = operation.operator_plan->requirements;
  mid::OperatorRequirements exchanged = planned;
  // Kernel runs see the roles exchanged: the swapped lowering's left input is the planned right
  // one.
  std::swap(exchanged.inputs[0], exchanged.inputs[1]);
  const std::vector<const KernelRun*> runs = gemm_runs(lowered.state);
  ASSERT_EQ(runs.size(), 2u);
  for (const KernelRun* run : runs) {
    EXPECT_EQ(run->requirements(), KernelRequirements(kernel_requirements::Operator{exchanged}));
    // Each run produces 32 output columns, the rows of A.
    EXPECT_EQ(gemm_of(*run)->output_columns, 32u);
    const mid::Layout& partial = lowered.state.shard(run->output.shard).tensor_type.format.layout;
    EXPECT_EQ(partial.order, mid::ElementOrder(panel(mid::PanelOrder::TransposedLeft)));
    // The rows of the transposed product are B's columns, its columns A's rows.
    EXPECT_EQ(run->output.extents, (std::vector{range(0, 0, 32), range(1, 0, 16)}));
  }
  // Reduction runs keep the requirements in their planned order; only the product runs exchange
  // them.
  for (const KernelRun& run : lowered.state.kernel_runs) {
    if (!reduction_of(run))
      continue;
    EXPECT_EQ(run.requirements(), KernelRequirements(kernel_requirements::Operator{planned}));
  }
  ASSERT_FALSE(lowered.state.phases.empty());
  // A lives only on tile 0, so the first exchange phase sends it (input 0) to the other tile.
  EXPECT_EQ(lowered.state.phases[0].provenance,
            (WorkProvenance{.operation = operation.source,
                            .value = a,
                            .reason = work_reason::OperatorInput{.input = 0}}));
}

TEST(LowerParallelReductionGemm, ABatchAxisTheLeftOperandLacksKeepsItsWholeExtent) {
  // Both products split the inner axis over two tiles and have one output batch entry that
  // the left operand lacks: `Swapped`, whose left is the weights B [128, 16] under A
  // [1, 32, 128]; `Normal` with A [32, 128] under weights B [1, 128, 16].
  const mid::Layout transposed_left =
      with_order(tiled(1, 1, {split(2, 1, 16)}), panel(mid::PanelOrder::TransposedLeft));
  struct Case {
    std::string name;
    graph::TensorShape a, b;
    mid::Layout a_layout, b_layout, c_layout;
    mid::GemmOrientation orientation;
    std::vector<ShardExtent> partial;
  };
  // In both cases the partial covers the one batch entry, all 32 rows and all 16 columns,
  // whichever operand lacks the batch axis.
  const Case cases[] = {
      {"swapped",
       {{1, 32, 128}},
       {{128, 16}},
       replicated(1),
       tiled(2, 1, {split(2, 2, 64)}),
       transposed_left,
       mid::GemmOrientation::Swapped,
       {range(0, 0, 1), range(1, 0, 32), range(2, 0, 16)}},
      {"normal",
       {{32, 128}},
       {{1, 128, 16}},
       tiled(2, 1, {split(1, 2, 64)}),
       replicated(2),
       tiled(1, 1, {split(1, 1, 16)}),
       mid::GemmOrientation::Normal,
       {range(0, 0, 1), range(1, 0, 32), range(2, 0, 16)}},
  };
  for (const Case& each : cases) {
    ProgramBuilder program;
    const auto a = program.value(each.a, F16, each.a_layout);
    const auto b = program.value(each.b, F16, each.b_layout);
    // The output carries the batch entry of size 1 that one operand lacks.
    const auto c = program.value({1, 32, 16}, F16, each.c_layout);
    const GemmPlan plan{.output_column_block = 32,
                        .orientation = each.orientation,
                        .distribution = reduction(1, 1, 2)};
    const LoweredGemm lowered =
        lower_gemm(program, 2, gemm_operation(program.graph, {a, b}, {c}, plan));
    ASSERT_EQ(outcome(lowered.result), "ok") << each.name;
    // One partial per inner half, both of the one group that the reduction sums.
    const std::vector<const KernelRun*> runs = gemm_runs(lowered.state);
    ASSERT_EQ(runs.size(), 2u) << each.name;
    for (const KernelRun* run : runs)
      EXPECT_EQ(run->output.extents, each.partial) << each.name;
    // Counts reduction runs: one reduction summing both inner partials.
    std::size_t sums = 0;
    for (const KernelRun& run : lowered.state.kernel_runs) {
      if (const auto* sum = reduction_of(run)) {
        EXPECT_EQ(sum->partials, 2u) << each.name;
        ++sums;
      }
    }
    EXPECT_EQ(sums, 1u) << each.name;
  }
}

TEST(LowerParallelReductionGemm, LetsAPanelReachPastItsBlockAndFailsWhenItLeavesThePiece) {
  // Blocks of 96 over 64-row panels: a block's second panel reaches 32 rows into the next
  // block, and the last block's leaves the 192-row piece, where narrowing the left piece fails.
  // Nothing of the earlier blocks is appended, so no row is summed twice.
  ParallelProgram built;
  // Two left pieces of 192 inner rows: with blocks of 96, each piece holds two blocks.
  built.left = built.program.value({8, 384}, F16, tiled(2, 1, {split(1, 2, 192)}));
  built.right = built.program.value({384, 64}, F16, replicated(2));
  built.output = built.program.value({8, 64}, F16, tiled(1, 1, {split(1, 1, 16)}));
  // With 64-row panels, a block starting at 96 has its second panel end at 96 + 128 = 224, past
  // the piece's 192 rows.
  built.plan = GemmPlan{.inner_block = 96, .distribution = reduction(1, 1, 2)};
  const LoweredGemm lowered = lowered_gemm(built, 2);
  EXPECT_EQ(outcome(lowered.result), tavix_platform::render(INVALID_PLAN));
  // The failure comes before any run or exchange phase is recorded.
  EXPECT_TRUE(lowered.state.kernel_runs.empty());
  EXPECT_TRUE(lowered.state.phases.empty());
}

TEST(LowerParallelReductionGemm, ReportsAPanelEndBeyondTheCoordinateRangeAsOverflow) {
  // Hand-placed near the top of the u32 range: a 128-row piece whose first 65535-row panel
  // would end past it.
  ParallelProgram built = row_and_inner_split(replicated(4));
  mid::TensorFormat weights = format_of(built.program.graph, built.right);
  weights.layout.order = mid::element_order::BlockMajor{
      mid::block_major_order::Matrix{.row_block = 65535, .column_block = 64}};
  built.plan.right_requirement = requirement_in(weights);
  LoweredGemm lowered = prepare(built.program, 4);
  constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  // The first left piece's inner range is moved to 128 rows ending 127 below the top. A 65535-row
  // panel starting at top - 255 would end past the u32 range.
  lowered.state.shards[lowered.state.canonical[built.left.index()][0].index()].extents[1] =
      range(1, top - 255, top - 127);
  // The weights are stretched to cover the moved inner range, so the refusal comes from the panel
  // end and not from a missing weight shard.
  for (const LowShardId shard : lowered.state.canonical[built.right.index()])
    lowered.state.shards[shard.index()].extents[0] = range(0, 0, top);
  // Lowers directly on the hand-edited state instead of building the values afresh, so the edits
  // above stay in place.
  lowered.result = lowered.state.lower_operator(built.operation(), lowered.tiles);
  EXPECT_EQ(outcome(lowered.result),
            tavix_platform::render(LowLoweringError(low_lowering_error::IdOverflow{})));
}

} // namespace
} // namespace tavix_codegen::low
