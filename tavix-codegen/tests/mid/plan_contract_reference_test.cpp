// Cross-checks the plan contract, the candidate support test and the shard measures against a
// second, deliberately plain rendering of the same rules on many random plans, so that a rule
// dropped, reordered or misread in one of them shows up as a disagreement.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavix_codegen/low/lowering/shard_geometry.hpp"
#include "tavix_codegen/mid/plan_contract.hpp"
#include "tavix_codegen/storage/element_mapping.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {
namespace {

using graph::TensorShape;
using tavix_platform::CaseRng;
using tavix_platform::render;
using Error = OperatorPlanError;
using Outcome = std::optional<Error>; // empty: the plan is valid

// Stands for an extent too large to state, or a product that left the `u32` range.
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// ---- The rules, written out once more ---------------------------------------------------------

namespace reference {

// The matrix-product rule that decided the last InvalidBlocking verdict, for the coverage counts
// below.
const char* gemm_rule = "";

// True only for a panel order of exactly `order`.
bool is_panel(const TensorType& tensor, PanelOrder order) {
  return tensor.format.layout.order == ElementOrder{element_order::Panel{order}};
}

// `transposed` selects which block-major form must be present; any other element order gives
// false.
bool is_block_major(const TensorType& tensor, bool transposed) {
  const auto* block = std::get_if<element_order::BlockMajor>(&tensor.format.layout.order);
  if (block == nullptr)
    return false;
  return transposed ? std::holds_alternative<block_major_order::TransposedMatrix>(block->order)
                    : std::holds_alternative<block_major_order::Matrix>(block->order);
}

std::uint16_t tiles(const TensorType& tensor) {
  return tensor.format.layout.tiling.tile_count;
}

// A layout that cannot pad the shape counts as having empty shards. For a linear grain, whole
// grains fewer than tiles leave a tile empty: 100 elements with grain 16 give 6 grains, too few
// for 8 tiles. For axis tilings, an axis that does not resolve, or whose whole blocks are fewer
// than its partitions (padded 48 with block 16 gives 3 blocks against 4 partitions), leaves a
// shard empty.
bool has_empty_shards(const Layout& layout, const TensorShape& shape) {
  const auto padded = layout.padded_shape(shape);
  if (!padded)
    return true;
  if (const auto grain = layout.tiling.linear_grain())
    return shape.elements() / *grain < layout.tiling.tile_count;
  for (const AxisTiling& tiling : layout.tiling.axes) {
    const auto axis = tensor_axis::resolve(tiling.axis, padded->rank());
    if (!axis || padded->dimensions[*axis] / tiling.block_size < tiling.partitions)
      return true;
  }
  return false;
}

// Gathers every tiling that resolves to `axis` at the padded rank, so a from-start and a from-end
// spelling of the same axis are both counted.
std::vector<AxisTiling> tilings_resolving_to(const TensorType& tensor, const TensorShape& padded,
                                             std::uint64_t axis) {
  std::vector<AxisTiling> found;
  for (const AxisTiling& tiling : tensor.format.layout.tiling.axes) {
    const auto resolved = tensor_axis::resolve(tiling.axis, padded.rank());
    if (resolved && *resolved == axis)
      found.push_back(tiling);
  }
  return found;
}

// The partitions of all tilings on the axis are multiplied; beyond `u32`, or zero, there is no
// exact extent. The extent is the floored share, raised to the largest block size. For example, 96
// over 2 × 3 partitions gives 16, which a 32-element block lifts to 32. An untiled axis keeps its
// whole extent.
std::optional<std::uint32_t> exact_extent(const TensorType& tensor, const TensorShape& padded,
                                          std::uint64_t axis) {
  const std::vector<AxisTiling> found = tilings_resolving_to(tensor, padded, axis);
  std::uint64_t partitions = 1;
  for (const AxisTiling& tiling : found) {
    partitions *= tiling.partitions;
    if (partitions > U32_MAX)
      return std::nullopt;
  }
  if (partitions == 0)
    return std::nullopt;
  std::uint32_t extent = static_cast<std::uint32_t>(padded.dimensions[axis] / partitions);
  for (const AxisTiling& tiling : found)
    extent = std::max(extent, tiling.block_size);
  return extent;
}

// Only the first tiling on the axis counts. Its whole blocks are spread over the partitions,
// rounding up, then scaled back to elements and capped at `U32_MAX`. For example, 100 elements
// with block 16 and 3 partitions gives 6 blocks, 2 per tile, so 32. A zero block or zero
// partitions yields `U32_MAX`.
std::uint32_t largest_extent(const TensorType& tensor, const TensorShape& padded,
                             std::uint64_t axis) {
  const std::vector<AxisTiling> found = tilings_resolving_to(tensor, padded, axis);
  if (found.empty())
    return padded.dimensions[axis];
  const AxisTiling& first = found.front();
  if (first.block_size == 0 || first.partitions == 0)
    return U32_MAX;
  const std::uint64_t blocks = padded.dimensions[axis] / first.block_size;
  const std::uint64_t per_tile = (blocks + first.partitions - 1) / first.partitions;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(per_tile * first.block_size, U32_MAX));
}

// Saturates at 65535, so oversized grids fail the equality checks below instead of wrapping to a
// small tile count that might match.
std::uint16_t u16_product(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{a} * b, 65535));
}

