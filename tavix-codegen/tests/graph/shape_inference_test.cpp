// Shape inference and broadcasting: every fixed message, the order of the checks within a
// kind, and broadcasting's edge cases (a 0 against a 1 gives 0).
#include "tavix_codegen/graph/shape_inference.hpp"
#include "tavix_platform/render.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavix_codegen::graph {
namespace {

using Dims = std::vector<std::uint32_t>;

// Returns the message of an InvalidShape. Any other error variant becomes a marked rendering, so a
// message comparison fails with a readable difference instead of failing silently.
std::string message_of(const GraphError& error) {
  const auto* invalid = std::get_if<graph_error::InvalidShape>(&error);
  return invalid ? invalid->message : "not an InvalidShape: " + tavix_platform::render(error);
}

// Infers `kind` over inputs 0, 1, 2, ... holding the given shapes.
[[nodiscard]] std::expected<TensorShape, GraphError> infer(const OperationKind& kind,
                                                           const std::vector<TensorShape>& shapes) {
  // Input i gets ValueId i, so the ids run 0, 1, 2, … in the order the shapes are given, and each
  // id is present in the scope.
  std::map<ValueId, TensorShape> scope;
  std::vector<ValueId> inputs;
  for (std::uint32_t index = 0; index < shapes.size(); ++index) {
    inputs.push_back(ValueId{index});
    scope.emplace(ValueId{index}, shapes[index]);
  }
  return infer_shape(kind, inputs, scope);
}

// On success the helper returns text naming the shape it got, so a test that expects an error
// message shows what was inferred instead.
std::string failure(const OperationKind& kind, const std::vector<TensorShape>& shapes) {
  const auto result = infer(kind, shapes);
  if (result)
    return "succeeded with " + tavix_platform::render(*result);
  return message_of(result.error());
}

operation_kind::Gemm gemm(bool transpose_left = false, bool transpose_right = false) {
  return {GemmOptions{.transpose_left = transpose_left, .transpose_right = transpose_right}};
}

// Attention built here is never causal; only the scale can be changed.
operation_kind::FlashAttention attention(AttentionScale scale = {}) {
  return {AttentionOptions{.causal = false, .scale = scale}};
}

// Shapes align at their last dimension. The shorter shape's missing leading dimensions come from
// the longer one, and a 1 stretches to the other size. For example {2, 1, 3} against {7, 3} gives
// {2, 7, 3}. A 0 against a 1 gives 0, and the rank is the larger of the two, so {1, 1} against {1}
// stays {1, 1}.
TEST(Broadcast, AlignsAtTheRightAndKeepsZeroAgainstOne) {
  struct Case {
    Dims left, right, expected;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{3}, {}, {3}},
      {{}, {3}, {3}},
      {{4, 1}, {1, 5}, {4, 5}},
      {{2, 1, 3}, {7, 3}, {2, 7, 3}},
      // An empty operand cannot supply the elements of a non-empty result.
      {{0}, {1}, {0}},
      {{1}, {0}, {0}},
      {{2, 0}, {1}, {2, 0}},
      {{0}, {0}, {0}},
      {{1, 1}, {1}, {1, 1}},
  };
  for (const Case& c : cases) {
    const auto result = broadcast(c.left, c.right);
    // ASSERT stops this case before the dereference below whenever broadcasting failed.
    ASSERT_TRUE(result.has_value())
        << tavix_platform::render(c.left) << " vs " << tavix_platform::render(c.right);
    EXPECT_EQ(*result, c.expected)
        << tavix_platform::render(c.left) << " vs " << tavix_platform::render(c.right);
  }
}

// When several dimensions clash, the error names the outermost clashing pair, left operand first.
// In {5, 2, 3} against {6, 4, 3} both 5/6 and 2/4 clash, but 5 and 6 are reported. Only a 1
// stretches, so 3 against 0 fails.
TEST(Broadcast, NamesTheOutermostMismatchLeftThenRight) {
  EXPECT_EQ(message_of(broadcast(Dims{2, 3}, Dims{4, 3}).error()),
            "dimensions 2 and 4 cannot be broadcast");
  EXPECT_EQ(message_of(broadcast(Dims{5, 2, 3}, Dims{6, 4, 3}).error()),
            "dimensions 5 and 6 cannot be broadcast");
  EXPECT_EQ(message_of(broadcast(Dims{3}, Dims{0}).error()),
            "dimensions 3 and 0 cannot be broadcast");
}

