// Conversion pricing of the Tavix21 model: precision casts on the largest shard, layout
// rearrangements from their conversion traffic (cycles and exchange-row bytes), and the work of
// feeding a consumer from a deferred head-split view.
#include <algorithm>
#include <cstdint>
#include <variant>

#include "cost/tavix21_pricing.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/cost/tavix21_timing.hpp"
#include "tavix_codegen/estimate/conversion_traffic.hpp"
#include "tavix_codegen/estimate/shard_size.hpp"
#include "tavix_exchange/constants.hpp"

namespace tavix_codegen::cost {

namespace {

using tavix_platform::div_ceil;
using tavix_platform::saturating_product;
using tavix_platform::saturating_sum;

// The encoded exchange program grows by one word per this many cycles of encoded work.
constexpr std::uint64_t ENCODED_WORK_CYCLES_PER_WORD = TAVIX21_TIMING.remote_fragment_cycles * 16;
// A staged conversion handles every destination byte twice.
constexpr std::uint64_t STAGED_COPY_FACTOR = 2;

// Per slice of a deferred view: gathered in words, packed element by element, broadcast.
constexpr std::uint64_t DEFERRED_GATHER_ELEMENTS_PER_CYCLE = 4;
constexpr std::uint64_t BLOCK_MAJOR_PACKING_CYCLES = 4;
constexpr std::uint64_t TRANSPOSED_RIGHT_PACKING_CYCLES = 3;
constexpr std::uint64_t ROW_PACKING_CYCLES = 2;
// Each slice's broadcast takes two exchange phases.
constexpr std::uint64_t DEFERRED_PHASES_PER_SLICE = 2;

struct DeferredSlicing {
  std::uint64_t slices = 0;
  std::uint64_t slice_rows = 0;
  std::uint64_t packing_cycles_per_element = 0;
};

} // namespace

std::uint64_t Tavix21CostModel::cast_cycles(const mid::TensorType& input,
                                            const mid::Precision& to) const {
  const std::uint64_t input_bytes = estimate::maximum_shard_bytes(input);
  const std::uint64_t output_bytes = saturating_product(
      {div_ceil<std::uint64_t>(input_bytes, mid::precision::bytes(input.format.precision)),
       mid::precision::bytes(to)});
  return saturating_sum({div_ceil<std::uint64_t>(saturating_sum({input_bytes, output_bytes}),
                                                 TAVIX21_TIMING.copy_bytes_per_cycle),
                         TAVIX21_TIMING.kernel_call_cycles});
}

RearrangementCost Tavix21CostModel::rearrangement_cost(const graph::TensorShape& shape,
                                                       const mid::Precision& precision,
                                                       const mid::ConversionStrategy& strategy,
                                                       const mid::Layout& from,
                                                       const mid::Layout& to) const {
  const auto traffic = estimate::conversion_traffic(shape, precision, from, to);
  if (!traffic)
    return {.cycles = TAVIX21_INFEASIBLE_CYCLES, .exchange_row_bytes = TAVIX21_INFEASIBLE_CYCLES};

  const bool remote = traffic->remote_fragments != 0;
  const std::uint64_t phase = remote ? TAVIX21_TIMING.exchange_phase_cycles : 0;
  // The busiest sending tile pair, or the largest remote part one destination receives.
  const std::uint64_t spatial_payload = std::max(traffic->maximum_source_bus_payload_bytes,
                                                 traffic->maximum_remote_destination_bytes);
  const std::uint64_t occupied_exchange_cycles = saturating_sum(
      {div_ceil<std::uint64_t>(spatial_payload, TAVIX21_TIMING.exchange_bytes_per_cycle),
       remote ? TAVIX21_TIMING.remote_fragment_cycles : 0});
  const std::uint64_t exchange_cycles = saturating_sum({occupied_exchange_cycles, phase});

  // A staged conversion copies every destination byte twice, one call per intersection.
  const bool direct_retile = strategy == mid::ConversionStrategy::DirectRetile;
  const std::uint64_t local_bytes =
      direct_retile ? traffic->maximum_local_bytes
                    : saturating_product({traffic->maximum_destination_bytes, STAGED_COPY_FACTOR});
  const std::uint64_t local_calls =
      direct_retile ? traffic->maximum_local_intersections : traffic->maximum_intersections;
  const std::uint64_t local_cycles =
      saturating_sum({div_ceil<std::uint64_t>(local_bytes, TAVIX21_TIMING.copy_bytes_per_cycle),
                      saturating_product({local_calls, TAVIX21_TIMING.local_copy_call_cycles})});

  // Equal tilings need no exchange rows, whatever the element orders.
  std::uint64_t exchange_row_bytes = 0;
  if (from.tiling != to.tiling) {
    const std::uint64_t encoded_work = saturating_sum(
        {div_ceil<std::uint64_t>(traffic->source_payload_bytes,
                                 TAVIX21_TIMING.exchange_bytes_per_cycle),
         saturating_product({std::max(traffic->remote_fragments, traffic->maximum_routed_fragments),
                             TAVIX21_TIMING.remote_fragment_cycles}),
         phase});
    exchange_row_bytes =
        saturating_product({div_ceil<std::uint64_t>(encoded_work, ENCODED_WORK_CYCLES_PER_WORD),
                            tavix_exchange::WORD_BYTES});
  }
  return {.cycles = saturating_sum({exchange_cycles, local_cycles}),
          .exchange_row_bytes = exchange_row_bytes};
}

std::uint64_t Tavix21CostModel::deferred_input_cycles(
    const mid::DeferredTransform& transform, const mid::TensorType& source,
    const mid::TensorType& logical_output, const mid::TensorType& consumer_input,
    const mid::OperatorDispatch& /*consumer_dispatch*/, std::uint64_t producer_cycles) const {
  const auto& split = std::get<mid::deferred_transform::SplitLastAxisIntoLeading>(transform);
  if (split.parts == 0 || source.shape.rank() != 3 || logical_output.shape.rank() != 3)
    return producer_cycles;

  const std::uint64_t bytes =
      std::max<std::uint64_t>(mid::precision::bytes(consumer_input.format.precision), 1);
  const std::uint64_t source_work =
      div_ceil<std::uint64_t>(estimate::maximum_shard_bytes(source), bytes);
  const std::uint64_t rows =
      detail::clamped_dimension_from_end(consumer_input.shape, 2).value_or(1);
  const std::uint64_t columns =
      detail::clamped_dimension_from_end(consumer_input.shape, 1).value_or(1);
  const std::uint64_t panel_columns =
      std::min(columns, std::uint64_t{mid::ATTENTION_PANEL_COLUMNS});

  DeferredSlicing slicing;
  const mid::ElementOrder& order = consumer_input.format.layout.order;
  const auto* block_major = std::get_if<mid::element_order::BlockMajor>(&order);
  const auto* matrix = block_major != nullptr
                           ? std::get_if<mid::block_major_order::Matrix>(&block_major->order)
                           : nullptr;
  const auto* panel = std::get_if<mid::element_order::Panel>(&order);
  if (matrix != nullptr) {
    // Nothing validates element-order block sizes, so a zero row block can reach the model.
    if (matrix->row_block == 0)
      return TAVIX21_INFEASIBLE_CYCLES;
    const std::uint64_t row_block = matrix->row_block;
    slicing = {div_ceil<std::uint64_t>(rows, row_block), std::min(rows, row_block),
               BLOCK_MAJOR_PACKING_CYCLES};
  } else if (panel != nullptr && panel->order == mid::PanelOrder::TransposedRight) {
    // Only an attention key is stored transposed-right: it is sliced by key blocks.
    const std::uint64_t key_block_rows = mid::ATTENTION_KEY_BLOCK_ROWS;
    slicing = {div_ceil<std::uint64_t>(rows, key_block_rows), std::min(rows, key_block_rows),
               TRANSPOSED_RIGHT_PACKING_CYCLES};
  } else {
    // One slice of the consumer's largest shard. A zero-width input has no panel columns, so its
    // slice rows do not matter; the divisor is kept at least 1.
    const std::uint64_t shard_elements =
        div_ceil<std::uint64_t>(estimate::maximum_shard_bytes(consumer_input), bytes);
    slicing = {1, div_ceil<std::uint64_t>(shard_elements, std::max<std::uint64_t>(columns, 1)),
               ROW_PACKING_CYCLES};
  }

  const std::uint64_t panel_elements = saturating_product({slicing.slice_rows, panel_columns});
  const std::uint64_t gather =
      div_ceil<std::uint64_t>(panel_elements, DEFERRED_GATHER_ELEMENTS_PER_CYCLE);
  const std::uint64_t pack =
      saturating_product({panel_elements, slicing.packing_cycles_per_element});
  const std::uint64_t broadcast = div_ceil<std::uint64_t>(
      saturating_product({panel_elements, bytes}), TAVIX21_TIMING.exchange_bytes_per_cycle);
  const std::uint64_t per_slice = saturating_sum(
      {gather, pack, broadcast,
       saturating_product({TAVIX21_TIMING.exchange_phase_cycles, DEFERRED_PHASES_PER_SLICE})});
  return saturating_sum(
      {saturating_product({source_work, 2}), saturating_product({slicing.slices, per_slice})});
}

} // namespace tavix_codegen::cost
