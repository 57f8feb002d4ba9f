// Format conversions: a precision cast as one kernel per result shard on its own tile, a
// rearrangement as a retiling in which every result shard gathers the overlapping pieces of the
// input, and the mapped-view assembly both retilings and head splits share: local copies, one
// exchange phase and, where the destination's order or alignment asks for it, a row-major
// staging shard followed by a rearrange kernel.
#include <algorithm>
#include <map>

#include "low/lowering/lowering_state.hpp"
#include "tavix_codegen/low/lowering/shard_geometry.hpp"
#include "tavix_codegen/low/lowering/span_copies.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::low {

namespace {

// Staged and transformed destinations want whole words in logical order.
constexpr std::uint32_t STAGING_WORD_BYTES = tavix_exchange::WORD_BYTES;
// The alignments the conversion kernels of staged destinations require of both sides.
constexpr std::uint32_t STAGING_KERNEL_ALIGNMENT = 2;

// Returns InvalidConversionPlan when there is not exactly one input and ResultArity when there is
// not exactly one result. The input count is checked first, so an operation wrong on both sides
// reports the input error.
[[nodiscard]] std::expected<void, LowLoweringError>
check_arity(const mid::MidOperation& operation) {
  if (operation.inputs.size() != 1)
    return std::unexpected(low_lowering_error::InvalidConversionPlan{});
  if (operation.results.size() != 1)
    return std::unexpected(low_lowering_error::ResultArity{});
  return {};
}

// The destination orders the rearrange kernel writes from row-major F16 staging.
bool rearrange_kernel_writes(const mid::ElementOrder& order) {
  // Block-major orders qualify only with a Matrix inner order, and panels only as Left or
  // TransposedRight. Every other order, row-major included, gives false, and the mapped-view
  // assembly then falls back to logical span copies out of the staging shard.
  if (const auto* block_major = std::get_if<mid::element_order::BlockMajor>(&order))
    return std::holds_alternative<mid::block_major_order::Matrix>(block_major->order);
  if (const auto* panel = std::get_if<mid::element_order::Panel>(&order))
    return panel->order == mid::PanelOrder::Left ||
           panel->order == mid::PanelOrder::TransposedRight;
  return false;
}

} // namespace

