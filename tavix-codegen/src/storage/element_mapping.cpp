// The element orders' index and coordinate functions. Intermediate terms are computed exactly
// in u64 and narrowed where the result must fit its width, so an index either is exact or
// fails with `Overflow`; every named step is checked because every term is at most the final
// index. The index path allocates nothing: the byte-span walk evaluates it per run of elements.
#include "tavix_codegen/storage/element_mapping.hpp"

#include <algorithm>
#include <limits>

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::storage {

namespace {

using mid::PanelOrder;

// Fixed 16-column panel widths of the Output and right orders. They do not depend on precision,
// unlike the Left panels' micro dimension from panel_micro_dimension.
constexpr std::uint32_t OUTPUT_PANEL_COLUMNS = 16;
constexpr std::uint32_t RIGHT_PANEL_COLUMNS = 16;

std::unexpected<StorageError> overflow() {
  return std::unexpected<StorageError>(storage_error::Overflow{});
}
std::unexpected<StorageError> invalid_view() {
  return std::unexpected<StorageError>(storage_error::InvalidView{});
}

// Narrows a 64-bit term to u32, failing with Overflow instead of truncating.
[[nodiscard]] std::expected<std::uint32_t, StorageError> narrow(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max())
    return overflow();
  return static_cast<std::uint32_t>(value);
}

// The output panel's column permutation: the in-panel column bits (c3 c2 c1 c0) are stored at
// (c2 c1 c3 c0), so a stored row holds the column pairs 0, 8, 2, 10, 4, 12, 6, 14 (each with
// its odd neighbour).
constexpr std::uint32_t output_position(std::uint32_t column_in_panel) {
  // Example: column 5 is pair 2, stored as pair (2 % 4) x 2 + 2 / 4 = 4, so it lands at position
  // 9; column 9 is pair 4, stored as pair 1, so it lands at position 3.
  const std::uint32_t logical_pair = column_in_panel / 2;
  const std::uint32_t physical_pair = (logical_pair % 4) * 2 + logical_pair / 4;
  return physical_pair * 2 + column_in_panel % 2;
}

// Inverse of output_position. Example: position 9 is stored pair 4, whose logical pair is (4 % 2)
// x 4 + 4 / 2 = 2, giving column 5.
constexpr std::uint32_t output_column(std::uint32_t position) {
  const std::uint32_t physical_pair = position / 2;
  const std::uint32_t logical_pair = (physical_pair % 2) * 4 + physical_pair / 2;
  return logical_pair * 2 + position % 2;
}

// Left panels are micro columns wide, hold every row and are row-major inside. Example with micro
// 4, 3 rows and 8 columns: row 2, column 5 is in panel 1 at 1 x 3 x 4 + 2 x 4 + 1 = 21. The caller
// checks bounds; a column count that is not a multiple of micro fails with PanelBlock.
[[nodiscard]] std::expected<std::uint32_t, StorageError>
left_index(std::uint32_t micro, std::uint32_t rows, std::uint32_t columns, std::uint32_t row,
           std::uint32_t column) {
  if (columns % micro != 0)
    return std::unexpected(storage_error::PanelBlock{PanelOrder::Left});
  const std::uint32_t panel_rows = TAVIX_TRY(narrow(std::uint64_t{column / micro} * rows));
  const std::uint32_t panel_base = TAVIX_TRY(narrow(std::uint64_t{panel_rows} * micro));
  return narrow(std::uint64_t{panel_base} + std::uint64_t{row} * micro + column % micro);
}

// Output panels are 16 columns wide over every row, and each stored row is permuted by
// output_position. Example with 2 rows: row 1, column 21 is panel 1 at 32 + 16 +
// output_position(5) = 57.
[[nodiscard]] std::expected<std::uint32_t, StorageError>
output_index(std::uint32_t rows, std::uint32_t columns, std::uint32_t row, std::uint32_t column) {
  if (columns % OUTPUT_PANEL_COLUMNS != 0)
    return std::unexpected(storage_error::PanelBlock{PanelOrder::Output});
  const std::uint32_t panel_base = TAVIX_TRY(narrow(std::uint64_t{column / OUTPUT_PANEL_COLUMNS} *
                                                    (std::uint64_t{rows} * OUTPUT_PANEL_COLUMNS)));
  return narrow(std::uint64_t{panel_base} + std::uint64_t{row} * OUTPUT_PANEL_COLUMNS +
                output_position(column % OUTPUT_PANEL_COLUMNS));
}

// outer x (rows x columns) + within, the index of an element of one matrix of a batch.
[[nodiscard]] std::expected<std::uint64_t, StorageError> batched_index(std::uint64_t outer,
                                                                       std::uint32_t rows,
                                                                       std::uint32_t columns,
                                                                       std::uint32_t within) {
  // rows x columns of two u32 values cannot overflow u64, so only the product with outer and the
  // final sum are checked.
  const auto base = tavix_platform::checked_mul(outer, std::uint64_t{rows} * columns);
  if (!base)
    return overflow();
  const auto index = tavix_platform::checked_add(*base, std::uint64_t{within});
  if (!index)
    return overflow();
  return *index;
}

// rows x the product of the batch widths: the `Left` and `Output` orders run one panel through
// every matrix of the batch.
[[nodiscard]] std::expected<std::uint32_t, StorageError>
folded_rows(std::uint32_t rows, std::span<const std::uint32_t> leading_widths) {
  // Example: 3 rows under batch widths 2 and 4 fold to 24 rows; a product beyond u32 fails with
  // Overflow.
  std::uint32_t flat_rows = rows;
  for (const std::uint32_t width : leading_widths) {
    const auto product = tavix_platform::checked_mul(flat_rows, width);
    if (!product)
      return overflow();
    flat_rows = *product;
  }
  return flat_rows;
}

// Needs rank 2 or more, which physical_index checks. Transposed roles index each matrix on its own
// and offset it by outer whole matrices. Left and Output instead treat the batch as one tall
// matrix and place the row at outer x rows + row.
[[nodiscard]] std::expected<std::uint64_t, StorageError>
panel_index(PanelOrder role, const mid::Precision& precision, std::span<const std::uint32_t> widths,
            std::span<const std::uint32_t> coordinates, std::uint64_t outer) {
  const std::size_t rank = widths.size();
  const std::uint32_t rows = widths[rank - 2];
  const std::uint32_t columns = widths[rank - 1];
  const std::uint32_t row = coordinates[rank - 2];
  const std::uint32_t column = coordinates[rank - 1];
  switch (role) {
  // The right layout is applied to the transpose, so rows and columns swap on the way in.
  case PanelOrder::TransposedRight:
    return batched_index(outer, rows, columns,
                         TAVIX_TRY(right_matrix_index(precision, columns, rows, column, row)));
  case PanelOrder::TransposedLeft:
  case PanelOrder::TransposedOutput:
    return batched_index(
        outer, rows, columns,
        TAVIX_TRY(panel_matrix_index(role, precision, rows, columns, row, column)));
  case PanelOrder::Left:
  case PanelOrder::Output:
    break;
  }
  // Example: batch width 2 and 3 rows give 6 flat rows, and outer 1, row 2 becomes flat row 5.
  const std::uint32_t flat_rows = TAVIX_TRY(folded_rows(rows, widths.first(rank - 2)));
  // outer must fit u32, and the three steps are chained, so a failure in the cast, the product or
  // the sum reports Overflow.
  const auto outer_row = tavix_platform::checked_cast<std::uint32_t>(outer);
  const auto scaled = outer_row ? tavix_platform::checked_mul(*outer_row, rows) : std::nullopt;
  const auto flat_row = scaled ? tavix_platform::checked_add(*scaled, row) : std::nullopt;
  if (!flat_row)
    return overflow();
  return TAVIX_TRY(panel_matrix_index(role, precision, flat_rows, columns, *flat_row, column));
}

} // namespace

