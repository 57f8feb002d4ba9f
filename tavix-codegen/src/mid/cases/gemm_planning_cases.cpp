// Scenario cases of matrix-product planning: the parallel-reduction grids cover uneven extents,
// interleaved weights are priced cheaper, parameter storage keeps one copy of the weights, and a
// lowered product makes every change of format an operation of its own.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "mid/cases/mid_case_support.hpp"
#include "mid/cases/mid_cases.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/candidates.hpp"
#include "tavix_codegen/mid/planning/parallel_gemm.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/planning/plans.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid::tests {

namespace {} // namespace

// Each iteration picks a three-axis grid and sizes the product so every extent overshoots whole
// blocks. It then derives parallel-reduction candidates from a base candidate that spreads columns
// over all tiles.
TAVIX_CASE(randomized_parallel_reduction_candidates_cover_uneven_three_axis_grids) {
  tavix_platform::CaseRng rng(0x7061727469616C73);
  // 64 is the output column block, matching the other 64-wide blocks handed to the base candidate.
  constexpr std::uint32_t OUTPUT_COLUMNS = 64;
  // Counts iterations in which at least one candidate leaves the result spread over tiles.
  std::uint32_t distributed_iterations = 0;
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    const auto inner_partitions = rng.range_inclusive<std::uint16_t>(2, 4);
    const auto column_partitions = rng.range_inclusive<std::uint16_t>(1, 4);
    const auto row_partitions = rng.range_inclusive<std::uint16_t>(1, 8);
    // The tile count is the product of the three partitions, anywhere from 2 to 128.
    const auto tiles =
        static_cast<std::uint16_t>(row_partitions * column_partitions * inner_partitions);
    // rng.range excludes its upper bound, so k is 64 per inner partition plus 0 to 63. n is built
    // the same way from the column partitions.
    const std::uint32_t k = 64u * inner_partitions + rng.range<std::uint32_t>(0, 64);
    const std::uint32_t n =
        OUTPUT_COLUMNS * column_partitions + rng.range<std::uint32_t>(0, OUTPUT_COLUMNS);
    // m is at least the number of row partitions.
    const std::uint32_t m = row_partitions + rng.range_inclusive<std::uint32_t>(0, 16);

    // The base grid has one row and one column per tile, with weights resident in standard memory.
    const OperatorCandidate base = panel_grid_gemm_operator_candidate(
        F16, 64, 16, OUTPUT_COLUMNS,
        PanelGridShape{.tile_count = tiles,
                       .row_partitions = 1,
                       .column_partitions = tiles,
                       .order = GridOrder::ColumnsFast},
        PanelWeightPlacement::resident(MemoryClass::Tavix21Standard));
    // Both operands arrive row-sharded over all tiles.
    const std::vector<TensorType> inputs{
        TensorType::create({m, k}, F16, Layout::row_sharded(tiles)),
        TensorType::create({k, n}, F16, Layout::row_sharded(tiles))};
    const PipelineConfig config = PipelineConfig::create(tiles).with_planning_beam_width(16);
    const graph::TensorShape output{m, n};

    const std::vector<OperatorCandidate> candidates =
        parallel_reduction_candidates(base, inputs, output, config, cost::Tavix21CostModel{}, true);
    // An empty list means the shape got no grid at all, which fails the case.
    TAVIX_INVARIANT(!candidates.empty(), "shape={}x{}x{} tiles={} output_columns={}", m, k, n,
                    tiles, OUTPUT_COLUMNS);

    bool distributed = false;
    for (const OperatorCandidate& candidate : candidates) {
      // Every candidate must accept the actual input types and output shape.
      TAVIX_INVARIANT(candidate.supports(inputs, output),
                      "unsupported candidate: {}; shape={}x{}x{}",
                      tavix_platform::render(candidate), m, k, n);
      // Both lookups must succeed: a candidate that is not a blocked GEMM with a
      // parallel-reduction distribution fails.
      const auto* blocked = std::get_if<operator_dispatch::BlockedGemm>(&candidate.dispatch);
      const auto* grid =
          blocked == nullptr
              ? nullptr
              : std::get_if<gemm_distribution::ParallelReduction>(&blocked->distribution);
      TAVIX_INVARIANT(grid != nullptr, "random case {}: not a parallel reduction: {}", iteration,
                      tavix_platform::render(candidate.dispatch));
      // Starting from a 32-bit value keeps the product of the three 16-bit partition counts in
      // 32-bit arithmetic.
      const std::uint32_t used =
          std::uint32_t{grid->row_partitions} * grid->column_partitions * grid->inner_partitions;
      // Orientation picks which extent plays the rows. In normal orientation grid rows map to m
      // and covered columns to n; otherwise the two are swapped.
      const bool normal = blocked->orientation == GemmOrientation::Normal;
      const std::uint64_t columns_covered =
          std::uint64_t{grid->column_partitions} * blocked->output_column_block;
      // A grid must use at most all tiles and at least half of them, rounded up (24 tiles needs 12
      // or more). Its row partitions must not exceed the row extent. Its blocks must reach the
      // full extents: with k = 202 and 3 inner partitions, the inner block must be at least 68.
      TAVIX_INVARIANT(used <= tiles && used >= (tiles + 1u) / 2 &&
                          grid->row_partitions <= (normal ? m : n) &&
                          columns_covered >= (normal ? n : m) &&
                          std::uint64_t{grid->inner_partitions} * blocked->inner_block >= k,
                      "random case {}: grid {} with blocks {}x{} does not cover {}x{}x{} on {} "
                      "tiles",
                      iteration, tavix_platform::render(*grid), blocked->inner_block,
                      blocked->output_column_block, m, k, n, tiles);
      // A result partition count other than one on either axis means the product stays spread over
      // tiles instead of being gathered.
      if (grid->result_row_partitions != 1 || grid->result_column_partitions != 1)
        distributed = true;
    }
    if (distributed)
      ++distributed_iterations;
  }
  // Over all 128 iterations, at least one candidate must offer a distributed result, or the case
  // fails.
  TAVIX_INVARIANT(distributed_iterations > 0, "no iteration offered a distributed result");
}

