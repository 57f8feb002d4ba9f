// The named layout constructors: every layout the planner, the estimates and the later stages
// plan with. FromEnd(2) is the row axis, FromEnd(1) the column axis and FromEnd(3) the head
// axis of attention tensors. A few constructors return a simpler constructor's value exactly,
// so that equal placements compare equal.
#include "tavix_codegen/mid/layout.hpp"

#include <limits>

#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::mid {

namespace {

using tensor_axis::FromEnd;

// Column block size of `panel_output` and of the output columns of `block_major_matrix`;
// `panel_output_grid` only collapses onto `panel_output` when it is asked for this same block.
constexpr std::uint32_t PANEL_OUTPUT_COLUMN_BLOCK = 64;
// Column block of every block-major order built here, plain or transposed; it stays fixed whatever
// `output_column_block` the caller passes.
constexpr std::uint16_t BLOCK_MAJOR_COLUMN_BLOCK = 16;

// Leaves the tile stride unset, so unless `with_tile_stride` follows, the validator uses the
// running product of the replicas and the partitions of the axes listed before this one as its
// stride.
AxisTiling axis(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block_size,
                Padding padding) {
  return AxisTiling::create(FromEnd{from_end}, partitions, block_size, padding);
}

ElementOrder panel(PanelOrder order) {
  return element_order::Panel{order};
}

// Only the row block varies; the column block is always `BLOCK_MAJOR_COLUMN_BLOCK`.
ElementOrder block_major_matrix_order(std::uint16_t row_block) {
  return element_order::BlockMajor{
      block_major_order::Matrix{.row_block = row_block, .column_block = BLOCK_MAJOR_COLUMN_BLOCK}};
}

// The tile-index stride of a grid's column coordinate and of its row coordinate.
std::uint16_t column_stride(GridOrder grid_order, std::uint16_t row_partitions) {
  // With RowsFast the row coordinate changes fastest, so tile = column x row partitions + row. For
  // example, with 2 rows and 3 columns, RowsFast gives a column stride of 2 and tile 5 is column
  // 2, row 1; otherwise the column stride is 1.
  return grid_order == GridOrder::RowsFast ? row_partitions : 1;
}
std::uint16_t row_stride(GridOrder grid_order, std::uint16_t column_partitions) {
  // The mirror of `column_stride`: with 2 rows and 3 columns, RowsFast gives a row stride of 1,
  // and the other order gives 3, so tile 5 is row 1, column 2.
  return grid_order == GridOrder::RowsFast ? 1 : column_partitions;
}

// The product is taken wide and then clamped. For example, 300 x 300 = 90000 is clamped to 65535;
// the validator, which multiplies replicas and partitions in u32, then implies 90000 and fails
// with `TileCountMismatch` instead of wrapping.
std::uint16_t saturating_tile_count(std::uint16_t a, std::uint16_t b) {
  return tavix_platform::saturating_cast<std::uint16_t>(tavix_platform::widening_mul(a, b));
}

// The product of three u16 counts, 0 when it does not fit u16 (the layout then fails with
// `EmptyTileGroup`).
std::uint16_t storage_tile_count(std::uint16_t a, std::uint16_t b, std::uint16_t c) {
  // a x b fits in u32 and the third factor brings it to at most about 2^48, so the u64 product
  // cannot wrap.
  const std::uint64_t product =
      std::uint64_t{tavix_platform::widening_mul(a, b)} * std::uint64_t{c};
  // For example, 256 columns x 256 inner x 1 copy = 65536 exceeds the bound and gives 0.
  if (product > std::numeric_limits<std::uint16_t>::max())
    return 0;
  return static_cast<std::uint16_t>(product);
}

// Only the element order changes; the tiling and the memory class are kept, so a result layout
// keeps the interleaved class of the output layout it is built from.
Layout with_order(Layout layout, PanelOrder order) {
  layout.order = panel(order);
  return layout;
}

} // namespace

