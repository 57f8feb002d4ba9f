// Plan application on hand-made branches: the order and content of the conversions
// `ensure_format` inserts, where a precision's panels decide that order, the pricing of streamed
// conversions, which inputs claim a deferred head-split view, and the cost a deferred output sets
// aside.
#include "tavix_codegen/mid/lowering/plan_application.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support.hpp"
#include "mid/cases/mid_case_support.hpp"
#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_codegen/graph/operation.hpp"
#include "tavix_codegen/mid/lowering/lowering_state.hpp"
#include "tavix_codegen/mid/planning/plans.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {
namespace {

using testing::F16;
using testing::F32;
using testing::TILES;

// The graph operation on whose behalf conversions are inserted; every inserted operation names it
// as its source.
const graph::OperationId CONSUMER{9};

// Every price distinct, so a test sees which one went where: operators 100, casts 7,
// rearrangements 11 cycles and 13 exchange-row bytes; a fused view costs its producer's cycles.
class DistinctCosts final : public cost::CostModel {
public:
  std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch&,
                                const OperatorRequirements&, std::span<const TensorType>,
                                const TensorType&) const override {
    return 100;
  }
  std::uint64_t cast_cycles(const TensorType&, const Precision&) const override { return 7; }
  cost::RearrangementCost rearrangement_cost(const graph::TensorShape&, const Precision&,
                                             const ConversionStrategy&, const Layout&,
                                             const Layout&) const override {
    return {.cycles = 11, .exchange_row_bytes = 13};
  }
};

// The same layout moved into the interleaved memory class, for targets that differ only in memory
// class.
Layout interleaved(Layout layout) {
  layout.memory_class = MemoryClass::Tavix21Interleaved;
  return layout;
}

// True only for a CastPrecision operation between exactly these two precisions.
bool is_cast(const MidOperation& operation, const Precision& from, const Precision& to) {
  const auto* cast = std::get_if<mid_operation_kind::CastPrecision>(&operation.kind);
  return cast != nullptr && cast->from == from && cast->to == to;
}

// True only for a Rearrange operation between exactly these two layouts.
bool is_rearrangement(const MidOperation& operation, const Layout& from, const Layout& to) {
  const auto* rearrangement = std::get_if<mid_operation_kind::Rearrange>(&operation.kind);
  return rearrangement != nullptr && rearrangement->from == from && rearrangement->to == to;
}

const Layout SHARDED = Layout::row_sharded(TILES);
const Layout REPLICATED_LAYOUT = Layout::row_major(TensorTiling::replicated(TILES));

// Member order matters here: `inner` is constructed before `costs`, which wraps it.
struct Fixture {
  DistinctCosts inner;
  cost::MemoizedCostModel costs{inner, TILES};
  LoweringState state;
  OperationList operations;

  // Adds a fresh value with its own storage group, shaped 8 x 16 unless told otherwise.
  MidValueId value(graph::ValueId origin, Precision precision, Layout layout,
                   graph::TensorShape shape = {8, 16}) {
    return state.value(origin,
                       TensorType{std::move(shape), {std::move(precision), std::move(layout)}});
  }
  const TensorFormat& format_of(MidValueId id) const { return state.get(id).tensor_type.format; }
};

// A value already in the target format comes back as itself, and no operation is added.
TEST(EnsureFormat, LeavesAValueAlreadyInTheTargetFormat) {
  Fixture fixture;
  const MidValueId value = fixture.value({0}, F16, SHARDED);

  EXPECT_EQ(ensure_format(value, {F16, SHARDED}, OperandMaterialization::Complete, CONSUMER,
                          fixture.costs, fixture.state, fixture.operations),
            value);
  EXPECT_TRUE(fixture.operations.empty());
}

