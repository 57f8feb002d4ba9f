// The tile-lowering entry and state: canonical shards and their tile-count check, the parameter
// rotation, the basic queries, the program a mid program without operations becomes, and the
// region loop's dispatch, events and failures.
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"

#include <gtest/gtest.h>

#include "lowering_support.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;
using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::ScopedSubscriber;

// Collects the tiles of a value's canonical shards in list order. `value()` throws
// bad_expected_access if the state does not know the value, which fails the calling test.
std::vector<std::uint16_t> tiles_of(const LoweringState& state, mid::MidValueId value) {
  std::vector<std::uint16_t> tiles;
  const std::span<const LowShardId> shards = state.value_shards(value).value();
  for (const LowShardId shard : shards)
    tiles.push_back(state.shard(shard).tile);
  return tiles;
}

// Against a schedule of 4 tiles, declared counts of 0, 8 and 5 are refused while 4 and 1 pass.
TEST(LoweringState, ValuesDeclaringNoTilesOrMoreThanScheduledAreRefused) {
  struct Case {
    std::uint16_t declared;
    bool accepted;
  };
  for (const Case& each :
       {Case{0, false}, Case{8, false}, Case{5, false}, Case{4, true}, Case{1, true}}) {
    ProgramBuilder program;
    // Value 0 fits, replicated over 2 of the 4 tiles, so it is never the one reported.
    program.value({4, 4}, F16, replicated(2));
    mid::Layout layout = replicated(each.declared);
    // Value 1 carries the case's declared count.
    program.value({8, 4}, F16, layout);
    // A later mismatch is not the one reported.
    program.value({4, 4}, F16, replicated(9));
    // Creation fails in every case, since value 2's count of 9 is always over 4.
    const auto state = LoweringState::create(program.graph, 4);
    ASSERT_FALSE(state.has_value());
    // When value 1 is accepted, the only mismatch left is value 2's with 9 declared; otherwise
    // value 1's comes first and is the one kept.
    const LowLoweringError expected =
        each.accepted ? low_lowering_error::TileCountMismatch{.value = value_id(2),
                                                              .declared = 9,
                                                              .scheduled = 4}
                      : low_lowering_error::TileCountMismatch{
                            .value = value_id(1), .declared = each.declared, .scheduled = 4};
    EXPECT_EQ(state.error(), expected) << "declared " << each.declared;
  }
  // A layout sharded over 8 tiles is refused the same way, and the rendered error spells out both
  // counts.
  ProgramBuilder program;
  program.value({8, 4}, F16, sharded(0, 8));
  const auto state = LoweringState::create(program.graph, 4);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(to_string(state.error()),
            "value MidValueId(0) declares 8 tiles, but the schedule capacity is 4");
}

TEST(LoweringState, CanonicalShardsFollowValueOrderAndStayOnTheirOwners) {
  ProgramBuilder program;
  // Split on axis 0 over 2 tiles: canonical shards 0 and 1, on tiles 0 and 1.
  const auto host = program.value({4, 6}, F16, sharded(0, 2));
  // Split on axis 1 over 3 tiles: shards 2 to 4, each holding 2 of axis 1's 6 elements.
  const auto spread = program.value({4, 6}, F16, sharded(1, 3));
  // As a host input it is not rotated the way parameters are.
  program.input("x", graph::GraphInputKind::Host, host);
  const LoweringState state = state_of(program.graph, 4);
  // Two shards plus three, with ids dense and equal to list positions.
  ASSERT_EQ(state.shards.size(), 5u);
  for (std::uint32_t index = 0; index < state.shards.size(); ++index)
    EXPECT_EQ(state.shards[index].id, shard_id(index));
  EXPECT_EQ(tiles_of(state, host), (std::vector<std::uint16_t>{0, 1}));
  EXPECT_EQ(tiles_of(state, spread), (std::vector<std::uint16_t>{0, 1, 2}));
  // Shard 3 is the spread value's second piece: all of axis 0 and elements 2 to 4 of axis 1.
  EXPECT_EQ(state.shards[3].extents, (std::vector<ShardExtent>{range(0, 0, 4), range(1, 2, 4)}));
  EXPECT_EQ(state.shards[3].definition, ShardDefinition(shard_definition::Value{spread}));
  EXPECT_EQ(state.shards[3].tensor_type, program.graph.values[1].tensor_type);
}

