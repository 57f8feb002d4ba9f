// Deferred materialization: a claimed head-split output staged row-major for its one consumer,
// a rearrangement left to the operator that reads it as dispatched slices, every condition that
// keeps either from being deferred, and the region loop's events for both.
#include <gtest/gtest.h>

#include <functional>

#include "lowering_support.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;
using mid::OperandMaterialization;
using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::ScopedSubscriber;

// A head split of `source` into `split`, claimed by an operator producing `consumed`.
struct HeadSplit {
  ProgramBuilder program;
  mid::MidValueId source;
  mid::MidValueId split;
  mid::MidValueId consumed;
  mid::MidOperation operation;
  mid::MidOperation consumer;
  // Holds the values kept after the region. By default only `consumed` is kept, so the split has
  // no reader other than the consumer.
  std::vector<mid::MidValueId> retained;

  // By default, an F16 source of shape {1,16,64} is split into 2 parts along its last axis, giving
  // the {2,16,32} split. The parameters let cases change the source's precision, shape and layout
  // and the number of parts.
  explicit HeadSplit(mid::Precision precision = F16, graph::TensorShape shape = {1, 16, 64},
                     mid::Layout layout = with_order(sharded(1, 2), panel(mid::PanelOrder::Output)),
                     std::uint32_t parts = 2) {
    source = program.value(std::move(shape), precision, std::move(layout));
    split = program.value({2, 16, 32}, F16, replicated(2));
    consumed = program.value({2, 16, 32}, F16, replicated(2));
    const mid::DeferredTransform transform =
        mid::deferred_transform::SplitLastAxisIntoLeading{parts};
    // The same transform value is used both for the producer's offer and for the consumer's claim,
    // so by default the two agree.
    operation =
        operator_operation(program.graph, 3, {source}, split, {OperandMaterialization::Complete});
    // The producer offers to leave its output unmaterialized, built from its input 0 through the
    // transform.
    operation.operator_plan->deferred_output =
        mid::DeferredOutputPlan{.source_input = 0, .transform = transform, .unfused_cycles = 100};
    consumer =
        operator_operation(program.graph, 4, {split}, consumed, {OperandMaterialization::Complete});
    // The consumer claims its input 0 as the split of `source`; a claim with a different part
    // count is tested below.
    consumer.operator_plan->deferred_inputs[0] =
        mid::DeferredInputPlan{.producer = split, .source = source, .transform = transform};
    retained = {consumed};
  }

  // The producer comes first, then the consumer, which is the order a region lowers them in.
  std::vector<mid::MidOperation> operations() const { return {operation, consumer}; }
};

TEST(DeferFusedOutput, AClaimedHeadSplitIsStagedRowMajorForItsConsumer) {
  HeadSplit fixture;
  LoweringState state = state_of(fixture.program.graph, 2);
  std::vector<TileWorkList> tiles = work_lists(2);
  const std::vector<mid::MidOperation> operations = fixture.operations();
  ASSERT_EQ(state.defer_fused_output(fixture.operation, operations, fixture.retained, tiles), true);

  // Source shards 0 and 1, split 2 and 3, consumer 4 and 5; then one staging shard per source
  // shard on its tile.
  ASSERT_EQ(state.shards.size(), 8u);
  // This is the row-major layout the staging shards are checked against.
  const mid::Layout row_major = mid::Layout::row_major(mid::TensorTiling::replicated(1));
  for (std::uint32_t piece = 0; piece < 2; ++piece) {
    const LowShard& source = state.shards[piece];
    const LowShard& staging = state.shards[6 + piece];
    EXPECT_EQ(staging.tile, source.tile);
    EXPECT_EQ(staging.extents, source.extents);
    EXPECT_EQ(staging.tensor_type, mid::TensorType::create({1, 16, 64}, F16, row_major));
    EXPECT_EQ(staging.definition, ShardDefinition(shard_definition::Staging{}));
    // The split's own shards stay unmaterialized. Its data exists only as the staged source pieces
    // plus the transform.
    EXPECT_EQ(state.shards[2 + piece].definition,
              ShardDefinition(shard_definition::Unmaterialized{}));
    // Each tile's only work is the rearrange kernel for its own source piece, with no exchange or
    // copy.
    EXPECT_EQ(tiles[piece].work,
              (std::vector<TileWork>{tile_work::Kernel{KernelRunId::from_index(piece)}}));
    const KernelRun& run = state.kernel_runs[piece];
    EXPECT_EQ(run.inputs, (std::vector<KernelOperand>{{.views = {state.full_view(source.id)}}}));
    EXPECT_EQ(run.output, state.full_view(staging.id));
  }
  // There is one metadata record, attributed to operation 3 and the split value, for a rearrange
  // from the source layout to row-major.
  ASSERT_EQ(state.kernel_metadata.size(), 1u);
  const mid::TensorFormat& source_format = state.shards[0].tensor_type.format;
  EXPECT_EQ(
      *state.kernel_metadata[0],
      (KernelRunMetadata{.provenance = {.operation = graph::OperationId{3},
                                        .value = fixture.split,
                                        .reason = work_reason::OperatorKernel{}},
                         .kernel = tile_kernel::Planned{mid::tile_kernel_spec::Rearrange{
                             .from = source_format.layout, .to = row_major}},
                         .requirements = kernel_requirements::Conversion{
                             .input = mid::OperandRequirement::create(source_format, 4),
                             .output = mid::OperandRequirement::create(
                                 mid::TensorFormat{.precision = F16, .layout = row_major}, 4)}}));
  // The split is recorded as staging shards 6 and 7 together with the two-part transform.
  EXPECT_EQ(state.deferred_values.at(fixture.split),
            (DeferredValue{.shards = {shard_id(6), shard_id(7)},
                           .transform = mid::deferred_transform::SplitLastAxisIntoLeading{2}}));
  EXPECT_EQ(state.deferred_root(fixture.split), fixture.split);
  EXPECT_TRUE(state.phases.empty() && state.local_copies.empty());
}