// The first consumer's layout is written into the automatic input itself, with no operation, and
// the value stops being automatic.
TEST(EnsureFormat, AnAutomaticInputTakesTheFirstLayoutInPlace) {
  Fixture fixture;
  const MidValueId value = fixture.value({0}, F16, SHARDED);
  fixture.state.automatic_inputs.insert(value);

  EXPECT_EQ(ensure_format(value, {F16, REPLICATED_LAYOUT}, OperandMaterialization::Complete,
                          CONSUMER, fixture.costs, fixture.state, fixture.operations),
            value);
  EXPECT_TRUE(fixture.operations.empty());
  EXPECT_EQ(fixture.format_of(value), (TensorFormat{F16, REPLICATED_LAYOUT}));
  EXPECT_FALSE(fixture.state.automatic_inputs.contains(value));

  // Fixed now: another consumer's layout takes a rearrangement.
  const MidValueId moved =
      ensure_format(value, {F16, SHARDED}, OperandMaterialization::Complete, CONSUMER,
                    fixture.costs, fixture.state, fixture.operations);
  ASSERT_EQ(fixture.operations.size(), 1u);
  EXPECT_TRUE(is_rearrangement(fixture.operations[0], REPLICATED_LAYOUT, SHARDED));
  EXPECT_EQ(fixture.format_of(moved), (TensorFormat{F16, SHARDED}));
}

// Only the layout is retargeted in place and the F32 precision stays, so a single cast to F16
// follows, reading the now replicated source.
TEST(EnsureFormat, AnAutomaticInputOfAnotherPrecisionIsRelaidThenOnlyCast) {
  Fixture fixture;
  const MidValueId value = fixture.value({0}, F32, SHARDED);
  fixture.state.automatic_inputs.insert(value);

  const MidValueId result =
      ensure_format(value, {F16, REPLICATED_LAYOUT}, OperandMaterialization::Complete, CONSUMER,
                    fixture.costs, fixture.state, fixture.operations);

  ASSERT_EQ(fixture.operations.size(), 1u);
  EXPECT_TRUE(is_cast(fixture.operations[0], F32, F16));
  EXPECT_EQ(fixture.format_of(value), (TensorFormat{F32, REPLICATED_LAYOUT}));
  EXPECT_EQ(fixture.format_of(result), (TensorFormat{F16, REPLICATED_LAYOUT}));
}

// A cast in the old layout first, then the rearrangement at the target precision; both derived
// values keep the source's origin, storage group and parameter status.
TEST(EnsureFormat, CastsBeforeItRearrangesAndNamesTheConsumer) {
  Fixture fixture;
  const MidValueId value = fixture.value({3}, F32, SHARDED);
  // Marked as a parameter so the test can see that status pass to both derived values.
  fixture.state.parameter_values.insert(value);

  const MidValueId result =
      ensure_format(value, {F16, REPLICATED_LAYOUT}, OperandMaterialization::Complete, CONSUMER,
                    fixture.costs, fixture.state, fixture.operations);

  ASSERT_EQ(fixture.operations.size(), 2u);
  const MidOperation& cast = fixture.operations[0];
  const MidOperation& rearrangement = fixture.operations[1];
  EXPECT_TRUE(is_cast(cast, F32, F16));
  EXPECT_EQ(cast.inputs, std::vector{value});
  EXPECT_EQ(fixture.format_of(cast.results[0]), (TensorFormat{F16, SHARDED}));
  // The 7 cycles come from the cast price, and the cast runs as a local kernel on each tile.
  EXPECT_EQ(cast.estimated_cycles, 7u);
  EXPECT_EQ(cast.conversion_plan->kernel, TileKernelSpec(tile_kernel_spec::Cast{F32, F16}));
  EXPECT_EQ(cast.conversion_plan->strategy, ConversionStrategy::LocalKernel);

  EXPECT_TRUE(is_rearrangement(rearrangement, SHARDED, REPLICATED_LAYOUT));
  EXPECT_EQ(rearrangement.inputs, cast.results);
  EXPECT_EQ(rearrangement.results, std::vector{result});
  // The rearrangement's 11 cycles and 13 exchange-row bytes come straight from DistinctCosts.
  EXPECT_EQ(rearrangement.estimated_cycles, 11u);
  EXPECT_EQ(rearrangement.memory.exchange_row_bytes, 13u);
  EXPECT_EQ(rearrangement.conversion_plan->input, OperandRequirement::create({F16, SHARDED}, 8));
  EXPECT_EQ(rearrangement.conversion_plan->output,
            OperandRequirement::create({F16, REPLICATED_LAYOUT}, 8));

  // Both inserted operations are attributed to CONSUMER and yield values with origin 3, grouped
  // with the source and keeping its parameter status.
  for (const MidOperation& operation : fixture.operations) {
    EXPECT_EQ(operation.source, CONSUMER);
    const MidValue& derived = fixture.state.get(operation.results[0]);
    EXPECT_EQ(derived.origin, graph::ValueId{3});
    EXPECT_EQ(derived.storage_group, value);
    EXPECT_TRUE(fixture.state.parameter_values.contains(derived.id));
  }
}

