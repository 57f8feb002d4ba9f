// Output-stationary matrix products: every output shard stays on its tile and accumulates its
// column blocks over the inner blocks. The blocked and the streamed lowering share one skeleton
// and differ only in how weight blocks are staged; both hand each step to the work lists as its
// exchange phase, then its local copies, then its kernel runs.
#include <algorithm>

#include "low/lowering/errors.hpp"
#include "low/lowering/lowering_state.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low {

namespace {

enum class WeightStaging : std::uint8_t { Blocked, Streamed };

// What both lowerings validate and derive before their loops.
struct BlockedGemmShape {
  mid::MidValueId left;
  mid::MidValueId right;
  mid::MidValueId output;
  std::vector<LowShardId> left_shards;
  std::vector<LowShardId> right_shards;
  std::vector<LowShardId> output_shards;
  std::size_t left_rank = 0;
  std::size_t right_rank = 0;
  std::size_t output_rank = 0;
  std::uint32_t inner_extent = 0;
  std::uint32_t column_extent = 0;
  // Column blocks per column phase; the phase spans every column.
  std::uint32_t blocks_per_phase = 0;
  std::uint32_t phase_width = 0;
};

[[nodiscard]] std::expected<std::uint32_t, LowLoweringError>
last_padded_dimension(const LowShard& shard) {
  const mid::TensorType& type = shard.tensor_type;
  const graph::TensorShape padded = TAVIX_TRY(type.format.layout.padded_shape(type.shape));
  if (padded.dimensions.empty())
    return invalid_plan();
  return padded.dimensions.back();
}

// Validation from the nonzero block sizes on: operand ranks, extents and their multiples. The
// operand and result counts have been checked by the caller.
[[nodiscard]] std::expected<BlockedGemmShape, LowLoweringError>
blocked_gemm_shape(const LoweringState& state, const mid::MidOperation& operation,
                   const mid::operator_dispatch::BlockedGemm& dispatch) {
  const std::uint32_t inner_block = dispatch.inner_block;
  const std::uint32_t output_column_block = dispatch.output_column_block;
  if (inner_block == 0 || output_column_block == 0)
    return invalid_plan();
  BlockedGemmShape shape{
      .left = operation.inputs[0], .right = operation.inputs[1], .output = operation.results[0]};
  const auto copy_shards =
      [&](mid::MidValueId value,
          std::vector<LowShardId>& into) -> std::expected<void, LowLoweringError> {
    const std::span<const LowShardId> shards = TAVIX_TRY(state.value_shards(value));
    into.assign(shards.begin(), shards.end());
    return {};
  };
  TAVIX_TRY(copy_shards(shape.left, shape.left_shards));
  TAVIX_TRY(copy_shards(shape.right, shape.right_shards));
  TAVIX_TRY(copy_shards(shape.output, shape.output_shards));
  const LowShard& first_left = state.shard(shape.left_shards.front());
  const LowShard& first_output = state.shard(shape.output_shards.front());
  shape.left_rank = first_left.extents.size();
  shape.right_rank = state.shard(shape.right_shards.front()).extents.size();
  shape.output_rank = first_output.extents.size();
  // The weights are narrowed on their last two axes as well, so they need a matrix too.
  if (shape.left_rank < 2 || shape.output_rank < 2 || shape.right_rank < 2)
    return invalid_plan();

  shape.inner_extent = TAVIX_TRY(last_padded_dimension(first_left));
  shape.column_extent = TAVIX_TRY(last_padded_dimension(first_output));
  if (shape.inner_extent % inner_block != 0 || shape.column_extent % output_column_block != 0)
    return invalid_plan();
  // Zero is a multiple of every block size, yet a column phase of width 0 could not be stepped
  // over.
  if (shape.column_extent == 0)
    return invalid_plan();
  shape.blocks_per_phase = shape.column_extent / output_column_block;
  const auto width = checked_mul(shape.blocks_per_phase, output_column_block);
  if (!width)
    return id_overflow();
  shape.phase_width = *width;
  return shape;
}

// One lowering call: the plan, the operands and the staging shards that live across its steps.
class BlockedGemmLowering {
public:
  BlockedGemmLowering(LoweringState& state, const mid::MidOperation& operation,
                      const mid::operator_dispatch::BlockedGemm& dispatch,
                      const mid::OperatorRequirements& requirements, BlockedGemmShape shape,
                      WeightStaging staging)
      : state_(state), operation_(operation), initialize_(dispatch.initialize),
        accumulate_(dispatch.accumulate), inner_block_(dispatch.inner_block),
        output_column_block_(dispatch.output_column_block), requirements_(requirements),
        right_requirement_(requirements.inputs[1]), shape_(std::move(shape)), staging_(staging) {
    if (staging_ == WeightStaging::Blocked)
      remote_right_staging_.assign(state.tile_count,
                                   std::vector<std::optional<LowShardId>>(shape_.blocks_per_phase));
  }