TEST(DeferFusedOutput, UnclaimedSharedOrUnstageableSplitsAreNotDeferred) {
  struct Case {
    std::string name;
    std::function<HeadSplit()> make;
  };
  // Only the 56-column case below uses this layout.
  const auto columns_in_blocks_of_8 = mid::Layout{
      .order = panel(mid::PanelOrder::Output),
      .tiling = mid::TensorTiling{.tile_count = 2,
                                  .replicas = 1,
                                  .axes = {mid::AxisTiling::create(mid::tensor_axis::FromStart{2},
                                                                   2, 8, mid::Padding::Reject)}},
      .memory_class = mid::MemoryClass::Tavix21Standard};
  const std::vector<Case> cases = {
      {"also retained",
       [] {
         HeadSplit fixture;
         // Retaining the split gives it a reader outside the consumer.
         fixture.retained.push_back(fixture.split);
         return fixture;
       }},
      {"taken twice by its consumer",
       [] {
         HeadSplit fixture;
         // The extra deferred_inputs entry is empty, which keeps that list as long as the inputs.
         fixture.consumer.inputs.push_back(fixture.split);
         fixture.consumer.operator_plan->deferred_inputs.emplace_back();
         return fixture;
       }},
      {"not claimed",
       [] {
         HeadSplit fixture;
         fixture.consumer.operator_plan->deferred_inputs[0].reset();
         return fixture;
       }},
      {"claimed with another transform",
       [] {
         HeadSplit fixture;
         // The consumer claims 4 parts where the producer offers 2.
         fixture.consumer.operator_plan->deferred_inputs[0]->transform =
             mid::deferred_transform::SplitLastAxisIntoLeading{4};
         return fixture;
       }},
      {"no view offered",
       [] {
         HeadSplit fixture;
         // Without an offered view, the producer has nothing for the consumer to claim.
         fixture.operation.operator_plan->deferred_output.reset();
         return fixture;
       }},
      {"two results",
       [] {
         HeadSplit fixture;
         fixture.operation.results.push_back(fixture.consumed);
         return fixture;
       }},
      {"last axis not a multiple of the parts",
       [] {
         // 64 columns do not divide into 3 parts.
         return HeadSplit(F16, {1, 16, 64},
                          with_order(sharded(1, 2), panel(mid::PanelOrder::Output)), 3);
       }},
      // 56 columns as pieces of 32 and 24: the second keeps the first from being staged too.
      {"a piece 24 columns wide",
       [columns_in_blocks_of_8] {
         return HeadSplit(F16, {1, 16, 56}, columns_in_blocks_of_8);
       }},
      {"F32", [] { return HeadSplit(F32); }},
      {"left panels",
       [] {
         return HeadSplit(F16, {1, 16, 64},
                          with_order(sharded(1, 2), panel(mid::PanelOrder::Left)));
       }},
  };
  // For every refusal the state must be left unchanged: no new shards, no runs, no deferred
  // values, and the split's first shard still defined as the split's value.
  for (const Case& each : cases) {
    const HeadSplit fixture = each.make();
    LoweringState state = state_of(fixture.program.graph, 2);
    // The count is taken after state_of, so only shards added by the deferral attempt would change
    // it.
    const std::size_t shards = state.shards.size();
    std::vector<TileWorkList> tiles = work_lists(2);
    const std::vector<mid::MidOperation> operations = fixture.operations();
    EXPECT_EQ(state.defer_fused_output(fixture.operation, operations, fixture.retained, tiles),
              false)
        << each.name;
    EXPECT_EQ(state.shards.size(), shards) << each.name;
    EXPECT_TRUE(state.kernel_runs.empty()) << each.name;
    EXPECT_TRUE(state.deferred_values.empty()) << each.name;
    EXPECT_EQ(state.shard(state.value_shards(fixture.split).value()[0]).definition,
              ShardDefinition(shard_definition::Value{fixture.split}))
        << each.name;
  }
}