// The narrower precision in the panel-width cases below.
const Precision F8 = precision::F8E4M3{};

// Left panels cut into `columns` columns on each tile: whole F16 panels, 16 wide, at 16 and
// 32 columns, whole F8 panels, 32 wide, only at 32.
Layout left_panels(std::uint32_t columns) {
  // The last axis is split over all TILES tiles, `columns` columns each with zero padding, in
  // standard memory.
  return Layout{.order = element_order::Panel{PanelOrder::Left},
                .tiling = TensorTiling{.tile_count = TILES,
                                       .replicas = 1,
                                       .axes = {AxisTiling::create(tensor_axis::FromEnd{1}, TILES,
                                                                   columns, Padding::Zero)}},
                .memory_class = MemoryClass::Tavix21Standard};
}

// Exactly TILES * columns columns, so each tile holds `columns` of them with no padding.
graph::TensorShape left_panel_shape(std::uint32_t columns) {
  return {8, TILES * columns};
}

// An automatic F8 input read in F16 takes the reader's layout only where F8 panels store it;
// otherwise it keeps its rows, is cast there and rearranged at F16.
TEST(EnsureFormat, AnAutomaticInputTakesOnlyALayoutItsOwnPrecisionStores) {
  // At 32 columns an F8 panel fits, so the input is retargeted there and then only cast. At 16 it
  // keeps its rows, is cast at SHARDED, and is then rearranged.
  for (const std::uint32_t columns : {16u, 32u}) {
    SCOPED_TRACE(columns);
    Fixture fixture;
    const MidValueId value = fixture.value({0}, F8, SHARDED, left_panel_shape(columns));
    fixture.state.automatic_inputs.insert(value);

    const MidValueId result =
        ensure_format(value, {F16, left_panels(columns)}, OperandMaterialization::Complete,
                      CONSUMER, fixture.costs, fixture.state, fixture.operations);

    EXPECT_FALSE(fixture.state.automatic_inputs.contains(value));
    EXPECT_EQ(fixture.format_of(result), (TensorFormat{F16, left_panels(columns)}));
    // 32 columns: one cast, which reads the input after it was retargeted to left panels at F8.
    if (columns == 32) {
      ASSERT_EQ(fixture.operations.size(), 1u);
      EXPECT_TRUE(is_cast(fixture.operations[0], F8, F16));
      EXPECT_EQ(fixture.format_of(value), (TensorFormat{F8, left_panels(columns)}));
      continue;
    }
    // 16 columns: the input keeps SHARDED, since 32-wide F8 panels cannot hold 16 columns a tile.
    EXPECT_EQ(fixture.format_of(value), (TensorFormat{F8, SHARDED}));
    ASSERT_EQ(fixture.operations.size(), 2u);
    EXPECT_TRUE(is_cast(fixture.operations[0], F8, F16));
    EXPECT_EQ(fixture.operations[0].inputs, std::vector{value});
    EXPECT_TRUE(is_rearrangement(fixture.operations[1], SHARDED, left_panels(columns)));
    EXPECT_EQ(fixture.operations[1].results, std::vector{result});
  }
}

