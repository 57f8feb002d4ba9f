// Plans that `mid::lower` hands on must pass the stages after it: tile lowering, placement and
// the exchange stage. A tile-local attention over keys of another length, a tile-local GELU
// keeping a block-major order over runs of elements, a rearrangement whose pieces are part
// words in the source's transposed panels, a tile-local GELU keeping the product's panels over
// runs that are not whole panels, a parallel reduction over weights in column blocks that its
// partitions straddle and F8 values carried through repeats in panels of F16 width once got
// that far and no further; random small graphs and feed-forward chains look for more of the
// kind. A GELU piece of odd length still gets as far as the kernel build plan, as the README
// says. A repeat's code that ran past the branch range once met the loop's exit branch before
// the room it outgrew.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/kernel/abi.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/storage/element_mapping.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/render.hpp"
#include "tile/cases/road.hpp"
#include "tile/road_graphs.hpp"

namespace tavix_codegen::tile {
namespace {

using tavix_platform::CaseRng;
using testing::automatic_f16;
using testing::feed_forward;

const mid::Precision F16 = mid::precision::F16{};

std::string dispatch_of_operation(const mid::MidGraph& planned, std::size_t index) {
  const mid::MidOperation& operation = planned.operations.at(index);
  return operation.operator_plan ? tavix_platform::render(operation.operator_plan->dispatch)
                                 : "no plan";
}

graph::ComputeGraph attention(std::uint32_t heads, std::uint32_t queries, std::uint32_t keys,
                              std::uint32_t width) {
  graph::ComputeGraph graph;
  const graph::ValueId query = *graph.host_input("query", {heads, queries, width});
  const graph::ValueId key = *graph.host_input("key", {heads, keys, width});
  const graph::ValueId value = *graph.host_input("value", {heads, keys, width});
  EXPECT_TRUE(graph.set_outputs({*graph.flash_attention(query, key, value)}).has_value());
  return graph;
}

TEST(PlannedRoads, TileLocalAttentionNeedsKeysOfTheQueriesLength) {
  // One head on two tiles, the narrowest beam: planning once chose the tile-local plan here,
  // which tile lowering cannot read keys of another length with.
  const graph::ComputeGraph other_length = attention(1, 1, 2, 2);
  const mid::PipelineConfig config = automatic_f16(other_length, 2, 1);
  const auto road =
      tests::take_the_road(other_length, config, {.last_stage = tests::RoadStage::LowerExchanges});
  ASSERT_TRUE(road.has_value()) << tests::describe(road.error());
  EXPECT_EQ(std::string(dispatch_of_operation(road->mid, road->mid.operations.size() - 1))
                .find("TileLocal"),
            std::string::npos);

  // With equal lengths the tile-local plan is still chosen and lowers.
  const graph::ComputeGraph same_length = attention(1, 2, 2, 2);
  const auto same = tests::take_the_road(same_length, automatic_f16(same_length, 2, 1),
                                         {.last_stage = tests::RoadStage::LowerExchanges});
  ASSERT_TRUE(same.has_value()) << tests::describe(same.error());
  EXPECT_NE(std::string(dispatch_of_operation(same->mid, same->mid.operations.size() - 1))
                .find("TileLocal"),
            std::string::npos);
}

TEST(PlannedRoads, TileLocalGeluKeepsABlockMajorOrderOnlyWhereItStoresThePieces) {
  // A tile-local GELU once kept its input's block-major order over runs of elements, one row
  // high, which no block of that order fits.
  for (const std::uint16_t row_block : {std::uint16_t{16}, std::uint16_t{64}}) {
    graph::ComputeGraph graph;
    const graph::ValueId input = *graph.host_input("input", {1, 128, 32});
    ASSERT_TRUE(graph.set_outputs({*graph.gelu(input)}).has_value());
    const mid::Layout block_major = mid::Layout::block_major_matrix(row_block, 1);
    const mid::PipelineConfig config =
        mid::PipelineConfig::create(4).with_planning_beam_width(1).with_input(
            input, mid::TensorFormat{F16, block_major});
    const auto road =
        tests::take_the_road(graph, config, {.last_stage = tests::RoadStage::LowerExchanges});
    ASSERT_TRUE(road.has_value()) << row_block << ": " << tests::describe(road.error());
    for (const mid::MidValue& value : road->mid.values) {
      const mid::Layout& layout = value.tensor_type.format.layout;
      EXPECT_FALSE(layout.order == block_major.order && layout.tiling.linear_grain())
          << row_block << ": " << tavix_platform::render(value);
    }
  }
}

// The whole-road benchmark's block on 6 tiles: the down projection reads the GELU output in
// slices of 171 columns, gathered from the up projection's panels, every row of which is a
// part word at either end.
TEST(PlannedRoads, ARearrangementOfPartWordPiecesReachesEveryTile) {
  const graph::ComputeGraph graph = testing::part_word_slices_block();
  const mid::PipelineConfig config = automatic_f16(graph, 6);

  const auto road = tests::take_the_road(graph, config);
  ASSERT_TRUE(road.has_value()) << tests::describe(road.error());
  EXPECT_EQ(road->emitted.size(), 6u);
}

// A repeat over a sequence of two weights whose first weight, stored in given panels, a product
// outside the loop may read as well. That product asks the weight's storage for an access tail
// and memory elements of its own, which the loop body does not; placement once refused the
// iterated block, whose stride was the members' bare bytes.
graph::ComputeGraph sequence_member_read_outside(bool read_outside, mid::PipelineConfig& config) {
  graph::ComputeGraph graph;
  const graph::ValueId input = *graph.host_input("x", {1, 1, 8});
  const graph::ValueId doubled = *graph.add(input, input);
  const graph::ValueId bias = *graph.parameter("p4", {1, 1, 8});
  const graph::ValueId first = *graph.parameter("block.0", {8, 8});
  const graph::ValueId second = *graph.parameter("block.1", {8, 8});
  const graph::ValueSequenceId sequence = *graph.value_sequence("block", {first, second});
  const auto results =
      graph.repeat(2, {doubled}, {bias}, {sequence},
                   [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                       -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
                     const auto product =
                         body.gemm(arguments.carried.at(0), arguments.iterated.at(0));
                     if (!product)
                       return std::unexpected(product.error());
                     const auto sum = body.add(*product, arguments.invariants.at(0));
                     if (!sum)
                       return std::unexpected(sum.error());
                     return std::vector<graph::ValueId>{*sum};
                   });
  EXPECT_TRUE(results.has_value());
  const graph::ValueId right = *graph.parameter("p5", {8, 16});
  const graph::ValueId kept = read_outside ? *graph.gemm(first, right) : results->at(0);
  EXPECT_TRUE(graph.set_outputs({kept, right}).has_value());
  config = mid::PipelineConfig::create(4)
               .with_planning_beam_width(1)
               .with_automatic_input(input, F16)
               .with_automatic_input(bias, mid::precision::F32{})
               .with_input(first, mid::TensorFormat{F16, mid::Layout::panel_left(64, 4)})
               .with_automatic_input(second, F16)
               .with_automatic_input(right, F16);
  config.tile_memory_budget_bytes = 266480;
  return graph;
}

TEST(PlannedRoads, ASequenceMemberReadOutsideItsRepeatGetsBlocksItsStorageFits) {
  for (const bool read_outside : {true, false}) {
    SCOPED_TRACE(read_outside ? "read outside the loop" : "read in the loop only");
    mid::PipelineConfig config;
    const graph::ComputeGraph graph = sequence_member_read_outside(read_outside, config);
    const auto placed =
        tests::take_the_road(graph, config, {.last_stage = tests::RoadStage::Place});
    ASSERT_TRUE(placed.has_value()) << tests::describe(placed.error());
    const std::map<low::LowShardId, std::uint32_t>& addresses = placed->placement.shard_addresses;
    int bindings = 0;
    for (const low::RepeatRun& run : placed->low.repeat_runs) {
      for (const low::RepeatIterated& binding : run.iterated) {
        ++bindings;
        ASSERT_EQ(binding.inputs.size(), 2u);
        const std::uint32_t first = addresses.at(binding.inputs[0]);
        EXPECT_EQ(addresses.at(binding.inputs[1]), first + binding.stride_bytes);
        EXPECT_EQ(first % binding.alignment, 0u);
        const auto bare =
            storage::shard_storage_bytes(placed->low.shards[binding.inputs[0].index()]);
        ASSERT_TRUE(bare.has_value());
        if (read_outside) {
          // The first weight owns whole memory elements, and the second lies beyond them.
          EXPECT_EQ(first % mid::STANDARD_MEMORY_ELEMENT_BYTES, 0u);
          EXPECT_EQ(binding.stride_bytes, mid::STANDARD_MEMORY_ELEMENT_BYTES);
        } else {
          // Nothing else asks more of the weights: the blocks keep their bare bytes.
          EXPECT_EQ(binding.stride_bytes, *bare);
        }
      }
    }
    EXPECT_GT(bindings, 0);

    // Past placement the road stops, if at all, at the kernel library's missing addition.
    const auto road = tests::take_the_road(graph, config);
    if (!road) {
      EXPECT_GT(road.error().stage, tests::RoadStage::Place) << tests::describe(road.error());
    }
  }
}

// Repeats of one matrix product each, the carried activation an automatic F8 input, multiplied
// in F16, and perhaps a last product after them.
struct F8RepeatRoad {
  const char* story;
  std::uint16_t tiles;
  std::uint64_t beam;
  std::vector<std::uint32_t> activation;
  // Per repeat, the precisions of its iterated weights, all automatic inputs ...
  std::vector<std::vector<mid::Precision>> weights;
  // ... but the very last, which is given in rows over the tiles when this is set.
  bool last_weight_in_rows;
  // Columns of the last product; 0 for none.
  std::uint32_t last_columns;
};

struct ConfiguredGraph {
  graph::ComputeGraph graph;
  mid::PipelineConfig config;
};

ConfiguredGraph f8_repeats(const F8RepeatRoad& road) {
  ConfiguredGraph built{.graph = {}, .config = mid::PipelineConfig::create(road.tiles)};
  graph::ComputeGraph& graph = built.graph;
  mid::PipelineConfig& config = built.config;
  const std::uint32_t width = road.activation.back();
  graph::ValueId carried = *graph.host_input("x", road.activation);
  config = std::move(config).with_planning_beam_width(road.beam).with_automatic_input(
      carried, mid::precision::F8E4M3{});
  const auto body = [](graph::RegionBuilder& region, const graph::RepeatArguments& arguments)
      -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
    return std::vector{*region.gemm(arguments.carried[0], arguments.iterated[0])};
  };
  for (std::size_t repeat = 0; repeat < road.weights.size(); ++repeat) {
    std::vector<graph::ValueId> weights;
    for (std::size_t index = 0; index < road.weights[repeat].size(); ++index) {
      weights.push_back(*graph.parameter(fmt::format("w{}.{}", repeat, index), {width, width}));
      const mid::Precision& precision = road.weights[repeat][index];
      const bool very_last =
          repeat + 1 == road.weights.size() && index + 1 == road.weights[repeat].size();
      config = very_last && road.last_weight_in_rows
                   ? std::move(config).with_input(
                         weights.back(),
                         {.precision = precision, .layout = mid::Layout::row_sharded(road.tiles)})
                   : std::move(config).with_automatic_input(weights.back(), precision);
    }
    const graph::ValueSequenceId sequence =
        *graph.value_sequence(fmt::format("s{}", repeat), weights);
    carried = (*graph.repeat(static_cast<std::uint32_t>(weights.size()), {carried}, {}, {sequence},
                             body))[0];
  }
  if (road.last_columns != 0) {
    const graph::ValueId last = *graph.parameter("last", {width, road.last_columns});
    config = std::move(config).with_automatic_input(last, mid::precision::F16{});
    carried = *graph.gemm(carried, last);
  }
  EXPECT_TRUE(graph.set_outputs({carried}).has_value());
  return built;
}

// The automatic F8 activation once took the product's F16 left panels, 48 columns a tile, and
// the bodies cast their F16 results back to F8 in left panels 16 columns a tile: neither is
// whole F8 panels, 32 columns wide, and tile lowering refused them. Every shard tile lowering
// cuts must be one that storage indexes; only the missing cast kernel may stop the road.
TEST(PlannedRoads, F8ValuesCarriedThroughRepeatsAreStoredInWholeF8Panels) {
  const mid::Precision F8 = mid::precision::F8E4M3{};
  const mid::Precision F32 = mid::precision::F32{};
  const std::vector<F8RepeatRoad> roads = {
      {"one repeat of one product on 4 tiles",
       4,
       mid::DEFAULT_PLANNING_BEAM_WIDTH,
       {1, 96},
       {{F16}},
       false,
       0},
      {"the same with an F8 weight",
       4,
       mid::DEFAULT_PLANNING_BEAM_WIDTH,
       {1, 96},
       {{F8}},
       false,
       0},
      {"two repeats and a last product on 16 tiles",
       16,
       5,
       {16, 96},
       {{F32}, {F32, F16, F32}},
       true,
       279},
  };
  for (const F8RepeatRoad& road : roads) {
    SCOPED_TRACE(road.story);
    const ConfiguredGraph built = f8_repeats(road);

    const auto placed =
        tests::take_the_road(built.graph, built.config, {.last_stage = tests::RoadStage::Place});
    ASSERT_TRUE(placed.has_value()) << tests::describe(placed.error());
    for (const low::LowShard& shard : placed->low.shards) {
      std::vector<std::uint32_t> widths;
      for (const low::ShardExtent& extent : shard.extents)
        widths.push_back(extent.physical_end - extent.start);
      if (std::ranges::count(widths, 0u) != 0)
        continue;
      const std::vector<std::uint32_t> origin(widths.size(), 0);
      const auto index = storage::physical_index(shard, widths, origin);
      EXPECT_TRUE(index.has_value())
          << "shard " << shard.id.index() << " of " << tavix_platform::render(shard.tensor_type)
          << " with widths " << fmt::format("{}", fmt::join(widths, ", ")) << ": "
          << tavix_platform::render(index.error());
    }

    const auto whole = tests::take_the_road(built.graph, built.config);
    if (whole.has_value())
      continue;
    const auto* kernel_error = std::get_if<kernel::KernelAbiError>(&whole.error().error);
    const auto* unavailable =
        kernel_error ? std::get_if<kernel::kernel_abi_error::Unavailable>(kernel_error) : nullptr;
    EXPECT_TRUE(unavailable != nullptr &&
                std::holds_alternative<mid::tile_kernel_spec::Cast>(unavailable->kernel))
        << tests::describe(whole.error());
  }
}

// Rows sharded over more tiles than there are rows leave some tiles empty views of a value; a
// transfer between such views moves nothing, yet storage gave it a span of no bytes that no
// exchange carries, and tile lowering broke an invariant staging it. Plans with F8 values
// carried beside values of other formats brought such transfers along.
TEST(PlannedRoads, F8ValuesCarriedBesideOtherFormatsAreLoweredOrRefused) {
  const mid::Precision F8 = mid::precision::F8E4M3{};
  const mid::Precision F32 = mid::precision::F32{};
  const auto body = [](graph::RegionBuilder& region, const graph::RepeatArguments& arguments)
      -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
    return std::vector{*region.gemm(arguments.carried[0], arguments.iterated[0])};
  };
  std::vector<std::pair<std::string, ConfiguredGraph>> roads;
  {
    ConfiguredGraph built{.graph = {}, .config = mid::PipelineConfig::create(11)};
    graph::ComputeGraph& graph = built.graph;
    const graph::ValueId x = *graph.host_input("x", {1, 32});
    (void)*graph.gelu(x);
    const graph::ValueId v0 = *graph.parameter("v0", {32, 32});
    const graph::ValueSequenceId sequence = *graph.value_sequence("v1", {v0});
    const graph::ValueId v2 = *graph.parameter("v2", {1, 32});
    const graph::ValueId v3 = *graph.parameter("v3", {1, 32});
    const auto result = *graph.repeat(1, {v3}, {v2}, {sequence}, body);
    EXPECT_TRUE(graph.set_outputs({result[0]}).has_value());
    built.config = std::move(built.config)
                       .with_planning_beam_width(8)
                       .with_automatic_input(x, F32)
                       .with_automatic_input(v0, F16)
                       .with_automatic_input(v2, F8)
                       .with_automatic_input(v3, F8);
    built.config.conversion_streaming = mid::ConversionStreamingPolicy::Never;
    roads.emplace_back("an F8 value carried beside an F8 invariant on 11 tiles", std::move(built));
  }
  {
    ConfiguredGraph built{.graph = {}, .config = mid::PipelineConfig::create(4)};
    graph::ComputeGraph& graph = built.graph;
    const graph::ValueId x = *graph.host_input("x", {1, 1, 96});
    const graph::ValueId v0 = *graph.parameter("v0", {96, 96});
    const graph::ValueSequenceId first = *graph.value_sequence("v1", {v0});
    const graph::ValueId v2 = *graph.parameter("v2", {1, 1, 96});
    (void)*graph.repeat(1, {v2}, {}, {first}, body);
    const graph::ValueId v3 = *graph.parameter("v3", {96, 96});
    const graph::ValueId v4 = *graph.parameter("v4", {96, 96});
    const graph::ValueSequenceId second = *graph.value_sequence("v5", {v3, v4});
    const graph::ValueId v6 = *graph.parameter("v6", {1, 1, 96});
    const auto result = *graph.repeat(2, {v6}, {}, {second}, body);
    EXPECT_TRUE(graph.set_outputs({result[0]}).has_value());
    built.config =
        std::move(built.config)
            .with_planning_beam_width(1)
            .with_automatic_input(x, F32)
            .with_input(v0, {.precision = F8, .layout = mid::Layout::row_sharded(4)})
            .with_input(v2, {.precision = F32, .layout = mid::Layout::block_major_matrix(16, 2)})
            .with_automatic_input(v3, F16)
            .with_input(v4, {.precision = F16, .layout = mid::Layout::row_sharded(4)})
            .with_automatic_input(v6, F8);
    built.config.conversion_streaming = mid::ConversionStreamingPolicy::Never;
    roads.emplace_back("an F8 value carried after a repeat of given formats on 4 tiles",
                       std::move(built));
  }
  for (const auto& [story, built] : roads) {
    SCOPED_TRACE(story);
    const auto placed =
        tests::take_the_road(built.graph, built.config, {.last_stage = tests::RoadStage::Place});
    ASSERT_TRUE(placed.has_value()) << tests::describe(placed.error());
    const auto whole = tests::take_the_road(built.graph, built.config);
    if (whole.has_value())
      continue;
    const auto* kernel_error = std::get_if<kernel::KernelAbiError>(&whole.error().error);
    EXPECT_TRUE(kernel_error != nullptr &&
                std::holds_alternative<kernel::kernel_abi_error::Unavailable>(*kernel_error))
        << tests::describe(whole.error());
  }
}

