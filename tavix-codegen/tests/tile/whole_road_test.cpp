// A small transformer block through every stage of the generator to emitted tile programs: the
// stages meet on a real program of many operators here, not only on one matrix product. The
// block holds only kernels the kernel library implements (no residual additions, nothing after
// the attention's F32 output): feed-forward, query, key and value projections, head splits and
// attention.
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/tile/tile_program_lowering.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/render.hpp"
#include "tile/cases/road.hpp"
#include "tile/cases/stand_in_symbols.hpp"

namespace tavix_codegen::tile {
namespace {

using tests::EXCHANGE_CODE_BASE;

struct Shape {
  std::uint16_t tiles;
  std::uint32_t tokens;
  std::uint32_t model;
  std::uint32_t heads;
};

void PrintTo(const Shape& shape, std::ostream* out) {
  *out << shape.tiles << " tiles, " << shape.tokens << " tokens, model " << shape.model << ", "
       << shape.heads << " heads";
}

graph::ComputeGraph block(const Shape& shape) {
  graph::ComputeGraph graph;
  const graph::ValueId input = *graph.host_input("input", {1, shape.tokens, shape.model});
  const graph::ValueId up = *graph.parameter("up", {shape.model, 2 * shape.model});
  const graph::ValueId down = *graph.parameter("down", {2 * shape.model, shape.model});
  const graph::ValueId hidden = *graph.gelu(*graph.gemm(input, up));
  const graph::ValueId mixed = *graph.gemm(hidden, down);
  std::vector<graph::ValueId> heads;
  for (const char* name : {"query", "key", "value"}) {
    const graph::ValueId weights = *graph.parameter(name, {shape.model, shape.model});
    heads.push_back(*graph.split_heads(*graph.gemm(mixed, weights), shape.heads));
  }
  const graph::ValueId attended = *graph.flash_attention(heads[0], heads[1], heads[2]);
  EXPECT_TRUE(graph.set_outputs({attended}).has_value());
  return graph;
}

class WholeRoad : public ::testing::TestWithParam<Shape> {};

TEST_P(WholeRoad, EveryTileProgramEmits) {
  const Shape shape = GetParam();
  const graph::ComputeGraph graph = block(shape);
  mid::PipelineConfig config = mid::PipelineConfig::create(shape.tiles);
  for (const graph::GraphInput& input : graph.inputs())
    config = std::move(config).with_automatic_input(input.value, mid::precision::F16{});

  // Two tiles beyond the scheduled ones run every phase inactive.
  const auto execution_tiles = static_cast<std::uint16_t>(shape.tiles + 2);
  const auto road = tests::take_the_road(graph, config, {.execution_tiles = execution_tiles});
  ASSERT_TRUE(road.has_value()) << tests::describe(road.error());
  // Guards against a planner that stops choosing the blocked attention, or a road that stops
  // exchanging, leaving less to check.
  EXPECT_FALSE(road->kernels.gemm_symbols.empty());
  EXPECT_FALSE(road->kernels.attention_stage_symbols.empty());
  ASSERT_FALSE(road->exchanges.phases.empty());
  ASSERT_EQ(road->tile_programs.size(), execution_tiles);
  ASSERT_EQ(road->emitted.size(), execution_tiles);

  for (std::uint16_t tile = 0; tile < execution_tiles; ++tile) {
    SCOPED_TRACE("tile " + std::to_string(tile));
    std::size_t compute_steps = 0;
    for (const TileStep& step : road->tile_programs[tile].steps)
      compute_steps += std::holds_alternative<ComputeStep>(step) ? 1 : 0;
    EXPECT_EQ(compute_steps > 0, tile < shape.tiles);
    const GeneratedProgram& generated = road->emitted[tile];
    EXPECT_FALSE(generated.bytes.empty());
    for (const PlacedExchangeRow& row : generated.exchange_rows) {
      EXPECT_GE(row.address, EXCHANGE_CODE_BASE);
      EXPECT_LE(std::uint64_t{row.address} + 4 * std::uint64_t{row.words.size()},
                road->exchange_code_end);
      ASSERT_FALSE(row.words.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    SmallBlocks, WholeRoad,
    // One key block per head, then two, so that attention merges a first and a last block.
    ::testing::Values(Shape{.tiles = 2, .tokens = 64, .model = 128, .heads = 2},
                      Shape{.tiles = 4, .tokens = 128, .model = 128, .heads = 2}),
    [](const ::testing::TestParamInfo<Shape>& param) {
      return std::to_string(param.param.tiles) + "_tiles";
    });

} // namespace
} // namespace tavix_codegen::tile
