// Grid enumeration, proxy frontier and variant construction of the parallel-reduction search.
// Rows, columns and the inner dimension are counted in groups of 16 elements; every product
// and sum saturates, so an oversized grid loses the comparisons instead of wrapping.
#include "mid/planning/parallel_gemm_grid.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/mid/planning/parallel_gemm.hpp"
#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::mid {

namespace {

using tavix_platform::div_ceil;
using tavix_platform::saturating_cast;
using tavix_platform::saturating_product;
using tavix_platform::saturating_sum;

// Columns and the inner dimension are converted to groups of this many elements in
// parallel_gemm_problem, and kernel blocks are whole multiples of it.
constexpr std::uint32_t GROUP = 16;
// Only seeds whose output column block is this wide qualify.
constexpr std::uint32_t SEED_OUTPUT_COLUMN_BLOCK = 64;
// The fixed cost of one matrix-unit row run, and the cycles per row of it.
constexpr std::uint64_t ROW_RUN_SETUP_CYCLES = 160;
// Combined as row_run_cycles = ROW_CYCLES * outer_rows * local_rows + ROW_RUN_SETUP_CYCLES.
constexpr std::uint64_t ROW_CYCLES = 4;
// A reduction stages up to four partial blocks at once.
constexpr std::uint64_t REDUCTION_PARTIAL_COPIES = 4;

// Widens before multiplying and clamps to the uint16 maximum, so a product above 65535 tiles stays
// large instead of wrapping.
std::uint16_t tile_product(std::uint16_t a, std::uint16_t b) {
  return saturating_cast<std::uint16_t>(tavix_platform::widening_mul(a, b));
}

// The partitions of the first axis tiling of `axis`, if there is one.
std::optional<std::uint16_t> axis_partitions(const Layout& layout, const TensorAxis& axis) {
  for (const AxisTiling& tiling : layout.tiling.axes)
    if (tiling.axis == axis)
      return tiling.partitions;
  return std::nullopt;
}

// Eligible seeds are BlockedGemm dispatches with an output-stationary distribution, a GEMM
// operator that multiplies in F16, and a 64-column output block.
bool is_output_stationary_gemm(const OperatorCandidate& candidate) {
  const auto* gemm = std::get_if<operator_dispatch::BlockedGemm>(&candidate.dispatch);
  if (gemm == nullptr ||
      !std::holds_alternative<gemm_distribution::OutputStationary>(gemm->distribution))
    return false;
  const auto* op = std::get_if<mid_operator::Gemm>(&candidate.operator_);
  return op != nullptr && std::holds_alternative<precision::F16>(op->multiply) &&
         gemm->output_column_block == SEED_OUTPUT_COLUMN_BLOCK;
}

// The grid with its proxies, or none when its temporary memory cannot fit a tile.
std::optional<ParallelGemmGrid> admitted_grid(const ParallelGemmProblem& problem,
                                              std::uint16_t row_partitions,
                                              std::uint16_t column_partitions,
                                              std::uint16_t inner_partitions,
                                              std::uint16_t used_tiles) {
  // Each partition's share, rounded up: rows are shape rows, while columns and inner are
  // 16-element groups.
  const std::uint64_t local_rows = div_ceil<std::uint32_t>(problem.rows, row_partitions);
  const std::uint64_t local_columns =
      div_ceil<std::uint32_t>(problem.column_groups, column_partitions);
  // For the check below: 10 inner groups over 4 partitions gives 3 each, and the first three take
  // 9, leaving 1 for the last, so the grid passes. Over 6 partitions it gives 2 each, the first
  // five take all 10, and the grid is rejected.
  const std::uint64_t local_inner = div_ceil<std::uint32_t>(problem.inner_groups, inner_partitions);
  // The last inner partition must receive at least one group.
  if (tavix_platform::saturating_mul<std::uint32_t>(
          inner_partitions - 1u, static_cast<std::uint32_t>(local_inner)) >= problem.inner_groups)
    return std::nullopt;

  // Compute proxy: each pair of a column group and an inner group runs one matrix-unit pass over
  // all local rows of all outer rows. With 1 outer row, 8 local rows, 2 column groups and 3 inner
  // groups: 4 * 8 + 160 = 192 per run, and 2 * 3 * 192 = 1152.
  const std::uint64_t row_run_cycles = saturating_sum(
      {saturating_product({ROW_CYCLES, problem.outer_rows, local_rows}), ROW_RUN_SETUP_CYCLES});
  const std::uint64_t compute = saturating_product({local_columns, local_inner, row_run_cycles});
  // Communication proxy in group units: the weight block, the left block, and the partial results
  // sent to the other i - 1 inner partitions.
  const std::uint64_t communication = saturating_sum(
      {saturating_product({local_columns, local_inner}),
       saturating_product({local_rows, local_inner}),
       saturating_product({local_rows, local_columns, std::uint64_t{inner_partitions} - 1})});
  // One tile's byte footprints: the left rows by local inner groups, the right block of local
  // column groups by local inner groups, and the partial output. Each grouped dimension counts 16
  // elements, times the element size.
  const std::uint64_t left_bytes = saturating_product(
      {problem.outer_rows, local_rows, local_inner, GROUP, problem.left_element_bytes});
  const std::uint64_t right_bytes =
      saturating_product({local_columns, GROUP, local_inner, GROUP, problem.right_element_bytes});
  const std::uint64_t partial_bytes = saturating_product(
      {problem.outer_rows, local_rows, local_columns, GROUP, problem.output_element_bytes});
  const std::uint64_t convolution_bytes = saturating_sum({left_bytes, right_bytes, partial_bytes});
  // The reduction phase may hold four partial blocks, and the tile must fit whichever phase is
  // larger.
  const std::uint64_t reduction_bytes =
      saturating_product({REDUCTION_PARTIAL_COPIES, partial_bytes});
  const std::uint64_t temporary_bytes = std::max(convolution_bytes, reduction_bytes);
  // Rejected when the larger phase exceeds tile data memory, or when partials plus the right block
  // exceed interleaved memory.
  if (temporary_bytes > TAVIX21_TILE_DATA_BYTES ||
      saturating_sum({partial_bytes, right_bytes}) > TAVIX21_INTERLEAVED_BYTES)
    return std::nullopt;
  // idle_tiles is the part of the tile count that this grid leaves unused. In parallel_gemm_grids,
  // r * c <= tile_count / i, so used_tiles never exceeds tile_count.
  return ParallelGemmGrid{.compute = compute,
                          .communication = communication,
                          .temporary_bytes = temporary_bytes,
                          .idle_tiles = std::uint64_t{problem.tile_count} - used_tiles,
                          .row_partitions = row_partitions,
                          .column_partitions = column_partitions,
                          .inner_partitions = inner_partitions};
}

// Grids are compared only within one inner partition count, so the frontier holds a separate front
// for each count. A grid dominates when no proxy is worse and at least one is strictly better, so
// equal grids both stay.
bool dominates(const ParallelGemmGrid& a, const ParallelGemmGrid& b) {
  if (a.inner_partitions != b.inner_partitions)
    return false;
  const bool no_worse = a.compute <= b.compute && a.communication <= b.communication &&
                        a.temporary_bytes <= b.temporary_bytes && a.idle_tiles <= b.idle_tiles;
  const bool better = a.compute < b.compute || a.communication < b.communication ||
                      a.temporary_bytes < b.temporary_bytes || a.idle_tiles < b.idle_tiles;
  return no_worse && better;
}

// A kernel that is not a GEMM spec is left unchanged.
void set_gemm_kernel(TileKernelSpec& kernel, GemmWeightLoad weights, std::uint32_t inner_block,
                     std::uint32_t output_columns) {
  auto* gemm = std::get_if<tile_kernel_spec::Gemm>(&kernel);
  if (gemm == nullptr)
    return;
  gemm->weights = weights;
  gemm->inner_block = inner_block;
  gemm->output_columns = output_columns;
}

// std::get throws bad_variant_access unless the dispatch is a BlockedGemm. parallel_reduction also
// needs a ParallelReduction distribution, which base_variant sets before it is used.
operator_dispatch::BlockedGemm& blocked_gemm(OperatorCandidate& candidate) {
  return std::get<operator_dispatch::BlockedGemm>(candidate.dispatch);
}

gemm_distribution::ParallelReduction& parallel_reduction(OperatorCandidate& candidate) {
  return std::get<gemm_distribution::ParallelReduction>(blocked_gemm(candidate).distribution);
}

// The grid's operands and dispatch for one memory class of the stored operand; the result
// grid is still the plain row-by-column one.
OperatorCandidate base_variant(const OperatorCandidate& candidate,
                               const ParallelGemmProblem& problem, const ParallelGemmGrid& grid,
                               std::uint16_t kernel_inner_block,
                               std::uint32_t kernel_output_columns, MemoryClass memory_class) {
  const std::uint16_t r = grid.row_partitions;
  const std::uint16_t c = grid.column_partitions;
  const std::uint16_t i = grid.inner_partitions;
  // Every one of the r * c * i tiles takes part, saturating at the uint16 maximum.
  const std::uint16_t used_tiles = tile_product(tile_product(r, c), i);
  OperatorCandidate variant = candidate;
  // Normal: the left input is sliced over the used tiles, and the weights are stored split by c
  // column partitions and i inner partitions, balanced along the last axis.
  if (problem.orientation == GemmOrientation::Normal) {
    variant.inputs[0].format.layout =
        Layout::panel_left_parallel_grid(kernel_inner_block, used_tiles, r, c, i);
    Layout right = Layout::block_major_matrix_storage(kernel_inner_block, kernel_output_columns, c,
                                                      i, 1, memory_class);
    balance_parallel_gemm_columns(right, tensor_axis::FromEnd{1});
    variant.inputs[1].format.layout = std::move(right);
  } else {
    // The product is computed transposed: the right input plays the left role, and the stored
    // operand, the left input, is held once per row partition.
    OperandRequirement physical_left = candidate.inputs[1];
    physical_left.format.layout =
        Layout::panel_transposed_left_parallel_grid(kernel_inner_block, used_tiles, r, c, i);
    physical_left.materialization = OperandMaterialization::DispatchSlices;
    OperandRequirement physical_right = candidate.inputs[0];
    // The stored operand keeps one copy per row partition, with r as the last split, and must be
    // materialized complete; the streamed operand is sliced per dispatch.
    physical_right.format.layout = Layout::transposed_block_major_matrix_storage(
        kernel_inner_block, kernel_output_columns, c, i, r, memory_class);
    balance_parallel_gemm_columns(physical_right.format.layout, tensor_axis::FromEnd{2});
    physical_right.materialization = OperandMaterialization::Complete;
    // Inputs stay in graph order, so index 0 is the stored operand and index 1 the streamed one.
    // That is why the output must stay apart from Input 1 here.
    variant.inputs = {std::move(physical_right), std::move(physical_left)};
    variant.memory_relations = {
        memory_relation::DistinctElements{{memory_operand::Output{}, memory_operand::Input{1}}}};
  }

  operator_dispatch::BlockedGemm& dispatch = blocked_gemm(variant);
  // Interleaved storage switches both kernels to the interleaved weight load.
  const GemmWeightLoad weights = memory_class == MemoryClass::Tavix21Interleaved
                                     ? GemmWeightLoad::Interleaved
                                     : GemmWeightLoad::Standard;
  set_gemm_kernel(dispatch.initialize, weights, kernel_inner_block, kernel_output_columns);
  set_gemm_kernel(dispatch.accumulate, weights, kernel_inner_block, kernel_output_columns);
  dispatch.inner_block = kernel_inner_block;
  dispatch.output_column_block = kernel_output_columns;
  dispatch.orientation = problem.orientation;
  // One result partition in each direction and Complete staging; parallel_gemm_variants overwrites
  // these per variant.
  dispatch.distribution =
      gemm_distribution::ParallelReduction{.row_partitions = r,
                                           .column_partitions = c,
                                           .inner_partitions = i,
                                           .result_row_partitions = 1,
                                           .result_column_partitions = 1,
                                           .reduction_staging = ReductionStaging::Complete};
  return variant;
}

// (result row partitions, result column partitions) pairs: the plain grid, and with the flag
// the result spread over i times as many tiles along the rows or, failing that, the columns.
std::vector<std::pair<std::uint16_t, std::uint16_t>>
result_partitionings(const ParallelGemmProblem& problem, const ParallelGemmGrid& grid,
                     bool distributed_result_is_useful) {
  // The distributed option needs at least i rows per row partition; failing that, it needs i
  // column groups per column partition; failing both, only the plain grid remains. Example: 64
  // rows over 4 row partitions with i = 2 allows (2, 1); 4 rows over 4, with 8 column groups over
  // 2, allows (1, 2).
  const std::uint16_t i = grid.inner_partitions;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> options{{1, 1}};
  if (!distributed_result_is_useful)
    return options;
  const std::uint16_t maximum_result_rows =
      std::min(saturating_cast<std::uint16_t>(problem.rows / grid.row_partitions), i);
  const std::uint16_t maximum_result_columns =
      std::min(static_cast<std::uint16_t>(problem.column_groups / grid.column_partitions), i);
  if (i <= maximum_result_rows)
    options.emplace_back(i, std::uint16_t{1});
  else if (i <= maximum_result_columns)
    options.emplace_back(std::uint16_t{1}, i);
  return options;
}

} // namespace