TEST(PlannedRoads, RandomSmallGraphsPassEveryStageThePlannerHandsThemTo) {
  CaseRng rng(0x706C616E6E6564);
  int reached = 0;
  for (int iteration = 0; iteration < 200; ++iteration) {
    const auto tiles = rng.range_inclusive<std::uint16_t>(1, 8);
    const std::uint64_t beam = rng.range_inclusive<std::uint64_t>(1, 8);
    graph::ComputeGraph graph;
    mid::PipelineConfig config;
    std::string shape;
    if (rng.fair_bool()) {
      const auto heads = rng.range_inclusive<std::uint32_t>(1, 3);
      const auto queries = rng.range_inclusive<std::uint32_t>(1, 8);
      const auto keys = rng.range_inclusive<std::uint32_t>(1, 8);
      const auto width = 2 * rng.range_inclusive<std::uint32_t>(1, 8);
      graph = attention(heads, queries, keys, width);
      config = automatic_f16(graph, tiles, beam);
      shape = fmt::format("attention of {} heads, {} queries, {} keys, width {}", heads, queries,
                          keys, width);
    } else {
      const auto rows = rng.range_inclusive<std::uint32_t>(1, 16);
      const auto columns = 16 * rng.range_inclusive<std::uint32_t>(1, 4);
      const graph::ValueId input = *graph.host_input("input", {1, rows, columns});
      EXPECT_TRUE(graph.set_outputs({*graph.gelu(input)}).has_value());
      const auto parts = rng.range_inclusive<std::uint16_t>(1, tiles);
      mid::Layout layout = mid::Layout::block_major_matrix(rng.fair_bool() ? 16 : 64, parts);
      switch (rng.range(0, 3)) {
      case 0:
        layout = mid::Layout::row_sharded(parts);
        break;
      case 1:
        layout = mid::Layout::head_sharded(parts);
        break;
      default:
        break;
      }
      config = mid::PipelineConfig::create(tiles).with_planning_beam_width(beam).with_input(
          input, mid::TensorFormat{F16, layout});
      shape =
          fmt::format("GELU of [1, {}, {}] from {}", rows, columns, tavix_platform::render(layout));
    }
    SCOPED_TRACE(
        fmt::format("iteration {}: {} on {} tiles, beam {}", iteration, shape, tiles, beam));
    const auto road =
        tests::take_the_road(graph, config, {.last_stage = tests::RoadStage::LowerExchanges});
    if (road) {
      ++reached;
      continue;
    }
    // Only the planner may refuse, naming the operation it found no plan for.
    EXPECT_EQ(road.error().stage, tests::RoadStage::MidLower) << tests::describe(road.error());
  }
  // Guards against a generator whose graphs the planner mostly refuses.
  EXPECT_GT(reached, 140);
}

