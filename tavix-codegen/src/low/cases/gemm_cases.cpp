// Scenario cases of matrix products driven from a graph through the mid level to tiles with the
// planner's own candidates: how a blocked product expands into kernel runs and exchange phases,
// that every kernel reads and writes only shards of its own tile, and that a product planned on
// a subset of an awkward tile count keeps every output shard non-empty.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "low/cases/low_case_support.hpp"
#include "low/cases/low_cases.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/kernel/run_abi.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::low::tests {

namespace {

using tavix_platform::CaseRng;

// The matrix-product parameters of a run, when its kernel is one.
const mid::tile_kernel_spec::Gemm* gemm_spec(const KernelRun& run) {
  // Both lookups yield null on a mismatch, whether the kernel is not Planned or its planned spec
  // is another kernel kind, so callers can use the result both as a filter and as the spec.
  const auto* planned = std::get_if<tile_kernel::Planned>(&run.kernel());
  return planned ? std::get_if<mid::tile_kernel_spec::Gemm>(&planned->spec) : nullptr;
}

// The matrix-product runs of the tile's own list, in work order.
std::vector<const KernelRun*> gemm_runs_of(const LowProgram& program, const TileWorkList& list) {
  std::vector<const KernelRun*> runs;
  // Walks the tile's work in order and keeps only kernel steps whose spec is a matrix product;
  // exchange steps, copies and other kernels are skipped.
  for (const TileWorkRef step : program.work(list)) {
    const auto* kernel = std::get_if<tile_work_ref::Kernel>(&step);
    if (kernel && gemm_spec(kernel->run))
      runs.push_back(&kernel->run);
  }
  return runs;
}

// True when some extent spans exactly `width` from its start to its physical end, so padding
// counts: an extent from 64 to 128 matches width 64.
bool has_extent_width(std::span<const ShardExtent> extents, std::uint32_t width) {
  return std::ranges::any_of(extents, [width](const ShardExtent& extent) {
    return extent.physical_end - extent.start == width;
  });
}

} // namespace

