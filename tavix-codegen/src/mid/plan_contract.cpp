// The plan contract: the rules an operator, its dispatch and its operands' formats must satisfy
// together, checked in a fixed order so that the first failing rule is the one reported, and
// the support test that holds a candidate's trial plan against it.
#include "tavix_codegen/mid/plan_contract.hpp"

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "tavix_codegen/mid/shard_boxes.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid {

namespace {
using Result = std::expected<void, OperatorPlanError>;

[[nodiscard]] Result fail(OperatorPlanError error) {
  return std::unexpected(error);
}

std::uint16_t tile_count(const TensorType& tensor) {
  return tensor.format.layout.tiling.tile_count;
}

const ElementOrder& order_of(const TensorType& tensor) {
  return tensor.format.layout.order;
}

bool is_panel(const ElementOrder& order, PanelOrder panel) {
  const auto* held = std::get_if<element_order::Panel>(&order);
  return held != nullptr && held->order == panel;
}

// Any row and column blocks.
bool is_block_major_matrix(const ElementOrder& order) {
  const auto* held = std::get_if<element_order::BlockMajor>(&order);
  return held != nullptr && std::holds_alternative<block_major_order::Matrix>(held->order);
}

bool is_block_major_transposed_matrix(const ElementOrder& order) {
  const auto* held = std::get_if<element_order::BlockMajor>(&order);
  return held != nullptr &&
         std::holds_alternative<block_major_order::TransposedMatrix>(held->order);
}

bool same_tile_count_as_output(std::span<const TensorType> inputs, const TensorType& output) {
  return std::ranges::all_of(
      inputs, [&](const TensorType& input) { return tile_count(input) == tile_count(output); });
}

bool is_gemm_kernel(const TileKernelSpec& kernel) {
  return std::holds_alternative<tile_kernel_spec::Gemm>(kernel);
}

// Only element orders are compared; tilings and memory classes are the later steps' business.
bool formats_match_orientation(const mid_operator::Gemm& op, GemmOrientation orientation,
                               const TensorType& left, const TensorType& right,
                               const TensorType& output) {
  const bool half_precision = std::holds_alternative<precision::F16>(op.multiply);
  if (orientation == GemmOrientation::Normal) {
    return is_panel(order_of(left), PanelOrder::Left) && is_block_major_matrix(order_of(right)) &&
           is_panel(order_of(output), half_precision ? PanelOrder::Left : PanelOrder::Output);
  }
  return is_block_major_transposed_matrix(order_of(left)) &&
         is_panel(order_of(right), PanelOrder::TransposedLeft) &&
         is_panel(order_of(output),
                  half_precision ? PanelOrder::TransposedLeft : PanelOrder::TransposedOutput);
}

// The weights a kernel loads are the planner's choice and are not compared.
bool gemm_kernel_matches(const TileKernelSpec& kernel, GemmKernelMode mode,
                         const mid_operator::Gemm& op,
                         const operator_dispatch::BlockedGemm& dispatch) {
  const auto* gemm = std::get_if<tile_kernel_spec::Gemm>(&kernel);
  return gemm != nullptr && gemm->mode == mode && gemm->multiply == op.multiply &&
         gemm->accumulate == op.accumulate && gemm->inner_block == dispatch.inner_block &&
         gemm->output_columns == dispatch.output_column_block;
}

// The partitions of the first output axis tiling whose axis is `axis` as written: a `FromStart`
// axis naming the same dimension does not count.
std::optional<std::uint16_t> written_axis_partitions(const TensorType& tensor,
                                                     const TensorAxis& axis) {
  for (const AxisTiling& tiling : tensor.format.layout.tiling.axes) {
    if (tiling.axis == axis)
      return tiling.partitions;
  }
  return std::nullopt;
}

[[nodiscard]] Result check_parallel_reduction_grid(const gemm_distribution::ParallelReduction& grid,
                                                   GemmOrientation orientation,
                                                   const TensorType& output) {
  using tavix_platform::saturating_mul;
  const std::uint16_t result_rows = saturating_mul(grid.row_partitions, grid.result_row_partitions);
  const std::uint16_t result_columns =
      saturating_mul(grid.column_partitions, grid.result_column_partitions);
  const std::uint16_t expected_tiles = saturating_mul(result_rows, result_columns);
  const TensorAxis rows_from_end = tensor_axis::FromEnd{2};
  const TensorAxis columns_from_end = tensor_axis::FromEnd{1};
  const bool normal = orientation == GemmOrientation::Normal;
  const TensorAxis& row_axis = normal ? rows_from_end : columns_from_end;
  const TensorAxis& column_axis = normal ? columns_from_end : rows_from_end;
  const bool invalid = grid.row_partitions == 0 || grid.column_partitions == 0 ||
                       grid.inner_partitions < 2 || grid.result_row_partitions == 0 ||
                       grid.result_column_partitions == 0 ||
                       saturating_mul(grid.result_row_partitions, grid.result_column_partitions) >
                           grid.inner_partitions ||
                       tile_count(output) != expected_tiles ||
                       written_axis_partitions(output, row_axis) != result_rows ||
                       written_axis_partitions(output, column_axis) != result_columns;
  if (invalid)
    return fail(OperatorPlanError::InvalidBlocking);
  return {};
}

// Padded extents and shard extents of the operands, as the matrix-product lowerings cut them.
struct GemmShardGeometry {
  graph::TensorShape left_padded;
  graph::TensorShape output_padded;
  std::uint64_t output_column_axis = 0;
  std::uint32_t columns_per_output_shard = 0;
  std::uint32_t columns_per_right_shard = 0;
};

// Counting an axis from the end: the last one for `Normal`, the one before it for `Swapped`.
std::uint64_t oriented_axis(const graph::TensorShape& padded, GemmOrientation orientation) {
  return padded.rank() - (orientation == GemmOrientation::Normal ? 1 : 2);
}

[[nodiscard]] std::expected<GemmShardGeometry, OperatorPlanError>
gemm_shard_geometry(const TensorType& physical_left, const TensorType& physical_right,
                    const TensorType& output, GemmOrientation orientation,
                    bool parallel_reduction) {
  const auto padded =
      [](const TensorType& tensor) -> std::expected<graph::TensorShape, OperatorPlanError> {
    auto shape = tensor.format.layout.padded_shape(tensor.shape);
    if (!shape)
      return std::unexpected(OperatorPlanError::InvalidBlocking);
    return *std::move(shape);
  };
  const auto shard_extent =
      parallel_reduction ? maximum_padded_axis_shard_extent : padded_axis_shard_extent;
  GemmShardGeometry geometry;
  geometry.left_padded = TAVIX_TRY(padded(physical_left));
  geometry.output_padded = TAVIX_TRY(padded(output));
  geometry.output_column_axis = oriented_axis(geometry.output_padded, orientation);
  geometry.columns_per_output_shard =
      TAVIX_TRY(shard_extent(output, geometry.output_padded, geometry.output_column_axis));
  const graph::TensorShape right_padded = TAVIX_TRY(padded(physical_right));
  const std::uint64_t right_column_axis = oriented_axis(right_padded, orientation);
  geometry.columns_per_right_shard =
      TAVIX_TRY(shard_extent(physical_right, right_padded, right_column_axis));
  return geometry;
}

// A replicated operand or split weight rows make the product a tile grid, whose lowering needs
// elements on every tile of every operand.
bool is_grid_plan(const TensorType& left, const TensorType& right) {
  const auto split_rows = [](const AxisTiling& tiling) {
    return tiling.axis == TensorAxis{tensor_axis::FromEnd{2}} && tiling.partitions > 1;
  };
  return left.format.layout.tiling.replicas > 1 || right.format.layout.tiling.replicas > 1 ||
         std::ranges::any_of(right.format.layout.tiling.axes, split_rows);
}

[[nodiscard]] Result validate_gemm(const mid_operator::Gemm& op,
                                   const operator_dispatch::BlockedGemm& dispatch,
                                   std::span<const TensorType> inputs, const TensorType& output) {
  if (inputs.size() != 2)
    return fail(OperatorPlanError::OperandArity);
  const TensorType& left = inputs[0];
  const TensorType& right = inputs[1];
  const auto* parallel = std::get_if<gemm_distribution::ParallelReduction>(&dispatch.distribution);
  if (parallel == nullptr && tile_count(left) != tile_count(output))
    return fail(OperatorPlanError::IncompatibleTileGroups);
  if (op.options.transpose_left || op.options.transpose_right ||
      !formats_match_orientation(op, dispatch.orientation, left, right, output))
    return fail(OperatorPlanError::UnsupportedGemmLayout);
  if (!gemm_kernel_matches(dispatch.initialize, GemmKernelMode::Initialize, op, dispatch) ||
      !gemm_kernel_matches(dispatch.accumulate, GemmKernelMode::Accumulate, op, dispatch))
    return fail(OperatorPlanError::DispatchMismatch);
  // The right operand's rank is checked as well: under `Swapped` it is the physical left, and
  // the shard geometry below counts axes from the end of both operands.
  if (dispatch.inner_block == 0 || dispatch.output_column_block == 0 || left.shape.rank() < 2 ||
      right.shape.rank() < 2 || output.shape.rank() < 2)
    return fail(OperatorPlanError::InvalidBlocking);
  if (parallel != nullptr)
    TAVIX_TRY(check_parallel_reduction_grid(*parallel, dispatch.orientation, output));

  const bool normal = dispatch.orientation == GemmOrientation::Normal;
  const TensorType& physical_left = normal ? left : right;
  const TensorType& physical_right = normal ? right : left;
  const GemmShardGeometry geometry = TAVIX_TRY(gemm_shard_geometry(
      physical_left, physical_right, output, dispatch.orientation, parallel != nullptr));

  if (is_grid_plan(left, right) &&
      (!layout_shards_are_nonempty(left) || !layout_shards_are_nonempty(right) ||
       !layout_shards_are_nonempty(output)))
    return fail(OperatorPlanError::InvalidBlocking);

  // A parallel reduction balances output columns over the reduction, so only the matrix unit's
  // 16-column grain must divide them.
  const std::uint32_t output_shard_alignment =
      parallel != nullptr ? 16 : dispatch.output_column_block;
  const std::uint64_t inner_axis = oriented_axis(geometry.left_padded, dispatch.orientation);
  const bool blocks_fit =
      geometry.left_padded.dimensions[inner_axis] % dispatch.inner_block == 0 &&
      geometry.output_padded.dimensions[geometry.output_column_axis] % output_shard_alignment ==
          0 &&
      geometry.columns_per_output_shard % output_shard_alignment == 0 &&
      (parallel == nullptr || geometry.columns_per_output_shard <= dispatch.output_column_block) &&
      geometry.columns_per_right_shard >= dispatch.output_column_block;
  if (!blocks_fit)
    return fail(OperatorPlanError::InvalidBlocking);
  return {};
}

} // namespace

