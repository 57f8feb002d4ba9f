// Parallel-reduction matrix products, second half: every partial group is summed where the
// output lives. Each output shard a group overlaps gets three packed F16 buffers on its tile
// (the seed, the remote partials of a stage, the other running sum); stage by stage the remote
// partials arrive and a reduction kernel adds them, alternating between the two sums, and the
// final sum is copied into the output shard. Packed buffers take bytes as they lie, so their
// exchanges use the physical order.
#include <algorithm>

#include "log_targets.hpp"
#include "low/lowering/errors.hpp"
#include "low/lowering/lowering_state.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::low {

namespace {

using tavix_platform::log::field;

// The overlap of an output shard with a group's region, position by position; nothing when it
// is empty on some axis.
std::optional<std::vector<ShardExtent>> region_overlap(std::span<const ShardExtent> output,
                                                       std::span<const ShardExtent> region) {
  if (output.size() != region.size())
    return std::nullopt;
  std::vector<ShardExtent> overlap;
  overlap.reserve(output.size());
  for (std::size_t position = 0; position < output.size(); ++position) {
    const ShardExtent& held = output[position];
    const ShardExtent& wanted = region[position];
    ShardExtent extent{.axis = wanted.axis,
                       .start = std::max(held.start, wanted.start),
                       .logical_end = 0,
                       .physical_end = std::min(held.physical_end, wanted.physical_end)};
    if (extent.start >= extent.physical_end)
      return std::nullopt;
    extent.logical_end = std::max(extent.start, std::min(held.logical_end, wanted.logical_end));
    overlap.push_back(extent);
  }
  return overlap;
}

// How the partials of a group reach the sums: the remote partials each stage brings in, and
// the number of stages.
struct PackedReductionShape {
  std::uint16_t remote_per_stage = 0;
  std::uint16_t stages = 0;
};

PackedReductionShape
packed_reduction_shape(const mid::gemm_distribution::ParallelReduction& distribution) {
  TAVIX_INVARIANT(distribution.inner_partitions >= 2,
                  "a parallel reduction over {} inner partitions", distribution.inner_partitions);
  const auto partials_left = static_cast<std::uint16_t>(distribution.inner_partitions - 1);
  const std::uint16_t remote_per_stage =
      distribution.reduction_staging == mid::ReductionStaging::Streamed ? 1 : partials_left;
  return PackedReductionShape{.remote_per_stage = remote_per_stage,
                              .stages = static_cast<std::uint16_t>(
                                  (partials_left + remote_per_stage - 1) / remote_per_stage)};
}

// The three packed buffers of one output shard's sum: the seed, the remote partials of a
// stage, and the other running sum.
struct SumBuffers {
  LowShardId initial;
  LowShardId remote;
  LowShardId result;
};

// One reduction call: the stages' exchanges and kernels, collected over every group and output
// shard before they are handed to the work lists stage by stage.
class PackedReductionLowering {
public:
  PackedReductionLowering(LoweringState& state, std::optional<graph::OperationId> source,
                          mid::MidValueId output, std::uint16_t inner_partitions,
                          const mid::OperatorRequirements& requirements, PackedReductionShape shape)
      : state_(state), source_(source), output_(output), inner_partitions_(inner_partitions),
        requirements_(requirements),
        shape_(shape), run_provenance_{.operation = source,
                                       .value = output,
                                       .reason = work_reason::OperatorKernel{}},
        stage_transfers_(shape.stages), stage_runs_(shape.stages) {}

  [[nodiscard]] std::expected<void, LowLoweringError> run(const PartialGroups& partials,
                                                          std::span<const LowShardId> output_shards,
                                                          std::span<TileWorkList> tiles) {
    for (const auto& [key, group] : partials)
      TAVIX_TRY(sum_group(group, output_shards));
    TAVIX_TRY(hand_over_stages(tiles));
    TAVIX_LOG(Debug, LOG_TARGET, "materialized packed parallel reduction",
              field("reduction_roots", reduction_roots_));
    return {};
  }

private:
  // The group's region, summed into every output shard that overlaps it; together they must
  // cover it exactly once.
  [[nodiscard]] std::expected<void, LowLoweringError>
  sum_group(const PartialGroup& group, std::span<const LowShardId> output_shards) {
    // Any other count would leave a buffer the stages never write, or a chunk past the last
    // stage.
    if (group.empty() || group.size() != inner_partitions_)
      return invalid_plan();
    const ShardView& complete = group.front().second;
    std::uint64_t expected_elements = 1;
    for (const ShardExtent& extent : complete.extents) {
      const auto product = checked_mul<std::uint64_t>(
          expected_elements, std::uint64_t{extent.physical_end} - extent.start);
      if (!product)
        return id_overflow();
      expected_elements = *product;
    }
    std::uint64_t covered = 0;
    for (const LowShardId output_shard : output_shards) {
      const std::optional<std::vector<ShardExtent>> overlap =
          region_overlap(state_.shard(output_shard).extents, complete.extents);
      if (!overlap)
        continue;
      std::uint32_t elements = 1;
      for (const ShardExtent& extent : *overlap) {
        const auto product = checked_mul(elements, extent.physical_end - extent.start);
        if (!product)
          return id_overflow();
        elements = *product;
      }
      if (elements == 0 || elements % 8 != 0)
        return invalid_plan();
      const auto sum = checked_add<std::uint64_t>(covered, elements);
      if (!sum)
        return id_overflow();
      covered = *sum;
      TAVIX_TRY(sum_into_output_shard(group, output_shard, *overlap, elements));
    }
    if (covered != expected_elements)
      return invalid_plan();
    return {};
  }