TEST(LoweringState, ParametersRotateToBalanceTheTilesParameterBytes) {
  ProgramBuilder program;
  // 32 bytes per shard throughout.
  const auto first = program.value({2, 8}, F32, sharded(0, 2));
  const auto second = program.value({2, 8}, F32, sharded(0, 2));
  const auto host = program.value({2, 8}, F32, sharded(0, 2));
  // One 32-byte shard, so only the load of its single tile moves.
  const auto single = program.value({1, 8}, F32, replicated(1));
  // Not a parameter itself, but in the second parameter's storage group.
  const auto grouped = program.value({2, 8}, F32, sharded(0, 2), second);
  // A cast of a piece of the first parameter: the same graph value, a storage group of its own.
  const auto derived = program.value({1, 8}, F16, replicated(1), std::nullopt, graph::ValueId{0});
  // Placement does not follow this input order: the expected loads below show the single parameter
  // (value 3) placed before the grouped value (value 4), that is, in value order.
  program.input("w0", graph::GraphInputKind::Parameter, first);
  program.input("w1", graph::GraphInputKind::Parameter, second);
  program.input("x", graph::GraphInputKind::Host, host);
  program.input("w2", graph::GraphInputKind::Parameter, single);
  const LoweringState state = state_of(program.graph, 4);

  // Loads after each: [32 32 0 0] at offset 0; offset 2 is the smallest with the least maximum.
  EXPECT_EQ(tiles_of(state, first), (std::vector<std::uint16_t>{0, 1}));
  EXPECT_EQ(tiles_of(state, second), (std::vector<std::uint16_t>{2, 3}));
  // The host input keeps tiles 0 and 1 even though the second parameter avoided them.
  EXPECT_EQ(tiles_of(state, host), (std::vector<std::uint16_t>{0, 1}));
  // Every load is 32: each offset gives 64, so offset 0 wins.
  EXPECT_EQ(tiles_of(state, single), (std::vector<std::uint16_t>{0}));
  // Follows its storage group onto tiles 2 and 3, adding 32 bytes to each.
  EXPECT_EQ(tiles_of(state, grouped), (std::vector<std::uint16_t>{2, 3}));
  // Loads [64 32 64 64] with the grouped value: only offset 1 keeps the maximum at 64.
  EXPECT_EQ(tiles_of(state, derived), (std::vector<std::uint16_t>{1}));
}

TEST(LoweringState, LocalShardPrefersTheListPositionOfTheTile) {
  ProgramBuilder program;
  // Six grains over four tiles: tile 1 holds two pieces, at positions 1 and 2.
  const auto linear = program.value({2, 6}, F16, mid::Layout::logical_linear(4, 2));
  const auto half = program.value({2, 6}, F16, sharded(0, 2));
  const LoweringState state = state_of(program.graph, 4);
  // Tile 1 holds shards 1 and 2, and the one at list position 1 is returned.
  EXPECT_EQ(state.local_shard(linear, 1), shard_id(1));
  // Tile 3's piece is the last of the five, shard 4.
  EXPECT_EQ(state.local_shard(linear, 3), shard_id(4));
  // `half` has shards 5 and 6, on tiles 0 and 1.
  EXPECT_EQ(state.local_shard(half, 1), shard_id(6));
  // No shard of `half` is on tile 3, and the error names the value, not the tile.
  EXPECT_EQ(state.local_shard(half, 3),
            std::unexpected(LowLoweringError(low_lowering_error::UnknownValue{half})));
  // Value 9 is outside this two-value graph.
  EXPECT_EQ(state.value_shards(value_id(9)).error(),
            LowLoweringError(low_lowering_error::UnknownValue{value_id(9)}));
}

