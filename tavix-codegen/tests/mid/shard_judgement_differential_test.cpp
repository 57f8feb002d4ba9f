// Holds the plan contract's closed-form shard judgements, and the tile boxes read axis by axis,
// against the per-tile walks they replaced: every tile's box listed and every piece judged on
// its own. Random layouts over shapes, ranks, axis and linear tilings, replicas, strides,
// padding, block sizes, tile counts up to 1500, element orders and precisions must get the very
// same verdicts and boxes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_codegen/mid/plan_contract.hpp"
#include "tavix_codegen/mid/shard_boxes.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid::shard_judgement_test {
namespace {

using graph::TensorShape;
using tavix_platform::CaseRng;

// ---- The per-tile walks, as they were before the closed forms ---------------------------------

namespace per_tile {

std::vector<ShardBox> axis_shard_boxes(const TensorShape& shape, const TensorShape& padded,
                                       const TensorTiling& tiling) {
  // The tiling that owns an axis and the tile stride read for it. A null tiling leaves the axis
  // uncut, so it spans its whole padded extent on every tile.
  struct Cut {
    const AxisTiling* tiling = nullptr;
    std::uint32_t stride = 0;
  };
  const std::size_t rank = shape.rank();
  const auto strides = tiling.axis_strides();
  std::vector<Cut> cuts(rank);
  for (std::size_t index = 0; index < tiling.axes.size(); ++index) {
    const auto axis = tensor_axis::resolve(tiling.axes[index].axis, rank);
    // Only the first tiling naming an axis is kept, so a repeated axis tiling (as
    // random_axis_tiling sometimes adds) changes nothing here. Every caller here reaches this only
    // after padded_shape succeeded.
    if (cuts[*axis].tiling == nullptr)
      cuts[*axis] = Cut{.tiling = &tiling.axes[index], .stride = (*strides)[index]};
  }
  std::vector<ShardBox> boxes;
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    ShardBox box{.tile = static_cast<std::uint16_t>(tile), .extents = {}};
    for (std::size_t axis = 0; axis < rank; ++axis) {
      std::uint64_t start = 0;
      std::uint64_t physical_end = padded.dimensions[axis];
      if (const Cut& cut = cuts[axis]; cut.tiling != nullptr) {
        const std::uint64_t block_size = cut.tiling->block_size;
        const std::uint64_t partitions = cut.tiling->partitions;
        // This is the tile index's digit for this axis. For example, stride 3, 4 partitions and
        // tile 10 give 10 / 3 = 3, then 3 % 4 = 3.
        const std::uint64_t partition = (tile / cut.stride) % partitions;
        // The padded extent's whole blocks are split among the partitions; balanced_share returns
        // the first block and the block count of this partition.
        const auto [first_block, blocks] = tavix_platform::balanced_share(
            padded.dimensions[axis] / block_size, partitions, partition);
        start = first_block * block_size;
        physical_end = start + blocks * block_size;
      }
      // The logical end is clamped to the shape, but never below start. With start 32 and physical
      // end 48, a dimension of 40 gives 40 and a dimension of 20 gives 32, an empty logical
      // extent.
      const std::uint64_t logical_end =
          std::max(std::min(physical_end, std::uint64_t{shape.dimensions[axis]}), start);
      box.extents.push_back({.start = static_cast<std::uint32_t>(start),
                             .logical_end = static_cast<std::uint32_t>(logical_end),
                             .physical_end = static_cast<std::uint32_t>(physical_end)});
    }
    boxes.push_back(std::move(box));
  }
  return boxes;
}

using TileBox = std::vector<std::array<std::uint64_t, 3>>;

// Flattens each box into (start, logical_end, physical_end) triples, so whole boxes compare with
// ==.
std::vector<TileBox> axis_tile_boxes(const TensorType& tensor, const TensorShape& padded) {
  std::vector<TileBox> boxes;
  for (const ShardBox& box : axis_shard_boxes(tensor.shape, padded, tensor.format.layout.tiling)) {
    TileBox& extents = boxes.emplace_back();
    for (const BoxExtent& extent : box.extents)
      extents.push_back({extent.start, extent.logical_end, extent.physical_end});
  }
  return boxes;
}

// Splits the flat range [start, end) at multiples of `width` into a partial first row, one full
// row standing for all full rows, and a partial last row. For width 10, start 7 and end 35 this
// gives {3, 10, 5}, and for start 7 and end 9 it gives {2}. Repeated full rows are not listed,
// because callers only test each width for divisibility.
std::vector<std::uint64_t> linear_piece_widths(std::uint64_t start, std::uint64_t end,
                                               std::uint64_t width) {
  if (start == end)
    return {};
  const std::uint64_t first_row_rest = width - start % width;
  if (end - start <= first_row_rest)
    return {end - start};
  std::vector<std::uint64_t> widths{first_row_rest};
  // True when at least one full row lies between the end of the first row and the start of the
  // last partial row.
  if (end - end % width > start + first_row_rest)
    widths.push_back(width);
  if (end % width != 0)
    widths.push_back(end % width);
  return widths;
}

// Both tensors must shard the same elements to the same tiles. Missing padded shapes coincide only
// with each other, and a linear tiling on either side needs an equal grain, shape and tile count.
// Otherwise each output tile that holds elements must equal the input's box for that tile, and
// output tiles with an empty extent are not compared.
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
  const auto input_boxes = axis_tile_boxes(input, *input_padded);
  const auto output_boxes = axis_tile_boxes(output, *output_padded);
  for (std::size_t tile = 0; tile < output_boxes.size(); ++tile) {
    const TileBox& box = output_boxes[tile];
    // `extent[0] == extent[2]` means start equals physical_end, so the axis stores nothing on this
    // tile.
    const bool holds_elements = std::ranges::none_of(
        box, [](const std::array<std::uint64_t, 3>& extent) { return extent[0] == extent[2]; });
    // An input with fewer tiles fails as soon as an output tile past its last tile holds elements.
    if (holds_elements && (tile >= input_boxes.size() || input_boxes[tile] != box))
      return false;
  }
  return true;
}