// Every layout built through this helper gets row-major order and the standard memory class.
Layout Layout::row_major(TensorTiling tiling) {
  return Layout{.order = element_order::RowMajor{},
                .tiling = std::move(tiling),
                .memory_class = MemoryClass::Tavix21Standard};
}

Layout Layout::logical_linear(std::uint16_t tile_count, std::uint32_t grain) {
  return row_major(TensorTiling::linear(tile_count, grain));
}

// Unlike `logical_linear`, this keeps this layout's element order and memory class and replaces
// only the tiling.
Layout Layout::with_retained_order_linear_ownership(std::uint16_t tile_count,
                                                    std::uint32_t grain) const {
  return Layout{.order = order,
                .tiling = TensorTiling::linear(tile_count, grain),
                .memory_class = memory_class};
}

Layout Layout::row_sharded(std::uint16_t tile_count) {
  return row_major(TensorTiling::sharded(FromEnd{2}, tile_count));
}

Layout Layout::head_sharded(std::uint16_t tile_count) {
  return row_major(TensorTiling::sharded(FromEnd{3}, tile_count));
}

// The head axis has stride 1 and the query axis has stride `heads`, so tile = query partition x
// heads + head. With 4 heads and 2 query partitions, tile 6 is query partition 1, head 2. These
// strides form a chain (spans 4, then 8, which divides 8 tiles), so the validator accepts them
// without the full count.
TensorTiling Layout::attention_tiling(std::uint16_t heads, std::uint16_t query_partitions) {
  return TensorTiling{
      .tile_count = saturating_tile_count(heads, query_partitions),
      .replicas = 1,
      .axes = {axis(2, query_partitions, 1, Padding::Reject).with_tile_stride(heads),
               axis(3, heads, 1, Padding::Reject).with_tile_stride(1)}};
}

Layout Layout::attention_query(std::uint16_t heads, std::uint16_t query_partitions) {
  TensorTiling tiling = attention_tiling(heads, query_partitions);
  // A single partition adds no tile digit; it only zero-pads the column axis to whole panels.
  tiling.axes.push_back(axis(1, 1, ATTENTION_PANEL_COLUMNS, Padding::Zero));
  return Layout{.order = panel(PanelOrder::Left),
                .tiling = std::move(tiling),
                .memory_class = MemoryClass::Tavix21Standard};
}

Layout Layout::attention_output(std::uint16_t heads, std::uint16_t query_partitions) {
  TensorTiling tiling = attention_tiling(heads, query_partitions);
  tiling.axes.push_back(axis(1, 1, ATTENTION_PANEL_COLUMNS, Padding::Zero));
  // The same tiling as the query layout, but row-major and never a panel.
  return row_major(std::move(tiling));
}

// The axes are listed head first, but the explicit strides give the same tile numbering as
// `attention_tiling`. Key rows are zero-padded to whole key blocks instead of rejected. The
// TransposedRight order is one of the orders `requires_direct_population` reports.
Layout Layout::attention_key(std::uint16_t heads, std::uint16_t key_partitions) {
  return Layout{
      .order = panel(PanelOrder::TransposedRight),
      .tiling =
          TensorTiling{.tile_count = saturating_tile_count(heads, key_partitions),
                       .replicas = 1,
                       .axes = {axis(3, heads, 1, Padding::Reject).with_tile_stride(1),
                                axis(2, key_partitions, ATTENTION_KEY_BLOCK_ROWS, Padding::Zero)
                                    .with_tile_stride(heads),
                                axis(1, 1, ATTENTION_PANEL_COLUMNS, Padding::Zero)}},
      .memory_class = MemoryClass::Tavix21Standard};
}

Layout Layout::attention_block_major_key_value(std::uint16_t heads, std::uint16_t key_partitions) {
  // The tiling and memory class come from `attention_key`; only the order is swapped. A plain
  // block-major Matrix order is not one that needs direct population.
  Layout layout = attention_key(heads, key_partitions);
  // One block per key block and panel: the piece tile lowering packs and broadcasts.
  layout.order = element_order::BlockMajor{block_major_order::Matrix{
      .row_block = ATTENTION_KEY_BLOCK_ROWS, .column_block = ATTENTION_PANEL_COLUMNS}};
  return layout;
}