// Products planned as parallel reductions whose weights keep whole column blocks of the kernel,
// not the grains of 16 that the reduction balances its own weights in.
int reductions_over_weights_in_whole_blocks(const mid::MidGraph& planned) {
  int found = 0;
  for (const mid::MidOperation& operation : planned.operations) {
    if (!operation.operator_plan)
      continue;
    const auto* gemm =
        std::get_if<mid::operator_dispatch::BlockedGemm>(&operation.operator_plan->dispatch);
    if (gemm == nullptr || gemm->orientation != mid::GemmOrientation::Normal ||
        !std::holds_alternative<mid::gemm_distribution::ParallelReduction>(gemm->distribution))
      continue;
    for (const mid::AxisTiling& tiling :
         operation.operator_plan->requirements.inputs.at(1).format.layout.tiling.axes) {
      if (tiling.axis == mid::TensorAxis(mid::tensor_axis::FromEnd{1})) {
        found += tiling.block_size == gemm->output_column_block ? 1 : 0;
        break;
      }
    }
  }
  return found;
}

// A parallel reduction splits its columns into balanced grains of 16, while weights stored on a
// grid of their own keep whole 64-column blocks: 256 columns in five partitions over four
// blocks, 280 in five over five. Tile lowering once refused the partitions across two blocks.
struct OwnGridWeightsRoad {
  std::string story;
  std::uint16_t tiles;
  std::function<mid::PipelineConfig(graph::ComputeGraph&)> build;
  // Past placement, only the kernel library stops the roads that end early: it has no casts
  // from F8 or F32.
  tests::RoadStage last_stage;
};

