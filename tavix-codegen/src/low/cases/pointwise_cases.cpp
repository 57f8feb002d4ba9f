// Scenario cases of pointwise operators driven from a graph through the mid level to tiles: a
// GELU with more tiles than rows runs only where rows are, a GELU on replicated input reorders
// on every tile without an exchange, and a broadcasting addition brings its one bias row to
// every tile.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "low/cases/low_case_support.hpp"
#include "low/cases/low_cases.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low::tests {

namespace {

using tavix_platform::CaseRng;

// The kernel runs of the tile's own list, in order; repeat bodies are not entered.
std::vector<const KernelRun*> kernel_runs_of(const LowProgram& program, const TileWorkList& list) {
  // The pointers refer into `program`, so they are only usable while that program lives.
  std::vector<const KernelRun*> runs;
  for (const TileWorkRef step : program.work(list)) {
    if (const auto* kernel = std::get_if<tile_work_ref::Kernel>(&step))
      runs.push_back(&kernel->run);
  }
  return runs;
}

// A graph of one GELU of the host input "input" of shape [rows, columns].
struct GeluGraph {
  graph::ComputeGraph graph;
  graph::ValueId input;
};

// The GELU's result is the graph's only output, so lowering cannot drop the operator as unused.
GeluGraph gelu_graph(std::uint32_t rows, std::uint32_t columns) {
  GeluGraph built;
  built.input = required(built.graph.host_input("input", {rows, columns}));
  const graph::ValueId output = required(built.graph.gelu(built.input));
  required(built.graph.set_outputs({output}));
  return built;
}

// The one GELU candidate, reading `input` and writing `output`.
std::vector<mid::OperatorCandidate> gelu_candidate(const mid::TensorFormat& input,
                                                   const mid::TensorFormat& output) {
  // Exactly one candidate is returned, which pins the GELU to the given input and output formats.
  // The case then sees the lowering of that one choice.
  return {mid::OperatorCandidate::create(mid::mid_operator::Gelu{},
                                         {mid::OperandRequirement::create(input, 8)},
                                         mid::OperandRequirement::create(output, 8))};
}

// Both stages get the same config: the mid level plans with the cost model, and tile lowering
// reads the config's input formats again. An error from either stage stops the case.
LowProgram lower_through_mid(const graph::ComputeGraph& graph, const mid::PipelineConfig& config) {
  const mid::MidGraph planned = required(mid::lower(graph, config, cost::Tavix21CostModel{}));
  return required(lower_to_tiles(planned, config));
}

// `at` throws if the run has no input or the input has no view. In the broadcast case the first
// input is the graph's first operand, the bias.
const ShardView& first_input_view(const KernelRun& run) {
  return run.inputs.at(0).views.at(0);
}

} // namespace

// Rows are drawn below `tile_count`, so some tiles always hold no row. For example, 5 tiles and 3
// rows must give 3 kernel runs, with the 2 empty tiles getting none.
TAVIX_CASE(randomized_pointwise_dispatch_skips_empty_output_shards) {
  CaseRng rng(0x656D7074);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const auto tile_count = rng.range_inclusive<std::uint16_t>(2, 32);
    const auto rows = rng.range<std::uint32_t>(1, tile_count);
    // The column count is always even, from 2 to 64.
    const std::uint32_t columns = 2 * rng.range_inclusive<std::uint32_t>(1, 32);
    const mid::TensorFormat row_sharded = format(tile_count);

    const GeluGraph gelu = gelu_graph(rows, columns);
    mid::PipelineConfig config =
        mid::PipelineConfig::create(tile_count).with_input(gelu.input, row_sharded);
    config.operator_candidates = gelu_candidate(row_sharded, row_sharded);
    const LowProgram program = lower_through_mid(gelu.graph, config);

    std::vector<const KernelRun*> runs;
    for (const TileWorkList& list : program.tiles) {
      const std::vector<const KernelRun*> tile_runs = kernel_runs_of(program, list);
      runs.insert(runs.end(), tile_runs.begin(), tile_runs.end());
    }
    // The count of runs is summed over all tiles, so it catches both an extra run on an empty tile
    // and a missing run on a full one.
    TAVIX_INVARIANT(runs.size() == rows, "random case {}", iteration);
    for (const KernelRun* run : runs)
      for (const ShardExtent& extent : run->output.extents)
        TAVIX_INVARIANT(extent.start < extent.physical_end, "");
  }
}

