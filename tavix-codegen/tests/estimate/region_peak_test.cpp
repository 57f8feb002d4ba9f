// The region peak walk on short hand-made regions: liveness with a streamed conversion and a
// repeat over an iterated sequence, multiplicities, duplicate inputs, unread values, and the
// allocation requirements and allocations it is built from.
#include "tavix_codegen/estimate/region_peak.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::estimate {
namespace {

using mid::Layout;
using mid::MemoryPeaks;
using mid::MemoryUsage;
using mid::MidOperation;
using mid::MidValueId;
using mid::OperandMaterialization;
using mid::TensorType;
using test_support::F16;

MidValueId id(std::uint32_t position) {
  return MidValueId::from_index(position);
}

// Values of `rows` x 64 F16 elements on one tile, 128 bytes a row.
mid::MidValue value(std::uint32_t position, std::uint32_t rows, bool interleaved = false) {
  const Layout layout = interleaved ? Layout::panel_output(1) : Layout::row_sharded(1);
  return {.id = id(position),
          .tensor_type = TensorType::create({rows, 64}, F16, layout),
          .origin = graph::ValueId{position},
          .storage_group = id(position)};
}

mid::OperandRequirement
requirement(const mid::MidValue& of, std::uint32_t access_tail = 0,
            OperandMaterialization materialization = OperandMaterialization::Complete) {
  return mid::OperandRequirement::create(of.tensor_type.format, 8)
      .with_access_tail(access_tail)
      .with_materialization(materialization);
}

MidOperation gelu(std::vector<MidValueId> inputs, std::vector<MidValueId> results,
                  mid::MemoryEstimate memory = {}) {
  return {.inputs = std::move(inputs),
          .results = std::move(results),
          .kind = mid::mid_operation_kind::Operator{mid::mid_operator::Gelu{}},
          .memory = memory};
}

// A rearrangement whose result the consumer takes as dispatch slices.
MidOperation streamed_rearrange(const mid::MidValue& from, const mid::MidValue& to) {
  const Layout& source = from.tensor_type.format.layout;
  const Layout& target = to.tensor_type.format.layout;
  return {.inputs = {from.id},
          .results = {to.id},
          .kind = mid::mid_operation_kind::Rearrange{source, target},
          .conversion_plan = mid::ConversionPlan{
              .kernel = mid::tile_kernel_spec::Rearrange{source, target},
              .input = requirement(from),
              .output = requirement(to, 0, OperandMaterialization::DispatchSlices),
              .strategy = mid::layout_conversion_strategy(source, target)}};
}

// v0 (2048 standard) -> gelu -> v1 (2048 interleaved) -> streamed rearrangement -> v2 ->
// gelu -> v3 (1024) -> a repeat over the sequence [v4, v5] (512 each) -> v6 (1024), the output.
struct Region {
  std::vector<mid::MidValue> values{value(0, 16), value(1, 16, true), value(2, 16), value(3, 8),
                                    value(4, 4),  value(5, 4),        value(6, 8)};
  std::vector<MidValueId> initial{id(0), id(4), id(5)};
  std::vector<MidValueId> outputs{id(6)};
  std::vector<MidOperation> operations;