TEST(LoweringState, StorageRootsFollowAliasesAndDeferredRootsFollowConversions) {
  ProgramBuilder program;
  program.value({2, 2}, F16, replicated(1));
  LoweringState state = state_of(program.graph, 1);
  // The requested id 77 is not kept: the shard takes its list position, 1, as the checks below
  // show.
  const LowShardId alias =
      *state.push_shard(LowShard{.id = shard_id(77),
                                 .tile = 0,
                                 .tensor_type = state.shards[0].tensor_type,
                                 .extents = state.shards[0].extents,
                                 .definition = shard_definition::Alias{shard_id(0)}});
  // An empty id likewise becomes position 2; this shard is a writable alias of the alias.
  const LowShardId writable =
      *state.push_shard(LowShard{.id = {},
                                 .tile = 0,
                                 .tensor_type = state.shards[0].tensor_type,
                                 .extents = state.shards[0].extents,
                                 .definition = shard_definition::WritableAlias{alias}});
  EXPECT_EQ(alias, shard_id(1));
  EXPECT_EQ(state.shards[1].id, alias);
  // The root is reached by following WritableAlias and then Alias down to shard 0.
  EXPECT_EQ(state.storage_root(writable), shard_id(0));
  // A shard with storage of its own is its own root.
  EXPECT_EQ(state.storage_root(shard_id(0)), shard_id(0));

  // 3 is deferred; 5 converts 4, which converts 3; 7 converts 6, which is not deferred.
  state.deferred_values[value_id(3)] = DeferredValue{
      .shards = {}, .transform = mid::deferred_transform::SplitLastAxisIntoLeading{2}};
  state.deferred_conversions[value_id(4)] = value_id(3);
  state.deferred_conversions[value_id(5)] = value_id(4);
  state.deferred_conversions[value_id(7)] = value_id(6);
  // 5 leads to 4 and then to 3, which is deferred, so 3 is the root.
  EXPECT_EQ(state.deferred_root(value_id(5)), value_id(3));
  // A deferred value is its own root even with no conversion entry.
  EXPECT_EQ(state.deferred_root(value_id(3)), value_id(3));
  // The chain from 7 ends at 6, which is not deferred, so there is no root.
  EXPECT_EQ(state.deferred_root(value_id(7)), std::nullopt);
  EXPECT_EQ(state.deferred_root(value_id(1)), std::nullopt);
  // 4 has no deferred entry of its own but reaches one through its conversion.
  EXPECT_TRUE(state.has_deferred_value(value_id(4)));
  EXPECT_FALSE(state.has_deferred_value(value_id(6)));
  // A cycle ends when the lookups are used up.
  state.deferred_conversions[value_id(8)] = value_id(9);
  state.deferred_conversions[value_id(9)] = value_id(8);
  EXPECT_EQ(state.deferred_root(value_id(8)), std::nullopt);
}

TEST(LowerToTiles, AProgramWithoutOperationsKeepsItsValuesShardsAndNoWork) {
  ProgramBuilder program;
  // Two 2-by-8 F32 shards, then four activation shards and one for `unused`: 7 shards in all.
  const auto weights = program.value({2, 8}, F32, sharded(0, 2));
  const auto activations = program.value({4, 8}, F16, sharded(0, 4));
  const auto unused = program.value({1, 8}, F16, replicated(1));
  program.input("w", graph::GraphInputKind::Parameter, weights);
  program.input("x", graph::GraphInputKind::Host, activations);
  // Outputs list activations before weights; the result keeps that order, while `values` follows
  // value order.
  program.graph.outputs = {activations, weights};

  // Captures from Debug up, which takes in both the span and the Info event checked below.
  CapturingSubscriber subscriber(tavix_platform::log::Level::Debug);
  ScopedSubscriber scope(subscriber);
  // The config created with 4 gives the tile count that `tile_count` and the four work lists
  // reflect.
  const auto lowered = lower_to_tiles(program.graph, mid::PipelineConfig::create(4));
  ASSERT_TRUE(lowered.has_value()) << to_string(lowered.error());
  const LowProgram& result = *lowered;

  EXPECT_EQ(result.tile_count, 4);
  ASSERT_EQ(result.tiles.size(), 4u);
  // With no operations every tile list is empty but still carries its tile number.
  for (std::uint16_t tile = 0; tile < 4; ++tile)
    EXPECT_EQ(result.tiles[tile], (TileWorkList{.tile = tile, .work = {}}));
  EXPECT_TRUE(result.exchange_phases.empty());
  EXPECT_TRUE(result.kernel_runs.empty());
  EXPECT_TRUE(result.local_copies.empty());
  EXPECT_TRUE(result.repeat_runs.empty());
  // Shards exist for every value, `unused` included.
  ASSERT_EQ(result.shards.size(), 7u);
  EXPECT_EQ(result.inputs, (std::vector<LowInput>{
                               {.name = "w",
                                .kind = graph::GraphInputKind::Parameter,
                                .value = weights,
                                .shards = {shard_id(0), shard_id(1)}},
                               {.name = "x",
                                .kind = graph::GraphInputKind::Host,
                                .value = activations,
                                .shards = {shard_id(2), shard_id(3), shard_id(4), shard_id(5)}}}));
  EXPECT_EQ(result.outputs, (std::vector<LowValue>{
                                {activations, {shard_id(2), shard_id(3), shard_id(4), shard_id(5)}},
                                {weights, {shard_id(0), shard_id(1)}}}));
  EXPECT_EQ(result.values, (std::vector<LowValue>{
                               {weights, {shard_id(0), shard_id(1)}},
                               {activations, {shard_id(2), shard_id(3), shard_id(4), shard_id(5)}},
                               {unused, {shard_id(6)}}}));

  const auto spans = subscriber.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "tavix_codegen.low.lower_to_tiles");
  EXPECT_EQ(spans[0].target, "tavix_codegen::low");
  // The span records the tile count, the number of operations and whether profiling is on.
  EXPECT_EQ(spans[0].fields,
            (std::vector<tavix_platform::log::Field>{
                {"tile_count", "4"}, {"operations", "0"}, {"profiling", "false"}}));
  const auto built = subscriber.events_named("built logical tile schedule");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].level, tavix_platform::log::Level::Info);
  // Reports the shard count, 7, and no exchange phases.
  EXPECT_EQ(built[0].fields,
            (std::vector<tavix_platform::log::Field>{{"shards", "7"}, {"exchange_phases", "0"}}));
}

