// Precisions, operators, dispatches and the deferred head-split slice mapping.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "tavix_codegen/mid/deferred_transform.hpp"
#include "tavix_codegen/mid/operator_candidate.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {
namespace {

using graph::TensorShape;

// Wraps a scale exponent as an F8E4M3 precision.
Precision f8(std::int8_t exponent) {
  return precision::F8E4M3{exponent};
}

// Byte size depends only on the kind of precision: every exponent from −128 to 127 gives one byte.
TEST(Precision, BytesIgnoreTheScaleExponent) {
  for (const std::int8_t exponent : {std::int8_t{-128}, std::int8_t{0}, std::int8_t{127}})
    EXPECT_EQ(precision::bytes(f8(exponent)), 1u);
  EXPECT_EQ(precision::bytes(precision::F16{}), 2u);
  EXPECT_EQ(precision::bytes(precision::F32{}), 4u);
}

// Kinds are ordered F8E4M3, then F16, then F32; even exponent 127 ranks below F16. Within F8E4M3
// the exponent orders the values, tells them apart and changes the hash.
TEST(Precision, OrderEqualityAndHashIncludeTheExponent) {
  EXPECT_LT(f8(-1), f8(2));
  EXPECT_LT(f8(127), Precision{precision::F16{}});
  EXPECT_LT(Precision{precision::F16{}}, Precision{precision::F32{}});
  EXPECT_NE(f8(0), f8(1));
  const std::hash<Precision> hash;
  EXPECT_EQ(hash(f8(3)), hash(f8(3)));
  EXPECT_NE(hash(f8(0)), hash(f8(1)));
  EXPECT_EQ(tavix_platform::render(f8(-3)), "F8E4M3(-3)");
  EXPECT_EQ(tavix_platform::render(Precision{precision::F16{}}), "F16");
}

// Every pointwise dispatch skips empty output shards, whatever its kernel or input mapping.
// Blocked products, blocked attention and head splits reject them.
TEST(OperatorDispatch, EmptyOutputShardPolicy) {
  const OperatorDispatch pointwise[] = {
      operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal},
      operator_dispatch::Pointwise{tile_kernel_spec::ReductionSum{4},
                                   PointwiseInputMapping::BroadcastToOutput},
      operator_dispatch::Pointwise{tile_kernel_spec::FlashAttention{},
                                   PointwiseInputMapping::TileLocal}};
  for (const OperatorDispatch& dispatch : pointwise)
    EXPECT_EQ(operator_dispatch::empty_output_shard_policy(dispatch), EmptyOutputShardPolicy::Skip);
  const OperatorDispatch others[] = {
      default_dispatch(mid_operator::Gemm{.multiply = precision::F16{}}),
      operator_dispatch::BlockedAttention{}, operator_dispatch::SplitHeads{}};
  for (const OperatorDispatch& dispatch : others)
    EXPECT_EQ(operator_dispatch::empty_output_shard_policy(dispatch),
              EmptyOutputShardPolicy::Reject);
}

// A matrix product's default dispatch is blocked with 64-element inner blocks and 64 output
// columns, in normal orientation and output-stationary. The initialize and accumulate kernels
// differ only in mode. The transpose options do not appear in the dispatch.
TEST(DefaultDispatch, FollowsTheOperator) {
  const mid_operator::Gemm gemm{.options = {.transpose_left = true, .transpose_right = false},
                                .multiply = f8(3),
                                .accumulate = AccumulationPrecision::F32};
  const tile_kernel_spec::Gemm kernel{.multiply = f8(3),
                                      .accumulate = AccumulationPrecision::F32,
                                      .mode = GemmKernelMode::Initialize,
                                      .weights = GemmWeightLoad::Standard,
                                      .inner_block = 64,
                                      .output_columns = 64};
  tile_kernel_spec::Gemm accumulating = kernel;
  accumulating.mode = GemmKernelMode::Accumulate;
  const OperatorDispatch expected_gemm =
      operator_dispatch::BlockedGemm{.initialize = kernel,
                                     .accumulate = accumulating,
                                     .inner_block = 64,
                                     .output_column_block = 64,
                                     .orientation = GemmOrientation::Normal,
                                     .distribution = gemm_distribution::OutputStationary{}};
  EXPECT_EQ(default_dispatch(gemm), expected_gemm);
  // Gelu reads tile-local inputs, while add broadcasts its inputs to the output. Attention keeps
  // its options and accumulation in the fused kernel. A head split maps to the plain split
  // dispatch.
  const OperatorDispatch gelu =
      operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal};
  EXPECT_EQ(default_dispatch(mid_operator::Gelu{}), gelu);
  const OperatorDispatch add = operator_dispatch::Pointwise{
      tile_kernel_spec::Add{}, PointwiseInputMapping::BroadcastToOutput};
  EXPECT_EQ(default_dispatch(mid_operator::Add{}), add);
  const OperatorDispatch split = operator_dispatch::SplitHeads{};
  EXPECT_EQ(default_dispatch(mid_operator::SplitHeads{{4}}), split);
  const graph::AttentionOptions options{.causal = true,
                                        .scale = graph::attention_scale::value(0.5f)};
  const OperatorDispatch attention = operator_dispatch::Pointwise{
      tile_kernel_spec::FlashAttention{options, AccumulationPrecision::F32},
      PointwiseInputMapping::TileLocal};
  EXPECT_EQ(default_dispatch(mid_operator::FlashAttention{options, AccumulationPrecision::F32}),
            attention);
}