// A mixed-radix row-major index over the axes both spans share. A coordinate at or past its width
// fails with InvalidView, and a product or sum past u64 fails with Overflow. Example: widths 2, 3,
// 4 and coordinates 1, 2, 3 give (1 x 3 + 2) x 4 + 3 = 23; no axes give 0.
[[nodiscard]] std::expected<std::uint64_t, StorageError>
encode_row_major(std::span<const std::uint32_t> widths,
                 std::span<const std::uint32_t> coordinates) {
  std::uint64_t index = 0;
  const std::size_t axes = std::min(widths.size(), coordinates.size());
  for (std::size_t axis = 0; axis < axes; ++axis) {
    if (coordinates[axis] >= widths[axis])
      return invalid_view();
    const auto scaled = tavix_platform::checked_mul(index, std::uint64_t{widths[axis]});
    const auto next = scaled
                          ? tavix_platform::checked_add(*scaled, std::uint64_t{coordinates[axis]})
                          : std::nullopt;
    if (!next)
      return overflow();
    index = *next;
  }
  return index;
}

// Peels axes from the last. Example: 23 over widths 2, 3, 4 gives 3 (leaving 5), then 2 (leaving
// 1), then 1. Any quotient left after the first axis is dropped; sizes must match and widths must
// be non-zero.
void decode_row_major(std::span<const std::uint32_t> widths, std::uint64_t linear,
                      std::span<std::uint32_t> output) {
  TAVIX_INVARIANT(output.size() == widths.size(), "{} coordinates decoded over {} widths",
                  output.size(), widths.size());
  for (std::size_t axis = widths.size(); axis-- > 0;) {
    TAVIX_INVARIANT(widths[axis] != 0, "row-major decoding over a zero width on axis {}", axis);
    output[axis] = static_cast<std::uint32_t>(linear % widths[axis]);
    linear /= widths[axis];
  }
}