// Walked tile by tile in arithmetic, without listing boxes, since the planner asks it of every
// tile-local trial plan.
bool shards_coincide(const TensorType& input, const TensorType& output) {
  const auto input_padded = input.format.layout.padded_shape(input.shape);
  const auto output_padded = output.format.layout.padded_shape(output.shape);
  if (!input_padded || !output_padded)
    return input_padded.has_value() == output_padded.has_value();
  if (input.shape.rank() != output.shape.rank())
    return false;
  const TensorTiling& input_tiling = input.format.layout.tiling;
  const TensorTiling& output_tiling = output.format.layout.tiling;
  const auto input_grain = input_tiling.linear_grain();
  const auto output_grain = output_tiling.linear_grain();
  if (input_grain || output_grain)
    return input_grain == output_grain && input.shape == output.shape &&
           input_tiling.tile_count == output_tiling.tile_count;
  // The boxes are a function of the shape and the tiling alone.
  if (input.shape == output.shape && input_tiling == output_tiling)
    return true;
  const std::vector<AxisCut> input_cuts = axis_cuts(input.shape, *input_padded, input_tiling);
  const std::vector<AxisCut> output_cuts = axis_cuts(output.shape, *output_padded, output_tiling);
  for (std::uint64_t tile = 0; tile < output_tiling.tile_count; ++tile) {
    const bool holds_elements = std::ranges::none_of(output_cuts, [&](const AxisCut& cut) {
      const BoxExtent extent = tile_extent(cut, tile);
      return extent.start == extent.physical_end;
    });
    if (!holds_elements)
      continue;
    if (tile >= input_tiling.tile_count)
      return false;
    for (std::size_t axis = 0; axis < output_cuts.size(); ++axis) {
      if (tile_extent(input_cuts[axis], tile) != tile_extent(output_cuts[axis], tile))
        return false;
    }
  }
  return true;
}

