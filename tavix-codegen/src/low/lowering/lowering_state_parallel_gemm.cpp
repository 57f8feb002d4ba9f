// Parallel-reduction matrix products, first half: the inner dimension is split over tiles that
// compute at once. Every left piece, on its own tile, multiplies its inner range by the matching
// weight columns into a partial buffer; the partials of one output region form a group, which
// the packed reduction then sums where the output lives.
#include <algorithm>
#include <array>
#include <tuple>

#include "log_targets.hpp"
#include "low/lowering/errors.hpp"
#include "low/lowering/lowering_state.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::low {

namespace {

using tavix_platform::log::field;

using PieceKey = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

PieceKey piece_key(std::span<const ShardExtent> extents) {
  PieceKey key;
  key.reserve(extents.size());
  for (const ShardExtent& extent : extents)
    key.emplace_back(extent.start, extent.physical_end);
  return key;
}

// `rank - 2` and `rank - 1`, in the orientation's order.
std::pair<std::size_t, std::size_t> matrix_axes(std::size_t rank,
                                                mid::GemmOrientation orientation) {
  if (orientation == mid::GemmOrientation::Swapped)
    return {rank - 1, rank - 2};
  return {rank - 2, rank - 1};
}

// What the lowering validates and derives before its loops. Axis positions and operands are
// the roles of the computed product, whose rows and columns are the transposed ones for a
// `Swapped` plan.
struct ParallelReductionShape {
  mid::MidValueId left;
  mid::MidValueId right;
  mid::MidValueId output;
  // The position of the weights among the operation's inputs.
  std::uint16_t right_input = 1;
  const mid::OperandRequirement* left_requirement = nullptr;
  const mid::OperandRequirement* right_requirement = nullptr;
  // The plan's requirements with the inputs in the kernels' order.
  mid::OperatorRequirements kernel_requirements;
  std::vector<LowShardId> left_shards;
  std::vector<LowShardId> right_shards;
  std::vector<LowShardId> output_shards;
  std::size_t left_rank = 0;
  std::size_t output_rank = 0;
  std::size_t left_row_axis = 0;
  std::size_t left_inner_axis = 0;
  std::size_t right_inner_axis = 0;
  std::size_t right_column_axis = 0;
  std::size_t output_row_axis = 0;
  std::size_t output_column_axis = 0;
  std::uint32_t logical_columns = 0;
  // Every column partition's [start, end) in padded columns.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> columns;
  mid::TensorType partial_type;
  graph::TensorShape padded_partial;
  // The column partition each left piece serves.
  std::map<LowShardId, std::uint16_t> replica_columns;
  std::uint16_t column_axis_field = 0;
  // Rows of a weight panel as the weights are stored.
  std::uint32_t source_panel_block = 64;
  // Local weight panels are staged as remote ones are.
  bool stage_local_sources = false;
};

// The partial buffers' layout: the output's precision and shape over a panel grid of
// row x column partitions, its column blocks one grain wide.
mid::TensorType partial_tensor_type(const mid::TensorType& output_type,
                                    mid::GemmOrientation orientation,
                                    std::uint32_t output_column_block, std::uint16_t row_partitions,
                                    std::uint16_t column_partitions, std::size_t output_column_axis,
                                    std::uint32_t column_grain) {
  const std::uint16_t partial_tiles =
      tavix_platform::saturating_mul(row_partitions, column_partitions);
  const auto* panel = std::get_if<mid::element_order::Panel>(&output_type.format.layout.order);
  const mid::GridOrder grid = mid::GridOrder::ColumnsFast;
  mid::Layout layout;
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
  for (mid::AxisTiling& tiling : layout.tiling.axes) {
    const auto axis = mid::tensor_axis::resolve(tiling.axis, rank);
    if (axis && *axis == output_column_axis) {
      tiling.block_size = column_grain;
      tiling.padding_multiple = column_grain;
      break;
    }
  }
  mid::TensorType partial = output_type;
  partial.format.layout = std::move(layout);
  return partial;
}

// The block size the output's tiling gives its column axis; none without one.
std::optional<std::uint32_t> column_grain(const mid::TensorType& output_type, std::size_t rank,
                                          std::size_t column_axis) {
  for (const mid::AxisTiling& tiling : output_type.format.layout.tiling.axes) {
    const auto axis = mid::tensor_axis::resolve(tiling.axis, rank);
    if (axis && *axis == column_axis)
      return tiling.block_size;
  }
  return std::nullopt;
}

// Balanced grains: the first `column_blocks % partitions` partitions take one grain more.
std::vector<std::pair<std::uint32_t, std::uint32_t>>
column_partition_ranges(std::uint32_t column_blocks, std::uint32_t grain,
                        std::uint16_t partitions) {
  using tavix_platform::saturating_mul;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> columns;
  columns.reserve(partitions);
  for (std::uint32_t partition = 0; partition < partitions; ++partition) {
    const auto [first_block, blocks] =
        tavix_platform::balanced_share(column_blocks, partitions, partition);
    // Both lie within `column_blocks`.
    const auto start_block = static_cast<std::uint32_t>(first_block);
    const auto end_block = static_cast<std::uint32_t>(first_block + blocks);
    columns.emplace_back(saturating_mul(start_block, grain), saturating_mul(end_block, grain));
  }
  return columns;
}

// Replica i of a left piece, counted by ascending tile, serves column partition i alone.
[[nodiscard]] std::expected<std::map<LowShardId, std::uint16_t>, LowLoweringError>
replica_columns(const LoweringState& state, std::span<const LowShardId> left_shards,
                std::uint16_t column_partitions) {
  std::map<PieceKey, std::vector<LowShardId>> replica_groups;
  for (const LowShardId left : left_shards)
    replica_groups[piece_key(state.shard(left).extents)].push_back(left);
  std::map<LowShardId, std::uint16_t> columns;
  for (auto& [key, group] : replica_groups) {
    std::ranges::stable_sort(group, {}, [&](LowShardId left) { return state.shard(left).tile; });
    if (group.size() != column_partitions)
      return invalid_plan();
    for (std::size_t index = 0; index < group.size(); ++index) {
      const auto replica = checked_cast<std::uint16_t>(index);
      if (!replica)
        return id_overflow();
      columns.emplace(group[index], *replica);
    }
  }
  return columns;
}

// The rows of a block-major weight panel; 64 for any other order.
std::uint32_t source_panel_block(const mid::OperandRequirement& right) {
  const auto* block_major = std::get_if<mid::element_order::BlockMajor>(&right.format.layout.order);
  if (!block_major)
    return 64;
  return std::visit([](const auto& order) -> std::uint32_t { return order.row_block; },
                    block_major->order);
}

[[nodiscard]] std::expected<std::vector<LowShardId>, LowLoweringError>
copied_shards(const LoweringState& state, mid::MidValueId value) {
  const std::span<const LowShardId> shards = TAVIX_TRY(state.value_shards(value));
  return std::vector<LowShardId>(shards.begin(), shards.end());
}

// Validation of the partitions, then of the operands against them. The operand counts and the
// requirements' count have been checked by the caller.
[[nodiscard]] std::expected<ParallelReductionShape, LowLoweringError>
parallel_reduction_shape(const LoweringState& state, const mid::MidOperation& operation,
                         const mid::operator_dispatch::BlockedGemm& dispatch,
                         const mid::gemm_distribution::ParallelReduction& distribution,
                         const mid::OperatorRequirements& requirements) {
  if (dispatch.inner_block == 0 || dispatch.output_column_block == 0 ||
      distribution.row_partitions == 0 || distribution.column_partitions == 0 ||
      distribution.result_row_partitions == 0 || distribution.result_column_partitions == 0 ||
      distribution.inner_partitions < 2 ||
      tavix_platform::saturating_mul(distribution.result_row_partitions,
                                     distribution.result_column_partitions) >
          distribution.inner_partitions)
    return invalid_plan();

  const bool swapped = dispatch.orientation == mid::GemmOrientation::Swapped;
  const std::size_t left_input = swapped ? 1 : 0;
  const std::size_t right_input = swapped ? 0 : 1;
  ParallelReductionShape shape{.left = operation.inputs[left_input],
                               .right = operation.inputs[right_input],
                               .output = operation.results.front(),
                               .right_input = static_cast<std::uint16_t>(right_input),
                               .left_requirement = &requirements.inputs[left_input],
                               .right_requirement = &requirements.inputs[right_input],
                               .kernel_requirements = requirements};
  if (swapped)
    std::swap(shape.kernel_requirements.inputs[0], shape.kernel_requirements.inputs[1]);

  shape.left_shards = TAVIX_TRY(copied_shards(state, shape.left));
  shape.right_shards = TAVIX_TRY(copied_shards(state, shape.right));
  shape.output_shards = TAVIX_TRY(copied_shards(state, shape.output));
  shape.left_rank = state.shard(shape.left_shards.front()).extents.size();
  const std::size_t right_rank = state.shard(shape.right_shards.front()).extents.size();
  shape.output_rank = state.shard(shape.output_shards.front()).extents.size();
  if (shape.left_rank < 2 || shape.output_rank < 2 || right_rank < 2)
    return invalid_plan();
  std::tie(shape.left_row_axis, shape.left_inner_axis) =
      matrix_axes(shape.left_rank, dispatch.orientation);
  std::tie(shape.right_inner_axis, shape.right_column_axis) =
      matrix_axes(right_rank, dispatch.orientation);
  std::tie(shape.output_row_axis, shape.output_column_axis) =
      matrix_axes(shape.output_rank, dispatch.orientation);

  const mid::TensorType output_type = state.shard(shape.output_shards.front()).tensor_type;
  if (output_type.shape.dimensions.size() != shape.output_rank)
    return invalid_plan();
  shape.logical_columns = output_type.shape.dimensions[shape.output_column_axis];
  const graph::TensorShape padded_output =
      TAVIX_TRY(output_type.format.layout.padded_shape(output_type.shape));
  const std::uint32_t physical_columns = padded_output.dimensions[shape.output_column_axis];

  const std::optional<std::uint32_t> grain =
      column_grain(output_type, shape.output_rank, shape.output_column_axis);
  if (!grain || *grain == 0)
    return invalid_plan();
  const std::uint32_t column_blocks = physical_columns / *grain;
  if (physical_columns % *grain != 0 || column_blocks < distribution.column_partitions)
    return invalid_plan();
  shape.columns = column_partition_ranges(column_blocks, *grain, distribution.column_partitions);
  shape.partial_type = partial_tensor_type(
      output_type, dispatch.orientation, dispatch.output_column_block, distribution.row_partitions,
      distribution.column_partitions, shape.output_column_axis, *grain);
  shape.replica_columns =
      TAVIX_TRY(replica_columns(state, shape.left_shards, distribution.column_partitions));

  shape.padded_partial =
      TAVIX_TRY(shape.partial_type.format.layout.padded_shape(shape.partial_type.shape));
  const auto column_axis_field = checked_cast<std::uint16_t>(shape.output_column_axis);
  if (!column_axis_field)
    return id_overflow();
  shape.column_axis_field = *column_axis_field;
  shape.source_panel_block = source_panel_block(*shape.right_requirement);
  // A zero panel height could not be stepped over.
  if (shape.source_panel_block == 0)
    return invalid_plan();
  shape.stage_local_sources =
      shape.right_requirement->local_staging == mid::LocalOperandStaging::MatchRemote;
  return shape;
}

// Whether `outer` holds `inner` on every position, padding included.
bool extents_contain(std::span<const ShardExtent> outer, std::span<const ShardExtent> inner) {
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

// The kernel of one product run, sized to what it reads and writes.
mid::TileKernelSpec gemm_kernel(mid::TileKernelSpec kernel, std::uint32_t kernel_inner_block,
                                std::uint32_t output_columns, mid::MemoryClass weight_memory) {
  if (auto* gemm = std::get_if<mid::tile_kernel_spec::Gemm>(&kernel)) {
    gemm->inner_block = kernel_inner_block;
    gemm->output_columns = output_columns;
    gemm->weights = weight_memory == mid::MemoryClass::Tavix21Standard
                        ? mid::GemmWeightLoad::Standard
                        : mid::GemmWeightLoad::Interleaved;
  }
  return kernel;
}

// One left piece's product with the weight columns of its column partition.
struct PiecePartial {
  std::uint16_t tile = 0;
  // The shard the kernels read the left piece from.
  LowShardId left;
  std::uint32_t column_start = 0;
  std::uint32_t column_end = 0;
  std::uint32_t output_columns = 0;
  ShardView partial;
  // The staging shard of the piece's weight rows, when any panel is not read in place.
  std::optional<LowShardId> weights;
};

// Columns [column_start, column_end) of the weights, read from `source`.
struct WeightColumns {
  LowShardId source;
  std::uint32_t column_start = 0;
  std::uint32_t column_end = 0;
};

// Tile, column start and end, inner start and physical end.
using GatheredStagingKey =
    std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

// One weight panel of an inner block: the view it is read from, and whether a kernel may read
// that view in place.
struct WeightPanel {
  ShardView target;
  bool direct = false;
};

// One lowering call: the plan, its shape and the work collected until the partial groups are
// handed to the packed reduction.
class ParallelReductionLowering {
public:
  ParallelReductionLowering(LoweringState& state, const mid::MidOperation& operation,
                            const mid::operator_dispatch::BlockedGemm& dispatch,
                            const mid::gemm_distribution::ParallelReduction& distribution,
                            const mid::OperatorRequirements& requirements,
                            ParallelReductionShape shape)
      : state_(state), operation_(operation), dispatch_(dispatch), distribution_(distribution),
        requirements_(requirements),
        shape_(std::move(shape)), run_provenance_{.operation = operation.source,
                                                  .value = shape_.output,
                                                  .reason = work_reason::OperatorKernel{}} {}

  [[nodiscard]] std::expected<void, LowLoweringError> run(std::span<TileWorkList> tiles) {
    for (std::uint32_t partition = 0; partition < distribution_.column_partitions; ++partition)
      TAVIX_TRY(lower_column_partition(partition));
    TAVIX_TRY(hand_over_products(tiles));
    TAVIX_LOG(Debug, LOG_TARGET, "prepared parallel GEMM partials",
              field("partial_groups", partials_.size()),
              field("output_shards", shape_.output_shards.size()),
              field("result_row_partitions", distribution_.result_row_partitions),
              field("result_column_partitions", distribution_.result_column_partitions));
    return state_.lower_packed_parallel_reduction(operation_.source, shape_.output, partials_,
                                                  shape_.output_shards, distribution_,
                                                  requirements_, tiles);
  }

private:
  // Every left piece is checked against the partition; the replica that serves it multiplies.
  [[nodiscard]] std::expected<void, LowLoweringError>
  lower_column_partition(std::uint32_t partition) {
    const auto [column_start, column_end] = shape_.columns[partition];
    const std::uint32_t output_columns = column_end - column_start;
    if (output_columns == 0 || output_columns > dispatch_.output_column_block ||
        output_columns % 16 != 0)
      return invalid_plan();

    for (const LowShardId left : shape_.left_shards) {
      const std::uint16_t tile = state_.shard(left).tile;
      const LowShardId resident = TAVIX_TRY(resident_left(left, tile));
      const ShardExtent inner = state_.shard(left).extents[shape_.left_inner_axis];
      if ((inner.physical_end - inner.start) % dispatch_.inner_block != 0)
        return invalid_plan();
      if (tavix_platform::must_find(shape_.replica_columns, left) != partition)
        continue;
      ShardView partial = TAVIX_TRY(partial_buffer(left, tile, column_start, column_end));
      partials_[piece_key(partial.extents)].emplace_back(tile, partial);
      PiecePartial piece{.tile = tile,
                         .left = resident,
                         .column_start = column_start,
                         .column_end = column_end,
                         .output_columns = output_columns,
                         .partial = std::move(partial),
                         .weights = std::nullopt};
      piece.weights = TAVIX_TRY(weight_staging(piece, inner));
      TAVIX_TRY(multiply_inner_range(piece, inner));
    }
    return {};
  }

  // The shard the piece is read from, made once per piece: itself, or the gather shard of a
  // deferred rearrangement.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError> resident_left(LowShardId left,
                                                                          std::uint16_t tile) {
    auto resident = resident_lefts_.find(left);
    if (resident == resident_lefts_.end()) {
      std::vector<ViewRange> whole_piece;
      for (std::size_t position = 0; position < shape_.left_rank; ++position) {
        const ShardExtent& extent = state_.shard(left).extents[position];
        whole_piece.push_back(
            ViewRange{.position = position, .start = extent.start, .end = extent.physical_end});
      }
      ShardView view = TAVIX_TRY(
          state_.dispatch_input_view(shape_.left, tile, whole_piece, transfers_, local_copies_));
      // Only a left operand taken as dispatched slices may be read from anywhere but itself.
      if (shape_.left_requirement->materialization != mid::OperandMaterialization::DispatchSlices &&
          view.shard != left)
        return invalid_plan();
      resident = resident_lefts_.emplace(left, std::move(view)).first;
    }
    return resident->second.shard;
  }

  // The partial buffer of the piece: the piece's batch and row ranges by the partition's
  // columns, written in place into an output shard on the tile that stores it the same way, or
  // into a staging shard of its own.
  [[nodiscard]] std::expected<ShardView, LowLoweringError>
  partial_buffer(LowShardId left, std::uint16_t tile, std::uint32_t column_start,
                 std::uint32_t column_end) {
    const mid::TensorType& partial_type = shape_.partial_type;
    std::vector<ShardExtent> partial_extents;
    for (std::size_t position = 0; position < shape_.padded_partial.dimensions.size(); ++position)
      partial_extents.push_back(
          ShardExtent{.axis = static_cast<std::uint16_t>(position),
                      .start = 0,
                      .logical_end = partial_type.shape.dimensions[position],
                      .physical_end = shape_.padded_partial.dimensions[position]});
    const auto take_left_extent = [&](std::size_t partial_position,
                                      std::size_t left_position) -> bool {
      if (partial_position >= partial_extents.size() || left_position >= shape_.left_rank)
        return false;
      ShardExtent taken = state_.shard(left).extents[left_position];
      taken.axis = partial_extents[partial_position].axis;
      partial_extents[partial_position] = taken;
      return true;
    };
    // Batch axes line up from the end, as the shapes broadcast. One the left operand lacks
    // (weights shared by every batch entry, the left role of a `Swapped` plan) keeps its
    // whole extent; taking the left's axis at the same position there would split the
    // partials by the weights' inner range and leave groups of one.
    for (std::size_t position = 0; position + 2 < shape_.output_rank; ++position) {
      if (position + shape_.left_rank < shape_.output_rank)
        continue;
      if (!take_left_extent(position, position + shape_.left_rank - shape_.output_rank))
        return invalid_plan();
    }
    if (!take_left_extent(shape_.output_row_axis, shape_.left_row_axis))
      return invalid_plan();
    partial_extents[shape_.output_column_axis] =
        ShardExtent{.axis = shape_.column_axis_field,
                    .start = column_start,
                    .logical_end = std::min(column_end, shape_.logical_columns),
                    .physical_end = column_end};

    for (const LowShardId candidate : shape_.output_shards) {
      const LowShard& held = state_.shard(candidate);
      if (held.tile == tile &&
          held.tensor_type.format.layout.order == partial_type.format.layout.order &&
          held.tensor_type.format.layout.memory_class == partial_type.format.layout.memory_class &&
          extents_contain(held.extents, partial_extents))
        return ShardView{.shard = candidate, .extents = partial_extents};
    }
    const LowShardId staged =
        TAVIX_TRY(state_.push_shard(LowShard{.id = {},
                                             .tile = tile,
                                             .tensor_type = partial_type,
                                             .extents = partial_extents,
                                             .definition = shard_definition::Staging{}}));
    return state_.full_view(staged);
  }

  // The first right shard, in canonical order, that holds the weight columns over the rows.
  [[nodiscard]] std::optional<LowShardId> weight_source(const PiecePartial& piece,
                                                        std::uint32_t inner_start,
                                                        std::uint32_t inner_end) const {
    for (const LowShardId candidate : state_.matrix_shards_for_block(
             shape_.right_shards, shape_.right_column_axis, shape_.right_inner_axis,
             piece.column_start, piece.column_end, inner_start, inner_end))
      return candidate;
    return std::nullopt;
  }

  std::array<ViewRange, 2> weight_ranges(const PiecePartial& piece, std::uint32_t inner_start,
                                         std::uint32_t inner_end) const {
    return std::array<ViewRange, 2>{
        ViewRange{.position = shape_.right_inner_axis, .start = inner_start, .end = inner_end},
        ViewRange{.position = shape_.right_column_axis,
                  .start = piece.column_start,
                  .end = piece.column_end}};
  }

  // The interleaved staging shard of the piece's weight rows, shared by the pieces of a tile
  // that the same first weight shard serves; none when the first panel's shard holds every row
  // of the piece on its tile and local panels need no staging.
  [[nodiscard]] std::expected<std::optional<LowShardId>, LowLoweringError>
  weight_staging(const PiecePartial& piece, const ShardExtent& inner) {
    const std::uint32_t first_panel_end = std::min(
        tavix_platform::saturating_add(inner.start, shape_.source_panel_block), inner.physical_end);
    const std::optional<LowShardId> first_source =
        weight_source(piece, inner.start, first_panel_end);
    if (!first_source)
      return gathered_weight_staging(piece, inner, first_panel_end);
    const ShardExtent& first_inner = state_.shard(*first_source).extents[shape_.right_inner_axis];
    if (state_.shard(*first_source).tile == piece.tile && first_inner.start <= inner.start &&
        first_inner.physical_end >= inner.physical_end && !shape_.stage_local_sources)
      return std::nullopt;
    const auto key = std::make_pair(piece.tile, *first_source);
    auto staged = weight_staging_.find(key);
    if (staged == weight_staging_.end()) {
      LowShard staging = weight_staging_like(*first_source, piece.tile, inner);
      const LowShardId made = TAVIX_TRY(state_.push_shard(std::move(staging)));
      staged = weight_staging_.emplace(key, made).first;
    }
    return staged->second;
  }

  // An interleaved staging shard on `tile` shaped like `source` over the weight rows `inner`.
  [[nodiscard]] LowShard weight_staging_like(LowShardId source, std::uint16_t tile,
                                             const ShardExtent& inner) const {
    LowShard staging = state_.shard(source);
    staging.id = {};
    staging.tile = tile;
    staging.tensor_type.format.layout.memory_class = mid::MemoryClass::Tavix21Interleaved;
    staging.extents[shape_.right_inner_axis] =
        ShardExtent{.axis = staging.extents[shape_.right_inner_axis].axis,
                    .start = inner.start,
                    .logical_end = inner.logical_end,
                    .physical_end = inner.physical_end};
    staging.definition = shard_definition::ExchangeStaging{};
    return staging;
  }

  // Where the weight columns over the rows are read when no one right shard holds them all:
  // from each column on, the first right shard that holds it. Weights stored on a grid of their
  // own have column blocks that the partition's balanced grains may straddle.
  [[nodiscard]] std::expected<std::vector<WeightColumns>, LowLoweringError>
  weight_column_sources(const PiecePartial& piece, std::uint32_t inner_start,
                        std::uint32_t inner_end) const {
    std::vector<WeightColumns> sources;
    for (std::uint32_t column = piece.column_start; column < piece.column_end;) {
      std::optional<LowShardId> source;
      for (const LowShardId candidate : state_.matrix_shards_for_block(
               shape_.right_shards, shape_.right_column_axis, shape_.right_inner_axis, column,
               column + 1, inner_start, inner_end)) {
        source = candidate;
        break;
      }
      if (!source)
        return invalid_plan();
      const std::uint32_t end = std::min(
          state_.shard(*source).extents[shape_.right_column_axis].physical_end, piece.column_end);
      sources.push_back(
          WeightColumns{.source = *source, .column_start = column, .column_end = end});
      column = end;
    }
    return sources;
  }

  // The staging shard of weight rows that several right shards hold: the partition's columns
  // by the piece's inner range, shared by the pieces of a tile that read the same block.
  [[nodiscard]] std::expected<std::optional<LowShardId>, LowLoweringError>
  gathered_weight_staging(const PiecePartial& piece, const ShardExtent& inner,
                          std::uint32_t first_panel_end) {
    const std::vector<WeightColumns> sources =
        TAVIX_TRY(weight_column_sources(piece, inner.start, first_panel_end));
    const GatheredStagingKey key{piece.tile, piece.column_start, piece.column_end, inner.start,
                                 inner.physical_end};
    auto staged = gathered_weight_staging_.find(key);
    if (staged == gathered_weight_staging_.end()) {
      LowShard staging = weight_staging_like(sources.front().source, piece.tile, inner);
      const std::vector<std::uint32_t>& dimensions = staging.tensor_type.shape.dimensions;
      if (shape_.right_column_axis >= dimensions.size())
        return invalid_plan();
      const std::uint32_t logical_columns = dimensions[shape_.right_column_axis];
      staging.extents[shape_.right_column_axis] = ShardExtent{
          .axis = staging.extents[shape_.right_column_axis].axis,
          .start = piece.column_start,
          .logical_end = std::max(piece.column_start, std::min(piece.column_end, logical_columns)),
          .physical_end = piece.column_end};
      const LowShardId made = TAVIX_TRY(state_.push_shard(std::move(staging)));
      staged = gathered_weight_staging_.emplace(key, made).first;
    }
    return staged->second;
  }

  // The piece's inner range, block by block: the first block initializes the partial, the
  // later ones accumulate into it.
  [[nodiscard]] std::expected<void, LowLoweringError>
  multiply_inner_range(const PiecePartial& piece, const ShardExtent& inner) {
    std::uint32_t block_index = 0;
    for (std::uint32_t inner_start = inner.start; inner_start < inner.physical_end; ++block_index) {
      const auto inner_end = checked_add(inner_start, dispatch_.inner_block);
      if (!inner_end)
        return id_overflow();
      TAVIX_TRY(multiply_inner_block(piece, inner_start, *inner_end, block_index == 0));
      inner_start = *inner_end;
    }
    return {};
  }

  // The weight panels that cover one inner block, each read in place or moved into the
  // piece's staging shard.
  [[nodiscard]] std::expected<std::vector<WeightPanel>, LowLoweringError>
  weight_panels(const PiecePartial& piece, std::uint32_t inner_start, std::uint32_t inner_end) {
    std::vector<WeightPanel> panels;
    for (std::uint32_t panel_start = inner_start; panel_start < inner_end;) {
      // Not clamped to the block: a panel may reach past it, and then past the piece.
      const auto panel_end = checked_add(panel_start, shape_.source_panel_block);
      if (!panel_end)
        return id_overflow();
      const std::optional<LowShardId> source = weight_source(piece, panel_start, *panel_end);
      if (!source) {
        panels.push_back(TAVIX_TRY(gathered_weight_panel(piece, panel_start, *panel_end)));
        panel_start = *panel_end;
        continue;
      }
      const auto ranges = weight_ranges(piece, panel_start, *panel_end);
      ShardView target = TAVIX_TRY(state_.narrow_view(*source, ranges));
      const bool on_tile = state_.shard(*source).tile == piece.tile;
      const bool direct = on_tile && !shape_.stage_local_sources;
      if (!direct) {
        if (!piece.weights)
          return invalid_plan();
        ShardView destination = TAVIX_TRY(state_.narrow_view(*piece.weights, ranges));
        if (on_tile)
          TAVIX_TRY(append_logical_span_copies(state_.shards, target, destination, piece.tile,
                                               local_copies_));
        else
          transfers_[target].push_back(std::move(destination));
      }
      panels.push_back(WeightPanel{.target = std::move(target), .direct = direct});
      panel_start = *panel_end;
    }
    return panels;
  }

  // A weight panel that several right shards hold, moved source by source into the piece's
  // staging shard; never read in place.
  [[nodiscard]] std::expected<WeightPanel, LowLoweringError>
  gathered_weight_panel(const PiecePartial& piece, std::uint32_t panel_start,
                        std::uint32_t panel_end) {
    if (!piece.weights)
      return invalid_plan();
    const std::vector<WeightColumns> sources =
        TAVIX_TRY(weight_column_sources(piece, panel_start, panel_end));
    for (const WeightColumns& part : sources) {
      const std::array<ViewRange, 2> ranges{
          ViewRange{.position = shape_.right_inner_axis, .start = panel_start, .end = panel_end},
          ViewRange{.position = shape_.right_column_axis,
                    .start = part.column_start,
                    .end = part.column_end}};
      ShardView source = TAVIX_TRY(state_.narrow_view(part.source, ranges));
      ShardView destination = TAVIX_TRY(state_.narrow_view(*piece.weights, ranges));
      if (state_.shard(part.source).tile == piece.tile)
        TAVIX_TRY(append_logical_span_copies(state_.shards, source, destination, piece.tile,
                                             local_copies_));
      else
        transfers_[source].push_back(std::move(destination));
    }
    ShardView staged =
        TAVIX_TRY(state_.narrow_view(*piece.weights, weight_ranges(piece, panel_start, panel_end)));
    return WeightPanel{.target = std::move(staged), .direct = false};
  }

  // One inner block's product runs: one per panel when some panel is read in place among
  // several, else one over the whole block.
  [[nodiscard]] std::expected<void, LowLoweringError>
  multiply_inner_block(const PiecePartial& piece, std::uint32_t inner_start,
                       std::uint32_t inner_end, bool first_block) {
    const std::vector<WeightPanel> panels = TAVIX_TRY(weight_panels(piece, inner_start, inner_end));
    const bool per_panel =
        panels.size() >= 2 &&
        std::ranges::any_of(panels, [](const WeightPanel& panel) { return panel.direct; });
    if (!per_panel) {
      std::optional<ShardView> weight_view;
      if (panels.size() == 1 && panels.front().direct) {
        weight_view = panels.front().target;
      } else {
        if (!piece.weights)
          return invalid_plan();
        weight_view = TAVIX_TRY(
            state_.narrow_view(*piece.weights, weight_ranges(piece, inner_start, inner_end)));
      }
      return push_product(piece, first_block, dispatch_.inner_block, inner_start, inner_end,
                          std::move(*weight_view));
    }

    const std::uint32_t panel_rows = shape_.source_panel_block;
    for (std::uint32_t index = 0; index < panels.size(); ++index) {
      const auto offset = checked_mul(index, panel_rows);
      const auto panel_start = offset ? checked_add(inner_start, *offset) : std::nullopt;
      const auto panel_end = panel_start ? checked_add(*panel_start, panel_rows) : std::nullopt;
      if (!panel_end)
        return id_overflow();
      ShardView weight_view = panels[index].target;
      if (!panels[index].direct)
        weight_view = TAVIX_TRY(
            state_.narrow_view(*piece.weights, weight_ranges(piece, *panel_start, *panel_end)));
      TAVIX_TRY(push_product(piece, first_block && index == 0, panel_rows, *panel_start, *panel_end,
                             std::move(weight_view)));
    }
    return {};
  }

  // One product run of the left piece's rows [inner_start, inner_end) by `weight_view` into
  // the partial.
  [[nodiscard]] std::expected<void, LowLoweringError>
  push_product(const PiecePartial& piece, bool initialize, std::uint32_t kernel_inner_block,
               std::uint32_t inner_start, std::uint32_t inner_end, ShardView weight_view) {
    const ViewRange left_range[] = {
        {.position = shape_.left_inner_axis, .start = inner_start, .end = inner_end}};
    ShardView left_view = TAVIX_TRY(state_.narrow_view(piece.left, left_range));
    const mid::MemoryClass memory =
        state_.shard(weight_view.shard).tensor_type.format.layout.memory_class;
    mid::TileKernelSpec kernel =
        gemm_kernel(initialize ? dispatch_.initialize : dispatch_.accumulate, kernel_inner_block,
                    piece.output_columns, memory);
    products_.emplace_back(
        piece.tile, KernelRun::create(run_provenance_, tile_kernel::Planned{std::move(kernel)},
                                      {KernelOperand{.views = {std::move(left_view)}},
                                       KernelOperand{.views = {std::move(weight_view)}}},
                                      piece.partial,
                                      kernel_requirements::Operator{shape_.kernel_requirements}));
    return {};
  }

  // The weights' exchange phase, then the local copies, then the product runs.
  [[nodiscard]] std::expected<void, LowLoweringError>
  hand_over_products(std::span<TileWorkList> tiles) {
    TAVIX_TRY(state_.append_phase(
        std::move(transfers_),
        WorkProvenance{.operation = operation_.source,
                       .value = shape_.right,
                       .reason = work_reason::OperatorInput{.input = shape_.right_input}},
        tiles));
    for (auto& [tile, copy] : local_copies_)
      TAVIX_TRY(state_.append_local_copy(tiles, tile, std::move(copy)));
    for (auto& [tile, run] : products_)
      TAVIX_TRY(state_.append_kernel(tiles, tile, std::move(run)));
    return {};
  }

  LoweringState& state_;
  const mid::MidOperation& operation_;
  const mid::operator_dispatch::BlockedGemm& dispatch_;
  const mid::gemm_distribution::ParallelReduction& distribution_;
  const mid::OperatorRequirements& requirements_;
  ParallelReductionShape shape_;
  WorkProvenance run_provenance_;
  // Each left piece's resident view, made on its first use.
  std::map<LowShardId, ShardView> resident_lefts_;
  // The weight staging shard of every (tile, first weight shard).
  std::map<std::pair<std::uint16_t, LowShardId>, LowShardId> weight_staging_;
  // The staging shard of every (tile, columns, inner range) that several weight shards fill.
  std::map<GatheredStagingKey, LowShardId> gathered_weight_staging_;
  TransferMap transfers_;
  TileLocalCopies local_copies_;
  std::vector<std::pair<std::uint16_t, KernelRun>> products_;
  PartialGroups partials_;
};

} // namespace

[[nodiscard]] std::expected<void, LowLoweringError> LoweringState::lower_parallel_reduction_gemm(
    const mid::MidOperation& operation, const mid::operator_dispatch::BlockedGemm& dispatch,
    const mid::gemm_distribution::ParallelReduction& distribution,
    const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles) {
  ParallelReductionShape shape =
      TAVIX_TRY(parallel_reduction_shape(*this, operation, dispatch, distribution, requirements));
  ParallelReductionLowering lowering(*this, operation, dispatch, distribution, requirements,
                                     std::move(shape));
  return lowering.run(tiles);
}

} // namespace tavix_codegen::low
