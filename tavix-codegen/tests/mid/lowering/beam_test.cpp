// Pareto dominance of branch objectives and the format signature that pruning keeps diverse.
#include "../support.hpp"
#include "tavix_codegen/mid/lowering/beam.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavix_codegen::mid {
namespace {

using testing::F16;
using testing::F32;

using ObjectiveField = std::uint64_t BeamObjective::*;

// One named entry per objective field, so each dominance check below runs once for each field and
// reports the field's name on failure.
const std::vector<std::pair<std::string, ObjectiveField>> OBJECTIVE_FIELDS = {
    {"cycles", &BeamObjective::cycles},
    {"standard", &BeamObjective::standard},
    {"interleaved", &BeamObjective::interleaved},
    {"total", &BeamObjective::total},
    {"maximum_standard_allocation", &BeamObjective::maximum_standard_allocation},
    {"standard_contiguous_overflow", &BeamObjective::standard_contiguous_overflow},
    {"exchange_rows", &BeamObjective::exchange_rows},
};

// Every field takes the same value, so a test can change exactly one of them.
BeamObjective all(std::uint64_t value) {
  return {value, value, value, value, value, value, value};
}

// One field one below the rest, all others equal: the smaller objective dominates, and the reverse
// does not hold.
TEST(BeamObjective, OneSmallerFieldDominatesWhicheverFieldItIs) {
  for (const auto& [name, field] : OBJECTIVE_FIELDS) {
    BeamObjective smaller = all(5);
    smaller.*field = 4;
    EXPECT_TRUE(smaller.dominates(all(5))) << name;
    EXPECT_FALSE(all(5).dominates(smaller)) << name;
  }
}

// Dominance is strict, so equal objectives do not dominate. When one field is better and another
// worse, neither dominates.
TEST(BeamObjective, EqualOrCrossingObjectivesDoNotDominate) {
  EXPECT_FALSE(all(5).dominates(all(5)));
  BeamObjective cheaper_but_more_rows = all(5);
  cheaper_but_more_rows.cycles = 4;
  cheaper_but_more_rows.exchange_rows = 6;
  EXPECT_FALSE(cheaper_but_more_rows.dominates(all(5)));
  EXPECT_FALSE(all(5).dominates(cheaper_but_more_rows));
}

// A branch binding graph value i to mid value i of the given types.
BeamBranch branch_of(const std::vector<TensorType>& types) {
  BeamBranch branch;
  for (std::uint32_t position = 0; position < types.size(); ++position)
    branch.values.emplace(graph::ValueId{position},
                          branch.state.value(graph::ValueId{position}, types[position]));
  return branch;
}

// The signature of a one-value branch with graph value 0 as the only future value.
FutureFormatCompatibility signature(const TensorType& type) {
  return future_format_compatibility(branch_of({type}), {graph::ValueId{0}});
}

TEST(FutureFormatCompatibility, IgnoresBlockSizesAndCounts) {
  const auto matrix = [](std::uint16_t row_block, std::uint16_t tiles) {
    return TensorType::create({128, 128}, F16, Layout::block_major_matrix(row_block, tiles));
  };
  // Different block sizes and tile counts give the same signature for the same order and
  // precision.
  EXPECT_EQ(signature(matrix(64, 4)), signature(matrix(32, 2)));
  EXPECT_EQ(signature(TensorType::create({64, 64}, F16, Layout::row_sharded(8))),
            signature(TensorType::create({64, 64}, F16, Layout::row_sharded(2))));
}

// Each variant changes one thing from base: precision, memory class, sharded axis, element order
// or panel kind.
TEST(FutureFormatCompatibility, TellsPrecisionClassOrderAndAxesApart) {
  const TensorType base = TensorType::create({64, 64}, F16, Layout::row_sharded(4));
  TensorType interleaved = base;
  interleaved.format.layout.memory_class = MemoryClass::Tavix21Interleaved;
  TensorType other_axis = base;
  other_axis.format.layout.tiling = TensorTiling::sharded(tensor_axis::FromEnd{1}, 4);
  TensorType block_major = base;
  block_major.format.layout.order = element_order::BlockMajor{block_major_order::Matrix{64, 64}};
  TensorType transposed = base;
  transposed.format.layout.order =
      element_order::BlockMajor{block_major_order::TransposedMatrix{64, 64}};
  TensorType panel = base;
  panel.format.layout.order = element_order::Panel{PanelOrder::Left};
  TensorType other_panel = base;
  other_panel.format.layout.order = element_order::Panel{PanelOrder::Output};

  const std::vector<TensorType> variants = {
      base,        TensorType::create({64, 64}, F32, Layout::row_sharded(4)),
      interleaved, other_axis,
      block_major, transposed,
      panel,       other_panel};
  std::set<FutureFormatCompatibility> distinct;
  for (const TensorType& variant : variants)
    distinct.insert(signature(variant));
  // The set is as large as the list, so no two of the eight variants share a signature.
  EXPECT_EQ(distinct.size(), variants.size());
}

TEST(FutureFormatCompatibility, ListsOnlyBoundFutureValuesInOrder) {
  const TensorType type = TensorType::create({64, 64}, F16, Layout::row_sharded(4));
  const BeamBranch branch = branch_of({type, type, type});

  // Value 1 is not in the future set; value 9 is not bound.
  const FutureFormatCompatibility compatibility = future_format_compatibility(
      branch, {graph::ValueId{9}, graph::ValueId{2}, graph::ValueId{0}});

  // Value 9 is asked for but not bound, and value 1 is bound but not asked for; both are left out,
  // and the rest come out in id order, 0 then 2, not in the order requested.
  ASSERT_EQ(compatibility.values.size(), 2u);
  EXPECT_EQ(std::get<0>(compatibility.values[0]), graph::ValueId{0});
  EXPECT_EQ(std::get<0>(compatibility.values[1]), graph::ValueId{2});
  // The fifth element of each entry is a list of tensor axes; for this row-sharded 2-D type it
  // holds FromEnd{2}.
  EXPECT_EQ(std::get<4>(compatibility.values[1]),
            (std::vector<TensorAxis>{tensor_axis::FromEnd{2}}));
}

} // namespace
} // namespace tavix_codegen::mid
