// Pointwise operators: the broadcast slice of a source shard, empty and padding-only output
// shards, tile-local inputs, and a broadcasting wave whose remote slices are staged per output
// shard through one exchange phase ahead of the kernel runs.
#include <gtest/gtest.h>

#include "lowering_support.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;

// The lowering copies the requirements into every run without reading them: one per input,
// all in the result's format.
mid::OperatorRequirements requirements_of(const mid::MidGraph& graph, std::size_t inputs,
                                          mid::MidValueId result) {
  mid::OperatorRequirements requirements;
  requirements.inputs.assign(inputs, requirement(graph, result));
  requirements.output = requirement(graph, result);
  // Fresh aliasing means the plan never asks for the output to share an input's storage.
  requirements.output_aliasing = mid::output_aliasing::Fresh{};
  return requirements;
}

// Bundles the state, the per-tile work lists and the outcome, so a failed lowering can still be
// inspected. The refusal test relies on this to check that a failure leaves no kernel runs or
// phases behind.
struct PointwiseLowering {
  LoweringState state;
  std::vector<TileWorkList> tiles;
  std::expected<void, LowLoweringError> result;
};

// Builds a fresh state for tile_count tiles with one empty work list per tile. It wraps the values
// into an operator operation with source 7 and lowers it with requirements taken from the first
// result. The outcome is stored rather than asserted, so each caller checks it itself.
PointwiseLowering lowered_pointwise(const ProgramBuilder& program, std::uint16_t tile_count,
                                    const std::vector<mid::MidValueId>& inputs,
                                    std::vector<mid::MidValueId> results,
                                    mid::TileKernelSpec kernel,
                                    mid::PointwiseInputMapping mapping) {
  PointwiseLowering lowered{state_of(program.graph, tile_count), work_lists(tile_count), {}};
  // Source 7 is what later appears as OperationId 7 in the provenance of phases and kernel runs.
  const mid::MidOperation pointwise =
      operation(7, inputs, results, mid::mid_operation_kind::Operator{});
  lowered.result = lowered.state.lower_pointwise(
      pointwise, std::move(kernel), mapping,
      requirements_of(program.graph, inputs.size(), pointwise.results.front()), lowered.tiles);
  return lowered;
}

// Trailing axes line up from the right. The {6} bias meets the output's column axis, so against
// output shard 1 (rows 2 to 4 of the {4,6} value) its single axis is read over columns 0 to 6.
TEST(BroadcastView, AlignsTrailingAxesAndReadsSizeOneAxesAtZero) {
  ProgramBuilder program;
  program.value({4, 6}, F16, sharded(0, 2));    // shards 0 and 1: the outputs
  program.value({6}, F16, replicated(2));       // shards 2 and 3: a bias row
  program.value({1, 6}, F16, sharded(1, 2));    // shards 4 and 5: three columns each
  program.value({4, 1}, F16, replicated(1));    // shard 6: a bias column
  program.value({3, 4, 6}, F16, replicated(1)); // shard 7: rank above the output's
  LoweringState state = state_of(program.graph, 2);
  // Columns are logically 5 wide but stored to 8, so columns 5 to 8 are padding that no source is
  // asked to supply.
  const std::vector<ShardExtent> padded_columns = {
      range(0, 0, 2), ShardExtent{.axis = 1, .start = 0, .logical_end = 5, .physical_end = 8}};

  // When output_extents is set, it replaces the output shard's own extents through
  // broadcast_view_for_extents. An empty expected means no view should come back.
  struct Case {
    std::string name;
    std::uint32_t source;
    std::uint32_t output;
    std::optional<std::vector<ShardExtent>> output_extents;
    std::optional<std::vector<ShardExtent>> expected;
  };
  // Case two, worked: source shard 4 holds row 0 and columns 0 to 3 of the {1,6} value. For output
  // rows 2 to 4 and columns 1 to 3, its size-1 row axis is read at row 0 and its columns pass
  // through as 1 to 3.
  const std::vector<Case> cases = {
      {"lower rank meets the trailing axis", 2, 1, std::nullopt,
       std::vector<ShardExtent>{range(0, 0, 6)}},
      {"size-1 rows read row 0 for any output rows", 4, 1,
       std::vector<ShardExtent>{range(0, 2, 4), range(1, 1, 3)},
       std::vector<ShardExtent>{range(0, 0, 1), range(1, 1, 3)}},
      {"size-1 columns read column 0", 6, 1, std::nullopt,
       std::vector<ShardExtent>{range(0, 2, 4), range(1, 0, 1)}},
      {"output padding is never read", 2, 0, padded_columns,
       std::vector<ShardExtent>{range(0, 0, 5)}},
      {"a shard holding part of the columns", 4, 1, std::nullopt, std::nullopt},
      {"a source of higher rank", 7, 0, std::nullopt, std::nullopt},
  };
  for (const Case& each : cases) {
    const std::optional<ShardView> view =
        each.output_extents
            ? state.broadcast_view_for_extents(shard_id(each.source), shard_id(each.output),
                                               *each.output_extents)
            : state.broadcast_view(shard_id(each.source), shard_id(each.output));
    std::optional<ShardView> expected;
    // A view that is found always names the source shard itself, so the expectation is built from
    // the case's source index.
    if (each.expected)
      expected = ShardView{.shard = shard_id(each.source), .extents = *each.expected};
    EXPECT_EQ(view, expected) << each.name;
  }

  // A size-1 axis without a logical element supplies nothing.
  state.shards[6].extents[1].logical_end = 0;
  // With no logical element on its column axis, shard 6 supplies nothing even though its rows
  // still match.
  EXPECT_EQ(state.broadcast_view(shard_id(6), shard_id(1)), std::nullopt);
}