  [[nodiscard]] std::expected<void, LowLoweringError> run(std::span<TileWorkList> tiles) {
    // With a single column phase both nestings emit the same order; the streamed lowering
    // keeps the inner block outermost all the same.
    if (staging_ == WeightStaging::Streamed) {
      streamed_interleaved_ = TAVIX_TRY(streamed_interleaved_staging());
      for (std::uint32_t inner_start = 0; inner_start < shape_.inner_extent;
           inner_start += inner_block_)
        for (std::uint32_t phase_start = 0; phase_start < shape_.column_extent;
             phase_start += shape_.phase_width)
          TAVIX_TRY(lower_step(phase_start, inner_start, tiles));
      return {};
    }
    for (std::uint32_t phase_start = 0; phase_start < shape_.column_extent;
         phase_start += shape_.phase_width)
      for (std::uint32_t inner_start = 0; inner_start < shape_.inner_extent;
           inner_start += inner_block_)
        TAVIX_TRY(lower_step(phase_start, inner_start, tiles));
    return {};
  }

private:
  // One inner block of one column phase: its exchange phase, local copies and kernel runs.
  [[nodiscard]] std::expected<void, LowLoweringError>
  lower_step(std::uint32_t phase_start, std::uint32_t inner_start, std::span<TileWorkList> tiles) {
    const std::uint32_t phase_end = std::min(
        tavix_platform::saturating_add(phase_start, shape_.phase_width), shape_.column_extent);
    const std::uint32_t inner_end = inner_start + inner_block_;
    TransferMap transfers;
    TileLocalCopies local_copies;
    std::vector<std::pair<std::uint16_t, KernelRun>> runs;
    std::map<std::uint16_t, ShardView> left_views;

    for (std::uint32_t column_start = phase_start; column_start < phase_end;
         column_start += output_column_block_) {
      const std::uint32_t column_end = column_start + output_column_block_;
      std::vector<LowShardId> right_candidates;
      std::ranges::copy(state_.right_shards_for_block(shape_.right_shards, column_start, column_end,
                                                      inner_start, inner_end),
                        std::back_inserter(right_candidates));
      if (right_candidates.empty())
        return invalid_plan();
      const std::vector<LowShardId> column_outputs = outputs_covering(column_start, column_end);
      if (column_outputs.empty()) {
        if (staging_ == WeightStaging::Streamed)
          continue;
        return invalid_plan();
      }
      bool use_interleaved = streamed_interleaved_;
      if (staging_ == WeightStaging::Blocked) {
        // Always the first inner block's range, whichever block is being lowered.
        use_interleaved = TAVIX_TRY(state_.use_uniform_interleaved_gemm_staging(
            column_outputs, shape_.right_shards, {column_start, column_end}, {0, inner_block_},
            right_requirement_.access_tail_bytes));
      }
      const std::uint32_t staging_slot = (column_start - phase_start) / output_column_block_;

      for (const LowShardId output : column_outputs) {
        const std::uint16_t tile = state_.shard(output).tile;
        auto left_view = left_views.find(tile);
        if (left_view == left_views.end()) {
          const ViewRange inner_range[] = {
              {.position = shape_.left_rank - 1, .start = inner_start, .end = inner_end}};
          const LowShardId owned = TAVIX_TRY(state_.owned_shard(shape_.left, tile));
          ShardView view = TAVIX_TRY(state_.dispatch_input_view(
              shape_.left, owned, tile, inner_range, transfers, local_copies));
          left_view = left_views.emplace(tile, std::move(view)).first;
        }

        const LowShardId right = *state_.prefer_local_shard(right_candidates, tile);
        const ViewRange weight_ranges[] = {
            {.position = shape_.right_rank - 2, .start = inner_start, .end = inner_end},
            {.position = shape_.right_rank - 1, .start = column_start, .end = column_end}};
        const ShardView right_view = TAVIX_TRY(state_.narrow_view(right, weight_ranges));
        const ShardView resident =
            TAVIX_TRY(resident_weights(right, right_view, tile, column_start, staging_slot,
                                       use_interleaved, transfers, local_copies));

        const ViewRange column_range[] = {
            {.position = shape_.output_rank - 1, .start = column_start, .end = column_end}};
        ShardView output_view = TAVIX_TRY(state_.narrow_view(output, column_range));
        mid::TileKernelSpec kernel = inner_start == 0 ? initialize_ : accumulate_;
        auto* gemm = std::get_if<mid::tile_kernel_spec::Gemm>(&kernel);
        if (gemm && state_.shard(resident.shard).tensor_type.format.layout.memory_class ==
                        mid::MemoryClass::Tavix21Interleaved)
          gemm->weights = mid::GemmWeightLoad::Interleaved;
        runs.emplace_back(tile,
                          KernelRun::create(WorkProvenance{.operation = operation_.source,
                                                           .value = shape_.output,
                                                           .reason = work_reason::OperatorKernel{}},
                                            tile_kernel::Planned{std::move(kernel)},
                                            {KernelOperand{.views = {left_view->second}},
                                             KernelOperand{.views = {resident}}},
                                            std::move(output_view),
                                            kernel_requirements::Operator{requirements_}));
      }
    }

    // A deferred left operand's slices travel in the same phase as the weights.
    const bool deferred_left = state_.deferred_conversions.contains(shape_.left);
    WorkProvenance phase_provenance{
        .operation = operation_.source,
        .value = deferred_left ? std::nullopt : std::optional<mid::MidValueId>(shape_.right),
        .reason = deferred_left ? WorkReason(work_reason::OperatorInputs{})
                                : WorkReason(work_reason::OperatorInput{.input = 1})};
    TAVIX_TRY(state_.append_phase(std::move(transfers), std::move(phase_provenance), tiles));
    for (auto& [tile, copy] : local_copies)
      TAVIX_TRY(state_.append_local_copy(tiles, tile, std::move(copy)));
    for (auto& [tile, run] : runs)
      TAVIX_TRY(state_.append_kernel(tiles, tile, std::move(run)));
    return {};
  }