  Region() {
    operations.push_back(gelu({id(0)}, {id(1)},
                              {.temporary = {100, 0},
                               .exchange_row_bytes = 40,
                               .maximum_standard_temporary_allocation = 5000}));
    operations.push_back(streamed_rearrange(values[1], values[2]));
    operations.push_back(gelu({id(2)}, {id(3)}));
    mid::MidRepeat repeat{.count = 2, .iterated_inputs = {{id(4), id(5)}}};
    operations.push_back({.inputs = {id(3)},
                          .results = {id(6)},
                          .kind = mid::mid_operation_kind::Repeat{std::move(repeat)}});
  }
};

TEST(RegionPeak, WalksLivenessWithAStreamedConversionAndARepeat) {
  // The peak standard moment is during the first gelu: v0, v4, v5 and 100 temporary bytes; the
  // peak total adds v1. The streamed v2 costs nothing of its own. Exchange rows come on top.
  const Region region;
  EXPECT_EQ(region_peak_memory(region.initial, region.operations, region.outputs, region.values),
            (MemoryPeaks{.standard = 3172 + 40,
                         .interleaved = 2048,
                         .total = 3172 + 2048 + 40,
                         .exchange_rows = 40,
                         .maximum_standard_allocation = 5000,
                         .standard_contiguous_overflow = 0}));
}

TEST(RegionPeak, MultiplicityCountsARootSeveralTimes) {
  // v1 held three times, also while it is streamed on as v2.
  const Region region;
  const std::map<MidValueId, std::uint32_t> multiplicity{{id(1), 3}};
  EXPECT_EQ(region_peak_memory_with_multiplicity(region.initial, region.operations, region.outputs,
                                                 region.values, multiplicity),
            (MemoryPeaks{.standard = 3172 + 40,
                         .interleaved = 6144,
                         .total = 3172 + 6144 + 40,
                         .exchange_rows = 40,
                         .maximum_standard_allocation = 5000,
                         .standard_contiguous_overflow = 0}));
}

TEST(RegionPeak, ReleasesAfterTheLastUseOnly) {
  // op0 reads a twice and makes c, which nothing reads; b is never read. During op1, which
  // makes the 4096-byte output d, only b and d are live.
  const std::vector<mid::MidValue> values{value(0, 4), value(1, 4), value(2, 8), value(3, 32)};
  const std::vector<MidOperation> operations{gelu({id(0), id(0)}, {id(2)}), gelu({}, {id(3)})};
  const std::vector<MidValueId> initial{id(0), id(1)};
  const std::vector<MidValueId> outputs{id(3)};
  const MemoryPeaks peaks = region_peak_memory(initial, operations, outputs, values);
  EXPECT_EQ(peaks.standard, 512u + 4096u);
  EXPECT_EQ(peaks.maximum_standard_allocation, 4096u);
}

TEST(RegionPeak, EmptyRegionHoldsItsInitialValues) {
  const std::vector<mid::MidValue> values{value(0, 4), value(1, 2, true)};
  const std::vector<MidValueId> initial{id(0), id(1)};
  EXPECT_EQ(
      region_peak_memory(initial, {}, {}, values),
      (MemoryPeaks{
          .standard = 512, .interleaved = 256, .total = 768, .maximum_standard_allocation = 512}));
  EXPECT_THROW((void)region_peak_memory(std::vector{id(2)}, {}, {}, values),
               tavix_platform::InvariantViolation);
}

TEST(AllocationRequirements, TailsAndDistinctElementsFromEveryPlan) {
  const std::vector<mid::MidValue> values{value(0, 4), value(1, 4), value(2, 4), value(3, 4)};
  MidOperation add = gelu({id(0), id(1)}, {id(2)});
  add.operator_plan = mid::OperatorPlan{
      .operator_ = mid::mid_operator::Gelu{},
      .dispatch = mid::operator_dispatch::Pointwise{.kernel = mid::tile_kernel_spec::Add{}},
      .requirements = {.inputs = {requirement(values[0], 8), requirement(values[1], 24)},
                       .output = requirement(values[2], 4),
                       .memory_relations = {mid::memory_relation::DistinctElements{
                           {mid::memory_operand::Input{1}, mid::memory_operand::Output{},
                            mid::memory_operand::Input{5}}}}}};
  MidOperation convert = streamed_rearrange(values[1], values[3]);
  convert.conversion_plan->input = requirement(values[1], 16);
  convert.conversion_plan->output = requirement(values[3], 32);

  const AllocationRequirements expected{
      {id(0), {8, false}}, {id(1), {24, true}}, {id(2), {4, true}}, {id(3), {32, false}}};
  EXPECT_EQ(allocation_requirements(std::vector{add, convert}), expected);
  EXPECT_EQ(value_allocation(id(1), values, expected), (MemoryUsage{16384, 0}));
  // Without an entry a value takes the default requirement.
  EXPECT_EQ(value_allocation(id(3), values, {}), (MemoryUsage{512, 0}));
  EXPECT_EQ(maximum_standard_allocation({id(0), id(2)}, values, expected), 16384u);
  EXPECT_EQ(maximum_standard_allocation({}, values, expected), 0u);
}

TEST(AllocationMemory, DistinctValuesTakeWholeElementsOfTheirClass) {
  const TensorType standard = TensorType::create({4, 64}, F16, Layout::row_sharded(1));
  const TensorType interleaved = TensorType::create({4, 64}, F16, Layout::panel_output(1));
  EXPECT_EQ(allocation_memory(standard, 16, false), (MemoryUsage{528, 0}));
  EXPECT_EQ(allocation_memory(standard, 16, true), (MemoryUsage{16384, 0}));
  EXPECT_EQ(allocation_memory(interleaved, 0, true), (MemoryUsage{0, 32768}));
  // Unresolvable geometry stays maximal through the rounding.
  EXPECT_EQ(allocation_memory(TensorType::create({5, 64}, F16, Layout::panel_left(64, 0)), 0, true),
            (MemoryUsage{std::numeric_limits<std::uint64_t>::max(), 0}));
}

TEST(AllocationRoot, FollowsStreamedAliases) {
  const AllocationAliases aliases{{id(3), id(2)}, {id(2), id(1)}};
  EXPECT_EQ(allocation_root(id(3), aliases), id(1));
  EXPECT_EQ(allocation_root(id(1), aliases), id(1));
  EXPECT_EQ(allocation_root(id(7), aliases), id(7));
  EXPECT_THROW((void)allocation_root(id(1), {{id(1), id(2)}, {id(2), id(1)}}),
               tavix_platform::InvariantViolation);
}

} // namespace
} // namespace tavix_codegen::estimate
