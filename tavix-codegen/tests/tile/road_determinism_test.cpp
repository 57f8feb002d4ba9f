// The whole road gives the same products whatever the pool's thread count: small blocks (a GELU
// feed-forward, an attention block, a repeat) on 2 to 16 tiles, taken with one thread and with
// eight, compared product by product through the road's digest.
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/parallel_map.hpp"
#include "tile/cases/road.hpp"
#include "tile/road_graphs.hpp"

namespace tavix_codegen::tile {
namespace {

// The three block shapes under test. determinism_graph switches on this, and determinism_case_name
// indexes its NAMES array by the enumerator's integer value, so the order here must match that
// array.
enum class DeterminismBlock { FeedForward, Attention, Repeat };

// One test parameter. tiles sets the tile count in the pipeline config; tokens and model size the
// input and weights of whichever block is built.
struct DeterminismCase {
  DeterminismBlock block;
  std::uint16_t tiles;
  std::uint32_t tokens;
  std::uint32_t model;
};

// GoogleTest calls this to print a parameter in failure output. The block is not printed because
// the generated test name already carries it.
void PrintTo(const DeterminismCase& each, std::ostream* out) {
  *out << each.tiles << " tiles, " << each.tokens << " tokens, model " << each.model;
}

// input -> matrix product -> GELU -> matrix product.
graph::ComputeGraph determinism_feed_forward(const DeterminismCase& each) {
  graph::ComputeGraph graph;
  // For tokens 64 and model 128, the input is 64x128, up widens to 128x256, hidden is 64x256, and
  // down brings the output back to 64x128. Each builder result is dereferenced directly, so any
  // failing call would be undefined rather than reported.
  const graph::ValueId input = *graph.host_input("input", {each.tokens, each.model});
  const graph::ValueId up = *graph.parameter("up", {each.model, 2 * each.model});
  const graph::ValueId down = *graph.parameter("down", {2 * each.model, each.model});
  const graph::ValueId hidden = *graph.gelu(*graph.gemm(input, up));
  EXPECT_TRUE(graph.set_outputs({*graph.gemm(hidden, down)}).has_value());
  return graph;
}

// The feed-forward, then query, key and value projections, two-head splits and attention.
graph::ComputeGraph determinism_attention(const DeterminismCase& each) {
  graph::ComputeGraph graph;
  // Unlike the feed-forward, the input here has a leading dimension of one.
  const graph::ValueId input = *graph.host_input("input", {1, each.tokens, each.model});
  const graph::ValueId up = *graph.parameter("up", {each.model, 2 * each.model});
  const graph::ValueId down = *graph.parameter("down", {2 * each.model, each.model});
  const graph::ValueId mixed = *graph.gemm(*graph.gelu(*graph.gemm(input, up)), down);
  std::vector<graph::ValueId> heads;
  // The loop runs query, key, value in that order, which fixes heads[0], heads[1] and heads[2] as
  // the three arguments to flash_attention.
  for (const char* name : {"query", "key", "value"}) {
    const graph::ValueId weights = *graph.parameter(name, {each.model, each.model});
    heads.push_back(*graph.split_heads(*graph.gemm(mixed, weights), 2));
  }
  EXPECT_TRUE(
      graph.set_outputs({*graph.flash_attention(heads[0], heads[1], heads[2])}).has_value());
  return graph;
}

// Three matrix products by a sequence of weights, carried through a repeat.
graph::ComputeGraph determinism_repeat(const DeterminismCase& each) {
  graph::ComputeGraph graph;
  const graph::ValueId carried = *graph.host_input("carried", {each.tokens, each.model});
  std::vector<graph::ValueId> weights;
  // Three model x model weights named weight.0, weight.1 and weight.2, gathered into one value
  // sequence below.
  for (int index = 0; index < 3; ++index)
    weights.push_back(*graph.parameter(fmt::format("weight.{}", index), {each.model, each.model}));
  const graph::ValueSequenceId sequence = *graph.value_sequence("weights", weights);
  // The repeat runs 3 iterations over the one carried value with the weight sequence, using the
  // helper body carried_times_iterated. Only the first result becomes the graph output.
  const auto results = graph.repeat(3, {carried}, {}, {sequence}, testing::carried_times_iterated);
  EXPECT_TRUE(results.has_value());
  EXPECT_TRUE(graph.set_outputs({results->at(0)}).has_value());
  return graph;
}

graph::ComputeGraph determinism_graph(const DeterminismCase& each) {
  switch (each.block) {
  case DeterminismBlock::FeedForward:
    return determinism_feed_forward(each);
  case DeterminismBlock::Attention:
    return determinism_attention(each);
  case DeterminismBlock::Repeat:
    return determinism_repeat(each);
  }
  // Reached only if block holds a value outside the three enumerators; it yields an empty graph.
  return {};
}

mid::PipelineConfig determinism_config(const graph::ComputeGraph& graph, std::uint16_t tiles) {
  mid::PipelineConfig config = mid::PipelineConfig::create(tiles);
  // Every graph input gets automatic F16 precision. The config is moved through each call and
  // reassigned, so inputs accumulate one by one.
  for (const graph::GraphInput& input : graph.inputs())
    config = std::move(config).with_automatic_input(input.value, mid::precision::F16{});
  return config;
}

// The road with the pool limited to `threads`, one filler tile beyond the scheduled ones.
[[nodiscard]] std::expected<tests::RoadProducts, tests::RoadError>
determinism_road(const graph::ComputeGraph& graph, const mid::PipelineConfig& config,
                 std::size_t threads) {
  // Filled inside the lambda, which captures it by reference, and read after with_pool_threads
  // returns, so the lambda must have run by then.
  std::expected<tests::RoadProducts, tests::RoadError> road;
  tavix_platform::with_pool_threads(threads, [&] {
    // One execution tile more than the scheduled count: 2 tiles run on 3, 16 on 17. The test
    // checks this through the emitted program count.
    road = tests::take_the_road(
        graph, config, {.execution_tiles = static_cast<std::uint16_t>(config.tile_count + 1)});
  });
  return road;
}

std::string determinism_case_name(const ::testing::TestParamInfo<DeterminismCase>& info) {
  // Indexed by the enumerator value; for Attention with 8 tiles the name is attention_8_tiles.
  constexpr const char* NAMES[] = {"feed_forward", "attention", "repeat"};
  return fmt::format("{}_{}_tiles", NAMES[static_cast<int>(info.param.block)], info.param.tiles);
}

class RoadDeterminism : public ::testing::TestWithParam<DeterminismCase> {};

TEST_P(RoadDeterminism, OneThreadAndEightGiveTheSameProducts) {
  const DeterminismCase each = GetParam();
  const graph::ComputeGraph graph = determinism_graph(each);
  const mid::PipelineConfig config = determinism_config(graph, each.tiles);

  // Both runs must succeed before any comparison; ASSERT_TRUE stops the test on the first failure
  // and prints the road error.
  const auto alone = determinism_road(graph, config, 1);
  ASSERT_TRUE(alone.has_value()) << tests::describe(alone.error());
  const auto pooled = determinism_road(graph, config, 8);
  ASSERT_TRUE(pooled.has_value()) << tests::describe(pooled.error());
  // Guards against a road that leaves the per-tile stages little to compare.
  EXPECT_FALSE(alone->exchanges.phases.empty());
  // One emitted program per execution tile, the scheduled ones plus the filler.
  EXPECT_EQ(alone->emitted.size(), each.tiles + 1u);

  // An empty result means the digests agree; otherwise it holds the name of the first product that
  // differs.
  const auto difference = tests::first_difference(tests::digest(*alone), tests::digest(*pooled));
  // GoogleTest streams this message only when the expectation fails, that is, only when difference
  // holds a value to dereference.
  EXPECT_FALSE(difference.has_value()) << "differs: " << *difference;
}

// Five cases whose block and tile count together keep every generated name distinct, for example
// feed_forward_2_tiles and feed_forward_16_tiles.
INSTANTIATE_TEST_SUITE_P(
    SmallBlocks, RoadDeterminism,
    ::testing::Values(DeterminismCase{DeterminismBlock::FeedForward, 2, 64, 128},
                      DeterminismCase{DeterminismBlock::FeedForward, 16, 256, 128},
                      DeterminismCase{DeterminismBlock::Attention, 4, 128, 128},
                      DeterminismCase{DeterminismBlock::Attention, 8, 128, 128},
                      DeterminismCase{DeterminismBlock::Repeat, 4, 64, 64}),
    determinism_case_name);

// The comparison above is only as good as the digest: a change anywhere in a product, down to one
// byte of one tile's code, must name that product.
TEST(RoadDeterminismDigest, NamesTheFirstProductThatDiffers) {
  // The smallest case, 2 scheduled tiles, so the road emits 3 programs.
  const DeterminismCase each{DeterminismBlock::FeedForward, 2, 64, 128};
  const graph::ComputeGraph graph = determinism_graph(each);
  const auto road = determinism_road(graph, determinism_config(graph, each.tiles), 8);
  ASSERT_TRUE(road.has_value()) << tests::describe(road.error());
  const tests::RoadDigest original = tests::digest(*road);
  // Digesting the same products twice must give equal digests, or every check below would be
  // meaningless.
  EXPECT_EQ(original, tests::digest(*road));

  // Each change is applied to a copy, so original stays the reference for every check. "nothing"
  // stands in for no detected difference, so an undetected change fails the expectation.
  const auto changed = [&](auto change) {
    tests::RoadProducts copy = *road;
    change(copy);
    return tests::first_difference(original, tests::digest(copy)).value_or("nothing");
  };
  EXPECT_EQ(changed([](tests::RoadProducts& p) { p.mid.estimated_cycles += 1; }),
            "mid-level program");
  EXPECT_EQ(changed([](tests::RoadProducts& p) { p.low.shards.pop_back(); }), "low-level program");
  EXPECT_EQ(
      changed([](tests::RoadProducts& p) { p.placement.shard_addresses.begin()->second += 8; }),
      "placement");
  EXPECT_EQ(
      changed([](tests::RoadProducts& p) { p.kernels.compilations.back().flags.push_back(""); }),
      "kernel build plan");
  // Shifts the first activity of the first non-empty list in the last phase. If every list were
  // empty, nothing would change and the result would be "nothing".
  EXPECT_EQ(changed([](tests::RoadProducts& p) {
              for (auto& activities : p.exchanges.phases.back().activities)
                if (!activities.empty()) {
                  activities.front().start_cycle += 1;
                  return;
                }
            }),
            "lowered exchanges");
  EXPECT_EQ(changed([](tests::RoadProducts& p) { p.exchange_code_end += 8; }),
            "exchange-code region end");
  // Indexes the second tile program, which needs at least two.
  EXPECT_EQ(changed([](tests::RoadProducts& p) { p.tile_programs[1].steps.pop_back(); }),
            "tile program of tile 1");
  // Flips one bit in the third of the three emitted programs.
  EXPECT_EQ(changed([](tests::RoadProducts& p) { p.emitted[2].bytes[3] ^= 1; }),
            "emitted program of tile 2");
  // Dropping one program leaves 2 of 3. The digest reports the count mismatch rather than a
  // per-tile program.
  EXPECT_EQ(changed([](tests::RoadProducts& p) { p.emitted.pop_back(); }),
            "emitted program count (3 against 2)");
}

} // namespace
} // namespace tavix_codegen::tile