// A cast keeps its input's layout. Where F8 panels cannot store the F16 value's pieces but both
// precisions store the target's, the value is rearranged at F16 first, wholly, since the cast
// reads all of it, and then cast; where neither order helps, the cast comes first as ever.
TEST(EnsureFormat, RearrangesFirstWhereTheCastWouldLeavePiecesNoPanelOfItsPrecisionHolds) {
  // The source's column count, the target layout, and whether the rearrangement must come before
  // the cast.
  struct Case {
    std::uint32_t columns;
    Layout target;
    bool rearranges_first;
  };
  const Layout same_panels_interleaved = interleaved(left_panels(16));
  // At 16 columns to SHARDED, casting first would leave 16-column F8 pieces, so the value is
  // rearranged first. At 32 columns F8 panels fit. The interleaved target keeps 16-column panels
  // that F8 cannot store, so neither order helps.
  for (const Case& conversion : {Case{16, SHARDED, true}, Case{32, SHARDED, false},
                                 Case{16, same_panels_interleaved, false}}) {
    SCOPED_TRACE(fmt::format("{} columns, to {}", conversion.columns,
                             tavix_platform::render(conversion.target)));
    Fixture fixture;
    const Layout from = left_panels(conversion.columns);
    const MidValueId value = fixture.value({0}, F16, from, left_panel_shape(conversion.columns));

    const MidValueId result =
        ensure_format(value, {F8, conversion.target}, OperandMaterialization::DispatchSlices,
                      CONSUMER, fixture.costs, fixture.state, fixture.operations);

    EXPECT_EQ(fixture.format_of(result), (TensorFormat{F8, conversion.target}));
    ASSERT_EQ(fixture.operations.size(), 2u);
    const MidOperation& first = fixture.operations[0];
    const MidOperation& second = fixture.operations[1];
    EXPECT_EQ(first.inputs, std::vector{value});
    EXPECT_EQ(second.inputs, first.results);
    EXPECT_EQ(second.results, std::vector{result});
    // Cast first: the final rearrangement keeps the DispatchSlices materialization the consumer
    // asked for.
    if (!conversion.rearranges_first) {
      EXPECT_TRUE(is_cast(first, F16, F8));
      EXPECT_TRUE(is_rearrangement(second, from, conversion.target));
      EXPECT_EQ(second.conversion_plan->output.materialization,
                OperandMaterialization::DispatchSlices);
      continue;
    }
    // Rearrangement first: it must produce the whole value at F16 (Complete), since the cast after
    // it reads all of it.
    EXPECT_TRUE(is_rearrangement(first, from, conversion.target));
    EXPECT_EQ(fixture.format_of(first.results[0]), (TensorFormat{F16, conversion.target}));
    EXPECT_EQ(first.conversion_plan->output.materialization, OperandMaterialization::Complete);
    EXPECT_TRUE(is_cast(second, F16, F8));
  }
}

TEST(EnsureFormat, ANewOrderOrMemoryClassOnTheSameTilesNeedsNoExchangeRows) {
  Fixture fixture;
  const MidValueId value = fixture.value({0}, F16, SHARDED);

  (void)ensure_format(value, {F16, interleaved(SHARDED)}, OperandMaterialization::DispatchSlices,
                      CONSUMER, fixture.costs, fixture.state, fixture.operations);

  ASSERT_EQ(fixture.operations.size(), 1u);
  // Zero exchange rows, even though DistinctCosts prices every rearrangement at 13: the data stays
  // on the same tiles.
  EXPECT_EQ(fixture.operations[0].memory.exchange_row_bytes, 0u);
  // The consumer's DispatchSlices passes through to the rearrangement's output.
  EXPECT_EQ(fixture.operations[0].conversion_plan->output.materialization,
            OperandMaterialization::DispatchSlices);
}

