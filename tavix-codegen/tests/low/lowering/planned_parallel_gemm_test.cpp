// Matrix products as the planner plans them, through `mid::lower` and `low::lower_to_tiles`:
// swapped parallel-reduction plans, whose left role is the weights. The weights have no batch
// axis where the activations and the output have one, and the partials must still group by
// row piece and column partition, one partial per inner partition.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/parallel_gemm.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::low {
namespace {

using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::ScopedSubscriber;

const mid::Precision F16 = mid::precision::F16{};

struct Product {
  graph::TensorShape activations;
  graph::TensorShape weights;
  std::uint16_t tiles;
};

graph::ComputeGraph product_graph(const Product& product) {
  graph::ComputeGraph graph;
  const graph::ValueId left = *graph.host_input("activations", product.activations);
  const graph::ValueId right = *graph.parameter("weights", product.weights);
  EXPECT_TRUE(graph.set_outputs({*graph.gemm(left, right)}).has_value());
  return graph;
}

mid::PipelineConfig automatic_f16(const graph::ComputeGraph& graph, std::uint16_t tiles) {
  mid::PipelineConfig config = mid::PipelineConfig::create(tiles);
  for (const graph::GraphInput& input : graph.inputs())
    config = std::move(config).with_automatic_input(input.value, F16);
  return config;
}

const mid::OperatorPlan& product_plan(const mid::MidGraph& planned) {
  for (const mid::MidOperation& operation : planned.operations) {
    if (operation.operator_plan &&
        std::holds_alternative<mid::mid_operator::Gemm>(operation.operator_plan->operator_))
      return *operation.operator_plan;
  }
  throw std::runtime_error("the planned program holds no matrix product");
}

std::string event_field(const tavix_platform::log::Event& event, std::string_view name) {
  const std::string* value = event.find(name);
  return value ? *value : "<missing>";
}

// Lowers `planned` and checks the reduction of `distribution`: one partial group per row piece
// and column partition, every reduction summing one partial per inner partition, and every
// output shard written from a reduced sum.
void expect_lowered_reduction(const mid::MidGraph& planned, const mid::PipelineConfig& config,
                              const mid::gemm_distribution::ParallelReduction& distribution) {
  CapturingSubscriber subscriber(tavix_platform::log::Level::Debug);
  ScopedSubscriber scope(subscriber);
  const auto lowered = lower_to_tiles(planned, config);
  ASSERT_TRUE(lowered.has_value()) << tavix_platform::render(lowered.error());

  const auto prepared = subscriber.events_named("prepared parallel GEMM partials");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(event_field(prepared[0], "partial_groups"),
            std::to_string(distribution.row_partitions * distribution.column_partitions));

  std::set<LowShardId> reduced;
  for (const KernelRun& run : lowered->kernel_runs) {
    const auto* planned_kernel = std::get_if<tile_kernel::Planned>(&run.kernel());
    const auto* sum = planned_kernel
                          ? std::get_if<mid::tile_kernel_spec::ReductionSum>(&planned_kernel->spec)
                          : nullptr;
    if (!sum)
      continue;
    EXPECT_EQ(sum->partials, distribution.inner_partitions);
    reduced.insert(run.output.shard);
  }
  ASSERT_FALSE(reduced.empty());
  std::set<LowShardId> written;
  for (const LocalCopy& copy : lowered->local_copies) {
    if (reduced.contains(copy.source))
      written.insert(copy.destination);
  }
  ASSERT_EQ(lowered->outputs.size(), 1u);
  for (const LowShardId shard : lowered->outputs[0].shards)
    EXPECT_TRUE(written.contains(shard)) << "output shard " << shard.index();
}

TEST(PlannedParallelReduction, SwappedPlansOverWeightsWithoutABatchAxisLower) {
  using mid::ReductionStaging;
  struct Case {
    Product product;
    mid::gemm_distribution::ParallelReduction distribution;
  };
  // The default configuration plans each of these as a swapped reduction.
  const Case cases[] = {
      {{{{1, 16, 128}}, {{128, 8}}, 13}, {3, 1, 4, 1, 1, ReductionStaging::Complete}},
      {{{{1, 32, 96}}, {{96, 174}}, 10}, {5, 1, 2, 2, 1, ReductionStaging::Complete}},
      {{{{1, 64, 256}}, {{256, 7}}, 13}, {1, 4, 3, 1, 1, ReductionStaging::Complete}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(fmt::format("{} x {} on {} tiles",
                             tavix_platform::render(each.product.activations),
                             tavix_platform::render(each.product.weights), each.product.tiles));
    const graph::ComputeGraph graph = product_graph(each.product);
    const mid::PipelineConfig config = automatic_f16(graph, each.product.tiles);
    const auto planned = mid::lower(graph, config, cost::Tavix21CostModel{});
    ASSERT_TRUE(planned.has_value()) << mid::to_string(planned.error());

    // Guards the premise: another plan would not exercise the swapped roles.
    const auto* gemm =
        std::get_if<mid::operator_dispatch::BlockedGemm>(&product_plan(*planned).dispatch);
    ASSERT_NE(gemm, nullptr);
    ASSERT_EQ(gemm->orientation, mid::GemmOrientation::Swapped);
    ASSERT_EQ(gemm->distribution, mid::GemmDistribution(each.distribution))
        << tavix_platform::render(gemm->distribution);
    expect_lowered_reduction(*planned, config, each.distribution);
  }
}

mid::TileKernelSpec interleaved_gemm_kernel(mid::GemmKernelMode mode) {
  return mid::tile_kernel_spec::Gemm{.multiply = F16,
                                     .accumulate = mid::AccumulationPrecision::F16,
                                     .mode = mode,
                                     .weights = mid::GemmWeightLoad::Interleaved,
                                     .inner_block = 256,
                                     .output_columns = 64};
}

// The up projection of a block of 64 tokens, width 4096 and 32 heads on 1472 tiles, planned as
// the whole block's planner plans it (the block takes about a minute to plan, the product alone
// a moment): swapped over 92 row pieces by 16 inner partitions, the reduced result spread over
// 16 times as many row pieces. The plan is handed to the planner as its only candidate.
TEST(PlannedParallelReduction, TheWideBlocksUpProjectionOnEveryTileLowers) {
  const graph::ComputeGraph graph = product_graph({{{1, 64, 4096}}, {{4096, 16384}}, 1472});
  mid::PipelineConfig config = automatic_f16(graph, 1472);
  const mid::gemm_distribution::ParallelReduction distribution{
      92, 1, 16, 16, 1, mid::ReductionStaging::Complete};

  mid::Layout stored = mid::Layout::transposed_block_major_matrix_storage(
      256, 64, 1, 16, 92, mid::MemoryClass::Tavix21Interleaved);
  mid::balance_parallel_gemm_columns(stored, mid::tensor_axis::FromEnd{2});
  mid::Layout result = mid::Layout::panel_transposed_left_result_grid(64, 1472, 92 * 16, 1,
                                                                      mid::GridOrder::ColumnsFast);
  mid::balance_parallel_gemm_columns(result, mid::tensor_axis::FromEnd{2});
  const mid::MidOperator product = mid::mid_operator::Gemm{
      .options = {}, .multiply = F16, .accumulate = mid::AccumulationPrecision::F16};
  mid::OperatorCandidate candidate =
      mid::OperatorCandidate::create(
          product,
          {mid::OperandRequirement::create({.precision = F16, .layout = std::move(stored)}, 32)
               .with_access_tail(16),
           mid::OperandRequirement::create(
               {.precision = F16,
                .layout = mid::Layout::panel_transposed_left_parallel_grid(256, 1472, 92, 1, 16)},
               32)},
          mid::OperandRequirement::create({.precision = F16, .layout = std::move(result)}, 32))
          .with_dispatch(mid::operator_dispatch::BlockedGemm{
              .initialize = interleaved_gemm_kernel(mid::GemmKernelMode::Initialize),
              .accumulate = interleaved_gemm_kernel(mid::GemmKernelMode::Accumulate),
              .inner_block = 256,
              .output_column_block = 64,
              .orientation = mid::GemmOrientation::Swapped,
              .distribution = distribution});
  candidate.memory_relations = {mid::memory_relation::DistinctElements{
      {mid::memory_operand::Output{}, mid::memory_operand::Input{1}}}};
  config.operator_candidates = {candidate};
  config.shape_aware_active_tile_counts = false;

  const auto planned = mid::lower(graph, config, cost::Tavix21CostModel{});
  ASSERT_TRUE(planned.has_value()) << mid::to_string(planned.error());
  const mid::OperatorPlan& plan = product_plan(*planned);
  ASSERT_EQ(plan.dispatch, candidate.dispatch);
  ASSERT_EQ(plan.requirements.inputs, candidate.inputs);
  ASSERT_EQ(plan.requirements.output, candidate.output);
  expect_lowered_reduction(*planned, config, distribution);
}

} // namespace
} // namespace tavix_codegen::low
