// Pointwise operators (GELU, broadcasting additions, whole-tile attention): one kernel run on the
// tile of every output shard, each input read as the slice that lines up with that shard. Work
// is organised in waves, one exchange phase of remote slices followed by the wave's kernel runs;
// every output shard is one chunk, so an operator is one wave.
#include <algorithm>

#include "low/lowering/lowering_state.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low {

namespace {

bool physically_empty(std::span<const ShardExtent> extents) {
  // An extent of padding only still has elements to compute; one without any has none.
  return std::any_of(extents.begin(), extents.end(),
                     [](const ShardExtent& extent) { return extent.start == extent.physical_end; });
}

// The input's shard on `tile` with exactly `extents`, whole.
std::optional<ShardView> tile_local_view(const LoweringState& state,
                                         std::span<const LowShardId> input_shards,
                                         std::uint16_t tile, std::span<const ShardExtent> extents) {
  for (const LowShardId candidate : input_shards) {
    const LowShard& piece = state.shard(candidate);
    if (piece.tile == tile && std::ranges::equal(piece.extents, extents))
      return state.full_view(candidate);
  }
  return std::nullopt;
}

// The first shard, in canonical order, that holds the whole broadcast slice. A replica on the
// output's own tile is deliberately not preferred.
std::optional<ShardView> first_broadcast_view(const LoweringState& state,
                                              std::span<const LowShardId> input_shards,
                                              LowShardId output) {
  for (const LowShardId candidate : input_shards) {
    if (std::optional<ShardView> view = state.broadcast_view(candidate, output))
      return view;
  }
  return std::nullopt;
}

} // namespace

std::optional<ShardView> LoweringState::broadcast_view(LowShardId source, LowShardId output) const {
  return broadcast_view_for_extents(source, output, shard(output).extents);
}

std::optional<ShardView>
LoweringState::broadcast_view_for_extents(LowShardId source, LowShardId output,
                                          std::span<const ShardExtent> output_extents) const {
  const LowShard& held = shard(source);
  const std::size_t output_rank = shard(output).extents.size();
  TAVIX_INVARIANT(output_extents.size() == output_rank,
                  "{} extents given for output shard {} of rank {}", output_extents.size(),
                  output.index(), output_rank);
  if (held.extents.size() > output_rank)
    return std::nullopt;
  const std::size_t offset = output_rank - held.extents.size();
  const std::vector<std::uint32_t>& dimensions = held.tensor_type.shape.dimensions;
  TAVIX_INVARIANT(dimensions.size() == held.extents.size(),
                  "shard {} has {} extents for a tensor of rank {}", source.index(),
                  held.extents.size(), dimensions.size());

  ShardView view = full_view(source);
  for (std::size_t axis = 0; axis < view.extents.size(); ++axis) {
    ShardExtent& extent = view.extents[axis];
    if (dimensions[axis] == 1) {
      if (extent.start != 0 || extent.logical_end == 0)
        return std::nullopt;
      extent.logical_end = 1;
      extent.physical_end = 1;
      continue;
    }
    // Trailing alignment: the source's last axis meets the output's last axis.
    const ShardExtent& wanted = output_extents[offset + axis];
    if (extent.start > wanted.start || extent.logical_end < wanted.logical_end)
      return std::nullopt;
    extent.start = wanted.start;
    extent.logical_end = wanted.logical_end;
    extent.physical_end = wanted.logical_end;
  }
  return view;
}

[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::lower_pointwise(const mid::MidOperation& operation, mid::TileKernelSpec kernel,
                               mid::PointwiseInputMapping input_mapping,
                               mid::OperatorRequirements requirements,
                               std::span<TileWorkList> tiles) {
  if (operation.results.size() != 1)
    return std::unexpected(low_lowering_error::ResultArity{});
  const mid::MidValueId result = operation.results.front();
  const std::span<const LowShardId> result_shards = TAVIX_TRY(value_shards(result));
  const std::vector<LowShardId> outputs(result_shards.begin(), result_shards.end());

  const WorkProvenance run_provenance{
      .operation = operation.source, .value = result, .reason = work_reason::OperatorKernel{}};
  std::vector<TransferMap> wave_transfers;
  std::vector<std::vector<std::pair<std::uint16_t, KernelRun>>> wave_runs;

  for (const LowShardId output : outputs) {
    // Copied: staging shards pushed below may move the shard list.
    const std::vector<ShardExtent> output_extents = shard(output).extents;
    if (physically_empty(output_extents))
      continue;
    const std::uint16_t tile = shard(output).tile;

    std::vector<ShardView> sources;
    sources.reserve(operation.inputs.size());
    for (const mid::MidValueId input : operation.inputs) {
      const std::span<const LowShardId> input_shards = TAVIX_TRY(value_shards(input));
      std::optional<ShardView> source =
          input_mapping == mid::PointwiseInputMapping::TileLocal
              ? tile_local_view(*this, input_shards, tile, output_extents)
              : first_broadcast_view(*this, input_shards, output);
      // A parameter rotated apart from the output holds the piece elsewhere: the tile its owner
      // rotated to lends it, through the wave's exchange phase.
      if (!source && input_mapping == mid::PointwiseInputMapping::TileLocal)
        source = tile_local_view(*this, input_shards, holding_tile(input, owner_tile(result, tile)),
                                 output_extents);
      if (!source)
        return std::unexpected(low_lowering_error::InvalidOperatorPlan{});
      sources.push_back(std::move(*source));
    }

    const std::vector<std::vector<ShardExtent>> chunks{output_extents};
    for (std::size_t wave = 0; wave < chunks.size(); ++wave) {
      const std::vector<ShardExtent>& chunk = chunks[wave];
      if (wave_transfers.size() <= wave) {
        wave_transfers.emplace_back();
        wave_runs.emplace_back();
      }
      std::vector<KernelOperand> operands;
      operands.reserve(sources.size());
      for (const ShardView& source : sources) {
        std::optional<ShardView> view =
            input_mapping == mid::PointwiseInputMapping::TileLocal
                ? std::optional<ShardView>(source)
                : broadcast_view_for_extents(source.shard, output, chunk);
        if (!view)
          return std::unexpected(low_lowering_error::InvalidOperatorPlan{});
        if (shard(view->shard).tile != tile) {
          // Never shared between output shards: two outputs on one tile reading the same
          // remote slice each receive their own copy.
          const LowShardId staging =
              TAVIX_TRY(push_shard(LowShard{.id = {},
                                            .tile = tile,
                                            .tensor_type = shard(view->shard).tensor_type,
                                            .extents = view->extents,
                                            .definition = shard_definition::ExchangeStaging{}}));
          ShardView staged = full_view(staging);
          wave_transfers[wave][*view].push_back(staged);
          view = std::move(staged);
        }
        operands.push_back(KernelOperand{.views = {std::move(*view)}});
      }
      wave_runs[wave].emplace_back(
          tile, KernelRun::create(run_provenance, tile_kernel::Planned{kernel}, std::move(operands),
                                  ShardView{.shard = output, .extents = chunk},
                                  kernel_requirements::Operator{requirements}));
    }
  }

  const WorkProvenance phase_provenance{.operation = operation.source,
                                        .value = std::nullopt,
                                        .reason = work_reason::OperatorInputs{}};
  for (std::size_t wave = 0; wave < wave_transfers.size(); ++wave) {
    TAVIX_TRY(append_phase(std::move(wave_transfers[wave]), phase_provenance, tiles));
    for (auto& [tile, run] : wave_runs[wave])
      TAVIX_TRY(append_kernel(tiles, tile, std::move(run)));
  }
  return {};
}

} // namespace tavix_codegen::low
