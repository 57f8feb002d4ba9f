// Plans that `mid::lower` hands on must pass the stages after it. Tile lowering rotates
// parameters away from their owner tiles to balance the tiles' parameter bytes; a tile-local
// GELU, a product's left operand and an attention's query once looked for the owner's piece on
// the owner tile, and were refused or read another piece; a repeat's yield stayed on its owner
// tiles while the parameter it overwrites was rotated. Random small graphs of parameters,
// automatic inputs, products and pointwise operators over odd extents, and random repeats over
// parameters, look for more of the kind.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/kernel/abi.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/low/lowering/lowering_error.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/storage/storage_error.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/render.hpp"
#include "tile/cases/road.hpp"
#include "tile/road_graphs.hpp"

namespace tavix_codegen::tile {
namespace {

using tavix_platform::CaseRng;

// Graphs whose products store parameters on fewer tiles than scheduled, so that tile lowering
// rotates the later parameters away from their owner tiles.
struct RotatedParameterRoad {
  const char* story;
  std::uint16_t tiles;
  std::function<void(graph::ComputeGraph&)> build;
};

TEST(ParameterRoads, ReadersOfRotatedParametersFinishTheRoad) {
  const std::vector<RotatedParameterRoad> roads = {
      {"a tile-local GELU of the second parameter", 2,
       [](graph::ComputeGraph& graph) {
         const graph::ValueId input = *graph.host_input("x", {1, 1});
         const graph::ValueId first = *graph.parameter("p0", {1, 1});
         const graph::ValueId second = *graph.parameter("p1", {1, 1});
         EXPECT_TRUE(graph
                         .set_outputs({*graph.gemm(input, first), *graph.gemm(input, second),
                                       *graph.gelu(second)})
                         .has_value());
       }},
      {"a product whose left operand is the second parameter", 2,
       [](graph::ComputeGraph& graph) {
         (void)*graph.host_input("x", {19, 16});
         const graph::ValueId first = *graph.parameter("p0", {1, 8});
         const graph::ValueId second = *graph.parameter("p1", {5, 8});
         const graph::ValueId right = *graph.parameter("p2", {8, 20});
         const graph::ValueId product = *graph.gemm(first, right);
         EXPECT_TRUE(
             graph.set_outputs({*graph.gemm(second, right), *graph.gelu(product)}).has_value());
       }},
      {"an attention whose query is the second parameter", 5,
       [](graph::ComputeGraph& graph) {
         (void)*graph.parameter("p", {11, 12});
         const graph::ValueId query = *graph.parameter("query", {2, 6, 6});
         const graph::ValueId key = *graph.host_input("key", {2, 1, 6});
         const graph::ValueId value = *graph.host_input("value", {2, 1, 6});
         EXPECT_TRUE(graph.set_outputs({*graph.flash_attention(query, key, value)}).has_value());
       }},
  };
  for (const RotatedParameterRoad& road : roads) {
    SCOPED_TRACE(road.story);
    graph::ComputeGraph graph;
    road.build(graph);
    const auto products = tests::take_the_road(
        graph, testing::automatic_f16(graph, road.tiles, mid::DEFAULT_PLANNING_BEAM_WIDTH));
    if (!products) {
      ADD_FAILURE() << tests::describe(products.error());
      continue;
    }
    EXPECT_EQ(products->emitted.size(), road.tiles);
  }
}

TEST(ParameterRoads, AProductReadsTheRowsItsOutputHoldsFromARotatedParameter) {
  // The first parameter loads tile 0, so the second, three rows split two and one, is rotated
  // by one tile: tile 0 then holds the row that tile 1 owns. The product once read that row
  // for the output's first two rows.
  graph::ComputeGraph graph;
  const graph::ValueId first = *graph.parameter("p0", {4, 16});
  const graph::ValueId second = *graph.parameter("p1", {3, 16});
  const graph::ValueId weights = *graph.parameter("w", {16, 16});
  ASSERT_TRUE(graph.set_outputs({*graph.gemm(second, weights)}).has_value());
  const mid::Precision f16 = mid::precision::F16{};
  const mid::PipelineConfig config =
      mid::PipelineConfig::create(2)
          .with_planning_beam_width(4)
          .with_input(first, mid::TensorFormat{f16, mid::Layout::row_sharded(1)})
          .with_input(second, mid::TensorFormat{f16, mid::Layout::panel_left(16, 2)})
          .with_automatic_input(weights, f16);
  const auto road = tests::take_the_road(graph, config);
  ASSERT_TRUE(road.has_value()) << tests::describe(road.error());

  const std::optional<graph::OperationId> product = road->mid.operations.back().source;
  int runs = 0;
  for (const low::KernelRun& run : road->low.kernel_runs) {
    if (run.provenance().operation != product)
      continue;
    ++runs;
    const low::ShardView& left = run.inputs.at(0).views.at(0);
    const low::ShardExtent& left_rows = left.extents.at(0);
    const low::ShardExtent& output_rows = run.output.extents.at(0);
    EXPECT_EQ(road->low.shards.at(left.shard.index()).tile,
              road->low.shards.at(run.output.shard.index()).tile);
    EXPECT_EQ(std::pair(left_rows.start, left_rows.logical_end),
              std::pair(output_rows.start, output_rows.logical_end))
        << tavix_platform::render(run);
  }
  EXPECT_EQ(runs, 2);
}

// A drawn graph, its configuration and how it was drawn.
struct DrawnRoad {
  graph::ComputeGraph graph;
  mid::PipelineConfig config;
  std::string story;
};

// Now and then an attention; otherwise inputs and parameters of small, often odd extents, and
// operations that read earlier values, a product of a value whose columns no value has as rows
// reading a new parameter of that height. Values nothing reads are the outputs.
DrawnRoad draw_road(CaseRng& rng) {
  const auto tiles = rng.range_inclusive<std::uint16_t>(1, 6);
  const std::uint64_t beam =
      rng.range(0, 4) == 0 ? mid::DEFAULT_PLANNING_BEAM_WIDTH : rng.range_inclusive(1, 4);
  // Rows odd half the time; columns mostly even, so that more GELUs run on even counts.
  const auto rows = [&] {
    return rng.fair_bool() ? 2 * rng.range_inclusive<std::uint32_t>(0, 4) + 1
                           : rng.range_inclusive<std::uint32_t>(1, 24);
  };
  const auto columns = [&] {
    return rng.range(0, 4) == 0 ? 2 * rng.range_inclusive<std::uint32_t>(0, 4) + 1
                                : 2 * rng.range_inclusive<std::uint32_t>(1, 12);
  };
  DrawnRoad drawn;
  if (rng.range(0, 4) == 0) {
    // An attention whose operands are parameters or inputs, behind a parameter of its own size.
    const std::vector<std::uint32_t> extra{rows(), columns()};
    (void)*drawn.graph.parameter("p", extra);
    const auto heads = rng.range_inclusive<std::uint32_t>(1, 3);
    const auto queries = rng.range_inclusive<std::uint32_t>(1, 8);
    const auto keys = rng.range_inclusive<std::uint32_t>(1, 8);
    const auto width = 2 * rng.range_inclusive<std::uint32_t>(1, 8);
    std::string kinds;
    const auto operand = [&](const char* name, std::vector<std::uint32_t> shape) {
      const bool parameter = rng.fair_bool();
      kinds += parameter ? " parameter" : " input";
      return parameter ? *drawn.graph.parameter(name, shape) : *drawn.graph.host_input(name, shape);
    };
    const graph::ValueId query = operand("query", {heads, queries, width});
    const graph::ValueId key = operand("key", {heads, keys, width});
    const graph::ValueId value = operand("value", {heads, keys, width});
    std::vector<graph::ValueId> outputs{*drawn.graph.flash_attention(query, key, value)};
    if (rng.fair_bool())
      outputs.push_back(*drawn.graph.gelu(query));
    (void)drawn.graph.set_outputs(outputs);
    drawn.config = testing::automatic_f16(drawn.graph, tiles, beam);
    drawn.story =
        fmt::format("p {}; attention of {} heads, {} queries, {} keys, width {} from{}{}; "
                    "on {} tiles, beam {}",
                    extra, heads, queries, keys, width, kinds,
                    outputs.size() > 1 ? ", and GELU of the query" : "", tiles, beam);
    return drawn;
  }
  std::vector<graph::ValueId> values;
  std::vector<bool> read;
  std::vector<bool> results;
  std::vector<std::string> steps;
  const auto shape_of = [&](graph::ValueId value) {
    return drawn.graph.value_shapes().at(value).dimensions;
  };
  const auto add_value = [&](graph::ValueId value, std::string step, bool result) {
    values.push_back(value);
    read.push_back(false);
    results.push_back(result);
    steps.push_back(std::move(step));
  };
  const auto reads = [&](std::size_t index) {
    read[index] = true;
    return values[index];
  };

  const auto inputs = rng.range_inclusive<int>(1, 2);
  for (int index = 0; index < inputs; ++index) {
    const std::vector<std::uint32_t> shape{rows(), columns()};
    add_value(*drawn.graph.host_input(fmt::format("x{}", index), shape),
              fmt::format("x{} {}", index, shape), false);
  }
  const auto parameters = rng.range_inclusive<int>(0, 2);
  for (int index = 0; index < parameters; ++index) {
    const std::vector<std::uint32_t> shape{rows(), columns()};
    add_value(*drawn.graph.parameter(fmt::format("p{}", index), shape),
              fmt::format("p{} {}", index, shape), false);
  }
  int new_parameters = parameters;
  const auto operations = rng.range_inclusive<int>(1, 4);
  for (int operation = 0; operation < operations; ++operation) {
    const std::size_t left = rng.range<std::size_t>(0, values.size());
    const std::vector<std::uint32_t> left_shape = shape_of(values[left]);
    switch (rng.range(0, 5)) {
    case 0:
    case 1:
      add_value(*drawn.graph.gelu(reads(left)), fmt::format("gelu(v{})", left), true);
      break;
    case 2: {
      // Another value of the same shape, or a row of the same width to broadcast.
      std::vector<std::size_t> partners;
      for (std::size_t index = 0; index < values.size(); ++index) {
        const std::vector<std::uint32_t> shape = shape_of(values[index]);
        if (index != left && shape.back() == left_shape.back() &&
            (shape.front() == left_shape.front() || shape.front() == 1))
          partners.push_back(index);
      }
      if (partners.empty()) {
        add_value(*drawn.graph.gelu(reads(left)), fmt::format("gelu(v{})", left), true);
        break;
      }
      const std::size_t right = partners[rng.range<std::size_t>(0, partners.size())];
      add_value(*drawn.graph.add(reads(left), reads(right)), fmt::format("v{} + v{}", left, right),
                true);
      break;
    }
    default: {
      std::vector<std::size_t> partners;
      for (std::size_t index = 0; index < values.size(); ++index) {
        if (shape_of(values[index]).front() == left_shape.back())
          partners.push_back(index);
      }
      std::size_t right = 0;
      if (partners.empty() || rng.range(0, 3) == 0) {
        const std::vector<std::uint32_t> shape{left_shape.back(), columns()};
        add_value(*drawn.graph.parameter(fmt::format("p{}", new_parameters), shape),
                  fmt::format("p{} {}", new_parameters, shape), false);
        ++new_parameters;
        right = values.size() - 1;
      } else {
        right = partners[rng.range<std::size_t>(0, partners.size())];
      }
      add_value(*drawn.graph.gemm(reads(left), reads(right)), fmt::format("v{} · v{}", left, right),
                true);
      break;
    }
    }
  }
  std::vector<graph::ValueId> outputs;
  for (std::size_t index = 0; index < values.size(); ++index) {
    if (results[index] && !read[index])
      outputs.push_back(values[index]);
  }
  (void)drawn.graph.set_outputs(outputs);
  drawn.config = testing::automatic_f16(drawn.graph, tiles, beam);
  std::string story;
  for (std::size_t index = 0; index < steps.size(); ++index)
    story += fmt::format("v{} = {}; ", index, steps[index]);
  drawn.story = fmt::format("{}on {} tiles, beam {}", story, tiles, beam);
  return drawn;
}

// Kernels the build plan does not provide for a run are refused when the kernels are planned:
// additions and casts have no compilation unit, and a GELU runs over an even count of elements.
// Tile lowering and placement have passed by then.
bool refused_for_want_of_a_kernel(const tests::RoadError& error) {
  if (error.stage != tests::RoadStage::KernelBuildPlan)
    return false;
  const auto* kernel_error = std::get_if<kernel::KernelAbiError>(&error.error);
  if (kernel_error == nullptr)
    return false;
  if (const auto* unavailable = std::get_if<kernel::kernel_abi_error::Unavailable>(kernel_error))
    return std::holds_alternative<mid::tile_kernel_spec::Add>(unavailable->kernel) ||
           std::holds_alternative<mid::tile_kernel_spec::Cast>(unavailable->kernel);
  const auto* count = std::get_if<kernel::kernel_abi_error::UnsupportedElementCount>(kernel_error);
  return count != nullptr &&
         std::string_view(count->symbol).find("gelu") != std::string_view::npos &&
         count->divisor == 2 && count->count % 2 == 1;
}

// Checks that every carried binding of every repeat run keeps its four shards on one tile, with
// one extent list and one address, and counts the bindings.
int carried_bindings_in_place(const tests::RoadProducts& placed) {
  const low::LowProgram& program = placed.low;
  int bindings = 0;
  for (const low::RepeatRun& run : program.repeat_runs) {
    for (const low::RepeatCarried& binding : run.carried) {
      ++bindings;
      const low::LowShard& argument = program.shards.at(binding.argument.index());
      for (const low::LowShardId shard : {binding.initial, binding.yielded, binding.result}) {
        EXPECT_EQ(program.shards.at(shard.index()).tile, argument.tile)
            << tavix_platform::render(binding);
        EXPECT_EQ(program.shards.at(shard.index()).extents, argument.extents)
            << tavix_platform::render(binding);
        EXPECT_EQ(placed.placement.shard_addresses.at(shard),
                  placed.placement.shard_addresses.at(binding.argument))
            << tavix_platform::render(binding);
      }
    }
  }
  return bindings;
}

// x + p0 loads the tiles with p0's rows, so the carried parameter c is rotated away from its
// owner tiles, and the body's argument and the repeat's result with it. The yield, c plus the
// iteration's value, is a value of the body's own: it once stayed on its owner tiles, and the
// binding that lets it overwrite the argument named shards on two tiles, which placement
// refused. Without p0, c is the first parameter and stays on its owner tiles.
TEST(ParameterRoads, ARepeatYieldLiesWithTheRotatedParameterItCarries) {
  for (const bool with_sum : {true, false}) {
    SCOPED_TRACE(with_sum ? "outputs x + p0 and the repeat's result" : "output the result only");
    graph::ComputeGraph graph;
    const graph::ValueId input = *graph.host_input("x", {16, 8});
    const graph::ValueId sum = *graph.add(input, *graph.parameter("p0", {16, 8}));
    const graph::ValueId carried = *graph.parameter("c", {8, 8});
    const graph::ValueSequenceId sequence =
        *graph.value_sequence("seq", {*graph.parameter("s0", {8, 8})});
    const auto results =
        graph.repeat(1, {carried}, {}, {sequence},
                     [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                         -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
                       return std::vector{*body.add(arguments.carried[0], arguments.iterated[0])};
                     });
    ASSERT_TRUE(results.has_value());
    std::vector<graph::ValueId> outputs{results->at(0)};
    if (with_sum)
      outputs.insert(outputs.begin(), sum);
    ASSERT_TRUE(graph.set_outputs(outputs).has_value());
    const mid::PipelineConfig config = testing::automatic_f16(graph, 3, 1);

    const auto placed =
        tests::take_the_road(graph, config, {.last_stage = tests::RoadStage::Place});
    ASSERT_TRUE(placed.has_value()) << tests::describe(placed.error());
    const low::LowProgram& program = placed->low;
    const auto parameter = std::find_if(program.inputs.begin(), program.inputs.end(),
                                        [](const low::LowInput& low) { return low.name == "c"; });
    ASSERT_NE(parameter, program.inputs.end());
    bool rotated = false;
    for (std::size_t piece = 0; piece < parameter->shards.size(); ++piece)
      rotated = rotated || program.shards.at(parameter->shards[piece].index()).tile != piece;
    EXPECT_TRUE(rotated) << "the fixture no longer rotates the carried parameter";

    EXPECT_EQ(carried_bindings_in_place(*placed), 3);

    // The rest of the road, as far as the kernels it has.
    const auto road = tests::take_the_road(graph, config);
    if (!road) {
      EXPECT_TRUE(refused_for_want_of_a_kernel(road.error())) << tests::describe(road.error());
    }
  }
}

// The body's sum is F16 and the carried v5 is F32, so the body ends with a cast whose result is
// the yield. v5 is rotated away from its owner tiles; the yield follows it, and the sum it casts,
// a value of the body's own, stays on its owner tiles. The cast, planned to run where its input
// lies, once found no input on the yield's tiles; it now fetches it from where it lies.
TEST(ParameterRoads, ARepeatYieldCastFromAnotherTileFollowsTheRotatedParameter) {
  graph::ComputeGraph graph;
  const graph::ValueId input = *graph.host_input("x", {64, 96});
  const graph::ValueId v0 = *graph.parameter("v0", {96, 96});
  const graph::ValueId v1 = *graph.parameter("v1", {96, 96});
  const graph::ValueId v2 = *graph.parameter("v2", {96, 96});
  const graph::ValueSequenceId sequence = *graph.value_sequence("v3", {v0, v1, v2});
  const graph::ValueId invariant = *graph.parameter("v4", {64, 96});
  const graph::ValueId carried = *graph.parameter("v5", {64, 96});
  const auto results = graph.repeat(
      3, {carried}, {invariant}, {sequence},
      [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
          -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
        return std::vector{*body.add(*body.gemm(arguments.carried[0], arguments.iterated[0]),
                                     arguments.invariants[0])};
      });
  ASSERT_TRUE(results.has_value());
  ASSERT_TRUE(graph.set_outputs({results->at(0), v0}).has_value());
  const mid::Precision f8 = mid::precision::F8E4M3{};
  const mid::Precision f16 = mid::precision::F16{};
  const mid::Precision f32 = mid::precision::F32{};
  mid::PipelineConfig config =
      mid::PipelineConfig::create(9)
          .with_planning_beam_width(6)
          .with_automatic_input(input, f8)
          .with_automatic_input(v0, f32)
          .with_automatic_input(v1, f16)
          .with_automatic_input(v2, f32)
          .with_automatic_input(invariant, f16)
          .with_input(carried, mid::TensorFormat{f32, mid::Layout::row_sharded(9)});
  config.conversion_streaming = mid::ConversionStreamingPolicy::Always;

  const auto placed = tests::take_the_road(graph, config, {.last_stage = tests::RoadStage::Place});
  ASSERT_TRUE(placed.has_value()) << tests::describe(placed.error());
  const low::LowProgram& program = placed->low;
  const auto parameter = std::find_if(program.inputs.begin(), program.inputs.end(),
                                      [](const low::LowInput& low) { return low.name == "v5"; });
  ASSERT_NE(parameter, program.inputs.end());
  bool rotated = false;
  for (std::size_t piece = 0; piece < parameter->shards.size(); ++piece)
    rotated = rotated || program.shards.at(parameter->shards[piece].index()).tile != piece;
  EXPECT_TRUE(rotated) << "the fixture no longer rotates the carried parameter";
  EXPECT_EQ(carried_bindings_in_place(*placed), 9);

  const auto road = tests::take_the_road(graph, config);
  if (!road) {
    EXPECT_TRUE(refused_for_want_of_a_kernel(road.error())) << tests::describe(road.error());
  }
}

// A repeat over values of one shape [n, m], behind a sum x + p0 now and then that loads the tiles
// first: one or two carried values, an invariant [m, m] and a sequence of values to iterate over,
// each a parameter two times in three, else a host input. A body yields its argument itself, or
// it plus the iteration's value, times the invariant, or plus that product.
DrawnRoad draw_repeat_road(CaseRng& rng) {
  const auto tiles = rng.range_inclusive<std::uint16_t>(1, 6);
  const std::uint64_t beam =
      rng.range(0, 3) == 0 ? mid::DEFAULT_PLANNING_BEAM_WIDTH : rng.range_inclusive(1, 4);
  const auto rows = rng.range_inclusive<std::uint32_t>(1, 12);
  const auto columns = rng.range_inclusive<std::uint32_t>(1, 12);
  const auto count = rng.range_inclusive<std::uint32_t>(1, 3);
  DrawnRoad drawn;
  graph::ComputeGraph& graph = drawn.graph;
  std::string story;
  const auto operand = [&](const std::string& name, std::vector<std::uint32_t> shape) {
    const bool parameter = rng.range(0, 3) != 0;
    story += fmt::format("{} {}{}; ", name, parameter ? "parameter" : "input", shape);
    return parameter ? *graph.parameter(name, shape) : *graph.host_input(name, shape);
  };

  std::vector<graph::ValueId> outputs;
  const std::vector<std::uint32_t> loaded{rng.range_inclusive<std::uint32_t>(1, 24), columns};
  const graph::ValueId input = *graph.host_input("x", loaded);
  if (rng.fair_bool()) {
    outputs.push_back(*graph.add(input, *graph.parameter("p0", loaded)));
    story += fmt::format("x + p0 of {}; ", loaded);
  }
  std::vector<graph::ValueId> carried;
  for (int index = 0, values = rng.range_inclusive<int>(1, 2); index < values; ++index)
    carried.push_back(operand(fmt::format("c{}", index), {rows, columns}));
  std::vector<graph::ValueId> invariants;
  if (rng.fair_bool())
    invariants.push_back(operand("w", {columns, columns}));
  std::vector<graph::ValueSequenceId> iterated;
  if (rng.fair_bool()) {
    std::vector<graph::ValueId> sequence;
    for (std::uint32_t index = 0; index < count; ++index)
      sequence.push_back(operand(fmt::format("s{}", index), {rows, columns}));
    iterated.push_back(*graph.value_sequence("seq", sequence));
  }
  std::vector<int> bodies;
  for (std::size_t index = 0; index < carried.size(); ++index) {
    int body = rng.range_inclusive<int>(0, 3);
    // Without the operand a body needs, the argument is yielded itself.
    if ((body == 1 && iterated.empty()) || (body >= 2 && invariants.empty()))
      body = 0;
    bodies.push_back(body);
  }
  const auto results =
      graph.repeat(count, carried, invariants, iterated,
                   [&](graph::RegionBuilder& region, const graph::RepeatArguments& arguments)
                       -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
                     std::vector<graph::ValueId> yields;
                     for (std::size_t index = 0; index < bodies.size(); ++index) {
                       const graph::ValueId argument = arguments.carried[index];
                       switch (bodies[index]) {
                       case 1:
                         yields.push_back(*region.add(argument, arguments.iterated[0]));
                         break;
                       case 2:
                         yields.push_back(*region.gemm(argument, arguments.invariants[0]));
                         break;
                       case 3:
                         yields.push_back(*region.add(
                             argument, *region.gemm(argument, arguments.invariants[0])));
                         break;
                       default:
                         yields.push_back(argument);
                         break;
                       }
                     }
                     return yields;
                   });
  EXPECT_TRUE(results.has_value());
  outputs.insert(outputs.end(), results->begin(), results->end());
  EXPECT_TRUE(graph.set_outputs(outputs).has_value());
  drawn.config = testing::automatic_f16(graph, tiles, beam);
  drawn.story = fmt::format("{}repeat {} times, bodies {}; on {} tiles, beam {}", story, count,
                            bodies, tiles, beam);
  return drawn;
}

struct RoadTally {
  int finished = 0;
  int placed = 0;
};

// Takes 200 drawn roads, of which only the planner or the kernel library may refuse one.
template <typename Draw> RoadTally take_drawn_roads(std::uint64_t seed, const Draw& draw) {
  CaseRng rng(seed);
  RoadTally tally;
  for (int iteration = 0; iteration < 200; ++iteration) {
    const DrawnRoad drawn = draw(rng);
    SCOPED_TRACE(fmt::format("iteration {}: {}", iteration, drawn.story));
    const auto road = tests::take_the_road(drawn.graph, drawn.config);
    if (road) {
      ++tally.finished;
      ++tally.placed;
      continue;
    }
    if (road.error().stage > tests::RoadStage::Place)
      ++tally.placed;
    if (road.error().stage == tests::RoadStage::MidLower ||
        refused_for_want_of_a_kernel(road.error()))
      continue;
    ADD_FAILURE() << "a stage after the planner refused its plan: "
                  << tests::describe(road.error());
  }
  return tally;
}

TEST(ParameterRoads, RandomRepeatsOfParametersPassPlacement) {
  const RoadTally tally = take_drawn_roads(0x7265706561747321, draw_repeat_road);
  // Guards against a generator whose graphs the planner mostly refuses, or that no longer
  // reaches the kernel-free roads.
  EXPECT_GT(tally.placed, 190);
  EXPECT_GT(tally.finished, 30);
}

TEST(ParameterRoads, RandomGraphsOfParametersAndAutomaticInputsFinishTheRoad) {
  const RoadTally tally = take_drawn_roads(0x706172616D726473, draw_road);
  // Guards against a generator whose graphs the planner or the kernels mostly refuse.
  EXPECT_GT(tally.placed, 170);
  EXPECT_GT(tally.finished, 120);
}

} // namespace
} // namespace tavix_codegen::tile