// The counts that the stored rows and columns of each piece must divide into.
struct PieceMultiples {
  std::uint64_t rows = 1;
  std::uint64_t columns = 1;
};

// Panel orders give a fixed multiple of 16 or the precision's micro dimension on one or both
// sides. Block-major orders give their blocks, swapped when transposed, and any other order needs
// no multiple. A zero block returns nullopt, which makes every piece fail in `fits`.
std::optional<PieceMultiples> piece_multiples(const ElementOrder& order,
                                              const Precision& precision) {
  const std::uint64_t micro = precision::panel_micro_dimension(precision);
  if (const auto* panel = std::get_if<element_order::Panel>(&order)) {
    switch (panel->order) {
    case PanelOrder::Left:
      return PieceMultiples{.rows = 1, .columns = micro};
    case PanelOrder::Output:
      return PieceMultiples{.rows = 1, .columns = 16};
    case PanelOrder::TransposedLeft:
      return PieceMultiples{.rows = micro, .columns = 1};
    case PanelOrder::TransposedOutput:
      return PieceMultiples{.rows = 16, .columns = 1};
    case PanelOrder::TransposedRight:
      return PieceMultiples{.rows = 16, .columns = micro};
    }
  }
  const auto* block_major = std::get_if<element_order::BlockMajor>(&order);
  if (block_major == nullptr)
    return PieceMultiples{};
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

// Row-major orders and layouts without a padded shape pass. With rank below 2 or no elements, the
// result is true only for an empty shape. Each piece is then checked: linear tilings against the
// widths of their row pieces, and axis tilings against each tile's stored last two extents.
bool element_order_fits_shards(const TensorType& tensor) {
  const ElementOrder& order = tensor.format.layout.order;
  if (std::holds_alternative<element_order::RowMajor>(order))
    return true;
  const auto padded = tensor.format.layout.padded_shape(tensor.shape);
  if (!padded)
    return true;
  const std::size_t rank = tensor.shape.rank();
  if (rank < 2 || tensor.shape.elements() == 0)
    return tensor.shape.elements() == 0;
  const std::optional<PieceMultiples> multiples = piece_multiples(order, tensor.format.precision);
  const auto fits = [&](std::uint64_t rows, std::uint64_t columns) {
    return multiples && rows % multiples->rows == 0 && columns % multiples->columns == 0;
  };
  const TensorTiling& tiling = tensor.format.layout.tiling;
  if (const auto grain = tiling.linear_grain()) {
    const std::uint64_t tiles = tiling.tile_count;
    // Whole grains only: elements beyond grains × grain are in no tile's range. The last dimension
    // is nonzero here, because empty shapes returned above.
    const std::uint64_t grains = tensor.shape.elements() / *grain;
    for (std::uint64_t tile = 0; tile < tiles; ++tile) {
      const auto [first_grain, tile_grains] = tavix_platform::balanced_share(grains, tiles, tile);
      const std::uint64_t start = first_grain * *grain;
      for (const std::uint64_t columns :
           linear_piece_widths(start, start + tile_grains * *grain, tensor.shape.dimensions.back()))
        if (!fits(1, columns))
          return false;
    }
    return true;
  }
  // Stored extents count padding, from start to physical_end, not to logical_end.
  const auto stored = [](const std::array<std::uint64_t, 3>& extent) {
    return extent[2] - extent[0];
  };
  return std::ranges::all_of(axis_tile_boxes(tensor, *padded), [&](const TileBox& box) {
    // A tile that stores nothing on some axis has no piece to judge, so it passes.
    return std::ranges::any_of(box, [&](const auto& extent) { return stored(extent) == 0; }) ||
           fits(stored(box[rank - 2]), stored(box[rank - 1]));
  });
}

} // namespace per_tile