TEST(InferShape, MatrixProducts) {
  // The last two dimensions form the matrices and the leading ones broadcast. Here 8×16 times 16×4
  // gives 8×4, and batches {2, 1} and {3} broadcast to {2, 3}, which yields {2, 3, 8, 4}.
  EXPECT_EQ(infer(gemm(), {{2, 1, 8, 16}, {3, 16, 4}}), (TensorShape{2, 3, 8, 4}));
  // Transposing the left operand reads {5, 7} as 7×5. Its inner dimension 5 then meets the right
  // operand's 5 rows, giving 7×9.
  EXPECT_EQ(infer(gemm(true, false), {{5, 7}, {5, 9}}), (TensorShape{7, 9}));
  EXPECT_EQ(infer(gemm(false, true), {{4, 6}, {8, 6}}), (TensorShape{4, 8}));
  // Both operands transposed: {3, 5, 7} is read as batch 3 of 7×5, and {9, 5} as 5×9, so the
  // result is {3, 7, 9}.
  EXPECT_EQ(infer(gemm(true, true), {{3, 5, 7}, {9, 5}}), (TensorShape{3, 7, 9}));
  // A zero batch against a one stays empty.
  EXPECT_EQ(infer(gemm(), {{0, 8, 16}, {1, 16, 4}}), (TensorShape{0, 8, 4}));
}

TEST(InferShape, MatrixProductFailuresInCheckOrder) {
  // With the left operand transposed its inner dimension is 8.
  EXPECT_EQ(failure(gemm(true, false), {{2, 1, 8, 16}, {3, 16, 4}}),
            "GEMM inner dimensions do not match");
  // The rank rule comes before the inner dimensions are compared.
  EXPECT_EQ(failure(gemm(), {{16}, {3, 4}}), "GEMM inputs must have rank at least two");
  // An empty shape on the right fails the same rank rule as a rank-one shape.
  EXPECT_EQ(failure(gemm(), {{4, 16}, {}}), "GEMM inputs must have rank at least two");
  // The inner dimensions agree at 16, so the failure comes from the batch dimensions 2 and 4.
  EXPECT_EQ(failure(gemm(), {{2, 8, 16}, {4, 16, 4}}), "dimensions 2 and 4 cannot be broadcast");
  // A GEMM given one input is rejected for its arity before any shape is examined.
  EXPECT_EQ(failure(gemm(), {{2, 8}}), "wrong input arity");
}

// Gelu passes its single input's shape through unchanged, including scalar and empty shapes. Add
// broadcasts its two inputs.
TEST(InferShape, GeluAndAdd) {
  EXPECT_EQ(infer(operation_kind::Gelu{}, {{}}), TensorShape{});
  EXPECT_EQ(infer(operation_kind::Gelu{}, {{3, 0, 5}}), (TensorShape{3, 0, 5}));
  EXPECT_EQ(infer(operation_kind::Add{}, {{3}, {}}), TensorShape{3});
  EXPECT_EQ(infer(operation_kind::Add{}, {{0}, {1}}), TensorShape{0});
  EXPECT_EQ(infer(operation_kind::Add{}, {{4, 1}, {1, 5}}), (TensorShape{4, 5}));
  EXPECT_EQ(failure(operation_kind::Add{}, {{2, 3}, {4, 3}}),
            "dimensions 2 and 4 cannot be broadcast");
  EXPECT_EQ(failure(operation_kind::Gelu{}, {}), "wrong input arity");
}

TEST(InferShape, SplitHeads) {
  const auto split = [](std::uint32_t heads) {
    return operation_kind::SplitHeads{SplitHeadsOptions{heads}};
  };
  // [batch, rows, channels] becomes [batch·heads, rows, channels/heads], so {2, 10, 64} with 8
  // heads gives {16, 10, 8}.
  EXPECT_EQ(infer(split(8), {{2, 10, 64}}), (TensorShape{16, 10, 8}));
  // Zero channels divide evenly by any nonzero head count, so the result stays empty.
  EXPECT_EQ(infer(split(8), {{2, 10, 0}}), (TensorShape{16, 10, 0}));
  const std::string requires_heads =
      "split_heads requires nonzero heads and [batch, rows, channels] input";
  // Zero heads and a rank other than three share this one message.
  EXPECT_EQ(failure(split(0), {{2, 10, 64}}), requires_heads);
  EXPECT_EQ(failure(split(8), {{10, 64}}), requires_heads);
  // 60 leaves a remainder of 4 when divided by 8 heads.
  EXPECT_EQ(failure(split(8), {{2, 10, 60}}), "split_heads channels must be divisible by heads");
  // 2^31 batches times 2 heads is 2^32, which no longer fits the 32-bit stream count.
  EXPECT_EQ(failure(split(2), {{1u << 31, 1, 2}}), "split_heads stream count overflow");
}