mid::PipelineConfig projection_into_heads(graph::ComputeGraph& graph, const mid::Precision& input,
                                          const mid::Precision& weights) {
  const graph::ValueId activation = *graph.host_input("input", {1, 32, 128});
  const graph::ValueId projection = *graph.parameter("weight.0", {128, 256});
  EXPECT_TRUE(
      graph.set_outputs({*graph.split_heads(*graph.gemm(activation, projection), 4)}).has_value());
  mid::PipelineConfig config =
      mid::PipelineConfig::create(11)
          .with_automatic_input(activation, input)
          .with_input(projection,
                      {.precision = weights, .layout = mid::Layout::block_major_matrix(64, 10)})
          .with_planning_beam_width(5);
  config.conversion_streaming = mid::ConversionStreamingPolicy::Never;
  config.operator_candidates.resize(5);
  return config;
}

TEST(PlannedRoads, ParallelReductionsReadWeightsStoredOnAColumnGridOfTheirOwn) {
  const std::vector<OwnGridWeightsRoad> roads = {
      {"an F8 projection into four heads", 11,
       [](graph::ComputeGraph& graph) {
         return projection_into_heads(graph, mid::precision::F8E4M3{}, mid::precision::F32{});
       },
       tests::RoadStage::Place},
      {"an F16 projection into four heads", 11,
       [](graph::ComputeGraph& graph) { return projection_into_heads(graph, F16, F16); },
       tests::RoadStage::Emit},
      {"three projections into two heads beside a product of the third's weights", 16,
       [](graph::ComputeGraph& graph) {
         const graph::ValueId input = *graph.host_input("x", {1, 1, 280});
         std::vector<graph::ValueId> weights;
         for (const char* name : {"p0", "p1", "p2"})
           weights.push_back(*graph.parameter(name, {280, 280}));
         const graph::ValueId last = *graph.parameter("p3", {280, 128});
         std::vector<graph::ValueId> outputs;
         for (const graph::ValueId projection : weights)
           outputs.push_back(*graph.split_heads(*graph.gemm(input, projection), 2));
         outputs.push_back(*graph.gelu(*graph.gemm(weights[2], last)));
         EXPECT_TRUE(graph.set_outputs(outputs).has_value());
         mid::PipelineConfig config =
             mid::PipelineConfig::create(16)
                 .with_automatic_input(input, F16)
                 .with_automatic_input(weights[0], F16)
                 .with_automatic_input(weights[1], F16)
                 .with_input(weights[2],
                             {.precision = F16, .layout = mid::Layout::block_major_matrix(64, 16)})
                 .with_automatic_input(last, mid::precision::F32{})
                 .with_planning_beam_width(1);
         config.conversion_streaming = mid::ConversionStreamingPolicy::Never;
         std::erase_if(config.operator_candidates, [](const mid::OperatorCandidate& candidate) {
           const auto* gemm = std::get_if<mid::mid_operator::Gemm>(&candidate.operator_);
           return gemm != nullptr && std::holds_alternative<mid::precision::F32>(gemm->multiply);
         });
         return config;
       },
       tests::RoadStage::Place},
  };
  for (const OwnGridWeightsRoad& road : roads) {
    SCOPED_TRACE(road.story);
    graph::ComputeGraph graph;
    const mid::PipelineConfig config = road.build(graph);
    const auto products = tests::take_the_road(graph, config, {.last_stage = road.last_stage});
    if (!products) {
      ADD_FAILURE() << tests::describe(products.error());
      continue;
    }
    EXPECT_GE(reductions_over_weights_in_whole_blocks(products->mid), 1);
    if (road.last_stage == tests::RoadStage::Emit) {
      EXPECT_EQ(products->emitted.size(), road.tiles);
    }
  }
}

