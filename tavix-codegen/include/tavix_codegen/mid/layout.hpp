// Layouts: the element order in which each tile stores its piece, the tensor tiling and the
// memory class, with the named constructors every planned layout comes from and
// `padded_shape`, the one validator of a layout against a shape.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <variant>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/mid/tiling.hpp"
#include "tavix_platform/describe.hpp"
#include "tavix_platform/hash.hpp"

namespace tavix_codegen::mid {

// The orders in which the matrix unit reads its operands and writes its results.
enum class PanelOrder : std::uint8_t {
  Left,
  TransposedLeft,
  TransposedRight,
  Output,
  TransposedOutput
};
TAVIX_DESCRIBE_ENUM(PanelOrder, Left, TransposedLeft, TransposedRight, Output, TransposedOutput)

namespace block_major_order {
// The matrix (the last two axes) in blocks of `row_block` rows by `column_block` columns.
struct Matrix {
  std::uint16_t row_block = 0;
  std::uint16_t column_block = 0;
  auto operator<=>(const Matrix&) const = default;
};
TAVIX_DESCRIBE(Matrix, row_block, column_block)

// The transposed matrix stored the same way.
struct TransposedMatrix {
  std::uint16_t row_block = 0;
  std::uint16_t column_block = 0;
  auto operator<=>(const TransposedMatrix&) const = default;
};
TAVIX_DESCRIBE(TransposedMatrix, row_block, column_block)
} // namespace block_major_order

using BlockMajorOrder =
    std::variant<block_major_order::Matrix, block_major_order::TransposedMatrix>;

namespace element_order {
struct RowMajor {
  auto operator<=>(const RowMajor&) const = default;
};
TAVIX_DESCRIBE(RowMajor)

struct BlockMajor {
  BlockMajorOrder order;
  auto operator<=>(const BlockMajor&) const = default;
};
TAVIX_DESCRIBE(BlockMajor, order)

struct Panel {
  PanelOrder order = PanelOrder::Left;
  auto operator<=>(const Panel&) const = default;
};
TAVIX_DESCRIBE(Panel, order)
} // namespace element_order

// How one tile orders the elements of its piece.
using ElementOrder =
    std::variant<element_order::RowMajor, element_order::BlockMajor, element_order::Panel>;

namespace element_order {
// True for the transposed block-major and transposed-right panel orders: the mid-level lowering
// accepts such a requirement only for an automatic input or a value already in that order.
[[nodiscard]] bool requires_direct_population(const ElementOrder& order);
} // namespace element_order

// Which axis of a two-dimensional tile grid varies fastest along the tile index.
enum class GridOrder : std::uint8_t { ColumnsFast, RowsFast };
TAVIX_DESCRIBE_ENUM(GridOrder, ColumnsFast, RowsFast)

// Blocked attention takes keys and values in blocks of this many rows: the key layouts are
// partitioned by it, the plan contract holds a plan to it, and tile lowering stages and packs
// one block at a time. The cost model and the estimates price the same blocks.
inline constexpr std::uint32_t ATTENTION_KEY_BLOCK_ROWS = 64;
// Attention operands are padded to whole panels of this many columns, the unit in which tile
// lowering packs and broadcasts a key or value block.
inline constexpr std::uint32_t ATTENTION_PANEL_COLUMNS = 16;
// The attention softmax writes this many columns beyond the key block into its weights, which
// tile lowering allocates and the memory estimate counts.
inline constexpr std::uint32_t ATTENTION_WEIGHTS_EXTRA_COLUMNS = 16;

struct Layout {
  ElementOrder order;
  TensorTiling tiling;
  MemoryClass memory_class = MemoryClass::Tavix21Standard;

  // The zero-padded shape the tiles store, or why the layout does not fit the shape. Only the
  // tiling takes part.
  [[nodiscard]] std::expected<graph::TensorShape, LayoutError>
  padded_shape(const graph::TensorShape& shape) const;

  // Named constructors. They validate nothing; a wrong tile count shows in `padded_shape`.
  [[nodiscard]] static Layout row_major(TensorTiling tiling);
  [[nodiscard]] static Layout logical_linear(std::uint16_t tile_count, std::uint32_t grain);
  // This layout's order and memory class over a linear tiling.
  [[nodiscard]] Layout with_retained_order_linear_ownership(std::uint16_t tile_count,
                                                            std::uint32_t grain) const;
  [[nodiscard]] static Layout row_sharded(std::uint16_t tile_count);
  [[nodiscard]] static Layout head_sharded(std::uint16_t tile_count);