  // The output shards, in canonical order, whose columns reach over the whole block.
  std::vector<LowShardId> outputs_covering(std::uint32_t column_start,
                                           std::uint32_t column_end) const {
    std::vector<LowShardId> covering;
    for (const LowShardId output : shape_.output_shards) {
      const ShardExtent& columns = state_.shard(output).extents.back();
      if (columns.start <= column_start && columns.physical_end >= column_end)
        covering.push_back(output);
    }
    return covering;
  }

  // Decided once for the streamed lowering: F16 weights and room for one staged block on every
  // output tile, or no interleaved staging at all.
  [[nodiscard]] std::expected<bool, LowLoweringError> streamed_interleaved_staging() const {
    const mid::Precision& precision = right_requirement_.format.precision;
    const auto element_bytes = static_cast<std::uint32_t>(mid::precision::bytes(precision));
    const auto block_elements = checked_mul(inner_block_, output_column_block_);
    const auto bytes = block_elements ? checked_mul(*block_elements, element_bytes) : std::nullopt;
    if (!bytes)
      return id_overflow();
    if (!std::holds_alternative<mid::precision::F16>(precision))
      return false;
    for (const LowShardId output : shape_.output_shards) {
      if (!TAVIX_TRY(state_.interleaved_capacity_available(state_.shard(output).tile, *bytes,
                                                           right_requirement_.access_tail_bytes)))
        return false;
    }
    return true;
  }

