// Scenario cases of matrix products on tile grids: a parallel-reduction plan whose partial
// products are summed by reduction kernels into packed buffers and copied into every distributed
// result shard, and the operand layouts of a grid product whose shards line up tile by tile in
// both grid orders.
#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "low/cases/low_case_support.hpp"
#include "low/cases/low_cases.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/low/lowering/shard_geometry.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low::tests {

namespace {

using tavix_platform::CaseRng;

const mid::TileKernelSpec* planned_spec(const KernelRun& run) {
  // Null for any kernel that is not Planned; otherwise points at its spec.
  const auto* planned = std::get_if<tile_kernel::Planned>(&run.kernel());
  return planned ? &planned->spec : nullptr;
}

template <typename Spec> const Spec* spec_of(const KernelRun& run) {
  // Narrows further to one spec alternative, so spec_of<ReductionSum> is null for a matrix-product
  // run.
  const mid::TileKernelSpec* spec = planned_spec(run);
  return spec ? std::get_if<Spec>(spec) : nullptr;
}

} // namespace

TAVIX_CASE(randomized_parallel_reduction_gemms_lower_to_packed_reductions) {
  CaseRng rng(0x747265655F6B7370);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    // The output column block is either 64 or 128.
    const std::uint32_t output_columns = rng.range<std::uint32_t>(0, 2) == 0 ? 64 : 128;
    const auto inner_partitions = rng.range_inclusive<std::uint16_t>(2, 4);
    const auto column_partitions = rng.range_inclusive<std::uint16_t>(1, 3);
    // Row partitions are drawn from inner_partitions up to 8, so the division in the factor bound
    // below is at least 1.
    const auto row_partitions = rng.range_inclusive<std::uint16_t>(inner_partitions, 8);
    const auto rows_per_partition = rng.range_inclusive<std::uint32_t>(1, 4);
    // For example, 7 row partitions over 3 inner partitions allow a factor of 1 or 2.
    const auto factor =
        rng.range_inclusive<std::uint32_t>(1, std::uint32_t{row_partitions} / inner_partitions);
    // At most 4 * 3 * 8 = 96 tiles, which fits the 16-bit count.
    const auto tiles =
        static_cast<std::uint16_t>(inner_partitions * column_partitions * row_partitions);
    const std::uint32_t rows = row_partitions * rows_per_partition;
    // Each inner partition holds `factor` whole 64-wide blocks; for example, 3 partitions and
    // factor 2 give inner = 384.
    const std::uint32_t inner = inner_partitions * 64 * factor;
    const std::uint32_t columns = column_partitions * output_columns;

    graph::ComputeGraph graph;
    // Operands are 3-D with a leading extent of 1.
    const graph::ValueId left = required(graph.host_input("left", {1, rows, inner}));
    const graph::ValueId right = required(graph.parameter("right", {1, inner, columns}));
    const graph::ValueId product = required(graph.gemm(left, right));
    required(graph.set_outputs({product}));

    const mid::MidOperator gemm = mid::mid_operator::Gemm{
        .options = {}, .multiply = F16, .accumulate = mid::AccumulationPrecision::F32};
    // The initialize and accumulate kernels differ only in mode; both load weights interleaved and
    // use a 64-wide inner block.
    const auto kernel_of = [&](mid::GemmKernelMode mode) -> mid::TileKernelSpec {
      return mid::tile_kernel_spec::Gemm{.multiply = F16,
                                         .accumulate = mid::AccumulationPrecision::F32,
                                         .mode = mode,
                                         .weights = mid::GemmWeightLoad::Interleaved,
                                         .inner_block = 64,
                                         .output_columns = output_columns};
    };
    const mid::TensorFormat left_format{
        F16, mid::Layout::panel_left_parallel_grid(64, tiles, row_partitions, column_partitions,
                                                   inner_partitions)};
    const mid::TensorFormat weight_format{
        F16, mid::Layout::block_major_matrix_storage(64, output_columns, column_partitions,
                                                     inner_partitions, 1,
                                                     mid::MemoryClass::Tavix21Interleaved)};
    std::uint16_t result_row_partitions = 1;
    std::uint16_t result_column_partitions = 1;
    // The result is distributed only when fair_bool returns false. Rows are split only if each row
    // partition has at least inner_partitions rows; otherwise columns are split.
    if (!rng.fair_bool()) {
      if (rng.fair_bool() && rows_per_partition >= inner_partitions)
        result_row_partitions = inner_partitions;
      else
        result_column_partitions = inner_partitions;
    }
    // The storage grid multiplies the operand partitions by the result partitions: 8 row
    // partitions with 3 result rows give 24 storage rows. saturating_mul caps instead of wrapping.
    const std::uint16_t storage_rows =
        tavix_platform::saturating_mul(row_partitions, result_row_partitions);
    const std::uint16_t storage_columns =
        tavix_platform::saturating_mul(column_partitions, result_column_partitions);
    const mid::ReductionStaging staging =
        rng.fair_bool() ? mid::ReductionStaging::Complete : mid::ReductionStaging::Streamed;
    // A 16-column block is used when result columns are distributed; otherwise there is one block
    // of output_columns. There is one tile per storage cell.
    const mid::TensorFormat output_format{
        F16, mid::Layout::panel_left_result_grid(
                 result_column_partitions > 1 ? 16 : output_columns,
                 tavix_platform::saturating_mul(storage_rows, storage_columns), storage_rows,
                 storage_columns, mid::GridOrder::ColumnsFast)};
    const mid::OperatorCandidate candidate =
        mid::OperatorCandidate::create(gemm,
                                       {mid::OperandRequirement::create(left_format, 32),
                                        mid::OperandRequirement::create(weight_format, 32)},
                                       mid::OperandRequirement::create(output_format, 32))
            .with_dispatch(mid::operator_dispatch::BlockedGemm{
                .initialize = kernel_of(mid::GemmKernelMode::Initialize),
                .accumulate = kernel_of(mid::GemmKernelMode::Accumulate),
                .inner_block = 64,
                .output_column_block = output_columns,
                .orientation = mid::GemmOrientation::Normal,
                .distribution = mid::gemm_distribution::ParallelReduction{
                    .row_partitions = row_partitions,
                    .column_partitions = column_partitions,
                    .inner_partitions = inner_partitions,
                    .result_row_partitions = result_row_partitions,
                    .result_column_partitions = result_column_partitions,
                    .reduction_staging = staging}});
    mid::PipelineConfig config = mid::PipelineConfig::create(tiles)
                                     .with_input(left, left_format)
                                     .with_input(right, weight_format);
    // This candidate replaces the whole list, so the planner must use this ParallelReduction
    // dispatch.
    config.operator_candidates = {candidate};

    const auto planned = mid::lower(graph, config, cost::Tavix21CostModel{});
    // Checked by hand rather than unwrapped, so a failure reports the error text; error() is read
    // only on failure.
    TAVIX_INVARIANT(planned.has_value(), "case {}: {}", iteration,
                    planned ? std::string() : mid::to_string(planned.error()));
    const auto lowered = lower_to_tiles(*planned, config);
    TAVIX_INVARIANT(lowered.has_value(), "case {}: {}; rows={} inner={} columns={} grid={}x{}x{}",
                    iteration, lowered ? std::string() : to_string(lowered.error()), rows, inner,
                    columns, row_partitions, column_partitions, inner_partitions);
    const LowProgram& program = *lowered;

    std::vector<const KernelRun*> reductions;
    for (const KernelRun& run : program.kernel_runs) {
      if (spec_of<mid::tile_kernel_spec::ReductionSum>(run))
        reductions.push_back(&run);
    }
    // A parallel-reduction plan must produce at least one ReductionSum run.
    TAVIX_INVARIANT(!reductions.empty(), "case {}", iteration);
    // Streamed staging sums two partials per reduction; Complete staging sums all inner_partitions
    // partials at once.
    const std::uint16_t expected_partials =
        staging == mid::ReductionStaging::Streamed ? 2 : inner_partitions;
    for (const KernelRun* run : reductions)
      TAVIX_INVARIANT(spec_of<mid::tile_kernel_spec::ReductionSum>(*run)->partials ==
                              expected_partials &&
                          run->inputs.size() == 2,
                      "case {}", iteration);
    // For example, 3 inner partitions allow at most 5 exchange phases.
    TAVIX_INVARIANT(program.exchange_phases.size() <= std::size_t{inner_partitions} + 2, "case {}",
                    iteration);

    // Finds the first input of Parameter kind by projecting each LowInput onto its kind.
    const auto parameter =
        std::ranges::find(program.inputs, graph::GraphInputKind::Parameter, &LowInput::kind);
    TAVIX_INVARIANT(parameter != program.inputs.end(), "no parameter input");
    const std::set<LowShardId> parameter_shards(parameter->shards.begin(), parameter->shards.end());
    // Some matrix-product run must read its weight operand straight from a parameter shard, not
    // from a staged copy.
    const bool reads_parameter_in_place =
        std::ranges::any_of(program.kernel_runs, [&](const KernelRun& run) {
          return spec_of<mid::tile_kernel_spec::Gemm>(run) && run.inputs.size() >= 2 &&
                 std::ranges::any_of(run.inputs[1].views, [&](const ShardView& view) {
                   return parameter_shards.contains(view.shard);
                 });
        });
    TAVIX_INVARIANT(reads_parameter_in_place, "case {}", iteration);

    // An undistributed result is the packed buffer itself, so there are no copies to check.
    if (result_row_partitions == 1 && result_column_partitions == 1)
      continue;
    std::set<LowShardId> packed_results;
    for (const KernelRun* run : reductions)
      packed_results.insert(run->output.shard);
    std::set<LowShardId> copied_outputs;
    // Keeps only copies whose source is a reduction output; every distributed result shard must be
    // a destination of one of them.
    for (const LocalCopy& copy : program.local_copies) {
      if (packed_results.contains(copy.source))
        copied_outputs.insert(copy.destination);
    }
    for (const LowShardId shard : program.outputs.at(0).shards)
      TAVIX_INVARIANT(copied_outputs.contains(shard),
                      "case {}: every distributed result shard must receive a packed result",
                      iteration);
  }
}