TEST(LowerPointwise, EmptyOutputShardsAreSkippedButPaddingOnlyShardsRun) {
  // One row over four tiles, padded to two: tile 0 holds the row, tile 1 only padding, tiles 2
  // and 3 nothing at all.
  mid::AxisTiling rows =
      mid::AxisTiling::create(mid::tensor_axis::FromStart{0}, 4, 1, mid::Padding::Zero);
  // A padding_multiple of 2 pads the one logical row to two physical rows, which reach onto tile
  // 1.
  rows.padding_multiple = 2;
  const mid::Layout layout =
      mid::Layout::row_major(mid::TensorTiling{.tile_count = 4, .replicas = 1, .axes = {rows}});
  ProgramBuilder program;
  const auto input = program.value({1, 8}, F16, layout);
  const auto result = program.value({1, 8}, F16, layout);
  const PointwiseLowering lowered =
      lowered_pointwise(program, 4, {input}, {result}, mid::tile_kernel_spec::Gelu{},
                        mid::PointwiseInputMapping::TileLocal);
  ASSERT_EQ(outcome(lowered.result), "ok");
  // Shard 5 is the result's tile-1 shard. It starts at row 1 with no logical row but stores one
  // padding row, so it is empty logically but not physically.
  ASSERT_EQ(lowered.state.shards[5].extents[0],
            (ShardExtent{.axis = 0, .start = 1, .logical_end = 1, .physical_end = 2}));

  // Tile-local inputs are read where they lie, so no exchange phase is built.
  EXPECT_TRUE(lowered.state.phases.empty());
  // Only tiles 0 and 1 get a kernel; tiles 2 and 3 hold no physical rows and receive no work at
  // all.
  ASSERT_EQ(lowered.state.kernel_runs.size(), 2u);
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    const std::size_t expected = tile < 2 ? 1 : 0;
    EXPECT_EQ(lowered.tiles[tile].work.size(), expected) << "tile " << tile;
  }
  // The second run is tile 1's padding-only output, and it reads the input's tile-1 shard whole.
  EXPECT_EQ(lowered.state.kernel_runs[1].output, lowered.state.full_view(shard_id(5)));
  EXPECT_EQ(lowered.state.kernel_runs[1].inputs,
            (std::vector<KernelOperand>{{.views = {lowered.state.full_view(shard_id(1))}}}));
}

