// Scenario cases of the format conversions the mid level puts in front of an operator: a
// rearrangement streamed into its consumer's dispatch slices is never materialized, and a
// retiling between two row-major layouts exchanges straight into the converted value's own
// shards.
#include <algorithm>
#include <cstdint>
#include <set>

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

// Row-major over `tile_count` tiles: rows in `row_partitions` parts of single rows, columns in
// `column_partitions` parts of four-column blocks.
mid::Layout row_major_grid(std::uint16_t tile_count, std::uint16_t row_partitions,
                           std::uint16_t column_partitions) {
  // Both axes are counted from the end: the second-to-last axis is split into single rows, and the
  // last into four-column blocks.
  return mid::Layout{
      .order = mid::element_order::RowMajor{},
      .tiling =
          mid::TensorTiling{
              .tile_count = tile_count,
              .replicas = 1,
              .axes = {mid::AxisTiling::create(mid::tensor_axis::FromEnd{2}, row_partitions, 1,
                                               mid::Padding::Reject),
                       mid::AxisTiling::create(mid::tensor_axis::FromEnd{1}, column_partitions, 4,
                                               mid::Padding::Reject)}},
      .memory_class = mid::MemoryClass::Tavix21Standard};
}

} // namespace

// Builds two GEMMs with a GELU between them for a random batch of 1 to 4, with conversion
// streaming forced on. It then checks that each conversion streamed as dispatch slices reaches its
// consumers without a rearrangement exchange. It also checks that the consumers read materialized
// shards.
TAVIX_CASE(randomized_dispatch_streaming_defers_one_use_rearrangements) {
  // A fixed seed makes every run draw the same batch sizes.
  tavix_platform::CaseRng rng(0x73747265616D);
  for (std::uint32_t iteration = 0; iteration < 8; ++iteration) {
    const auto batch = rng.range_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t tokens = 16;

    graph::ComputeGraph graph;
    const graph::ValueId input = required(graph.host_input("input", {batch, tokens, 64}));
    const graph::ValueId up = required(graph.parameter("up", {1, 64, 256}));
    const graph::ValueId down = required(graph.parameter("down", {1, 256, 64}));
    graph::ValueId hidden = required(graph.gemm(input, up));
    hidden = required(graph.gelu(hidden));
    const graph::ValueId output = required(graph.gemm(hidden, down));
    required(graph.set_outputs({output}));
    mid::PipelineConfig config = mid::PipelineConfig::create(16)
                                     .with_active_tile_counts({16})
                                     .with_automatic_input(input, mid::precision::F16{})
                                     .with_automatic_input(up, mid::precision::F16{})
                                     .with_automatic_input(down, mid::precision::F16{});
    // Always streaming is what makes the set of deferred values expected to be non-empty below.
    config.conversion_streaming = mid::ConversionStreamingPolicy::Always;
    const mid::MidGraph planned = required(mid::lower(graph, config, cost::Tavix21CostModel{}));

    // Collects the first result of each conversion whose output is materialized as dispatch
    // slices.
    std::set<mid::MidValueId> deferred;
    for (const mid::MidOperation& operation : planned.operations) {
      if (operation.conversion_plan && operation.conversion_plan->output.materialization ==
                                           mid::OperandMaterialization::DispatchSlices)
        deferred.insert(operation.results.at(0));
    }
    TAVIX_INVARIANT(!deferred.empty(), "case {}", iteration);
    // Collects the graph operations behind the mid operations that read a deferred value;
    // operations without a source are skipped.
    std::set<graph::OperationId> consumers;
    for (const mid::MidOperation& operation : planned.operations) {
      const bool reads_deferred = std::ranges::any_of(
          operation.inputs, [&](mid::MidValueId value) { return deferred.contains(value); });
      if (reads_deferred && operation.source)
        consumers.insert(*operation.source);
    }

    const LowProgram program = required(lower_to_tiles(planned, config));
    const auto definition_of = [&](LowShardId shard) -> const ShardDefinition& {
      return program.shards.at(shard.index()).definition;
    };
    const auto has_reason = [&](const WorkReason& reason) {
      return std::ranges::any_of(program.exchange_phases, [&](const ExchangePhase& phase) {
        return phase.provenance.reason == reason;
      });
    };
    // No layout-rearrangement phase may remain, while operator-input phases must exist to carry
    // the data.
    TAVIX_INVARIANT(!has_reason(work_reason::LayoutRearrangement{}), "case {}", iteration);
    TAVIX_INVARIANT(has_reason(work_reason::OperatorInputs{}), "case {}", iteration);
    const auto unmaterialized = std::ranges::count_if(program.shards, [](const LowShard& shard) {
      return std::holds_alternative<shard_definition::Unmaterialized>(shard.definition);
    });
    // Sixteen is the active tile count, so each deferred value needs at least one unmaterialized
    // shard per tile: two deferred values need 32.
    TAVIX_INVARIANT(static_cast<std::size_t>(unmaterialized) >= 16 * deferred.size(), "case {}",
                    iteration);
    // For each kernel run of a consumer, the first view of its first input must name a
    // materialized shard. For a GEMM, that slice's last-axis physical width may not exceed
    // inner_block.
    for (const KernelRun& run : program.kernel_runs) {
      const std::optional<graph::OperationId>& source = run.provenance().operation;
      if (!source || !consumers.contains(*source))
        continue;
      const ShardView& slice = run.inputs.at(0).views.at(0);
      TAVIX_INVARIANT(
          !std::holds_alternative<shard_definition::Unmaterialized>(definition_of(slice.shard)),
          "case {}", iteration);
      const auto* planned_kernel = std::get_if<tile_kernel::Planned>(&run.kernel());
      const auto* gemm = planned_kernel
                             ? std::get_if<mid::tile_kernel_spec::Gemm>(&planned_kernel->spec)
                             : nullptr;
      if (!gemm)
        continue;
      const ShardExtent& columns = slice.extents.at(slice.extents.size() - 1);
      TAVIX_INVARIANT(columns.physical_end - columns.start <= gemm->inner_block, "case {}",
                      iteration);
    }
  }
}

