// The operator dispatch and head splits: which lowering a plan reaches, the head split's checks
// in their order, and its data movement replayed element by element: every output element holds
// its own input element, replicas are read on the output's tile, padding never moves.
#include <gtest/gtest.h>

#include "element_image.hpp"
#include "lowering_support.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;

// Builds a plan with no exchange and nothing deferred, so each test controls only the operator,
// the dispatch and, optionally, the requirements (empty by default).
mid::OperatorPlan plan_of(mid::MidOperator planned_operator, mid::OperatorDispatch dispatch,
                          mid::OperatorRequirements requirements = {}) {
  return mid::OperatorPlan{.operator_ = std::move(planned_operator),
                           .dispatch = std::move(dispatch),
                           .requirements = std::move(requirements),
                           .exchange = {},
                           .deferred_output = std::nullopt,
                           .deferred_inputs = {}};
}

// Wraps the plan in an operator operation numbered 5, the operation id the replay test later
// expects in the exchange phase's provenance. A null plan is how the missing-plan case is built.
mid::MidOperation planned(std::vector<mid::MidValueId> inputs, std::vector<mid::MidValueId> results,
                          std::optional<mid::OperatorPlan> plan) {
  mid::MidOperation built =
      operation(5, std::move(inputs), std::move(results), mid::mid_operation_kind::Operator{});
  built.operator_plan = std::move(plan);
  return built;
}

// Only the head count is set. A count of zero yields a plan that the split-heads lowering refuses
// as invalid.
mid::OperatorPlan split_plan(std::uint32_t heads) {
  return plan_of(mid::mid_operator::SplitHeads{.options = {.heads = heads}},
                 mid::operator_dispatch::SplitHeads{});
}

// Keeps the state and work lists beside the result, so a test can inspect what was built even
// after lowering failed.
struct OperatorLowering {
  LoweringState state;
  std::vector<TileWorkList> tiles;
  std::expected<void, LowLoweringError> result;
};

OperatorLowering lowered_operator(const ProgramBuilder& program, std::uint16_t tile_count,
                                  const mid::MidOperation& operation) {
  // Fresh state and one empty work list per tile; the result starts empty and is always
  // overwritten by the call below.
  OperatorLowering lowered{state_of(program.graph, tile_count), work_lists(tile_count), {}};
  lowered.result = lowered.state.lower_operator(operation, lowered.tiles);
  return lowered;
}

TEST(LowerOperator, EachDispatchReachesItsLoweringAndAMissingPlanNone) {
  ProgramBuilder program;
  // The pointwise cases map the replicated 2 x 4 input onto a replicated result of the same shape.
  // The split cases turn one batch of two rows by four channels into 2 heads x 2 rows x 2 columns,
  // one head per tile.
  const auto input = program.value({2, 4}, F16, replicated(2));
  const auto result = program.value({2, 4}, F16, replicated(2));
  const auto heads = program.value({1, 2, 4}, F16, replicated(1));
  const auto split = program.value({2, 2, 2}, F16, sharded(0, 2));
  const mid::OperatorRequirements requirements{.inputs = {requirement(program.graph, input)},
                                               .output = requirement(program.graph, result),
                                               .output_aliasing = mid::output_aliasing::Fresh{},
                                               .memory_relations = {}};
  // TileLocal input mapping: each tile's run reads the input on its own tile.
  const mid::OperatorPlan gelu = plan_of(
      mid::mid_operator::Gelu{},
      mid::operator_dispatch::Pointwise{.kernel = mid::tile_kernel_spec::Gelu{},
                                        .input_mapping = mid::PointwiseInputMapping::TileLocal},
      requirements);

  struct Case {
    std::string name;
    mid::MidOperation operation;
    std::string outcome;
  };
  // Each case expects either "ok" or the rendered error. This checks which lowering the dispatch
  // reached, since each lowering fails in its own way.
  const std::vector<Case> cases = {
      {"no plan", planned({input}, {result}, std::nullopt),
       tavix_platform::render(LowLoweringError(low_lowering_error::MissingOperatorPlan{}))},
      {"pointwise", planned({input}, {result}, gelu), "ok"},
      {"split heads", planned({heads}, {split}, split_plan(2)), "ok"},
      {"split heads planned for another operator",
       planned({heads}, {split},
               plan_of(mid::mid_operator::Gelu{}, mid::operator_dispatch::SplitHeads{})),
       tavix_platform::render(LowLoweringError(low_lowering_error::InvalidOperatorPlan{}))},
      // Reaches the matrix-product lowering, which refuses a plan without weight requirement.
      {"matrix product",
       planned({input, input}, {result},
               plan_of(mid::mid_operator::Gemm{}, mid::operator_dispatch::BlockedGemm{})),
       tavix_platform::render(LowLoweringError(low_lowering_error::InvalidOperatorPlan{}))},
      // Only the attention lowering counts results before it looks at its block sizes.
      {"blocked attention",
       planned({input, input, input}, {result, result},
               plan_of(mid::mid_operator::FlashAttention{},
                       mid::operator_dispatch::BlockedAttention{})),
       tavix_platform::render(LowLoweringError(low_lowering_error::ResultArity{}))},
  };
  // Every case runs on two tiles against the same program, so only the operation and its plan
  // differ between cases.
  for (const Case& each : cases)
    EXPECT_EQ(outcome(lowered_operator(program, 2, each.operation).result), each.outcome)
        << each.name;

  // The pointwise runs carry the plan's kernel and requirements.
  const OperatorLowering lowered = lowered_operator(program, 2, planned({input}, {result}, gelu));
  // Two tiles with the input and result each replicated twice give two kernel runs. Only the first
  // run's kernel and requirements are compared.
  ASSERT_EQ(lowered.state.kernel_runs.size(), 2u);
  EXPECT_EQ(lowered.state.kernel_runs[0].kernel(),
            TileKernel(tile_kernel::Planned{mid::tile_kernel_spec::Gelu{}}));
  EXPECT_EQ(lowered.state.kernel_runs[0].requirements(),
            KernelRequirements(kernel_requirements::Operator{requirements}));
}