// Prices the same GEMM twice with weights that differ only in memory class. Interleaved weights
// must cost strictly fewer cycles than standard ones.
TAVIX_CASE(randomized_cycle_model_rewards_direct_interleaved_weight_loads) {
  tavix_platform::CaseRng rng(0x6379636C);
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    // Grid rows and columns are each 1, 2 or 4, so there are 1 to 16 tiles. m is a multiple of the
    // rows, k is 128 to 256, and n is exactly 64 per column, so the blocks divide evenly.
    const auto rows = static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(0, 2));
    const auto columns = static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(0, 2));
    const auto tiles = static_cast<std::uint16_t>(rows * columns);
    const std::uint32_t m = rows * rng.range_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t k = 64 * rng.range_inclusive<std::uint32_t>(2, 4);
    const std::uint32_t n = 64u * columns;

    const TensorType left = TensorType::create(
        {m, k}, F16, Layout::panel_left_grid(64, tiles, rows, columns, GridOrder::ColumnsFast));
    Layout standard_layout =
        Layout::block_major_matrix_grid(64, 64, tiles, rows, columns, GridOrder::ColumnsFast);
    standard_layout.memory_class = MemoryClass::Tavix21Standard;
    // Copying the standard layout means the memory class is the only difference between the two
    // weight types.
    Layout direct_layout = standard_layout;
    direct_layout.memory_class = MemoryClass::Tavix21Interleaved;
    const TensorType standard = TensorType::create({k, n}, F16, standard_layout);
    const TensorType direct = TensorType::create({k, n}, F16, direct_layout);
    const TensorType output = TensorType::create(
        {m, n}, F16, Layout::panel_output_grid(64, tiles, rows, columns, GridOrder::ColumnsFast));

    const MidOperator gemm = mid_operator::Gemm{
        .options = {}, .multiply = F16, .accumulate = AccumulationPrecision::F32};
    const OperatorRequirements requirements{.inputs = {},
                                            .output = OperandRequirement::create(output.format, 8),
                                            .output_aliasing = output_aliasing::Fresh{},
                                            .memory_relations = {}};
    const cost::Tavix21CostModel model;
    // Both calls share the operator, dispatch, requirements, left operand and output, so only the
    // weight type varies.
    const std::uint64_t standard_cost = model.operator_cycles(
        gemm, default_dispatch(gemm), requirements, std::vector{left, standard}, output);
    const std::uint64_t direct_cost = model.operator_cycles(
        gemm, default_dispatch(gemm), requirements, std::vector{left, direct}, output);
    // A tie fails the case as well.
    TAVIX_INVARIANT(direct_cost < standard_cost,
                    "random case {}: interleaved weights cost {} cycles, standard {} ({}x{}x{} "
                    "on a {}x{} grid)",
                    iteration, direct_cost, standard_cost, m, k, n, rows, columns);
  }
}

