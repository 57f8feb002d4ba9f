// Parallel-reduction matrix products, second half: every partial group is summed where the
// output lives. Each output shard a group overlaps gets three packed F16 buffers on its tile
// (the seed, the remote partials of a stage, the other running sum); stage by stage the remote
// partials arrive and a reduction kernel adds them, alternating between the two sums, and the
// final sum is copied into the output shard. Packed buffers take bytes as they lie, so their
// exchanges use the physical order.
#include <algorithm>

#include "low/lowering_state.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::low {

namespace {

using tavix_platform::checked_add;
using tavix_platform::checked_cast;
using tavix_platform::checked_mul;
using tavix_platform::log::field;

// Log target used by the debug record written once a reduction is materialized.
constexpr const char* LOG_TARGET = "tavix_codegen::low";

// Used for every structural mismatch between the partial groups and the output shards.
std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected<LowLoweringError>(low_lowering_error::InvalidOperatorPlan{});
}

// Used whenever an element count or buffer offset does not fit its integer width.
std::unexpected<LowLoweringError> id_overflow() {
  return std::unexpected<LowLoweringError>(low_lowering_error::IdOverflow{});
}

// The overlap of an output shard with a group's region, position by position; nothing when it
// is empty on some axis.
std::optional<std::vector<ShardExtent>> region_overlap(std::span<const ShardExtent> output,
                                                       std::span<const ShardExtent> region) {
  // A rank mismatch yields no overlap rather than an error, so such a shard is simply skipped by
  // the caller.
  if (output.size() != region.size())
    return std::nullopt;
  std::vector<ShardExtent> overlap;
  overlap.reserve(output.size());
  for (std::size_t position = 0; position < output.size(); ++position) {
    const ShardExtent& held = output[position];
    const ShardExtent& wanted = region[position];
    // The start is the later of the two starts and the physical end the earlier of the two
    // physical ends. Example: held [0, 64) with logical end 50 and wanted [32, 96) with logical
    // end 96 give start 32, physical end 64, logical end 50.
    ShardExtent extent{.axis = wanted.axis,
                       .start = std::max(held.start, wanted.start),
                       .logical_end = 0,
                       .physical_end = std::min(held.physical_end, wanted.physical_end)};
    // An empty range on any one axis means the shard does not touch the region at all.
    if (extent.start >= extent.physical_end)
      return std::nullopt;
    // Clamped to the start so the logical end never precedes it. With held logical end 20 and
    // start 32, the logical end becomes 32, leaving an overlap that is padding only.
    extent.logical_end = std::max(extent.start, std::min(held.logical_end, wanted.logical_end));
    overlap.push_back(extent);
  }
  return overlap;
}

} // namespace

// Registers a flat, one-axis, row-major buffer of `elements` elements on a single tile. Its
// logical end equals its physical end, so it has no padding. Returns the new shard's id from
// push_shard.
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

