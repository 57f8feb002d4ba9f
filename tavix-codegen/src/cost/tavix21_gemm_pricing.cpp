// Matrix-product pricing of the Tavix21 model: the matrix-unit kernel model, the weight feed
// and its owner penalty, packing, local staging, the operand or partial-sum exchange, the
// result remap and the capacity penalty, summed term by term on the most loaded tile.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>

#include "cost/tavix21_pricing.hpp"
#include "tavix_codegen/cost/spatial_occupancy.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/cost/tavix21_timing.hpp"
#include "tavix_codegen/estimate/gemm_estimates.hpp"
#include "tavix_codegen/estimate/memory_estimate.hpp"
#include "tavix_codegen/estimate/shard_size.hpp"

namespace tavix_codegen::cost {

namespace {

using mid::gemm_distribution::ParallelReduction;
using mid::operator_dispatch::BlockedGemm;
using tavix_platform::div_ceil;
using tavix_platform::saturating_product;
using tavix_platform::saturating_sub;
using tavix_platform::saturating_sum;

constexpr std::uint64_t UNRESOLVED = std::numeric_limits<std::uint64_t>::max();
// Inner elements per matrix-unit micro-group: an inner block must be a multiple of it.
constexpr std::uint64_t MATRIX_UNIT_INNER_GRANULE = 16;
constexpr std::uint64_t STANDARD_TO_INTERLEAVED_BYTES_PER_CYCLE = 6;
// Packing reads and writes the right operand's bytes.
constexpr std::uint64_t PACKING_FACTOR = 2;
// An F32 panel kernel reads four times the rows and takes twice the column-group time of F16.
constexpr std::uint64_t F32_ROW_FACTOR = 4;
constexpr std::uint64_t F32_GROUP_FACTOR = 2;

bool is_f16(const mid::Precision& precision) {
  return std::holds_alternative<mid::precision::F16>(precision);
}

std::uint64_t flops_per_cycle(const mid::Precision& multiply) {
  if (std::holds_alternative<mid::precision::F8E4M3>(multiply))
    return 256;
  if (is_f16(multiply))
    return 128;
  return 32;
}

// Which inputs play left and right, and where the inner and output-column axes lie.
struct GemmRoles {
  std::size_t left_index = 0;
  std::size_t right_index = 1;
  std::uint64_t left_inner_from_end = 1;
  std::uint64_t output_column_from_end = 1;
};

GemmRoles gemm_roles(mid::GemmOrientation orientation) {
  if (orientation == mid::GemmOrientation::Swapped)
    return {
        .left_index = 1, .right_index = 0, .left_inner_from_end = 2, .output_column_from_end = 2};
  return {};
}

const mid::TensorType* operand(std::span<const mid::TensorType> inputs, std::size_t index) {
  return index < inputs.size() ? &inputs[index] : nullptr;
}

// Read from the left operand's padded shape, the logical one when its layout does not fit.
std::uint64_t inner_extent(const mid::TensorType* left, std::uint64_t from_end) {
  if (left == nullptr)
    return 1;
  const auto padded = left->format.layout.padded_shape(left->shape);
  const graph::TensorShape& shape = padded ? *padded : left->shape;
  return detail::clamped_dimension_from_end(shape, from_end).value_or(1);
}

// The axis index comes from the output's rank and is applied to compute_output.
std::uint64_t output_columns_per_tile(const mid::TensorType& compute_output,
                                      const mid::TensorType& output, std::uint64_t from_end) {
  const std::uint64_t rank = output.shape.rank();
  const std::uint64_t axis = rank > from_end ? rank - from_end : 0;
  if (axis >= compute_output.shape.rank())
    return UNRESOLVED;
  return estimate::maximum_axis_shard_extent(compute_output, axis);
}

// The partitions of a block-major right operand's column-owner axis: the last axis of a
// transposed matrix, the second to last of a matrix.
std::uint64_t owner_partitions(const mid::TensorType& right) {
  const auto& block_major = std::get<mid::element_order::BlockMajor>(right.format.layout.order);
  const std::uint16_t owner_axis =
      std::holds_alternative<mid::block_major_order::TransposedMatrix>(block_major.order) ? 1 : 2;
  for (const mid::AxisTiling& axis_tiling : right.format.layout.tiling.axes) {
    const auto* from_end = std::get_if<mid::tensor_axis::FromEnd>(&axis_tiling.axis);
    if (from_end != nullptr && from_end->index == owner_axis)
      return axis_tiling.partitions;
  }
  return 1;
}

// Moving a tile's `bytes` to the tiles of another layout, in one exchange phase.
std::uint64_t remap_cycles(std::uint64_t bytes) {
  return saturating_sum({div_ceil<std::uint64_t>(bytes, TAVIX21_TIMING.exchange_bytes_per_cycle),
                         TAVIX21_TIMING.exchange_phase_cycles});
}

} // namespace

std::uint64_t standard_to_interleaved_copy_cycles(std::uint64_t bytes) {
  return saturating_sum({div_ceil<std::uint64_t>(bytes, STANDARD_TO_INTERLEAVED_BYTES_PER_CYCLE),
                         TAVIX21_TIMING.kernel_call_cycles});
}

std::optional<std::uint64_t>
panel_kernel_cycles(const mid::Precision& multiply, const mid::OperatorDispatch& dispatch,
                    const mid::TensorType* right, bool staged_local_weights,
                    std::uint64_t output_elements_per_tile, std::uint64_t output_columns_per_tile,
                    std::uint64_t k) {
  const auto* blocked = std::get_if<BlockedGemm>(&dispatch);
  if (blocked == nullptr)
    return std::nullopt;
  const std::uint64_t inner_block = blocked->inner_block;
  const std::uint64_t column_block = blocked->output_column_block;
  const std::uint64_t group_columns = TAVIX21_PANEL_TIMING.columns_per_column_group;
  if (inner_block == 0 || column_block == 0 || output_columns_per_tile == 0 ||
      inner_block % MATRIX_UNIT_INNER_GRANULE != 0 || column_block % group_columns != 0)
    return std::nullopt;
  // F8E4M3 has no matrix-unit model.
  if (std::holds_alternative<mid::precision::F8E4M3>(multiply))
    return std::nullopt;

  const std::uint64_t rows =
      div_ceil<std::uint64_t>(output_elements_per_tile, output_columns_per_tile);
  const std::uint64_t column_groups = div_ceil<std::uint64_t>(column_block, group_columns);
  const bool interleaved =
      staged_local_weights || (right != nullptr && right->format.layout.memory_class ==
                                                       mid::MemoryClass::Tavix21Interleaved);
  std::uint64_t row_cycles = rows;
  std::uint64_t group_cycles = interleaved
                                   ? TAVIX21_PANEL_TIMING.interleaved_f16_column_group_cycles
                                   : TAVIX21_PANEL_TIMING.standard_f16_column_group_cycles;
  if (!is_f16(multiply)) {
    row_cycles = saturating_product({rows, F32_ROW_FACTOR});
    group_cycles = TAVIX21_PANEL_TIMING.standard_f16_column_group_cycles * F32_GROUP_FACTOR;
  }

  const std::uint64_t micro_groups_per_call = inner_block / MATRIX_UNIT_INNER_GRANULE;
  const std::uint64_t call_cycles = saturating_sum(
      {TAVIX21_PANEL_TIMING.call_overhead_cycles,
       saturating_product(
           {micro_groups_per_call,
            saturating_sum(
                {div_ceil<std::uint64_t>(saturating_product({column_block, row_cycles}), 4),
                 div_ceil<std::uint64_t>(saturating_product({column_groups, group_cycles}),
                                         4)})})});
  return saturating_product({div_ceil<std::uint64_t>(k, inner_block),
                             div_ceil<std::uint64_t>(output_columns_per_tile, column_block),
                             call_cycles});
}

namespace {

// One pricing of a matrix product: its operands in their roles and the quantities that several
// price terms read, worked out once.
struct GemmPricing {
  const mid::Precision& multiply;
  const mid::OperatorDispatch& dispatch;
  const mid::OperatorRequirements& requirements;
  std::span<const mid::TensorType> inputs;
  const mid::TensorType& output;

