// Parallel-reduction matrix products, first half: the inner dimension is split over tiles that
// compute at once. Every left piece, on its own tile, multiplies its inner range by the matching
// weight columns into a partial buffer; the partials of one output region form a group, which
// the packed reduction then sums where the output lives.
#include <algorithm>

#include "low/lowering_state.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::low {

namespace {

using tavix_platform::checked_add;
using tavix_platform::checked_cast;
using tavix_platform::checked_mul;
using tavix_platform::log::field;

// Log target for the debug record written after the partials are prepared.
constexpr const char* LOG_TARGET = "tavix_codegen::low";

// Reported for every plan, shape or layout mismatch in this lowering.
std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected<LowLoweringError>(low_lowering_error::InvalidOperatorPlan{});
}

// Reported when an index or offset does not fit its integer width.
std::unexpected<LowLoweringError> id_overflow() {
  return std::unexpected<LowLoweringError>(low_lowering_error::IdOverflow{});
}

using PieceKey = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Keys a rectangle by the start and physical end on each position, ignoring axis tags and logical
// ends. Views with equal ranges on different tiles therefore share a key, which is how replicas
// and partial groups are formed.
PieceKey piece_key(std::span<const ShardExtent> extents) {
  PieceKey key;
  key.reserve(extents.size());
  for (const ShardExtent& extent : extents)
    key.emplace_back(extent.start, extent.physical_end);
  return key;
}

// Axis positions of the three operands as the lowering sees them: the rows and columns of the
// computed product, which are the transposed ones for a `Swapped` plan.
struct ParallelGemmRoles {
  // After the orientation swap, this is the input playing the left role of the computed product.
  // In a Swapped plan it is operation input 1.
  mid::MidValueId left;
  mid::MidValueId right;
  // Points into the caller's requirements, which must outlive the roles.
  const mid::OperandRequirement* left_requirement = nullptr;
  const mid::OperandRequirement* right_requirement = nullptr;
  // Axis positions index the shard extents of the respective value, as returned by matrix_axes.
  std::size_t left_row_axis = 0;
  std::size_t left_inner_axis = 0;
  std::size_t right_inner_axis = 0;
  std::size_t right_column_axis = 0;
  std::size_t output_row_axis = 0;
  std::size_t output_column_axis = 0;
};

// `rank - 2` and `rank - 1`, in the orientation's order.
std::pair<std::size_t, std::size_t> matrix_axes(std::size_t rank,
                                                mid::GemmOrientation orientation) {
  // Example: rank 3 gives (1, 2) for a Normal orientation and (2, 1) for a Swapped one.
  if (orientation == mid::GemmOrientation::Swapped)
    return {rank - 1, rank - 2};
  return {rank - 2, rank - 1};
}

// The partial buffers' layout: the output's precision and shape over a panel grid of
// row x column partitions, its column blocks one grain wide.
mid::TensorType partial_tensor_type(const mid::TensorType& output_type,
                                    mid::GemmOrientation orientation,
                                    std::uint32_t output_column_block, std::uint16_t row_partitions,
                                    std::uint16_t column_partitions, std::size_t output_column_axis,
                                    std::uint32_t column_grain) {
  // Saturates rather than wrapping when the partition product exceeds 16 bits.
  const std::uint16_t partial_tiles =
      tavix_platform::saturating_mul(row_partitions, column_partitions);
  const auto* panel = std::get_if<mid::element_order::Panel>(&output_type.format.layout.order);
  const mid::GridOrder grid = mid::GridOrder::ColumnsFast;
  mid::Layout layout;
  // The result-grid layouts are used only when the output already has the matching panel order.
  // Any other order, including a non-panel one, gets the output-grid layout for the orientation.
  if (orientation == mid::GemmOrientation::Normal) {
    layout = panel && panel->order == mid::PanelOrder::Left
                 ? mid::Layout::panel_left_result_grid(output_column_block, partial_tiles,
                                                       row_partitions, column_partitions, grid)
                 : mid::Layout::panel_output_grid(output_column_block, partial_tiles,
                                                  row_partitions, column_partitions, grid);
  } else {
    layout = panel && panel->order == mid::PanelOrder::TransposedLeft
                 ? mid::Layout::panel_transposed_left_result_grid(
                       output_column_block, partial_tiles, row_partitions, column_partitions, grid)
                 : mid::Layout::panel_transposed_output_grid(
                       output_column_block, partial_tiles, row_partitions, column_partitions, grid);
  }
  const std::uint64_t rank = output_type.shape.dimensions.size();
  // Resets the column axis to one grain per block and as its padding multiple. The column
  // partitions, which are whole grains, then fall on block boundaries of the partial.
  for (mid::AxisTiling& tiling : layout.tiling.axes) {
    const auto axis = mid::tensor_axis::resolve(tiling.axis, rank);
    if (axis && *axis == output_column_axis) {
      tiling.block_size = column_grain;
      tiling.padding_multiple = column_grain;
      break;
    }
  }
  // The output's shape and precision are kept; only the layout is replaced.
  mid::TensorType partial = output_type;
  partial.format.layout = std::move(layout);
  return partial;
}