TEST(LowerPointwise, TileLocalInputsAreReadInPlaceOnEveryReplica) {
  ProgramBuilder program;
  // Replicas on both tiles give input shards 0 and 1 and result shards 2 and 3. The precisions
  // differ, yet each tile's run still reads its own input replica in full.
  const auto input = program.value({4, 8}, F16, replicated(2));
  const auto result = program.value({4, 8}, F32, replicated(2));
  const PointwiseLowering lowered =
      lowered_pointwise(program, 2, {input}, {result}, mid::tile_kernel_spec::Gelu{},
                        mid::PointwiseInputMapping::TileLocal);
  ASSERT_EQ(outcome(lowered.result), "ok");
  EXPECT_TRUE(lowered.state.phases.empty());
  // No staging shards are made: the four shards are just the two values' replicas.
  EXPECT_EQ(lowered.state.shards.size(), 4u);
  ASSERT_EQ(lowered.state.kernel_runs.size(), 2u);
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const KernelRun& run = lowered.state.kernel_runs[tile];
    EXPECT_EQ(run.inputs,
              (std::vector<KernelOperand>{{.views = {lowered.state.full_view(shard_id(tile))}}}));
    EXPECT_EQ(run.output, lowered.state.full_view(shard_id(2u + tile)));
    // Each tile's only work is its own kernel, whose run index equals the tile.
    EXPECT_EQ(lowered.tiles[tile].work,
              (std::vector<TileWork>{tile_work::Kernel{KernelRunId::from_index(tile)}}));
  }
}

TEST(LowerPointwise, ABroadcastWaveStagesRemoteSlicesPerOutputShardInOnePhase) {
  // Four rows, two per tile as one piece per row; the bias row lives only on tile 0, and on
  // tile 1 as a replica that is not preferred, since the first shard able to supply it is read.
  ProgramBuilder program;
  const auto bias =
      program.value({1, 8}, F16, mid::Layout::row_major(mid::TensorTiling::replicated(2)));
  // The tensor and the result each get four single-row shards, 2 to 5 and 6 to 9, with rows 0 and
  // 1 on tile 0.
  const auto tensor = program.value({4, 8}, F16, mid::Layout::logical_linear(2, 8));
  const auto result = program.value({4, 8}, F16, mid::Layout::logical_linear(2, 8));
  const PointwiseLowering lowered =
      lowered_pointwise(program, 2, {bias, tensor}, {result}, mid::tile_kernel_spec::Add{},
                        mid::PointwiseInputMapping::BroadcastToOutput);
  ASSERT_EQ(outcome(lowered.result), "ok");
  const LoweringState& state = lowered.state;
  // Shards: bias 0 and 1, tensor 2 to 5, result 6 to 9, then one staging shard per output
  // shard on tile 1.
  ASSERT_EQ(state.shards.size(), 12u);
  // bias_row covers the bias's one row and all eight columns. Both the staging shards and the
  // remote source view use exactly these extents.
  const std::vector<ShardExtent> bias_row = {range(0, 0, 1), range(1, 0, 8)};
  // Staging shards 10 and 11 both sit on tile 1, one per output shard there. Each is typed like
  // the bias value and is defined as exchange staging rather than as a value.
  for (const std::uint32_t staging : {10u, 11u}) {
    EXPECT_EQ(state.shards[staging].tile, 1) << staging;
    EXPECT_EQ(state.shards[staging].extents, bias_row) << staging;
    EXPECT_EQ(state.shards[staging].tensor_type, program.graph.values[bias.index()].tensor_type);
    EXPECT_EQ(state.shards[staging].definition,
              ShardDefinition(shard_definition::ExchangeStaging{}));
  }

  // Both staging copies come from a single phase. It is attributed to operation 7 with no value,
  // since it serves the operator's inputs.
  ASSERT_EQ(state.phases.size(), 1u);
  EXPECT_EQ(state.phases[0].provenance, (WorkProvenance{.operation = graph::OperationId{7},
                                                        .value = std::nullopt,
                                                        .reason = work_reason::OperatorInputs{}}));
  // One transfer reads the row from shard 0 and fans it out to both staging shards; the replica on
  // tile 1 is not the source.
  ASSERT_EQ(state.phases[0].transfers.size(), 1u);
  EXPECT_EQ(state.phases[0].transfers[0].source,
            (ShardView{.shard = shard_id(0), .extents = bias_row}));
  EXPECT_EQ(state.phases[0].transfers[0].destinations,
            (std::vector<ShardView>{state.full_view(shard_id(10)), state.full_view(shard_id(11))}));

  ASSERT_EQ(state.kernel_runs.size(), 4u);
  for (std::uint32_t output = 0; output < 4; ++output) {
    const KernelRun& run = state.kernel_runs[output];
    // Outputs 0 and 1 sit on tile 0 and read bias shard 0 through a view of the bias row. Outputs
    // 2 and 3 read their staging shard whole; for example, output 3 reads shard 10 + 1 = 11.
    const std::uint32_t bias_shard = output < 2 ? 0 : 10 + (output - 2);
    const ShardView bias_view = output < 2 ? ShardView{.shard = shard_id(0), .extents = bias_row}
                                           : state.full_view(shard_id(bias_shard));
    EXPECT_EQ(run.inputs,
              (std::vector<KernelOperand>{{.views = {bias_view}},
                                          {.views = {state.full_view(shard_id(2 + output))}}}))
        << "output " << output;
    EXPECT_EQ(run.output, state.full_view(shard_id(6 + output))) << "output " << output;
    // Unlike the phase, kernel provenance names the result value.
    EXPECT_EQ(run.provenance(), (WorkProvenance{.operation = graph::OperationId{7},
                                                .value = result,
                                                .reason = work_reason::OperatorKernel{}}));
    // The mid kernel spec is carried through unchanged, wrapped as a planned kernel.
    EXPECT_EQ(run.kernel(), TileKernel(tile_kernel::Planned{mid::tile_kernel_spec::Add{}}));
  }
  // Every tile waits for the one phase, then runs its kernels in output-shard order.
  for (std::uint32_t tile = 0; tile < 2; ++tile)
    EXPECT_EQ(lowered.tiles[tile].work,
              (std::vector<TileWork>{tile_work::Exchange{ExchangePhaseId::from_index(0)},
                                     tile_work::Kernel{KernelRunId::from_index(2 * tile)},
                                     tile_work::Kernel{KernelRunId::from_index(2 * tile + 1)}}))
        << "tile " << tile;
}