// The checks run in a fixed order and the first failure decides the error. The implementation has
// to keep the same order to agree on the verdict, not only on validity.
Outcome gemm(const mid_operator::Gemm& op, const operator_dispatch::BlockedGemm& dispatch,
             const std::vector<TensorType>& inputs, const TensorType& output) {
  if (inputs.size() != 2)
    return Error::OperandArity;
  const TensorType& left = inputs[0];
  const TensorType& right = inputs[1];
  const auto* grid = std::get_if<gemm_distribution::ParallelReduction>(&dispatch.distribution);
  const bool normal = dispatch.orientation == GemmOrientation::Normal;
  const bool half = op.multiply == Precision{precision::F16{}};

  // Only output-stationary plans need the left operand and the output on the same tile count; a
  // reduction grid places them differently.
  if (grid == nullptr && tiles(left) != tiles(output))
    return Error::IncompatibleTileGroups;

  if (op.options.transpose_left || op.options.transpose_right)
    return Error::UnsupportedGemmLayout;
  // Normal orientation needs a Left panel, a block-major right operand, and a Left-panel output
  // for F16 products or an Output panel otherwise. Swapped orientation mirrors this with the
  // transposed orders.
  const bool orders_match =
      normal
          ? is_panel(left, PanelOrder::Left) && is_block_major(right, false) &&
                is_panel(output, half ? PanelOrder::Left : PanelOrder::Output)
          : is_block_major(left, true) && is_panel(right, PanelOrder::TransposedLeft) &&
                is_panel(output, half ? PanelOrder::TransposedLeft : PanelOrder::TransposedOutput);
  if (!orders_match)
    return Error::UnsupportedGemmLayout;

  // Each kernel must be a matrix-product kernel in its own mode, with the operator's precisions
  // and the dispatch's block sizes. The weight-load choice is not compared.
  for (const auto& [kernel, mode] : {std::pair{dispatch.initialize, GemmKernelMode::Initialize},
                                     std::pair{dispatch.accumulate, GemmKernelMode::Accumulate}}) {
    const auto* call = std::get_if<tile_kernel_spec::Gemm>(&kernel);
    if (call == nullptr || call->mode != mode || call->multiply != op.multiply ||
        call->accumulate != op.accumulate || call->inner_block != dispatch.inner_block ||
        call->output_columns != dispatch.output_column_block)
      return Error::DispatchMismatch;
  }

  // `gemm_rule` is updated before each group of checks, so an `InvalidBlocking` return leaves it
  // naming the group that rejected the plan.
  gemm_rule = "block sizes and ranks";
  if (dispatch.inner_block == 0 || dispatch.output_column_block == 0 || left.shape.rank() < 2 ||
      output.shape.rank() < 2 || right.shape.rank() < 2)
    return Error::InvalidBlocking;
  gemm_rule = "reduction grid";

  // The result grid is row partitions × result-row partitions by column partitions × result-column
  // partitions. The inner partitions must be at least 2 and no fewer than the result grid's cells.
  // The output's tile count and its tilings along the row and column axes must match the result
  // grid exactly. For example, rows 2 and columns 3 with both result factors 1 need 6 output
  // tiles, tiled 2 by 3.
  if (grid != nullptr) {
    const std::uint16_t result_rows =
        u16_product(grid->row_partitions, grid->result_row_partitions);
    const std::uint16_t result_columns =
        u16_product(grid->column_partitions, grid->result_column_partitions);
    const TensorAxis row_axis =
        normal ? TensorAxis{tensor_axis::FromEnd{2}} : TensorAxis{tensor_axis::FromEnd{1}};
    const TensorAxis column_axis =
        normal ? TensorAxis{tensor_axis::FromEnd{1}} : TensorAxis{tensor_axis::FromEnd{2}};
    // Matches the axis as written, not as resolved, so a from-start tiling of the same axis is not
    // found.
    const auto partitions_of = [&](const TensorAxis& axis) -> std::optional<std::uint16_t> {
      for (const AxisTiling& tiling : output.format.layout.tiling.axes)
        if (tiling.axis == axis)
          return tiling.partitions;
      return std::nullopt;
    };
    if (grid->row_partitions == 0 || grid->column_partitions == 0 || grid->inner_partitions < 2 ||
        grid->result_row_partitions == 0 || grid->result_column_partitions == 0 ||
        u16_product(grid->result_row_partitions, grid->result_column_partitions) >
            grid->inner_partitions ||
        tiles(output) != u16_product(result_rows, result_columns) ||
        partitions_of(row_axis) != std::optional(result_rows) ||
        partitions_of(column_axis) != std::optional(result_columns))
      return Error::InvalidBlocking;
  }

  gemm_rule = "shard geometry";
  // Swapped plans store the operands exchanged, so the physical left is `inputs[1]`. The column
  // axis is then the second from the end instead of the last.
  const TensorType& physical_left = normal ? left : right;
  const TensorType& physical_right = normal ? right : left;
  const std::uint64_t back = normal ? 1 : 2;
  const auto extent = [&](const TensorType& tensor, const TensorShape& padded,
                          std::uint64_t axis) -> std::optional<std::uint32_t> {
    if (grid != nullptr)
      return largest_extent(tensor, padded, axis);
    return exact_extent(tensor, padded, axis);
  };
  const auto left_padded = physical_left.format.layout.padded_shape(physical_left.shape);
  if (!left_padded)
    return Error::InvalidBlocking;
  const auto output_padded = output.format.layout.padded_shape(output.shape);
  if (!output_padded)
    return Error::InvalidBlocking;
  const std::uint64_t output_column_axis = output_padded->rank() - back;
  const auto columns_per_output_shard = extent(output, *output_padded, output_column_axis);
  if (!columns_per_output_shard)
    return Error::InvalidBlocking;
  const auto right_padded = physical_right.format.layout.padded_shape(physical_right.shape);
  if (!right_padded)
    return Error::InvalidBlocking;
  const auto columns_per_right_shard =
      extent(physical_right, *right_padded, right_padded->rank() - back);
  if (!columns_per_right_shard)
    return Error::InvalidBlocking;

  // A grid plan is one with any replicated operand, or a right operand split over its
  // second-to-last axis. Such plans must leave no operand shard empty.
  gemm_rule = "nonempty grid-plan shards";
  bool grid_plan =
      left.format.layout.tiling.replicas > 1 || right.format.layout.tiling.replicas > 1;
  for (const AxisTiling& tiling : right.format.layout.tiling.axes)
    grid_plan =
        grid_plan || (tiling.axis == TensorAxis{tensor_axis::FromEnd{2}} && tiling.partitions > 1);
  if (grid_plan && (has_empty_shards(left.format.layout, left.shape) ||
                    has_empty_shards(right.format.layout, right.shape) ||
                    has_empty_shards(output.format.layout, output.shape)))
    return Error::InvalidBlocking;

  // Grid plans align to 16 columns, others to the column block. For example, a 64-column block
  // with 192 padded output columns split 2 ways gives 96 per shard, and 96 % 64 ≠ 0 rejects it.
  // Zero blocks were already returned above, so the modulo never divides by zero.
  gemm_rule = "inner and column alignment";
  const std::uint32_t alignment = grid != nullptr ? 16 : dispatch.output_column_block;
  const std::uint64_t inner_axis = left_padded->rank() - back;
  if (left_padded->dimensions[inner_axis] % dispatch.inner_block != 0 ||
      output_padded->dimensions[output_column_axis] % alignment != 0 ||
      *columns_per_output_shard % alignment != 0 ||
      (grid != nullptr && *columns_per_output_shard > dispatch.output_column_block) ||
      *columns_per_right_shard < dispatch.output_column_block)
    return Error::InvalidBlocking;
  return std::nullopt;
}

// A tile-local input must also hold, on the tile of every output piece with elements, a piece
// of that very box: asked of the shards tile lowering itself cuts.
bool tile_local_pieces_found(const TensorType& input, const TensorType& output) {
  const auto input_pieces = low::shard_extents(input);
  const auto output_pieces = low::shard_extents(output);
  if (!input_pieces || !output_pieces)
    return input_pieces.has_value() == output_pieces.has_value();
  for (const low::ShardPiece& piece : *output_pieces) {
    const bool empty = std::ranges::any_of(piece.extents, [](const low::ShardExtent& extent) {
      return extent.start == extent.physical_end;
    });
    if (!empty && std::ranges::find(*input_pieces, piece) == input_pieces->end())
      return false;
  }
  return true;
}

// The stored widths of the pieces tile lowering cuts that hold elements; none when the layout
// does not fit the shape.
std::vector<std::vector<std::uint32_t>> stored_piece_widths(const TensorType& tensor) {
  std::vector<std::vector<std::uint32_t>> stored;
  const auto pieces = low::shard_extents(tensor);
  if (!pieces)
    return stored;
  for (const low::ShardPiece& piece : *pieces) {
    std::vector<std::uint32_t> widths;
    for (const low::ShardExtent& extent : piece.extents)
      widths.push_back(extent.physical_end - extent.start);
    if (std::ranges::find(widths, 0u) == widths.end())
      stored.push_back(std::move(widths));
  }
  return stored;
}

