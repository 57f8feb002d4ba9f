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

} // namespace tavix_bench