  // The group's sum over `overlap` (of `elements` elements), made on the output shard's tile
  // and copied into it.
  [[nodiscard]] std::expected<void, LowLoweringError>
  sum_into_output_shard(const PartialGroup& group, LowShardId output_shard,
                        const std::vector<ShardExtent>& overlap, std::uint32_t elements) {
    const std::uint16_t owner = state_.shard(output_shard).tile;
    const SumBuffers buffers = TAVIX_TRY(push_sum_buffers(owner, elements));
    const auto partial_view = [&](std::size_t index) {
      return ShardView{.shard = group[index].second.shard, .extents = overlap};
    };

    // The partial already on the owner tile, if any, seeds the sum without an exchange; else
    // the first partial arrives in the first stage's exchange.
    const auto on_owner =
        std::ranges::find_if(group, [owner](const auto& entry) { return entry.first == owner; });
    const std::size_t seed =
        on_owner == group.end() ? 0 : static_cast<std::size_t>(on_owner - group.begin());
    if (group[seed].first == owner)
      TAVIX_TRY(append_span_copies(state_.shards, partial_view(seed),
                                   state_.full_view(buffers.initial), owner, seed_copies_));
    else
      stage_transfers_[0][partial_view(seed)].push_back(state_.full_view(buffers.initial));

    std::vector<std::size_t> contributors;
    for (std::size_t index = 0; index < group.size(); ++index) {
      if (index != seed)
        contributors.push_back(index);
    }
    const std::size_t per_stage = shape_.remote_per_stage;
    for (std::size_t stage = 0; stage * per_stage < contributors.size(); ++stage) {
      const std::size_t first = stage * per_stage;
      const std::size_t count = std::min<std::size_t>(per_stage, contributors.size() - first);
      for (std::size_t slot = 0; slot < count; ++slot)
        TAVIX_TRY(receive_remote_partial(stage, slot, elements,
                                         partial_view(contributors[first + slot]), buffers));
      TAVIX_TRY(add_stage(stage, count, owner, buffers));
    }

    // The final sum is in whichever running sum the last stage wrote.
    const LowShardId final_sum = shape_.stages % 2 == 0 ? buffers.initial : buffers.result;
    TAVIX_TRY(append_span_copies(state_.shards, state_.full_view(final_sum),
                                 ShardView{.shard = output_shard, .extents = overlap}, owner,
                                 result_copies_));
    ++reduction_roots_;
    return {};
  }

  // The owner tile's buffers, pushed in the order seed, remote partials, other sum.
  [[nodiscard]] std::expected<SumBuffers, LowLoweringError>
  push_sum_buffers(std::uint16_t owner, std::uint32_t elements) {
    const mid::Precision packed = mid::precision::F16{};
    const auto remote_elements = checked_mul<std::uint32_t>(elements, shape_.remote_per_stage);
    const LowShardId initial =
        TAVIX_TRY(state_.push_packed_buffer(owner, elements, packed, shard_definition::Staging{}));
    if (!remote_elements)
      return id_overflow();
    const LowShardId remote = TAVIX_TRY(state_.push_packed_buffer(
        owner, *remote_elements, packed, shard_definition::ExchangeStaging{}));
    const LowShardId result =
        TAVIX_TRY(state_.push_packed_buffer(owner, elements, packed, shard_definition::Staging{}));
    return SumBuffers{.initial = initial, .remote = remote, .result = result};
  }