TAVIX_CASE(randomized_blocked_gemms_expand_to_tile_kernel_phases) {
  CaseRng rng(0x67656D6D);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    // Tile count is a power of two, one of 1, 2, 4 or 8.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range_inclusive(0, 3));
    // Rows are a multiple of tiles * 8, so every tile gets whole eight-row groups: 4 tiles and a
    // draw of 3 give 96 rows, 24 per tile.
    const std::uint32_t rows = tiles * rng.range_inclusive<std::uint32_t>(1, 4) * 8;
    const auto inner_blocks = rng.range_inclusive<std::uint32_t>(1, 4);
    const auto column_blocks = rng.range_inclusive<std::uint32_t>(1, 4);
    // Inner and column sizes are whole multiples of 64, so no block is partial: 3 inner blocks
    // give 192.
    const std::uint32_t inner = 64 * inner_blocks;
    const std::uint32_t columns = 64 * column_blocks;

    graph::ComputeGraph graph;
    const graph::ValueId left = required(graph.host_input("left", {rows, inner}));
    const graph::ValueId right = required(graph.parameter("right", {inner, columns}));
    const graph::ValueId product = required(graph.gemm(left, right));
    required(graph.set_outputs({product}));
    // Pinning the active tile counts to `tiles` keeps the planner from spreading the product over
    // a smaller subset.
    const mid::PipelineConfig config = mid::PipelineConfig::create(tiles)
                                           .with_active_tile_counts({tiles})
                                           .with_input(left, format(tiles))
                                           .with_input(right, format(tiles));
    const mid::MidGraph planned = required(mid::lower(graph, config, cost::Tavix21CostModel{}));
    const LowProgram program = required(lower_to_tiles(planned, config));

    // Each work entry must stay within eight bytes; the full kernel run is reached through
    // program.work instead.
    TAVIX_INVARIANT(sizeof(TileWork) <= 8, "");

    // Equal metadata are one shared record, never copies.
    std::vector<std::shared_ptr<const KernelRunMetadata>> seen;
    // Keeps the first record seen for each metadata value; any later run with an equal value must
    // hold a pointer to that same object. The search is linear, one pass over `seen` per run.
    for (const KernelRun& run : program.kernel_runs) {
      const auto equal =
          std::ranges::find_if(seen, [&](const auto& record) { return *record == *run.metadata; });
      if (equal == seen.end()) {
        seen.push_back(run.metadata);
        continue;
      }
      TAVIX_INVARIANT(equal->get() == run.metadata.get(), "case {}", iteration);
    }

    std::set<LowShardId> unique_gemm_staging;
    // Only phases that stage operand 1, the weights, are counted, and each destination shard only
    // once.
    for (const ExchangePhase& phase : program.exchange_phases) {
      if (phase.provenance.reason != WorkReason(work_reason::OperatorInput{.input = 1}))
        continue;
      for (const LogicalExchange& transfer : phase.transfers)
        for (const ShardView& destination : transfer.destinations)
          unique_gemm_staging.insert(destination.shard);
    }
    // At most one staged weight shard per tile and column block: 4 tiles and 3 column blocks allow
    // 12.
    TAVIX_INVARIANT(unique_gemm_staging.size() <= std::size_t{tiles} * column_blocks, "case {}",
                    iteration);

    // Every exchange phase must be traceable to both the operation and the value it serves.
    for (const ExchangePhase& phase : program.exchange_phases)
      TAVIX_INVARIANT(phase.provenance.operation && phase.provenance.value, "");

    // Collects the weight-load mode of each matrix-product run on a tile, in work order.
    const auto modes_of = [&](const TileWorkList& list) {
      std::vector<mid::GemmWeightLoad> modes;
      for (const KernelRun* run : gemm_runs_of(program, list))
        modes.push_back(gemm_spec(*run)->weights);
      return modes;
    };
    // Tile 0 always exists because tiles is at least 1; every other tile must run the same
    // sequence of weight-load modes.
    const std::vector<mid::GemmWeightLoad> first_modes = modes_of(program.tiles.at(0));
    for (const TileWorkList& list : program.tiles)
      TAVIX_INVARIANT_EQ(modes_of(list), first_modes, "case {}", iteration);

    for (const TileWorkList& list : program.tiles) {
      // Output regions already written on this tile, each keyed by the (start, physical_end) pairs
      // of all its extents.
      std::set<std::vector<std::pair<std::uint32_t, std::uint32_t>>> initialized_columns;
      for (const KernelRun* run : gemm_runs_of(program, list)) {
        TAVIX_INVARIANT_EQ(run->provenance().reason, WorkReason(work_reason::OperatorKernel{}), "");
        TAVIX_INVARIANT(run->provenance().operation && run->provenance().value, "");
        const mid::tile_kernel_spec::Gemm& spec = *gemm_spec(*run);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> key;
        for (const ShardExtent& extent : run->output.extents)
          key.emplace_back(extent.start, extent.physical_end);
        // The first run to write a region must initialize it and every later run accumulates into
        // it. With 3 inner blocks and one region the modes are Initialize, Accumulate, Accumulate.
        // This only holds because the runs are visited in work order.
        const mid::GemmKernelMode expected = initialized_columns.insert(std::move(key)).second
                                                 ? mid::GemmKernelMode::Initialize
                                                 : mid::GemmKernelMode::Accumulate;
        TAVIX_INVARIANT_EQ(spec.mode, expected, "case {}", iteration);
        // Each run takes exactly two operands of one view each; the left view spans one inner
        // block and the output spans one column block.
        TAVIX_INVARIANT(run->inputs.size() == 2, "");
        TAVIX_INVARIANT(run->inputs[0].views.size() == 1 && run->inputs[1].views.size() == 1, "");
        TAVIX_INVARIANT(has_extent_width(run->inputs[0].views[0].extents, spec.inner_block), "");
        TAVIX_INVARIANT(has_extent_width(run->output.extents, spec.output_columns), "");
      }
    }
  }
}