// A rearrangement of `input` into `rearranged`, read by the next operator into `consumed`.
struct StreamedRearrangement {
  ProgramBuilder program;
  mid::MidValueId input;
  mid::MidValueId rearranged;
  mid::MidValueId consumed;
  mid::MidOperation operation;
  mid::MidOperation consumer;
  std::vector<mid::MidValueId> retained;

  // Both values are 2×4 F16. The input splits rows over two tiles and the rearranged value splits
  // columns. The conversion's output and the consumer's input are both marked for dispatched
  // slices.
  StreamedRearrangement() {
    input = program.value({2, 4}, F16, sharded(0, 2));
    rearranged = program.value({2, 4}, F16, sharded(1, 2));
    consumed = program.value({2, 4}, F16, sharded(1, 2));
    operation =
        conversion(program.graph, 1, input, rearranged, mid::ConversionStrategy::DirectRetile,
                   OperandMaterialization::DispatchSlices);
    consumer = operator_operation(program.graph, 2, {rearranged}, consumed,
                                  {OperandMaterialization::DispatchSlices});
    retained = {consumed};
  }

  std::vector<mid::MidOperation> operations() const { return {operation, consumer}; }
};

TEST(DeferConversion, ARearrangementReadAsDispatchedSlicesAddsNoWork) {
  StreamedRearrangement fixture;
  LoweringState state = state_of(fixture.program.graph, 2);
  const std::vector<mid::MidOperation> operations = fixture.operations();
  ASSERT_EQ(
      state.defer_conversion(fixture.operation, &fixture.consumer, operations, fixture.retained),
      true);
  // The rearranged value maps back to the input it is derived from, and no exchange, copy or
  // kernel is planned.
  EXPECT_EQ(state.deferred_conversions,
            (std::map<mid::MidValueId, mid::MidValueId>{{fixture.rearranged, fixture.input}}));
  // Shards 0–1 are the input, 2–3 the rearranged value and 4–5 the consumed value. Only the
  // rearranged shards change their definition.
  EXPECT_EQ(state.shards.size(), 6u);
  EXPECT_EQ(state.shards[2].definition, ShardDefinition(shard_definition::Unmaterialized{}));
  EXPECT_EQ(state.shards[3].definition, ShardDefinition(shard_definition::Unmaterialized{}));
  EXPECT_EQ(state.shards[0].definition, ShardDefinition(shard_definition::Value{fixture.input}));
  EXPECT_TRUE(state.kernel_runs.empty() && state.local_copies.empty() && state.phases.empty());
  // Not itself a deferred value, nor the end of a chain that starts at one.
  EXPECT_FALSE(state.has_deferred_value(fixture.rearranged));
}

