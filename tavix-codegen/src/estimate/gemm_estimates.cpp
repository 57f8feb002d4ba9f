// Matrix-product estimates. Divisors taken from a dispatch are checked: a zero inner block is a
// broken plan, not a price.
#include "tavix_codegen/estimate/gemm_estimates.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "tavix_codegen/cost/tavix21_timing.hpp"
#include "tavix_codegen/estimate/shard_size.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::estimate {

namespace {

using tavix_platform::saturating_add;
using tavix_platform::saturating_mul;
using tavix_platform::saturating_sub;

// Returned when the inputs cannot be analysed; being nonzero, it makes the phase count treat an
// unresolved product as exchanging data.
constexpr std::uint64_t UNRESOLVED = std::numeric_limits<std::uint64_t>::max();

// True only for a FromEnd axis with exactly this index; FromEnd(1) pairs with the rank - 1
// dimension and FromEnd(2) with rank - 2 in the code below.
bool is_from_end(const mid::TensorAxis& axis, std::uint16_t index) {
  const auto* from_end = std::get_if<mid::tensor_axis::FromEnd>(&axis);
  return from_end != nullptr && from_end->index == index;
}

// Whether some axis tiling on FromEnd(index) splits its axis.
bool splits_from_end(const mid::TensorTiling& tiling, std::uint16_t index) {
  // A tiling of one partition leaves the axis whole, so only partitions above 1 count as a split.
  return std::ranges::any_of(tiling.axes, [&](const mid::AxisTiling& axis_tiling) {
    return is_from_end(axis_tiling.axis, index) && axis_tiling.partitions > 1;
  });
}

// Assumes end is not below start; ranges built by TileAxisWalk keep that order.
std::uint32_t length(ExtentRange range) {
  return range.end - range.start;
}

struct GemmPlans {
  TileAxisPlan output_rows;
  TileAxisPlan output_columns;
  TileAxisPlan left_rows;
  TileAxisPlan right_columns;
  TileAxisPlan right_inner;
};

// Callers must ensure every rank is at least 2, or the rank - 2 indices wrap. If any one of the
// five plans is missing, no plan set is returned.
std::optional<GemmPlans> gemm_plans(const mid::TensorType& left, const mid::TensorType& right,
                                    const mid::TensorType& output) {
  const std::size_t output_rank = output.shape.rank();
  const std::size_t left_rank = left.shape.rank();
  const std::size_t right_rank = right.shape.rank();
  const auto output_rows = tile_axis_plan(output, output_rank - 2);
  const auto output_columns = tile_axis_plan(output, output_rank - 1);
  const auto left_rows = tile_axis_plan(left, left_rank - 2);
  const auto right_columns = tile_axis_plan(right, right_rank - 1);
  const auto right_inner = tile_axis_plan(right, right_rank - 2);
  if (!output_rows || !output_columns || !left_rows || !right_columns || !right_inner)
    return std::nullopt;
  return GemmPlans{*output_rows, *output_columns, *left_rows, *right_columns, *right_inner};
}

// One plan's range for the tiles 0, 1, 2, ... in turn without a division per tile: the
// coordinate moves on every `stride` tiles and wraps at `partitions`, and each coordinate's
// range starts where the one before ends, as in `TileAxisPlan::range`.
class TileAxisWalk {
public:
  // The first long_coordinates_ coordinates get one block more than short_blocks_. With 10 blocks
  // over 4 partitions, that gives short 2 and long 2. The block ranges are then [0,3), [3,6),
  // [6,8) and [8,10), and the initial end_block_ of 3 is where coordinate 1 starts.
  explicit TileAxisWalk(const TileAxisPlan& plan)
      : plan_(plan), range_(plan.range(0)), short_blocks_(plan.blocks / plan.partitions),
        long_coordinates_(plan.blocks % plan.partitions), tiles_left_(plan.stride),
        end_block_(short_blocks_ + (long_coordinates_ > 0 ? 1 : 0)) {
    // No coordinate ends beyond the last block, so no later range overflows either.
    TAVIX_INVARIANT(tavix_platform::checked_mul(plan.blocks, plan.block_size).has_value(),
                    "tile-axis plan {} overflows", tavix_platform::render(plan));
  }

  [[nodiscard]] ExtentRange range() const { return range_; }

