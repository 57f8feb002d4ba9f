// Operator and conversion memory estimates. Sums of u32 dimensions saturate in u32, everything
// else in u64; a zero block or partition count in a matrix-product dispatch is a broken plan.
#include "tavix_codegen/estimate/memory_estimate.hpp"

#include <algorithm>
#include <optional>

#include "tavix_codegen/estimate/gemm_estimates.hpp"
#include "tavix_codegen/estimate/shard_size.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::estimate {

namespace {

using tavix_platform::div_ceil;
using tavix_platform::saturating_add;
using tavix_platform::saturating_mul;
using tavix_platform::saturating_product;
using tavix_platform::saturating_sum;

// The matrix unit stages the right operand's inner axis in blocks of 64.
constexpr std::uint32_t PARALLEL_REDUCTION_INNER_BLOCK = 64;

// Rounds up to whole multiples, so 100 bytes with multiple 64 becomes 2 × 64 = 128, and the
// product saturates.
std::uint64_t round_up_saturating(std::uint64_t bytes, std::uint64_t multiple) {
  return saturating_mul(div_ceil(bytes, multiple), multiple);
}

bool is_dispatch_slices(const mid::OperandRequirement& requirement) {
  return requirement.materialization == mid::OperandMaterialization::DispatchSlices;
}

// Whether some distinct-elements relation names input `index`.
bool input_needs_distinct_elements(const mid::OperatorRequirements& requirements,
                                   std::uint16_t index) {
  // Each relation must hold DistinctElements, since std::get throws on any other alternative. An
  // operand that is not an Input never matches.
  return std::ranges::any_of(
      requirements.memory_relations, [&](const mid::MemoryRelation& relation) {
        const auto& distinct = std::get<mid::memory_relation::DistinctElements>(relation);
        return std::ranges::any_of(distinct.operands, [&](const mid::MemoryOperand& operand) {
          const auto* input = std::get_if<mid::memory_operand::Input>(&operand);
          return input != nullptr && input->index == index;
        });
      });
}

// Each class takes the larger of the two usages, so two phases are charged as alternatives rather
// than summed.
mid::MemoryUsage per_class_max(const mid::MemoryUsage& a, const mid::MemoryUsage& b) {
  return {std::max(a.standard, b.standard), std::max(a.interleaved, b.interleaved)};
}

// from_end 1 is the last axis and 2 the one before it.
std::uint32_t dimension_from_end(const graph::TensorShape& shape, std::size_t from_end) {
  TAVIX_INVARIANT(shape.rank() >= from_end, "operand of rank {} has no axis {} from the end",
                  shape.rank(), from_end);
  return shape.dimensions[shape.rank() - from_end];
}

// Holds one operator's temporary memory and its largest single standard-class buffer, which
// becomes the estimate's maximum_standard_temporary_allocation.
struct Temporary {
  mid::MemoryUsage usage;
  std::uint64_t maximum_standard_allocation = 0;
};

void parallel_reduction_temporary(const mid::operator_dispatch::BlockedGemm& blocked,
                                  const mid::gemm_distribution::ParallelReduction& reduction,
                                  const mid::OperatorDispatch& dispatch,
                                  const mid::OperatorRequirements& requirements,
                                  std::span<const mid::TensorType> inputs,
                                  const mid::TensorType& output, Temporary& temporary) {
  // Swapped orientation exchanges the operands: the left operand is input 1, and the right
  // operand's inner axis becomes its last axis instead of its second-to-last.
  const bool swapped = blocked.orientation == mid::GemmOrientation::Swapped;
  const std::uint16_t left_index = swapped ? 1 : 0;
  const mid::TensorType& left = inputs[left_index];
  const mid::TensorType& right = inputs[swapped ? 0 : 1];
  const std::uint32_t right_inner = dimension_from_end(right.shape, swapped ? 1 : 2);
  const std::uint32_t right_columns = dimension_from_end(right.shape, swapped ? 2 : 1);
  // Any zero here would make a divisor zero in the div_ceil calls below.
  TAVIX_INVARIANT(blocked.output_column_block != 0 && reduction.inner_partitions != 0 &&
                      reduction.column_partitions != 0,
                  "parallel-reduction dispatch with a zero block or partition count");

  const std::uint32_t inner_blocks = div_ceil(right_inner, PARALLEL_REDUCTION_INNER_BLOCK);
  const std::uint32_t column_blocks = div_ceil(right_columns, blocked.output_column_block);
  // One partition stages its share of inner and column blocks. For example, right_inner 300 gives
  // 5 blocks of 64, which over 2 inner partitions is 3 blocks or 192 rows. 1000 columns in blocks
  // of 128 give 8 blocks, which over 4 column partitions is 2 blocks or 256 columns. With 2-byte
  // elements that is 192 × 256 × 2 = 98304 interleaved bytes.
  const std::uint64_t right_staging = saturating_product(
      {div_ceil<std::uint32_t>(inner_blocks, reduction.inner_partitions),
       PARALLEL_REDUCTION_INNER_BLOCK,
       div_ceil<std::uint32_t>(column_blocks, reduction.column_partitions),
       blocked.output_column_block, mid::precision::bytes(right.format.precision)});
  mid::MemoryUsage staging{.standard = 0, .interleaved = right_staging};

  // The left operand is staged only when it arrives as dispatch slices; otherwise
  // operator_memory_estimate already counts it as live.
  if (left_index < requirements.inputs.size() &&
      is_dispatch_slices(requirements.inputs[left_index])) {
    std::uint64_t left_staging = saturating_add<std::uint64_t>(
        maximum_shard_bytes(left), requirements.inputs[left_index].access_tail_bytes);
    // Standard-sized elements whatever the class: every left layout the planner stages is in
    // standard memory.
    if (input_needs_distinct_elements(requirements, left_index))
      left_staging = round_up_saturating(left_staging, mid::STANDARD_MEMORY_ELEMENT_BYTES);
    staging.add_class(left.format.layout.memory_class, left_staging);
    // Only a left stage in the Tavix21Standard class can raise the largest standard allocation.
    if (left.format.layout.memory_class == mid::MemoryClass::Tavix21Standard)
      temporary.maximum_standard_allocation =
          std::max(temporary.maximum_standard_allocation, left_staging);
  }

  const std::uint64_t partial_bytes = maximum_shard_bytes(gemm_partial_tensor(dispatch, output));
  // When the result is regridded into anything but a 1 × 1 partition grid, the reduction buffers
  // are sized by the output's largest shard instead of the partial's.
  const bool regridded_result =
      reduction.result_row_partitions != 1 || reduction.result_column_partitions != 1;
  const std::uint64_t reduction_partial_bytes =
      regridded_result ? maximum_shard_bytes(output) : partial_bytes;
  staging.interleaved = saturating_add(staging.interleaved, partial_bytes);

  // Streamed staging holds one remote partial at a time; otherwise every inner partition but this
  // one sends a partial. With 4 partitions that is 3 partials, so the standard buffer below holds
  // 3 + 2 = 5 partials. The invariant above keeps inner_partitions nonzero, so the subtraction
  // cannot wrap.
  const std::uint64_t staged_remote_partials =
      reduction.reduction_staging == mid::ReductionStaging::Streamed
          ? 1
          : reduction.inner_partitions - 1u;
  const mid::MemoryUsage reduction_usage{.standard = saturating_mul<std::uint64_t>(
                                             reduction_partial_bytes, staged_remote_partials + 2),
                                         .interleaved = partial_bytes};
  // This overwrites temporary.usage, so it must run before any other contribution to it.
  temporary.usage = per_class_max(staging, reduction_usage);
}

void left_slice_temporary(const mid::operator_dispatch::BlockedGemm& blocked,
                          const mid::OperandRequirement& requirement, const mid::TensorType& left,
                          Temporary& temporary) {
  // The last axis is the inner one. Rank 0 or a zero-length axis counts as 1, so the division
  // below never divides by zero.
  const std::uint32_t inner =
      std::max<std::uint32_t>(left.shape.rank() == 0 ? 1 : left.shape.dimensions.back(), 1);
  // Takes the bytes per unit of the inner axis, times inner_block, plus the access tail. A
  // 4096-byte shard with inner 256 gives 16, and with inner_block 32 that is 512 bytes before the
  // tail.
  const std::uint64_t bytes = saturating_add<std::uint64_t>(
      saturating_product(
          {div_ceil<std::uint64_t>(maximum_shard_bytes(left), inner), blocked.inner_block}),
      requirement.access_tail_bytes);
  temporary.usage.add_class(left.format.layout.memory_class, bytes);
}

void attention_temporary(const mid::operator_dispatch::BlockedAttention& attention,
                         std::span<const mid::TensorType> inputs, const mid::TensorType& output,
                         Temporary& temporary) {
  const auto second_to_last = [](const mid::TensorType& tensor) -> std::uint32_t {
    const std::size_t rank = tensor.shape.rank();
    return rank >= 2 ? tensor.shape.dimensions[rank - 2] : 1;
  };
  // Element size comes from input 0's precision, or 2 bytes with no inputs. Key rows are input 1's
  // second-to-last axis, or 1 when input 1 is absent or has rank below 2.
  const std::uint64_t element_bytes =
      inputs.empty() ? 2 : mid::precision::bytes(inputs[0].format.precision);
  const std::uint32_t key_rows = inputs.size() > 1 ? second_to_last(inputs[1]) : 1;
  const std::uint32_t query_rows = second_to_last(output);
  const std::uint32_t key_block_rows = attention.key_block_rows;
  const std::uint32_t query_block_rows = attention.query_block_rows;

  // A zero block size is raised to 1 only for these divisions; the byte sizes below use the raw
  // block rows.
  const std::uint32_t blocks = div_ceil(key_rows, std::max<std::uint32_t>(key_block_rows, 1));
  const std::uint32_t panels_per_block =
      saturating_add(div_ceil(attention.padded_query_dimension, mid::ATTENTION_PANEL_COLUMNS),
                     div_ceil(attention.padded_value_dimension, mid::ATTENTION_PANEL_COLUMNS));
  const std::uint32_t query_partitions = std::max<std::uint32_t>(
      div_ceil(query_rows, std::max<std::uint32_t>(query_block_rows, 1)), 1);
  // Each key block's query and value panels are spread over the query partitions, rounded up per
  // owner. For example, 5 blocks × 3 panels over 2 partitions gives 8 panels each.
  const std::uint64_t prepared_panels_per_owner =
      div_ceil<std::uint64_t>(saturating_product({blocks, panels_per_block}), query_partitions);
  const std::uint64_t panel_bytes =
      saturating_product({key_block_rows, mid::ATTENTION_PANEL_COLUMNS, element_bytes});

  // Standard memory is the sum of three parts: one key block across the padded query and value
  // columns, the owner's prepared panels twice over, and a query block of weights that is
  // ATTENTION_WEIGHTS_EXTRA_COLUMNS wider than a key block.
  const std::uint64_t standard = saturating_sum(
      {saturating_product(
           {key_block_rows,
            saturating_add(attention.padded_query_dimension, attention.padded_value_dimension),
            element_bytes}),
       saturating_product({prepared_panels_per_owner, panel_bytes, 2}),
       saturating_product(
           {query_block_rows,
            saturating_add<std::uint32_t>(key_block_rows, mid::ATTENTION_WEIGHTS_EXTRA_COLUMNS),
            element_bytes})});
  // Interleaved memory holds a query block at 4 bytes per entry, as wide as the larger of the
  // padded value dimension and the key block rows.
  const std::uint64_t interleaved = saturating_product(
      {query_block_rows, std::max(attention.padded_value_dimension, key_block_rows), 4});
  // This adds to the temporary memory already set rather than replacing it.
  temporary.usage = temporary.usage.saturating_add({standard, interleaved});
}

} // namespace