[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::lower_conversion(const mid::MidOperation& operation,
                                const mid::MidOperationKind& kind, std::span<TileWorkList> tiles) {
  // A conversion without a plan cannot be lowered at all. LocalKernel goes to the per-shard kernel
  // path; every other strategy goes to the intersection path, which rejects LocalKernel itself.
  if (!operation.conversion_plan)
    return std::unexpected(low_lowering_error::MissingConversionPlan{});
  const mid::ConversionPlan& plan = *operation.conversion_plan;
  if (plan.strategy == mid::ConversionStrategy::LocalKernel)
    return lower_local_conversion(operation, kind, plan, tiles);
  return lower_intersection_conversion(operation, kind, plan, tiles);
}

// Each result shard gets one planned kernel on its own tile, reading an input piece with exactly
// its extents. Pieces that live on another tile are fetched into exchange staging by a single
// phase, which is appended before all the kernels so that every staged read is filled first.
[[nodiscard]] std::expected<void, LowLoweringError> LoweringState::lower_local_conversion(
    const mid::MidOperation& operation, const mid::MidOperationKind& kind,
    const mid::ConversionPlan& plan, std::span<TileWorkList> tiles) {
  TAVIX_TRY(check_arity(operation));
  const mid::MidValueId input = operation.inputs.front();
  const WorkProvenance provenance = operation_provenance(operation, kind);
  const mid::MidValueId result_value = operation.results.front();
  const std::span<const LowShardId> input_shards = TAVIX_TRY(value_shards(input));
  // Yields the first input shard on `tile` whose extents equal `extents` element for element, or
  // the end of `input_shards` when there is none.
  const auto piece_on = [&](std::uint16_t tile, std::span<const ShardExtent> extents) {
    return std::find_if(input_shards.begin(), input_shards.end(), [&](LowShardId candidate) {
      const LowShard& piece = shard(candidate);
      return piece.tile == tile && std::ranges::equal(piece.extents, extents);
    });
  };
  TransferMap transfers;
  std::vector<std::pair<std::uint16_t, KernelRun>> runs;
  for (const LowShardId result : TAVIX_TRY(value_shards(result_value))) {
    const std::uint16_t tile = shard(result).tile;
    // Copied: a staging shard pushed below may move the shards.
    const std::vector<ShardExtent> extents = shard(result).extents;
    // The piece with exactly the result's extents: under a linear tiling a tile holds several
    // pieces, and only the matching one holds the data this result piece converts.
    auto source = piece_on(tile, extents);
    ShardView read;
    if (source != input_shards.end()) {
      read = full_view(*source);
    } else {
      // A carried yield follows its rotated argument away from the value it converts: the tile
      // that holds the piece the result's owner owns lends it through one exchange phase.
      source = piece_on(holding_tile(input, owner_tile(result_value, tile)), extents);
      // Even the lending tile holds no piece with matching extents, so the input is reported as
      // unknown rather than converting the wrong region.
      if (source == input_shards.end())
        return std::unexpected(low_lowering_error::UnknownValue{input});
      // The staging shard copies the source's tensor type, so the kernel reads the same format it
      // would have read in place.
      const LowShardId staging =
          TAVIX_TRY(push_shard(LowShard{.id = {},
                                        .tile = tile,
                                        .tensor_type = shard(*source).tensor_type,
                                        .extents = extents,
                                        .definition = shard_definition::ExchangeStaging{}}));
      read = full_view(staging);
      transfers[full_view(*source)].push_back(read);
    }
    runs.emplace_back(
        tile, KernelRun::create(
                  provenance, tile_kernel::Planned{plan.kernel},
                  {KernelOperand{.views = {std::move(read)}}}, full_view(result),
                  kernel_requirements::Conversion{.input = plan.input, .output = plan.output}));
  }
  // A fully local conversion adds no exchange phase. When there is one, it comes before the
  // kernels that read its staging shards.
  if (!transfers.empty())
    TAVIX_TRY(append_phase(std::move(transfers), provenance, tiles));
  for (auto& [tile, run] : runs)
    TAVIX_TRY(append_kernel(tiles, tile, std::move(run)));
  return {};
}

// Each result shard is intersected with every input piece. Each distinct overlap becomes one
// mapping from that piece to the same extents of the result, and the strategy only decides whether
// the assembly works in logical order.
[[nodiscard]] std::expected<void, LowLoweringError> LoweringState::lower_intersection_conversion(
    const mid::MidOperation& operation, const mid::MidOperationKind& kind,
    const mid::ConversionPlan& plan, std::span<TileWorkList> tiles) {
  TAVIX_TRY(check_arity(operation));
  const std::span<const LowShardId> input_shards =
      TAVIX_TRY(value_shards(operation.inputs.front()));
  const std::span<const LowShardId> result_shards =
      TAVIX_TRY(value_shards(operation.results.front()));
  // DirectRetile keeps this false; StageLogicalThenTransform sets it to true.
  bool logical_order = false;
  switch (plan.strategy) {
  case mid::ConversionStrategy::LocalKernel:
    return std::unexpected(low_lowering_error::InvalidConversionPlan{});
  case mid::ConversionStrategy::DirectRetile:
    break;
  case mid::ConversionStrategy::StageLogicalThenTransform:
    logical_order = true;
    break;
  }

  std::vector<ViewMapping> mappings;
  for (const LowShardId result : result_shards) {
    const LowShard& output = shard(result);
    // Replicas of one source region are read once, from the one on the result's tile if any.
    std::map<std::vector<ShardExtent>, LowShardId> chosen;
    for (const LowShardId candidate : input_shards) {
      const LowShard& piece = shard(candidate);
      std::optional<std::vector<ShardExtent>> overlap =
          intersect_extents(piece.extents, output.extents);
      if (!overlap)
        continue;
      const auto [entry, inserted] = chosen.try_emplace(std::move(*overlap), candidate);
      if (!inserted && piece.tile == output.tile)
        entry->second = candidate;
    }
    for (const auto& [extents, source] : chosen)
      mappings.push_back(
          ViewMapping{.source = ShardView{.shard = source, .extents = extents},
                      .destination = ShardView{.shard = result, .extents = extents}});
  }
  return lower_mapped_views(std::move(mappings), logical_order,
                            operation_provenance(operation, kind), tiles);
}

// Mappings are grouped per destination shard, because staging is decided per destination. The work
// is emitted in a fixed order: local copies into staging, then one exchange phase, then direct
// local copies and copies out of staging, and finally the rearrange kernels. This order ensures a
// staging shard is complete before anything reads from it.
[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::lower_mapped_views(std::vector<ViewMapping> mappings, bool logical_order,
                                  const WorkProvenance& provenance, std::span<TileWorkList> tiles) {
  std::map<LowShardId, std::vector<ViewMapping>> groups;
  for (ViewMapping& mapping : mappings)
    groups[mapping.destination.shard].push_back(std::move(mapping));

  TransferMap transfers;
  TileLocalCopies copies_before_exchange;
  TileLocalCopies copies_after_exchange;
  std::vector<std::pair<std::uint16_t, KernelRun>> kernels_after_exchange;
  // Local pieces are copied in logical order only under the logical strategy; otherwise plain span
  // copies are used.
  const auto append_copies = logical_order ? &append_logical_span_copies : &append_span_copies;

  for (auto& [destination, group] : groups) {
    // Copied: pushing a staging shard may move the shard list.
    const LowShard target = shard(destination);
    const mid::TensorFormat& format = target.tensor_type.format;

    // Staging is needed only under logical order. It is triggered when any source's element order
    // differs from the destination's, or when any logical byte span of the destination starts or
    // ends off a word boundary.
    bool needs_staging = false;
    if (logical_order) {
      for (const ViewMapping& mapping : group) {
        if (shard(mapping.source.shard).tensor_type.format.layout.order != format.layout.order)
          needs_staging = true;
        for (const storage::ByteSpan& span :
             TAVIX_TRY(storage::logical_view_byte_spans(target, mapping.destination))) {
          if (span.offset % STAGING_WORD_BYTES != 0 || span.bytes % STAGING_WORD_BYTES != 0)
            needs_staging = true;
        }
      }
    }
    std::optional<LowShardId> staging;
    if (needs_staging)
      staging = TAVIX_TRY(push_conversion_staging(destination));

    // Once staging is chosen, every piece lands in the staging shard instead of the destination.
    // Same-tile pieces become local copies, placed before the exchange when they feed staging and
    // after it otherwise. Pieces from other tiles become transfers.
    for (ViewMapping& mapping : group) {
      if (staging)
        mapping.destination.shard = *staging;
      if (shard(mapping.source.shard).tile == target.tile) {
        TAVIX_TRY(append_copies(shards, mapping.source, mapping.destination, target.tile,
                                staging ? copies_before_exchange : copies_after_exchange));
        continue;
      }
      transfers[mapping.source].push_back(std::move(mapping.destination));
    }

    if (!staging)
      continue;
    const LowShard& staged = shard(*staging);
    const mid::TensorFormat& staged_format = staged.tensor_type.format;
    // The staging shard is always row-major, so precision and the destination order decide this.
    // F16 with an order the kernel writes gets one rearrange kernel; anything else is copied span
    // by span from the whole staging shard into the destination's logical view.
    if (std::holds_alternative<mid::precision::F16>(staged_format.precision) &&
        std::holds_alternative<mid::element_order::RowMajor>(staged_format.layout.order) &&
        rearrange_kernel_writes(format.layout.order)) {
      kernels_after_exchange.emplace_back(
          target.tile,
          KernelRun::create(
              provenance,
              tile_kernel::Planned{mid::tile_kernel_spec::Rearrange{.from = staged_format.layout,
                                                                    .to = format.layout}},
              {KernelOperand{.views = {full_view(*staging)}}}, full_view(destination),
              kernel_requirements::Conversion{
                  .input = mid::OperandRequirement::create(staged_format, STAGING_KERNEL_ALIGNMENT),
                  .output = mid::OperandRequirement::create(format, STAGING_KERNEL_ALIGNMENT)}));
      continue;
    }
    TAVIX_TRY(append_logical_span_copies(shards, full_view(*staging), logical_view(destination),
                                         target.tile, copies_after_exchange));
  }

  for (auto& [tile, copy] : copies_before_exchange)
    TAVIX_TRY(append_local_copy(tiles, tile, std::move(copy)));
  // The phase sits between the two copy lists, so staged pieces from remote tiles and from local
  // copies are both present before the copies out of staging or the kernels run.
  TAVIX_TRY(append_phase(std::move(transfers), provenance, tiles));
  for (auto& [tile, copy] : copies_after_exchange)
    TAVIX_TRY(append_local_copy(tiles, tile, std::move(copy)));
  for (auto& [tile, run] : kernels_after_exchange)
    TAVIX_TRY(append_kernel(tiles, tile, std::move(run)));
  return {};
}

// The staging shard sits on the destination's tile with the same shape and precision but a
// row-major, replicated(1) layout. Its extents come from the logical view, so padding is left out.
[[nodiscard]] std::expected<LowShardId, LowLoweringError>
LoweringState::push_conversion_staging(LowShardId destination) {
  const LowShard& target = shard(destination);
  // The whole shard is built from `target` before push_shard runs, so the reference is not read
  // after the shard list may have moved.
  LowShard staging{
      .id = {},
      .tile = target.tile,
      .tensor_type =
          mid::TensorType::create(target.tensor_type.shape, target.tensor_type.format.precision,
                                  mid::Layout::row_major(mid::TensorTiling::replicated(1))),
      .extents = logical_view(destination).extents,
      .definition = shard_definition::Staging{},
  };
  return push_shard(std::move(staging));
}

// The result is a full view with each extent's physical end clipped to its logical end, which
// drops trailing padding. For example, logical end 30 and physical end 32 give 30.
ShardView LoweringState::logical_view(LowShardId shard_id) const {
  ShardView view = full_view(shard_id);
  for (ShardExtent& extent : view.extents)
    extent.physical_end = extent.logical_end;
  return view;
}

} // namespace tavix_codegen::low