Layout Layout::panel_left(std::uint16_t inner, std::uint16_t tile_count) {
  // Rows are split into `tile_count` parts with default strides, so tile i holds row part i; the
  // column axis stays whole and is zero-padded to `inner`.
  return Layout{.order = panel(PanelOrder::Left),
                .tiling = TensorTiling{.tile_count = tile_count,
                                       .replicas = 1,
                                       .axes = {axis(2, tile_count, 1, Padding::Reject),
                                                axis(1, 1, inner, Padding::Zero)}},
                .memory_class = MemoryClass::Tavix21Standard};
}

Layout Layout::panel_output(std::uint16_t tile_count) {
  // The same row split as `panel_left`, but in interleaved memory with 64-column output blocks.
  return Layout{.order = panel(PanelOrder::Output),
                .tiling =
                    TensorTiling{.tile_count = tile_count,
                                 .replicas = 1,
                                 .axes = {axis(2, tile_count, 1, Padding::Reject),
                                          axis(1, 1, PANEL_OUTPUT_COLUMN_BLOCK, Padding::Zero)}},
                .memory_class = MemoryClass::Tavix21Interleaved};
}

Layout Layout::panel_left_result(std::uint16_t tile_count) {
  // This differs from `panel_left`: it keeps the interleaved class and fixed column block of
  // `panel_output`.
  return with_order(panel_output(tile_count), PanelOrder::Left);
}

Layout Layout::panel_output_replicated_grid(std::uint16_t tile_count, std::uint16_t row_partitions,
                                            std::uint16_t column_replicas) {
  // The row axis takes its default stride, which starts from the replica count, so tile = row x
  // copies + copy. With 2 rows and 3 copies, tile 4 is row 1, copy 1. A `tile_count` other than
  // rows x copies fails validation with `TileCountMismatch`.
  if (column_replicas == 1 && tile_count == row_partitions)
    return panel_output(tile_count);
  return Layout{.order = panel(PanelOrder::Output),
                .tiling =
                    TensorTiling{.tile_count = tile_count,
                                 .replicas = column_replicas,
                                 .axes = {axis(2, row_partitions, 1, Padding::Reject),
                                          axis(1, 1, PANEL_OUTPUT_COLUMN_BLOCK, Padding::Zero)}},
                .memory_class = MemoryClass::Tavix21Interleaved};
}

// The left operand is copied to every column of the grid: the column coordinate is the
// replica index.
Layout Layout::panel_left_grid(std::uint16_t inner, std::uint16_t tile_count,
                               std::uint16_t row_partitions, std::uint16_t column_partitions,
                               GridOrder grid_order) {
  // With RowsFast the row stride is 1, so tile = copy x rows + row; otherwise it is the column
  // count, so tile = row x columns + copy. Either way, with tile_count = rows x columns, the
  // single digit's span divides the tile count.
  if (column_partitions == 1 && row_partitions == tile_count)
    return panel_left(inner, tile_count);
  return Layout{
      .order = panel(PanelOrder::Left),
      .tiling =
          TensorTiling{.tile_count = tile_count,
                       .replicas = column_partitions,
                       .axes = {axis(2, row_partitions, 1, Padding::Reject)
                                    .with_tile_stride(row_stride(grid_order, column_partitions)),
                                axis(1, 1, inner, Padding::Zero)}},
      .memory_class = MemoryClass::Tavix21Standard};
}

// Tile = (row x inner partitions + inner) x column partitions + column; the column coordinate
// is the replica index.
Layout Layout::panel_left_parallel_grid(std::uint16_t inner, std::uint16_t tile_count,
                                        std::uint16_t row_partitions,
                                        std::uint16_t column_partitions,
                                        std::uint16_t inner_partitions) {
  // The inner axis's default stride starts at the replica count and the row axis's at copies x
  // inner partitions, which gives the numbering stated above. For example, with 2 columns, 3 inner
  // and 2 rows, tile 9 is row 1, inner 1, copy 1.
  return Layout{.order = panel(PanelOrder::Left),
                .tiling = TensorTiling{.tile_count = tile_count,
                                       .replicas = column_partitions,
                                       .axes = {axis(1, inner_partitions, inner, Padding::Zero),
                                                axis(2, row_partitions, 1, Padding::Reject)}},
                .memory_class = MemoryClass::Tavix21Standard};
}