// Checks that parameter storage keeps a single copy of the weights, laid out on its own tiling
// whatever compute grid the candidate uses.
TAVIX_CASE(randomized_parameter_storage_balances_one_copy_independently_of_compute_grids) {
  tavix_platform::CaseRng rng(0x6F776E657273);
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    // Row partitions are 2 to 16 and column partitions 1 to 16, all powers of two, giving up to
    // 256 tiles.
    const auto row_partitions =
        static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(1, 4));
    const auto column_partitions =
        static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(0, 4));
    const auto tiles = static_cast<std::uint16_t>(row_partitions * column_partitions);
    // The inner block count is a multiple of the row partitions, so the inner extent splits evenly
    // among them.
    const std::uint32_t inner_blocks = rng.range_inclusive<std::uint32_t>(1, 4) * row_partitions;
    const std::uint32_t inner = 64 * inner_blocks;
    const std::uint32_t columns = 64u * column_partitions;

    const OperatorCandidate candidate = panel_grid_gemm_operator_candidate(
        F16, 64, 16, 64,
        PanelGridShape{.tile_count = tiles,
                       .row_partitions = row_partitions,
                       .column_partitions = column_partitions,
                       .order = GridOrder::ColumnsFast},
        PanelWeightPlacement::resident(MemoryClass::Tavix21Interleaved));
    // The input shapes reuse the candidate's own formats, with one left row per row partition.
    const std::vector<TensorType> inputs{
        TensorType{{row_partitions, inner}, candidate.inputs[0].format},
        TensorType{{inner, columns}, candidate.inputs[1].format}};

    const std::vector<OperatorCandidate> variants =
        independent_parameter_storage(candidate, inputs, 1, PipelineConfig::create(tiles));
    TAVIX_INVARIANT(!variants.empty(), "case {}", iteration);
    // Each variant's weight tiling must hold a single replica and use no more tiles than exist.
    // Its tile count must equal the product of its axis partitions times the replicas, and it must
    // yield a padded shape for the weight extent.
    for (const OperatorCandidate& variant : variants) {
      const Layout& layout = variant.inputs[1].format.layout;
      const TensorTiling& tiling = layout.tiling;
      // The product is taken in 64 bits so large partition counts cannot overflow it.
      std::uint64_t partitions = 1;
      for (const AxisTiling& axis : tiling.axes)
        partitions *= axis.partitions;
      TAVIX_INVARIANT(tiling.replicas == 1, "case {}", iteration);
      TAVIX_INVARIANT(tiling.tile_count <= tiles, "case {}", iteration);
      TAVIX_INVARIANT(tiling.tile_count == partitions * tiling.replicas, "case {}", iteration);
      TAVIX_INVARIANT(layout.padded_shape({inner, columns}).has_value(), "case {}", iteration);
    }
  }
}

