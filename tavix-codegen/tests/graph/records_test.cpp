// Graph records: shape element counts, order and hashing, attention-scale bit equality, and
// the derived renderings a failed case shows.
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::graph {
namespace {

// A shape's element count is the product of its dimensions. The empty shape counts as one element.
// A product too large for 64 bits stops at the u64 maximum instead of wrapping.
TEST(TensorShape, ElementsSaturateBeyondU64) {
  EXPECT_EQ(TensorShape{}.elements(), 1u);
  EXPECT_EQ((TensorShape{3, 0, 5}).elements(), 0u);
  EXPECT_EQ((TensorShape{2, 3, 4}).elements(), 24u);
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  // (2^32−1)² is 2^64 − 2^33 + 1, which still fits in 64 bits, so this product must come out
  // exact.
  EXPECT_EQ((TensorShape{big, big}).elements(), std::uint64_t{big} * big);
  // Doubling that value passes 2^64, so the count is pinned at the u64 maximum.
  EXPECT_EQ((TensorShape{big, big, 2}).elements(), std::numeric_limits<std::uint64_t>::max());
  // A zero after the saturation still empties the tensor.
  EXPECT_EQ((TensorShape{big, big, big, 0}).elements(), 0u);
}

// The vector, the array and a span over the array must all build a shape equal to the
// brace-initialised form.
TEST(TensorShape, BuiltFromAnySequence) {
  const std::vector<std::uint32_t> vector{4, 5};
  const std::array<std::uint32_t, 2> array{4, 5};
  EXPECT_EQ(TensorShape(vector), (TensorShape{4, 5}));
  EXPECT_EQ(TensorShape(array), (TensorShape{4, 5}));
  EXPECT_EQ(TensorShape(std::span(array)), (TensorShape{4, 5}));
}

// Order is lexicographic. {1, 9} sorts before {2} because the first dimension decides. A proper
// prefix sorts first, so {2} comes before {2, 0} and the empty shape comes before {0}.
TEST(TensorShape, OrdersLexicographicallyAndHashesConsistently) {
  EXPECT_LT((TensorShape{1, 9}), (TensorShape{2}));
  EXPECT_LT((TensorShape{2}), (TensorShape{2, 0}));
  EXPECT_LT(TensorShape{}, TensorShape{0});
  // Equal dimension lists must hash alike whatever container they came from. Swapping the
  // dimensions has to change the hash.
  const std::hash<TensorShape> hash;
  EXPECT_EQ(hash(TensorShape{4, 5}), hash(TensorShape(std::vector<std::uint32_t>{4, 5})));
  EXPECT_NE(hash(TensorShape{4, 5}), hash(TensorShape{5, 4}));
}

TEST(AttentionScale, ComparesStoredBits) {
  // Scales compare by their stored bits, not as floats. +0 and −0 differ here although they are
  // equal as floats, and a NaN equals itself although float == would deny it.
  EXPECT_NE(attention_scale::value(0.0f), attention_scale::value(-0.0f));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(attention_scale::value(nan), attention_scale::value(nan));
  // The implicit inverse-square-root form never equals an explicit value, not even 1.0.
  EXPECT_NE(AttentionScale{attention_scale::InverseSqrtQueryWidth{}}, attention_scale::value(1.0f));
  EXPECT_EQ(attention_scale::as_value(attention_scale::value(0.25f)), 0.25f);
  // A default-constructed scale carries no explicit value, so as_value returns nullopt.
  EXPECT_EQ(attention_scale::as_value(AttentionScale{}), std::nullopt);
  EXPECT_EQ(AttentionOptions{}.scale, AttentionScale{attention_scale::InverseSqrtQueryWidth{}});
  // The causal flag takes part in option equality.
  EXPECT_NE((AttentionOptions{.causal = true}), AttentionOptions{});
}

TEST(Rendering, DerivedForms) {
  using tavix_platform::render;
  // Id wrappers render as their type name with the number in parentheses. Option structs render
  // their fields by name, and variants render the alternative's name followed by its payload.
  EXPECT_EQ(render(ValueId{3}), "ValueId(3)");
  EXPECT_EQ(render(OperationId{1}), "OperationId(1)");
  EXPECT_EQ(render(TensorShape{8, 4}), "TensorShape([8, 4])");
  EXPECT_EQ(render(GemmOptions{}), "GemmOptions { transpose_left: false, transpose_right: false }");
  EXPECT_EQ(render(AddOptions{}), "AddOptions(Numpy)");
  EXPECT_EQ(render(SplitHeadsOptions{8}), "SplitHeadsOptions(8)");
  // An explicit scale renders through ValueBits as an integer, not as a decimal float.
  EXPECT_EQ(render(AttentionOptions{.causal = true, .scale = attention_scale::value(1.0f)}),
            "AttentionOptions { causal: true, scale: ValueBits(1065353216) }");
  EXPECT_EQ(render(AttentionOptions{}),
            "AttentionOptions { causal: false, scale: InverseSqrtQueryWidth }");
  EXPECT_EQ(render(GraphError{graph_error::EmptyName{}}), "EmptyName");
  EXPECT_EQ(render(GraphError{graph_error::UnknownValue{ValueId{7}}}), "UnknownValue(ValueId(7))");
  EXPECT_EQ(render(GraphError{graph_error::ShortSequence{ValueSequenceId{0}, 1, 2}}),
            "ShortSequence { sequence: ValueSequenceId(0), available: 1, required: 2 }");
  EXPECT_EQ(render(GraphError{graph_error::YieldArity{1, 2}}),
            "YieldArity { expected: 1, actual: 2 }");
  EXPECT_EQ(render(GraphError{graph_error::InvalidShape{"wrong input arity"}}),
            "InvalidShape(\"wrong input arity\")");
  // An operation kind renders as its alternative's name wrapped around the rendering of its
  // options.
  EXPECT_EQ(render(OperationKind{operation_kind::Gemm{}}),
            "Gemm(GemmOptions { transpose_left: false, transpose_right: false })");
}

} // namespace
} // namespace tavix_codegen::graph