// The multiples a stored piece's rows and columns must be in the tensor's order, read off the
// orders' panels and blocks; none for blocks of zero.
std::optional<std::pair<std::uint32_t, std::uint32_t>> piece_multiples(const TensorType& tensor) {
  const std::uint32_t micro =
      32 / static_cast<std::uint32_t>(precision::bytes(tensor.format.precision));
  const ElementOrder& order = tensor.format.layout.order;
  if (const auto* panel = std::get_if<element_order::Panel>(&order)) {
    switch (panel->order) {
    case PanelOrder::Left:
      return std::pair{1u, micro};
    case PanelOrder::Output:
      return std::pair{1u, 16u};
    case PanelOrder::TransposedLeft:
      return std::pair{micro, 1u};
    case PanelOrder::TransposedOutput:
      return std::pair{16u, 1u};
    case PanelOrder::TransposedRight:
      return std::pair{16u, micro};
    }
  }
  const auto* block = std::get_if<element_order::BlockMajor>(&order);
  if (block == nullptr)
    return std::pair{1u, 1u};
  if (const auto* matrix = std::get_if<block_major_order::Matrix>(&block->order)) {
    if (matrix->row_block == 0 || matrix->column_block == 0)
      return std::nullopt;
    return std::pair{matrix->row_block, matrix->column_block};
  }
  const auto& transposed = std::get<block_major_order::TransposedMatrix>(block->order);
  if (transposed.row_block == 0 || transposed.column_block == 0)
    return std::nullopt;
  return std::pair{transposed.column_block, transposed.row_block};
}

// Every piece that holds elements is whole panels or blocks of its order on the matrix axes,
// and a matrix order has matrix axes to store it on.
bool order_pieces_stored(const TensorType& tensor) {
  if (std::holds_alternative<element_order::RowMajor>(tensor.format.layout.order))
    return true;
  const auto multiples = piece_multiples(tensor);
  for (const std::vector<std::uint32_t>& widths : stored_piece_widths(tensor)) {
    const std::size_t rank = widths.size();
    if (rank < 2 || !multiples || widths[rank - 2] % multiples->first != 0 ||
        widths[rank - 1] % multiples->second != 0)
      return false;
  }
  return true;
}

// Storage's verdict: it indexes the first element of every piece that holds any.
bool storage_indexes_every_piece(const TensorType& tensor) {
  for (const std::vector<std::uint32_t>& widths : stored_piece_widths(tensor)) {
    const low::LowShard shard{.id = low::LowShardId{0},
                              .tile = 0,
                              .tensor_type = tensor,
                              .extents = {},
                              .definition = {}};
    const std::vector<std::uint32_t> first(widths.size(), 0);
    if (!storage::physical_index(shard, widths, first))
      return false;
  }
  return true;
}

// Every input must share the output's tile count. Tile-local pointwise plans with a nonempty
// output must also find each output piece among the input's pieces.
Outcome same_tiles(const OperatorPlan& plan, const std::vector<TensorType>& inputs,
                   const TensorType& output) {
  const auto* pointwise = std::get_if<operator_dispatch::Pointwise>(&plan.dispatch);
  const bool tile_local = pointwise != nullptr &&
                          pointwise->input_mapping == PointwiseInputMapping::TileLocal &&
                          output.shape.elements() != 0;
  for (const TensorType& input : inputs) {
    if (tiles(input) != tiles(output))
      return Error::IncompatibleTileGroups;
    if (tile_local && !tile_local_pieces_found(input, output))
      return Error::IncompatibleTileGroups;
  }
  return std::nullopt;
}

// Declared ahead because `validate` calls it before its definition.
Outcome validate_pairing(const OperatorPlan& plan, const std::vector<TensorType>& inputs,
                         const TensorType& output);

// Pairing runs first, so a pairing error wins over an `InvalidBlocking` verdict from storage.
Outcome validate(const OperatorPlan& plan, const std::vector<TensorType>& inputs,
                 const TensorType& output) {
  if (const Outcome paired = validate_pairing(plan, inputs, output))
    return paired;
  if (!order_pieces_stored(output) || !std::ranges::all_of(inputs, order_pieces_stored))
    return Error::InvalidBlocking;
  return std::nullopt;
}

Outcome validate_pairing(const OperatorPlan& plan, const std::vector<TensorType>& inputs,
                         const TensorType& output) {
  // Only the count of input requirements is compared. Non-pointwise plans reject empty output
  // shards before their dispatch is looked at.
  if (plan.requirements.inputs.size() != inputs.size())
    return Error::OperandArity;
  const bool pointwise = std::holds_alternative<operator_dispatch::Pointwise>(plan.dispatch);
  if (!pointwise && has_empty_shards(output.format.layout, output.shape))
    return Error::EmptyOutputShard;

  // A kernel exists only for pointwise dispatches; null marks every other dispatch.
  const TileKernelSpec* kernel =
      pointwise ? &std::get<operator_dispatch::Pointwise>(plan.dispatch).kernel : nullptr;
  const MidOperator& op = plan.operator_;

  if (const auto* product = std::get_if<mid_operator::Gemm>(&op)) {
    if (const auto* blocked = std::get_if<operator_dispatch::BlockedGemm>(&plan.dispatch))
      return gemm(*product, *blocked, inputs, output);
    return Error::DispatchMismatch;
  }
  if (std::holds_alternative<mid_operator::Gelu>(op)) {
    if (kernel != nullptr && std::holds_alternative<tile_kernel_spec::Gelu>(*kernel))
      return same_tiles(plan, inputs, output);
    return Error::DispatchMismatch;
  }
  if (std::holds_alternative<mid_operator::Add>(op)) {
    if (kernel != nullptr && std::holds_alternative<tile_kernel_spec::Add>(*kernel))
      return same_tiles(plan, inputs, output);
    return Error::DispatchMismatch;
  }
  // A head split checks its dispatch before its arity, and needs rank-3 operands of one precision.
  if (std::holds_alternative<mid_operator::SplitHeads>(op)) {
    if (!std::holds_alternative<operator_dispatch::SplitHeads>(plan.dispatch))
      return Error::DispatchMismatch;
    if (inputs.size() != 1)
      return Error::OperandArity;
    if (inputs[0].shape.rank() != 3 || output.shape.rank() != 3 ||
        inputs[0].format.precision != output.format.precision)
      return Error::InvalidBlocking;
    return std::nullopt;
  }
  // The other four operators have all returned above, so `std::get` finds flash attention here.
  const auto& attention = std::get<mid_operator::FlashAttention>(op);
  if (kernel != nullptr) {
    const auto* fused = std::get_if<tile_kernel_spec::FlashAttention>(kernel);
    if (fused == nullptr)
      return Error::DispatchMismatch;
    if (!(fused->options == attention.options) || fused->accumulate != attention.accumulate)
      return Error::DispatchMismatch;
    return same_tiles(plan, inputs, output);
  }
  // Blocked attention needs three operands, no causal mask and F32 accumulation. It needs 64-row
  // key blocks, nonzero query blocks and padded sizes, and the Left, TransposedRight and
  // block-major orders for query, key and value with a row-major output. Query must share the
  // output's tile count, key must share the value's, and both kernels must be matrix products.
  const auto* blocked = std::get_if<operator_dispatch::BlockedAttention>(&plan.dispatch);
  if (blocked == nullptr)
    return Error::DispatchMismatch;
  if (inputs.size() != 3)
    return Error::OperandArity;
  const TensorType& query = inputs[0];
  const TensorType& key = inputs[1];
  const TensorType& value = inputs[2];
  if (attention.options.causal || attention.accumulate != AccumulationPrecision::F32 ||
      blocked->query_block_rows == 0 || blocked->key_block_rows != 64 ||
      blocked->padded_query_dimension == 0 || blocked->padded_value_dimension == 0 ||
      !is_panel(query, PanelOrder::Left) || !is_panel(key, PanelOrder::TransposedRight) ||
      !is_block_major(value, false) ||
      !std::holds_alternative<element_order::RowMajor>(output.format.layout.order) ||
      tiles(query) != tiles(output) || tiles(key) != tiles(value) ||
      !std::holds_alternative<tile_kernel_spec::Gemm>(blocked->query_key) ||
      !std::holds_alternative<tile_kernel_spec::Gemm>(blocked->probability_value))
    return Error::InvalidBlocking;
  return std::nullopt;
}