// Whether `outer` holds `inner` on every position, padding included.
bool extents_contain(std::span<const ShardExtent> outer, std::span<const ShardExtent> inner) {
  // Compares position by position and ignores axis tags. Outer must start no later than inner and
  // end no earlier on both the logical and physical ends.
  if (outer.size() != inner.size())
    return false;
  for (std::size_t position = 0; position < outer.size(); ++position) {
    if (outer[position].start > inner[position].start ||
        outer[position].logical_end < inner[position].logical_end ||
        outer[position].physical_end < inner[position].physical_end)
      return false;
  }
  return true;
}

} // namespace

// Validates the plan and assigns operand roles, then splits the output columns into balanced
// partitions. For every left piece whose replica serves a partition, it records GEMM runs that
// write that partition's partial block by block over the piece's inner range. It then hands the
// partial groups to the packed reduction, which appends after the runs recorded here.
[[nodiscard]] std::expected<void, LowLoweringError> LoweringState::lower_parallel_reduction_gemm(
    const mid::MidOperation& operation, mid::TileKernelSpec initialize,
    mid::TileKernelSpec accumulate, std::uint32_t inner_block, std::uint32_t output_column_block,
    mid::GemmOrientation orientation, std::uint16_t row_partitions, std::uint16_t column_partitions,
    std::uint16_t inner_partitions, std::uint16_t result_row_partitions,
    std::uint16_t result_column_partitions, mid::ReductionStaging reduction_staging,
    const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles) {
  if (operation.inputs.size() != 2)
    return invalid_plan();
  if (operation.results.size() != 1)
    return std::unexpected(low_lowering_error::ResultArity{});
  // Rejects zero sizes, fewer than two inner partitions, and a result grid with more cells than
  // there are inner partitions.
  if (inner_block == 0 || output_column_block == 0 || row_partitions == 0 ||
      column_partitions == 0 || result_row_partitions == 0 || result_column_partitions == 0 ||
      inner_partitions < 2 ||
      tavix_platform::saturating_mul(result_row_partitions, result_column_partitions) >
          inner_partitions)
    return invalid_plan();
  if (requirements.inputs.size() < 2)
    return invalid_plan();

  // In a Swapped plan the inputs trade roles, and the kernel requirements are swapped to match so
  // the kernel always sees the left operand first.
  const bool swapped = orientation == mid::GemmOrientation::Swapped;
  const std::size_t left_input = swapped ? 1 : 0;
  const std::size_t right_input = swapped ? 0 : 1;
  ParallelGemmRoles roles{.left = operation.inputs[left_input],
                          .right = operation.inputs[right_input],
                          .left_requirement = &requirements.inputs[left_input],
                          .right_requirement = &requirements.inputs[right_input]};
  mid::OperatorRequirements kernel_requirements = requirements;
  if (swapped)
    std::swap(kernel_requirements.inputs[0], kernel_requirements.inputs[1]);
  const mid::MidValueId output = operation.results.front();

  const std::span<const LowShardId> left_span = TAVIX_TRY(value_shards(roles.left));
  const std::span<const LowShardId> right_span = TAVIX_TRY(value_shards(roles.right));
  const std::span<const LowShardId> output_span = TAVIX_TRY(value_shards(output));
  const std::vector<LowShardId> left_shards(left_span.begin(), left_span.end());
  const std::vector<LowShardId> right_shards(right_span.begin(), right_span.end());
  const std::vector<LowShardId> output_shards(output_span.begin(), output_span.end());
  // Ranks come from the first shard of each value; each must have at least a row axis and a column
  // axis.
  const std::size_t left_rank = shard(left_shards.front()).extents.size();
  const std::size_t right_rank = shard(right_shards.front()).extents.size();
  const std::size_t output_rank = shard(output_shards.front()).extents.size();
  if (left_rank < 2 || output_rank < 2 || right_rank < 2)
    return invalid_plan();
  std::tie(roles.left_row_axis, roles.left_inner_axis) = matrix_axes(left_rank, orientation);
  std::tie(roles.right_inner_axis, roles.right_column_axis) = matrix_axes(right_rank, orientation);
  std::tie(roles.output_row_axis, roles.output_column_axis) = matrix_axes(output_rank, orientation);

  const mid::TensorType output_type = shard(output_shards.front()).tensor_type;
  if (output_type.shape.dimensions.size() != output_rank)
    return invalid_plan();
  // Logical columns bound the partials' logical ends, while physical (padded) columns are what the
  // partitions divide.
  const std::uint32_t logical_columns = output_type.shape.dimensions[roles.output_column_axis];
  const graph::TensorShape padded_output =
      TAVIX_TRY(output_type.format.layout.padded_shape(output_type.shape));
  const std::uint32_t physical_columns = padded_output.dimensions[roles.output_column_axis];

  // The column grain is the block size of the output's column-axis tiling. A missing or zero grain
  // is rejected.
  std::optional<std::uint32_t> column_grain;
  for (const mid::AxisTiling& tiling : output_type.format.layout.tiling.axes) {
    const auto axis = mid::tensor_axis::resolve(tiling.axis, output_rank);
    if (axis && *axis == roles.output_column_axis) {
      column_grain = tiling.block_size;
      break;
    }
  }
  if (!column_grain || *column_grain == 0)
    return invalid_plan();
  // The padded columns must be a whole number of grains, with at least one grain per partition.
  const std::uint32_t column_blocks = physical_columns / *column_grain;
  if (physical_columns % *column_grain != 0 || column_blocks < column_partitions)
    return invalid_plan();
  // Balanced grains: the first `long_partitions` partitions take one grain more.
  const std::uint32_t short_blocks = column_blocks / column_partitions;
  const std::uint32_t long_partitions = column_blocks % column_partitions;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> columns;
  columns.reserve(column_partitions);
  // Example: 10 blocks over 3 partitions gives 3 short blocks and 1 long partition, so blocks [0,
  // 4), [4, 7) and [7, 10). With a grain of 16 those become columns [0, 64), [64, 112) and [112,
  // 160).
  for (std::uint32_t partition = 0; partition < column_partitions; ++partition) {
    using tavix_platform::saturating_add;
    using tavix_platform::saturating_mul;
    const std::uint32_t start_block = saturating_add(saturating_mul(partition, short_blocks),
                                                     std::min(partition, long_partitions));
    const std::uint32_t end_block =
        saturating_add(start_block, short_blocks + (partition < long_partitions ? 1u : 0u));
    columns.emplace_back(saturating_mul(start_block, *column_grain),
                         saturating_mul(end_block, *column_grain));
  }
  const mid::TensorType partial_type =
      partial_tensor_type(output_type, orientation, output_column_block, row_partitions,
                          column_partitions, roles.output_column_axis, *column_grain);

  // Replica i of a left piece, counted by ascending tile, serves column partition i alone.
  std::map<PieceKey, std::vector<LowShardId>> replica_groups;
  // Left shards with identical ranges are replicas of one piece.
  for (const LowShardId left : left_shards)
    replica_groups[piece_key(shard(left).extents)].push_back(left);
  std::map<LowShardId, std::uint16_t> replica_columns;
  for (auto& [key, group] : replica_groups) {
    // The stable sort on tile fixes which replica is index i. Each piece must have exactly one
    // replica per column partition.
    std::ranges::stable_sort(group, {}, [&](LowShardId left) { return shard(left).tile; });
    if (group.size() != column_partitions)
      return invalid_plan();
    for (std::size_t index = 0; index < group.size(); ++index) {
      // The replica index becomes the column partition it serves, so every left shard gets an
      // entry in replica_columns.
      const auto replica = checked_cast<std::uint16_t>(index);
      if (!replica)
        return id_overflow();
      replica_columns.emplace(group[index], *replica);
    }
  }

  // The padded partial shape gives the physical end on each axis of a full-size partial.
  const graph::TensorShape padded_partial =
      TAVIX_TRY(partial_type.format.layout.padded_shape(partial_type.shape));
  const auto column_axis_field = checked_cast<std::uint16_t>(roles.output_column_axis);
  if (!column_axis_field)
    return id_overflow();
  // The panel height is the right operand's block row size when its order is block-major, and 64
  // for any other order.
  const mid::ElementOrder* right_order = &roles.right_requirement->format.layout.order;
  std::uint32_t source_panel_block = 64;
  if (const auto* block_major = std::get_if<mid::element_order::BlockMajor>(right_order))
    source_panel_block = std::visit(
        [](const auto& order) -> std::uint32_t { return order.row_block; }, block_major->order);
  // A zero panel height could not be stepped over.
  if (source_panel_block == 0)
    return invalid_plan();
  // With MatchRemote staging, even weights already on the tile are copied into staging rather than
  // read in place.
  const bool stage_local_sources =
      roles.right_requirement->local_staging == mid::LocalOperandStaging::MatchRemote;
  const WorkProvenance run_provenance{
      .operation = operation.source, .value = output, .reason = work_reason::OperatorKernel{}};

  // Caches each left shard's dispatched view, so a piece is dispatched once although every
  // partition visits it.
  std::map<LowShardId, ShardView> resident_lefts;
  // One weights staging shard per tile and first source, reused by every left piece on that tile
  // with the same first source.
  std::map<std::pair<std::uint16_t, LowShardId>, LowShardId> weight_staging;
  TransferMap transfers;
  TileLocalCopies local_copies;
  std::vector<std::pair<std::uint16_t, KernelRun>> gemm_runs;
  PartialGroups partials;

  // The first right shard, in canonical order, that holds the weight columns over the rows.
  const auto right_source = [&](std::uint32_t column_start, std::uint32_t column_end,
                                std::uint32_t inner_start,
                                std::uint32_t inner_end) -> std::optional<LowShardId> {
    for (const LowShardId candidate :
         matrix_shards_for_block(right_shards, roles.right_column_axis, roles.right_inner_axis,
                                 column_start, column_end, inner_start, inner_end))
      return candidate;
    return std::nullopt;
  };
  const auto weight_ranges = [&](std::uint32_t inner_start, std::uint32_t inner_end,
                                 std::uint32_t column_start, std::uint32_t column_end) {
    return std::array<ViewRange, 2>{
        ViewRange{.position = roles.right_inner_axis, .start = inner_start, .end = inner_end},
        ViewRange{.position = roles.right_column_axis, .start = column_start, .end = column_end}};
  };
  // Only Gemm specs are filled in; any other spec passes through unchanged. The Standard memory
  // class selects standard weight loads, and every other class selects interleaved loads.
  const auto gemm_kernel = [](mid::TileKernelSpec kernel, std::uint32_t kernel_inner_block,
                              std::uint32_t output_columns, mid::MemoryClass weight_memory) {
    if (auto* gemm = std::get_if<mid::tile_kernel_spec::Gemm>(&kernel)) {
      gemm->inner_block = kernel_inner_block;
      gemm->output_columns = output_columns;
      gemm->weights = weight_memory == mid::MemoryClass::Tavix21Standard
                          ? mid::GemmWeightLoad::Standard
                          : mid::GemmWeightLoad::Interleaved;
    }
    return kernel;
  };

  for (std::uint32_t partition = 0; partition < column_partitions; ++partition) {
    const auto [column_start, column_end] = columns[partition];
    const std::uint32_t local_output_columns = column_end - column_start;
    // A partition's width must be nonzero, fit within output_column_block, and be a multiple of
    // 16.
    if (local_output_columns == 0 || local_output_columns > output_column_block ||
        local_output_columns % 16 != 0)
      return invalid_plan();

    for (const LowShardId left : left_shards) {
      const std::uint16_t tile = shard(left).tile;
      // Dispatch and the inner-block check below run for every left shard, including those whose
      // replica serves a different partition.
      auto resident = resident_lefts.find(left);
      if (resident == resident_lefts.end()) {
        // Covers the whole piece, from start to physical end, on every axis.
        std::vector<ViewRange> whole_piece;
        for (std::size_t position = 0; position < left_rank; ++position) {
          const ShardExtent& extent = shard(left).extents[position];
          whole_piece.push_back(
              ViewRange{.position = position, .start = extent.start, .end = extent.physical_end});
        }
        ShardView view =
            TAVIX_TRY(dispatch_input_view(roles.left, tile, whole_piece, transfers, local_copies));
        // Only a left operand taken as dispatched slices may be read from anywhere but itself.
        if (roles.left_requirement->materialization !=
                mid::OperandMaterialization::DispatchSlices &&
            view.shard != left)
          return invalid_plan();
        resident = resident_lefts.emplace(left, std::move(view)).first;
      }
      // This may be a dispatched slice, not the left shard itself, when slices are allowed.
      const LowShardId resident_left = resident->second.shard;
      const ShardExtent inner = shard(left).extents[roles.left_inner_axis];
      // The piece's padded inner range must be a whole number of inner blocks, or the block loop
      // would read past it.
      if ((inner.physical_end - inner.start) % inner_block != 0)
        return invalid_plan();
      // Each replica produces only the partial for its own column partition.
      if (tavix_platform::must_find(replica_columns, left) != partition)
        continue;

      // The partial's rectangle: the left piece's batch and row ranges by the partition's
      // columns.
      std::vector<ShardExtent> partial_extents;
      // Starts from a full-size partial, then narrows it to the piece's batch and row ranges and
      // the partition's columns.
      for (std::size_t position = 0; position < padded_partial.dimensions.size(); ++position)
        partial_extents.push_back(
            ShardExtent{.axis = static_cast<std::uint16_t>(position),
                        .start = 0,
                        .logical_end = partial_type.shape.dimensions[position],
                        .physical_end = padded_partial.dimensions[position]});
      // Copies a left extent into the partial while keeping the partial's own axis tag. Returns
      // false when either position is out of range.
      const auto take_left_extent = [&](std::size_t partial_position,
                                        std::size_t left_position) -> bool {
        if (partial_position >= partial_extents.size() || left_position >= left_rank)
          return false;
        ShardExtent taken = shard(left).extents[left_position];
        taken.axis = partial_extents[partial_position].axis;
        partial_extents[partial_position] = taken;
        return true;
      };
      // Batch axes line up from the end, as the shapes broadcast. One the left operand lacks
      // (weights shared by every batch entry, the left role of a `Swapped` plan) keeps its
      // whole extent; taking the left's axis at the same position there would split the
      // partials by the weights' inner range and leave groups of one.
      for (std::size_t position = 0; position + 2 < output_rank; ++position) {
        // Example: output rank 4 and left rank 3 skip position 0, and position 1 takes the left's
        // position 0.
        if (position + left_rank < output_rank)
          continue;
        if (!take_left_extent(position, position + left_rank - output_rank))
          return invalid_plan();
      }
      if (!take_left_extent(roles.output_row_axis, roles.left_row_axis))
        return invalid_plan();
      // The logical end is clamped to the output's logical columns. Example: 150 logical columns
      // make the last partition [112, 160) logically end at 150.
      partial_extents[roles.output_column_axis] =
          ShardExtent{.axis = *column_axis_field,
                      .start = column_start,
                      .logical_end = std::min(column_end, logical_columns),
                      .physical_end = column_end};

      // Written in place into an output shard on the tile that stores it the same way.
      std::optional<ShardView> partial_view;
      // Takes the first output shard on the same tile with the same order and memory class that
      // contains the rectangle.
      for (const LowShardId candidate : output_shards) {
        const LowShard& held = shard(candidate);
        if (held.tile == tile &&
            held.tensor_type.format.layout.order == partial_type.format.layout.order &&
            held.tensor_type.format.layout.memory_class ==
                partial_type.format.layout.memory_class &&
            extents_contain(held.extents, partial_extents)) {
          partial_view = ShardView{.shard = candidate, .extents = partial_extents};
          break;
        }
      }
      // Otherwise the partial gets its own staging shard in the partial layout, covering exactly
      // the rectangle.
      if (!partial_view) {
        const LowShardId staged =
            TAVIX_TRY(push_shard(LowShard{.id = {},
                                          .tile = tile,
                                          .tensor_type = partial_type,
                                          .extents = partial_extents,
                                          .definition = shard_definition::Staging{}}));
        partial_view = full_view(staged);
      }
      // Partials with the same rectangle but different inner ranges collect into one group. The
      // packed reduction requires each group to hold exactly inner_partitions entries.
      partials[piece_key(partial_extents)].emplace_back(tile, *partial_view);

      // The first panel decides whether staging is needed. It never extends past the piece's
      // physical end.
      const std::uint32_t first_panel_end = std::min(
          tavix_platform::saturating_add(inner.start, source_panel_block), inner.physical_end);
      const std::optional<LowShardId> first_source =
          right_source(column_start, column_end, inner.start, first_panel_end);
      if (!first_source)
        return invalid_plan();
      const ShardExtent& first_inner = shard(*first_source).extents[roles.right_inner_axis];
      std::optional<LowShardId> weights;
      // Staging is needed when the first source is on another tile, does not span the piece's
      // whole inner range, or MatchRemote is set.
      if (shard(*first_source).tile != tile || first_inner.start > inner.start ||
          first_inner.physical_end < inner.physical_end || stage_local_sources) {
        const auto key = std::make_pair(tile, *first_source);
        auto staged = weight_staging.find(key);
        if (staged == weight_staging.end()) {
          // The staging shard copies the source's shape and layout onto this tile in interleaved
          // memory, with its inner extent replaced by the piece's inner range.
          LowShard staging = shard(*first_source);
          staging.id = {};
          staging.tile = tile;
          staging.tensor_type.format.layout.memory_class = mid::MemoryClass::Tavix21Interleaved;
          staging.extents[roles.right_inner_axis] =
              ShardExtent{.axis = staging.extents[roles.right_inner_axis].axis,
                          .start = inner.start,
                          .logical_end = inner.logical_end,
                          .physical_end = inner.physical_end};
          staging.definition = shard_definition::ExchangeStaging{};
          const LowShardId made = TAVIX_TRY(push_shard(std::move(staging)));
          staged = weight_staging.emplace(key, made).first;
        }
        weights = staged->second;
      }

      // block_index selects the initialize kernel for the first block only; later blocks use
      // accumulate.
      std::uint32_t block_index = 0;
      for (std::uint32_t inner_start = inner.start; inner_start < inner.physical_end;
           ++block_index) {
        const auto inner_end = checked_add(inner_start, inner_block);
        if (!inner_end)
          return id_overflow();
        struct Panel {
          ShardView target;
          bool direct = false;
        };
        std::vector<Panel> panels;
        // Splits the block into panel-height ranges, each read from its own source shard. Example:
        // inner block 128 and panel height 64 give [s, s + 64) and [s + 64, s + 128).
        for (std::uint32_t panel_start = inner_start; panel_start < *inner_end;) {
          // Not clamped to the block: a panel may reach past it, and then past the piece.
          const auto panel_end = checked_add(panel_start, source_panel_block);
          if (!panel_end)
            return id_overflow();
          const std::optional<LowShardId> source =
              right_source(column_start, column_end, panel_start, *panel_end);
          if (!source)
            return invalid_plan();
          const auto ranges = weight_ranges(panel_start, *panel_end, column_start, column_end);
          ShardView target = TAVIX_TRY(narrow_view(*source, ranges));
          // A direct panel is read in place. Any other panel is copied into the staging shard,
          // locally when the source is on this tile and by exchange otherwise.
          const bool direct = shard(*source).tile == tile && !stage_local_sources;
          if (!direct) {
            if (!weights)
              return invalid_plan();
            ShardView destination = TAVIX_TRY(narrow_view(*weights, ranges));
            if (shard(*source).tile == tile)
              TAVIX_TRY(
                  append_logical_span_copies(shards, target, destination, tile, local_copies));
            else
              transfers[target].push_back(std::move(destination));
          }
          panels.push_back(Panel{.target = std::move(target), .direct = direct});
          panel_start = *panel_end;
        }

        // Every run takes the left view and the weights view as operands and writes the shared
        // partial view.
        const auto push_run = [&](mid::TileKernelSpec kernel, ShardView left_view,
                                  ShardView weight_view) {
          gemm_runs.emplace_back(
              tile,
              KernelRun::create(run_provenance, tile_kernel::Planned{std::move(kernel)},
                                {KernelOperand{.views = {std::move(left_view)}},
                                 KernelOperand{.views = {std::move(weight_view)}}},
                                *partial_view, kernel_requirements::Operator{kernel_requirements}));
        };
        // With several panels and at least one read in place, a single view cannot cover the
        // block, because a view names one shard. One kernel is therefore issued per panel.
        const bool per_panel =
            panels.size() >= 2 &&
            std::ranges::any_of(panels, [](const Panel& panel) { return panel.direct; });
        if (per_panel) {
          for (std::uint32_t index = 0; index < panels.size(); ++index) {
            // Panel i of the block spans [inner_start + i * height, inner_start + (i + 1) *
            // height) on both the left and weights sides.
            const auto offset = checked_mul(index, source_panel_block);
            const auto panel_start = offset ? checked_add(inner_start, *offset) : std::nullopt;
            const auto panel_end =
                panel_start ? checked_add(*panel_start, source_panel_block) : std::nullopt;
            if (!panel_end)
              return id_overflow();
            const ViewRange left_range[] = {
                {.position = roles.left_inner_axis, .start = *panel_start, .end = *panel_end}};
            ShardView left_view = TAVIX_TRY(narrow_view(resident_left, left_range));
            ShardView weight_view = panels[index].target;
            if (!panels[index].direct)
              weight_view = TAVIX_TRY(narrow_view(
                  *weights, weight_ranges(*panel_start, *panel_end, column_start, column_end)));
            const mid::MemoryClass memory =
                shard(weight_view.shard).tensor_type.format.layout.memory_class;
            // Only the very first panel of the first block initializes; each kernel's inner block
            // is the panel height.
            push_run(gemm_kernel(block_index == 0 && index == 0 ? initialize : accumulate,
                                 source_panel_block, local_output_columns, memory),
                     std::move(left_view), std::move(weight_view));
          }
        } else {
          // Otherwise one kernel covers the whole block, reading either the single in-place panel
          // or the staging shard's slice.
          const ViewRange left_range[] = {
              {.position = roles.left_inner_axis, .start = inner_start, .end = *inner_end}};
          ShardView left_view = TAVIX_TRY(narrow_view(resident_left, left_range));
          std::optional<ShardView> weight_view;
          if (panels.size() == 1 && panels.front().direct) {
            weight_view = panels.front().target;
          } else {
            if (!weights)
              return invalid_plan();
            weight_view = TAVIX_TRY(narrow_view(
                *weights, weight_ranges(inner_start, *inner_end, column_start, column_end)));
          }
          const mid::MemoryClass memory =
              shard(weight_view->shard).tensor_type.format.layout.memory_class;
          push_run(gemm_kernel(block_index == 0 ? initialize : accumulate, inner_block,
                               local_output_columns, memory),
                   std::move(left_view), std::move(*weight_view));
        }
        inner_start = *inner_end;
      }
    }
  }

  // The weight exchanges form one logical phase, followed by each tile's local copies and then the
  // GEMM runs in recorded order. All of this precedes the reduction stages appended by the packed
  // reduction.
  TAVIX_TRY(append_phase(
      std::move(transfers),
      WorkProvenance{
          .operation = operation.source,
          .value = roles.right,
          .reason = work_reason::OperatorInput{.input = static_cast<std::uint16_t>(right_input)}},
      tiles));
  for (auto& [tile, copy] : local_copies)
    TAVIX_TRY(append_local_copy(tiles, tile, std::move(copy)));
  for (auto& [tile, run] : gemm_runs)
    TAVIX_TRY(append_kernel(tiles, tile, std::move(run)));
  TAVIX_LOG(Debug, LOG_TARGET, "prepared parallel GEMM partials",
            field("partial_groups", partials.size()), field("output_shards", output_shards.size()),
            field("result_row_partitions", result_row_partitions),
            field("result_column_partitions", result_column_partitions));
  // The output shards receive the summed partials there, including shards that some partials were
  // written into in place.
  return lower_packed_parallel_reduction(operation.source, output, partials, output_shards,
                                         inner_partitions, reduction_staging, requirements, tiles);
}

} // namespace tavix_codegen::low