Layout Layout::panel_transposed_left_parallel_grid(std::uint16_t inner, std::uint16_t tile_count,
                                                   std::uint16_t row_partitions,
                                                   std::uint16_t column_partitions,
                                                   std::uint16_t inner_partitions) {
  // The same numbering as `panel_left_parallel_grid`, but the roles of the two axes are swapped:
  // the inner partitions lie on the row axis and the row partitions on the column axis, in
  // TransposedLeft order.
  return Layout{.order = panel(PanelOrder::TransposedLeft),
                .tiling = TensorTiling{.tile_count = tile_count,
                                       .replicas = column_partitions,
                                       .axes = {axis(2, inner_partitions, inner, Padding::Zero),
                                                axis(1, row_partitions, 1, Padding::Reject)}},
                .memory_class = MemoryClass::Tavix21Standard};
}

Layout Layout::panel_output_grid(std::uint32_t output_column_block, std::uint16_t tile_count,
                                 std::uint16_t row_partitions, std::uint16_t column_partitions,
                                 GridOrder grid_order) {
  // All three conditions must hold, so any other column block keeps the grid form even with a
  // single column.
  if (output_column_block == PANEL_OUTPUT_COLUMN_BLOCK && column_partitions == 1 &&
      row_partitions == tile_count)
    return panel_output(tile_count);
  // Both strides are explicit. With RowsFast, 2 rows and 3 columns, tile = column x 2 + row;
  // otherwise tile = row x 3 + column. A tile count other than rows x columns is reported as
  // `TileCountMismatch`.
  return Layout{
      .order = panel(PanelOrder::Output),
      .tiling =
          TensorTiling{.tile_count = tile_count,
                       .replicas = 1,
                       .axes = {axis(1, column_partitions, output_column_block, Padding::Zero)
                                    .with_tile_stride(column_stride(grid_order, row_partitions)),
                                axis(2, row_partitions, 1, Padding::Reject)
                                    .with_tile_stride(row_stride(grid_order, column_partitions))}},
      .memory_class = MemoryClass::Tavix21Interleaved};
}

Layout Layout::panel_left_result_grid(std::uint32_t output_column_block, std::uint16_t tile_count,
                                      std::uint16_t row_partitions, std::uint16_t column_partitions,
                                      GridOrder grid_order) {
  // When `panel_output_grid` collapses, this yields exactly `panel_left_result`, since both
  // re-order the same `panel_output` value.
  return with_order(panel_output_grid(output_column_block, tile_count, row_partitions,
                                      column_partitions, grid_order),
                    PanelOrder::Left);
}

Layout Layout::panel_transposed_output_grid(std::uint32_t output_column_block,
                                            std::uint16_t tile_count, std::uint16_t row_partitions,
                                            std::uint16_t column_partitions, GridOrder grid_order) {
  // The same strides as `panel_output_grid`, but the column partitions lie on the row axis and the
  // row partitions on the column axis.
  return Layout{
      .order = panel(PanelOrder::TransposedOutput),
      .tiling =
          TensorTiling{.tile_count = tile_count,
                       .replicas = 1,
                       .axes = {axis(2, column_partitions, output_column_block, Padding::Zero)
                                    .with_tile_stride(column_stride(grid_order, row_partitions)),
                                axis(1, row_partitions, 1, Padding::Reject)
                                    .with_tile_stride(row_stride(grid_order, column_partitions))}},
      .memory_class = MemoryClass::Tavix21Interleaved};
}