// An input may alias the output only if it has the output's shape and its requirement has the
// output's format. An empty may-alias list therefore supports nothing. An out-of-range index is
// never compatible.
bool supports(const OperatorCandidate& candidate, const std::vector<TensorType>& inputs,
              const TensorShape& output) {
  if (candidate.inputs.size() != inputs.size())
    return false;
  if (!valid_requirement(candidate.output, output))
    return false;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (!valid_requirement(candidate.inputs[i], inputs[i].shape))
      return false;
  const auto compatible = [&](std::uint64_t index) {
    return index < candidate.inputs.size() && index < inputs.size() &&
           inputs[index].shape == output &&
           candidate.inputs[index].format == candidate.output.format;
  };
  if (const auto* may = std::get_if<output_aliasing::MayAliasInputs>(&candidate.output_aliasing)) {
    if (std::none_of(may->inputs.begin(), may->inputs.end(), compatible))
      return false;
  }
  if (const auto* must = std::get_if<output_aliasing::MustAliasInput>(&candidate.output_aliasing)) {
    if (!compatible(must->input))
      return false;
  }
  // Each distinctness relation needs two or more operands, each input index in range, and no
  // operand listed twice.
  for (const MemoryRelation& relation : candidate.memory_relations) {
    const auto& operands = std::get<memory_relation::DistinctElements>(relation).operands;
    if (operands.size() < 2)
      return false;
    for (std::size_t i = 0; i < operands.size(); ++i) {
      if (const auto* input = std::get_if<memory_operand::Input>(&operands[i]))
        if (input->index >= inputs.size())
          return false;
      for (std::size_t j = 0; j < i; ++j)
        if (operands[j] == operands[i])
          return false;
    }
  }
  // The candidate is judged by validating a trial plan, with the inputs recast into the formats
  // the candidate requires.
  OperatorPlan trial{
      candidate.operator_,
      candidate.dispatch,
      {candidate.inputs, candidate.output, candidate.output_aliasing, candidate.memory_relations},
      {},
      std::nullopt,
      std::vector<std::optional<DeferredInputPlan>>(candidate.inputs.size())};
  std::vector<TensorType> planned;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    planned.push_back({inputs[i].shape, candidate.inputs[i].format});
  return !validate(trial, planned, TensorType{output, candidate.output.format}).has_value();
}

} // namespace reference

// ---- Random plans ---------------------------------------------------------------------------

template <typename T> const T& pick(CaseRng& rng, const std::vector<T>& choices) {
  // The index must come from a half-open range. Repeated entries weight the draw: `small` gives 1
  // and 2 twice as often as 3 or 4.
  return choices[rng.range<std::size_t>(0, choices.size())];
}

// True with chance 1/n.
bool one_in(CaseRng& rng, std::uint32_t n) {
  return rng.range<std::uint32_t>(0, n) == 0;
}

Precision random_precision(CaseRng& rng) {
  return pick(rng, std::vector<Precision>{precision::F16{}, precision::F32{}, precision::F8E4M3{0},
                                          precision::F8E4M3{-3}});
}

AccumulationPrecision random_accumulation(CaseRng& rng) {
  return rng.fair_bool() ? AccumulationPrecision::F32 : AccumulationPrecision::F16;
}

std::uint16_t small(CaseRng& rng) {
  return pick(rng, std::vector<std::uint16_t>{1, 1, 2, 2, 3, 4});
}

// Cases 0 to 2 give row-major and the two block-major forms. The default draws one of the five
// panel orders.
ElementOrder random_order(CaseRng& rng) {
  switch (rng.range(0, 4)) {
  case 0:
    return element_order::RowMajor{};
  case 1:
    return element_order::BlockMajor{block_major_order::Matrix{64, 16}};
  case 2:
    return element_order::BlockMajor{block_major_order::TransposedMatrix{32, 16}};
  default:
    return element_order::Panel{static_cast<PanelOrder>(rng.range(0, 5))};
  }
}

// A layout from the named constructors, sometimes disturbed the way a broken plan would be.
Layout random_layout(CaseRng& rng) {
  const std::uint16_t inner = pick(rng, std::vector<std::uint16_t>{16, 32, 64});
  const std::uint32_t column_block = pick(rng, std::vector<std::uint32_t>{16, 32, 48, 64, 128});
  const std::uint16_t a = small(rng);
  const std::uint16_t b = small(rng);
  const std::uint16_t c = small(rng);
  const std::uint16_t count = static_cast<std::uint16_t>(a * b);
  const GridOrder order = rng.fair_bool() ? GridOrder::ColumnsFast : GridOrder::RowsFast;
  const MemoryClass memory =
      rng.fair_bool() ? MemoryClass::Tavix21Standard : MemoryClass::Tavix21Interleaved;
  Layout layout;
  switch (rng.range(0, 24)) {
  case 0:
    layout = Layout::row_sharded(a);
    break;
  case 1:
    layout = Layout::head_sharded(a);
    break;
  case 2:
    layout = Layout::row_major(TensorTiling::replicated(a));
    break;
  case 3:
    layout = Layout::logical_linear(a, pick(rng, std::vector<std::uint32_t>{1, 8, 16}));
    break;
  case 4:
    layout = Layout::panel_left(inner, a);
    break;
  case 5:
    layout = Layout::panel_output(a);
    break;
  case 6:
    layout = Layout::panel_left_result(a);
    break;
  case 7:
    layout = Layout::panel_output_replicated_grid(count, a, b);
    break;
  case 8:
    layout = Layout::panel_left_grid(inner, count, a, b, order);
    break;
  case 9:
    layout =
        Layout::panel_left_parallel_grid(inner, static_cast<std::uint16_t>(count * c), a, b, c);
    break;
  case 10:
    layout = Layout::panel_transposed_left_parallel_grid(
        inner, static_cast<std::uint16_t>(count * c), a, b, c);
    break;
  case 11:
    layout = Layout::panel_output_grid(column_block, count, a, b, order);
    break;
  case 12:
    layout = Layout::panel_left_result_grid(column_block, count, a, b, order);
    break;
  case 13:
    layout = Layout::panel_transposed_output_grid(column_block, count, a, b, order);
    break;
  case 14:
    layout = Layout::panel_transposed_left_result_grid(column_block, count, a, b, order);
    break;
  case 15:
    layout = Layout::block_major_matrix(inner, a);
    break;
  case 16:
    layout = Layout::block_major_matrix_grid(inner, column_block, count, a, b, order);
    break;
  case 17:
    layout = Layout::block_major_matrix_storage(inner, column_block, a, b, c, memory);
    break;
  case 18:
    layout = Layout::transposed_block_major_matrix_storage(inner, column_block, a, b, c, memory);
    break;
  case 19:
    layout = Layout::attention_query(a, b);
    break;
  case 20:
    layout = Layout::attention_output(a, b);
    break;
  case 21:
    layout = Layout::attention_key(a, b);
    break;
  case 22:
    layout = Layout::attention_block_major_key_value(a, b);
    break;
  default:
    layout = Layout::row_major(TensorTiling::sharded(tensor_axis::FromEnd{1}, a));
    break;
  }
  // Disturbances strike now and then: a new order, a new tile count, or one axis tiling
  // retargeted, given 0 to 2 partitions, or given block sizes 0, 1, 16 or 96 with a matching
  // padding multiple.
  if (one_in(rng, 8))
    layout.order = random_order(rng);
  if (one_in(rng, 10))
    layout.tiling.tile_count = small(rng);
  if (one_in(rng, 10) && !layout.tiling.axes.empty()) {
    AxisTiling& tiling = layout.tiling.axes[rng.range<std::size_t>(0, layout.tiling.axes.size())];
    switch (rng.range(0, 4)) {
    case 0:
      tiling.axis = tensor_axis::FromStart{0};
      break;
    case 1:
      tiling.axis = tensor_axis::FromStart{1};
      break;
    case 2:
      tiling.partitions = static_cast<std::uint16_t>(rng.range(0, 3));
      break;
    default:
      tiling.block_size = pick(rng, std::vector<std::uint32_t>{0, 1, 16, 96});
      tiling.padding_multiple = tiling.block_size;
      break;
    }
  }
  return layout;
}