TEST(DeferConversion, EveryUnmetConditionIsAnAnswerExceptAMissingPlan) {
  struct Case {
    std::string name;
    std::function<void(StreamedRearrangement&)> change;
    // When has_next is false, the case passes a null next operation.
    bool has_next = true;
  };
  const std::vector<Case> cases = {
      {"consumer needs it complete",
       [](StreamedRearrangement& fixture) {
         fixture.consumer.operator_plan->requirements.inputs[0].materialization =
             OperandMaterialization::Complete;
       }},
      {"its own output is complete",
       [](StreamedRearrangement& fixture) {
         fixture.operation.conversion_plan->output.materialization =
             OperandMaterialization::Complete;
       }},
      {"a local kernel",
       [](StreamedRearrangement& fixture) {
         fixture.operation.conversion_plan->strategy = mid::ConversionStrategy::LocalKernel;
       }},
      {"a cast",
       [](StreamedRearrangement& fixture) {
         // Even a cast between equal precisions is refused, because the operation's kind is a
         // precision cast.
         fixture.operation.kind = mid::mid_operation_kind::CastPrecision{.from = F16, .to = F16};
       }},
      {"also retained",
       [](StreamedRearrangement& fixture) { fixture.retained.push_back(fixture.rearranged); }},
      {"the next operation does not read it",
       [](StreamedRearrangement& fixture) { fixture.consumer.inputs = {fixture.input}; }},
      {"the next operation has no operator plan",
       [](StreamedRearrangement& fixture) { fixture.consumer.operator_plan.reset(); }},
      // Only the first position it is taken at counts.
      {"taken at a later position that needs it complete",
       [](StreamedRearrangement& fixture) {
         // The rearranged value sits at position 1. Its requirement is built without the
         // dispatch-slices setting that position 0 gets.
         fixture.consumer.inputs = {fixture.input, fixture.rearranged};
         fixture.consumer.operator_plan->requirements.inputs = {
             requirement(fixture.program.graph, fixture.input,
                         OperandMaterialization::DispatchSlices),
             requirement(fixture.program.graph, fixture.rearranged)};
       }},
      // The last operation of its region needs no plan to be refused.
      {"last of its region",
       [](StreamedRearrangement& fixture) { fixture.operation.conversion_plan.reset(); }, false},
  };
  for (const Case& each : cases) {
    StreamedRearrangement fixture;
    each.change(fixture);
    LoweringState state = state_of(fixture.program.graph, 2);
    const std::vector<mid::MidOperation> operations = fixture.operations();
    EXPECT_EQ(state.defer_conversion(fixture.operation, each.has_next ? &fixture.consumer : nullptr,
                                     operations, fixture.retained),
              false)
        << each.name;
    // A refusal leaves the map empty and the rearranged shards defined as the value itself.
    EXPECT_TRUE(state.deferred_conversions.empty()) << each.name;
    EXPECT_EQ(state.shards[2].definition,
              ShardDefinition(shard_definition::Value{fixture.rearranged}))
        << each.name;
  }

  // With a next operation present, a missing plan is the one condition reported as an error
  // instead of false.
  StreamedRearrangement fixture;
  fixture.operation.conversion_plan.reset();
  LoweringState state = state_of(fixture.program.graph, 2);
  const std::vector<mid::MidOperation> operations = fixture.operations();
  EXPECT_EQ(
      state.defer_conversion(fixture.operation, &fixture.consumer, operations, fixture.retained),
      std::unexpected(LowLoweringError(low_lowering_error::MissingConversionPlan{})));
}

// The region loop logs a deferred operation once, as deferred, and never as lowered.
TEST(LowerRegion, DeferredOperationsAreLoggedAsDeferred) {
  struct Case {
    std::string message;
    std::vector<mid::MidOperation> operations;
    mid::MidGraph graph;
    std::vector<mid::MidValueId> retained;
  };
  // The fixtures are built once and copied into the cases. Each case carries its own graph, and
  // the state is built from it.
  const HeadSplit split;
  const StreamedRearrangement streamed;
  const std::vector<Case> cases = {
      {"deferred fused-operator materialization", split.operations(), split.program.graph,
       split.retained},
      {"deferred low-level conversion", streamed.operations(), streamed.program.graph,
       streamed.retained},
  };
  for (const Case& each : cases) {
    LoweringState state = state_of(each.graph, 2);
    CapturingSubscriber subscriber(tavix_platform::log::Level::Info);
    // The subscriber is installed for this iteration only. Because the scope is declared after the
    // subscriber, it is destroyed first, so the subscriber outlives its registration.
    ScopedSubscriber scope(subscriber);
    // The consumer's own lowering is not under test here.
    (void)state.lower_region(each.operations, each.retained, true);
    const auto deferred = subscriber.events_named(each.message);
    // Exactly one event carries the case's message.
    ASSERT_EQ(deferred.size(), 1u) << each.message;
    // The field holds "0" even though the producer's graph ids are 3 and 1, so it counts the
    // operation's place in the list.
    EXPECT_EQ(*deferred[0].find("operation"), "0");
    // The source field is the first operation's source index wrapped in Some(...).
    EXPECT_EQ(*deferred[0].find("source"),
              "Some(" + std::to_string(each.operations[0].source->index) + ")");
    EXPECT_NE(deferred[0].find("elapsed_ms"), nullptr);
    // No lowered-work event names operation 0, so the deferred producer is never also reported as
    // lowered.
    for (const auto& lowered : subscriber.events_named("lowered mid operation to tile work"))
      EXPECT_NE(*lowered.find("operation"), "0") << each.message;
  }
}

} // namespace
} // namespace tavix_codegen::low