// Rendering prints the variant alternatives by name, nesting payloads and listing struct fields in
// declaration order.
TEST(Operators, DerivedRendering) {
  EXPECT_EQ(tavix_platform::render(MidOperator{mid_operator::Gelu{}}), "Gelu");
  EXPECT_EQ(tavix_platform::render(MidOperator{mid_operator::SplitHeads{{8}}}),
            "SplitHeads(SplitHeadsOptions(8))");
  EXPECT_EQ(tavix_platform::render(GemmDistribution{
                gemm_distribution::ParallelReduction{2, 3, 4, 1, 1, ReductionStaging::Streamed}}),
            "ParallelReduction { row_partitions: 2, column_partitions: 3, inner_partitions: 4, "
            "result_row_partitions: 1, result_column_partitions: 1, reduction_staging: Streamed }");
  EXPECT_EQ(tavix_platform::render(
                TileKernelSpec{tile_kernel_spec::Cast{f8(1), Precision{precision::F32{}}}}),
            "Cast { from: F8E4M3(1), to: F32 }");
  EXPECT_EQ(
      tavix_platform::render(DeferredTransform{deferred_transform::SplitLastAxisIntoLeading{3}}),
      "SplitLastAxisIntoLeading(3)");
}

// These enumerations compare in declaration order. The deferred split compares by its part count.
TEST(SmallEnumerations, OrderedOnesFollowTheDeclaredOrder) {
  EXPECT_LT(GemmKernelMode::Initialize, GemmKernelMode::Accumulate);
  EXPECT_LT(GemmWeightLoad::Standard, GemmWeightLoad::Interleaved);
  EXPECT_LT(GemmOrientation::Normal, GemmOrientation::Swapped);
  EXPECT_LT(ReductionStaging::Complete, ReductionStaging::Streamed);
  EXPECT_LT(DeferredTransform{deferred_transform::SplitLastAxisIntoLeading{2}},
            DeferredTransform{deferred_transform::SplitLastAxisIntoLeading{3}});
}

// Splits the last axis of a [2, 5, 12] source into 3 leading parts, giving a [6, 5, 4] view: 2
// batches × 3 parts = 6 streams, each of 12 / 3 = 4 columns.
class MapSlice : public ::testing::Test {
protected:
  const DeferredTransform three_parts = deferred_transform::SplitLastAxisIntoLeading{3};
  const TensorShape source{2, 5, 12};
  const TensorShape view{6, 5, 4};

  // Null pointers select the fixture's transform and shapes, so a case overrides only the piece it
  // disturbs.
  std::optional<DeferredSliceMapping> map(std::vector<ElementRange> slice,
                                          const DeferredTransform* transform = nullptr,
                                          const TensorShape* source_shape = nullptr,
                                          const TensorShape* view_shape = nullptr) const {
    return deferred_transform::map_slice(transform ? *transform : three_parts,
                                         source_shape ? *source_shape : source,
                                         view_shape ? *view_shape : view, slice);
  }
};