// Ranks run from 0 to 4, mostly 2 or 3. Leading axes get 1 to 4 elements, and the last two get
// extents that include 0 and 100 so that empty shards and padding are reached.
TensorShape random_shape(CaseRng& rng) {
  const std::vector<std::uint32_t> extents{0, 1, 3, 16, 32, 48, 64, 96, 100, 128, 192, 256};
  TensorShape shape;
  const std::size_t rank = pick(rng, std::vector<std::size_t>{0, 1, 2, 2, 2, 2, 3, 3, 3, 4});
  for (std::size_t axis = 0; axis < rank; ++axis)
    shape.dimensions.push_back(axis + 2 < rank ? small(rng) : pick(rng, extents));
  return shape;
}

TensorType random_tensor(CaseRng& rng) {
  return TensorType::create(random_shape(rng), random_precision(rng), random_layout(rng));
}

// Builds a kernel that agrees with the operator, so only the deliberate disturbances make it
// mismatch.
tile_kernel_spec::Gemm gemm_kernel(const mid_operator::Gemm& op, GemmKernelMode mode,
                                   std::uint32_t inner_block, std::uint32_t columns) {
  return {op.multiply, op.accumulate, mode, GemmWeightLoad::Standard, inner_block, columns};
}

TileKernelSpec random_kernel(CaseRng& rng) {
  switch (rng.range(0, 5)) {
  case 0:
    return tile_kernel_spec::Gelu{};
  case 1:
    return tile_kernel_spec::Add{};
  case 2:
    return tile_kernel_spec::ReductionSum{2};
  case 3:
    return tile_kernel_spec::FlashAttention{{}, random_accumulation(rng)};
  default:
    return tile_kernel_spec::Gemm{random_precision(rng),
                                  random_accumulation(rng),
                                  GemmKernelMode::Initialize,
                                  GemmWeightLoad::Standard,
                                  64,
                                  64};
  }
}

// A matrix-product dispatch that mostly agrees with its operator, so that the later checks run.
operator_dispatch::BlockedGemm random_gemm_dispatch(CaseRng& rng, const mid_operator::Gemm& op) {
  const std::uint32_t inner_block = pick(rng, std::vector<std::uint32_t>{16, 32, 64, 64, 0});
  const std::uint32_t columns = pick(rng, std::vector<std::uint32_t>{16, 32, 64, 64, 128, 0});
  operator_dispatch::BlockedGemm dispatch{
      gemm_kernel(op, GemmKernelMode::Initialize, inner_block, columns),
      gemm_kernel(op, GemmKernelMode::Accumulate, inner_block, columns),
      inner_block,
      columns,
      rng.fair_bool() ? GemmOrientation::Normal : GemmOrientation::Swapped,
      gemm_distribution::OutputStationary{}};
  if (rng.fair_bool()) {
    dispatch.distribution = gemm_distribution::ParallelReduction{
        small(rng),
        small(rng),
        static_cast<std::uint16_t>(rng.range(1, 6)),
        small(rng),
        small(rng),
        rng.fair_bool() ? ReductionStaging::Complete : ReductionStaging::Streamed};
  }
  if (one_in(rng, 12)) {
    auto& kernel = std::get<tile_kernel_spec::Gemm>(rng.fair_bool() ? dispatch.initialize
                                                                    : dispatch.accumulate);
    switch (rng.range(0, 5)) {
    case 0:
      kernel.mode = kernel.mode == GemmKernelMode::Initialize ? GemmKernelMode::Accumulate
                                                              : GemmKernelMode::Initialize;
      break;
    case 1:
      kernel.multiply = precision::F8E4M3{1};
      break;
    case 2:
      kernel.inner_block += 16;
      break;
    case 3:
      kernel.output_columns += 16;
      break;
    default:
      kernel.weights = GemmWeightLoad::Interleaved; // not compared
      break;
    }
  }
  if (one_in(rng, 30))
    dispatch.initialize = random_kernel(rng);
  return dispatch;
}

