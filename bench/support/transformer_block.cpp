/*
 * Builds the benchmark graphs from a `BlockShape` chosen by tile count. `transformer_block` runs
 * three projections split into heads, then flash attention, a per-head output projection, a
 * residual addition and a GELU feed-forward with a second residual. `kernel_library_block` puts
 * the feed-forward first and ends at the attention, with no additions. Every graph call goes
 * through `built`, so the first refused step throws instead of leaving a partial graph.
 */
#include "support/transformer_block.hpp"

#include <expected>
#include <stdexcept>
#include <vector>

namespace tavix_bench {

namespace {

namespace graph = tavix_codegen::graph;

// Turns a refused graph step into an exception. The `GraphError` is discarded, so the message
// names no step.
graph::ValueId built(std::expected<graph::ValueId, graph::GraphError> result) {
  if (!result)
    throw std::runtime_error("the transformer block does not build");
  return *result;
}

} // namespace

// The thresholds are inclusive. For example, 16 tiles gives 128 tokens, width 256 and 4 heads. 64
// or 256 tiles give 512, 512 and 8. Anything above 256, such as 1472, gives 1024, 1024 and 16.
BlockShape block_shape(std::uint16_t tiles) {
  if (tiles <= 16)
    return {.tokens = 128, .model = 256, .heads = 4};
  if (tiles <= 256)
    return {.tokens = 512, .model = 512, .heads = 8};
  return {.tokens = 1024, .model = 1024, .heads = 16};
}

graph::ComputeGraph transformer_block(const BlockShape& shape) {
  // Integer division, so width 512 with 8 heads gives 64. A width that the head count does not
  // divide would lose the remainder here.
  const std::uint32_t head_width = shape.model / shape.heads;
  graph::ComputeGraph block;
  const graph::ValueId input = built(block.host_input("input", {1, shape.tokens, shape.model}));
  std::vector<graph::ValueId> heads;
  // The order query, key, value matters, because `flash_attention` below takes `heads[0]`,
  // `heads[1]` and `heads[2]` in that order.
  for (const char* name : {"query", "key", "value"}) {
    const graph::ValueId weights = built(block.parameter(name, {shape.model, shape.model}));
    heads.push_back(built(block.split_heads(built(block.gemm(input, weights)), shape.heads)));
  }
  const graph::ValueId attended = built(block.flash_attention(heads[0], heads[1], heads[2]));
  // Leading dimension 1 with `head_width` rows, so one weight is applied to the attended heads.
  const graph::ValueId output_weights =
      built(block.parameter("output", {1, head_width, shape.model}));
  const graph::ValueId projected = built(block.gemm(attended, output_weights));
  // First residual: the projection plus the block's input.
  const graph::ValueId residual = built(block.add(projected, input));
  // The feed-forward widens to four times the model width. For example, width 256 gives up weights
  // of 256 by 1024 and down weights of 1024 by 256.
  const graph::ValueId up = built(block.parameter("up", {shape.model, 4 * shape.model}));
  const graph::ValueId down = built(block.parameter("down", {4 * shape.model, shape.model}));
  const graph::ValueId hidden = built(block.gelu(built(block.gemm(residual, up))));
  const graph::ValueId output = built(block.add(built(block.gemm(hidden, down)), residual));
  if (!block.set_outputs({output}))
    throw std::runtime_error("the transformer block has no output");
  return block;
}

// The feed-forward reads the input directly, and the projections read its result `mixed` instead
// of the input.
graph::ComputeGraph kernel_library_block(const BlockShape& shape) {
  graph::ComputeGraph block;
  const graph::ValueId input = built(block.host_input("input", {1, shape.tokens, shape.model}));
  const graph::ValueId up = built(block.parameter("up", {shape.model, 4 * shape.model}));
  const graph::ValueId down = built(block.parameter("down", {4 * shape.model, shape.model}));
  const graph::ValueId hidden = built(block.gelu(built(block.gemm(input, up))));
  const graph::ValueId mixed = built(block.gemm(hidden, down));
  std::vector<graph::ValueId> heads;
  for (const char* name : {"query", "key", "value"}) {
    const graph::ValueId weights = built(block.parameter(name, {shape.model, shape.model}));
    heads.push_back(built(block.split_heads(built(block.gemm(mixed, weights)), shape.heads)));
  }
  const graph::ValueId attended = built(block.flash_attention(heads[0], heads[1], heads[2]));
  if (!block.set_outputs({attended}))
    throw std::runtime_error("the transformer block has no output");
  return block;
}

} // namespace tavix_bench