// Stream 4 is batch 4 / 3 = 1, part 4 % 3 = 1, so its columns start at 1 × 4 = 4. View columns [0,
// 4) become source columns [4, 8), and rows pass through unchanged. The trailing `{1, 2}` is the
// same in all three cases.
TEST_F(MapSlice, MapsOneStreamToItsBatchEntryAndColumns) {
  EXPECT_EQ(map({{4, 5}, {1, 3}, {0, 4}}),
            (DeferredSliceMapping{{{1, 2}, {1, 3}, {4, 8}}, {1, 2}}));
  // The last stream of the view: batch 1, part 2, column base 8.
  EXPECT_EQ(map({{5, 6}, {0, 5}, {1, 3}}),
            (DeferredSliceMapping{{{1, 2}, {0, 5}, {9, 11}}, {1, 2}}));
  // An empty range still maps.
  EXPECT_EQ(map({{0, 1}, {2, 2}, {4, 4}}),
            (DeferredSliceMapping{{{0, 1}, {2, 2}, {4, 4}}, {1, 2}}));
}

// A slice must cover exactly one stream and have rank 3, and the split must have nonzero parts.
// Shapes must be rank 3 with equal rows, view columns × parts must equal source columns (5 × 3 =
// 15 ≠ 12 fails), and view streams must equal batches × parts (7 ≠ 6 fails). Every range must also
// lie inside the view.
TEST_F(MapSlice, RejectsWhatDoesNotDescribeTheTransform) {
  EXPECT_EQ(map({{4, 6}, {1, 3}, {0, 4}}), std::nullopt) << "two streams";
  EXPECT_EQ(map({{4, 4}, {1, 3}, {0, 4}}), std::nullopt) << "no stream";
  EXPECT_EQ(map({{4, 5}, {1, 3}}), std::nullopt) << "slice arity";
  const DeferredTransform zero_parts = deferred_transform::SplitLastAxisIntoLeading{0};
  EXPECT_EQ(map({{4, 5}, {1, 3}, {0, 4}}, &zero_parts), std::nullopt) << "zero parts";
  const TensorShape rank_two{10, 12};
  EXPECT_EQ(map({{4, 5}, {1, 3}, {0, 4}}, nullptr, &rank_two), std::nullopt) << "source rank";
  const TensorShape fewer_rows{6, 4, 4};
  EXPECT_EQ(map({{4, 5}, {1, 3}, {0, 4}}, nullptr, nullptr, &fewer_rows), std::nullopt) << "rows";
  const TensorShape wider{6, 5, 5};
  EXPECT_EQ(map({{4, 5}, {1, 3}, {0, 4}}, nullptr, nullptr, &wider), std::nullopt) << "columns";
  const TensorShape more_streams{7, 5, 4};
  EXPECT_EQ(map({{4, 5}, {1, 3}, {0, 4}}, nullptr, nullptr, &more_streams), std::nullopt)
      << "streams";
  EXPECT_EQ(map({{4, 5}, {1, 3}, {0, 5}}), std::nullopt) << "columns past the view";
  EXPECT_EQ(map({{6, 7}, {1, 3}, {0, 4}}), std::nullopt) << "stream past the view";
  EXPECT_EQ(map({{4, 5}, {1, 6}, {0, 4}}), std::nullopt) << "rows past the view";
  EXPECT_EQ(map({{0xFFFFFFFF, 0}, {1, 3}, {0, 4}}), std::nullopt) << "stream end overflows";
}

// Start above end describes no region; the mapping refuses it rather than hand the gatherer a
// reversed range.
TEST_F(MapSlice, RejectsReversedRanges) {
  EXPECT_EQ(map({{4, 5}, {3, 1}, {0, 4}}), std::nullopt);
  EXPECT_EQ(map({{4, 5}, {1, 3}, {4, 0}}), std::nullopt);
}

// Both products overflow `u32` and would wrap to 0: 0x80000000 columns × 2 parts, and 0x80000000
// batches × 2 parts. Each wrapped value would equal the other shape's zero extent, so the mapping
// has to detect the overflow rather than compare wrapped results.
TEST(MapSliceOverflow, SourceShapesBeyondU32) {
  const DeferredTransform split = deferred_transform::SplitLastAxisIntoLeading{2};
  // view columns x parts overflows u32.
  const std::vector<ElementRange> slice{{0, 1}, {0, 1}, {0, 1}};
  EXPECT_EQ(deferred_transform::map_slice(split, TensorShape{1, 1, 0},
                                          TensorShape{2, 1, 0x80000000}, slice),
            std::nullopt);
  EXPECT_EQ(deferred_transform::map_slice(split, TensorShape{0x80000000, 1, 2},
                                          TensorShape{0, 1, 1}, slice),
            std::nullopt);
}

} // namespace
} // namespace tavix_codegen::mid