// A consumer reading graph value 1, bound to `view`, the result of a head split of `source`
// that offers its output as a deferred view costing 40 cycles.
struct ViewFixture : Fixture {
  // Input of the SplitHeads producer, and the source a claimed view reads through.
  MidValueId source;
  // The producer's result, bound to graph value 1.
  MidValueId view;
  // Graph-value to mid-value bindings that apply_selected_plan reads and extends.
  std::map<graph::ValueId, MidValueId> values;
  // A GELU reading graph value 1 and producing graph value 2.
  graph::Operation consumer{.id = CONSUMER,
                            .inputs = {graph::ValueId{1}},
                            .results = {graph::ValueId{2}},
                            .kind = graph::operation_kind::Gelu{}};
  const DeferredTransform transform = deferred_transform::SplitLastAxisIntoLeading{.parts = 2};

  // With offers_view false the producer makes no deferred-output offer, so there is nothing to
  // claim.
  explicit ViewFixture(bool offers_view = true) {
    source = value({0}, F16, SHARDED);
    view = value({1}, F16, SHARDED);
    std::optional<DeferredOutputPlan> offer;
    if (offers_view)
      offer = DeferredOutputPlan{.source_input = 0, .transform = transform, .unfused_cycles = 40};
    // The producer occupies operations[0] at 0 cycles, so later indices hold only what
    // apply_selected_plan adds.
    operations.push_back(MidOperation{
        .source = graph::OperationId{1},
        .inputs = {source},
        .results = {view},
        .kind = mid_operation_kind::Operator{mid_operator::SplitHeads{}},
        .operator_plan = OperatorPlan{.operator_ = mid_operator::SplitHeads{},
                                      .dispatch = operator_dispatch::SplitHeads{},
                                      .requirements = {},
                                      .exchange = {},
                                      .deferred_output = offer,
                                      .deferred_inputs = {}},
        .estimated_cycles = 0,
    });
    // Bound here so the consumer's input lookup finds the view.
    values.emplace(graph::ValueId{1}, view);
  }

  // A GELU plan that reads `input` with the given materialization and writes a fresh value in the
  // same format; the plan defers no output of its own.
  static Plan gelu(TensorFormat input, OperandMaterialization materialization) {
    const OperandRequirement output = OperandRequirement::create(input, 8);
    return Plan{.operator_ = mid_operator::Gelu{},
                .dispatch = default_dispatch(mid_operator::Gelu{}),
                .requirements = {.inputs = {output.with_materialization(materialization)},
                                 .output = output,
                                 .output_aliasing = output_aliasing::Fresh{},
                                 .memory_relations = {}},
                .deferred_output = std::nullopt};
  }

  // Applies the plan for an 8 x 16 consumer whose single input is used once or more, then returns
  // the last operation added, which is the GELU.
  const MidOperation& apply(TensorFormat input, OperandMaterialization materialization,
                            bool single_use = true) {
    apply_selected_plan(consumer, {8, 16}, gelu(std::move(input), materialization), {single_use},
                        costs, values, state, operations);
    return operations.back();
  }
};

// Single use, sliced read and no conversion: the view is claimed, and the claim records producer,
// source and transform.
TEST(ApplySelectedPlan, ClaimsASingleUseViewReadAsSlices) {
  ViewFixture fixture;

  const MidOperation& applied =
      fixture.apply({F16, SHARDED}, OperandMaterialization::DispatchSlices);

  EXPECT_EQ(applied.inputs, std::vector{fixture.view});
  ASSERT_EQ(applied.operator_plan->deferred_inputs.size(), 1u);
  EXPECT_EQ(applied.operator_plan->deferred_inputs[0],
            (DeferredInputPlan{.producer = fixture.view,
                               .source = fixture.source,
                               .transform = fixture.transform}));
  // The operator, then the view read through at its producer's price.
  EXPECT_EQ(applied.estimated_cycles, 140u);
  // The GELU's result is bound to graph value 2, while graph value 1 keeps the view.
  EXPECT_EQ(fixture.values.at(graph::ValueId{2}), applied.results[0]);
  EXPECT_EQ(fixture.values.at(graph::ValueId{1}), fixture.view);
}