  // Whether the coordinate moved.
  bool next_tile() {
    // The coordinate holds for stride tiles in a row; with stride 4, tiles 0 to 3 all keep
    // coordinate 0.
    if (--tiles_left_ != 0)
      return false;
    tiles_left_ = plan_.stride;
    // On wrapping back to coordinate 0, end_block_ is reset so the next range starts at block 0
    // again.
    if (++coordinate_ == plan_.partitions) {
      coordinate_ = 0;
      end_block_ = 0;
    }
    const std::uint32_t start_block = end_block_;
    end_block_ = start_block + short_blocks_ + (coordinate_ < long_coordinates_ ? 1 : 0);
    // end_block_ never exceeds blocks, so the constructor's overflow check covers this product.
    range_ = {start_block * plan_.block_size, end_block_ * plan_.block_size};
    return true;
  }

private:
  TileAxisPlan plan_;
  ExtentRange range_;
  std::uint32_t short_blocks_ = 0;
  std::uint32_t long_coordinates_ = 0;
  std::uint32_t tiles_left_ = 0;
  std::uint32_t coordinate_ = 0;
  std::uint32_t end_block_ = 0;
};

enum class RemoteScan : std::uint8_t { Largest, UntilFirstRemote };

// `UntilFirstRemote` stops at the first tile that receives anything: enough to tell whether
// the largest count is 0.
std::uint64_t remote_bytes_per_tile(std::span<const mid::TensorType> inputs,
                                    const mid::TensorType& output, RemoteScan scan) {
  // Only a two-operand product is analysed; any other input count is unresolved.
  if (inputs.size() != 2)
    return UNRESOLVED;
  const mid::TensorType& left = inputs[0];
  const mid::TensorType& right = inputs[1];
  if (left.shape.rank() < 2 || right.shape.rank() < 2 || output.shape.rank() < 2)
    return UNRESOLVED;
  const auto plans = gemm_plans(left, right, output);
  if (!plans)
    return UNRESOLVED;

  // k is the left operand's last dimension, and every output tile needs the whole inner range [0,
  // k) of both operands.
  const std::uint32_t k = left.shape.dimensions.back();
  const ExtentRange whole_inner{0, k};
  const std::span<const std::uint32_t> output_dimensions(output.shape.dimensions);
  // Batch dimensions multiply into the left need; a rank-2 output has none, leaving 1.
  std::uint64_t outer_rows = 1;
  for (const std::uint32_t dimension : output_dimensions.first(output_dimensions.size() - 2))
    outer_rows = saturating_mul<std::uint64_t>(outer_rows, dimension);
  const std::uint64_t left_bytes = mid::precision::bytes(left.format.precision);
  const std::uint64_t right_bytes = mid::precision::bytes(right.format.precision);
  const std::uint16_t right_tiles = right.format.layout.tiling.tile_count;

  // The left need is the tile's output rows across all of k, less the rows the tile already holds.
  // For output rows [0,8), held rows [4,12), k 64 and outer 1, it needs 512 elements, holds 256,
  // and sends 256 times the element size.
  const auto left_remote_of = [&](ExtentRange output_rows, ExtentRange left_rows) {
    const std::uint64_t needed_left = saturating_mul<std::uint64_t>(
        saturating_mul<std::uint64_t>(outer_rows, length(output_rows)), k);
    const std::uint64_t held_left = saturating_mul<std::uint64_t>(
        saturating_mul<std::uint64_t>(outer_rows, overlap_length(output_rows, left_rows)), k);
    return saturating_mul(saturating_sub(needed_left, held_left), left_bytes);
  };
  // The right need is the output columns times k, with no batch factor. Held elements count only
  // when the tile holds a right shard, given by holds_right.
  const auto right_remote_of = [&](ExtentRange output_columns, ExtentRange right_columns,
                                   ExtentRange right_inner, bool holds_right) {
    const std::uint64_t held_right =
        holds_right ? tavix_platform::widening_mul(overlap_length(output_columns, right_columns),
                                                   overlap_length(whole_inner, right_inner))
                    : 0;
    const std::uint64_t needed_right = tavix_platform::widening_mul(length(output_columns), k);
    return saturating_mul(saturating_sub(needed_right, held_right), right_bytes);
  };

  // A grid with no tiles receives nothing.
  const std::uint16_t tile_count = output.format.layout.tiling.tile_count;
  if (tile_count == 0)
    return 0;
  TileAxisWalk output_rows(plans->output_rows);
  TileAxisWalk output_columns(plans->output_columns);
  TileAxisWalk left_rows(plans->left_rows);
  TileAxisWalk right_columns(plans->right_columns);
  TileAxisWalk right_inner(plans->right_inner);
  // Neighbouring tiles mostly share their row ranges or their column ranges, so each half is
  // recomputed only when its own ranges change. Every walk moves on each tile: `|`, not `||`.
  std::uint64_t left_remote = left_remote_of(output_rows.range(), left_rows.range());
  std::uint64_t right_remote = right_remote_of(output_columns.range(), right_columns.range(),
                                               right_inner.range(), right_tiles > 0);
  std::uint64_t largest = saturating_add(left_remote, right_remote);
  // Tile 0 is priced before the loop, and each pass advances every walk exactly once, keeping them
  // all on the same tile.
  for (std::uint32_t tile = 1; tile < tile_count; ++tile) {
    // Once any tile receives bytes, the answer for UntilFirstRemote is known to be nonzero, so the
    // scan stops.
    if (scan == RemoteScan::UntilFirstRemote && largest != 0)
      break;
    // The bitwise or makes left_rows advance even when output_rows already reported a move.
    if (output_rows.next_tile() | left_rows.next_tile())
      left_remote = left_remote_of(output_rows.range(), left_rows.range());
    // The walks are joined with `|`, and only the tile test short-circuits. At the first tile past
    // the right operand's tile count, the right half is recomputed so holds_right turns false even
    // if no range moved.
    if (output_columns.next_tile() | right_columns.next_tile() | right_inner.next_tile() ||
        tile == right_tiles)
      right_remote = right_remote_of(output_columns.range(), right_columns.range(),
                                     right_inner.range(), tile < right_tiles);
    largest = std::max(largest, saturating_add(left_remote, right_remote));
  }
  return largest;
}

} // namespace

