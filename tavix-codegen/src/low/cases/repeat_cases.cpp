// Scenario cases of repeat regions lowered to tiles: every tile receives the loop as one counted
// run, not unrolled, reading its iterated parameters at a fixed stride and updating the carried
// value in the storage of its initial value, even when the body's result is a fresh value.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "low/cases/low_case_support.hpp"
#include "low/cases/low_cases.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low::tests {

// The tile count is a power of two from 1 to 8, and the width is a multiple of it, so the rows
// split evenly. The loop runs one to eight times and gets one parameter per iteration.
TAVIX_CASE(randomized_repeats_remain_structured_per_tile) {
  tavix_platform::CaseRng rng(0x7265706C);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const auto tile_count = static_cast<std::uint16_t>(1u << rng.range_inclusive(0, 3));
    const auto repeat_count = rng.range_inclusive<std::uint32_t>(1, 8);
    const std::uint32_t width = tile_count * rng.range_inclusive<std::uint32_t>(1, 8);

    graph::ComputeGraph graph;
    const graph::ValueId carried = required(graph.host_input("carried", {width, 16}));
    std::vector<graph::ValueId> parameters;
    for (std::uint32_t index = 0; index < repeat_count; ++index)
      parameters.push_back(
          required(graph.parameter(fmt::format("parameter.{}", index), {width, 16})));
    // Bundling the per-iteration parameters into a value sequence lets the repeat hand iteration i
    // the i-th parameter as its iterated argument.
    const graph::ValueSequenceId sequence =
        required(graph.value_sequence("parameters", parameters));
    const std::vector<graph::ValueId> results = required(
        graph.repeat(repeat_count, {carried}, {}, {sequence},
                     [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                         -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
                       // `TAVIX_TRY` returns a graph error out of the body lambda, and
                       // `graph.repeat` then reports it to `required`.
                       const graph::ValueId sum =
                           TAVIX_TRY(body.add(arguments.carried.at(0), arguments.iterated.at(0)));
                       return std::vector<graph::ValueId>{sum};
                     }));
    required(graph.set_outputs({results.at(0)}));

    mid::PipelineConfig config =
        mid::PipelineConfig::create(tile_count).with_input(carried, format(tile_count));
    // Every parameter gets the same row-sharded format as the carried value, so each iteration
    // adds shards that line up row for row.
    for (const graph::ValueId parameter : parameters)
      config.inputs[parameter] = format(tile_count);
    const mid::MidGraph planned = required(mid::lower(graph, config, cost::Tavix21CostModel{}));
    const LowProgram program = required(lower_to_tiles(planned, config));

    // Looks up a shard's definition by its index into `program.shards`.
    const auto definition_of = [&](LowShardId shard) -> const ShardDefinition& {
      return program.shards.at(shard.index()).definition;
    };
    for (const TileWorkList& list : program.tiles) {
      std::vector<const RepeatRun*> repeats;
      for (const TileWorkRef step : program.work(list)) {
        if (const auto* repeat = std::get_if<tile_work_ref::Repeat>(&step))
          repeats.push_back(&repeat->run);
      }
      // A single repeat run per tile, rather than `repeat_count` copies of the body, shows the
      // loop stayed structured.
      TAVIX_INVARIANT(repeats.size() == 1, "case {}", iteration);
      const RepeatRun& run = *repeats.front();
      TAVIX_INVARIANT(run.count == repeat_count, "");
      const RepeatIterated& iterated = run.iterated.at(0);
      // One iterated input per iteration. The stride must be positive and a whole multiple of the
      // alignment, so each iteration's parameter starts aligned.
      TAVIX_INVARIANT(iterated.inputs.size() == repeat_count, "");
      TAVIX_INVARIANT(iterated.stride_bytes > 0, "");
      TAVIX_INVARIANT(iterated.stride_bytes % iterated.alignment == 0, "");
      const RepeatCarried& bound = run.carried.at(0);
      // The argument and the result both alias the initial value, and the yielded value is a
      // writable alias of the argument. All three therefore share the initial value's storage, and
      // the update happens in place.
      TAVIX_INVARIANT(definition_of(bound.argument) ==
                              ShardDefinition(shard_definition::Alias{bound.initial}) &&
                          definition_of(bound.yielded) ==
                              ShardDefinition(shard_definition::WritableAlias{bound.argument}) &&
                          definition_of(bound.result) ==
                              ShardDefinition(shard_definition::Alias{bound.initial}),
                      "");
      // At least one kernel must remain inside the body, so the add was not hoisted out or
      // dropped.
      TAVIX_INVARIANT(
          std::ranges::any_of(run.body.work,
                              [](TileWork step) { return step.kind() == TileWork::Kind::Kernel; }),
          "");
    }
  }
}

// Here the body yields a gemm product, a value distinct from the carried argument. Each weight is
// 64 by 64, so the product keeps the carried shape of [rows, 64], and rows are a multiple of 8 per
// tile.
TAVIX_CASE(randomized_repeats_alias_fresh_results_after_the_last_carried_use) {
  tavix_platform::CaseRng rng(0x696E706C);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const auto tile_count = static_cast<std::uint16_t>(1u << rng.range_inclusive(0, 3));
    const auto repeat_count = rng.range_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t rows = tile_count * rng.range_inclusive<std::uint32_t>(1, 4) * 8;

    graph::ComputeGraph graph;
    const graph::ValueId carried = required(graph.host_input("carried", {rows, 64}));
    std::vector<graph::ValueId> weights;
    for (std::uint32_t index = 0; index < repeat_count; ++index)
      weights.push_back(required(graph.parameter(fmt::format("weight.{}", index), {64, 64})));
    const graph::ValueSequenceId sequence = required(graph.value_sequence("weights", weights));
    const std::vector<graph::ValueId> results = required(
        graph.repeat(repeat_count, {carried}, {}, {sequence},
                     [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                         -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
                       const graph::ValueId product =
                           TAVIX_TRY(body.gemm(arguments.carried.at(0), arguments.iterated.at(0)));
                       return std::vector<graph::ValueId>{product};
                     }));
    required(graph.set_outputs({results.at(0)}));

    mid::PipelineConfig config =
        mid::PipelineConfig::create(tile_count).with_input(carried, format(tile_count));
    for (const graph::ValueId weight : weights)
      config.inputs[weight] = format(tile_count);
    const mid::MidGraph planned = required(mid::lower(graph, config, cost::Tavix21CostModel{}));
    const LowProgram program = required(lower_to_tiles(planned, config));

    for (const TileWorkList& list : program.tiles) {
      // Only the first repeat run on each tile is checked; the `break` stops the scan there.
      const RepeatRun* first = nullptr;
      for (const TileWorkRef step : program.work(list)) {
        const auto* repeat = std::get_if<tile_work_ref::Repeat>(&step);
        if (repeat) {
          first = &repeat->run;
          break;
        }
      }
      // The message names the tile, so a tile that lost its loop is identified.
      TAVIX_INVARIANT(first != nullptr, "tile {} has no repeat run", list.tile);
      const RepeatCarried& bound = first->carried.at(0);
      // Even though the product is a fresh value, its yielded shard must be a writable alias of
      // the argument. That keeps the carried value in the initial value's storage.
      TAVIX_INVARIANT(program.shards.at(bound.yielded.index()).definition ==
                          ShardDefinition(shard_definition::WritableAlias{bound.argument}),
                      "case {}", iteration);
    }
  }
}

} // namespace tavix_codegen::low::tests