// Each case breaks exactly one check and leaves the rest satisfied. The expected error therefore
// shows which check comes first, e.g. two inputs with two results gives the invalid-plan error,
// not the arity error.
TEST(LowerSplitHeads, ChecksThePlanInOrder) {
  ProgramBuilder program;
  const auto input = program.value({2, 3, 8}, F16, replicated(1));
  const auto flat = program.value({6, 8}, F16, replicated(1));
  // Six channels cannot split into four heads.
  const auto six_channels = program.value({1, 3, 6}, F16, replicated(1));
  // Two batches times four heads make eight streams, one per output shard on eight tiles, each
  // stream two columns wide (8 / 4).
  const auto output = program.value({8, 3, 2}, F16, sharded(0, 8));
  // Four output columns against a head width of two.
  const auto wide_output = program.value({8, 3, 4}, F16, sharded(0, 8));
  const auto pairs_output = program.value({8, 3, 2}, F16, sharded(0, 4));
  const auto invalid = LowLoweringError(low_lowering_error::InvalidOperatorPlan{});
  struct Case {
    std::string name;
    std::vector<mid::MidValueId> inputs;
    std::vector<mid::MidValueId> results;
    mid::OperatorPlan plan;
    LowLoweringError error;
  };
  const std::vector<Case> cases = {
      {"two inputs before two results", {input, input}, {output, output}, split_plan(4), invalid},
      {"two results", {input}, {output, output}, split_plan(4), low_lowering_error::ResultArity{}},
      {"input without shards",
       {value_id(20)},
       {output},
       split_plan(4),
       low_lowering_error::UnknownValue{value_id(20)}},
      {"input of rank 2", {flat}, {output}, split_plan(4), invalid},
      {"no heads", {input}, {output}, split_plan(0), invalid},
      {"channels not a multiple of the heads", {six_channels}, {output}, split_plan(4), invalid},
      {"more heads than channels", {input}, {output}, split_plan(16), invalid},
      // Eight streams on four tiles: two streams per output shard.
      {"an output shard of two streams", {input}, {pairs_output}, split_plan(4), invalid},
      {"output columns beyond the head width", {input}, {wide_output}, split_plan(4), invalid},
      {"result without shards",
       {input},
       {value_id(20)},
       split_plan(4),
       low_lowering_error::UnknownValue{value_id(20)}},
  };
  // Eight tiles, so the eight-shard outputs put one stream on each tile.
  for (const Case& each : cases) {
    const OperatorLowering lowered =
        lowered_operator(program, 8, planned(each.inputs, each.results, each.plan));
    EXPECT_EQ(outcome(lowered.result), tavix_platform::render(each.error)) << each.name;
  }
}

// A head split of `input` into `output` lowered on `tile_count` tiles, replayed.
struct Replayed {
  OperatorLowering lowered;
  // Counts only logical output elements, so a test can confirm that every element was checked.
  std::size_t output_elements = 0;
};

