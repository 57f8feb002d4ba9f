// The shard queries of the operator lowerings: the local-or-first choice, cached intersections
// with replicas, block coverage up to the physical ends, the interleaved-memory budget and the
// all-or-nothing staging rule of matrix-product weight blocks.
#include <gtest/gtest.h>

#include <limits>

#include "lowering_support.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;

// Rows split in two, each half held by two replicas: tiles 0 and 1 hold rows [0, 2), tiles 2 and
// 3 rows [2, 4).
mid::Layout replicated_halves() {
  return mid::Layout::row_major(
      mid::TensorTiling{.tile_count = 4,
                        .replicas = 2,
                        .axes = {mid::AxisTiling::create(mid::tensor_axis::FromStart{0}, 2, 1,
                                                         mid::Padding::Reject)}});
}

TEST(ShardQueries, IntersectionsAreCachedAndReadFromTheLocalReplica) {
  ProgramBuilder program;
  const auto value = program.value({4, 4}, F16, replicated_halves());
  LoweringState state = state_of(program.graph, 4);
  const std::vector<ShardExtent> target = {range(0, 1, 3), range(1, 0, 4)};
  const std::vector<ShardExtent> upper = {range(0, 1, 2), range(1, 0, 4)};
  const std::vector<ShardExtent> lower = {range(0, 2, 3), range(1, 0, 4)};

  EXPECT_EQ(state.intersecting_shards(value, target, 1),
            (std::vector<ShardIntersection>{{upper, shard_id(1)}, {lower, shard_id(2)}}));
  EXPECT_EQ(state.intersecting_shards(value, target, 3),
            (std::vector<ShardIntersection>{{upper, shard_id(0)}, {lower, shard_id(3)}}));
  ASSERT_EQ(state.intersection_cache.size(), 1u);
  const auto& groups = state.intersection_cache.begin()->second;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].extents, lower);
  EXPECT_EQ(groups[1].shards, (std::vector<LowShardId>{shard_id(2), shard_id(3)}));

  // A rectangle the value does not reach yields nothing, and is cached as such.
  const std::vector<ShardExtent> outside = {range(0, 4, 6), range(1, 0, 4)};
  EXPECT_EQ(state.intersecting_shards(value, outside, 0), std::vector<ShardIntersection>{});
  EXPECT_EQ(state.intersection_cache.size(), 2u);
  EXPECT_EQ(state.intersecting_shards(value_id(5), target, 0),
            std::unexpected(LowLoweringError(low_lowering_error::UnknownValue{value_id(5)})));
  EXPECT_EQ(state.intersection_cache.size(), 2u);

  const std::vector<LowShardId> list = {shard_id(2), shard_id(0), shard_id(3)};
  EXPECT_EQ(state.prefer_local_shard(list, 0), shard_id(0));
  EXPECT_EQ(state.prefer_local_shard(list, 1), shard_id(2));
  EXPECT_EQ(state.prefer_local_shard({}, 1), std::nullopt);
}

TEST(ShardQueries, BlocksAreCoveredUpToThePhysicalEnds) {
  ProgramBuilder program;
  // [8 inner, 30 columns]: columns padded to 32 in two blocks of 16, one block per tile.
  const mid::Layout padded_columns = mid::Layout::row_major(
      mid::TensorTiling{.tile_count = 2,
                        .replicas = 1,
                        .axes = {mid::AxisTiling::create(mid::tensor_axis::FromStart{1}, 2, 16,
                                                         mid::Padding::Zero)}});
  const auto split = program.value({8, 30}, F16, padded_columns);
  const auto copies = program.value({8, 30}, F16, replicated(2));
  const LoweringState state = state_of(program.graph, 2);
  const std::span<const LowShardId> split_shards = state.value_shards(split).value();
  const std::span<const LowShardId> copy_shards = state.value_shards(copies).value();
  ASSERT_EQ(state.shards[1].extents[1].physical_end, 32u);

  const auto covering = [&](std::span<const LowShardId> shards, MatrixBlock block) {
    std::vector<LowShardId> found;
    for (const LowShardId shard : state.right_shards_for_block(
             shards, block.column_start, block.column_end, block.inner_start, block.inner_end))
      found.push_back(shard);
    return found;
  };
  // Into the padding of the second piece.
  EXPECT_EQ(covering(split_shards, {16, 32, 0, 8}), (std::vector<LowShardId>{shard_id(1)}));
  EXPECT_EQ(covering(split_shards, {0, 16, 2, 6}), (std::vector<LowShardId>{shard_id(0)}));
  // Across both pieces, or past the inner end: nobody.
  EXPECT_EQ(covering(split_shards, {8, 24, 0, 8}), std::vector<LowShardId>{});
  EXPECT_EQ(covering(split_shards, {0, 8, 0, 9}), std::vector<LowShardId>{});
  EXPECT_EQ(covering(copy_shards, {8, 24, 0, 8}),
            (std::vector<LowShardId>{shard_id(2), shard_id(3)}));

  EXPECT_EQ(state.right_shard_for_block(copy_shards, 1, 8, 24, 0, 8), shard_id(3));
  EXPECT_EQ(state.right_shard_for_block(split_shards, 0, 16, 32, 0, 8), shard_id(1));
  EXPECT_EQ(state.right_shard_for_block(split_shards, 0, 8, 24, 0, 8), std::nullopt);

  // The same test along chosen axes: here the rows as columns and the columns as inner.
  std::vector<LowShardId> found;
  for (const LowShardId shard : state.matrix_shards_for_block(split_shards, 0, 1, 0, 8, 20, 30))
    found.push_back(shard);
  EXPECT_EQ(found, (std::vector<LowShardId>{shard_id(1)}));
}

