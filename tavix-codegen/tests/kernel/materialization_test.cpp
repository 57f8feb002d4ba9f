// Kernel runs materialized into compute steps against a hand-made placement and repeat-pointer
// overrides.
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/kernel/materialization.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"

namespace tavix_codegen::kernel {
namespace {

using namespace testing;
namespace spec = mid::tile_kernel_spec;
using Addresses = std::map<low::LowShardId, std::uint32_t>;
using Overrides = std::map<low::LowShardId, TileAddress>;

// A row-major F16 shard of rows x columns elements on tile 0.
low::LowShard shard(std::uint32_t id, std::uint32_t rows, std::uint32_t columns) {
  // The same index names the shard and its full view, so the extents cover every element of the
  // shard.
  return {.id = low::LowShardId::from_index(id),
          .tile = 0,
          .tensor_type = mid::TensorType::create({rows, columns}, f16, row_major()),
          .extents = full_view(id, {rows, columns}).extents,
          .definition = low::shard_definition::Staging{}};
}

low::LowShardId id(std::uint32_t index) {
  return low::LowShardId::from_index(index);
}

// Three 4 x 32 shards: 64 bytes a row, 256 in all.
const std::vector<low::LowShard> shards{shard(0, 4, 32), shard(1, 4, 32), shard(2, 4, 32)};

// The view covers rows first..end across all 32 columns; its start resolves to first × 64 bytes
// into the shard.
low::ShardView rows(std::uint32_t shard, std::uint32_t first, std::uint32_t end) {
  return view(shard, {{first, end, end}, {0, 32, 32}});
}

// A one-input GELU run, used wherever the kernel itself does not matter.
low::KernelRun gelu(low::ShardView input, low::ShardView output) {
  return kernel_run(spec::Gelu{}, uniform_requirements(1), {std::move(input)}, std::move(output));
}

// Folds success and failure into one string: the rendered step, or the error text. This lets each
// case compare with a single EXPECT_EQ.
std::string materialized(const low::KernelRun& run, const Addresses& addresses,
                         const Overrides& overrides = {}) {
  const auto step = materialize_kernel_run(run, shards, addresses, KernelBuildPlan{}, overrides);
  if (!step)
    return outcome(step);
  return tavix_platform::render(*step);
}

// Each view resolves to its shard's placed address plus the byte offset of its first row, at 64
// bytes a row. The output rows 2..4 of shard 1 sit at 0x70000 + 2 × 64 = +128. Input rows 0..4 of
// shard 2 sit at 0x80000, and rows 1..3 of shard 0 at 0x60000 + 64. The arguments {1, 64} are
// ReductionSum{2} less one, then the output's 2 rows × 32 columns.
TEST(MaterializeKernelRun, ResolvesEveryViewToItsPlacedAddress) {
  const low::KernelRun reduction = kernel_run(spec::ReductionSum{2}, uniform_requirements(2),
                                              {rows(2, 0, 4), rows(0, 1, 3)}, rows(1, 2, 4));
  const auto step = materialize_kernel_run(
      reduction, shards, Addresses{{id(0), 0x60000}, {id(1), 0x70000}, {id(2), 0x80000}},
      KernelBuildPlan{}, {});
  ASSERT_TRUE(step) << outcome(step);
  EXPECT_EQ(*step, (ComputeStep{
                       .symbol = "tavix_stack_reduce_sum_f16",
                       .output_address = AbsoluteAddress{0x70000 + 128},
                       .input_addresses = {AbsoluteAddress{0x80000}, AbsoluteAddress{0x60000 + 64}},
                       .arguments = {1, 64},
                       .profile = {}}));
  EXPECT_EQ(step->profile, (StepProfile{.before = std::nullopt, .after = std::nullopt}));
}

// Shard 0's override is a repeat pointer at offset 8. Its one-row view offset of 64 is added to
// that, giving 72. The output shard has no override, so it still takes its placed 0x70000.
TEST(MaterializeKernelRun, OverridesTakePrecedenceOverThePlacement) {
  const Overrides overrides{{id(0), RepeatPointerAddress{.index = 1, .offset = 8}}};
  const auto step = materialize_kernel_run(gelu(rows(0, 1, 4), rows(1, 0, 1)), shards,
                                           Addresses{{id(0), 0x60000}, {id(1), 0x70000}},
                                           KernelBuildPlan{}, overrides);
  ASSERT_TRUE(step) << outcome(step);
  EXPECT_EQ(step->input_addresses,
            (std::vector<TileAddress>{RepeatPointerAddress{.index = 1, .offset = 72}}));
  EXPECT_EQ(step->output_address, TileAddress{AbsoluteAddress{0x70000}});
  // An override alone places a shard.
  EXPECT_TRUE(
      materialized(gelu(rows(0, 1, 4), rows(1, 0, 1)), Addresses{{id(1), 0x70000}}, overrides)
          .starts_with("ComputeStep"));
}

// Each case breaks a different rule. Only shards 0–2 exist, so shard 7 is unplaced even though the
// map is full. rows 3..5 run past a 4-row shard, which the storage layer reports as an invalid
// view.
TEST(MaterializeKernelRun, FailsOnViewsWithoutOneAddress) {
  const Addresses placed{{id(0), 0x60000}, {id(1), 0x70000}, {id(2), 0x78000}};
  // Two rows of half the columns are two separate byte ranges.
  EXPECT_EQ(materialized(gelu(view(0, {{0, 2, 2}, {0, 16, 16}}), rows(1, 0, 1)), placed),
            text(kernel_materialization_error::FragmentedView{.shard = 0, .spans = 2}));
  // Shard 0 has no address here, though the shard itself exists.
  EXPECT_EQ(materialized(gelu(rows(0, 0, 1), rows(1, 0, 1)), Addresses{{id(1), 0x70000}}),
            text(kernel_materialization_error::UnplacedShard{0}));
  EXPECT_EQ(materialized(gelu(rows(0, 0, 1), rows(7, 0, 1)), placed),
            text(kernel_materialization_error::UnplacedShard{7}));
  EXPECT_EQ(materialized(gelu(rows(0, 0, 1), rows(1, 3, 5)), placed),
            text(kernel_materialization_error::Storage{storage::storage_error::InvalidView{}}));
  // The output is resolved before the inputs.
  EXPECT_EQ(materialized(gelu(view(0, {{0, 2, 2}, {0, 16, 16}}), rows(1, 0, 1)),
                         Addresses{{id(0), 0x60000}}),
            text(kernel_materialization_error::UnplacedShard{1}));
}

// Errors from call planning come back wrapped as Abi errors rather than as their own kind.
TEST(MaterializeKernelRun, WrapsCallPlanningErrors) {
  const Addresses placed{{id(0), 0x60000}, {id(1), 0x70000}};
  EXPECT_EQ(materialized(kernel_run(spec::Add{}, uniform_requirements(2),
                                    {rows(0, 0, 1), rows(0, 1, 2)}, rows(1, 0, 1)),
                         placed),
            text(kernel_materialization_error::Abi{kernel_abi_error::Unavailable{spec::Add{}}}));
  // Planning comes first, even for an output without an address.
  EXPECT_EQ(materialized(gelu(rows(0, 0, 1), view(1, {{0, 1, 1}, {0, 3, 3}})), {}),
            text(kernel_materialization_error::Abi{kernel_abi_error::UnsupportedElementCount{
                .symbol = "tavix_stack_gelu_tanh_approx_f16", .count = 3, .divisor = 2}}));
}

// Row 2 adds 128 bytes to max − 15, which passes the 32-bit limit and must fail instead of
// wrapping.
TEST(MaterializeKernelRun, AddressesMustStayWithin32Bits) {
  EXPECT_EQ(materialized(gelu(rows(0, 2, 3), rows(1, 0, 1)),
                         Addresses{{id(0), std::numeric_limits<std::uint32_t>::max() - 15},
                                   {id(1), 0x70000}}),
            text(kernel_materialization_error::AddressOverflow{}));
}

TEST(AddAddressOffset, ShiftsAbsoluteAddressesAndRepeatPointerOffsets) {
  constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(add_address_offset(AbsoluteAddress{0x60000}, 0x40),
            TileAddress{AbsoluteAddress{0x60040}});
  // top − 16 + 16 lands exactly on the maximum, so that edge is still allowed; one byte more, as
  // in the next case, overflows.
  EXPECT_EQ(add_address_offset(AbsoluteAddress{top - 16}, 16), TileAddress{AbsoluteAddress{top}});
  EXPECT_EQ(outcome(add_address_offset(AbsoluteAddress{top - 15}, 32)),
            text(kernel_materialization_error::AddressOverflow{}));
  // Repeat-pointer offsets shift like absolute addresses: 8 + 64 = 72, with the index unchanged.
  // An offset at the 32-bit maximum cannot take even one more byte.
  EXPECT_EQ(add_address_offset(RepeatPointerAddress{.index = 3, .offset = 8}, 64),
            (TileAddress{RepeatPointerAddress{.index = 3, .offset = 72}}));
  EXPECT_EQ(outcome(add_address_offset(RepeatPointerAddress{.index = 0, .offset = top}, 1)),
            text(kernel_materialization_error::AddressOverflow{}));
}

} // namespace
} // namespace tavix_codegen::kernel