Replayed split_and_replay(const ProgramBuilder& program, std::uint16_t tile_count,
                          mid::MidValueId input, mid::MidValueId output, std::uint32_t heads) {
  Replayed replayed{
      lowered_operator(program, tile_count, planned({input}, {output}, split_plan(heads))), 0};
  // A copy of the state: an undefined reference here would dangle once `replayed` is returned.
  const LoweringState& state = replayed.lowered.state;
  EXPECT_EQ(outcome(replayed.lowered.result), "ok");
  // A split only moves data, so all of its effect must show up in the phases and local copies
  // replayed below.
  EXPECT_TRUE(state.kernel_runs.empty()) << "a head split runs no kernel";

  // Seeds the image with the input's canonical shards. It then applies every exchange phase, then
  // every local copy, which is the order in which they are replayed here.
  ElementImage image(state);
  for (const LowShardId piece : state.canonical[input.index()])
    image.seed(piece);
  for (const ExchangePhase& phase : state.phases)
    image.replay(phase);
  for (const LocalCopy& copy : state.local_copies)
    image.replay(copy);

  // Channels per head, e.g. 8 / 4 = 2 in the first replay test.
  const std::uint32_t head_width =
      program.graph.values[input.index()].tensor_type.shape.dimensions[2] / heads;
  for (const LowShardId piece : state.canonical[output.index()]) {
    const LowShard& shard = state.shard(piece);
    for (const auto& [coordinates, offset] : element_offsets(shard)) {
      // Padding positions of an output shard hold no element, so they are skipped rather than
      // checked.
      if (!is_logical(shard.extents, coordinates))
        continue;
      // Output row r is head r % heads of batch r / heads, and that head starts at column (r %
      // heads) * head_width. With 4 heads of width 2, output (5, 1, 1) must hold input (1, 1, 3).
      const Coordinates expected = {coordinates[0] / heads, coordinates[1],
                                    coordinates[0] % heads * head_width + coordinates[2]};
      EXPECT_EQ(image.at(piece, offset), expected)
          << "output shard " << piece.index() << " element " << tavix_platform::render(coordinates);
      ++replayed.output_elements;
    }
  }
  return replayed;
}

TEST(LowerSplitHeads, EveryOutputElementReceivesItsOwnInputElement) {
  // Batch per tile, one stream per output tile: stream 0 is copied, the others travel.
  ProgramBuilder program;
  // The input is sharded by batch over two tiles, so each input tile holds the four streams of one
  // batch.
  const auto input = program.value({2, 3, 8}, F16, sharded(0, 2));
  const auto output = program.value({8, 3, 2}, F16, sharded(0, 8));
  const Replayed replayed = split_and_replay(program, 8, input, output, 4);
  // 48 = 8 x 3 x 2, so every logical output element was checked.
  EXPECT_EQ(replayed.output_elements, 48u);
  const LoweringState& state = replayed.lowered.state;
  // All transfers share one phase, and its provenance names the split operation and its output.
  ASSERT_EQ(state.phases.size(), 1u);
  EXPECT_EQ(state.phases[0].provenance, (WorkProvenance{.operation = graph::OperationId{5},
                                                        .value = output,
                                                        .reason = work_reason::OperatorInputs{}}));
  EXPECT_FALSE(state.local_copies.empty());
}

TEST(LowerSplitHeads, InputPaddingNeverTravels) {
  // Six channels in blocks of four: the third head's columns end inside the padded shard.
  const mid::Layout padded_channels = mid::Layout::row_major(mid::TensorTiling{
      .tile_count = 2,
      .replicas = 1,
      .axes = {mid::AxisTiling::create(mid::tensor_axis::FromStart{2}, 2, 4, mid::Padding::Zero)}});
  ProgramBuilder program;
  // Head width is 6 / 3 = 2, so the third head reads channels 4 and 5. These lie in the second
  // block, which spans four physical positions.
  const auto input = program.value({1, 2, 6}, F16, padded_channels);
  const auto output = program.value({3, 2, 2}, F16, sharded(0, 3));
  const Replayed replayed = split_and_replay(program, 3, input, output, 3);
  // 12 = 3 x 2 x 2 output elements.
  EXPECT_EQ(replayed.output_elements, 12u);
  // A source ending exactly at its logical end reads no padded position.
  for (const ExchangePhase& phase : replayed.lowered.state.phases)
    for (const LogicalExchange& transfer : phase.transfers)
      for (const ShardExtent& extent : transfer.source.extents)
        EXPECT_EQ(extent.physical_end, extent.logical_end)
            << tavix_platform::render(transfer.source);
}

TEST(LowerSplitHeads, EachOutputReadsTheReplicaOnItsOwnTile) {
  ProgramBuilder program;
  // Each of the two tiles holds the whole input, so each output shard can be filled from its own
  // tile.
  const auto input = program.value({1, 2, 4}, F16, replicated(2));
  const auto output = program.value({2, 2, 2}, F16, sharded(0, 2));
  const Replayed replayed = split_and_replay(program, 2, input, output, 2);
  // 8 = 2 x 2 x 2 output elements.
  EXPECT_EQ(replayed.output_elements, 8u);
  const LoweringState& state = replayed.lowered.state;
  // No phase at all: every element arrives by a copy within a tile.
  EXPECT_TRUE(state.phases.empty());
  ASSERT_FALSE(state.local_copies.empty());
  // Source and destination share a tile in every copy, so each output read the replica beside it.
  for (const LocalCopy& copy : state.local_copies)
    EXPECT_EQ(state.shard(copy.source).tile, state.shard(copy.destination).tile)
        << tavix_platform::render(copy);
}

} // namespace
} // namespace tavix_codegen::low
