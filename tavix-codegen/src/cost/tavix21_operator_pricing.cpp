// Operator pricing of the Tavix21 model: the common prelude and the closed formulas of GELU,
// addition, head split and flash attention. Matrix products have terms of their own
// (tavix21_gemm_pricing.cpp).
#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>

#include "cost/tavix21_pricing.hpp"
#include "tavix_codegen/cost/spatial_occupancy.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/cost/tavix21_timing.hpp"
#include "tavix_codegen/estimate/shard_size.hpp"

namespace tavix_codegen::cost {

namespace {

using tavix_platform::div_ceil;
using tavix_platform::saturating_product;
using tavix_platform::saturating_sum;

// GELU and addition price only `work`, the most loaded tile's shard, so these rates apply per
// tile, not to the whole output.
constexpr std::uint64_t GELU_CYCLES_PER_ELEMENT = 10;
constexpr std::uint64_t ADD_ELEMENTS_PER_CYCLE = 16;
constexpr std::uint64_t BLOCKED_ATTENTION_FLOPS_PER_CYCLE = 128;
constexpr std::uint64_t BLOCKED_ATTENTION_CALLS_PER_KEY_BLOCK = 4;
constexpr std::uint64_t POINTWISE_ATTENTION_FACTOR = 4;
constexpr std::uint64_t POINTWISE_ATTENTION_DIVISOR = 6;

// Logical dimensions; whatever is absent counts 1.
std::uint64_t dimension_or_one(std::span<const mid::TensorType> inputs, std::size_t input,
                               std::uint64_t from_end) {
  // An input index past the end counts 1, and so does a rank-0 shape, through `value_or`.
  if (input >= inputs.size())
    return 1;
  return detail::clamped_dimension_from_end(inputs[input].shape, from_end).value_or(1);
}

// The whole output is counted, not a shard.
std::uint64_t flash_attention_cycles(const mid::OperatorDispatch& dispatch,
                                     std::span<const mid::TensorType> inputs,
                                     std::uint64_t elements) {
  // The query width is input 0's last axis, the key rows input 1's second to last, and the value
  // width input 2's last.
  const std::uint64_t query_dimension = dimension_or_one(inputs, 0, 1);
  const std::uint64_t key_rows = dimension_or_one(inputs, 1, 2);
  const std::uint64_t value_dimension = dimension_or_one(inputs, 2, 1);
  // Raising a zero value width to 1 keeps the division below from dividing by zero. For example,
  // 4096 output elements with a value width of 64 give 64 query rows.
  const std::uint64_t output_values_per_query = std::max<std::uint64_t>(value_dimension, 1);
  const std::uint64_t query_rows = div_ceil<std::uint64_t>(elements, output_values_per_query);
  // Each query row meets every key row across both the query and value widths: 64 rows, 128 keys
  // and 64 + 64 widths give 1,048,576 products.
  const std::uint64_t score_products = saturating_product(
      {query_rows, key_rows, saturating_sum({query_dimension, value_dimension})});

  const std::uint64_t call = TAVIX21_TIMING.kernel_call_cycles;
  // Blocked attention pays its arithmetic at the blocked flop rate plus a fixed number of kernel
  // calls for each key block.
  if (const auto* blocked = std::get_if<mid::operator_dispatch::BlockedAttention>(&dispatch)) {
    const std::uint64_t arithmetic = div_ceil<std::uint64_t>(
        saturating_product({score_products, detail::FLOPS_PER_MULTIPLY_ACCUMULATE}),
        BLOCKED_ATTENTION_FLOPS_PER_CYCLE);
    // With 128 key rows and 32-row blocks there are 4 blocks, which cost 16 kernel calls.
    const std::uint64_t blocks = div_ceil<std::uint64_t>(key_rows, blocked->key_block_rows);
    return saturating_sum(
        {arithmetic, saturating_product({blocks, BLOCKED_ATTENTION_CALLS_PER_KEY_BLOCK, call})});
  }
  // Without blocking, the score products are scaled by 4/6, rounded up, and one kernel call is
  // added.
  return saturating_sum(
      {div_ceil<std::uint64_t>(saturating_product({score_products, POINTWISE_ATTENTION_FACTOR}),
                               POINTWISE_ATTENTION_DIVISOR),
       call});
}

} // namespace

std::uint64_t Tavix21CostModel::operator_cycles(const mid::MidOperator& mid_operator,
                                                const mid::OperatorDispatch& dispatch,
                                                const mid::OperatorRequirements& requirements,
                                                std::span<const mid::TensorType> inputs,
                                                const mid::TensorType& output) const {
  // The whole output's element count, taken through its layout, is used by head split and flash
  // attention; the other operators price `work` instead.
  const std::uint64_t elements = estimate::physical_elements(output.shape, output.format.layout);
  // The element count of the output's largest shard: the most loaded tile's work.
  const std::uint64_t work = SpatialOccupancy::for_output(output).latency_work();
  const std::uint64_t call = TAVIX21_TIMING.kernel_call_cycles;

  // The lambda is instantiated for each operator alternative. The static_assert in the final
  // branch makes any alternative other than these five a compile error.
  return std::visit(
      [&]<typename Operator>([[maybe_unused]] const Operator& op) -> std::uint64_t {
        using namespace mid::mid_operator;
        if constexpr (std::is_same_v<Operator, Gelu>) {
          return saturating_sum({saturating_product({GELU_CYCLES_PER_ELEMENT, work}), call});
        } else if constexpr (std::is_same_v<Operator, Add>) {
          return saturating_sum({div_ceil<std::uint64_t>(work, ADD_ELEMENTS_PER_CYCLE), call});
        } else if constexpr (std::is_same_v<Operator, SplitHeads>) {
          // Head split is priced as a single exchange phase that moves all of the output's bytes.
          const std::uint64_t bytes =
              saturating_product({elements, mid::precision::bytes(output.format.precision)});
          return saturating_sum(
              {div_ceil<std::uint64_t>(bytes, TAVIX21_TIMING.exchange_bytes_per_cycle),
               TAVIX21_TIMING.exchange_phase_cycles});
        } else if constexpr (std::is_same_v<Operator, FlashAttention>) {
          return flash_attention_cycles(dispatch, inputs, elements);
        } else {
          static_assert(std::is_same_v<Operator, Gemm>);
          // Requirements are passed on because the matrix-product price also adds a penalty when
          // peak memory does not fit a tile.
          return detail::gemm_cycles(op.multiply, dispatch, requirements, inputs, output);
        }
      },
      mid_operator);
}

} // namespace tavix_codegen::cost