// Returns nullopt unless the seed qualifies, both inputs have rank at least 2, the candidate has
// two inputs, both group counts fit uint16, the output splits its last axis into exactly
// tile_count partitions, and the weights are standard-class with direct staging.
std::optional<ParallelGemmProblem> parallel_gemm_problem(const OperatorCandidate& candidate,
                                                         std::span<const TensorType> inputs,
                                                         GemmOrientation orientation) {
  if (!is_output_stationary_gemm(candidate))
    return std::nullopt;
  if (inputs.size() != 2 || inputs[0].shape.rank() < 2 || inputs[1].shape.rank() < 2)
    return std::nullopt;
  if (candidate.inputs.size() < 2)
    return std::nullopt;

  const std::vector<std::uint32_t>& left = inputs[0].shape.dimensions;
  const std::vector<std::uint32_t>& right = inputs[1].shape.dimensions;
  ParallelGemmProblem problem;
  problem.orientation = orientation;
  // The left input is [..., M, K] and the right ends in N; swapped orientation exchanges the roles
  // of rows and columns.
  problem.inner = left[left.size() - 1];
  problem.normal_rows = left[left.size() - 2];
  const std::uint32_t normal_columns = right[right.size() - 1];
  const bool normal = orientation == GemmOrientation::Normal;
  problem.rows = normal ? problem.normal_rows : normal_columns;
  problem.columns = normal ? normal_columns : problem.normal_rows;
  // Leading left axes are multiplied into outer_rows with saturation; a left shape [2, 3, M, K]
  // multiplies it by 6.
  for (std::size_t axis = 0; axis + 2 < left.size(); ++axis)
    problem.outer_rows =
        tavix_platform::saturating_mul(problem.outer_rows, std::uint64_t{left[axis]});

  const Layout& output_layout = candidate.output.format.layout;
  problem.tile_count = output_layout.tiling.tile_count;
  // A problem wider than 1048560 elements in columns or inner has more than 65535 groups and is
  // not searched.
  const auto column_groups =
      tavix_platform::checked_cast<std::uint16_t>(div_ceil(problem.columns, GROUP));
  const auto inner_groups =
      tavix_platform::checked_cast<std::uint16_t>(div_ceil(problem.inner, GROUP));
  if (!column_groups || !inner_groups)
    return std::nullopt;
  problem.column_groups = *column_groups;
  problem.inner_groups = *inner_groups;

  // The seed must split its output into one column block per tile.
  if (axis_partitions(output_layout, tensor_axis::FromEnd{1}) != problem.tile_count)
    return std::nullopt;
  const OperandRequirement& weights = candidate.inputs[1];
  if (weights.format.layout.memory_class != MemoryClass::Tavix21Standard ||
      weights.local_staging != LocalOperandStaging::Direct)
    return std::nullopt;

  // In swapped orientation the right input plays the left role, so the element sizes are read from
  // swapped positions.
  const std::size_t left_role = normal ? 0 : 1;
  problem.left_element_bytes = precision::bytes(candidate.inputs[left_role].format.precision);
  problem.right_element_bytes = precision::bytes(candidate.inputs[1 - left_role].format.precision);
  problem.output_element_bytes = precision::bytes(candidate.output.format.precision);
  return problem;
}