// Row-major orders index the whole box directly. Matrix orders need rank 2 or more: the leading
// axes give the matrix number outer, and the panel or block-major layout places the last two axes.
// An order that is neither row-major nor panel is read as block-major.
[[nodiscard]] std::expected<std::uint64_t, StorageError>
physical_index(const low::LowShard& shard, std::span<const std::uint32_t> widths,
               std::span<const std::uint32_t> coordinates) {
  TAVIX_INVARIANT(coordinates.size() == widths.size(), "{} coordinates for {} widths",
                  coordinates.size(), widths.size());
  const mid::ElementOrder& order = shard.tensor_type.format.layout.order;
  const mid::Precision& precision = shard.tensor_type.format.precision;
  if (std::holds_alternative<mid::element_order::RowMajor>(order))
    return encode_row_major(widths, coordinates);
  const std::size_t rank = widths.size();
  if (rank < 2)
    return std::unexpected(storage_error::MatrixRank{});
  const std::uint64_t outer =
      TAVIX_TRY(encode_row_major(widths.first(rank - 2), coordinates.first(rank - 2)));
  if (const auto* panel = std::get_if<mid::element_order::Panel>(&order))
    return panel_index(panel->order, precision, widths, coordinates, outer);
  const auto& block_major = std::get<mid::element_order::BlockMajor>(order);
  const std::uint32_t rows = widths[rank - 2];
  const std::uint32_t columns = widths[rank - 1];
  const std::uint32_t within = TAVIX_TRY(block_major_matrix_index(
      block_major.order, precision, rows, columns, coordinates[rank - 2], coordinates[rank - 1]));
  return batched_index(outer, rows, columns, within);
}

// Inverse of physical_index over the same widths, returning one coordinate per width.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, StorageError>
physical_coordinates(const low::LowShard& shard, std::span<const std::uint32_t> widths,
                     std::uint64_t physical) {
  const mid::ElementOrder& order = shard.tensor_type.format.layout.order;
  const mid::Precision& precision = shard.tensor_type.format.precision;
  const std::size_t rank = widths.size();
  std::vector<std::uint32_t> coordinates(rank, 0);
  if (std::holds_alternative<mid::element_order::RowMajor>(order)) {
    decode_row_major(widths, physical, coordinates);
    return coordinates;
  }
  if (rank < 2)
    return std::unexpected(storage_error::MatrixRank{});
  const std::uint32_t rows = widths[rank - 2];
  const std::uint32_t columns = widths[rank - 1];
  const std::span<const std::uint32_t> leading_widths = widths.first(rank - 2);
  const std::span<std::uint32_t> leading = std::span(coordinates).first(rank - 2);

  const auto* panel = std::get_if<mid::element_order::Panel>(&order);
  // The folded orders index one tall u32 matrix, so the physical index must fit u32. The flat row
  // then splits into a batch position (flat_row / rows) and a row (flat_row % rows).
  if (panel && (panel->order == PanelOrder::Left || panel->order == PanelOrder::Output)) {
    const std::uint32_t flat_rows = TAVIX_TRY(folded_rows(rows, leading_widths));
    const std::uint32_t linear = TAVIX_TRY(narrow(physical));
    const auto [flat_row, column] =
        TAVIX_TRY(panel_matrix_coordinates(panel->order, precision, flat_rows, columns, linear));
    TAVIX_INVARIANT(rows != 0, "panel coordinates over a matrix of zero rows");
    decode_row_major(leading_widths, flat_row / rows, leading);
    coordinates[rank - 2] = flat_row % rows;
    coordinates[rank - 1] = column;
    return coordinates;
  }

  // The other matrix orders hold whole matrices one after another: the quotient by rows x columns
  // is the batch position and the remainder is the place inside the matrix.
  const std::uint64_t matrix_elements = std::uint64_t{rows} * columns;
  TAVIX_INVARIANT(matrix_elements != 0, "matrix coordinates over an empty {} x {} matrix", rows,
                  columns);
  decode_row_major(leading_widths, physical / matrix_elements, leading);
  // The remainder is below rows x columns but can still exceed u32, in which case this fails with
  // Overflow.
  const std::uint32_t linear = TAVIX_TRY(narrow(physical % matrix_elements));
  const auto within =
      panel ? panel_matrix_coordinates(panel->order, precision, rows, columns, linear)
            : block_major_matrix_coordinates(std::get<mid::element_order::BlockMajor>(order).order,
                                             precision, rows, columns, linear);
  if (!within)
    return std::unexpected(within.error());
  coordinates[rank - 2] = within->first;
  coordinates[rank - 1] = within->second;
  return coordinates;
}

