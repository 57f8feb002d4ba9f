// Beam pruning on hand-made beams (groups, frontiers, diversity and memory representatives, the
// three counts), the id-free future state, the deferred-view scores and the format-equality cost.
#include "tavix_codegen/mid/lowering/beam_pruning.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support.hpp"
#include "mid/cases/mid_case_support.hpp"
#include "tavix_codegen/cost/cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"

namespace tavix_codegen::mid {
namespace {

using testing::F16;
using testing::F32;

// The one graph value that each ranked branch binds and that prune passes as the whole future set,
// so ranked branches differ in state only through this value's type.
const graph::ValueId LIVE{0};

// Casts cost 7; a rearrangement costs 100 at F16 and 200 at any other precision.
class FixedCosts final : public cost::CostModel {
public:
  // Fixed at zero, so every expected number below comes from the branch's own estimated_cycles,
  // the cast price or the rearrangement price.
  std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch&,
                                const OperatorRequirements&, std::span<const TensorType>,
                                const TensorType&) const override {
    return 0;
  }
  std::uint64_t cast_cycles(const TensorType&, const Precision&) const override { return 7; }
  cost::RearrangementCost rearrangement_cost(const graph::TensorShape&, const Precision& precision,
                                             const ConversionStrategy&, const Layout&,
                                             const Layout&) const override {
    // The price depends only on the precision passed in. FormatEqualityCost relies on this to see
    // which precision is charged: 100 means F16 was passed, 200 means F32.
    return {.cycles = precision == F16 ? 100u : 200u, .exchange_row_bytes = 0};
  }
};

// A 64x64 tensor split by rows over `tiles`. The tile count changes the future state but not the
// format signature; the precision changes both.
TensorType row_sharded(std::uint16_t tiles, Precision precision = F16) {
  return TensorType::create({64, 64}, std::move(precision), Layout::row_sharded(tiles));
}

// A branch whose one live value has `type` (its tile count sets the future state without
// changing the format signature) and whose one operation carries `cycles`; `marker` names the
// branch in the result.
BeamBranch ranked(std::uint64_t cycles, MemoryPeaks peaks, const TensorType& type,
                  std::uint32_t marker) {
  BeamBranch branch;
  // The mid value is made in this branch's own state, so each branch numbers its values
  // independently of the others.
  branch.values.emplace(LIVE, branch.state.value(LIVE, type));
  // The marker is stored as the source operation id, which markers() reads back to name the
  // branch.
  branch.operations.push_back(
      MidOperation{.source = graph::OperationId{marker}, .estimated_cycles = cycles});
  branch.peak_memory = peaks;
  return branch;
}

// Peaks left unspecified are zero, so tests that pass one argument compare on cycles and the
// standard peak alone.
MemoryPeaks peaks(std::uint64_t standard, std::uint64_t interleaved = 0, std::uint64_t total = 0) {
  return MemoryPeaks{.standard = standard, .interleaved = interleaved, .total = total};
}

// Lists the retained branches by marker, in retained order. It reads front(), so every branch
// given to prune needs at least one operation, as ranked() provides.
std::vector<std::uint32_t> markers(const RetainedBeam& beam) {
  std::vector<std::uint32_t> list;
  for (const BeamBranch& branch : beam.retained)
    list.push_back(branch.operations.front().source->index);
  return list;
}

// LIVE is the only future value and no planning constraints are given, so the grouping depends
// only on LIVE's type in each branch.
RetainedBeam prune(std::vector<BeamBranch> branches, std::uint64_t width) {
  return retain_pareto_beam(std::move(branches), {LIVE}, {}, FixedCosts{}, width);
}

TEST(RetainParetoBeam, NoBranchesRetainNothing) {
  const RetainedBeam beam = prune({}, 4);
  EXPECT_TRUE(beam.retained.empty());
  // With no input, all three counters stay zero rather than being left unset.
  EXPECT_EQ(std::tuple(beam.dominated, beam.equivalent, beam.diversity), std::tuple(0, 0, 0));
}

// Both branches have the same state and identical objectives, so the second counts as equivalent,
// not dominated, and the first is kept.
TEST(RetainParetoBeam, EqualStateAndObjectiveKeepsTheEarlierBranch) {
  const RetainedBeam beam =
      prune({ranked(5, peaks(10), row_sharded(4), 0), ranked(5, peaks(10), row_sharded(4), 1)}, 4);
  EXPECT_EQ(markers(beam), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(std::tuple(beam.dominated, beam.equivalent, beam.diversity), std::tuple(0, 1, 0));
}

TEST(RetainParetoBeam, BranchesOfDifferentStatesAreNeverCompared) {
  // The second is dominated by the first, but leaves its value on other tiles.
  const RetainedBeam beam =
      prune({ranked(5, peaks(10), row_sharded(4), 0), ranked(6, peaks(11), row_sharded(2), 1),
             ranked(5, peaks(10), row_sharded(2), 2)},
            4);
  // Branch 1 (6 cycles, peak 11) is removed by branch 2 (5, 10), which shares its two-tile state,
  // and not by branch 0. That makes one dominated and two kept.
  EXPECT_EQ(markers(beam), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(std::tuple(beam.dominated, beam.equivalent, beam.diversity), std::tuple(1, 0, 0));
}

TEST(RetainParetoBeam, ALaterBranchDisplacesEveryEntryItDominates) {
  const RetainedBeam beam = prune(
      {ranked(5, peaks(1, 0, 5), row_sharded(4), 0), ranked(1, peaks(5, 0, 5), row_sharded(4), 1),
       ranked(3, peaks(3, 0, 1), row_sharded(4), 2), ranked(0, peaks(0, 0, 5), row_sharded(4), 3),
       ranked(0, peaks(0, 0, 6), row_sharded(4), 4)},
      8);
  // Branch 3 removes 0 and 1 but not 2 (a smaller total); branch 4 is dominated on arrival.
  EXPECT_EQ(markers(beam), (std::vector<std::uint32_t>{3, 2}));
  // Three dominated: 0 and 1 displaced by 3, and 4 rejected on arrival. Branch 3, at 0 cycles, is
  // listed before branch 2, at 3 cycles.
  EXPECT_EQ(std::tuple(beam.dominated, beam.equivalent, beam.diversity), std::tuple(3, 0, 0));
}

// All four states differ (4, 2, 8 and 1 tiles), so nothing is compared. Width 8 keeps all of them,
// sorted by cycles 3, 3, 9, 9, with ties in input order: 1, 3, 0, 2.
TEST(RetainParetoBeam, ResultIsOrderedByCyclesThenExpansionOrder) {
  const RetainedBeam beam =
      prune({ranked(9, peaks(1), row_sharded(4), 0), ranked(3, peaks(5), row_sharded(2), 1),
             ranked(9, peaks(1), row_sharded(8), 2), ranked(3, peaks(5), row_sharded(1), 3)},
            8);
  EXPECT_EQ(markers(beam), (std::vector<std::uint32_t>{1, 3, 0, 2}));
}

// The two precisions give two states and two signatures. Width 2 holds both, so the order is by
// cycles alone: 1 (1 cycle) before 0 (2 cycles).
TEST(RetainParetoBeam, AFrontierWithinTheWidthIsKeptWhole) {
  // Different format signatures (precisions), but room for all: no diversity places.
  const RetainedBeam beam = prune(
      {ranked(2, peaks(1), row_sharded(4, F32), 0), ranked(1, peaks(2), row_sharded(4, F16), 1)},
      2);
  EXPECT_EQ(markers(beam), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(beam.diversity, 0u);
}

// Three tile counts but one F16 signature. Branches 1 and 2 tie at 2 cycles, so the earlier one,
// 1, takes the only place, and that place counts as a diversity representative.
TEST(RetainParetoBeam, WidthOneKeepsTheCheapestAsItsSignaturesRepresentative) {
  const RetainedBeam beam =
      prune({ranked(4, peaks(1), row_sharded(4), 0), ranked(2, peaks(3), row_sharded(2), 1),
             ranked(2, peaks(2), row_sharded(1), 2)},
            1);
  EXPECT_EQ(markers(beam), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(beam.diversity, 1u);
}

// Branches 0 and 1 are F16; branch 2 is the only F32. With width 2, each signature takes its
// cheapest: 0 (1 cycle) and 2 (3 cycles). Branch 1, at 2 cycles, is cheaper than 2 but is left
// out.
TEST(RetainParetoBeam, EverySignatureGetsAPlaceBeforeCheaperBranchesOfOneSignature) {
  const RetainedBeam beam =
      prune({ranked(1, peaks(3), row_sharded(4), 0), ranked(2, peaks(2), row_sharded(2), 1),
             ranked(3, peaks(1), row_sharded(4, F32), 2)},
            2);
  EXPECT_EQ(markers(beam), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(beam.diversity, 2u);
}

TEST(RetainParetoBeam, MemoryObjectivesTakeTheirBestTiesToCheaperThenEarlier) {
  // One signature, five frontier entries in this order after sorting.
  const std::vector<BeamBranch> beam = {
      ranked(10, peaks(50, 50, 3), row_sharded(1), 0),
      ranked(20, peaks(5, 50, 9), row_sharded(2), 1),
      ranked(30, peaks(5, 1, 9), row_sharded(4), 2),
      ranked(40, peaks(50, 1, 4), row_sharded(8), 3),
      ranked(50, peaks(40, 40, 9), row_sharded(16), 4),
  };
  // Width 3: the cheapest, then the best standard (1 over 2 by cycles), then the best
  // interleaved (2 over 3 by cycles).
  const RetainedBeam three = prune(beam, 3);
  // The order is by cycles (10, 20, 30), whatever role each branch played in being chosen.
  EXPECT_EQ(markers(three), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(three.diversity, 3u);
  // Width 4: the best total is the cheapest, already placed and not counted again; the other
  // memory objectives are all 0, so the cheapest again; the last place is filled in order.
  const RetainedBeam four = prune(beam, 4);
  EXPECT_EQ(markers(four), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(four.diversity, 3u);
}

// All three share one signature and differ in state, so none is dominated. Width 2 leaves room for
// the cheapest and one more place.
TEST(RetainParetoBeam, EqualMemoryAndCyclesTieToTheEarlierEntry) {
  const RetainedBeam beam = prune({ranked(10, peaks(50, 50, 50), row_sharded(1), 0),
                                   ranked(20, peaks(5, 2, 9), row_sharded(2), 1),
                                   ranked(20, peaks(5, 9, 2), row_sharded(4), 2)},
                                  2);
  // The second place goes to the best standard peak. Branches 1 and 2 tie at 5 and at 20 cycles,
  // so the earlier one wins, even though branch 2 has the better total.
  EXPECT_EQ(markers(beam), (std::vector<std::uint32_t>{0, 1}));
}

// A beam of many branches over three states and two signatures with small, often equal or
// dominated objectives, from a fixed linear congruential sequence.
std::vector<BeamBranch> crowded_pruning_beam(std::uint32_t count) {
  // A fixed seed makes every call return the same sequence. The whole-beam run and the block-fed
  // runs therefore see identical branches.
  std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  const auto next = [&](std::uint64_t bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the high bits of the state and reduces them modulo `bound`, giving 0 to bound - 1.
    return (seed >> 33) % bound;
  };
  std::vector<BeamBranch> beam;
  for (std::uint32_t marker = 0; marker < count; ++marker) {
    // 1, 2 or 4 tiles: the three future states.
    const auto tiles = static_cast<std::uint16_t>(1u << next(3));
    // About one draw in four gives F32; the rest give F16, so there are two signatures.
    const Precision precision = next(4) == 0 ? F32 : F16;
    // Cycles 0 to 11 and peaks below 4 make ties and dominance common among 200 branches.
    beam.push_back(
        ranked(next(12), peaks(next(4), next(3), next(4)), row_sharded(tiles, precision), marker));
  }
  return beam;
}

// Feeding the branches through BeamPruning in blocks must give the same retained markers and
// counters as pruning them all at once.
TEST(BeamPruning, BlocksFedInTurnRetainWhatTheWholeBeamRetains) {
  const std::set<graph::ValueId> origins{LIVE};
  const RegionPlanningConstraints constraints;
  const FixedCosts costs;
  for (const std::uint64_t width : {1, 3, 16}) {
    const RetainedBeam whole = prune(crowded_pruning_beam(200), width);
    for (const std::uint64_t block : {1, 7, 64}) {
      // A fresh copy for each block size, since add() takes its branches by value.
      const std::vector<BeamBranch> beam = crowded_pruning_beam(200);
      // Built from the same origins, empty constraints and costs that prune() uses, so the two
      // paths differ only in how the branches arrive.
      BeamPruning pruning(origins, constraints, costs);
      // Slices of `block` branches. The last slice is shorter when 200 is not a multiple of the
      // block size (7 and 64 here).
      for (std::uint64_t first = 0; first < beam.size(); first += block)
        pruning.add(std::vector<BeamBranch>(
            beam.begin() + static_cast<std::ptrdiff_t>(first),
            beam.begin() + static_cast<std::ptrdiff_t>(std::min(first + block, beam.size()))));
      // expanded() counts every branch added across all blocks, including those later dropped.
      EXPECT_EQ(pruning.expanded(), beam.size());
      const RetainedBeam fed = pruning.finish(width);
      EXPECT_EQ(markers(fed), markers(whole)) << "width " << width << ", blocks of " << block;
      EXPECT_EQ(std::tuple(fed.dominated, fed.equivalent, fed.diversity),
                std::tuple(whole.dominated, whole.equivalent, whole.diversity))
          << "width " << width << ", blocks of " << block;
    }
    // The beam must exercise dominance, equivalence and diversity, or the comparison says little.
    EXPECT_GT(whole.dominated, 0u);
    // Only dominance and equivalence are asserted to occur; diversity is compared but not required
    // to be nonzero.
    EXPECT_GT(whole.equivalent, 0u);
  }
}

// Two live values of one type, `second` sharing the first's group when `aliased`; `shift`
// unrelated values made first move every id.
BeamBranch pair_branch(std::uint32_t shift, bool aliased) {
  // The `shift` unrelated values are made before values 1 and 2, so a larger shift moves both of
  // their mid ids.
  BeamBranch branch;
  for (std::uint32_t index = 0; index < shift; ++index)
    (void)branch.state.value(graph::ValueId{50 + index}, row_sharded(2));
  const MidValueId first = branch.state.value(graph::ValueId{1}, row_sharded(4));
  const MidValueId second =
      aliased ? branch.state.value_in_storage_group(graph::ValueId{2}, row_sharded(4), first)
              : branch.state.value(graph::ValueId{2}, row_sharded(4));
  // Marks the second value as a parameter; the expected FutureValueState for value 2 is checked
  // against the branch built here.
  branch.state.parameter_values.insert(second);
  branch.values = {{graph::ValueId{1}, first}, {graph::ValueId{2}, second}};
  return branch;
}

TEST(FutureBeamState, IsEqualUnderRenumberingButSeesStorageSharing) {
  const std::set<graph::ValueId> origins{graph::ValueId{1}, graph::ValueId{2}};
  // Value 2 asks for three allocation copies. The second required pair names value 9, which no
  // branch binds.
  const RegionPlanningConstraints constraints{
      .allocation_copies = {{graph::ValueId{2}, 3}},
      .required_equal_formats = {{graph::ValueId{1}, graph::ValueId{2}},
                                 {graph::ValueId{1}, graph::ValueId{9}}}};

  const FutureBeamState baseline = future_beam_state(pair_branch(0, true), origins, constraints);
  // Equal despite three extra values shifting every mid id: the state does not depend on mid
  // numbering.
  EXPECT_EQ(baseline, future_beam_state(pair_branch(3, true), origins, constraints));
  // With the same shift but no shared group, the state differs, so storage sharing is part of it.
  EXPECT_NE(baseline, future_beam_state(pair_branch(3, false), origins, constraints));

  ASSERT_EQ(baseline.values.size(), 2u);
  EXPECT_EQ(baseline.values[1],
            (FutureValueState{graph::ValueId{2}, row_sharded(4), false, true, 3, 0}));
  // Value 1 has no allocation_copies entry and reports one copy.
  EXPECT_EQ(baseline.values[0].allocation_copies, 1u);
  // Values 1 and 2 share one type, so the pair is satisfied. The pair with unbound value 9 reports
  // false.
  EXPECT_EQ(baseline.equal_formats_satisfied,
            (std::vector<EqualFormatOutcome>{{graph::ValueId{1}, graph::ValueId{2}, true},
                                             {graph::ValueId{1}, graph::ValueId{9}, false}}));
}

// A head split of graph value 0 into graph value 1, left as a view costing 500 if unfused, and
// an operation reading value 1 that claims the view when `claiming`.
struct DeferredFixture {
  BeamBranch branch;
  MidValueId source;
  MidValueId view;

  explicit DeferredFixture(bool claiming) {
    // Value 7 is made between the source and the view, so the view's mid id is not adjacent to the
    // source's.
    source = branch.state.value(graph::ValueId{0}, row_sharded(4));
    (void)branch.state.value(graph::ValueId{7}, row_sharded(4));
    view = branch.state.value(graph::ValueId{1}, row_sharded(4));
    branch.values = {{graph::ValueId{0}, source}, {graph::ValueId{1}, view}};
    // The split itself is costed 0 cycles; its 500 unfused cycles are held in the deferred output
    // plan.
    OperatorPlan split;
    split.deferred_output =
        DeferredOutputPlan{.source_input = 0,
                           .transform = deferred_transform::SplitLastAxisIntoLeading{4},
                           .unfused_cycles = 500};
    branch.operations.push_back(MidOperation{.source = graph::OperationId{0},
                                             .inputs = {source},
                                             .results = {view},
                                             .operator_plan = split,
                                             .estimated_cycles = 0});
    OperatorPlan consumer;
    // A claiming consumer lists the view with its source and the same transform as a deferred
    // input.
    if (claiming)
      consumer.deferred_inputs = {
          DeferredInputPlan{view, source, deferred_transform::SplitLastAxisIntoLeading{4}}};
    branch.operations.push_back(MidOperation{.source = graph::OperationId{1},
                                             .inputs = {view},
                                             .results = {},
                                             .operator_plan = consumer,
                                             .estimated_cycles = 30});
  }
};

TEST(FutureBeamState, DescribesPendingViewsAfterTheLiveValues) {
  const DeferredFixture unclaimed(false);
  const DeferredFixture claimed(true);
  // Only the view is live: its source's group is numbered after it.
  const FutureBeamState state = future_beam_state(unclaimed.branch, {graph::ValueId{1}}, {});

  ASSERT_EQ(state.deferred.size(), 1u);
  EXPECT_EQ(state.deferred[0],
            (FutureDeferredState{graph::ValueId{1}, row_sharded(4), false, false, 1,
                                 deferred_transform::SplitLastAxisIntoLeading{4}, 500, false}));
  EXPECT_TRUE(future_beam_state(claimed.branch, {graph::ValueId{1}}, {}).deferred[0].claimed);
  // With only value 0 live, the view is not a future value and no deferred entry is produced.
  EXPECT_TRUE(future_beam_state(unclaimed.branch, {graph::ValueId{0}}, {}).deferred.empty());
}

TEST(DeferredAwareBranchScore, ChargesAnUnclaimedViewOnceNobodyCanClaimIt) {
  const DeferredFixture unclaimed(false);
  const DeferredFixture claimed(true);
  // The view is still a future value and could be claimed later, so only the consumer's 30 cycles
  // count (the split costs 0).
  EXPECT_EQ(deferred_aware_branch_score(unclaimed.branch, {graph::ValueId{1}}), 30u);
  // With no future values and no claim, the view's 500 unfused cycles are added: 30 + 500 = 530.
  EXPECT_EQ(deferred_aware_branch_score(unclaimed.branch, {}), 530u);
  EXPECT_EQ(deferred_aware_branch_score(claimed.branch, {}), 30u);
  // Only the claimed view is collected: the mid id named in the consumer's deferred inputs.
  EXPECT_EQ(deferred_claims(claimed.branch.operations), (std::set<MidValueId>{claimed.view}));

  DeferredFixture saturated(false);
  // max - 1 plus 500 would overflow, and the score saturates at the maximum instead of wrapping.
  saturated.branch.operations.edit(1).estimated_cycles =
      std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(deferred_aware_branch_score(saturated.branch, {}),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(RestoreUnclaimedDeferredCosts, OnlyUnclaimedViewsGetTheirCostBack) {
  DeferredFixture unclaimed(false);
  DeferredFixture claimed(true);
  // Copies into plain vectors, which restore_unclaimed_deferred_costs edits in place.
  std::vector<MidOperation> unclaimed_operations = unclaimed.branch.operations.to_vector();
  std::vector<MidOperation> claimed_operations = claimed.branch.operations.to_vector();
  restore_unclaimed_deferred_costs(unclaimed_operations);
  restore_unclaimed_deferred_costs(claimed_operations);
  // The unclaimed split gets back its 500 unfused cycles. The claimed split keeps 0, and the
  // consumer's 30 is untouched.
  EXPECT_EQ(unclaimed_operations[0].estimated_cycles, 500u);
  EXPECT_EQ(claimed_operations[0].estimated_cycles, 0u);
  EXPECT_EQ(unclaimed_operations[1].estimated_cycles, 30u);
}

TEST(FormatEqualityCost, PricesTheCastAndTheRearrangementAtTheTargetPrecision) {
  BeamBranch branch;
  // Binds each graph value to a fresh mid value of `type`, in the branch's single state.
  const auto bind = [&](std::uint32_t graph_value, const TensorType& type) {
    branch.values.emplace(graph::ValueId{graph_value},
                          branch.state.value(graph::ValueId{graph_value}, type));
  };
  bind(0, row_sharded(4, F16));
  bind(1, row_sharded(4, F16));
  bind(2, row_sharded(4, F32));
  bind(3, row_sharded(2, F16));
  bind(4, row_sharded(2, F32));
  const auto cost = [&](std::uint32_t source, std::uint32_t target) {
    const std::vector<std::pair<graph::ValueId, graph::ValueId>> pair = {
        {graph::ValueId{source}, graph::ValueId{target}}};
    return format_equality_cost(branch, pair, FixedCosts{});
  };
  // Same precision and layout, so nothing is charged.
  EXPECT_EQ(cost(0, 1), 0u);
  // Value 9 is unbound, and the pair is charged nothing.
  EXPECT_EQ(cost(0, 9), 0u);
  // Only the precision differs: one cast at 7.
  EXPECT_EQ(cost(0, 2), 7u);
  // Only the tile count differs: a rearrangement at the F16 price, 100.
  EXPECT_EQ(cost(0, 3), 100u);
  // Both differ: the cast plus a rearrangement at the F32 target price, 7 + 200.
  EXPECT_EQ(cost(0, 4), 7u + 200u);

  const std::vector<std::pair<graph::ValueId, graph::ValueId>> pairs = {
      {graph::ValueId{0}, graph::ValueId{2}}, {graph::ValueId{0}, graph::ValueId{3}}};
  // Costs add up over pairs: 7 for (0, 2) plus 100 for (0, 3).
  EXPECT_EQ(format_equality_cost(branch, pairs, FixedCosts{}), 107u);
}

// A repeat's graph inputs are its carried values, then its invariant values, then each element of
// every iterated sequence.
TEST(OperationGraphInputs, ARepeatAlsoReadsEveryValueOfItsSequences) {
  graph::ComputeGraph graph;
  const graph::ValueId carried = tests::required(graph.host_input("carried", {4, 4}));
  const graph::ValueId invariant = tests::required(graph.parameter("invariant", {4, 4}));
  std::vector<graph::ValueId> steps;
  for (const char* name : {"a", "b", "c"})
    steps.push_back(tests::required(graph.host_input(name, {4, 4})));
  const graph::ValueSequenceId sequence = tests::required(graph.value_sequence("steps", steps));
  (void)tests::required(
      graph.repeat(3, {carried}, {invariant}, {sequence},
                   [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                       -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
                     // The body adds the carried value to the current sequence element, so the
                     // repeat reads all three steps.
                     auto sum = body.add(arguments.carried[0], arguments.iterated[0]);
                     if (!sum)
                       return std::unexpected(sum.error());
                     return std::vector<graph::ValueId>{*sum};
                   }));
  const graph::Operation& repeat = graph.operations().back();

  EXPECT_EQ(operation_graph_inputs(repeat, graph),
            (std::vector<graph::ValueId>{carried, invariant, steps[0], steps[1], steps[2]}));
  // A gemm reading one value twice lists it twice; repeated inputs are not merged.
  const graph::ValueId product = tests::required(graph.gemm(carried, carried));
  (void)product;
  EXPECT_EQ(operation_graph_inputs(graph.operations().back(), graph),
            (std::vector<graph::ValueId>{carried, carried}));
}

} // namespace
} // namespace tavix_codegen::mid