// ---- Random layouts ---------------------------------------------------------------------------

constexpr std::uint32_t MAX_TILES = 1500;

// Draws an index into `values`; every caller passes a nonempty span.
template <typename T> const T& pick(CaseRng& rng, std::span<const T> values) {
  return values[rng.range<std::size_t>(0, values.size())];
}

// Extents that panels and blocks divide, that they do not, and now and then none at all.
std::uint32_t random_extent(CaseRng& rng) {
  static constexpr std::array<std::uint32_t, 14> ROUND{1,  2,   8,   16,  32,  48,   64,
                                                       96, 128, 192, 256, 512, 1024, 4096};
  // Of 20 rolls: 1 gives zero, 11 a round extent, 4 an extent of 1 to 40 and 4 an extent of 1 to
  // 300.
  const std::uint32_t roll = rng.range_inclusive(0, 19);
  if (roll == 0)
    return 0;
  if (roll < 12)
    return pick<std::uint32_t>(rng, ROUND);
  if (roll < 16)
    return rng.range_inclusive<std::uint32_t>(1, 40);
  return rng.range_inclusive<std::uint32_t>(1, 300);
}

TensorShape random_shape(CaseRng& rng) {
  // No rank 0, and ranks 2 and 3 come up twice as often as 1 and 4.
  static constexpr std::array<std::size_t, 6> RANKS{1, 2, 2, 3, 3, 4};
  TensorShape shape;
  const std::size_t rank = pick<std::size_t>(rng, RANKS);
  for (std::size_t axis = 0; axis < rank; ++axis)
    shape.dimensions.push_back(random_extent(rng));
  // Keep leading axes small, so that a box listing stays cheap.
  for (std::size_t axis = 0; axis + 2 < rank; ++axis)
    shape.dimensions[axis] = std::min<std::uint32_t>(shape.dimensions[axis], 8);
  return shape;
}