// A tile whose machine code outgrows the room below its exchange rows: the one refusal after
// the planner that a plan which every stage carries can still meet.
bool code_outgrows_its_room(const tests::RoadError& error) {
  const auto* codegen = std::get_if<CodegenError>(&error.error);
  return error.stage == tests::RoadStage::Emit && codegen != nullptr &&
         std::holds_alternative<codegen_error::CodeMemory>(*codegen);
}

// The README's block as a new user varies it: every tile count up to 16, and widths that are
// not whole panels. Once the planner handed tile lowering a tile-local GELU in the product's
// panels over runs of elements that are not whole panels, which storage refuses. Each block is
// an entry of its own, so that a parallel test run spreads them.
struct ReadmeBlock {
  std::uint32_t width;
  std::uint32_t hidden;
  std::uint16_t tiles;
};

void PrintTo(const ReadmeBlock& block, std::ostream* out) {
  *out << block.width << " x " << block.hidden << " on " << block.tiles << " tiles";
}

std::vector<ReadmeBlock> readme_blocks() {
  std::vector<ReadmeBlock> blocks;
  for (std::uint16_t tiles = 1; tiles <= 16; ++tiles)
    blocks.push_back({128, 256, tiles});
  for (const auto& [width, hidden] :
       {std::pair{100u, 300u}, std::pair{96u, 200u}, std::pair{160u, 320u}, std::pair{200u, 512u}})
    for (const std::uint16_t tiles : std::array<std::uint16_t, 4>{2, 3, 7, 13})
      blocks.push_back({width, hidden, tiles});
  return blocks;
}