  // A remote partial into its slot of the remote buffer in the stage's exchange.
  [[nodiscard]] std::expected<void, LowLoweringError>
  receive_remote_partial(std::size_t stage, std::size_t slot, std::uint32_t elements,
                         ShardView partial, const SumBuffers& buffers) {
    const auto slot_index = checked_cast<std::uint32_t>(slot);
    const auto slot_start = slot_index ? checked_mul(*slot_index, elements) : std::nullopt;
    const auto slot_end = slot_start ? checked_add(*slot_start, elements) : std::nullopt;
    if (!slot_end)
      return id_overflow();
    stage_transfers_[stage][std::move(partial)].push_back(
        ShardView{.shard = buffers.remote,
                  .extents = {ShardExtent{.axis = 0,
                                          .start = *slot_start,
                                          .logical_end = *slot_end,
                                          .physical_end = *slot_end}}});
    return {};
  }

  // The stage's reduction kernel: the running sum and the `count` remote partials into the other
  // running sum.
  [[nodiscard]] std::expected<void, LowLoweringError>
  add_stage(std::size_t stage, std::size_t count, std::uint16_t owner, const SumBuffers& buffers) {
    const auto partial_count = checked_cast<std::uint16_t>(count + 1);
    if (!partial_count)
      return id_overflow();
    const bool even = stage % 2 == 0;
    const LowShardId accumulator = even ? buffers.initial : buffers.result;
    const LowShardId stage_result = even ? buffers.result : buffers.initial;
    stage_runs_[stage].emplace_back(
        owner,
        KernelRun::create(
            run_provenance_,
            tile_kernel::Planned{mid::tile_kernel_spec::ReductionSum{.partials = *partial_count}},
            {KernelOperand{.views = {state_.full_view(accumulator)}},
             KernelOperand{.views = {state_.full_view(buffers.remote)}}},
            state_.full_view(stage_result), kernel_requirements::Operator{requirements_}));
    return {};
  }

  // Stage by stage its physical exchange, the seeds' copies after the first, and its kernels;
  // then the copies of the final sums.
  [[nodiscard]] std::expected<void, LowLoweringError>
  hand_over_stages(std::span<TileWorkList> tiles) {
    const WorkProvenance phase_provenance{
        .operation = source_, .value = output_, .reason = work_reason::OperatorInputs{}};
    for (std::size_t stage = 0; stage < shape_.stages; ++stage) {
      TAVIX_TRY(state_.append_physical_phase(std::move(stage_transfers_[stage]), phase_provenance,
                                             tiles));
      if (stage == 0) {
        for (auto& [tile, copy] : seed_copies_)
          TAVIX_TRY(state_.append_local_copy(tiles, tile, std::move(copy)));
      }
      for (auto& [tile, run] : stage_runs_[stage])
        TAVIX_TRY(state_.append_kernel(tiles, tile, std::move(run)));
    }
    for (auto& [tile, copy] : result_copies_)
      TAVIX_TRY(state_.append_local_copy(tiles, tile, std::move(copy)));
    return {};
  }

  LoweringState& state_;
  std::optional<graph::OperationId> source_;
  mid::MidValueId output_;
  std::uint16_t inner_partitions_;
  const mid::OperatorRequirements& requirements_;
  PackedReductionShape shape_;
  WorkProvenance run_provenance_;
  std::vector<TransferMap> stage_transfers_;
  std::vector<std::vector<std::pair<std::uint16_t, KernelRun>>> stage_runs_;
  TileLocalCopies seed_copies_;
  TileLocalCopies result_copies_;
  std::uint64_t reduction_roots_ = 0;
};

} // namespace

[[nodiscard]] std::expected<LowShardId, LowLoweringError>
LoweringState::push_packed_buffer(std::uint16_t tile, std::uint32_t elements,
                                  mid::Precision precision, ShardDefinition definition) {
  const mid::Layout layout{.order = mid::element_order::RowMajor{},
                           .tiling = mid::TensorTiling::replicated(1),
                           .memory_class = mid::MemoryClass::Tavix21Standard};
  return push_shard(LowShard{
      .id = {},
      .tile = tile,
      .tensor_type = mid::TensorType::create(graph::TensorShape{{elements}}, precision, layout),
      .extents = {ShardExtent{
          .axis = 0, .start = 0, .logical_end = elements, .physical_end = elements}},
      .definition = std::move(definition)});
}

[[nodiscard]] std::expected<void, LowLoweringError> LoweringState::lower_packed_parallel_reduction(
    std::optional<graph::OperationId> source, mid::MidValueId output, const PartialGroups& partials,
    std::span<const LowShardId> output_shards,
    const mid::gemm_distribution::ParallelReduction& distribution,
    const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles) {
  PackedReductionLowering lowering(*this, source, output, distribution.inner_partitions,
                                   requirements, packed_reduction_shape(distribution));
  return lowering.run(partials, output_shards, tiles);
}

} // namespace tavix_codegen::low