// Checks bounds, then picks the layout. Transposed roles place the transpose, so the row and
// column, and the two extents, swap before the untransposed layout is applied.
[[nodiscard]] std::expected<std::uint32_t, StorageError>
panel_matrix_index(PanelOrder role, const mid::Precision& precision, std::uint32_t rows,
                   std::uint32_t columns, std::uint32_t row, std::uint32_t column) {
  if (row >= rows || column >= columns)
    return invalid_view();
  switch (role) {
  case PanelOrder::Left:
    return left_index(panel_micro_dimension(precision), rows, columns, row, column);
  case PanelOrder::Output:
    return output_index(rows, columns, row, column);
  case PanelOrder::TransposedLeft:
    return left_index(panel_micro_dimension(precision), columns, rows, column, row);
  case PanelOrder::TransposedOutput:
    return output_index(columns, rows, column, row);
  case PanelOrder::TransposedRight:
    return right_matrix_index(precision, columns, rows, column, row);
  }
  // Reached only for a value outside the listed roles.
  TAVIX_UNREACHABLE("unknown panel order {}", static_cast<int>(role));
}

// Right panels are micro rows by 16 columns and column-major inside; panels run down each
// 16-column group before moving right. Example with micro 4, 8 rows and 32 columns: row 5, column
// 18 is panel 1 x 2 + 1 = 3, at 3 x 64 + 2 x 4 + 1 = 201. Bad bounds or shapes fail with
// InvalidView.
[[nodiscard]] std::expected<std::uint32_t, StorageError>
right_matrix_index(const mid::Precision& precision, std::uint32_t rows, std::uint32_t columns,
                   std::uint32_t row, std::uint32_t column) {
  const std::uint32_t micro = panel_micro_dimension(precision);
  if (row >= rows || column >= columns || rows % micro != 0 || columns % RIGHT_PANEL_COLUMNS != 0)
    return invalid_view();
  const std::uint32_t column_panels =
      TAVIX_TRY(narrow(std::uint64_t{column / RIGHT_PANEL_COLUMNS} * (rows / micro)));
  const std::uint32_t panel = TAVIX_TRY(narrow(std::uint64_t{column_panels} + row / micro));
  const std::uint32_t panel_base =
      TAVIX_TRY(narrow(std::uint64_t{panel} * (RIGHT_PANEL_COLUMNS * micro)));
  return narrow(std::uint64_t{panel_base} + std::uint64_t{column % RIGHT_PANEL_COLUMNS} * micro +
                row % micro);
}