class PlannedReadmeBlock : public ::testing::TestWithParam<ReadmeBlock> {};

TEST_P(PlannedReadmeBlock, FinishesOrIsRefusedByThePlanner) {
  const ReadmeBlock block = GetParam();
  const graph::ComputeGraph graph = feed_forward(64, block.width, block.hidden);
  const auto road = tests::take_the_road(
      graph, automatic_f16(graph, block.tiles, mid::DEFAULT_PLANNING_BEAM_WIDTH));
  if (road) {
    EXPECT_EQ(road->emitted.size(), block.tiles);
    return;
  }
  // 160 x 320 on 7 tiles transposes the GELU's panels element by element, in more code than
  // the room holds; the refusal names the tile and where its code would end.
  if (block.width == 160 && block.tiles == 7 && code_outgrows_its_room(road.error()))
    return;
  EXPECT_EQ(road.error().stage, tests::RoadStage::MidLower) << tests::describe(road.error());
  // The README's own example runs on two tiles.
  EXPECT_FALSE(block.width == 128 && block.tiles == 2) << tests::describe(road.error());
}

INSTANTIATE_TEST_SUITE_P(, PlannedReadmeBlock, ::testing::ValuesIn(readme_blocks()),
                         [](const ::testing::TestParamInfo<ReadmeBlock>& param) {
                           return fmt::format("{}x{}_on_{}_tiles", param.param.width,
                                              param.param.hidden, param.param.tiles);
                         });