TEST(InferShape, Attention) {
  // Query [.., Lq, D], key [.., Lk, D] and value [.., Lk, Dv] give [.., Lq, Dv]. The batch
  // dimensions {4}, {1} and none broadcast to {4}, so the result is {4, 16, 48}.
  EXPECT_EQ(infer(attention(), {{4, 16, 32}, {1, 20, 32}, {20, 48}}), (TensorShape{4, 16, 48}));
  // Causal attention may have query and key lengths that differ.
  EXPECT_EQ(infer(operation_kind::FlashAttention{AttentionOptions{.causal = true}},
                  {{16, 32}, {20, 32}, {20, 8}}),
            (TensorShape{16, 8}));
  const std::string mismatch = "FlashAttention head or sequence dimensions do not match";
  // The message is the same whether the head widths differ (32 against 31) or the key and value
  // lengths differ (20 against 21).
  EXPECT_EQ(failure(attention(), {{16, 32}, {20, 31}, {20, 48}}), mismatch);
  EXPECT_EQ(failure(attention(), {{16, 32}, {20, 32}, {21, 48}}), mismatch);
  // Key and value batches are broadcast together first, so their clash, 3 against 4, is reported
  // before the query is looked at.
  EXPECT_EQ(failure(attention(), {{2, 16, 32}, {3, 20, 32}, {4, 20, 48}}),
            "dimensions 3 and 4 cannot be broadcast");
  // Key and value agree at 3, so the query's batch 2 is then broadcast against that result, with
  // the query on the left.
  EXPECT_EQ(failure(attention(), {{2, 16, 32}, {3, 20, 32}, {3, 20, 48}}),
            "dimensions 2 and 3 cannot be broadcast");
  EXPECT_EQ(failure(attention(), {{16, 32}, {20, 32}}), "wrong input arity");
}

// A scale must be finite and greater than zero. Zero of either sign, the smallest negative
// denormal, both infinities and NaN are rejected. The smallest positive denormal and the largest
// float pass.
TEST(InferShape, AttentionScaleMustBeFiniteAndPositive) {
  const std::vector<TensorShape> shapes{{4, 8}, {4, 8}, {4, 8}};
  const float rejected[] = {0.0f,
                            -0.0f,
                            -0.5f,
                            -std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
  // Each rejected scale is streamed into the failure output so the failing case can be identified.
  for (const float scale : rejected)
    EXPECT_EQ(failure(attention(attention_scale::value(scale)), shapes),
              "attention scale must be finite and positive")
        << scale;
  const float accepted[] = {0.01f, 1.0f, std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::max()};
  for (const float scale : accepted)
    EXPECT_TRUE(infer(attention(attention_scale::value(scale)), shapes).has_value()) << scale;
}

// Even with a NaN scale, rank and dimension errors are reported, so the scale is checked only
// after the shapes pass.
TEST(InferShape, AttentionDimensionRulesComeBeforeTheScale) {
  const AttentionScale bad = attention_scale::value(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(failure(attention(bad), {{8}, {4, 8}, {4, 8}}),
            "FlashAttention inputs must have rank at least two");
  EXPECT_EQ(failure(attention(bad), {{4, 8}, {4, 9}, {4, 8}}),
            "FlashAttention head or sequence dimensions do not match");
}

TEST(InferShape, RepeatAndMissingShapes) {
  // Repeat never infers a shape from its inputs, even when it is given one.
  EXPECT_EQ(failure(operation_kind::Repeat{}, {{4, 4}}),
            "repeat result shapes are defined by carried values");
  // An id without a shape in the scope reads as a missing input.
  const std::map<ValueId, TensorShape> scope{{ValueId{0}, TensorShape{4}}};
  const std::vector<ValueId> inputs{ValueId{0}, ValueId{9}};
  // Input 9 has no entry in the scope, so Add sees one usable input of the two it needs.
  const auto result = infer_shape(operation_kind::Add{}, inputs, scope);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(message_of(result.error()), "wrong input arity");
}

} // namespace
} // namespace tavix_codegen::graph