std::vector<ParallelGemmGrid> parallel_gemm_grids(const ParallelGemmProblem& problem) {
  std::vector<ParallelGemmGrid> grids;
  const std::uint16_t tile_count = problem.tile_count;
  // A grid must use at least half of the tiles, rounded up.
  const std::uint16_t minimum_used_tiles = div_ceil<std::uint16_t>(tile_count, 2);
  const std::uint16_t rows = saturating_cast<std::uint16_t>(problem.rows);
  const std::uint16_t maximum_inner = std::min(problem.inner_groups, tile_count);
  // i starts at 2, since one inner partition has nothing to reduce; it is bounded by both the
  // inner groups and the tile count.
  for (std::uint32_t inner = 2; inner <= maximum_inner; ++inner) {
    const auto i = static_cast<std::uint16_t>(inner);
    const auto tiles_per_inner = static_cast<std::uint16_t>(tile_count / i);
    const std::uint16_t maximum_columns = std::min(tiles_per_inner, problem.column_groups);
    for (std::uint32_t column = 1; column <= maximum_columns; ++column) {
      const auto c = static_cast<std::uint16_t>(column);
      // Each (i, c) gets the largest row count that fits in tile_count / i tiles, capped by the
      // matrix rows. With 16 tiles and i = 2, c = 3 gives r = 2 and 12 used tiles, and c = 5 gives
      // r = 1 and 10 used tiles; both meet the minimum of 8.
      const std::uint16_t r = std::min(static_cast<std::uint16_t>(tiles_per_inner / c), rows);
      const std::uint16_t used_tiles = tile_product(tile_product(r, c), i);
      if (used_tiles < minimum_used_tiles)
        continue;
      if (const auto grid = admitted_grid(problem, r, c, i, used_tiles))
        grids.push_back(*grid);
    }
  }
  return grids;
}