Precision random_precision(CaseRng& rng) {
  static constexpr std::array<Precision, 3> PRECISIONS{precision::F8E4M3{}, precision::F16{},
                                                       precision::F32{}};
  return pick<Precision>(rng, PRECISIONS);
}

ElementOrder random_order(CaseRng& rng) {
  // A zero block makes piece_multiples return nullopt, so such layouts are judged unfitting.
  static constexpr std::array<std::uint16_t, 7> BLOCKS{0, 1, 4, 8, 16, 32, 64};
  static constexpr std::array<PanelOrder, 5> PANELS{PanelOrder::Left, PanelOrder::TransposedLeft,
                                                    PanelOrder::TransposedRight, PanelOrder::Output,
                                                    PanelOrder::TransposedOutput};
  // Of 10 rolls: 1 is row-major, 5 are panels and 4 are block-major. Only roll 9 draws the row
  // block; the others keep 16.
  const std::uint32_t roll = rng.range_inclusive(0, 9);
  if (roll == 0)
    return element_order::RowMajor{};
  if (roll < 6)
    return element_order::Panel{pick<PanelOrder>(rng, PANELS)};
  const std::uint16_t rows = roll == 9 ? pick<std::uint16_t>(rng, BLOCKS) : 16;
  const std::uint16_t columns = pick<std::uint16_t>(rng, BLOCKS);
  if (rng.fair_bool())
    return element_order::BlockMajor{block_major_order::Matrix{rows, columns}};
  return element_order::BlockMajor{block_major_order::TransposedMatrix{rows, columns}};
}

// A linear tiling, most often with a grain that divides the elements and no more tiles than
// grains, which is all a layout that fits the shape can have.
TensorTiling random_linear_tiling(CaseRng& rng, const TensorShape& shape) {
  const std::uint64_t elements = shape.elements();
  const std::uint64_t width =
      shape.rank() == 0 ? 1 : std::max<std::uint32_t>(1, shape.dimensions.back());
  std::vector<std::uint64_t> grains;
  for (const std::uint64_t grain :
       {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{4}, std::uint64_t{8}, std::uint64_t{16},
        std::uint64_t{32}, std::uint64_t{64}, width, 2 * width, width / 2, width / 3})
    if (grain != 0 && (elements % grain == 0 || rng.range_inclusive(0, 9) == 0))
      grains.push_back(grain);
  const std::uint64_t grain = grains.empty() ? 1 : pick<std::uint64_t>(rng, grains);
  // The number of whole grains, clamped into 1 to 1500; an empty shape gives 1.
  const std::uint64_t most = std::clamp<std::uint64_t>(elements / grain, 1, MAX_TILES);
  // About 1 time in 10 the tile count may exceed the grains.
  const std::uint64_t tiles = rng.range_inclusive(0, 9) == 0
                                  ? rng.range_inclusive<std::uint64_t>(1, MAX_TILES)
                                  : rng.range_inclusive<std::uint64_t>(1, most);
  return TensorTiling::linear(static_cast<std::uint16_t>(tiles), static_cast<std::uint32_t>(grain));
}

// Picks either reference form at random; for rank 3 and axis 2 that is FromStart{2} or FromEnd{1}.
TensorAxis random_reference(CaseRng& rng, std::size_t axis, std::size_t rank) {
  if (rng.fair_bool())
    return tensor_axis::FromEnd{static_cast<std::uint16_t>(rank - axis)};
  return tensor_axis::FromStart{static_cast<std::uint16_t>(axis)};
}