// Partition counts are powers of two from 1 to 8, so `tile_count` ranges from 1 to 64. Rows are a
// multiple of the row partitions and columns a multiple of 64 per column partition, so the grid
// divides the tensor evenly.
TAVIX_CASE(randomized_tile_local_gelu_reorders_without_exchange) {
  CaseRng rng(0x67656C75);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const auto row_partitions = static_cast<std::uint16_t>(1u << rng.range_inclusive(0, 3));
    const auto column_partitions = static_cast<std::uint16_t>(1u << rng.range_inclusive(0, 3));
    const auto tile_count = static_cast<std::uint16_t>(row_partitions * column_partitions);
    const std::uint32_t rows = row_partitions * rng.range_inclusive<std::uint32_t>(1, 8);
    const std::uint32_t columns =
        column_partitions * 64u * rng.range_inclusive<std::uint32_t>(1, 4);
    const mid::TensorFormat input_format{.precision = mid::precision::F16{},
                                         .layout = mid::Layout::panel_output_replicated_grid(
                                             tile_count, row_partitions, column_partitions)};
    const mid::TensorFormat output_format{
        .precision = mid::precision::F16{},
        .layout = mid::Layout::panel_left_grid(64, tile_count, row_partitions, column_partitions,
                                               mid::GridOrder::ColumnsFast)};

    const GeluGraph gelu = gelu_graph(rows, columns);
    mid::PipelineConfig config =
        mid::PipelineConfig::create(tile_count).with_input(gelu.input, input_format);
    config.operator_candidates = gelu_candidate(input_format, output_format);
    const LowProgram program = lower_through_mid(gelu.graph, config);

    // The input is replicated on every tile, so the move to the panel-left grid needs no exchange.
    // Each kernel must read from and write to shards on its own tile.
    TAVIX_INVARIANT(program.exchange_phases.empty(), "random case {}", iteration);
    for (const TileWorkList& list : program.tiles)
      for (const KernelRun* run : kernel_runs_of(program, list)) {
        TAVIX_INVARIANT(program.shards.at(first_input_view(*run).shard.index()).tile == list.tile,
                        "");
        TAVIX_INVARIANT(program.shards.at(run->output.shard.index()).tile == list.tile, "");
      }
  }
}

// The bias has a single row, but it is row-sharded over 2 to 8 tiles. The case therefore expects
// an exchange phase for operator inputs that delivers the bias row where it is missing.
TAVIX_CASE(randomized_broadcast_adds_schedule_remote_singleton_views) {
  CaseRng rng(0x62726463);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const auto tile_count = static_cast<std::uint16_t>(1u << rng.range_inclusive(1, 3));
    const std::uint32_t rows = tile_count * rng.range_inclusive<std::uint32_t>(1, 8);
    const std::uint32_t columns = 16 * rng.range_inclusive<std::uint32_t>(1, 8);

    graph::ComputeGraph graph;
    const graph::ValueId bias = required(graph.host_input("bias", {1, columns}));
    const graph::ValueId tensor = required(graph.host_input("tensor", {rows, columns}));
    required(graph.set_outputs({required(graph.add(bias, tensor))}));
    const mid::PipelineConfig config = mid::PipelineConfig::create(tile_count)
                                           .with_input(bias, format(tile_count))
                                           .with_input(tensor, format(tile_count));
    const LowProgram program = lower_through_mid(graph, config);

    TAVIX_INVARIANT(
        std::ranges::any_of(program.exchange_phases,
                            [](const ExchangePhase& phase) {
                              return std::holds_alternative<work_reason::OperatorInputs>(
                                  phase.provenance.reason);
                            }),
        "case {}", iteration);
    const TileKernel add = tile_kernel::Planned{mid::tile_kernel_spec::Add{}};
    for (const TileWorkList& list : program.tiles) {
      const std::vector<const KernelRun*> runs = kernel_runs_of(program, list);
      const auto first_add =
          std::ranges::find_if(runs, [&](const KernelRun* run) { return run->kernel() == add; });
      TAVIX_INVARIANT(first_add != runs.end(), "case {}: tile {} adds nothing", iteration,
                      list.tile);
      // The bias view must span one logical row and must sit on the tile itself, which shows the
      // remote row was copied in before the add.
      const ShardView& bias_view = first_input_view(**first_add);
      TAVIX_INVARIANT(bias_view.extents.at(0).logical_end == 1, "");
      TAVIX_INVARIANT(program.shards.at(bias_view.shard.index()).tile == list.tile, "");
    }
  }
}

} // namespace tavix_codegen::low::tests