  // Attention: tile = row (or key) partition x heads + head; tile counts saturate at 65535.
  [[nodiscard]] static TensorTiling attention_tiling(std::uint16_t heads,
                                                     std::uint16_t query_partitions);
  [[nodiscard]] static Layout attention_query(std::uint16_t heads, std::uint16_t query_partitions);
  [[nodiscard]] static Layout attention_output(std::uint16_t heads, std::uint16_t query_partitions);
  [[nodiscard]] static Layout attention_key(std::uint16_t heads, std::uint16_t key_partitions);
  [[nodiscard]] static Layout attention_block_major_key_value(std::uint16_t heads,
                                                              std::uint16_t key_partitions);

  // Matrix-unit operands and results on one axis of tiles.
  [[nodiscard]] static Layout panel_left(std::uint16_t inner, std::uint16_t tile_count);
  [[nodiscard]] static Layout panel_output(std::uint16_t tile_count);
  [[nodiscard]] static Layout panel_left_result(std::uint16_t tile_count);

  // Matrix-unit operands and results on a two-dimensional tile grid.
  [[nodiscard]] static Layout panel_output_replicated_grid(std::uint16_t tile_count,
                                                           std::uint16_t row_partitions,
                                                           std::uint16_t column_replicas);
  [[nodiscard]] static Layout panel_left_grid(std::uint16_t inner, std::uint16_t tile_count,
                                              std::uint16_t row_partitions,
                                              std::uint16_t column_partitions,
                                              GridOrder grid_order);
  [[nodiscard]] static Layout panel_left_parallel_grid(std::uint16_t inner,
                                                       std::uint16_t tile_count,
                                                       std::uint16_t row_partitions,
                                                       std::uint16_t column_partitions,
                                                       std::uint16_t inner_partitions);
  [[nodiscard]] static Layout panel_transposed_left_parallel_grid(std::uint16_t inner,
                                                                  std::uint16_t tile_count,
                                                                  std::uint16_t row_partitions,
                                                                  std::uint16_t column_partitions,
                                                                  std::uint16_t inner_partitions);
  [[nodiscard]] static Layout panel_output_grid(std::uint32_t output_column_block,
                                                std::uint16_t tile_count,
                                                std::uint16_t row_partitions,
                                                std::uint16_t column_partitions,
                                                GridOrder grid_order);
  [[nodiscard]] static Layout panel_left_result_grid(std::uint32_t output_column_block,
                                                     std::uint16_t tile_count,
                                                     std::uint16_t row_partitions,
                                                     std::uint16_t column_partitions,
                                                     GridOrder grid_order);
  [[nodiscard]] static Layout panel_transposed_output_grid(std::uint32_t output_column_block,
                                                           std::uint16_t tile_count,
                                                           std::uint16_t row_partitions,
                                                           std::uint16_t column_partitions,
                                                           GridOrder grid_order);
  [[nodiscard]] static Layout panel_transposed_left_result_grid(std::uint32_t output_column_block,
                                                                std::uint16_t tile_count,
                                                                std::uint16_t row_partitions,
                                                                std::uint16_t column_partitions,
                                                                GridOrder grid_order);

  // Matrix-product weights in block-major order.
  [[nodiscard]] static Layout block_major_matrix(std::uint16_t row_block, std::uint16_t tile_count);
  [[nodiscard]] static Layout
  block_major_matrix_grid(std::uint16_t inner, std::uint32_t output_column_block,
                          std::uint16_t tile_count, std::uint16_t row_partitions,
                          std::uint16_t column_partitions, GridOrder grid_order);
  // Tile count column partitions x inner partitions x copies, 0 when that overflows u16.
  [[nodiscard]] static Layout
  block_major_matrix_storage(std::uint16_t inner_block, std::uint32_t output_column_block,
                             std::uint16_t column_partitions, std::uint16_t inner_partitions,
                             std::uint16_t copies, MemoryClass memory_class);
  [[nodiscard]] static Layout transposed_block_major_matrix_storage(
      std::uint16_t inner_block, std::uint32_t output_column_block, std::uint16_t column_partitions,
      std::uint16_t inner_partitions, std::uint16_t copies, MemoryClass memory_class);

  auto operator<=>(const Layout&) const = default;
};
TAVIX_DESCRIBE(Layout, order, tiling, memory_class)

} // namespace tavix_codegen::mid

// Parts of the rearrangement-cost cache key.
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::block_major_order::Matrix);
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::block_major_order::TransposedMatrix);
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::element_order::RowMajor);
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::element_order::BlockMajor);
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::element_order::Panel);
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::Layout);