mid::MemoryUsage tensor_memory(const mid::TensorType& tensor) {
  mid::MemoryUsage usage;
  usage.add_class(tensor.format.layout.memory_class, maximum_shard_bytes(tensor));
  return usage;
}

mid::MemoryEstimate operator_memory_estimate(const mid::OperatorDispatch& dispatch,
                                             const mid::OperatorRequirements& requirements,
                                             std::span<const mid::TensorType> inputs,
                                             const mid::TensorType& output) {
  // Live memory is the output plus each paired input that is not streamed as dispatch slices.
  // Inputs past the end of the requirements list are never counted.
  mid::MemoryUsage live = tensor_memory(output);
  const std::size_t paired = std::min(inputs.size(), requirements.inputs.size());
  for (std::size_t index = 0; index < paired; ++index) {
    if (!is_dispatch_slices(requirements.inputs[index]))
      live = live.saturating_add(tensor_memory(inputs[index]));
  }

  Temporary temporary;
  if (const auto* blocked = std::get_if<mid::operator_dispatch::BlockedGemm>(&dispatch)) {
    const auto* reduction =
        std::get_if<mid::gemm_distribution::ParallelReduction>(&blocked->distribution);
    // A parallel reduction needs both operands; with fewer than two inputs it contributes no
    // temporary memory.
    if (reduction != nullptr && inputs.size() >= 2)
      parallel_reduction_temporary(*blocked, *reduction, dispatch, requirements, inputs, output,
                                   temporary);
    // Without a parallel reduction, a left operand that arrives as dispatch slices is staged one
    // slice at a time.
    if (reduction == nullptr && !inputs.empty() && !requirements.inputs.empty() &&
        is_dispatch_slices(requirements.inputs[0]))
      left_slice_temporary(*blocked, requirements.inputs[0], inputs[0], temporary);
    // The panel buffer replaces whatever the left slices put in interleaved memory.
    if (reduction == nullptr && inputs.size() >= 2 &&
        std::holds_alternative<mid::precision::F16>(inputs[1].format.precision) &&
        gemm_uses_panel_buffer(dispatch, inputs[1], output)) {
      TAVIX_INVARIANT(blocked->output_column_block != 0,
                      "matrix-product dispatch with a zero output column block");
      // The column axis is the output's last axis, or axis 0 at rank 0.
      const std::size_t column_axis = output.shape.rank() == 0 ? 0 : output.shape.rank() - 1;
      // Computes column blocks in the largest column extent × inner_block × column block × element
      // size. An extent of 300 with block 128 gives 3 blocks, so with inner_block 32 and 2-byte
      // elements that is 3 × 32 × 128 × 2 = 24576 bytes.
      temporary.usage.interleaved = saturating_product(
          {div_ceil<std::uint64_t>(maximum_axis_shard_extent(output, column_axis),
                                   blocked->output_column_block),
           blocked->inner_block, blocked->output_column_block,
           mid::precision::bytes(inputs[1].format.precision)});
    }
  }
  // The dispatch holds one alternative, so either the matrix-product paths above or attention
  // contribute, never both.
  if (const auto* attention = std::get_if<mid::operator_dispatch::BlockedAttention>(&dispatch))
    attention_temporary(*attention, inputs, output, temporary);

  // The peak assumes live and temporary memory coexist, and an operator charges no exchange rows.
  return {.live = live,
          .temporary = temporary.usage,
          .peak = live.saturating_add(temporary.usage),
          .exchange_row_bytes = 0,
          .maximum_standard_temporary_allocation = temporary.maximum_standard_allocation};
}

mid::MemoryEstimate conversion_memory_estimate(const mid::TensorType& input,
                                               const mid::TensorType& output) {
  // Both tensors are live at once and no temporary memory is charged, so the peak equals the live
  // usage.
  const mid::MemoryUsage live = tensor_memory(input).saturating_add(tensor_memory(output));
  return {.live = live, .temporary = {}, .peak = live};
}

} // namespace tavix_codegen::estimate