TEST(LowerToTiles, EntryFailures) {
  // No tile count fails before anything else, even for an empty program.
  EXPECT_EQ(lower_to_tiles(mid::MidGraph{}, mid::PipelineConfig::create(0)).error(),
            LowLoweringError(low_lowering_error::EmptyTileGroup{}));
  // An empty graph with a nonzero tile count still lowers, to four empty work lists.
  const auto empty = lower_to_tiles(mid::MidGraph{}, mid::PipelineConfig::create(4));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->tiles.size(), 4u);
  EXPECT_TRUE(empty->shards.empty() && empty->values.empty() && empty->inputs.empty());

  ProgramBuilder program;
  program.value({2, 2}, F16, replicated(1));
  // Only value 0 exists, so output 3 is unknown.
  program.graph.outputs = {value_id(3)};
  EXPECT_EQ(lower_to_tiles(program.graph, mid::PipelineConfig::create(2)).error(),
            LowLoweringError(low_lowering_error::UnknownValue{value_id(3)}));
  // Cleared so that the next check reaches the inputs instead.
  program.graph.outputs.clear();
  // An input naming value 1 in a one-value graph.
  program.input("x", graph::GraphInputKind::Host, value_id(1));
  EXPECT_EQ(lower_to_tiles(program.graph, mid::PipelineConfig::create(2)).error(),
            LowLoweringError(low_lowering_error::UnknownValue{value_id(1)}));
}

TEST(LowerRegion, OperationsNotYetLowerableFailLoudlyNamingTheOperation) {
  ProgramBuilder program;
  // All three are replicated on 2 tiles; `cast` is the F32 result of the conversion that runs
  // first in each case.
  const auto input = program.value({2, 2}, F16, replicated(2));
  const auto output = program.value({2, 2}, F16, replicated(2));
  const auto cast = program.value({2, 2}, F32, replicated(2));
  struct Case {
    std::string name;
    mid::MidOperation operation;
    LowLoweringError error;
  };
  const graph::OperationId refused{3};
  // An operator kind with no operator plan attached.
  mid::MidOperation unplanned =
      operation(3, {input}, {output}, mid::mid_operation_kind::Operator{});
  mid::MidOperation unplanned_cast =
      conversion(program.graph, 3, input, output, mid::ConversionStrategy::LocalKernel);
  // Drops the plan `conversion` built, leaving a conversion without one.
  unplanned_cast.conversion_plan.reset();
  mid::MidOperation product = operator_operation(program.graph, 3, {input}, output,
                                                 {mid::OperandMaterialization::Complete});
  // Replaces the Pointwise dispatch of the Gelu plan with BlockedGemm, which the lowering refuses
  // as InvalidOperatorPlan.
  product.operator_plan->dispatch = mid::operator_dispatch::BlockedGemm{};
  const std::vector<Case> cases = {
      {"operator without plan", unplanned, low_lowering_error::MissingOperatorPlan{refused}},
      {"matrix product", product, low_lowering_error::InvalidOperatorPlan{refused}},
      {"conversion without plan", unplanned_cast,
       low_lowering_error::MissingConversionPlan{refused}},
  };
  for (const Case& each : cases) {
    // A fresh state for each case, so no work from an earlier case remains.
    LoweringState state = state_of(program.graph, 2);
    // The operation lowered before it is not the one named.
    const std::vector<mid::MidOperation> operations = {
        conversion(program.graph, 2, input, cast, mid::ConversionStrategy::LocalKernel),
        each.operation};
    const auto lowered = state.lower_region(operations, std::vector{cast}, true);
    ASSERT_FALSE(lowered.has_value()) << each.name;
    EXPECT_EQ(lowered.error(), each.error) << each.name;
  }

  // The sentence stays the stage's own; the derived rendering names the operation.
  LoweringState state = state_of(program.graph, 2);
  const std::vector<mid::MidOperation> operations = {product};
  const LowLoweringError error = state.lower_region(operations, {}, true).error();
  EXPECT_EQ(to_string(error), "operator plan is incompatible with its values or block dimensions");
  EXPECT_EQ(tavix_platform::render(error), "InvalidOperatorPlan(Some(OperationId(3)))");
}