  const BlockedGemm* blocked = nullptr;
  const ParallelReduction* reduction = nullptr;
  GemmRoles roles;
  const mid::TensorType* left = nullptr;
  const mid::TensorType* right = nullptr;
  // The partial-sum tensor of a parallel reduction, otherwise the output.
  mid::TensorType compute_output;
  std::uint64_t output_elements_per_tile = 0;
  // The inner extent one tile multiplies over.
  std::uint64_t compute_k = 0;
  std::uint64_t kernel_output_columns = 0;
  // A missing right operand makes the weight feed alone 2^61 cycles.
  std::uint64_t right_bytes_consumed = 0;
  bool resident_interleaved_weights = false;
  bool staged_weights = false;
  bool staged_local_weights = false;
  // Block-major weights streamed from standard memory: the owner's share is fed at the
  // standard rate, the rest arrives from other owners at the fast rate.
  bool streamed_blocked_standard = false;
};

GemmPricing gemm_pricing(const mid::Precision& multiply, const mid::OperatorDispatch& dispatch,
                         const mid::OperatorRequirements& requirements,
                         std::span<const mid::TensorType> inputs, const mid::TensorType& output) {
  GemmPricing gemm{.multiply = multiply,
                   .dispatch = dispatch,
                   .requirements = requirements,
                   .inputs = inputs,
                   .output = output,
                   .compute_output = estimate::gemm_partial_tensor(dispatch, output)};
  gemm.blocked = std::get_if<BlockedGemm>(&dispatch);
  gemm.reduction = gemm.blocked != nullptr
                       ? std::get_if<ParallelReduction>(&gemm.blocked->distribution)
                       : nullptr;
  gemm.roles = gemm_roles(gemm.blocked != nullptr ? gemm.blocked->orientation
                                                  : mid::GemmOrientation::Normal);
  gemm.left = operand(inputs, gemm.roles.left_index);
  gemm.right = operand(inputs, gemm.roles.right_index);

  gemm.output_elements_per_tile = SpatialOccupancy::for_output(gemm.compute_output).latency_work();
  const std::uint64_t k = inner_extent(gemm.left, gemm.roles.left_inner_from_end);
  gemm.compute_k =
      gemm.reduction != nullptr ? div_ceil<std::uint64_t>(k, gemm.reduction->inner_partitions) : k;
  gemm.kernel_output_columns =
      output_columns_per_tile(gemm.compute_output, output, gemm.roles.output_column_from_end);

  const mid::TensorType* right = gemm.right;
  gemm.right_bytes_consumed =
      right == nullptr ? UNRESOLVED
                       : saturating_product({gemm.kernel_output_columns, gemm.compute_k,
                                             mid::precision::bytes(right->format.precision)});
  gemm.resident_interleaved_weights =
      right != nullptr && right->format.layout.memory_class == mid::MemoryClass::Tavix21Interleaved;
  gemm.staged_weights = right != nullptr && is_f16(right->format.precision) &&
                        estimate::gemm_uses_panel_buffer(dispatch, *right, gemm.compute_output);
  gemm.staged_local_weights = gemm.staged_weights &&
                              gemm.roles.right_index < requirements.inputs.size() &&
                              requirements.inputs[gemm.roles.right_index].local_staging ==
                                  mid::LocalOperandStaging::MatchRemote;
  gemm.streamed_blocked_standard =
      gemm.staged_weights &&
      right->format.layout.memory_class == mid::MemoryClass::Tavix21Standard &&
      std::holds_alternative<mid::element_order::BlockMajor>(right->format.layout.order);
  return gemm;
}

std::uint64_t arithmetic_cycles(const GemmPricing& gemm) {
  return div_ceil<std::uint64_t>(
      saturating_product(
          {gemm.output_elements_per_tile, detail::FLOPS_PER_MULTIPLY_ACCUMULATE, gemm.compute_k}),
      flops_per_cycle(gemm.multiply));
}

// One owner partition's share of the weight bytes; read only for streamed block-major weights.
std::uint64_t owner_bytes(const GemmPricing& gemm) {
  return div_ceil<std::uint64_t>(gemm.right_bytes_consumed, owner_partitions(*gemm.right));
}

// Streaming the right operand's bytes into the kernel.
std::uint64_t weight_feed_cycles(const GemmPricing& gemm) {
  const std::uint64_t standard_rate = TAVIX21_TIMING.standard_weight_feed_bytes_per_cycle;
  const std::uint64_t fast_rate = TAVIX21_TIMING.fast_weight_feed_bytes_per_cycle;
  if (!gemm.streamed_blocked_standard) {
    const bool fast = gemm.resident_interleaved_weights || gemm.staged_weights;
    return div_ceil<std::uint64_t>(gemm.right_bytes_consumed, fast ? fast_rate : standard_rate);
  }
  const std::uint64_t owned = owner_bytes(gemm);
  return saturating_sum(
      {div_ceil<std::uint64_t>(owned, standard_rate),
       div_ceil<std::uint64_t>(saturating_sub<std::uint64_t>(gemm.right_bytes_consumed, owned),
                               fast_rate)});
}

// What feeding the owner's share at the standard rather than the fast rate costs, once per
// exchange phase.
std::uint64_t owner_penalty_cycles(const GemmPricing& gemm) {
  if (!gemm.streamed_blocked_standard)
    return 0;
  const std::uint64_t owned = owner_bytes(gemm);
  return saturating_product(
      {saturating_sub<std::uint64_t>(
           div_ceil<std::uint64_t>(owned, TAVIX21_TIMING.standard_weight_feed_bytes_per_cycle),
           div_ceil<std::uint64_t>(owned, TAVIX21_TIMING.fast_weight_feed_bytes_per_cycle)),
       estimate::gemm_exchange_phase_count(gemm.dispatch, gemm.inputs, gemm.compute_output)});
}

std::uint64_t packing_cycles(const GemmPricing& gemm) {
  if (gemm.right == nullptr || !is_f16(gemm.right->format.precision) ||
      !estimate::gemm_requires_panel_repacking(gemm.dispatch, *gemm.right, gemm.compute_output))
    return 0;
  return div_ceil<std::uint64_t>(saturating_product({gemm.right_bytes_consumed, PACKING_FACTOR}),
                                 TAVIX21_TIMING.copy_bytes_per_cycle);
}

std::uint64_t local_staging_cycles(const GemmPricing& gemm) {
  return gemm.staged_local_weights ? standard_to_interleaved_copy_cycles(gemm.right_bytes_consumed)
                                   : 0;
}

// The exchange of a parallel reduction: weights and activations in, the partial sums to their
// reducing tiles epoch by epoch, and a redistribution when the partial layout is not the
// output's.
std::uint64_t parallel_reduction_exchange_cycles(const GemmPricing& gemm,
                                                 const ParallelReduction& reduction) {
  const auto [other_partials, reduction_epochs] = detail::reduction_epochs(reduction);
  constexpr std::uint64_t exchange_epochs = 1;

  const std::uint64_t columns =
      detail::clamped_dimension_from_end(gemm.output.shape, gemm.roles.output_column_from_end)
          .value_or(1);
  const std::uint64_t weight_bytes =
      gemm.right == nullptr
          ? UNRESOLVED
          : saturating_product({gemm.compute_k,
                                div_ceil<std::uint64_t>(columns, reduction.column_partitions),
                                mid::precision::bytes(gemm.right->format.precision)});
  const std::uint64_t activation_bytes =
      gemm.left == nullptr ? UNRESOLVED : estimate::maximum_shard_bytes(*gemm.left);
  const std::uint64_t partial_bytes = estimate::maximum_shard_bytes(gemm.compute_output);
  const std::uint64_t output_bytes = estimate::maximum_shard_bytes(gemm.output);
  const bool distributed_result =
      reduction.result_row_partitions != 1 || reduction.result_column_partitions != 1;
  const std::uint64_t reduction_partial_bytes = distributed_result ? output_bytes : partial_bytes;
  const std::uint64_t result_redistribution =
      gemm.compute_output.format.layout != gemm.output.format.layout ? remap_cycles(output_bytes)
                                                                     : 0;
  const std::uint16_t partial_transfers =
      tavix_platform::saturating_add<std::uint16_t>(other_partials, reduction_epochs);

  const std::uint64_t word = TAVIX21_TIMING.exchange_bytes_per_cycle;
  return saturating_sum(
      {div_ceil<std::uint64_t>(saturating_sum({weight_bytes, activation_bytes}), word),
       div_ceil<std::uint64_t>(saturating_product({other_partials, reduction_partial_bytes}), word),
       saturating_product({saturating_sum({reduction_epochs, exchange_epochs}),
                           TAVIX21_TIMING.exchange_phase_cycles}),
       div_ceil<std::uint64_t>(saturating_product({partial_transfers, reduction_partial_bytes}),
                               TAVIX21_TIMING.reduction_partial_divisor),
       saturating_product({reduction_epochs, TAVIX21_TIMING.kernel_call_cycles}),
       result_redistribution});
}

// The operands' remote bytes and exchange phases; a parallel reduction moves its partial sums
// instead.
std::uint64_t exchange_cycles(const GemmPricing& gemm) {
  if (gemm.reduction != nullptr)
    return parallel_reduction_exchange_cycles(gemm, *gemm.reduction);
  return saturating_sum({div_ceil<std::uint64_t>(
                             estimate::gemm_remote_bytes_per_tile(gemm.inputs, gemm.compute_output),
                             estimate::gemm_exchange_bytes_per_cycle(gemm.inputs)),
                         saturating_product({estimate::gemm_exchange_phase_count(
                                                 gemm.dispatch, gemm.inputs, gemm.compute_output),
                                             TAVIX21_TIMING.exchange_phase_cycles})});
}

// The call overhead of the blocked kernels: one call per inner block and output column block.
std::uint64_t call_cycles(const GemmPricing& gemm) {
  if (gemm.blocked == nullptr)
    return 0;
  const std::uint64_t inner_steps =
      div_ceil<std::uint64_t>(gemm.compute_k, gemm.blocked->inner_block);
  return saturating_product(
      {div_ceil<std::uint64_t>(saturating_product({inner_steps, gemm.kernel_output_columns}),
                               gemm.blocked->output_column_block),
       TAVIX21_TIMING.kernel_call_cycles});
}

// The matrix-unit kernel time where the dispatch suits the matrix unit; otherwise the larger of
// the arithmetic and the weight feed, plus the call overhead.
std::uint64_t kernel_cycles(const GemmPricing& gemm) {
  if (const auto panel = panel_kernel_cycles(
          gemm.multiply, gemm.dispatch, gemm.right, gemm.staged_local_weights,
          gemm.output_elements_per_tile, gemm.kernel_output_columns, gemm.compute_k))
    return *panel;
  return saturating_sum(
      {std::max(arithmetic_cycles(gemm), weight_feed_cycles(gemm)), call_cycles(gemm)});
}

// Charged on top of a parallel reduction's own redistribution.
std::uint64_t result_remap_cycles(const GemmPricing& gemm) {
  if (gemm.compute_output.format.layout == gemm.output.format.layout)
    return 0;
  return remap_cycles(std::max(estimate::maximum_shard_bytes(gemm.compute_output),
                               estimate::maximum_shard_bytes(gemm.output)));
}

// A plan whose estimated peak memory does not fit a tile loses against every feasible one.
std::uint64_t capacity_penalty_cycles(const GemmPricing& gemm) {
  const mid::MemoryEstimate memory = estimate::operator_memory_estimate(
      gemm.dispatch, gemm.requirements, gemm.inputs, gemm.output);
  return memory.peak.fits_tavix21() ? 0 : TAVIX21_INFEASIBLE_CYCLES;
}

} // namespace

std::uint64_t detail::gemm_cycles(const mid::Precision& multiply,
                                  const mid::OperatorDispatch& dispatch,
                                  const mid::OperatorRequirements& requirements,
                                  std::span<const mid::TensorType> inputs,
                                  const mid::TensorType& output) {
  const GemmPricing gemm = gemm_pricing(multiply, dispatch, requirements, inputs, output);
  return saturating_sum({kernel_cycles(gemm), owner_penalty_cycles(gemm), packing_cycles(gemm),
                         local_staging_cycles(gemm), exchange_cycles(gemm),
                         result_remap_cycles(gemm), capacity_penalty_cycles(gemm)});
}

} // namespace tavix_codegen::cost
