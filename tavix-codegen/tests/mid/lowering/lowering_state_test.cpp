// The mid-level value table: ids are positions, storage groups and parameter status pass to
// derived values, and an automatic input's layout is fixed once.
#include "tavix_codegen/mid/lowering/lowering_state.hpp"

#include <gtest/gtest.h>

#include "../support.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid {
namespace {

using testing::F16;
using testing::F32;

// Every value here is 16 x 8; only the precision and the tile count vary, with tiles defaulting to
// 4.
TensorType row_sharded(Precision precision, std::uint16_t tiles = 4) {
  return TensorType::create({16, 8}, precision, Layout::row_sharded(tiles));
}

// value appends an entry whose id is its position and whose storage group is itself, and it leaves
// the automatic-input and parameter sets untouched.
TEST(LoweringState, NewValuesAreTheirOwnStorageGroupAtTheirPosition) {
  LoweringState state;
  const MidValueId first = state.value(graph::ValueId{7}, row_sharded(F16));
  const MidValueId second = state.value(graph::ValueId{3}, row_sharded(F32));

  EXPECT_EQ(first, MidValueId{0});
  EXPECT_EQ(second, MidValueId{1});
  EXPECT_EQ(state.get(second),
            (MidValue{MidValueId{1}, row_sharded(F32), graph::ValueId{3}, MidValueId{1}}));
  EXPECT_TRUE(state.automatic_inputs.empty());
  EXPECT_TRUE(state.parameter_values.empty());
}

// Derived values take their origin and storage group from their source and inherit parameter
// status, but not automatic-input status.
TEST(LoweringState, DerivedValuesKeepOriginGroupAndParameterStatus) {
  LoweringState state;
  const MidValueId parameter = state.value(graph::ValueId{1}, row_sharded(F16));
  const MidValueId alias =
      state.value_in_storage_group(graph::ValueId{2}, row_sharded(F16), parameter);
  const MidValueId host = state.value(graph::ValueId{3}, row_sharded(F16));
  state.parameter_values.insert(alias);
  state.automatic_inputs.insert(host);

  // Derived from a value in another value's group: the group stays that other value.
  const MidValueId cast = state.derived_value(alias, row_sharded(F32));
  // A layout change of the automatic host input: the result shares host's group but is not itself
  // automatic.
  const MidValueId converted = state.derived_value(host, row_sharded(F16, 2));

  EXPECT_EQ(state.get(alias).storage_group, parameter);
  EXPECT_EQ(state.get(cast), (MidValue{cast, row_sharded(F32), graph::ValueId{2}, parameter}));
  EXPECT_TRUE(state.parameter_values.contains(cast));
  EXPECT_EQ(state.get(converted).storage_group, host);
  EXPECT_FALSE(state.parameter_values.contains(converted));
  EXPECT_FALSE(state.automatic_inputs.contains(converted));
}

// Retargeting replaces only the layout, keeping shape and precision, and drops the value from the
// automatic set, so a second attempt fails.
TEST(LoweringState, AnAutomaticInputIsRetargetedOnce) {
  LoweringState state;
  const MidValueId automatic = state.value(graph::ValueId{0}, row_sharded(F16));
  const MidValueId fixed = state.value(graph::ValueId{1}, row_sharded(F16));
  state.automatic_inputs.insert(automatic);
  const Layout target = Layout::panel_left(64, 4);

  EXPECT_TRUE(state.retarget_automatic_input(automatic, target));
  EXPECT_EQ(state.get(automatic).tensor_type, TensorType::create({16, 8}, F16, target));
  EXPECT_FALSE(state.automatic_inputs.contains(automatic));

  // A copy taken so the test can show that the failing calls change nothing at all.
  const LoweringState before = state;
  EXPECT_FALSE(state.retarget_automatic_input(automatic, Layout::row_sharded(2)));
  EXPECT_FALSE(state.retarget_automatic_input(fixed, target));
  EXPECT_EQ(state, before);
}

// An id past the end of the table throws InvariantViolation, whether it is read or used as a
// storage group, and the failed insertion adds no entry.
TEST(LoweringState, IdsOfOtherStatesAreBrokenInvariants) {
  LoweringState state;
  const MidValueId only = state.value(graph::ValueId{0}, row_sharded(F16));
  EXPECT_THROW((void)state.get(MidValueId{1}), tavix_platform::InvariantViolation);
  EXPECT_THROW(
      (void)state.value_in_storage_group(graph::ValueId{1}, row_sharded(F16), MidValueId{5}),
      tavix_platform::InvariantViolation);
  EXPECT_EQ(state.values.size(), 1u);
  EXPECT_EQ(state.get(only).id, only);
}

} // namespace
} // namespace tavix_codegen::mid