TAVIX_CASE(randomized_schedules_make_kernel_operands_resident) {
  CaseRng rng(0x6C6F7721);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range_inclusive(0, 3));
    // Rows are a multiple of tiles * 16 and columns a multiple of 16, so the sum splits evenly
    // across tiles.
    const std::uint32_t rows = tiles * rng.range_inclusive<std::uint32_t>(1, 8) * 16;
    const std::uint32_t columns = rng.range_inclusive<std::uint32_t>(1, 8) * 16;

    graph::ComputeGraph graph;
    const graph::ValueId left = required(graph.host_input("left", {rows, columns}));
    const graph::ValueId right = required(graph.host_input("right", {rows, columns}));
    const graph::ValueId sum = required(graph.add(left, right));
    required(graph.set_outputs({sum}));
    const mid::PipelineConfig config = mid::PipelineConfig::create(tiles)
                                           .with_active_tile_counts({tiles})
                                           .with_input(left, format(tiles))
                                           .with_input(right, format(tiles));
    const mid::MidGraph planned = required(mid::lower(graph, config, cost::Tavix21CostModel{}));
    const LowProgram program = required(lower_to_tiles(planned, config));

    // One work list per tile.
    TAVIX_INVARIANT_EQ(program.tiles.size(), std::size_t{tiles}, "case {}", iteration);
    // Maps a shard to the tile that holds it, through the program's shard table indexed by shard
    // id.
    const auto tile_of = [&](LowShardId shard) { return program.shards.at(shard.index()).tile; };
    for (const TileWorkList& list : program.tiles) {
      for (const TileWorkRef step : program.work(list)) {
        const auto* kernel = std::get_if<tile_work_ref::Kernel>(&step);
        if (!kernel)
          continue;
        // Each kernel must pass the run ABI check before its shards are examined.
        required(kernel::validate_kernel_run(kernel->run));
        // Residency: the output and every input view of a kernel must sit on the tile whose list
        // runs it.
        TAVIX_INVARIANT_EQ(tile_of(kernel->run.output.shard), list.tile, "");
        for (const KernelOperand& operand : kernel->run.inputs)
          for (const ShardView& view : operand.views)
            TAVIX_INVARIANT(tile_of(view.shard) == list.tile, "");
      }
    }
    for (const ExchangePhase& phase : program.exchange_phases) {
      // Every exchange phase must appear in every tile's list, not only in the lists of tiles that
      // send or receive.
      for (const TileWorkList& list : program.tiles)
        TAVIX_INVARIANT(contains_phase(program, list, phase.id), "");
      for (const LogicalExchange& transfer : phase.transfers)
        for (const ShardView& destination : transfer.destinations) {
          // A destination must be defined as one of these four shard kinds.
          const ShardDefinition& definition =
              program.shards.at(destination.shard.index()).definition;
          TAVIX_INVARIANT(
              std::holds_alternative<shard_definition::Value>(definition) ||
                  std::holds_alternative<shard_definition::ExchangeStaging>(definition) ||
                  std::holds_alternative<shard_definition::LocalCopy>(definition) ||
                  std::holds_alternative<shard_definition::Staging>(definition),
              "");
        }
    }
  }
}

TAVIX_CASE(randomized_odd_capacities_use_nonempty_active_tile_subsets) {
  CaseRng rng(0x737562736574);
  for (std::uint32_t iteration = 0; iteration < 16; ++iteration) {
    // Active counts are powers of two from 4 to 32.
    const auto active_tiles = static_cast<std::uint16_t>(1u << rng.range_inclusive(2, 5));
    // Capacity is the active count plus a draw from range(1, active_tiles), for example 8 + 3 =
    // 11, which is usually not a power of two.
    const auto capacity =
        static_cast<std::uint16_t>(active_tiles + rng.range<std::uint16_t>(1, active_tiles));
    // One row per active tile: if the rows were spread over every tile of a larger capacity, some
    // shards would hold no row, and the checks below catch that.
    const std::uint32_t rows = active_tiles;

    graph::ComputeGraph graph;
    const graph::ValueId left = required(graph.host_input("left", {rows, 64}));
    const graph::ValueId right = required(graph.parameter("right", {64, 64}));
    const graph::ValueId product = required(graph.gemm(left, right));
    required(graph.set_outputs({product}));
    // Automatic inputs leave the layout to the planner and fix only the F16 precision.
    const mid::PipelineConfig config = mid::PipelineConfig::create(capacity)
                                           .with_automatic_input(left, mid::precision::F16{})
                                           .with_automatic_input(right, mid::precision::F16{});
    const mid::MidGraph planned = required(mid::lower(graph, config, cost::Tavix21CostModel{}));
    // Takes the last operation as the product; the product is the graph's only output.
    const mid::MidValueId result = planned.operations.back().results.at(0);
    const mid::TensorType& result_type = planned.values.at(result.index()).tensor_type;
    // The tile count the planner chose for the result, which may be smaller than the capacity.
    const std::uint16_t selected_tiles = result_type.format.layout.tiling.tile_count;
    TAVIX_INVARIANT(selected_tiles <= capacity, "case {}", iteration);

    const LowProgram program = required(lower_to_tiles(planned, config));
    // The program still spans the full capacity, even when the product runs on fewer tiles.
    TAVIX_INVARIANT_EQ(program.tile_count, capacity, "case {}", iteration);
    const LowValue& output = program.outputs.at(0);
    // One output shard per selected tile, each needing a start strictly below its logical end on
    // every axis.
    TAVIX_INVARIANT_EQ(output.shards.size(), std::size_t{selected_tiles}, "");
    for (const LowShardId shard : output.shards) {
      const std::vector<ShardExtent>& extents = program.shards.at(shard.index()).extents;
      for (const ShardExtent& extent : extents)
        TAVIX_INVARIANT(extent.start < extent.logical_end,
                        "case {} capacity={} selected={} shard={} type={}", iteration, capacity,
                        selected_tiles, tavix_platform::render(extents),
                        tavix_platform::render(result_type));
    }
    // No work list may name a tile outside the capacity.
    for (const TileWorkList& list : program.tiles)
      TAVIX_INVARIANT(list.tile < capacity, "");
  }
}

} // namespace tavix_codegen::low::tests