TEST(ShardQueries, InterleavedCapacityCountsOwnedInterleavedShardsWithTheirTails) {
  ProgramBuilder program;
  // 2048 bytes of interleaved memory on tile 0, standard memory on tile 1.
  program.value({1, 1024}, F16, with_memory(replicated(1), mid::MemoryClass::Tavix21Interleaved));
  program.value({1, 1024}, F16, replicated(2));
  LoweringState state = state_of(program.graph, 2);
  const std::uint32_t banks = 425984;

  EXPECT_EQ(state.interleaved_capacity_available(1, banks, 0), true);
  EXPECT_EQ(state.interleaved_capacity_available(1, banks + 1, 0), false);
  EXPECT_EQ(state.interleaved_capacity_available(1, banks - 16, 16), true);
  EXPECT_EQ(state.interleaved_capacity_available(1, std::numeric_limits<std::uint32_t>::max(), 1),
            false);
  // The shard and the new block each keep a tail of 16 behind them.
  EXPECT_EQ(state.interleaved_capacity_available(0, banks - 2048 - 32, 16), true);
  EXPECT_EQ(state.interleaved_capacity_available(0, banks - 2048 - 31, 16), false);

  // Exchange staging and aliases own no interleaved storage here; a staging buffer does.
  LowShard extra = state.shards[0];
  extra.definition = shard_definition::ExchangeStaging{};
  ASSERT_TRUE(state.push_shard(extra));
  extra.definition = shard_definition::Alias{shard_id(0)};
  ASSERT_TRUE(state.push_shard(extra));
  extra.definition = shard_definition::WritableAlias{shard_id(0)};
  ASSERT_TRUE(state.push_shard(extra));
  EXPECT_EQ(state.interleaved_capacity_available(0, banks - 2048, 0), true);
  extra.definition = shard_definition::Staging{};
  ASSERT_TRUE(state.push_shard(extra));
  EXPECT_EQ(state.interleaved_capacity_available(0, banks - 2048, 0), false);
  EXPECT_EQ(state.interleaved_capacity_available(0, banks - 4096, 0), true);
}

TEST(ShardQueries, WeightBlocksAreStagedOnlyWhenEveryTileCanStageItsOwn) {
  struct Case {
    std::string name;
    mid::Precision precision;
    mid::Layout weights;
    mid::ElementRange columns;
    bool fill_tile_1 = false;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"local strided blocks", F16, replicated(2), {0, 8}, false, true},
      {"a tile without a local copy", F16, sharded(1, 2), {0, 8}, false, false},
      {"F32 weights", F32, replicated(2), {0, 8}, false, false},
      {"blocks already contiguous", F16, replicated(2), {0, 32}, false, false},
      {"no shard covers the block", F16, sharded(1, 2), {8, 24}, false, false},
      {"one tile out of interleaved memory", F16, replicated(2), {0, 8}, true, false},
  };
  for (const Case& each : cases) {
    ProgramBuilder program;
    const auto output = program.value({4, 32}, F16, sharded(1, 2));
    const auto weights = program.value({8, 32}, each.precision, each.weights);
    if (each.fill_tile_1)
      program.value({1, 212984}, F16,
                    with_memory(mid::Layout::row_major(mid::TensorTiling::replicated(1)),
                                mid::MemoryClass::Tavix21Interleaved));
    LoweringState state = state_of(program.graph, 2);
    if (each.fill_tile_1) {
      // Moved to tile 1: 425968 bytes leave no room for 128 more.
      state.shards.back().tile = 1;
    }
    const auto result = state.use_uniform_interleaved_gemm_staging(
        state.value_shards(output).value(), state.value_shards(weights).value(), each.columns,
        {0, 8}, 0);
    ASSERT_TRUE(result.has_value()) << each.name << ": " << outcome(result);
    EXPECT_EQ(*result, each.expected) << each.name;
  }
}

} // namespace
} // namespace tavix_codegen::low