// Blocks of row_block x column_block run row-major. Each block splits into row_block / micro
// panels of micro rows by column_block columns; the panels of one block are consecutive, and each
// panel is column-major. Transposed orders place the transpose with the same blocks. Example with
// micro 4, 8 x 16 blocks and a 16 x 32 matrix: row 13, column 20 is panel 4 + 2 + 1 = 7, at 7 x 64
// + 4 x 4 + 1 = 465.
[[nodiscard]] std::expected<std::uint32_t, StorageError>
block_major_matrix_index(const mid::BlockMajorOrder& order, const mid::Precision& precision,
                         std::uint32_t rows, std::uint32_t columns, std::uint32_t row,
                         std::uint32_t column) {
  if (const auto* transposed = std::get_if<mid::block_major_order::TransposedMatrix>(&order)) {
    const mid::BlockMajorOrder matrix = mid::block_major_order::Matrix{
        .row_block = transposed->row_block, .column_block = transposed->column_block};
    return block_major_matrix_index(matrix, precision, columns, rows, column, row);
  }
  const auto& matrix = std::get<mid::block_major_order::Matrix>(order);
  const std::uint32_t row_block = matrix.row_block;
  const std::uint32_t column_block = matrix.column_block;
  const std::uint32_t micro = panel_micro_dimension(precision);
  // Fails with BlockMajorBlock on any of these: out-of-range coordinates, a zero block, an extent
  // that is not a multiple of its block, or a row block that is not a multiple of micro.
  if (row >= rows || column >= columns || row_block == 0 || column_block == 0 ||
      rows % row_block != 0 || columns % column_block != 0 || row_block % micro != 0)
    return std::unexpected(storage_error::BlockMajorBlock{order});
  const std::uint32_t row_groups = row_block / micro;
  const std::uint32_t blocks_above =
      TAVIX_TRY(narrow(std::uint64_t{row / row_block} * (columns / column_block)));
  const std::uint32_t panels_above = TAVIX_TRY(narrow(std::uint64_t{blocks_above} * row_groups));
  const std::uint32_t panel = TAVIX_TRY(narrow(std::uint64_t{panels_above} +
                                               std::uint64_t{column / column_block} * row_groups +
                                               (row % row_block) / micro));
  const std::uint32_t panel_base =
      TAVIX_TRY(narrow(std::uint64_t{panel} * (std::uint64_t{micro} * column_block)));
  return narrow(std::uint64_t{panel_base} + std::uint64_t{column % column_block} * micro +
                row % micro);
}

// Inverse of panel_matrix_index for one matrix; each untransposed role splits linear into a panel
// number and an offset inside the panel.
[[nodiscard]] std::expected<MatrixCoordinates, StorageError>
panel_matrix_coordinates(PanelOrder role, const mid::Precision& precision, std::uint32_t rows,
                         std::uint32_t columns, std::uint32_t linear) {
  const std::uint32_t micro = panel_micro_dimension(precision);
  switch (role) {
  case PanelOrder::Left: {
    if (columns % micro != 0)
      return std::unexpected(storage_error::PanelBlock{PanelOrder::Left});
    const std::uint32_t panel_elements = TAVIX_TRY(narrow(std::uint64_t{rows} * micro));
    TAVIX_INVARIANT(panel_elements != 0, "left panel coordinates over zero rows");
    const std::uint32_t panel = linear / panel_elements;
    const std::uint32_t offset = linear % panel_elements;
    // Example with micro 4 and 3 rows: 21 is panel 1, offset 9, so row 2 and column 4 + 1 = 5.
    return MatrixCoordinates{offset / micro, panel * micro + offset % micro};
  }
  case PanelOrder::Output: {
    if (columns % OUTPUT_PANEL_COLUMNS != 0)
      return std::unexpected(storage_error::PanelBlock{PanelOrder::Output});
    const std::uint32_t panel_elements =
        TAVIX_TRY(narrow(std::uint64_t{rows} * OUTPUT_PANEL_COLUMNS));
    TAVIX_INVARIANT(panel_elements != 0, "output panel coordinates over zero rows");
    const std::uint32_t panel = linear / panel_elements;
    const std::uint32_t offset = linear % panel_elements;
    // Example with 2 rows: 57 is panel 1, offset 25, so row 1 and column 16 + output_column(9) =
    // 21.
    return MatrixCoordinates{offset / OUTPUT_PANEL_COLUMNS,
                             panel * OUTPUT_PANEL_COLUMNS +
                                 output_column(offset % OUTPUT_PANEL_COLUMNS)};
  }
  case PanelOrder::TransposedLeft:
  case PanelOrder::TransposedOutput: {
    // Solves the untransposed layout of the transpose with the extents swapped, then swaps the
    // coordinates back.
    const PanelOrder untransposed =
        role == PanelOrder::TransposedLeft ? PanelOrder::Left : PanelOrder::Output;
    const auto [row, column] =
        TAVIX_TRY(panel_matrix_coordinates(untransposed, precision, columns, rows, linear));
    return MatrixCoordinates{column, row};
  }
  case PanelOrder::TransposedRight: {
    const auto [row, column] =
        TAVIX_TRY(right_matrix_coordinates(precision, columns, rows, linear));
    return MatrixCoordinates{column, row};
  }
  }
  TAVIX_UNREACHABLE("unknown panel order {}", static_cast<int>(role));
}

