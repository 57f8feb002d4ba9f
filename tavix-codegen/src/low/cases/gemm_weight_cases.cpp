// Scenario cases of where matrix-product weights live after tile lowering: weights stored on
// owner tiles apart from the compute tiles get disjoint owner groups, weights in a partial grid
// keep the storage of one grid block per shard, and weights kept resident in interleaved
// block-major form are read in place, without a local copy or an exchange.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "low/cases/low_case_support.hpp"
#include "low/cases/low_cases.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low::tests {

namespace {

using tavix_platform::CaseRng;

mid::MidOperator gemm_operator(mid::AccumulationPrecision accumulate) {
  return mid::mid_operator::Gemm{.options = {}, .multiply = F16, .accumulate = accumulate};
}

// The one matrix-product candidate of the weight-storage cases, with its default dispatch.
mid::OperatorCandidate weight_storage_candidate(mid::AccumulationPrecision accumulate,
                                                const mid::TensorFormat& left,
                                                const mid::TensorFormat& weights,
                                                const mid::TensorFormat& output,
                                                mid::LocalOperandStaging weight_staging) {
  // The left operand carries an access tail of 16, the weights the chosen staging mode, and the
  // dispatch is left at its default.
  return mid::OperatorCandidate::create(
      gemm_operator(accumulate),
      {mid::OperandRequirement::create(left, 32).with_access_tail(16),
       mid::OperandRequirement::create(weights, 32).with_local_staging(weight_staging)},
      mid::OperandRequirement::create(output, 32));
}

const LowInput& program_input(const LowProgram& program, std::string_view name) {
  // Looks up an input by name; a missing name fails the case instead of returning nothing.
  const auto found = std::ranges::find(program.inputs, name, &LowInput::name);
  TAVIX_INVARIANT(found != program.inputs.end(), "no program input {}", name);
  return *found;
}

// The set of tiles holding any shard of the named input; several shards on one tile count once.
std::set<std::uint16_t> owner_tiles_of(const LowProgram& program, std::string_view name) {
  std::set<std::uint16_t> owners;
  for (const LowShardId shard : program_input(program, name).shards)
    owners.insert(program.shards.at(shard.index()).tile);
  return owners;
}

bool is_matrix_block(const mid::ElementOrder& order, std::uint16_t row_block,
                     std::uint16_t column_block) {
  // True only for a block-major Matrix order with exactly these block sizes; other orders, or
  // other block sizes, give false.
  const auto* block_major = std::get_if<mid::element_order::BlockMajor>(&order);
  return block_major &&
         block_major->order == mid::BlockMajorOrder(mid::block_major_order::Matrix{
                                   .row_block = row_block, .column_block = column_block});
}

} // namespace

TAVIX_CASE(randomized_parameter_owner_groups_pack_independently_of_compute_tiles) {
  CaseRng rng(0x706172616D73);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const auto owner_tiles = static_cast<std::uint16_t>(1u << rng.range_inclusive(1, 3));
    // Compute tiles are twice the owner tiles, so one weight set alone cannot cover all compute
    // tiles.
    const auto compute_tiles = static_cast<std::uint16_t>(2 * owner_tiles);
    // One 64-row inner block per owner tile.
    const std::uint32_t inner = 64u * owner_tiles;
    const std::uint32_t rows = compute_tiles * rng.range_inclusive<std::uint32_t>(1, 4);

    graph::ComputeGraph graph;
    const graph::ValueId left = required(graph.host_input("left", {rows, inner}));
    // Two products share the left operand but use separate weight parameters.
    const graph::ValueId first_weights = required(graph.parameter("right.0", {inner, 64}));
    const graph::ValueId second_weights = required(graph.parameter("right.1", {inner, 64}));
    const graph::ValueId first = required(graph.gemm(left, first_weights));
    const graph::ValueId second = required(graph.gemm(left, second_weights));
    required(graph.set_outputs({first, second}));

    const mid::TensorFormat left_format{F16, mid::Layout::panel_left(64, compute_tiles)};
    const mid::TensorFormat weight_format{
        F16, mid::Layout::block_major_matrix_storage(64, 64, 1, owner_tiles, 1,
                                                     mid::MemoryClass::Tavix21Standard)};
    const mid::TensorFormat output_format{F16, mid::Layout::panel_left_result(compute_tiles)};
    mid::PipelineConfig config = mid::PipelineConfig::create(compute_tiles)
                                     .with_input(left, left_format)
                                     .with_input(first_weights, weight_format)
                                     .with_input(second_weights, weight_format);
    config.operator_candidates = {
        weight_storage_candidate(mid::AccumulationPrecision::F16, left_format, weight_format,
                                 output_format, mid::LocalOperandStaging::Direct)};

    const mid::MidGraph planned = required(mid::lower(graph, config, cost::Tavix21CostModel{}));
    // Operations without an operator plan are skipped. Each planned product must keep its weights
    // on owner_tiles tiles while its output spans compute_tiles.
    for (const mid::MidOperation& operation : planned.operations) {
      if (!operation.operator_plan)
        continue;
      const mid::OperatorRequirements& requirements = operation.operator_plan->requirements;
      TAVIX_INVARIANT(requirements.inputs.at(1).format.layout.tiling.tile_count == owner_tiles &&
                          requirements.output.format.layout.tiling.tile_count == compute_tiles,
                      "");
    }

    const LowProgram program = required(lower_to_tiles(planned, config));
    const std::set<std::uint16_t> first_owners = owner_tiles_of(program, "right.0");
    const std::set<std::uint16_t> second_owners = owner_tiles_of(program, "right.1");
    // Each weight set lands on exactly owner_tiles tiles, and the two sets never share a tile. For
    // example, 4 owners each within 8 compute tiles form two groups of 4.
    TAVIX_INVARIANT_EQ(first_owners.size(), std::size_t{owner_tiles}, "case {}", iteration);
    TAVIX_INVARIANT_EQ(second_owners.size(), std::size_t{owner_tiles}, "case {}", iteration);
    TAVIX_INVARIANT(
        std::ranges::none_of(first_owners,
                             [&](std::uint16_t tile) { return second_owners.contains(tile); }),
        "case {}", iteration);
  }
}