// A streamed rearrangement is free itself; the operator pays it through its transition price.
TEST(ApplySelectedPlan, ClaimsThroughOneStreamedRearrangement) {
  ViewFixture fixture;

  const MidOperation& applied =
      fixture.apply({F16, REPLICATED_LAYOUT}, OperandMaterialization::DispatchSlices);

  // operations[1] is the rearrangement inserted between the view and the GELU.
  const MidOperation& streamed = fixture.operations[1];
  EXPECT_TRUE(std::holds_alternative<mid_operation_kind::Rearrange>(streamed.kind));
  EXPECT_EQ(streamed.estimated_cycles, 0u);
  EXPECT_TRUE(applied.operator_plan->deferred_inputs[0].has_value());
  // 100 for the operator, 11 for the rearrangement it streams and 40 for reading the view through
  // its producer: 151.
  EXPECT_EQ(applied.estimated_cycles, 100u + 11u + 40u);
}

TEST(ApplySelectedPlan, LeavesTheViewUnclaimedUnlessEveryConditionHolds) {
  // Name, offer, input format, materialization, single use, and the cycles added after the
  // producer.
  struct Case {
    std::string name;
    bool offers_view;
    TensorFormat input;
    OperandMaterialization materialization;
    bool single_use;
    std::uint64_t cycles;
  };
  const std::vector<Case> cases{
      {"read twice", true, {F16, SHARDED}, OperandMaterialization::DispatchSlices, false, 100},
      {"read whole", true, {F16, SHARDED}, OperandMaterialization::Complete, true, 100},
      // A cast and a streamed rearrangement: two conversions, not one.
      {"cast too",
       true,
       {F32, REPLICATED_LAYOUT},
       OperandMaterialization::DispatchSlices,
       true,
       7 + 100 + 11},
      {"no offer", false, {F16, SHARDED}, OperandMaterialization::DispatchSlices, true, 100},
  };
  for (const Case& scenario : cases) {
    ViewFixture fixture(scenario.offers_view);

    const MidOperation& applied =
        fixture.apply(scenario.input, scenario.materialization, scenario.single_use);

    // deferred_inputs has one entry per operator input, left empty when the input is not claimed.
    ASSERT_EQ(applied.operator_plan->deferred_inputs.size(), 1u) << scenario.name;
    EXPECT_FALSE(applied.operator_plan->deferred_inputs[0].has_value()) << scenario.name;
    // Sums every operation after the producer at index 0. Without a claim each conversion pays its
    // own price and the 40 never appears; for example, "cast too" is 7 + 100 + 11 = 118.
    std::uint64_t total = 0;
    for (std::uint64_t index = 1; index < fixture.operations.size(); ++index)
      total += fixture.operations[index].estimated_cycles;
    EXPECT_EQ(total, scenario.cycles) << scenario.name;
  }
}

// The plan defers its own output, so applying it moves the operator's 100 cycles out of its
// estimate and into unfused_cycles, replacing the 0 the plan carried.
TEST(ApplySelectedPlan, ADeferredOutputSetsItsCostAside) {
  ViewFixture fixture;
  Plan plan = ViewFixture::gelu({F16, SHARDED}, OperandMaterialization::Complete);
  plan.deferred_output =
      DeferredOutputPlan{.source_input = 0, .transform = fixture.transform, .unfused_cycles = 0};

  apply_selected_plan(fixture.consumer, {8, 16}, plan, {true}, fixture.costs, fixture.values,
                      fixture.state, fixture.operations);

  const MidOperation& applied = fixture.operations.back();
  EXPECT_EQ(applied.estimated_cycles, 0u);
  EXPECT_EQ(applied.operator_plan->deferred_output->unfused_cycles, 100u);
}

// lookup returns the bound id, and for an unbound graph value it returns an UnknownValue error
// naming that value.
TEST(Lookup, NamesTheUnboundValue) {
  const std::map<graph::ValueId, MidValueId> values{{graph::ValueId{1}, MidValueId{0}}};
  EXPECT_EQ(lookup(values, graph::ValueId{1}), MidValueId{0});
  EXPECT_EQ(lookup(values, graph::ValueId{2}).error(),
            LoweringError(lowering_error::UnknownValue{graph::ValueId{2}}));
}

} // namespace
} // namespace tavix_codegen::mid
