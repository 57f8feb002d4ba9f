// The exchange footprint the Tavix21 model gives an operator plan: its exchange phases and the
// busiest tile's transfer chunks, from which the plan's exchange-row memory is estimated.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <variant>

#include "cost/tavix21_pricing.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/estimate/gemm_estimates.hpp"
#include "tavix_exchange/constants.hpp"

namespace tavix_codegen::cost {

namespace {

using tavix_platform::div_ceil;
using tavix_platform::saturating_product;

// The most bytes one transfer carries.
constexpr std::uint64_t TRANSFER_CHUNK_BYTES =
    std::uint64_t{tavix_exchange::MAXIMUM_TRANSFER_WORDS} * tavix_exchange::WORD_BYTES;
// Two panels share one transfer chunk.
constexpr std::uint64_t PANELS_PER_CHUNK = 2;
// The phases of blocked attention besides one per key block.
constexpr std::uint64_t ATTENTION_EXTRA_PHASES = 2;

// The second-to-last dimension of the key input, 0 when there is none.
std::uint64_t attention_key_rows(std::span<const mid::TensorType> inputs) {
  if (inputs.size() < 2)
    return 0;
  return detail::clamped_dimension_from_end(inputs[1].shape, 2).value_or(0);
}

ExchangeFootprint attention_footprint(const mid::operator_dispatch::BlockedAttention& attention,
                                      std::span<const mid::TensorType> inputs) {
  const std::uint64_t blocks = div_ceil<std::uint64_t>(
      attention_key_rows(inputs), std::max<std::uint64_t>(attention.key_block_rows, 1));
  const std::uint64_t phases = blocks + ATTENTION_EXTRA_PHASES;
  const std::uint32_t padded_width = tavix_platform::saturating_add(
      attention.padded_query_dimension, attention.padded_value_dimension);
  const std::uint64_t panels = div_ceil<std::uint64_t>(padded_width, mid::ATTENTION_PANEL_COLUMNS);
  return {.phases = phases,
          .maximum_transfer_chunks_per_tile =
              saturating_product({blocks, div_ceil<std::uint64_t>(panels, PANELS_PER_CHUNK)})};
}

// One phase per reduction epoch plus one.
std::uint64_t
parallel_reduction_phases(const mid::gemm_distribution::ParallelReduction& reduction) {
  return std::uint64_t{detail::reduction_epochs(reduction).epochs} + 1;
}

} // namespace

ExchangeFootprint Tavix21CostModel::operator_exchange_footprint(
    const mid::MidOperator& /*mid_operator*/, const mid::OperatorDispatch& dispatch,
    const mid::OperatorRequirements& /*requirements*/, std::span<const mid::TensorType> inputs,
    const mid::TensorType& output) const {
  if (std::holds_alternative<mid::operator_dispatch::SplitHeads>(dispatch))
    return {};
  if (const auto* attention = std::get_if<mid::operator_dispatch::BlockedAttention>(&dispatch))
    return attention_footprint(*attention, inputs);

  const auto* blocked = std::get_if<mid::operator_dispatch::BlockedGemm>(&dispatch);
  const auto* reduction =
      blocked != nullptr
          ? std::get_if<mid::gemm_distribution::ParallelReduction>(&blocked->distribution)
          : nullptr;
  const std::uint64_t phases = reduction != nullptr
                                   ? parallel_reduction_phases(*reduction)
                                   : estimate::gemm_exchange_phase_count(dispatch, inputs, output);
  if (phases == 0)
    return {};
  // The estimate does not apply (operand count, ranks or axis plans): no footprint.
  const std::uint64_t remote_bytes = estimate::gemm_remote_bytes_per_tile(inputs, output);
  if (remote_bytes == std::numeric_limits<std::uint64_t>::max())
    return {};
  // At least one chunk per phase.
  return {.phases = phases,
          .maximum_transfer_chunks_per_tile =
              std::max(div_ceil<std::uint64_t>(remote_bytes, TRANSFER_CHUNK_BYTES), phases)};
}

} // namespace tavix_codegen::cost