namespace {

// The multiples of a stored piece's row and column extents under which its order indexes it,
// as storage's element mapping asks them of each piece on its own; none for block-major blocks
// of zero, which store no piece at all. Whether the blocks suit the precision is the format's
// own affair.
struct PieceMultiples {
  std::uint64_t rows = 1;
  std::uint64_t columns = 1;
};

// The matrix unit's output and right panels are 16 columns wide at every precision.
constexpr std::uint64_t PANEL_COLUMNS = 16;

std::optional<PieceMultiples> piece_multiples(const ElementOrder& order,
                                              const Precision& precision) {
  const std::uint64_t micro = precision::panel_micro_dimension(precision);
  if (const auto* panel = std::get_if<element_order::Panel>(&order)) {
    switch (panel->order) {
    case PanelOrder::Left:
      return PieceMultiples{.rows = 1, .columns = micro};
    case PanelOrder::Output:
      return PieceMultiples{.rows = 1, .columns = PANEL_COLUMNS};
    case PanelOrder::TransposedLeft:
      return PieceMultiples{.rows = micro, .columns = 1};
    case PanelOrder::TransposedOutput:
      return PieceMultiples{.rows = PANEL_COLUMNS, .columns = 1};
    // The right panel stored transposed: its 16 columns run down the piece's rows.
    case PanelOrder::TransposedRight:
      return PieceMultiples{.rows = PANEL_COLUMNS, .columns = micro};
    }
    TAVIX_UNREACHABLE("unknown panel order {}", static_cast<int>(panel->order));
  }
  const auto* block_major = std::get_if<element_order::BlockMajor>(&order);
  if (block_major == nullptr)
    return PieceMultiples{};
  // The transposed order blocks the transposed matrix.
  const auto* matrix = std::get_if<block_major_order::Matrix>(&block_major->order);
  const auto* transposed = std::get_if<block_major_order::TransposedMatrix>(&block_major->order);
  const std::uint64_t row_block = matrix ? matrix->row_block : transposed->row_block;
  const std::uint64_t column_block = matrix ? matrix->column_block : transposed->column_block;
  if (row_block == 0 || column_block == 0)
    return std::nullopt;
  if (matrix != nullptr)
    return PieceMultiples{.rows = row_block, .columns = column_block};
  return PieceMultiples{.rows = column_block, .columns = row_block};
}

} // namespace

