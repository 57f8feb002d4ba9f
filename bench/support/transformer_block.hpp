// The transformer block that the planning and placement benchmarks feed the pipeline:
// projections, head splits, attention, a per-head output projection, residual additions and a
// GELU feed-forward.
#pragma once

#include <cstdint>

#include "tavix_codegen/graph/compute_graph.hpp"

namespace tavix_bench {

struct BlockShape {
  std::uint32_t tokens;
  std::uint32_t model;
  std::uint32_t heads;
};

// A block sized so that its activations spread over `tiles` without crowding one of them.
[[nodiscard]] BlockShape block_shape(std::uint16_t tiles);

// Throws when the graph does not build.
[[nodiscard]] tavix_codegen::graph::ComputeGraph transformer_block(const BlockShape& shape);

// The block cut to the kernels the kernel library implements, for the stages after tile
// lowering: the library has no addition and no cast kernel, so there are no residual additions
// and nothing consumes the attention's F32 output (nor can the per-head output projection take
// it). The feed-forward (up projection, GELU, down projection) feeds the query, key and value
// projections, their head splits and the attention, whose output is the block's output.
[[nodiscard]] tavix_codegen::graph::ComputeGraph kernel_library_block(const BlockShape& shape);

} // namespace tavix_bench