// Lowers a one-GEMM graph with a single forced candidate under random precisions, layouts and
// batch axes. It then checks the lowered GEMM against that candidate and requires every format
// change to be an operation of its own.
TAVIX_CASE(randomized_gemm_lowering_makes_every_format_boundary_explicit) {
  tavix_platform::CaseRng rng(0x6D696467);
  // Indexed with rng.range(0, 3), which draws 0 to 2.
  constexpr std::uint16_t INNER_BLOCKS[] = {8, 16, 32};
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    const auto tiles = rng.range_inclusive<std::uint16_t>(1, 64);
    // The row count is a whole multiple of the tile count.
    const std::uint32_t rows = tiles * small_dimension(rng);
    const std::uint32_t inner = 64 * rng.range_inclusive<std::uint32_t>(1, 2);
    const std::uint32_t columns = 64 * small_dimension(rng);
    // Zero to three leading batch axes of size 1 or 2 go on the left operand. The right operand
    // gets the same number of axes, all of size 1.
    std::vector<std::uint32_t> batches(rng.range_inclusive<std::uint32_t>(0, 3));
    for (std::uint32_t& batch : batches)
      batch = rng.range_inclusive<std::uint32_t>(1, 2);

    const Precision multiply = precision(rng);
    const Precision left_precision = precision(rng);
    const TensorFormat left_format = format(
        left_precision, Layout::panel_left(INNER_BLOCKS[rng.range<std::uint32_t>(0, 3)], tiles));
    // Half the time the right precision is F8E4M3 with a parameter drawn from -16 to 16.
    const Precision right_precision =
        rng.fair_bool() ? precision(rng)
                        : Precision(precision::F8E4M3{rng.range_inclusive<std::int8_t>(-16, 16)});
    const TensorFormat right_format =
        format(right_precision,
               Layout::block_major_matrix_storage(INNER_BLOCKS[rng.range<std::uint32_t>(0, 3)], 64,
                                                  tiles, 1, 1, MemoryClass::Tavix21Standard));
    const Precision output_precision = precision(rng);
    // An F16 multiply takes the left-result panel layout for its output; any other multiply takes
    // the plain panel output.
    const TensorFormat output_format =
        format(output_precision,
               multiply == F16 ? Layout::panel_left_result(tiles) : Layout::panel_output(tiles));
    const AccumulationPrecision accumulate =
        rng.fair_bool() ? AccumulationPrecision::F16 : AccumulationPrecision::F32;
    const OperatorCandidate candidate = OperatorCandidate::create(
        mid_operator::Gemm{.options = {}, .multiply = multiply, .accumulate = accumulate},
        {OperandRequirement::create(left_format, 32), OperandRequirement::create(right_format, 32)},
        OperandRequirement::create(output_format, 32));

    std::vector<std::uint32_t> left_shape = batches;
    left_shape.insert(left_shape.end(), {rows, inner});
    std::vector<std::uint32_t> right_shape(batches.size(), 1);
    right_shape.insert(right_shape.end(), {inner, columns});
    graph::ComputeGraph graph;
    const graph::ValueId left = required(graph.host_input("left", left_shape));
    const graph::ValueId right = required(graph.parameter("right", right_shape));
    const graph::ValueId product = required(graph.gemm(left, right));
    required(graph.set_outputs({product}));

    // Graph inputs get random precisions and row-sharded layouts unrelated to the candidate's
    // formats, so lowering has to convert them.
    PipelineConfig config = PipelineConfig::create(tiles);
    config = std::move(config).with_input(left, format(precision(rng), Layout::row_sharded(tiles)));
    config =
        std::move(config).with_input(right, format(precision(rng), Layout::row_sharded(tiles)));
    // Replacing the candidate list leaves lowering only this one candidate.
    config.operator_candidates = {candidate};

    const auto lowered = lower(graph, config, cost::Tavix21CostModel{});
    TAVIX_INVARIANT(lowered.has_value(),
                    "random case {}: tiles={} rows={} inner={} columns={} batches={}: {}",
                    iteration, tiles, rows, inner, columns, tavix_platform::render(batches),
                    tavix_platform::render(lowered.error()));
    // The first Operator operation is taken as the product, and it must hold a Gemm.
    const auto gemm_operation = std::find_if(
        lowered->operations.begin(), lowered->operations.end(), [](const MidOperation& operation) {
          return std::holds_alternative<mid_operation_kind::Operator>(operation.kind);
        });
    const mid_operator::Gemm* gemm =
        gemm_operation == lowered->operations.end()
            ? nullptr
            : std::get_if<mid_operator::Gemm>(
                  &std::get<mid_operation_kind::Operator>(gemm_operation->kind).op);
    TAVIX_INVARIANT(gemm != nullptr, "random case {}: expected GEMM", iteration);

    TAVIX_INVARIANT(gemm->multiply == multiply && gemm->accumulate == accumulate, "random case {}",
                    iteration);
    // The left operand must be read in exactly the candidate's format.
    TAVIX_INVARIANT(value(*lowered, gemm_operation->inputs[0]).tensor_type.format == left_format,
                    "random case {}", iteration);
    // The right operand is held only to the candidate's precision and layout order, not to its
    // full format.
    const TensorFormat& right_read = value(*lowered, gemm_operation->inputs[1]).tensor_type.format;
    TAVIX_INVARIANT(right_read.precision == right_format.precision &&
                        right_read.layout.order == right_format.layout.order,
                    "random case {}", iteration);
    const TensorType& result = value(*lowered, gemm_operation->results.front()).tensor_type;
    TAVIX_INVARIANT(result.shape == graph.value_shape(product) && result.format == output_format,
                    "random case {}", iteration);
    // Every change of format across the lowered operations must appear as its own operation.
    assert_conversions_are_explicit(*lowered, lowered->operations);
  }
}

} // namespace tavix_codegen::mid::tests