namespace {

// A linear tiling's pieces run between consecutive cuts, the cuts being the tiles' run
// boundaries and the row ends. From the cut at 0, every piece is a whole number of `columns`
// exactly when every cut is. The row ends are the multiples of the width. The first r tiles take
// a grain more: tile t <= r starts at t times tile 1's start, and from tile r on the starts step
// by the shorter share, so all lie on multiples exactly when those of tiles 1 and r + 1 do.
bool linear_pieces_fit(std::uint64_t elements, std::uint64_t width, std::uint64_t grain,
                       std::uint64_t tiles, std::uint64_t columns) {
  if (width % columns != 0)
    return false;
  const std::uint64_t grains = elements / grain;
  const std::uint64_t longer_tiles = grains % tiles;
  for (const std::uint64_t tile : {std::uint64_t{1}, longer_tiles + 1}) {
    if (tile < tiles &&
        tavix_platform::balanced_share(grains, tiles, tile).first * grain % columns != 0)
      return false;
  }
  return true;
}

// The stored extents of a validated axis tiling's pieces along one axis: the balanced share of
// whole blocks gives each partition q or q + 1 of them, `shorter` and `longer` (equal where the
// blocks divide evenly); an uncut axis is stored whole.
struct StoredExtents {
  std::uint64_t shorter = 0;
  std::uint64_t longer = 0;
};

StoredExtents stored_extents(const TensorTiling& tiling, const graph::TensorShape& padded,
                             std::uint64_t axis) {
  for (const AxisTiling& cut : tiling.axes) {
    const auto resolved = tensor_axis::resolve(cut.axis, padded.rank());
    if (!resolved || *resolved != axis)
      continue;
    const std::uint64_t blocks = padded.dimensions[axis] / cut.block_size;
    const std::uint64_t shorter = blocks / cut.partitions;
    const std::uint64_t longer = shorter + (blocks % cut.partitions != 0 ? 1 : 0);
    return {.shorter = shorter * cut.block_size, .longer = longer * cut.block_size};
  }
  return {.shorter = padded.dimensions[axis], .longer = padded.dimensions[axis]};
}

// A zero extent, of pieces that store nothing and are never indexed, passes as a multiple.
bool extents_are_multiples(const StoredExtents& extents, std::uint64_t multiple) {
  return extents.shorter % multiple == 0 && extents.longer % multiple == 0;
}

} // namespace