// Operands shaped like a matrix product: left [M, K], right [K, N], output [M, N], under the
// orientation's element orders, with layouts drawn for it.
void gemm_operands(CaseRng& rng, const mid_operator::Gemm& op,
                   const operator_dispatch::BlockedGemm& dispatch, std::vector<TensorType>& inputs,
                   TensorType& output) {
  const std::vector<std::uint32_t> extents{16, 32, 48, 64, 96, 128, 192, 256};
  const std::uint32_t m = pick(rng, extents);
  const std::uint32_t k = pick(rng, extents);
  const std::uint32_t n = pick(rng, extents);
  const bool normal = dispatch.orientation == GemmOrientation::Normal;
  const bool half = op.multiply == Precision{precision::F16{}};
  const std::uint16_t inner = pick(rng, std::vector<std::uint16_t>{16, 32, 64});
  const std::uint32_t column_block = pick(rng, std::vector<std::uint32_t>{16, 32, 64, 128});
  const GridOrder order = rng.fair_bool() ? GridOrder::ColumnsFast : GridOrder::RowsFast;
  const std::uint16_t rows = small(rng);
  const std::uint16_t columns = small(rng);
  const std::uint16_t inners = small(rng);
  const auto product = [](auto... factors) { return static_cast<std::uint16_t>((factors * ...)); };

  Layout left;
  Layout right;
  Layout out;
  if (const auto* grid =
          std::get_if<gemm_distribution::ParallelReduction>(&dispatch.distribution)) {
    const std::uint16_t result_rows = product(grid->row_partitions, grid->result_row_partitions);
    const std::uint16_t result_columns =
        product(grid->column_partitions, grid->result_column_partitions);
    const std::uint16_t grid_tiles =
        product(grid->row_partitions, grid->column_partitions, grid->inner_partitions);
    if (normal) {
      left = Layout::panel_left_parallel_grid(inner, grid_tiles, grid->row_partitions,
                                              grid->column_partitions, grid->inner_partitions);
      right = Layout::block_major_matrix_storage(inner, column_block, grid->column_partitions,
                                                 grid->inner_partitions, grid->row_partitions,
                                                 MemoryClass::Tavix21Standard);
      out = half
                ? Layout::panel_left_result_grid(column_block, product(result_rows, result_columns),
                                                 result_rows, result_columns, order)
                : Layout::panel_output_grid(column_block, product(result_rows, result_columns),
                                            result_rows, result_columns, order);
    } else {
      left = Layout::transposed_block_major_matrix_storage(
          inner, column_block, grid->column_partitions, grid->inner_partitions,
          grid->row_partitions, MemoryClass::Tavix21Standard);
      right = Layout::panel_transposed_left_parallel_grid(
          inner, grid_tiles, grid->row_partitions, grid->column_partitions, grid->inner_partitions);
      out = half ? Layout::panel_transposed_left_result_grid(column_block,
                                                             product(result_rows, result_columns),
                                                             result_rows, result_columns, order)
                 : Layout::panel_transposed_output_grid(column_block,
                                                        product(result_rows, result_columns),
                                                        result_rows, result_columns, order);
    }
  } else if (normal) {
    if (rng.fair_bool()) {
      left = Layout::panel_left(inner, rows);
      right = Layout::block_major_matrix(inner, rows);
      out = half ? Layout::panel_left_result(rows) : Layout::panel_output(rows);
    } else {
      const std::uint16_t grid_tiles = product(rows, columns);
      left = Layout::panel_left_grid(inner, grid_tiles, rows, columns, order);
      right =
          Layout::block_major_matrix_grid(inner, column_block, grid_tiles, rows, columns, order);
      out = half ? Layout::panel_left_result_grid(column_block, grid_tiles, rows, columns, order)
                 : Layout::panel_output_grid(column_block, grid_tiles, rows, columns, order);
    }
  } else {
    // The swapped output-stationary output grid takes columns before rows, because its operands
    // are stored transposed.
    const std::uint16_t grid_tiles = product(rows, columns);
    left = Layout::transposed_block_major_matrix_storage(inner, column_block, columns, inners, 1,
                                                         MemoryClass::Tavix21Standard);
    right = Layout::panel_transposed_left_parallel_grid(inner, grid_tiles, rows, columns, 1);
    out =
        half ? Layout::panel_transposed_left_result_grid(column_block, grid_tiles, columns, rows,
                                                         order)
             : Layout::panel_transposed_output_grid(column_block, grid_tiles, columns, rows, order);
  }
  // Under `Swapped` the operands are stored transposed: [N, K] weights, [K, M] activations.
  const TensorShape left_shape = normal ? TensorShape{m, k} : TensorShape{n, k};
  const TensorShape right_shape = normal ? TensorShape{k, n} : TensorShape{k, m};
  const TensorShape output_shape = normal ? TensorShape{m, n} : TensorShape{n, m};
  inputs = {TensorType::create(left_shape, op.multiply, left),
            TensorType::create(right_shape, op.multiply, right)};
  // Outputs are always F32, so F16 products reach the panel-Left output rule only through their
  // layout.
  output = TensorType::create(output_shape, precision::F32{}, out);
  // Disturb one operand now and then.
  if (one_in(rng, 4)) {
    // A third of the time the output is the operand disturbed; otherwise one of the two inputs is.
    TensorType& victim = rng.range(0, 3) == 0 ? output : inputs[rng.range<std::size_t>(0, 2)];
    if (rng.fair_bool())
      victim.format.layout = random_layout(rng);
    else
      victim.shape = random_shape(rng);
  }
}

struct RandomPlan {
  OperatorPlan plan;
  std::vector<TensorType> inputs;
  TensorType output;
};

// Every requirement is the same one-tile F16 requirement. The reference compares only their count
// against the inputs.
OperatorPlan single_tile_plan_of(MidOperator op, OperatorDispatch dispatch,
                                 std::size_t requirements) {
  const OperandRequirement requirement =
      OperandRequirement::create({precision::F16{}, Layout::row_sharded(1)}, 8);
  return OperatorPlan{
      std::move(op),
      std::move(dispatch),
      {std::vector(requirements, requirement), requirement, output_aliasing::Fresh{}, {}},
      {},
      std::nullopt,
      std::vector<std::optional<DeferredInputPlan>>(requirements)};
}

// Products take three of the eight draws. Gelu, add, head split, fused attention and blocked
// attention take one each.
RandomPlan random_plan(CaseRng& rng) {
  MidOperator op;
  OperatorDispatch dispatch;
  std::vector<TensorType> inputs;
  TensorType output = random_tensor(rng);
  std::size_t arity = 1;
  switch (rng.range(0, 8)) {
  case 0:
  case 1:
  case 2: {
    mid_operator::Gemm gemm{
        {one_in(rng, 15), one_in(rng, 15)}, random_precision(rng), random_accumulation(rng)};
    const operator_dispatch::BlockedGemm blocked = random_gemm_dispatch(rng, gemm);
    gemm_operands(rng, gemm, blocked, inputs, output);
    op = gemm;
    dispatch = blocked;
    arity = 2;
    break;
  }
  case 3:
    op = mid_operator::Gelu{};
    dispatch =
        operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal};
    break;
  case 4:
    op = mid_operator::Add{};
    dispatch = operator_dispatch::Pointwise{tile_kernel_spec::Add{},
                                            PointwiseInputMapping::BroadcastToOutput};
    arity = 2;
    break;
  case 5:
    op = mid_operator::SplitHeads{{2}};
    dispatch = operator_dispatch::SplitHeads{};
    break;
  // The kernel's options or accumulation are disturbed now and then, so the fused kernel sometimes
  // disagrees with the operator.
  case 6: {
    const mid_operator::FlashAttention attention{
        {one_in(rng, 4), rng.fair_bool()
                             ? graph::AttentionScale{graph::attention_scale::value(0.125f)}
                             : graph::AttentionScale{}},
        random_accumulation(rng)};
    op = attention;
    tile_kernel_spec::FlashAttention kernel{attention.options, attention.accumulate};
    if (one_in(rng, 4))
      kernel.options.scale = graph::attention_scale::value(-0.0f);
    if (one_in(rng, 4))
      kernel.accumulate = random_accumulation(rng);
    dispatch = operator_dispatch::Pointwise{kernel, PointwiseInputMapping::TileLocal};
    arity = 3;
    break;
  }
  // Query and output are [heads, 64, 64], key and value [heads, 128, 64]. The drawn block sizes
  // include 0 and 32 so that the blocking rule fails now and then.
  default: {
    op = mid_operator::FlashAttention{{one_in(rng, 5), {}},
                                      one_in(rng, 5) ? AccumulationPrecision::F16
                                                     : AccumulationPrecision::F32};
    const std::uint16_t heads = small(rng);
    const std::uint16_t parts = small(rng);
    dispatch = operator_dispatch::BlockedAttention{
        one_in(rng, 10) ? random_kernel(rng)
                        : TileKernelSpec{tile_kernel_spec::Gemm{
                              precision::F16{}, AccumulationPrecision::F32,
                              GemmKernelMode::Initialize, GemmWeightLoad::Standard, 64, 64}},
        one_in(rng, 10) ? random_kernel(rng)
                        : TileKernelSpec{tile_kernel_spec::Gemm{
                              precision::F16{}, AccumulationPrecision::F32,
                              GemmKernelMode::Initialize, GemmWeightLoad::Standard, 64, 64}},
        pick(rng, std::vector<std::uint32_t>{0, 16, 64}),
        pick(rng, std::vector<std::uint32_t>{32, 64, 64, 64}),
        pick(rng, std::vector<std::uint32_t>{0, 64, 64}),
        pick(rng, std::vector<std::uint32_t>{0, 64, 64})};
    inputs = {
        TensorType::create({heads, 64, 64}, precision::F16{},
                           Layout::attention_query(heads, parts)),
        TensorType::create({heads, 128, 64}, precision::F16{}, Layout::attention_key(heads, parts)),
        TensorType::create({heads, 128, 64}, precision::F16{},
                           Layout::attention_block_major_key_value(heads, parts))};
    output = TensorType::create({heads, 64, 64}, precision::F16{},
                                Layout::attention_output(heads, parts));
    if (one_in(rng, 3)) {
      TensorType& victim = rng.range(0, 4) == 0 ? output : inputs[rng.range<std::size_t>(0, 3)];
      victim.format.layout = random_layout(rng);
    }
    arity = 3;
    break;
  }
  }
  if (inputs.empty()) {
    // Pointwise and split operands: the output's format most of the time, so they often pass.
    for (std::size_t i = 0; i < arity; ++i)
      inputs.push_back(one_in(rng, 3) ? random_tensor(rng) : output);
  }
  // Now and then a dispatch of another operator, or a requirement count that disagrees.
  if (one_in(rng, 15)) {
    switch (rng.range(0, 4)) {
    case 0:
      dispatch = operator_dispatch::SplitHeads{};
      break;
    case 1:
      dispatch = operator_dispatch::Pointwise{random_kernel(rng), PointwiseInputMapping::TileLocal};
      break;
    case 2:
      dispatch =
          default_dispatch(mid_operator::Gemm{{}, precision::F16{}, AccumulationPrecision::F32});
      break;
    default:
      dispatch = operator_dispatch::BlockedAttention{
          tile_kernel_spec::Gelu{}, tile_kernel_spec::Gelu{}, 64, 64, 64, 64};
      break;
    }
  }
  // Drops or adds one input now and then, so arity errors are reached.
  if (one_in(rng, 15)) {
    if (!inputs.empty() && rng.fair_bool())
      inputs.pop_back();
    else
      inputs.push_back(random_tensor(rng));
  }
  // The requirement count usually matches the inputs; one in twenty it is drawn from 0 to 3.
  std::size_t requirements = inputs.size();
  if (one_in(rng, 20))
    requirements = rng.range<std::size_t>(0, 4);
  return {single_tile_plan_of(std::move(op), std::move(dispatch), requirements), std::move(inputs),
          std::move(output)};
}