TEST(LowerPointwise, RefusesPlansItsValuesCannotServe) {
  ProgramBuilder program;
  // rows and result split rows over two tiles and columns splits columns. half_bias gives each
  // tile four of the eight bias columns.
  const auto rows = program.value({4, 8}, F16, sharded(0, 2));
  const auto columns = program.value({4, 8}, F16, sharded(1, 2));
  const auto half_bias = program.value({8}, F16, sharded(0, 2));
  const auto result = program.value({4, 8}, F16, sharded(0, 2));
  struct Case {
    std::string name;
    std::vector<mid::MidValueId> inputs;
    std::vector<mid::MidValueId> results;
    mid::PointwiseInputMapping mapping;
    LowLoweringError error;
  };
  const auto tile_local = mid::PointwiseInputMapping::TileLocal;
  const auto broadcast = mid::PointwiseInputMapping::BroadcastToOutput;
  // In the last case every output row needs all eight bias columns, but each half_bias shard holds
  // only four, so no shard can supply the broadcast slice.
  const std::vector<Case> cases = {
      {"two results", {rows}, {result, result}, tile_local, low_lowering_error::ResultArity{}},
      {"input without shards",
       {value_id(9)},
       {result},
       tile_local,
       low_lowering_error::UnknownValue{value_id(9)}},
      {"tile-local input in other extents",
       {columns},
       {result},
       tile_local,
       low_lowering_error::InvalidOperatorPlan{}},
      {"no shard holds the broadcast slice",
       {rows, half_bias},
       {result},
       broadcast,
       low_lowering_error::InvalidOperatorPlan{}},
  };
  for (const Case& each : cases) {
    const PointwiseLowering lowered = lowered_pointwise(program, 2, each.inputs, each.results,
                                                        mid::tile_kernel_spec::Add{}, each.mapping);
    // Errors are compared by their rendered text, the same form that outcome gives for a failure.
    EXPECT_EQ(outcome(lowered.result), tavix_platform::render(each.error)) << each.name;
    // A refusal leaves neither kernel runs nor phases behind.
    EXPECT_TRUE(lowered.state.kernel_runs.empty()) << each.name;
    EXPECT_TRUE(lowered.state.phases.empty()) << each.name;
  }
}

} // namespace
} // namespace tavix_codegen::low
