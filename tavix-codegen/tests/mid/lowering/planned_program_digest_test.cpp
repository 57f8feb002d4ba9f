// The programs and events the planner produced on a set of transformer blocks, pinned as digests:
// how a beam branch holds its state, and how the search spreads over threads, may change, but
// what it plans and tells may not, at any beam width or thread count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support.hpp"
#include "mid/cases/mid_case_support.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/parallel_map.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {
namespace {

using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::Event;
using tavix_platform::log::Level;
using tavix_platform::log::ScopedSubscriber;
using testing::F16;

struct BlockShape {
  std::uint32_t tokens;
  std::uint32_t model;
  std::uint32_t heads;
};

// Projections, head splits, attention, a per-head output projection, residual additions and a
// GELU feed-forward: the planning benchmark's block.
graph::ComputeGraph full_block(const BlockShape& shape) {
  graph::ComputeGraph block;
  const graph::ValueId input =
      tests::required(block.host_input("input", {1, shape.tokens, shape.model}));
  std::vector<graph::ValueId> heads;
  for (const char* name : {"query", "key", "value"}) {
    const graph::ValueId weights =
        tests::required(block.parameter(name, {shape.model, shape.model}));
    heads.push_back(tests::required(
        block.split_heads(tests::required(block.gemm(input, weights)), shape.heads)));
  }
  const graph::ValueId attended =
      tests::required(block.flash_attention(heads[0], heads[1], heads[2]));
  const graph::ValueId output_weights =
      tests::required(block.parameter("output", {1, shape.model / shape.heads, shape.model}));
  const graph::ValueId projected = tests::required(block.gemm(attended, output_weights));
  const graph::ValueId residual = tests::required(block.add(projected, input));
  const graph::ValueId up = tests::required(block.parameter("up", {shape.model, 4 * shape.model}));
  const graph::ValueId down =
      tests::required(block.parameter("down", {4 * shape.model, shape.model}));
  const graph::ValueId hidden =
      tests::required(block.gelu(tests::required(block.gemm(residual, up))));
  const graph::ValueId output =
      tests::required(block.add(tests::required(block.gemm(hidden, down)), residual));
  tests::required(block.set_outputs({output}));
  return block;
}

// The whole-road benchmark's block: the feed-forward feeds the projections, head splits and
// attention, whose output is the block's.
graph::ComputeGraph road_block(const BlockShape& shape) {
  graph::ComputeGraph block;
  const graph::ValueId input =
      tests::required(block.host_input("input", {1, shape.tokens, shape.model}));
  const graph::ValueId up = tests::required(block.parameter("up", {shape.model, 4 * shape.model}));
  const graph::ValueId down =
      tests::required(block.parameter("down", {4 * shape.model, shape.model}));
  const graph::ValueId hidden = tests::required(block.gelu(tests::required(block.gemm(input, up))));
  const graph::ValueId mixed = tests::required(block.gemm(hidden, down));
  std::vector<graph::ValueId> heads;
  for (const char* name : {"query", "key", "value"}) {
    const graph::ValueId weights =
        tests::required(block.parameter(name, {shape.model, shape.model}));
    heads.push_back(tests::required(
        block.split_heads(tests::required(block.gemm(mixed, weights)), shape.heads)));
  }
  tests::required(
      block.set_outputs({tests::required(block.flash_attention(heads[0], heads[1], heads[2]))}));
  return block;
}

// A residual stream carried through three layers, each with its own weights from a sequence: a
// repeat whose body the search plans once per branch, and whose outer values it regroups.
graph::ComputeGraph repeated_block(const BlockShape& shape) {
  graph::ComputeGraph block;
  const graph::ValueId input =
      tests::required(block.host_input("input", {1, shape.tokens, shape.model}));
  const graph::ValueId scale =
      tests::required(block.parameter("scale", {shape.model, shape.model}));
  std::vector<graph::ValueId> weights;
  for (const char* name : {"w0", "w1", "w2"})
    weights.push_back(tests::required(block.parameter(name, {shape.model, shape.model})));
  const graph::ValueSequenceId layers = tests::required(block.value_sequence("layers", weights));
  const graph::ValueId scaled = tests::required(block.gemm(input, scale));
  const auto results = tests::required(
      block.repeat(3, {scaled}, {scale}, {layers},
                   [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                       -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
                     auto product = body.gemm(arguments.carried[0], arguments.iterated[0]);
                     if (!product)
                       return std::unexpected(product.error());
                     auto mixed = body.gemm(*product, arguments.invariants[0]);
                     if (!mixed)
                       return std::unexpected(mixed.error());
                     auto sum = body.add(*mixed, arguments.carried[0]);
                     if (!sum)
                       return std::unexpected(sum.error());
                     return std::vector{*sum};
                   }));
  tests::required(block.set_outputs({results[0]}));
  return block;
}

// Every input automatic in F16, as the benchmarks configure the block; `without_f32_products`
// leaves out the matrix products that multiply in F32, as the whole-road benchmark does.
PipelineConfig configuration(const graph::ComputeGraph& block, std::uint16_t tiles,
                             std::uint64_t width, bool without_f32_products) {
  PipelineConfig config = PipelineConfig::create(tiles).with_planning_beam_width(width);
  for (const graph::GraphInput& input : block.inputs())
    config = std::move(config).with_automatic_input(input.value, F16);
  if (!without_f32_products)
    return config;
  std::erase_if(config.operator_candidates, [](const OperatorCandidate& candidate) {
    const auto* gemm = std::get_if<mid_operator::Gemm>(&candidate.operator_);
    return gemm != nullptr && std::holds_alternative<precision::F32>(gemm->multiply);
  });
  return config;
}

// FNV-1a: stable across platforms and standard libraries, unlike std::hash.
std::uint64_t digest(std::string_view text) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (const char character : text) {
    hash ^= static_cast<unsigned char>(character);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

std::string line_of(const Event& event) {
  std::string line = event.message;
  for (const auto& field : event.fields)
    line += " " + field.name + "=" + field.value;
  return line + "\n";
}

// Every event in order, except the costed-plan events of the pool's threads, which may come in
// any order and so are taken sorted.
std::string events_text(const CapturingSubscriber& capture) {
  std::string ordered;
  std::vector<std::string> costed;
  for (const Event& event : capture.events()) {
    if (event.message == "costed operator plan")
      costed.push_back(line_of(event));
    else
      ordered += line_of(event);
  }
  std::sort(costed.begin(), costed.end());
  for (const std::string& line : costed)
    ordered += line;
  return ordered;
}

struct DigestCase {
  const char* name;
  std::function<graph::ComputeGraph(const BlockShape&)> build;
  BlockShape shape;
  std::uint16_t tiles;
  bool without_f32_products;
  std::uint64_t width;
  // Trace adds every priced and every rejected variant, and takes a good deal longer.
  Level events_from;
  // Of the program's rendering, or of its error's, and of every event the lowering logged.
  std::uint64_t program;
  std::uint64_t events;
};

const std::vector<DigestCase> DIGEST_CASES = {
    {"full_64x128x2",
     full_block,
     {64, 128, 2},
     4,
     false,
     16,
     Level::Debug,
     0xc1908cfca838aee5,
     0xce7e22cfb49e1839},
    {"full_64x128x2",
     full_block,
     {64, 128, 2},
     4,
     false,
     64,
     Level::Debug,
     0xc1908cfca838aee5,
     0x3a92100a94c3fb51},
    {"road_64x128x2",
     road_block,
     {64, 128, 2},
     8,
     true,
     16,
     Level::Debug,
     0x62fdda38ef27d0d0,
     0xf4037a9b31e2ec05},
    {"road_64x128x2",
     road_block,
     {64, 128, 2},
     8,
     true,
     64,
     Level::Debug,
     0x62fdda38ef27d0d0,
     0x3718aced4da47de9},
    {"road_64x128x2",
     road_block,
     {64, 128, 2},
     16,
     true,
     16,
     Level::Trace,
     0x7ed6ef43054d594b,
     0x66892cf4922e25d7},
    {"repeated_64x64",
     repeated_block,
     {64, 64, 1},
     2,
     false,
     16,
     Level::Trace,
     0xd7f29c1e68c71017,
     0xfc63ef6299f706eb},
    {"repeated_64x64",
     repeated_block,
     {64, 64, 1},
     2,
     false,
     64,
     Level::Debug,
     0xd7f29c1e68c71017,
     0xefe0645103a52490},
};

void PrintTo(const DigestCase& tested, std::ostream* out) {
  *out << tested.name << " on " << tested.tiles << " tiles, width " << tested.width;
}

std::string digest_case_name(const ::testing::TestParamInfo<DigestCase>& info) {
  return fmt::format("{}_on_{}_tiles_width_{}", info.param.name, info.param.tiles,
                     info.param.width);
}

void expect_recorded_digests(const DigestCase& tested, std::size_t threads) {
  const graph::ComputeGraph block = tested.build(tested.shape);
  const PipelineConfig config =
      configuration(block, tested.tiles, tested.width, tested.without_f32_products);
  CapturingSubscriber capture(tested.events_from);
  std::string program;
  {
    const ScopedSubscriber guard(capture);
    tavix_platform::with_pool_threads(threads, [&] {
      const auto lowered = lower(block, config, cost::Tavix21CostModel{});
      program = lowered ? tavix_platform::render(*lowered)
                        : "error " + tavix_platform::render(lowered.error());
    });
  }
  const std::uint64_t program_digest = digest(program);
  const std::uint64_t events_digest = digest(events_text(capture));
  EXPECT_EQ(program_digest, tested.program)
      << threads << " threads: program digest 0x" << std::hex << program_digest;
  EXPECT_EQ(events_digest, tested.events)
      << threads << " threads: event digest 0x" << std::hex << events_digest;
}

// Each block and width is an entry of its own, so that a parallel test run spreads them.
class PlannedProgramDigests : public ::testing::TestWithParam<DigestCase> {};

TEST_P(PlannedProgramDigests, AreTheRecordedOnes) {
  expect_recorded_digests(GetParam(), 1);
}

// The same digests with the search's branches spread over a pool. The sanitized build leaves
// this entry out: it runs the same code as the one-thread entry, and the sanitizers see nothing
// in a thread count that they did not see there (the whole-road determinism test still runs the
// road on eight threads under them).
TEST_P(PlannedProgramDigests, AreTheRecordedOnesOnEightThreads) {
  expect_recorded_digests(GetParam(), 8);
}

INSTANTIATE_TEST_SUITE_P(, PlannedProgramDigests, ::testing::ValuesIn(DIGEST_CASES),
                         digest_case_name);

} // namespace
} // namespace tavix_codegen::mid