// Both overloads name outcomes the same way, so the reference's optional and the plan's `expected`
// can be compared by name.
std::string outcome_name(const Outcome& outcome) {
  return outcome ? render(*outcome) : "valid";
}

std::string outcome_name(const std::expected<void, OperatorPlanError>& result) {
  return result ? "valid" : render(result.error());
}

std::string describe(const RandomPlan& random) {
  return fmt::format("operator {}\ndispatch {}\nrequirements {}\ninputs {}\noutput {}",
                     render(random.plan.operator_), render(random.plan.dispatch),
                     random.plan.requirements.inputs.size(), render(random.inputs),
                     render(random.output));
}

// A fixed seed makes every run draw the same plans. Only the first five disagreements are reported
// in full, but all of them are counted.
TEST(PlanContractAgainstReference, AgreesWithTheRulesWrittenOutOnRandomPlans) {
  CaseRng rng(0x706C616E);
  // How often each operator ends in each outcome, so that a generator too narrow to reach the
  // deep checks is noticed.
  std::map<std::string, int> outcomes;
  int disagreements = 0;
  for (int iteration = 0; iteration < 150000; ++iteration) {
    const RandomPlan random = random_plan(rng);
    const Outcome expected = reference::validate(random.plan, random.inputs, random.output);
    const auto actual = random.plan.validate(random.inputs, random.output);
    // Indexed by the variant's index, so the names must follow the order of `MidOperator`'s
    // alternatives.
    const char* const names[] = {"Gemm", "Gelu", "Add", "SplitHeads", "FlashAttention"};
    const std::string operator_name = names[random.plan.operator_.index()];
    ++outcomes[operator_name + " " + outcome_name(expected)];
    // `gemm_rule` is read right after this plan's reference run, so it names the group that gave
    // this verdict.
    if (operator_name == "Gemm" && expected == Error::InvalidBlocking)
      ++outcomes[std::string("Gemm InvalidBlocking: ") + reference::gemm_rule];
    if (outcome_name(actual) == outcome_name(expected))
      continue;
    if (++disagreements <= 5)
      ADD_FAILURE() << "iteration " << iteration << ": expected " << outcome_name(expected)
                    << ", validate gave " << outcome_name(actual) << "\n"
                    << describe(random);
  }
  EXPECT_EQ(disagreements, 0);
  // Each listed outcome must be reached more than 20 times, or the generator is too narrow to test
  // that rule.
  for (const char* reached : {"Gemm valid",
                              "Gemm InvalidBlocking: block sizes and ranks",
                              "Gemm InvalidBlocking: reduction grid",
                              "Gemm InvalidBlocking: shard geometry",
                              "Gemm InvalidBlocking: nonempty grid-plan shards",
                              "Gemm InvalidBlocking: inner and column alignment",
                              "Gemm UnsupportedGemmLayout",
                              "Gemm DispatchMismatch",
                              "Gemm IncompatibleTileGroups",
                              "Gemm EmptyOutputShard",
                              "Gemm OperandArity",
                              "Gelu valid",
                              "Gelu InvalidBlocking",
                              "Add IncompatibleTileGroups",
                              "SplitHeads InvalidBlocking",
                              "SplitHeads valid",
                              "FlashAttention valid",
                              "FlashAttention InvalidBlocking",
                              "FlashAttention DispatchMismatch",
                              "FlashAttention IncompatibleTileGroups",
                              "FlashAttention OperandArity"})
    EXPECT_GT(outcomes[reached], 20) << reached << "\n" << render(outcomes);
}

// Valid matrix products of both orientations and distributions, so the deepest checks are
// compared on plans that reach them.
TEST(PlanContractAgainstReference, RandomPlansReachValidProductsOfEveryKind) {
  CaseRng rng(0x67656D6D);
  std::map<std::string, int> valid;
  for (int iteration = 0; iteration < 40000; ++iteration) {
    const RandomPlan random = random_plan(rng);
    const auto* blocked = std::get_if<operator_dispatch::BlockedGemm>(&random.plan.dispatch);
    // A present `Outcome` means an error, so only valid blocked products are counted.
    if (blocked == nullptr || reference::validate(random.plan, random.inputs, random.output))
      continue;
    ++valid[render(blocked->orientation) + " " +
            (std::holds_alternative<gemm_distribution::OutputStationary>(blocked->distribution)
                 ? "OutputStationary"
                 : "ParallelReduction")];
  }
  for (const char* kind : {"Normal OutputStationary", "Normal ParallelReduction",
                           "Swapped OutputStationary", "Swapped ParallelReduction"})
    EXPECT_GT(valid[kind], 20) << kind << "\n" << render(valid);
}

// Whether storage takes the blocks at all: nonzero, and the block along the rows whole row
// groups of the matrix unit.
bool block_major_blocks_suit(const BlockMajorOrder& order, const Precision& precision) {
  const auto [row_block, column_block] = std::visit(
      [](const auto& blocks) {
        return std::pair{blocks.row_block, blocks.column_block};
      },
      order);
  return row_block != 0 && column_block != 0 &&
         row_block % storage::panel_micro_dimension(precision) == 0;
}