  // The view the kernel on `tile` reads the weight block from: the block in place, a local
  // staging copy, or the staging shard its exchange lands in.
  [[nodiscard]] std::expected<ShardView, LowLoweringError>
  resident_weights(LowShardId right, const ShardView& right_view, std::uint16_t tile,
                   std::uint32_t column_start, std::uint32_t staging_slot, bool use_interleaved,
                   TransferMap& transfers, TileLocalCopies& local_copies) {
    const LowShard& weights = state_.shard(right);
    mid::TensorType staging_type = weights.tensor_type;
    if (weights.tile != tile) {
      std::optional<LowShardId>* slot = nullptr;
      if (staging_ == WeightStaging::Blocked) {
        TAVIX_INVARIANT(tile < remote_right_staging_.size(), "output tile {} beyond {} tiles", tile,
                        remote_right_staging_.size());
        slot = &remote_right_staging_[tile][staging_slot];
      } else {
        slot = &remote_streamed_staging_[{tile, column_start}];
        if (use_interleaved)
          staging_type.format.layout.memory_class = mid::MemoryClass::Tavix21Interleaved;
      }
      if (!*slot)
        *slot = TAVIX_TRY(
            state_.push_shard(LowShard{.id = {},
                                       .tile = tile,
                                       .tensor_type = std::move(staging_type),
                                       .extents = right_view.extents,
                                       .definition = shard_definition::ExchangeStaging{}}));
      ShardView staged = state_.full_view(**slot);
      transfers[right_view].push_back(staged);
      return staged;
    }

    const std::vector<storage::ByteSpan> spans =
        TAVIX_TRY(storage::view_byte_spans(weights, right_view));
    const bool match_remote = use_interleaved && right_requirement_.local_staging ==
                                                     mid::LocalOperandStaging::MatchRemote;
    if (spans.size() == 1 && !match_remote)
      return right_view;

    if (use_interleaved)
      staging_type.format.layout.memory_class = mid::MemoryClass::Tavix21Interleaved;
    const std::pair key{tile, column_start};
    LowShardId staged;
    if (staging_ == WeightStaging::Streamed) {
      auto reused = local_streamed_staging_.find(key);
      if (reused == local_streamed_staging_.end()) {
        const LowShardId made =
            TAVIX_TRY(state_.push_shard(LowShard{.id = {},
                                                 .tile = tile,
                                                 .tensor_type = std::move(staging_type),
                                                 .extents = right_view.extents,
                                                 .definition = shard_definition::Staging{}}));
        reused = local_streamed_staging_.emplace(key, made).first;
      }
      staged = reused->second;
    } else {
      // A new shard per inner block, all sharing the storage of the first.
      const auto first = local_right_staging_.find(key);
      const ShardDefinition definition =
          first == local_right_staging_.end()
              ? ShardDefinition(shard_definition::LocalCopy{right})
              : ShardDefinition(shard_definition::Alias{first->second});
      staged = TAVIX_TRY(state_.push_shard(LowShard{.id = {},
                                                    .tile = tile,
                                                    .tensor_type = std::move(staging_type),
                                                    .extents = right_view.extents,
                                                    .definition = definition}));
      local_right_staging_.emplace(key, staged);
    }

    std::uint32_t offset = 0;
    for (const storage::ByteSpan& span : spans) {
      local_copies.emplace_back(tile, LocalCopy{.source = right,
                                                .source_offset = span.offset,
                                                .destination = staged,
                                                .destination_offset = offset,
                                                .bytes = span.bytes,
                                                .pattern = local_copy_pattern::Contiguous{}});
      const auto next = checked_add(offset, span.bytes);
      if (!next)
        return id_overflow();
      offset = *next;
    }
    return state_.full_view(staged);
  }

  LoweringState& state_;
  const mid::MidOperation& operation_;
  mid::TileKernelSpec initialize_;
  mid::TileKernelSpec accumulate_;
  std::uint32_t inner_block_;
  std::uint32_t output_column_block_;
  const mid::OperatorRequirements& requirements_;
  const mid::OperandRequirement& right_requirement_;
  BlockedGemmShape shape_;
  WeightStaging staging_;
  bool streamed_interleaved_ = false;
  // Blocked: the first local staging shard of a (tile, column start), and the remote staging
  // shard of every (tile, staging slot).
  std::map<std::pair<std::uint16_t, std::uint32_t>, LowShardId> local_right_staging_;
  std::vector<std::vector<std::optional<LowShardId>>> remote_right_staging_;
  // Streamed: one staging shard per (tile, column start) for local and for remote weights.
  std::map<std::pair<std::uint16_t, std::uint32_t>, LowShardId> local_streamed_staging_;
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::optional<LowShardId>>
      remote_streamed_staging_;
};

bool splits_inner_axis(const mid::OperandRequirement& right) {
  return std::ranges::any_of(right.format.layout.tiling.axes, [](const mid::AxisTiling& tiling) {
    return tiling.axis == mid::TensorAxis(mid::tensor_axis::FromEnd{2}) && tiling.partitions > 1;
  });
}

} // namespace

[[nodiscard]] std::expected<void, LowLoweringError> LoweringState::lower_blocked_gemm(
    const mid::MidOperation& operation, const mid::operator_dispatch::BlockedGemm& dispatch,
    const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles) {
  const auto* parallel =
      std::get_if<mid::gemm_distribution::ParallelReduction>(&dispatch.distribution);
  // Only a parallel reduction computes the product with its roles swapped.
  if (!parallel && dispatch.orientation != mid::GemmOrientation::Normal)
    return invalid_plan();
  TAVIX_TRY(check_operand_counts(operation, 2));
  // The weights' requirement decides the routing and the staging; a plan without one is broken.
  if (requirements.inputs.size() < 2)
    return invalid_plan();
  if (parallel)
    return lower_parallel_reduction_gemm(operation, dispatch, *parallel, requirements, tiles);

  const WeightStaging staging =
      splits_inner_axis(requirements.inputs[1]) ? WeightStaging::Streamed : WeightStaging::Blocked;
  BlockedGemmShape shape = TAVIX_TRY(blocked_gemm_shape(*this, operation, dispatch));
  BlockedGemmLowering lowering(*this, operation, dispatch, requirements, std::move(shape), staging);
  return lowering.run(tiles);
}

} // namespace tavix_codegen::low