// An F16 GELU's kernel takes an even number of elements, and the GELU runs once per piece of its
// output as tile lowering cuts it: a tile's rows, or one row of a linear split. Nothing the
// planner is told keeps those pieces even, so an odd last extent can reach the kernel build plan
// with a piece of odd length, which refuses the road; an F32 GELU, which has no kernel, is
// refused so too where its first piece is odd. Even pieces get past. The README states it with
// these graphs.
struct OddPieceRoad {
  std::string name;
  graph::ComputeGraph graph;
  mid::PipelineConfig config;
  // The road's refusal, or "finishes".
  std::string outcome;
};

// x [16, width] and its GELU, which nothing reads, beside x times w [width, 145].
OddPieceRoad gelu_beside_product(std::string name, std::uint32_t width, std::uint16_t tiles,
                                 std::string outcome) {
  graph::ComputeGraph graph;
  const graph::ValueId x = *graph.host_input("x", {16, width});
  (void)*graph.gelu(x);
  const graph::ValueId w = *graph.parameter("w", {width, 145});
  EXPECT_TRUE(graph.set_outputs({*graph.gemm(x, w)}).has_value());
  mid::PipelineConfig config = mid::PipelineConfig::create(tiles)
                                   .with_planning_beam_width(4)
                                   .with_automatic_input(x, F16)
                                   .with_automatic_input(w, F16);
  config.conversion_streaming = mid::ConversionStreamingPolicy::Always;
  config.diagnostic_checkpoints = true;
  config.standard_memory_reservation_bytes = 83668;
  return {std::move(name), std::move(graph), std::move(config), std::move(outcome)};
}

// x [1, 128, width] through two products with a value sequence of [width, width] weights, then
// its GELU as the output.
OddPieceRoad gelu_after_repeat(std::string name, std::uint32_t width,
                               mid::ConversionStreamingPolicy streaming, std::string outcome) {
  graph::ComputeGraph graph;
  const graph::ValueId x = *graph.host_input("x", {1, 128, width});
  const graph::ValueSequenceId weights = *graph.value_sequence(
      "w", {*graph.parameter("w0", {width, width}), *graph.parameter("w1", {width, width})});
  const auto carried = graph.repeat(2, {x}, {}, {weights}, testing::carried_times_iterated);
  EXPECT_TRUE(carried.has_value());
  EXPECT_TRUE(graph.set_outputs({*graph.gelu(carried->at(0))}).has_value());
  mid::PipelineConfig config = automatic_f16(graph, 13, 4);
  config.conversion_streaming = streaming;
  return {std::move(name), std::move(graph), std::move(config), std::move(outcome)};
}

OddPieceRoad lone_gelu(std::string name, std::uint32_t rows, std::uint32_t width,
                       mid::Precision precision, std::string outcome) {
  graph::ComputeGraph graph;
  const graph::ValueId x = *graph.host_input("x", {rows, width});
  EXPECT_TRUE(graph.set_outputs({*graph.gelu(x)}).has_value());
  mid::PipelineConfig config = mid::PipelineConfig::create(5).with_automatic_input(x, precision);
  return {std::move(name), std::move(graph), std::move(config), std::move(outcome)};
}

std::string odd_gelu_piece(std::string_view symbol, std::uint32_t count) {
  return fmt::format("kernel::KernelBuildPlan::from_program failed: UnsupportedElementCount {{ "
                     "symbol: \"{}\", count: {}, divisor: 2 }}",
                     symbol, count);
}