TAVIX_CASE(randomized_partially_sharded_weight_grids_preserve_storage) {
  CaseRng rng(0x7374726D67656D6D);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const std::uint32_t row_log = rng.range_inclusive<std::uint32_t>(1, 2);
    const auto row_partitions = static_cast<std::uint16_t>(1u << row_log);
    // Inner partitions run from 2 up to the row-partition count, both powers of two, so
    // row_partitions / inner_partitions is 1 or 2.
    const auto inner_partitions =
        static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(1, row_log));
    const auto column_partitions =
        static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(0, 2));
    const std::uint32_t rows = row_partitions * rng.range_inclusive<std::uint32_t>(1, 4);
    // Inner blocks are a multiple of row_partitions, so any inner_partitions divides them evenly.
    const std::uint32_t inner_blocks = row_partitions * rng.range_inclusive<std::uint32_t>(1, 2);
    const mid::LocalOperandStaging weight_staging =
        rng.fair_bool() ? mid::LocalOperandStaging::Direct : mid::LocalOperandStaging::MatchRemote;
    const auto tiles = static_cast<std::uint16_t>(row_partitions * column_partitions);
    const std::uint32_t inner = 64 * inner_blocks;
    const std::uint32_t columns = 64u * column_partitions;

    graph::ComputeGraph graph;
    const graph::ValueId left = required(graph.host_input("left", {rows, inner}));
    const graph::ValueId right = required(graph.parameter("right", {inner, columns}));
    const graph::ValueId product = required(graph.gemm(left, right));
    required(graph.set_outputs({product}));

    const mid::TensorFormat left_format{
        F16, mid::Layout::panel_left_grid(64, tiles, row_partitions, column_partitions,
                                          mid::GridOrder::ColumnsFast)};
    const mid::TensorFormat weight_format{
        F16, mid::Layout::block_major_matrix_storage(
                 64, 64, column_partitions, inner_partitions,
                 static_cast<std::uint16_t>(row_partitions / inner_partitions),
                 mid::MemoryClass::Tavix21Standard)};
    const mid::TensorFormat output_format{
        F16, mid::Layout::panel_left_result_grid(64, tiles, row_partitions, column_partitions,
                                                 mid::GridOrder::ColumnsFast)};
    mid::PipelineConfig config = mid::PipelineConfig::create(tiles)
                                     .with_input(left, left_format)
                                     .with_input(right, weight_format);
    config.operator_candidates = {weight_storage_candidate(mid::AccumulationPrecision::F32,
                                                           left_format, weight_format,
                                                           output_format, weight_staging)};
    const mid::MidGraph planned = required(mid::lower(graph, config, cost::Tavix21CostModel{}));
    const LowProgram program = required(lower_to_tiles(planned, config));

    using tavix_platform::saturating_mul;
    // The expected size is one grid block of F16 values at 2 bytes each. For example, inner 256
    // over 2 partitions and 128 columns over 2 partitions give 128 * 64 * 2 = 16384 bytes.
    const std::uint32_t expected_weight_bytes = saturating_mul(
        saturating_mul(tavix_platform::div_ceil<std::uint32_t>(inner, inner_partitions),
                       tavix_platform::div_ceil<std::uint32_t>(columns, column_partitions)),
        2u);
    // Input 1 is the weight parameter. Each of its shards must hold exactly one block, whatever
    // the staging mode.
    for (const LowShardId shard : program.inputs.at(1).shards)
      TAVIX_INVARIANT_EQ(required(storage::shard_storage_bytes(program.shards.at(shard.index()))),
                         expected_weight_bytes, "");
  }
}