[[nodiscard]] std::expected<MatrixCoordinates, StorageError>
right_matrix_coordinates(const mid::Precision& precision, std::uint32_t rows, std::uint32_t columns,
                         std::uint32_t linear) {
  // Inverse of right_matrix_index. Example with micro 4 and 8 rows: 201 is panel 3, offset 9;
  // panel 3 is column group 1, row group 1, which gives row 4 + 1 = 5 and column 16 + 2 = 18.
  const std::uint32_t micro = panel_micro_dimension(precision);
  if (rows % micro != 0 || columns % RIGHT_PANEL_COLUMNS != 0)
    return invalid_view();
  const std::uint32_t row_groups = rows / micro;
  TAVIX_INVARIANT(row_groups != 0, "right-order coordinates over zero rows");
  const std::uint32_t panel_elements = RIGHT_PANEL_COLUMNS * micro;
  const std::uint32_t panel = linear / panel_elements;
  const std::uint32_t offset = linear % panel_elements;
  const std::uint32_t column_group = panel / row_groups;
  const std::uint32_t row_group = panel % row_groups;
  return MatrixCoordinates{row_group * micro + offset % micro,
                           column_group * RIGHT_PANEL_COLUMNS + offset / micro};
}

// Inverse of block_major_matrix_index. Example with micro 4, 8 x 16 blocks and 32 columns: 465 is
// panel 7, offset 17. With 4 panels per block row, that is block row 1, column group 1, row group
// 1, so row 8 + 4 + 1 = 13 and column 16 + 4 = 20.
[[nodiscard]] std::expected<MatrixCoordinates, StorageError>
block_major_matrix_coordinates(const mid::BlockMajorOrder& order, const mid::Precision& precision,
                               std::uint32_t rows, std::uint32_t columns, std::uint32_t linear) {
  if (const auto* transposed = std::get_if<mid::block_major_order::TransposedMatrix>(&order)) {
    const mid::BlockMajorOrder matrix = mid::block_major_order::Matrix{
        .row_block = transposed->row_block, .column_block = transposed->column_block};
    const auto [row, column] =
        TAVIX_TRY(block_major_matrix_coordinates(matrix, precision, columns, rows, linear));
    return MatrixCoordinates{column, row};
  }
  const auto& matrix = std::get<mid::block_major_order::Matrix>(order);
  const std::uint32_t row_block = matrix.row_block;
  const std::uint32_t column_block = matrix.column_block;
  const std::uint32_t micro = panel_micro_dimension(precision);
  if (row_block == 0 || column_block == 0 || rows % row_block != 0 || columns % column_block != 0 ||
      row_block % micro != 0)
    return std::unexpected(storage_error::BlockMajorBlock{order});
  const std::uint32_t panel_elements = column_block * micro;
  const std::uint32_t panel = linear / panel_elements;
  const std::uint32_t offset = linear % panel_elements;
  const std::uint32_t row_groups = row_block / micro;
  // Counted in u64 because it multiplies two u32 values; the casts below are exact because both
  // results are at most panel, a u32.
  const std::uint64_t panels_per_row_block = std::uint64_t{row_groups} * (columns / column_block);
  TAVIX_INVARIANT(panels_per_row_block != 0, "block-major coordinates over zero columns");
  const auto row_block_index = static_cast<std::uint32_t>(panel / panels_per_row_block);
  const auto within_block = static_cast<std::uint32_t>(panel % panels_per_row_block);
  const std::uint32_t column_group = within_block / row_groups;
  const std::uint32_t row_group = within_block % row_groups;
  return MatrixCoordinates{row_block_index * row_block + row_group * micro + offset % micro,
                           column_group * column_block + offset / micro};
}

} // namespace tavix_codegen::storage