Layout Layout::panel_transposed_left_result_grid(std::uint32_t output_column_block,
                                                 std::uint16_t tile_count,
                                                 std::uint16_t row_partitions,
                                                 std::uint16_t column_partitions,
                                                 GridOrder grid_order) {
  // Keeps the interleaved class of the transposed output grid; no collapse happens here, because
  // `panel_transposed_output_grid` has none.
  return with_order(panel_transposed_output_grid(output_column_block, tile_count, row_partitions,
                                                 column_partitions, grid_order),
                    PanelOrder::TransposedLeft);
}

Layout Layout::block_major_matrix(std::uint16_t row_block, std::uint16_t tile_count) {
  // With one inner partition and one copy, the storage tile count is `tile_count` itself, and the
  // column coordinate is the tile index.
  return block_major_matrix_storage(row_block, PANEL_OUTPUT_COLUMN_BLOCK, tile_count, 1, 1,
                                    MemoryClass::Tavix21Standard);
}

// The weights are copied to every row of the grid: the row coordinate is the replica index.
Layout Layout::block_major_matrix_grid(std::uint16_t inner, std::uint32_t output_column_block,
                                       std::uint16_t tile_count, std::uint16_t row_partitions,
                                       std::uint16_t column_partitions, GridOrder grid_order) {
  // The row axis has one partition and is zero-padded to `inner` whole. The column stride is the
  // row count under RowsFast, so tile = column x rows + copy; otherwise it is 1, so tile = copy x
  // columns + column.
  return Layout{
      .order = block_major_matrix_order(inner),
      .tiling =
          TensorTiling{.tile_count = tile_count,
                       .replicas = row_partitions,
                       .axes = {axis(2, 1, inner, Padding::Zero),
                                axis(1, column_partitions, output_column_block, Padding::Zero)
                                    .with_tile_stride(column_stride(grid_order, row_partitions))}},
      .memory_class = MemoryClass::Tavix21Standard};
}

// Tile = (inner x copies + copy) x column partitions + column: the explicit column stride 1
// puts the copies between the column and inner coordinates, which only the full mapping check
// accepts when there are several copies and inner partitions.
Layout Layout::block_major_matrix_storage(std::uint16_t inner_block,
                                          std::uint32_t output_column_block,
                                          std::uint16_t column_partitions,
                                          std::uint16_t inner_partitions, std::uint16_t copies,
                                          MemoryClass memory_class) {
  // The inner axis's default stride is copies x columns. With 2 columns, 3 inner partitions and 2
  // copies, there are 12 tiles and the inner stride is 4, so tile 7 is column 1, inner 1. When
  // `storage_tile_count` returns 0, validation stops at `EmptyTileGroup`.
  return Layout{
      .order = block_major_matrix_order(inner_block),
      .tiling = TensorTiling{.tile_count =
                                 storage_tile_count(column_partitions, inner_partitions, copies),
                             .replicas = copies,
                             .axes = {axis(1, column_partitions, output_column_block, Padding::Zero)
                                          .with_tile_stride(1),
                                      axis(2, inner_partitions, inner_block, Padding::Zero)}},
      .memory_class = memory_class};
}

Layout Layout::transposed_block_major_matrix_storage(
    std::uint16_t inner_block, std::uint32_t output_column_block, std::uint16_t column_partitions,
    std::uint16_t inner_partitions, std::uint16_t copies, MemoryClass memory_class) {
  // TransposedMatrix order makes `requires_direct_population` true. The column partitions lie on
  // the row axis and the inner partitions on the column axis; the column block is again the fixed
  // constant, not `output_column_block`.
  return Layout{
      .order = element_order::BlockMajor{block_major_order::TransposedMatrix{
          .row_block = inner_block, .column_block = BLOCK_MAJOR_COLUMN_BLOCK}},
      .tiling = TensorTiling{.tile_count =
                                 storage_tile_count(column_partitions, inner_partitions, copies),
                             .replicas = copies,
                             .axes = {axis(2, column_partitions, output_column_block, Padding::Zero)
                                          .with_tile_stride(1),
                                      axis(1, inner_partitions, inner_block, Padding::Zero)}},
      .memory_class = memory_class};
}

} // namespace tavix_codegen::mid
