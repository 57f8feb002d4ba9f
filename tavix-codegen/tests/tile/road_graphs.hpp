// Graphs and configurations of the tests that take small planned roads: the README's
// feed-forward block and the whole-road block whose rearrangement pieces are part words, with
// every input automatic in F16.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"

namespace tavix_codegen::tile::testing {

inline mid::PipelineConfig automatic_f16(const graph::ComputeGraph& graph, std::uint16_t tiles,
                                         std::uint64_t beam = mid::DEFAULT_PLANNING_BEAM_WIDTH) {
  mid::PipelineConfig config = mid::PipelineConfig::create(tiles).with_planning_beam_width(beam);
  for (const graph::GraphInput& input : graph.inputs())
    config = std::move(config).with_automatic_input(input.value, mid::precision::F16{});
  return config;
}

// A repeat body whose one carried value is multiplied by the iterated weight.
[[nodiscard]] inline std::expected<std::vector<graph::ValueId>, graph::GraphError>
carried_times_iterated(graph::RegionBuilder& body, const graph::RepeatArguments& arguments) {
  const auto product = body.gemm(arguments.carried.at(0), arguments.iterated.at(0));
  if (!product)
    return std::unexpected(product.error());
  return std::vector<graph::ValueId>{*product};
}

// input [1, rows, width] x up [width, hidden] -> GELU -> x down [hidden, width], the README's
// block at 64 rows, 128 and 256.
inline graph::ComputeGraph feed_forward(std::uint32_t rows, std::uint32_t width,
                                        std::uint32_t hidden) {
  graph::ComputeGraph graph;
  const graph::ValueId input = *graph.host_input("input", {1, rows, width});
  const graph::ValueId up = *graph.parameter("up", {width, hidden});
  const graph::ValueId down = *graph.parameter("down", {hidden, width});
  EXPECT_TRUE(
      graph.set_outputs({*graph.gemm(*graph.gelu(*graph.gemm(input, up)), down)}).has_value());
  return graph;
}

// The whole-road benchmark's block at 16 tokens: on 6 tiles the down projection reads the GELU
// output in slices of 171 columns, gathered from the up projection's panels, every row of which
// is a part word at either end.
inline graph::ComputeGraph part_word_slices_block() {
  graph::ComputeGraph graph;
  const graph::ValueId input = *graph.host_input("input", {1, 16, 256});
  const graph::ValueId up = *graph.parameter("up", {256, 1024});
  const graph::ValueId down = *graph.parameter("down", {1024, 256});
  const graph::ValueId mixed = *graph.gemm(*graph.gelu(*graph.gemm(input, up)), down);
  std::vector<graph::ValueId> heads;
  for (const char* name : {"query", "key", "value"}) {
    const graph::ValueId weights = *graph.parameter(name, {256, 256});
    heads.push_back(*graph.split_heads(*graph.gemm(mixed, weights), 1));
  }
  EXPECT_TRUE(
      graph.set_outputs({*graph.flash_attention(heads[0], heads[1], heads[2])}).has_value());
  return graph;
}

} // namespace tavix_codegen::tile::testing