// The order's kind as the coverage counts below name it.
std::string order_kind(const ElementOrder& order) {
  if (const auto* panel = std::get_if<element_order::Panel>(&order))
    return render(panel->order);
  if (const auto* block = std::get_if<element_order::BlockMajor>(&order))
    return std::holds_alternative<block_major_order::Matrix>(block->order) ? "BlockMajor"
                                                                           : "TransposedBlockMajor";
  return "RowMajor";
}

TEST(PlanContractAgainstReference, ShardMeasuresAgreeWithTheRulesWrittenOut) {
  CaseRng rng(0x7368617264);
  // Tensors compared with storage, by order and by whether their pieces fit.
  std::map<std::string, int> compared;
  for (int iteration = 0; iteration < 40000; ++iteration) {
    TensorType tensor = random_tensor(rng);
    // Runs of elements in every order, which the named layouts seldom give.
    if (one_in(rng, 4))
      tensor.format.layout = Layout{
          random_order(rng),
          TensorTiling::linear(small(rng), pick(rng, std::vector<std::uint32_t>{1, 4, 8, 16})),
          MemoryClass::Tavix21Standard};
    const Layout& layout = tensor.format.layout;
    // Both empty-shard measures must agree with the reference, one as its negation.
    ASSERT_EQ(layout_has_empty_shards(layout, tensor.shape),
              reference::has_empty_shards(layout, tensor.shape))
        << render(tensor);
    ASSERT_EQ(layout_shards_are_nonempty(tensor),
              !reference::has_empty_shards(layout, tensor.shape))
        << render(tensor);
    const bool fits = element_order_fits_shards(tensor);
    ASSERT_EQ(fits, reference::order_pieces_stored(tensor)) << render(tensor);
    // Tile lowering's storage is the oracle wherever block-major blocks suit the precision.
    const auto* block_major = std::get_if<element_order::BlockMajor>(&layout.order);
    // Storage is consulted only where the blocks suit the precision, since otherwise it could
    // refuse for a reason the order rule does not cover.
    if (block_major == nullptr ||
        block_major_blocks_suit(block_major->order, tensor.format.precision)) {
      ASSERT_EQ(fits, reference::storage_indexes_every_piece(tensor)) << render(tensor);
      ++compared[fmt::format("{} {} {}", order_kind(layout.order),
                             layout.tiling.linear_grain() ? "linear" : "axes",
                             fits ? "fits" : "refused")];
    }
    const auto padded = layout.padded_shape(tensor.shape);
    if (!padded)
      continue;
    // The exact extent may be absent, and must be absent in the same cases as in the reference.
    // The largest extent must always exist.
    for (std::uint64_t axis = 0; axis < padded->rank(); ++axis) {
      const auto exact = padded_axis_shard_extent(tensor, *padded, axis);
      const auto expected = reference::exact_extent(tensor, *padded, axis);
      ASSERT_EQ(exact.has_value(), expected.has_value()) << render(tensor) << " axis " << axis;
      if (expected) {
        ASSERT_EQ(*exact, *expected) << render(tensor) << " axis " << axis;
      }
      const auto largest = maximum_padded_axis_shard_extent(tensor, *padded, axis);
      ASSERT_TRUE(largest.has_value());
      ASSERT_EQ(*largest, reference::largest_extent(tensor, *padded, axis))
          << render(tensor) << " axis " << axis;
    }
  }
  // Each matrix order both ways, and the panels that store runs of elements both ways too.
  for (const char* order : {"Left", "TransposedLeft", "TransposedRight", "Output",
                            "TransposedOutput", "BlockMajor", "TransposedBlockMajor"})
    for (const char* verdict : {"fits", "refused"})
      EXPECT_GT(compared[fmt::format("{} axes {}", order, verdict)], 10)
          << order << " " << verdict << "\n"
          << render(compared);
  // Only Left and Output panels are required on linear tilings, in both verdicts.
  for (const char* order : {"Left", "Output"})
    for (const char* verdict : {"fits", "refused"})
      EXPECT_GT(compared[fmt::format("{} linear {}", order, verdict)], 5)
          << order << " " << verdict << "\n"
          << render(compared);
}

// Layout and precision are each redrawn one time in three; otherwise the requirement follows the
// given operand.
OperandRequirement random_requirement(CaseRng& rng, const TensorType& like) {
  const Layout layout = one_in(rng, 3) ? random_layout(rng) : like.format.layout;
  const Precision precision = one_in(rng, 3) ? random_precision(rng) : like.format.precision;
  return OperandRequirement::create({precision, layout},
                                    pick(rng, std::vector<std::uint32_t>{8, 8, 8, 1, 0, 24}));
}

// Each candidate is built from a random plan. An extra requirement, now and then, breaks arity.
// Aliasing indices run from 0 to 3 and may lie past the inputs. Relations hold 0 to 3 operands
// that may repeat, so every rule in `supports` is reached.
TEST(SupportsAgainstReference, AgreesWithTheRulesWrittenOutOnRandomCandidates) {
  CaseRng rng(0x737570);
  int supported = 0;
  for (int iteration = 0; iteration < 40000; ++iteration) {
    const RandomPlan random = random_plan(rng);
    std::vector<OperandRequirement> requirements;
    for (const TensorType& input : random.inputs)
      requirements.push_back(random_requirement(rng, input));
    if (one_in(rng, 20))
      requirements.push_back(requirements.empty() ? random_requirement(rng, random.output)
                                                  : requirements.front());
    OperatorCandidate candidate = OperatorCandidate::create(random.plan.operator_, requirements,
                                                            random_requirement(rng, random.output));
    candidate = candidate.with_dispatch(random.plan.dispatch);
    switch (rng.range(0, 4)) {
    case 0: {
      std::vector<std::uint16_t> listed;
      for (std::uint32_t n = rng.range<std::uint32_t>(0, 3); n > 0; --n)
        listed.push_back(static_cast<std::uint16_t>(rng.range(0, 4)));
      candidate = candidate.with_output_aliasing(output_aliasing::MayAliasInputs{listed});
      break;
    }
    case 1:
      candidate = candidate.with_output_aliasing(
          output_aliasing::MustAliasInput{static_cast<std::uint16_t>(rng.range(0, 4))});
      break;
    default:
      break;
    }
    for (std::uint32_t relations = rng.range<std::uint32_t>(0, 3); relations > 0; --relations) {
      std::vector<MemoryOperand> operands;
      for (std::uint32_t n = rng.range<std::uint32_t>(0, 4); n > 0; --n) {
        if (one_in(rng, 3))
          operands.push_back(memory_operand::Output{});
        else
          operands.push_back(memory_operand::Input{static_cast<std::uint16_t>(rng.range(0, 4))});
      }
      candidate = candidate.with_memory_relation(memory_relation::DistinctElements{operands});
    }
    const bool expected = reference::supports(candidate, random.inputs, random.output.shape);
    supported += expected ? 1 : 0;
    ASSERT_EQ(candidate.supports(random.inputs, random.output.shape), expected)
        << "iteration " << iteration << "\n"
        << render(candidate) << "\ninputs " << render(random.inputs) << "\noutput "
        << render(random.output.shape);
  }
  // More than 100 supported candidates ensure that the trial validation at the end of `supports`
  // is compared, not only the early rejections.
  EXPECT_GT(supported, 100);
}

} // namespace
} // namespace tavix_codegen::mid
