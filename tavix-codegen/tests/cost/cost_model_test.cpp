// The interface's default operations: transition pricing over dispatched slices, the empty
// exchange footprint and the unchanged deferred-input cycles.
#include "tavix_codegen/cost/cost_model.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "support.hpp"

namespace tavix_codegen::cost {
namespace {

using namespace test_support;
using mid::Layout;
using mid::OperandMaterialization;

// Fixes the infeasible sentinel at 2^61 - 1, the value from which the saturation arithmetic in the
// memoizing wrapper's expected prices is worked out.
static_assert(TAVIX21_INFEASIBLE_CYCLES == 2305843009213693951u);

// Two inputs stored row-sharded over 4 tiles; the plan wants them over 8 tiles.
struct Transition {
  mid::TensorType stored = tensor(Layout::row_sharded(4));
  mid::TensorType required = tensor(Layout::row_sharded(8));
  mid::TensorType output = tensor(Layout::row_sharded(8));

  // Builds requirements for exactly two inputs, each in the `required` format with the given
  // materialization, plus a Complete output; the three-source case below relies on there being
  // only two.
  mid::OperatorRequirements requirements(OperandMaterialization first,
                                         OperandMaterialization second) const {
    return {.inputs = {requirement(required, first), requirement(required, second)},
            .output = requirement(output, OperandMaterialization::Complete)};
  }

  // Runs the interface's default transition pricing with a fixed operator, dispatch and output, so
  // each test varies only requirements, sources and inputs; under RecordingModel the base is 1000
  // cycles and each priced rearrangement adds its 100.
  std::uint64_t price(const RecordingModel& model, const mid::OperatorRequirements& requirements,
                      const std::vector<mid::TensorType>& sources,
                      const std::vector<mid::TensorType>& inputs) const {
    return model.operator_transition_cycles(GELU, POINTWISE, requirements, sources, inputs, output);
  }
};

TEST(DefaultTransition, CompleteInputsOrKeptLayoutsCostTheOperatorAlone) {
  const Transition transition;
  const RecordingModel model;
  const auto complete =
      transition.requirements(OperandMaterialization::Complete, OperandMaterialization::Complete);
  // Both inputs are Complete while stored on 4 tiles and required on 8: no rearrangement is
  // priced, so the operator's 1000 is the whole total.
  EXPECT_EQ(transition.price(model, complete, {transition.stored, transition.stored},
                             {transition.required, transition.required}),
            1000u);
  // Sliced inputs whose sources already have the required layout have nothing to rearrange, so the
  // total stays 1000.
  const auto sliced = transition.requirements(OperandMaterialization::DispatchSlices,
                                              OperandMaterialization::DispatchSlices);
  EXPECT_EQ(transition.price(model, sliced, {transition.required, transition.required},
                             {transition.required, transition.required}),
            1000u);
  // Only the layout counts: a source in another precision needs a cast, not a rearrangement.
  const mid::TensorType other_precision = tensor(Layout::row_sharded(8), F32);
  EXPECT_EQ(transition.price(model, sliced, {other_precision, other_precision},
                             {transition.required, transition.required}),
            1000u);
  // Shows that none of the three calls reached rearrangement_cost, so the equal totals do not come
  // from rearrangements that happened to cost nothing.
  EXPECT_EQ(model.rearrangement_calls, 0u);
}

TEST(DefaultTransition, AddsTheRearrangementCyclesOfSlicedInputs) {
  const Transition transition;
  const RecordingModel model;
  const auto requirements = transition.requirements(OperandMaterialization::Complete,
                                                    OperandMaterialization::DispatchSlices);
  // Only the second input is sliced and its source sits on 4 tiles: 1000 for the operator plus one
  // rearrangement of 100 gives 1100, and the Complete first input adds nothing.
  EXPECT_EQ(transition.price(model, requirements, {transition.stored, transition.stored},
                             {transition.required, transition.required}),
            1100u);
  // Priced on the required input's shape and precision, between the two layouts, with the
  // strategy their element orders call for.
  ASSERT_EQ(model.rearrangements.size(), 1u);
  // The record takes its shape and F16 from the required input, and its layouts in
  // source-then-required order, 4 tiles to 8.
  EXPECT_EQ(model.rearrangements[0],
            (RecordingModel::Rearrangement{transition.required.shape, F16,
                                           mid::ConversionStrategy::DirectRetile,
                                           Layout::row_sharded(4), Layout::row_sharded(8)}));
}

// With three sources but two inputs and two requirements only two pairs are priced, 1000 + 2 x 100
// = 1200; with one source only one pair is priced, giving 1100, and the extra entries are ignored.
TEST(DefaultTransition, WalksTheShortestOfTheThreeLists) {
  const Transition transition;
  const RecordingModel model;
  const auto sliced = transition.requirements(OperandMaterialization::DispatchSlices,
                                              OperandMaterialization::DispatchSlices);
  // A third source input has neither a required input nor a requirement.
  EXPECT_EQ(transition.price(model, sliced,
                             {transition.stored, transition.stored, transition.stored},
                             {transition.required, transition.required}),
            1200u);
  EXPECT_EQ(transition.price(model, sliced, {transition.stored},
                             {transition.required, transition.required}),
            1100u);
}

TEST(DefaultTransition, Saturates) {
  const Transition transition;
  // Not const, because its rearrangement price is replaced before pricing.
  RecordingModel model;
  // Each sliced input now costs max - 500 cycles, so 1000 + 2 x (max - 500) would wrap; the total
  // must clamp at the largest uint64 instead.
  model.rearrangement = {std::numeric_limits<std::uint64_t>::max() - 500, 0};
  const auto sliced = transition.requirements(OperandMaterialization::DispatchSlices,
                                              OperandMaterialization::DispatchSlices);
  EXPECT_EQ(transition.price(model, sliced, {transition.stored, transition.stored},
                             {transition.required, transition.required}),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(DefaultOperations, EmptyFootprintAndUnchangedDeferredCycles) {
  const RecordingModel model;
  const mid::TensorType any = tensor(Layout::row_sharded(2));
  const mid::OperatorRequirements requirements{
      .output = requirement(any, OperandMaterialization::Complete)};
  // A model that does not override the footprint reports an empty one, even for an operator that
  // has an input.
  EXPECT_EQ(model.operator_exchange_footprint(GELU, POINTWISE, requirements,
                                              std::vector<mid::TensorType>{any}, any),
            ExchangeFootprint{});
  const mid::DeferredTransform split = mid::deferred_transform::SplitLastAxisIntoLeading{4};
  // The default deferred-input price is the final cycle count passed in, whatever the transform,
  // types and dispatch, so 4321 comes back unchanged.
  EXPECT_EQ(model.deferred_input_cycles(split, any, tensor(Layout::row_sharded(8)), any,
                                        mid::operator_dispatch::SplitHeads{}, 4321),
            4321u);
  // Zero passes through as zero; it is not treated as missing or infeasible.
  EXPECT_EQ(model.deferred_input_cycles(split, any, any, any, POINTWISE, 0), 0u);
}

} // namespace
} // namespace tavix_codegen::cost