// Judged in closed form rather than piece by piece, since the planner asks it of every operand
// of every trial plan. A validated axis tiling puts every combination of partition coordinates on
// some tile, so the pieces' stored extents are every combination of each axis's two extents, and
// a piece with a zero extent on any axis is never stored.
bool element_order_fits_shards(const TensorType& tensor) {
  const ElementOrder& order = order_of(tensor);
  if (std::holds_alternative<element_order::RowMajor>(order))
    return true;
  const auto padded = tensor.format.layout.padded_shape(tensor.shape);
  if (!padded)
    return true;
  const std::size_t rank = tensor.shape.rank();
  if (rank < 2 || tensor.shape.elements() == 0)
    return tensor.shape.elements() == 0;
  const std::optional<PieceMultiples> multiples = piece_multiples(order, tensor.format.precision);
  const TensorTiling& tiling = tensor.format.layout.tiling;
  // A validated linear tiling gives every tile a run of at least one grain, cut in pieces one row
  // high.
  if (const auto grain = tiling.linear_grain())
    return multiples && multiples->rows == 1 &&
           linear_pieces_fit(tensor.shape.elements(), tensor.shape.dimensions.back(), *grain,
                             tiling.tile_count, multiples->columns);
  // Some axis holds no whole block: no tile stores a piece.
  if (std::ranges::any_of(tiling.axes, [&](const AxisTiling& cut) {
        const auto axis = tensor_axis::resolve(cut.axis, rank);
        return axis && padded->dimensions[*axis] < cut.block_size;
      }))
    return true;
  return multiples &&
         extents_are_multiples(stored_extents(tiling, *padded, rank - 2), multiples->rows) &&
         extents_are_multiples(stored_extents(tiling, *padded, rank - 1), multiples->columns);
}