// Only a blocked product with a parallel reduction gets a new tensor. It keeps the output's shape
// and precision on a grid of row times column partitions; every other dispatch returns the output
// unchanged.
mid::TensorType gemm_partial_tensor(const mid::OperatorDispatch& dispatch,
                                    const mid::TensorType& output) {
  const auto* blocked = std::get_if<mid::operator_dispatch::BlockedGemm>(&dispatch);
  if (blocked == nullptr)
    return output;
  const auto* reduction =
      std::get_if<mid::gemm_distribution::ParallelReduction>(&blocked->distribution);
  if (reduction == nullptr)
    return output;

  // The tile count saturates, so 300 by 300 partitions give 65535 rather than wrapping.
  const auto tile_count = tavix_platform::saturating_cast<std::uint16_t>(
      tavix_platform::widening_mul(reduction->row_partitions, reduction->column_partitions));
  const auto* panel = std::get_if<mid::element_order::Panel>(&output.format.layout.order);
  const bool swapped = blocked->orientation == mid::GemmOrientation::Swapped;
  // A left-result panel is one ordered Left, or TransposedLeft when the orientation is swapped;
  // that choice and the orientation pick one of four grid constructors.
  const bool left_result =
      panel != nullptr &&
      panel->order == (swapped ? mid::PanelOrder::TransposedLeft : mid::PanelOrder::Left);
  using Constructor =
      mid::Layout (*)(std::uint32_t, std::uint16_t, std::uint16_t, std::uint16_t, mid::GridOrder);
  Constructor constructor = nullptr;
  if (swapped)
    constructor = left_result ? &mid::Layout::panel_transposed_left_result_grid
                              : &mid::Layout::panel_transposed_output_grid;
  else
    constructor =
        left_result ? &mid::Layout::panel_left_result_grid : &mid::Layout::panel_output_grid;
  return mid::TensorType::create(
      output.shape, output.format.precision,
      constructor(blocked->output_column_block, tile_count, reduction->row_partitions,
                  reduction->column_partitions, mid::GridOrder::ColumnsFast));
}

// Disjoint or touching ranges give 0: [0,8) and [4,12) overlap by 4, but [0,4) and [4,8) by 0.
std::uint32_t overlap_length(ExtentRange a, ExtentRange b) {
  const std::uint32_t start = std::max(a.start, b.start);
  const std::uint32_t end = std::min(a.end, b.end);
  return end > start ? end - start : 0;
}

std::uint64_t gemm_remote_bytes_per_tile(std::span<const mid::TensorType> inputs,
                                         const mid::TensorType& output) {
  return remote_bytes_per_tile(inputs, output, RemoteScan::Largest);
}