// Axis tilings on distinct axes with their tile count implied, the partitions bounded so that
// replicas times partitions stay within 1500 tiles; now and then explicit strides that permute
// the digits of the tile index, padding multiples other than the block, or a fault that the
// layout validator rejects.
TensorTiling random_axis_tiling(CaseRng& rng, const TensorShape& shape) {
  // 1 is listed twice, and 3 is the only block that is not a power of two.
  static constexpr std::array<std::uint32_t, 10> BLOCK_SIZES{1, 1, 2, 4, 8, 16, 32, 64, 128, 3};
  static constexpr std::array<std::uint16_t, 4> REPLICAS{1, 1, 2, 3};
  const std::size_t rank = shape.rank();
  TensorTiling tiling{.tile_count = 0, .replicas = pick<std::uint16_t>(rng, REPLICAS), .axes = {}};
  std::uint32_t tiles = tiling.replicas;
  std::vector<std::size_t> axes;
  for (std::size_t axis = 0; axis < rank; ++axis)
    axes.push_back(axis);
  // A shuffle, so the first `tiled` axes are distinct and in random order.
  for (std::size_t index = axes.size(); index > 1; --index)
    std::swap(axes[index - 1], axes[rng.range<std::size_t>(0, index)]);
  const std::size_t tiled = rng.range_inclusive<std::size_t>(0, rank);
  for (std::size_t index = 0; index < tiled; ++index) {
    const std::size_t axis = axes[index];
    // Keeps the running tile product within 1500. For example, 3 replicas and then 16 partitions
    // make 48 tiles and leave a room of 31. The room is at least 1, because the product never
    // exceeds 1500.
    const std::uint32_t room = MAX_TILES / tiles;
    const std::uint32_t roll = rng.range_inclusive(0, 9);
    // Of 10 rolls: 2 give one partition, 6 give up to 16 (within the room), and 2 give up to the
    // full room.
    const std::uint32_t partitions =
        roll < 2   ? 1
        : roll < 8 ? rng.range_inclusive<std::uint32_t>(1, std::min<std::uint32_t>(room, 16))
                   : rng.range_inclusive<std::uint32_t>(1, room);
    tiles *= partitions;
    AxisTiling cut = AxisTiling::create(
        random_reference(rng, axis, rank), static_cast<std::uint16_t>(partitions),
        pick<std::uint32_t>(rng, BLOCK_SIZES), rng.fair_bool() ? Padding::Zero : Padding::Reject);
    if (rng.range_inclusive(0, 7) == 0)
      cut.padding_multiple = pick<std::uint32_t>(rng, BLOCK_SIZES);
    tiling.axes.push_back(std::move(cut));
  }
  // Replicas times every partition count, so at most 1500.
  tiling.tile_count = static_cast<std::uint16_t>(tiles);
  if (rng.range_inclusive(0, 3) == 0 && !tiling.axes.empty()) {
    // The digits of the tile index in another order: each stride the product of the replicas
    // and the partitions of the axes placed below it.
    std::vector<std::size_t> order;
    for (std::size_t index = 0; index < tiling.axes.size(); ++index)
      order.push_back(index);
    for (std::size_t index = order.size(); index > 1; --index)
      std::swap(order[index - 1], order[rng.range<std::size_t>(0, index)]);
    // For example, with 2 replicas, order [1, 0] and partitions 3 on axis 1 and 4 on axis 0, axis
    // 1 gets stride 2 and axis 0 gets stride 6.
    std::uint32_t running = rng.fair_bool() ? tiling.replicas : 1;
    for (const std::size_t index : order) {
      tiling.axes[index] = tiling.axes[index].with_tile_stride(static_cast<std::uint16_t>(running));
      running *= tiling.axes[index].partitions;
    }
  }
  // Of 20 rolls, 1 sets a random tile count and 1 repeats the first axis tiling.
  switch (rng.range_inclusive(0, 19)) {
  case 0:
    tiling.tile_count =
        static_cast<std::uint16_t>(rng.range_inclusive<std::uint32_t>(1, MAX_TILES));
    break;
  case 1:
    if (!tiling.axes.empty())
      tiling.axes.push_back(tiling.axes.front());
    break;
  default:
    break;
  }
  return tiling;
}