TEST(LowerRegion, ConversionsGetEventsButNoCheckpoints) {
  ProgramBuilder program;
  // Sharded on axis 0 over 2 tiles, cast to F16 on the same split, then retiled to a split on axis
  // 1.
  const auto input = program.value({2, 4}, F32, sharded(0, 2));
  const auto cast = program.value({2, 4}, F16, sharded(0, 2));
  const auto moved = program.value({2, 4}, F16, sharded(1, 2));
  // The second conversion has no source operation, which its event reports as None.
  const std::vector<mid::MidOperation> operations = {
      conversion(program.graph, 4, input, cast, mid::ConversionStrategy::LocalKernel),
      conversion(program.graph, std::nullopt, cast, moved, mid::ConversionStrategy::DirectRetile)};
  LoweringState state = state_of(program.graph, 2);

  CapturingSubscriber subscriber(tavix_platform::log::Level::Info);
  ScopedSubscriber scope(subscriber);
  // Both tiles produce their lists, and no step in any of them is a checkpoint.
  const auto tiles = state.lower_region(operations, std::vector{moved}, true);
  ASSERT_TRUE(tiles.has_value()) << to_string(tiles.error());
  // In tile 1's list below, its kernel run and its local copy have id 1, while exchange phase 0
  // serves both tiles.
  ASSERT_EQ(tiles->size(), 2u);
  for (const TileWorkList& list : *tiles) {
    for (const TileWork& step : list.work)
      EXPECT_NE(step.kind(), TileWork::Kind::Checkpoint) << "tile " << list.tile;
  }
  // Each tile: its cast kernel, the retiling's phase, then its own piece copied locally.
  EXPECT_EQ((*tiles)[1].work,
            (std::vector<TileWork>{tile_work::Kernel{KernelRunId::from_index(1)},
                                   tile_work::Exchange{ExchangePhaseId::from_index(0)},
                                   tile_work::LocalCopy{LocalCopyId::from_index(1)}}));

  const auto lowered = subscriber.events_named("lowered mid operation to tile work");
  ASSERT_EQ(lowered.size(), 2u);
  // Operations are numbered by position in the region, and the graph source is printed separately.
  EXPECT_EQ(*lowered[0].find("operation"), "0");
  EXPECT_EQ(*lowered[0].find("source"), "Some(4)");
  // Three values of two shards each give 6.
  EXPECT_EQ(*lowered[0].find("shards"), "6");
  EXPECT_EQ(*lowered[0].find("exchange_phases"), "0");
  // Only its presence is checked, since the time varies from run to run.
  EXPECT_NE(lowered[0].find("elapsed_ms"), nullptr);
  EXPECT_EQ(*lowered[1].find("operation"), "1");
  EXPECT_EQ(*lowered[1].find("source"), "None");
  // The retile's event reports one phase where the cast's reported 0.
  EXPECT_EQ(*lowered[1].find("exchange_phases"), "1");
}

} // namespace
} // namespace tavix_codegen::low