namespace {

[[nodiscard]] Result validate_pointwise(const operator_dispatch::Pointwise& dispatch,
                                        std::span<const TensorType> inputs,
                                        const TensorType& output) {
  const bool tile_local =
      dispatch.input_mapping == PointwiseInputMapping::TileLocal && output.shape.elements() != 0;
  if (!same_tile_count_as_output(inputs, output) ||
      (tile_local && !std::ranges::all_of(inputs, [&](const TensorType& input) {
         return shards_coincide(input, output);
       })))
    return fail(OperatorPlanError::IncompatibleTileGroups);
  return {};
}

[[nodiscard]] Result validate_split_heads(std::span<const TensorType> inputs,
                                          const TensorType& output) {
  if (inputs.size() != 1)
    return fail(OperatorPlanError::OperandArity);
  const TensorType& input = inputs[0];
  if (input.shape.rank() != 3 || output.shape.rank() != 3 ||
      input.format.precision != output.format.precision)
    return fail(OperatorPlanError::InvalidBlocking);
  return {};
}

[[nodiscard]] Result validate_pointwise_attention(const mid_operator::FlashAttention& op,
                                                  const operator_dispatch::Pointwise& dispatch,
                                                  const tile_kernel_spec::FlashAttention& kernel,
                                                  std::span<const TensorType> inputs,
                                                  const TensorType& output) {
  if (kernel.options != op.options || kernel.accumulate != op.accumulate)
    return fail(OperatorPlanError::DispatchMismatch);
  return validate_pointwise(dispatch, inputs, output);
}

// Unequal tile counts are a blocking fault here, not `IncompatibleTileGroups`.
[[nodiscard]] Result validate_blocked_attention(const mid_operator::FlashAttention& op,
                                                const operator_dispatch::BlockedAttention& dispatch,
                                                std::span<const TensorType> inputs,
                                                const TensorType& output) {
  if (inputs.size() != 3)
    return fail(OperatorPlanError::OperandArity);
  const TensorType& query = inputs[0];
  const TensorType& key = inputs[1];
  const TensorType& value = inputs[2];
  const bool invalid =
      op.options.causal || op.accumulate != AccumulationPrecision::F32 ||
      dispatch.query_block_rows == 0 || dispatch.key_block_rows != ATTENTION_KEY_BLOCK_ROWS ||
      dispatch.padded_query_dimension == 0 || dispatch.padded_value_dimension == 0 ||
      !is_panel(order_of(query), PanelOrder::Left) ||
      !is_panel(order_of(key), PanelOrder::TransposedRight) ||
      !is_block_major_matrix(order_of(value)) ||
      !std::holds_alternative<element_order::RowMajor>(order_of(output)) ||
      tile_count(query) != tile_count(output) || tile_count(key) != tile_count(value) ||
      !is_gemm_kernel(dispatch.query_key) || !is_gemm_kernel(dispatch.probability_value);
  if (invalid)
    return fail(OperatorPlanError::InvalidBlocking);
  return {};
}

// The pairings of operator and dispatch; every other combination is a mismatch.
[[nodiscard]] Result validate_pairing(const MidOperator& op, const OperatorDispatch& dispatch,
                                      std::span<const TensorType> inputs,
                                      const TensorType& output) {
  const auto* pointwise = std::get_if<operator_dispatch::Pointwise>(&dispatch);
  if (const auto* gemm = std::get_if<mid_operator::Gemm>(&op)) {
    if (const auto* blocked = std::get_if<operator_dispatch::BlockedGemm>(&dispatch))
      return validate_gemm(*gemm, *blocked, inputs, output);
  } else if (std::holds_alternative<mid_operator::Gelu>(op)) {
    if (pointwise != nullptr && std::holds_alternative<tile_kernel_spec::Gelu>(pointwise->kernel))
      return validate_pointwise(*pointwise, inputs, output);
  } else if (std::holds_alternative<mid_operator::Add>(op)) {
    if (pointwise != nullptr && std::holds_alternative<tile_kernel_spec::Add>(pointwise->kernel))
      return validate_pointwise(*pointwise, inputs, output);
  } else if (std::holds_alternative<mid_operator::SplitHeads>(op)) {
    if (std::holds_alternative<operator_dispatch::SplitHeads>(dispatch))
      return validate_split_heads(inputs, output);
  } else if (const auto* attention = std::get_if<mid_operator::FlashAttention>(&op)) {
    if (pointwise != nullptr) {
      if (const auto* kernel = std::get_if<tile_kernel_spec::FlashAttention>(&pointwise->kernel))
        return validate_pointwise_attention(*attention, *pointwise, *kernel, inputs, output);
    } else if (const auto* blocked = std::get_if<operator_dispatch::BlockedAttention>(&dispatch)) {
      return validate_blocked_attention(*attention, *blocked, inputs, output);
    }
  }
  return fail(OperatorPlanError::DispatchMismatch);
}

bool valid_output_aliasing(const OperatorCandidate& candidate, std::span<const TensorType> inputs,
                           const graph::TensorShape& output) {
  const auto compatible = [&](std::uint64_t index) {
    return alias_compatible(index, candidate.inputs, inputs, candidate.output, output);
  };
  if (const auto* may = std::get_if<output_aliasing::MayAliasInputs>(&candidate.output_aliasing))
    return std::ranges::any_of(may->inputs, compatible);
  if (const auto* must = std::get_if<output_aliasing::MustAliasInput>(&candidate.output_aliasing))
    return compatible(must->input);
  return true;
}

// A relation needs two operands to relate, each naming an operand that exists, none repeated.
bool valid_memory_relation(const MemoryRelation& relation, std::uint64_t input_count) {
  const auto& operands = std::get<memory_relation::DistinctElements>(relation).operands;
  if (operands.size() < 2)
    return false;
  for (auto operand = operands.begin(); operand != operands.end(); ++operand) {
    if (!valid_memory_operand(*operand, input_count) ||
        std::find(operands.begin(), operand, *operand) != operand)
      return false;
  }
  return true;
}
} // namespace

