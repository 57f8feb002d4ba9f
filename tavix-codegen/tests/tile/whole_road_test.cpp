// A small transformer block through every stage of the generator to emitted tile programs: the
// stages meet on a real program of many operators here, not only on one matrix product. The
// block holds only kernels the kernel library implements (no residual additions, nothing after
// the attention's F32 output): feed-forward, query, key and value projections, head splits and
// attention. Every tile's code stays in the room the road gives it, also where a few tiles carry
// a large feed-forward block.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_codegen/emit.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/memory/tile_memory_map.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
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

// Every emitted tile's code lies in the road's code region, and, measured against the rows and
// the shards themselves, covers no exchange row of its own and no placed shard of any tile.
void expect_code_in_its_region(const tests::RoadProducts& road) {
  const memory::AddressRange region = road.code_region;
  EXPECT_EQ(region.start, CODE_BASE);
  for (std::size_t tile = 0; tile < road.emitted.size(); ++tile) {
    SCOPED_TRACE("code of tile " + std::to_string(tile));
    const GeneratedProgram& generated = road.emitted[tile];
    const std::uint64_t end = std::uint64_t{region.start} + generated.bytes.size();
    EXPECT_LE(end, region.end);
    for (const PlacedExchangeRow& row : generated.exchange_rows)
      EXPECT_TRUE(end <= row.address ||
                  std::uint64_t{row.address} + 4 * std::uint64_t{row.words.size()} <= region.start)
          << "covers the row at " << row.address;
    for (const auto& [shard, address] : road.placement.shard_addresses) {
      const auto bytes = storage::shard_storage_bytes(road.low.shards.at(shard.index()));
      ASSERT_TRUE(bytes.has_value());
      EXPECT_TRUE(end <= address || std::uint64_t{address} + *bytes <= region.start)
          << "covers shard " << shard.index() << " at " << address;
    }
  }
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
  expect_code_in_its_region(*road);
}

INSTANTIATE_TEST_SUITE_P(
    SmallBlocks, WholeRoad,
    // One key block per head, then two, so that attention merges a first and a last block.
    ::testing::Values(Shape{.tiles = 2, .tokens = 64, .model = 128, .heads = 2},
                      Shape{.tiles = 4, .tokens = 128, .model = 128, .heads = 2}),
    [](const ::testing::TestParamInfo<Shape>& param) {
      return std::to_string(param.param.tiles) + "_tiles";
    });

// The feed-forward block of the README's example at sizes whose code outgrew the room below the
// exchange rows, on few tiles: each tile's code is tens of kilobytes. However large it is, the
// road either emits every tile inside its region or stops at the first tile that does not fit,
// saying truly where its code would end.
struct FeedForwardShape {
  std::uint16_t tiles;
  std::uint32_t tokens;
  std::uint32_t width;
  std::uint32_t hidden;
};

void PrintTo(const FeedForwardShape& shape, std::ostream* out) {
  *out << shape.tiles << " tiles, [1, " << shape.tokens << ", " << shape.width << "] x "
       << shape.hidden;
}

class CodeRoom : public ::testing::TestWithParam<FeedForwardShape> {};

TEST_P(CodeRoom, EveryTileFitsItsRegionOrTheFirstThatDoesNotIsRefused) {
  const FeedForwardShape shape = GetParam();
  graph::ComputeGraph graph;
  const graph::ValueId input = *graph.host_input("input", {1, shape.tokens, shape.width});
  const graph::ValueId up = *graph.parameter("up", {shape.width, shape.hidden});
  const graph::ValueId down = *graph.parameter("down", {shape.hidden, shape.width});
  const graph::ValueId hidden = *graph.gelu(*graph.gemm(input, up));
  ASSERT_TRUE(graph.set_outputs({*graph.gemm(hidden, down)}).has_value());
  mid::PipelineConfig config = mid::PipelineConfig::create(shape.tiles);
  for (const graph::GraphInput& graph_input : graph.inputs())
    config = std::move(config).with_automatic_input(graph_input.value, mid::precision::F16{});

  const auto road = tests::take_the_road(graph, config);
  if (road) {
    expect_code_in_its_region(*road);
    return;
  }
  ASSERT_EQ(road.error().stage, tests::RoadStage::Emit) << tests::describe(road.error());
  const auto* refusal = std::get_if<CodegenError>(&road.error().error);
  ASSERT_NE(refusal, nullptr);
  const auto* full = std::get_if<codegen_error::CodeMemory>(refusal);
  ASSERT_NE(full, nullptr) << tests::describe(road.error());
  ASSERT_TRUE(road.error().tile.has_value());
  EXPECT_EQ(full->tile, *road.error().tile);

  // The same road up to the tile programs, and the refused tile emitted with no limit: its code
  // is as long as the refusal says, whether it then stops short of its rows or runs over them.
  const auto programs =
      tests::take_the_road(graph, config, {.last_stage = tests::RoadStage::LowerTile});
  ASSERT_TRUE(programs.has_value()) << tests::describe(programs.error());
  const memory::AddressRange region = programs->code_region;
  const auto unbounded =
      emit(programs->tile_programs.at(full->tile), tests::stand_in_symbols(programs->kernels),
           HostProgram{}, CodegenOptions{.code_address = region.start});
  std::uint64_t end = 0;
  if (unbounded)
    end = std::uint64_t{region.start} + unbounded->bytes.size();
  else if (const auto* covering = std::get_if<codegen_error::CodeMemory>(&unbounded.error()))
    end = covering->end;
  EXPECT_EQ(full->start, region.start);
  EXPECT_EQ(full->end, end) << tavix_platform::render(*refusal);
  EXPECT_EQ(full->limit, region.end);
  EXPECT_GT(full->end, full->limit);
}

INSTANTIATE_TEST_SUITE_P(
    FewTiles, CodeRoom,
    ::testing::Values(FeedForwardShape{.tiles = 6, .tokens = 32, .width = 256, .hidden = 1024},
                      FeedForwardShape{.tiles = 6, .tokens = 48, .width = 384, .hidden = 1024},
                      FeedForwardShape{.tiles = 12, .tokens = 32, .width = 256, .hidden = 2048}),
    [](const ::testing::TestParamInfo<FeedForwardShape>& param) {
      return std::to_string(param.param.tiles) + "_tiles_width_" +
             std::to_string(param.param.width) + "_hidden_" + std::to_string(param.param.hidden);
    });

} // namespace
} // namespace tavix_codegen::tile