TAVIX_CASE(randomized_resident_blocked_weights_lower_without_panel_copies) {
  CaseRng rng(0x72657369);
  for (std::uint32_t iteration = 0; iteration < 48; ++iteration) {
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range_inclusive(0, 3));
    const std::uint32_t rows = tiles * rng.range_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t inner = 64 * rng.range_inclusive<std::uint32_t>(2, 4);
    const std::uint32_t columns = 64 * rng.range_inclusive<std::uint32_t>(1, 4);

    graph::ComputeGraph graph;
    const graph::ValueId left = required(graph.host_input("left", {rows, inner}));
    const graph::ValueId right = required(graph.parameter("right", {inner, columns}));
    const graph::ValueId product = required(graph.gemm(left, right));
    required(graph.set_outputs({product}));
    mid::PipelineConfig config =
        mid::PipelineConfig::create(tiles).with_automatic_input(left, F16).with_automatic_input(
            right, F16);
    // Drops every candidate except an output-stationary blocked product whose weights are in 64x16
    // block-major order, on all tiles, in interleaved memory. Candidates with fewer than two
    // inputs are dropped as well.
    std::erase_if(config.operator_candidates, [&](const mid::OperatorCandidate& candidate) {
      const auto* blocked = std::get_if<mid::operator_dispatch::BlockedGemm>(&candidate.dispatch);
      if (!blocked ||
          !std::holds_alternative<mid::gemm_distribution::OutputStationary>(
              blocked->distribution) ||
          candidate.inputs.size() < 2)
        return true;
      const mid::Layout& weights = candidate.inputs[1].format.layout;
      return !(is_matrix_block(weights.order, 64, 16) && weights.tiling.tile_count == tiles &&
               weights.memory_class == mid::MemoryClass::Tavix21Interleaved);
    });

    const mid::MidGraph planned = required(mid::lower(graph, config, cost::Tavix21CostModel{}));
    // Uses the first operator operation; its input 1 is the weight value, which must carry the
    // 64x16 block-major order.
    const auto first_operator =
        std::ranges::find_if(planned.operations, [](const mid::MidOperation& operation) {
          return std::holds_alternative<mid::mid_operation_kind::Operator>(operation.kind);
        });
    TAVIX_INVARIANT(first_operator != planned.operations.end(), "no operator was planned");
    const mid::MidValueId weights = first_operator->inputs.at(1);
    TAVIX_INVARIANT_EQ(planned.values.at(weights.index()).tensor_type.format.layout.order,
                       mid::ElementOrder(mid::element_order::BlockMajor{
                           mid::block_major_order::Matrix{.row_block = 64, .column_block = 16}}),
                       "");

    const LowProgram program = required(lower_to_tiles(planned, config));
    bool interleaved_gemm = false;
    for (const TileWorkList& list : program.tiles) {
      // No tile may contain a local copy or an exchange, so the weights are read where they are
      // stored.
      for (const TileWork step : list.work)
        TAVIX_INVARIANT(step.kind() != TileWork::Kind::LocalCopy &&
                            step.kind() != TileWork::Kind::Exchange,
                        "");
      // At least one kernel on some tile must be a matrix product that loads its weights
      // interleaved.
      for (const TileWorkRef step : program.work(list)) {
        const auto* kernel = std::get_if<tile_work_ref::Kernel>(&step);
        const auto* planned_kernel =
            kernel ? std::get_if<tile_kernel::Planned>(&kernel->run.kernel()) : nullptr;
        const auto* gemm = planned_kernel
                               ? std::get_if<mid::tile_kernel_spec::Gemm>(&planned_kernel->spec)
                               : nullptr;
        interleaved_gemm =
            interleaved_gemm || (gemm && gemm->weights == mid::GemmWeightLoad::Interleaved);
      }
    }
    TAVIX_INVARIANT(interleaved_gemm, "");
  }
}

} // namespace tavix_codegen::low::tests