// For each partial group and each output shard it overlaps, allocates the seed, remote and result
// buffers on the shard's tile. It routes the group's partials into them stage by stage and records
// the reduction kernels. Everything is collected first and appended only afterwards, so all groups
// share the same stage phases on the tiles.
[[nodiscard]] std::expected<void, LowLoweringError> LoweringState::lower_packed_parallel_reduction(
    std::optional<graph::OperationId> source, mid::MidValueId output, const PartialGroups& partials,
    std::span<const LowShardId> output_shards, std::uint16_t inner_partitions,
    mid::ReductionStaging reduction_staging, const mid::OperatorRequirements& requirements,
    std::span<TileWorkList> tiles) {
  TAVIX_INVARIANT(inner_partitions >= 2, "a parallel reduction over {} inner partitions",
                  inner_partitions);
  // Every partial except the seed must arrive from elsewhere.
  const auto partials_left = static_cast<std::uint16_t>(inner_partitions - 1);
  // Streamed staging receives one remote partial per stage. Otherwise all remote partials arrive
  // in a single stage.
  const std::uint16_t remote_per_stage =
      reduction_staging == mid::ReductionStaging::Streamed ? 1 : partials_left;
  const std::uint16_t divisor = std::max<std::uint16_t>(remote_per_stage, 1);
  // Ceiling division. Example: 4 inner partitions leave 3 partials; streamed gives 3 stages of one
  // partial, otherwise (3 + 2) / 3 = 1 stage of three.
  const auto reduction_stages = static_cast<std::uint16_t>((partials_left + divisor - 1) / divisor);

  // Indexed by stage; every group's transfers and runs for a stage go into the same slot.
  std::vector<TransferMap> reduction_transfers(reduction_stages);
  std::vector<std::vector<std::pair<std::uint16_t, KernelRun>>> reduction_runs(reduction_stages);
  TileLocalCopies seed_copies;
  TileLocalCopies result_copies;
  std::uint64_t reduction_roots = 0;
  // The packed buffers are always F16, whatever the output's precision.
  const mid::Precision packed = mid::precision::F16{};
  const WorkProvenance run_provenance{
      .operation = source, .value = output, .reason = work_reason::OperatorKernel{}};

  for (const auto& [key, group] : partials) {
    // Any other count would leave a buffer the stages never write, or a chunk past the last
    // stage.
    if (group.empty() || group.size() != inner_partitions)
      return invalid_plan();
    // The region is read from the group's first partial, and the element count below uses its
    // physical widths.
    const ShardView& complete = group.front().second;
    // Computed in 64 bits with checked multiplication, so a large region reports IdOverflow
    // instead of wrapping.
    std::uint64_t expected_elements = 1;
    for (const ShardExtent& extent : complete.extents) {
      const auto product = checked_mul<std::uint64_t>(
          expected_elements, std::uint64_t{extent.physical_end} - extent.start);
      if (!product)
        return id_overflow();
      expected_elements = *product;
    }
    std::uint64_t covered = 0;

    // Each output shard that overlaps the region becomes one reduction root on its own tile.
    for (const LowShardId output_shard : output_shards) {
      const std::uint16_t owner = shard(output_shard).tile;
      const std::optional<std::vector<ShardExtent>> intersection =
          region_overlap(shard(output_shard).extents, complete.extents);
      if (!intersection)
        continue;
      // The overlap's physical element count must fit 32 bits.
      std::uint32_t elements = 1;
      for (const ShardExtent& extent : *intersection) {
        const auto product = checked_mul(elements, extent.physical_end - extent.start);
        if (!product)
          return id_overflow();
        elements = *product;
      }
      // An overlap whose element count is zero or not a multiple of 8 is rejected as an invalid
      // plan.
      if (elements == 0 || elements % 8 != 0)
        return invalid_plan();
      // Adds up the overlaps so the check after the loop can detect gaps or double coverage.
      const auto sum = checked_add<std::uint64_t>(covered, elements);
      if (!sum)
        return id_overflow();
      covered = *sum;

      // The remote buffer holds one slot of `elements` per partial received in a stage.
      const auto remote_elements = checked_mul<std::uint32_t>(elements, remote_per_stage);
      const LowShardId initial =
          TAVIX_TRY(push_packed_buffer(owner, elements, packed, shard_definition::Staging{}));
      if (!remote_elements)
        return id_overflow();
      const LowShardId remote = TAVIX_TRY(
          push_packed_buffer(owner, *remote_elements, packed, shard_definition::ExchangeStaging{}));
      const LowShardId result =
          TAVIX_TRY(push_packed_buffer(owner, elements, packed, shard_definition::Staging{}));

      // The partial already on the owner tile, if any, seeds the sum without an exchange.
      const auto on_owner =
          std::ranges::find_if(group, [owner](const auto& entry) { return entry.first == owner; });
      // With no partial on the owner tile, the group's first partial becomes the seed and is
      // exchanged into the seed buffer during stage 0.
      const std::size_t seed =
          on_owner == group.end() ? 0 : static_cast<std::size_t>(on_owner - group.begin());
      // Each partial is read only over the intersection, not over its whole region.
      const auto source_view = [&](std::size_t index) {
        return ShardView{.shard = group[index].second.shard, .extents = *intersection};
      };
      if (group[seed].first == owner)
        TAVIX_TRY(
            append_span_copies(shards, source_view(seed), full_view(initial), owner, seed_copies));
      else
        reduction_transfers[0][source_view(seed)].push_back(full_view(initial));

      // Holds every partial except the seed, in group order; its size is always inner_partitions -
      // 1.
      std::vector<std::size_t> contributors;
      for (std::size_t index = 0; index < group.size(); ++index) {
        if (index != seed)
          contributors.push_back(index);
      }
      // Stage s takes contributors [s * divisor, s * divisor + count). The last stage may be
      // shorter.
      for (std::size_t stage = 0; stage * divisor < contributors.size(); ++stage) {
        const std::size_t first = stage * divisor;
        const std::size_t count = std::min<std::size_t>(divisor, contributors.size() - first);
        for (std::size_t slot = 0; slot < count; ++slot) {
          // Slot i lands at [i * elements, (i + 1) * elements) of the remote buffer. Example: 64
          // elements and three slots give [0, 64), [64, 128) and [128, 192).
          const auto slot_index = checked_cast<std::uint32_t>(slot);
          const auto slot_start = slot_index ? checked_mul(*slot_index, elements) : std::nullopt;
          const auto slot_end = slot_start ? checked_add(*slot_start, elements) : std::nullopt;
          if (!slot_end)
            return id_overflow();
          reduction_transfers[stage][source_view(contributors[first + slot])].push_back(
              ShardView{.shard = remote,
                        .extents = {ShardExtent{.axis = 0,
                                                .start = *slot_start,
                                                .logical_end = *slot_end,
                                                .physical_end = *slot_end}}});
        }
        // The kernel's partial count includes the accumulator as well as the stage's remote slots.
        const auto partial_count = checked_cast<std::uint16_t>(count + 1);
        if (!partial_count)
          return id_overflow();
        // The two sums alternate: even stages read the seed buffer and write the result buffer,
        // and odd stages do the reverse.
        const bool even = stage % 2 == 0;
        const LowShardId accumulator = even ? initial : result;
        const LowShardId stage_result = even ? result : initial;
        reduction_runs[stage].emplace_back(
            owner, KernelRun::create(run_provenance,
                                     tile_kernel::Planned{mid::tile_kernel_spec::ReductionSum{
                                         .partials = *partial_count}},
                                     {KernelOperand{.views = {full_view(accumulator)}},
                                      KernelOperand{.views = {full_view(remote)}}},
                                     full_view(stage_result),
                                     kernel_requirements::Operator{requirements}));
      }

      // After an odd number of stages the sum is in the result buffer. Example: 1 stage ends in
      // result, 2 stages end in initial.
      const LowShardId final_result = reduction_stages % 2 == 0 ? initial : result;
      TAVIX_TRY(append_span_copies(shards, full_view(final_result),
                                   ShardView{.shard = output_shard, .extents = *intersection},
                                   owner, result_copies));
      // Counted only for the debug log.
      ++reduction_roots;
    }
    // The output shards must cover the region exactly once.
    if (covered != expected_elements)
      return invalid_plan();
  }

  const WorkProvenance phase_provenance{
      .operation = source, .value = output, .reason = work_reason::OperatorInputs{}};
  // Appends in stage order: the stage's exchange phase, then, on stage 0 only, the local seed
  // copies, then that stage's kernels. The first kernel thus reads a complete seed buffer.
  for (std::size_t stage = 0; stage < reduction_stages; ++stage) {
    TAVIX_TRY(
        append_physical_phase(std::move(reduction_transfers[stage]), phase_provenance, tiles));
    if (stage == 0) {
      for (auto& [tile, copy] : seed_copies)
        TAVIX_TRY(append_local_copy(tiles, tile, std::move(copy)));
    }
    for (auto& [tile, run] : reduction_runs[stage])
      TAVIX_TRY(append_kernel(tiles, tile, std::move(run)));
  }
  // Copies into the output shards come after the last stage, once every final sum is complete.
  for (auto& [tile, copy] : result_copies)
    TAVIX_TRY(append_local_copy(tiles, tile, std::move(copy)));
  TAVIX_LOG(Debug, LOG_TARGET, "materialized packed parallel reduction",
            field("reduction_roots", reduction_roots));
  return {};
}

} // namespace tavix_codegen::low