[[nodiscard]] Result OperatorPlan::validate(std::span<const TensorType> inputs,
                                            const TensorType& output) const {
  if (requirements.inputs.size() != inputs.size())
    return fail(OperatorPlanError::OperandArity);
  // A layout that does not fit the output shape counts as having empty shards.
  if (operator_dispatch::empty_output_shard_policy(dispatch) == EmptyOutputShardPolicy::Reject &&
      layout_has_empty_shards(output.format.layout, output.shape))
    return fail(OperatorPlanError::EmptyOutputShard);
  TAVIX_TRY(validate_pairing(operator_, dispatch, inputs, output));
  if (!element_order_fits_shards(output) || !std::ranges::all_of(inputs, element_order_fits_shards))
    return fail(OperatorPlanError::InvalidBlocking);
  return {};
}

bool OperatorCandidate::supports(std::span<const TensorType> inputs,
                                 const graph::TensorShape& output) const {
  const OperatorCandidate& candidate = *this;
  if (candidate.inputs.size() != inputs.size())
    return false;
  if (!valid_requirement(candidate.output, output))
    return false;
  for (std::size_t index = 0; index < inputs.size(); ++index) {
    if (!valid_requirement(candidate.inputs[index], inputs[index].shape))
      return false;
  }
  if (!valid_output_aliasing(candidate, inputs, output))
    return false;
  if (!std::ranges::all_of(candidate.memory_relations, [&](const MemoryRelation& relation) {
        return valid_memory_relation(relation, inputs.size());
      }))
    return false;

  const OperatorPlan trial{
      .operator_ = candidate.operator_,
      .dispatch = candidate.dispatch,
      .requirements = candidate.requirements(),
      .exchange = cost::ExchangeFootprint{},
      .deferred_output = std::nullopt,
      .deferred_inputs =
          std::vector<std::optional<DeferredInputPlan>>(candidate.inputs.size(), std::nullopt),
  };
  const OperandTypes planned = operands_in_required_formats(trial.requirements, inputs, output);
  return trial.validate(planned.inputs, planned.output).has_value();
}

} // namespace tavix_codegen::mid
