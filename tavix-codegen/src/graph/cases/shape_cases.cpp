// Scenario cases of the graph builder: random batched matrix products, attentions and head
// splits checked against independently built expectations, and invalid attention scales.
#include "graph/cases/graph_cases.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "case_requirement.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::graph::tests {

namespace {

// Random draws per case; each case loops this many times.
constexpr int ITERATIONS = 256;

// Extents are drawn from 1 to 128 inclusive.
std::uint32_t dimension(tavix_platform::CaseRng& rng) {
  return rng.range_inclusive<std::uint32_t>(1, 128);
}

// The leading batch axes of two operands and the broadcast the builder is expected to infer.
struct BroadcastBatch {
  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> right;
  std::vector<std::uint32_t> expected;
};

// Every position holds equal extents or a 1 on one side, so `expected` is their broadcast.
BroadcastBatch broadcast_batch(tavix_platform::CaseRng& rng) {
  // Rank 0 gives no batch axes, so the operands are plain matrices.
  const auto rank = rng.range_inclusive<std::uint64_t>(0, 4);
  BroadcastBatch batch;
  for (std::uint64_t position = 0; position < rank; ++position) {
    const std::uint32_t extent = dimension(rng);
    // Choice 1 puts a 1 on the left and choice 2 on the right; any other value keeps the extent on
    // both sides. For example, extent 6 with choice 1 gives left 1, right 6 and expected 6.
    const auto choice = rng.range<std::uint8_t>(0, 3);
    batch.left.push_back(choice == 1 ? 1 : extent);
    batch.right.push_back(choice == 2 ? 1 : extent);
    batch.expected.push_back(extent);
  }
  return batch;
}

// Takes `front` by value and appends the trailing matrix axes to the copy.
std::vector<std::uint32_t> concat(std::vector<std::uint32_t> front,
                                  std::initializer_list<std::uint32_t> back) {
  front.insert(front.end(), back);
  return front;
}

// Stops the case on a builder error, showing the error's rendering.
constexpr case_support::Requirement<> required{"graph builder failed"};

} // namespace

TAVIX_CASE(randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch) {
  // A fixed seed makes every run draw the same cases.
  tavix_platform::CaseRng rng(0x6A656D6D);
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    const BroadcastBatch batch = broadcast_batch(rng);
    const std::uint32_t rows = dimension(rng);
    const std::uint32_t inner = dimension(rng);
    const std::uint32_t columns = dimension(rng);
    const bool transpose_left = rng.fair_bool();
    const bool transpose_right = rng.fair_bool();
    // A transpose flag swaps the stored trailing axes, so the product is rows × columns whatever
    // the flags are.
    const auto left_shape =
        transpose_left ? concat(batch.left, {inner, rows}) : concat(batch.left, {rows, inner});
    const auto right_shape = transpose_right ? concat(batch.right, {columns, inner})
                                             : concat(batch.right, {inner, columns});

    ComputeGraph graph;
    const ValueId left = required(graph.host_input("left", left_shape));
    const ValueId right = required(graph.parameter("right", right_shape));
    const ValueId product = required(graph.gemm_with_options(
        left, right,
        GemmOptions{.transpose_left = transpose_left, .transpose_right = transpose_right}));

    // The expected shape is the broadcast batch followed by rows and columns.
    TAVIX_INVARIANT_EQ(graph.value_shape(product),
                       std::optional(TensorShape(concat(batch.expected, {rows, columns}))),
                       "random case {}", iteration);
  }
}

TAVIX_CASE(randomized_attention_preserves_query_and_value_axes) {
  tavix_platform::CaseRng rng(0x6174746E);
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    const BroadcastBatch batch = broadcast_batch(rng);
    const std::uint32_t query_length = dimension(rng);
    const std::uint32_t key_length = dimension(rng);
    const std::uint32_t width = dimension(rng);
    const std::uint32_t value_width = dimension(rng);

    ComputeGraph graph;
    // The query uses the left batch, while key and value share the right batch and key_length. The
    // result is query_length × value_width.
    const ValueId query =
        required(graph.host_input("q", concat(batch.left, {query_length, width})));
    const ValueId key = required(graph.host_input("k", concat(batch.right, {key_length, width})));
    const ValueId value =
        required(graph.host_input("v", concat(batch.right, {key_length, value_width})));

    // Half the time no scale is set. Otherwise the scale is a unit draw plus 0.01.
    AttentionOptions options{.causal = rng.fair_bool()};
    if (!rng.fair_bool())
      options.scale = attention_scale::value(rng.unit_f32() + 0.01f);
    const ValueId result = required(graph.flash_attention_with_options(query, key, value, options));

    TAVIX_INVARIANT_EQ(
        graph.value_shape(result),
        std::optional(TensorShape(concat(batch.expected, {query_length, value_width}))),
        "random case {}", iteration);
  }
}

TAVIX_CASE(randomized_split_heads_preserves_every_projection_element) {
  tavix_platform::CaseRng rng(0x73706C69745F6864);
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    const auto batch = rng.range_inclusive<std::uint32_t>(1, 8);
    const auto rows = rng.range_inclusive<std::uint32_t>(1, 256);
    const auto heads = rng.range_inclusive<std::uint32_t>(1, 32);
    const auto head_width = rng.range_inclusive<std::uint32_t>(1, 128);

    ComputeGraph graph;
    // For example, batch 2, rows 3, heads 4 and head_width 5 give an input of {2,3,20}. The split
    // is {8,3,5}, and both hold 120 elements.
    const std::uint32_t channels = heads * head_width;
    const TensorShape input_shape{batch, rows, channels};
    const ValueId projection = required(graph.host_input("projection", input_shape));
    const ValueId split = required(graph.split_heads(projection, heads));

    const std::optional<TensorShape> split_shape = graph.value_shape(split);
    TAVIX_INVARIANT(split_shape.has_value(), "");
    TAVIX_INVARIANT(*split_shape == (TensorShape{batch * heads, rows, head_width}), "");
    TAVIX_INVARIANT(split_shape->elements() == input_shape.elements(), "");
  }
}

TAVIX_CASE(randomized_attention_rejects_nonpositive_or_nonfinite_scales) {
  tavix_platform::CaseRng rng(0x7363616C);
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    // Choice 1 draws a negated unit value and 2 draws infinity. Any choice not handled below
    // leaves the scale at zero.
    const auto choice = rng.range<std::uint8_t>(0, 4);
    float scale = 0.0f;
    if (choice == 1)
      scale = -rng.unit_f32();
    else if (choice == 2)
      scale = std::numeric_limits<float>::infinity();
    else if (choice == 3)
      scale = std::bit_cast<float>(std::uint32_t{0x7FC00000});

    ComputeGraph graph;
    // The fixed {4,8} shapes are compatible, so only the scale can make the call fail.
    const ValueId query = required(graph.host_input("q", {4, 8}));
    const ValueId key = required(graph.host_input("k", {4, 8}));
    const ValueId value = required(graph.host_input("v", {4, 8}));
    const bool causal = rng.fair_bool();

    const auto result = graph.flash_attention_with_options(
        query, key, value,
        AttentionOptions{.causal = causal, .scale = attention_scale::value(scale)});
    // Only the failure is checked, not which error it is.
    TAVIX_INVARIANT(!result.has_value(), "random case {}, scale {}", iteration,
                    tavix_platform::render(scale));
  }
}

} // namespace tavix_codegen::graph::tests