// Draws row and column partition counts from {1, 2, 4, 8}, giving 1 to 64 tiles. The only GELU
// candidate wants the same counts swapped, so the input must be retiled. The case checks that
// retiling writes straight into value shards, uses no staging shards and keeps every local copy on
// one tile.
TAVIX_CASE(randomized_same_order_retiles_exchange_into_final_values) {
  tavix_platform::CaseRng rng(0x6469726563747265);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const auto row_partitions = static_cast<std::uint16_t>(1u << rng.range_inclusive(0, 3));
    const auto column_partitions = static_cast<std::uint16_t>(1u << rng.range_inclusive(0, 3));
    const auto tile_count = static_cast<std::uint16_t>(row_partitions * column_partitions);
    const std::uint32_t most = std::max(row_partitions, column_partitions);
    // Rows are a multiple of the larger partition count, and columns a multiple of four times it,
    // so each axis splits evenly under either count. For example, with partition counts 2 and 8,
    // rows are a multiple of 8 and columns a multiple of 32.
    const std::uint32_t rows = most * rng.range_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t columns = most * rng.range_inclusive<std::uint32_t>(1, 4) * 4;
    const mid::TensorFormat input_format{
        .precision = mid::precision::F16{},
        .layout = row_major_grid(tile_count, row_partitions, column_partitions)};
    // The same order and tiles, the partition counts of the two axes exchanged.
    const mid::TensorFormat target_format{
        .precision = mid::precision::F16{},
        .layout = row_major_grid(tile_count, column_partitions, row_partitions)};

    graph::ComputeGraph graph;
    const graph::ValueId input = required(graph.host_input("input", {rows, columns}));
    required(graph.set_outputs({required(graph.gelu(input))}));
    mid::PipelineConfig config =
        mid::PipelineConfig::create(tile_count).with_input(input, input_format);
    // With this single candidate, the input's format is never the operator's format, so a
    // conversion is always planned.
    config.operator_candidates = {mid::OperatorCandidate::create(
        mid::mid_operator::Gelu{}, {mid::OperandRequirement::create(target_format, 8)},
        mid::OperandRequirement::create(target_format, 8))};
    const mid::MidGraph planned = required(mid::lower(graph, config, cost::Tavix21CostModel{}));
    const LowProgram program = required(lower_to_tiles(planned, config));

    const auto definition_of = [&](LowShardId shard) -> const ShardDefinition& {
      return program.shards.at(shard.index()).definition;
    };
    // Every destination of a rearrangement transfer must be a Value shard, not an intermediate
    // one.
    for (const ExchangePhase& phase : program.exchange_phases) {
      if (!std::holds_alternative<work_reason::LayoutRearrangement>(phase.provenance.reason))
        continue;
      for (const LogicalExchange& transfer : phase.transfers)
        for (const ShardView& destination : transfer.destinations)
          TAVIX_INVARIANT(
              std::holds_alternative<shard_definition::Value>(definition_of(destination.shard)),
              "");
    }
    // No exchange staging shard may exist anywhere in the program.
    TAVIX_INVARIANT(
        std::ranges::none_of(program.shards,
                             [](const LowShard& shard) {
                               return std::holds_alternative<shard_definition::ExchangeStaging>(
                                   shard.definition);
                             }),
        "case {}", iteration);
    // A local copy's source and destination shards must sit on the same tile.
    for (const LocalCopy& copy : program.local_copies)
      TAVIX_INVARIANT(program.shards.at(copy.source.index()).tile ==
                          program.shards.at(copy.destination.index()).tile,
                      "");
  }
}

} // namespace tavix_codegen::low::tests