// Of the matrix orders only the row panels store a linear tiling's pieces, so those come up
// more often there.
TensorType random_tensor(CaseRng& rng) {
  TensorShape shape = random_shape(rng);
  // One tensor in four gets a linear tiling.
  const bool linear = rng.range_inclusive(0, 3) == 0;
  TensorTiling tiling = linear ? random_linear_tiling(rng, shape) : random_axis_tiling(rng, shape);
  ElementOrder order = random_order(rng);
  // Half of the linear tensors take one of these two panels, so linear layouts that can fit appear
  // often enough.
  if (linear && rng.fair_bool())
    order = element_order::Panel{rng.fair_bool() ? PanelOrder::Left : PanelOrder::Output};
  return TensorType::create(
      std::move(shape), random_precision(rng),
      Layout{std::move(order), std::move(tiling), MemoryClass::Tavix21Standard});
}

bool is_linear(const TensorType& tensor) {
  return tensor.format.layout.tiling.linear_grain().has_value();
}

bool fits_its_shape(const TensorType& tensor) {
  return tensor.format.layout.padded_shape(tensor.shape).has_value();
}

// ---- The differential tests -------------------------------------------------------------------

TEST(ShardJudgement, ElementOrderFitsShardsAsEveryPieceJudgedOnItsOwn) {
  // A fixed seed, so a failing iteration number can be replayed.
  CaseRng rng(0x51A7D0C5);
  // Verdicts on layouts that fit their shapes, by tiling kind: [linear][fits].
  std::array<std::array<int, 2>, 2> verdicts{};
  for (int iteration = 0; iteration < 40000; ++iteration) {
    const TensorType tensor = random_tensor(rng);
    // The per-tile walk supplies the expected verdict.
    const bool expected = per_tile::element_order_fits_shards(tensor);
    ASSERT_EQ(element_order_fits_shards(tensor), expected)
        << "iteration " << iteration << ": " << tavix_platform::render(tensor);
    // Counted only when the judgement reaches the piece checks: the layout fits its shape, has
    // rank 2 or more, has elements and is not row-major.
    if (fits_its_shape(tensor) && tensor.shape.rank() >= 2 && tensor.shape.elements() != 0 &&
        !std::holds_alternative<element_order::RowMajor>(tensor.format.layout.order))
      ++verdicts[is_linear(tensor) ? 1 : 0][expected ? 1 : 0];
  }
  // Each of the four tiling-kind and verdict cells must be hit at least 1000 times, so both
  // verdicts get exercised for both kinds.
  for (const bool linear : {false, true}) {
    for (const bool fits : {false, true})
      EXPECT_GE(verdicts[linear ? 1 : 0][fits ? 1 : 0], 1000)
          << (linear ? "linear" : "axis") << " tilings judged " << (fits ? "fitting" : "unfitting");
  }
}