// A blocked product in which some tile receives remote bytes takes one phase per inner block,
// rounded up: an inner extent of 200 with blocks of 64 gives 4. Any other case takes 0.
std::uint64_t gemm_exchange_phase_count(const mid::OperatorDispatch& dispatch,
                                        std::span<const mid::TensorType> inputs,
                                        const mid::TensorType& output) {
  const auto* blocked = std::get_if<mid::operator_dispatch::BlockedGemm>(&dispatch);
  if (blocked == nullptr ||
      remote_bytes_per_tile(inputs, output, RemoteScan::UntilFirstRemote) == 0)
    return 0;
  const bool swapped = blocked->orientation == mid::GemmOrientation::Swapped;
  // When swapped, the left operand is the second input and its inner axis is the second from the
  // end.
  const std::size_t left_index = swapped ? 1 : 0;
  if (inputs.size() <= left_index)
    return 0;
  const graph::TensorShape& left = inputs[left_index].shape;
  const std::size_t from_end = swapped ? 2 : 1;
  TAVIX_INVARIANT(left.rank() >= from_end, "left operand of rank {} has no inner axis",
                  left.rank());
  const std::uint32_t inner_extent = left.dimensions[left.rank() - from_end];
  // Checked before the division, so a broken plan stops here instead of dividing by zero.
  TAVIX_INVARIANT(blocked->inner_block != 0, "matrix-product dispatch with a zero inner block");
  return tavix_platform::div_ceil<std::uint64_t>(inner_extent, blocked->inner_block);
}

// The rate is multiplied only when the second input is split along FromEnd(2) and not along
// FromEnd(1), either by lacking that axis tiling or having one partition; otherwise the base rate
// is used.
std::uint64_t gemm_exchange_bytes_per_cycle(std::span<const mid::TensorType> inputs) {
  const std::uint64_t rate = cost::TAVIX21_TIMING.exchange_bytes_per_cycle;
  if (inputs.size() < 2)
    return rate;
  const mid::TensorTiling& tiling = inputs[1].format.layout.tiling;
  const auto last_axis = std::ranges::find_if(
      tiling.axes, [](const mid::AxisTiling& axis) { return is_from_end(axis.axis, 1); });
  const bool rows_only =
      splits_from_end(tiling, 2) && (last_axis == tiling.axes.end() || last_axis->partitions == 1);
  return rows_only ? rate * cost::TAVIX21_TIMING.row_split_exchange_multiplier : rate;
}

bool gemm_uses_panel_buffer(const mid::OperatorDispatch& dispatch, const mid::TensorType& right,
                            const mid::TensorType& output) {
  const auto* blocked = std::get_if<mid::operator_dispatch::BlockedGemm>(&dispatch);
  if (blocked == nullptr)
    return false;
  const std::size_t right_rank = right.shape.rank();
  const std::size_t output_rank = output.shape.rank();
  // Operands without two matrix axes always take the buffer.
  if (right_rank < 2 || output_rank < 2)
    return true;
  const bool swapped = blocked->orientation == mid::GemmOrientation::Swapped;
  // A right operand split along its inner axis is streamed.
  if (splits_from_end(right.format.layout.tiling, swapped ? 1 : 2))
    return true;
  // The interleaved memory class skips the buffer, but only after the inner-split check above has
  // already returned true.
  if (right.format.layout.memory_class == mid::MemoryClass::Tavix21Interleaved)
    return false;
  const std::uint32_t k = right.shape.dimensions[swapped ? right_rank - 1 : right_rank - 2];
  // When k fits in one inner block, no buffer is used.
  if (k <= blocked->inner_block)
    return false;
  const std::size_t column_axis = swapped ? output_rank - 2 : output_rank - 1;
  // Otherwise the buffer is used only when some output shard is wider than 16 along the column
  // axis.
  return maximum_axis_shard_extent(output, column_axis) > 16;
}

// Repacking is needed only for a buffered right operand that is not already in block-major order.
bool gemm_requires_panel_repacking(const mid::OperatorDispatch& dispatch,
                                   const mid::TensorType& right, const mid::TensorType& output) {
  return gemm_uses_panel_buffer(dispatch, right, output) &&
         !std::holds_alternative<mid::element_order::BlockMajor>(right.format.layout.order);
}

} // namespace tavix_codegen::estimate