TEST(PlannedRoads, AGeluPieceOfOddLengthIsRefusedByTheKernelBuildPlan) {
  const std::string finishes = "finishes";
  std::vector<OddPieceRoad> roads;
  // 16 rows on 5 tiles: 4 on tile 0, 3 on each other, each holding its rows whole.
  roads.push_back(gelu_beside_product("rows of 159 over 5 tiles", 159, 5,
                                      odd_gelu_piece("tavix_stack_gelu_tanh_approx_f16", 3 * 159)));
  roads.push_back(gelu_beside_product("rows of 159 over 4 tiles", 159, 4, finishes));
  roads.push_back(gelu_beside_product("rows of 160 over 5 tiles", 160, 5, finishes));
  // The planner splits the GELU's elements linearly over the tiles, which cuts pieces one row
  // high.
  roads.push_back(gelu_after_repeat("linear split of rows of 1", 1,
                                    mid::ConversionStreamingPolicy::Never,
                                    odd_gelu_piece("tavix_stack_gelu_tanh_approx_f16", 1)));
  roads.push_back(gelu_after_repeat("linear split of rows of 2", 2,
                                    mid::ConversionStreamingPolicy::Never, finishes));
  // With no tile-local plans offered the GELU keeps the product's panels, stored padded.
  roads.push_back(gelu_after_repeat("rows of 1 in the product's panels", 1,
                                    mid::ConversionStreamingPolicy::Always, finishes));
  {
    OddPieceRoad road{"odd hidden width in the product's panels", feed_forward(16, 128, 159),
                      mid::PipelineConfig{}, finishes};
    road.config = automatic_f16(road.graph, 5);
    roads.push_back(std::move(road));
  }
  // An F32 GELU has no kernel, but the odd length of its first piece in tile order is met
  // first.
  roads.push_back(lone_gelu("F32, rows of 159", 15, 159, mid::precision::F32{},
                            odd_gelu_piece("tavix_stack_unsupported_gelu", 3 * 159)));
  roads.push_back(lone_gelu("F32, rows of 160", 15, 160, mid::precision::F32{},
                            "kernel::KernelBuildPlan::from_program failed: Unavailable(Gelu)"));

  for (const OddPieceRoad& road : roads) {
    const auto products = tests::take_the_road(road.graph, road.config);
    EXPECT_EQ(products ? finishes : tests::describe(products.error()), road.outcome) << road.name;
  }
}

// A product by the one weight of a sequence, inside a repeat, with every conversion streamed:
// the weight's block-major order is converted element by element through the repeat's pointer,
// 78400 unmerged copies whose code runs past the branch range. The loop's exit branch cannot be
// encoded there; the refusal must still be the room the code outgrew.
TEST(PlannedRoads, CodePastTheBranchRangeIsRefusedForItsRoom) {
  graph::ComputeGraph graph;
  const graph::ValueId x = *graph.host_input("x", {1, 16, 280});
  const graph::ValueId weight = *graph.parameter("v0", {280, 280});
  const graph::ValueSequenceId weights = *graph.value_sequence("v1", {weight});
  const auto product =
      graph.repeat(1, {x}, {}, {weights},
                   [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                       -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
                     return std::vector{*body.gemm(arguments.carried[0], arguments.iterated[0])};
                   });
  ASSERT_TRUE(product.has_value());
  ASSERT_TRUE(graph.set_outputs({product->at(0)}).has_value());
  mid::PipelineConfig config =
      mid::PipelineConfig::create(15)
          .with_planning_beam_width(1)
          .with_automatic_input(x, F16)
          .with_input(weight, {.precision = F16, .layout = mid::Layout::block_major_matrix(32, 1)});
  config.conversion_streaming = mid::ConversionStreamingPolicy::Always;

  const auto lowered =
      tests::take_the_road(graph, config, {.last_stage = tests::RoadStage::LowerTile});
  ASSERT_TRUE(lowered.has_value()) << tests::describe(lowered.error());
  const auto road = tests::take_the_road(graph, config);
  ASSERT_FALSE(road.has_value());
  ASSERT_TRUE(code_outgrows_its_room(road.error())) << tests::describe(road.error());
  EXPECT_EQ(road.error().tile, 0);
  const auto& full =
      std::get<codegen_error::CodeMemory>(std::get<CodegenError>(road.error().error));
  EXPECT_EQ(full.start, lowered->code_region.start);
  EXPECT_EQ(full.limit, lowered->code_region.end);
  EXPECT_GT(full.end, 0x200000u);
}

// Chains of product, GELU and product over every tile count up to 16 and widths of whole
// words that are mostly not whole panels, so that the pointwise step sits between two
// operands in panel orders.
TEST(PlannedRoads, RandomFeedForwardChainsPassEveryStageThePlannerHandsThemTo) {
  CaseRng rng(0x666565646677);
  int reached = 0;
  constexpr int ITERATIONS = 60;
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    const auto tiles = rng.range_inclusive<std::uint16_t>(1, 16);
    const std::uint64_t beam = rng.range_inclusive<std::uint64_t>(1, 8);
    const auto rows = rng.range_inclusive<std::uint32_t>(1, 48);
    const auto width = 4 * rng.range_inclusive<std::uint32_t>(1, 40);
    const auto hidden = 4 * rng.range_inclusive<std::uint32_t>(1, 80);
    SCOPED_TRACE(fmt::format("iteration {}: [1, {}, {}] x [{}, {}] -> GELU -> x [{}, {}] on {} "
                             "tiles, beam {}",
                             iteration, rows, width, width, hidden, hidden, width, tiles, beam));
    const graph::ComputeGraph graph = feed_forward(rows, width, hidden);
    const auto road = tests::take_the_road(graph, automatic_f16(graph, tiles, beam));
    if (road) {
      ++reached;
      continue;
    }
    EXPECT_EQ(road.error().stage, tests::RoadStage::MidLower) << tests::describe(road.error());
  }
  // Guards against a generator whose graphs the planner mostly refuses.
  EXPECT_GT(reached, ITERATIONS * 3 / 4);
}

} // namespace
} // namespace tavix_codegen::tile