TAVIX_CASE(randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads) {
  CaseRng rng(0x677269645F6F7264);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    // Row and column partition counts are 2, 4 or 8, so the tile count is even.
    const auto row_partitions = static_cast<std::uint16_t>(1u << rng.range_inclusive(1, 3));
    const auto column_partitions = static_cast<std::uint16_t>(1u << rng.range_inclusive(1, 3));
    const std::uint32_t rows = row_partitions * rng.range_inclusive<std::uint32_t>(1, 8);
    const std::uint32_t columns = column_partitions * 64 * rng.range_inclusive<std::uint32_t>(1, 3);
    const std::uint32_t inner = 64 * rng.range_inclusive<std::uint32_t>(1, 4);
    const auto tiles = static_cast<std::uint16_t>(row_partitions * column_partitions);

    for (const mid::GridOrder order : {mid::GridOrder::ColumnsFast, mid::GridOrder::RowsFast}) {
      // shard_extents yields one piece per tile for each layout, indexed by tile.
      const std::vector<ShardPiece> left = required(shard_extents(mid::TensorType::create(
          {rows, inner}, F16,
          mid::Layout::panel_left_grid(64, tiles, row_partitions, column_partitions, order))));
      const std::vector<ShardPiece> right = required(shard_extents(
          mid::TensorType::create({inner, columns}, F16,
                                  mid::Layout::block_major_matrix_grid(
                                      64, 64, tiles, row_partitions, column_partitions, order))));
      const std::vector<ShardPiece> output = required(shard_extents(mid::TensorType::create(
          {rows, columns}, F16,
          mid::Layout::panel_output_grid(64, tiles, row_partitions, column_partitions, order))));

      for (std::size_t tile = 0; tile < tiles; ++tile) {
        // Per tile, the left row range must match the output row range, and the weight column
        // range must match the output column range, so each tile's product stays inside its own
        // operands.
        TAVIX_INVARIANT_EQ(left.at(tile).extents.at(0), output.at(tile).extents.at(0), "case {}",
                           iteration);
        TAVIX_INVARIANT_EQ(right.at(tile).extents.at(1), output.at(tile).extents.at(1), "case {}",
                           iteration);
      }
      // Tiles 2k and 2k + 1 are neighbours along the fast axis, so they share the other axis: rows
      // under ColumnsFast, columns under RowsFast. Even partition counts keep a pair from
      // straddling a grid edge.
      const std::size_t shared_axis = order == mid::GridOrder::ColumnsFast ? 0 : 1;
      for (std::size_t tile = 0; tile + 1 < tiles; tile += 2)
        TAVIX_INVARIANT_EQ(output.at(tile).extents.at(shared_axis),
                           output.at(tile + 1).extents.at(shared_axis), "case {}", iteration);
    }
  }
}

} // namespace tavix_codegen::low::tests