std::vector<ParallelGemmGrid>
parallel_gemm_proxy_frontier(std::span<const ParallelGemmGrid> grids) {
  // Online Pareto scan: a grid is dropped if a kept grid dominates it; otherwise it removes every
  // kept grid it dominates.
  std::vector<ParallelGemmGrid> frontier;
  for (const ParallelGemmGrid& grid : grids) {
    if (std::any_of(frontier.begin(), frontier.end(),
                    [&](const ParallelGemmGrid& kept) { return dominates(kept, grid); }))
      continue;
    std::erase_if(frontier, [&](const ParallelGemmGrid& kept) { return dominates(grid, kept); });
    frontier.push_back(grid);
  }
  // Sorted by ParallelGemmGrid's own ordering, which sets the order in which variants are built.
  std::sort(frontier.begin(), frontier.end());
  return frontier;
}

std::vector<OperatorCandidate> parallel_gemm_variants(const OperatorCandidate& candidate,
                                                      const ParallelGemmProblem& problem,
                                                      const ParallelGemmGrid& grid,
                                                      bool distributed_result_is_useful) {
  const std::uint16_t r = grid.row_partitions;
  const std::uint16_t c = grid.column_partitions;
  const std::uint16_t i = grid.inner_partitions;
  // Kernel blocks are per-partition shares rounded up to whole groups: 10 inner groups over 4
  // partitions give 48, and 20 column groups over 3 give 112.
  const std::uint32_t kernel_inner_block = tavix_platform::saturating_mul<std::uint32_t>(
      div_ceil<std::uint32_t>(problem.inner_groups, i), GROUP);
  const std::uint32_t kernel_output_columns = tavix_platform::saturating_mul<std::uint32_t>(
      div_ceil<std::uint32_t>(problem.column_groups, c), GROUP);
  // base_variant takes the inner block as uint16, so a larger block yields no variants.
  if (kernel_inner_block > std::numeric_limits<std::uint16_t>::max())
    return {};

  const bool normal = problem.orientation == GemmOrientation::Normal;
  const std::size_t physical_right_index = normal ? 1 : 0;
  const TensorAxis physical_column_axis =
      normal ? TensorAxis{tensor_axis::FromEnd{1}} : TensorAxis{tensor_axis::FromEnd{2}};
  // Only the swapped orientation also tries matching local staging for the stored operand.
  std::vector<LocalOperandStaging> local_staging_options{LocalOperandStaging::Direct};
  if (!normal)
    local_staging_options.push_back(LocalOperandStaging::MatchRemote);
  const auto partitionings = result_partitionings(problem, grid, distributed_result_is_useful);

  std::vector<OperatorCandidate> variants;
  // Each layout is emitted once per local staging and for both reduction stagings: two variants in
  // normal orientation and four in swapped.
  const auto emit_stagings = [&](const OperatorCandidate& variant) {
    for (const LocalOperandStaging staging : local_staging_options) {
      OperatorCandidate staged = variant;
      staged.inputs[physical_right_index].local_staging = staging;
      for (const ReductionStaging reduction :
           {ReductionStaging::Complete, ReductionStaging::Streamed}) {
        parallel_reduction(staged).reduction_staging = reduction;
        variants.push_back(staged);
      }
    }
  };

  // Every grid tries both memory classes for the stored operand.
  for (const MemoryClass memory_class :
       {MemoryClass::Tavix21Standard, MemoryClass::Tavix21Interleaved}) {
    const OperatorCandidate base =
        base_variant(candidate, problem, grid, static_cast<std::uint16_t>(kernel_inner_block),
                     kernel_output_columns, memory_class);
    for (const auto& [result_row_partitions, result_column_partitions] : partitionings) {
      const std::uint16_t result_rows = tile_product(r, result_row_partitions);
      const std::uint16_t result_columns = tile_product(c, result_column_partitions);
      // When the result is spread over columns, each result column partition gets one 16-column
      // group.
      const std::uint32_t result_column_block =
          result_column_partitions > 1 ? GROUP : kernel_output_columns;
      for (const GridOrder order : {GridOrder::ColumnsFast, GridOrder::RowsFast}) {
        const bool plain_grid = result_row_partitions == 1 && result_column_partitions == 1;
        // RowsFast is tried only for the plain grid with more than one row and more than one
        // column of tiles.
        if (order == GridOrder::RowsFast &&
            (!plain_grid || result_rows == 1 || result_columns == 1))
          continue;
        OperatorCandidate variant = base;
        gemm_distribution::ParallelReduction& distribution = parallel_reduction(variant);
        distribution.result_row_partitions = result_row_partitions;
        distribution.result_column_partitions = result_column_partitions;
        const std::uint16_t result_tiles = tile_product(result_rows, result_columns);
        Layout output =
            normal ? Layout::panel_left_result_grid(result_column_block, result_tiles, result_rows,
                                                    result_columns, order)
                   : Layout::panel_transposed_left_result_grid(result_column_block, result_tiles,
                                                               result_rows, result_columns, order);
        // Balancing uses the last axis in normal orientation and the second-to-last when
        // transposed.
        balance_parallel_gemm_columns(output, physical_column_axis);
        variant.output.format.layout = std::move(output);
        emit_stagings(variant);

        // An odd M leaves half an exchange word at the end of F16 rows; a padded copy rounds
        // row blocks up to even sizes when the output has few enough row partitions for it.
        if (!normal || problem.normal_rows % 2 == 0)
          continue;
        // Example: M = 7 admits at most ceil(7 / 2) = 4 output row partitions; when the output has
        // no row tiling, the grid's r is used.
        const std::uint16_t output_row_partitions =
            axis_partitions(variant.output.format.layout, tensor_axis::FromEnd{2}).value_or(r);
        if (output_row_partitions > div_ceil<std::uint32_t>(problem.normal_rows, 2))
          continue;
        // The padded copy pads the rows of input 0 and of the output; the unpadded variant has
        // already been emitted.
        OperatorCandidate padded = std::move(variant);
        pad_matrix_rows_to_f16_exchange_word(padded.inputs[0].format.layout);
        pad_matrix_rows_to_f16_exchange_word(padded.output.format.layout);
        emit_stagings(padded);
      }
    }
  }
  return variants;
}

} // namespace tavix_codegen::mid