// An input most often derived from the output by one change that may or may not move a box:
// the padding, the padding multiple, a block size, the partitions, the strides, the replicas or
// one extent; otherwise a layout of its own.
TensorType random_input_of(CaseRng& rng, const TensorType& output) {
  TensorType input = output;
  TensorTiling& tiling = input.format.layout.tiling;
  // Gives a random axis tiling, or null when there is none (a linear or untiled layout), so that
  // case changes nothing.
  const auto some_axis = [&]() -> AxisTiling* {
    if (tiling.axes.empty())
      return nullptr;
    return &tiling.axes[rng.range<std::size_t>(0, tiling.axes.size())];
  };
  // Of 10 rolls: 1 copies unchanged, 7 make one change and 2 draw an unrelated tensor.
  switch (rng.range_inclusive(0, 9)) {
  case 0:
    break;
  case 1:
    if (AxisTiling* cut = some_axis())
      cut->padding = cut->padding == Padding::Zero ? Padding::Reject : Padding::Zero;
    break;
  case 2:
    if (AxisTiling* cut = some_axis())
      cut->padding_multiple = cut->padding_multiple * 2;
    break;
  case 3:
    // The block is halved but kept at least 1, so 1 stays 1.
    if (AxisTiling* cut = some_axis())
      cut->block_size = std::max<std::uint32_t>(1, cut->block_size / 2);
    break;
  case 4:
    if (AxisTiling* cut = some_axis()) {
      const std::uint16_t partitions = cut->partitions;
      cut->partitions = static_cast<std::uint16_t>(rng.range_inclusive<std::uint32_t>(1, 4));
      // The tile count is rescaled for the new partitions and capped at 1500. For example, 12
      // tiles with partitions going from 3 to 4 give 16.
      tiling.tile_count = static_cast<std::uint16_t>(
          std::min<std::uint32_t>(MAX_TILES, tiling.tile_count / partitions * cut->partitions));
    }
    break;
  case 5:
    if (AxisTiling* cut = some_axis())
      cut->tile_stride = cut->tile_stride ? std::nullopt : std::optional<std::uint16_t>{1};
    break;
  case 6:
    // Replicas are left alone on linear tilings.
    if (tiling.replicas != 0 && !is_linear(input)) {
      const std::uint16_t replicas = tiling.replicas;
      tiling.replicas = static_cast<std::uint16_t>(rng.range_inclusive(1, 3));
      tiling.tile_count = static_cast<std::uint16_t>(
          std::min<std::uint32_t>(MAX_TILES, tiling.tile_count / replicas * tiling.replicas));
    }
    break;
  case 7:
    if (input.shape.rank() != 0) {
      std::uint32_t& extent = input.shape.dimensions[rng.range<std::size_t>(0, input.shape.rank())];
      // Grows one extent by 1 to 16, which can move a logical end or, through padding, a physical
      // end.
      extent = extent + rng.range_inclusive<std::uint32_t>(1, 16);
    }
    break;
  default:
    input = random_tensor(rng);
    break;
  }
  return input;
}

TEST(ShardJudgement, ShardsCoincideAsEveryBoxCompared) {
  CaseRng rng(0xC01C1DE5);
  // Verdicts on pairs that fit their shapes with tilings that differ: [linear][coincide].
  std::array<std::array<int, 2>, 2> verdicts{};
  for (int iteration = 0; iteration < 40000; ++iteration) {
    const TensorType output = random_tensor(rng);
    const TensorType input = random_input_of(rng, output);
    const bool expected = per_tile::shards_coincide(input, output);
    ASSERT_EQ(shards_coincide(input, output), expected)
        << "iteration " << iteration << ": input " << tavix_platform::render(input) << ", output "
        << tavix_platform::render(output);
    // Counted only when both layouts fit their shapes and their tilings differ, so unchanged
    // copies do not inflate the counts.
    if (fits_its_shape(input) && fits_its_shape(output) &&
        input.format.layout.tiling != output.format.layout.tiling)
      ++verdicts[is_linear(output) ? 1 : 0][expected ? 1 : 0];
  }
  // Differing axis tilings must often cut different boxes, and at least 300 times cut equal ones.
  EXPECT_GE(verdicts[0][0], 1000) << "axis tilings that differ in their boxes";
  EXPECT_GE(verdicts[0][1], 300) << "axis tilings that differ but cut the same boxes";
  EXPECT_GE(verdicts[1][0], 100) << "linear tilings that differ";
}

TEST(ShardJudgement, AxisCutsGiveTheListedBoxes) {
  CaseRng rng(0xB0C5E5);
  int compared = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    const TensorType tensor = random_tensor(rng);
    const auto padded = tensor.format.layout.padded_shape(tensor.shape);
    // Layouts without a padded shape, and linear tilings, have no per-axis boxes to list.
    if (!padded || is_linear(tensor))
      continue;
    const TensorTiling& tiling = tensor.format.layout.tiling;
    ASSERT_EQ(shard_boxes(tensor.shape, *padded, tiling),
              per_tile::axis_shard_boxes(tensor.shape, *padded, tiling))
        << "iteration " << iteration << ": " << tavix_platform::render(tensor);
    ++compared;
  }
  // At least 5000 of the 20000 draws must reach the comparison.
  EXPECT_GE(compared, 5000);
}

} // namespace
} // namespace tavix_codegen::mid::shard_judgement_test
