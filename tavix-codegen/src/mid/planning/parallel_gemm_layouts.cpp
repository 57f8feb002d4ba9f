// The two layout adjusters of parallel-reduction candidates: 16-element column blocks, and row
// blocks of an even size so F16 rows fill whole exchange words.
#include <limits>

#include "tavix_codegen/mid/planning/parallel_gemm.hpp"

namespace tavix_codegen::mid {

namespace {

constexpr std::uint32_t COLUMN_GROUP = 16;

AxisTiling* first_tiling_of(Layout& layout, const TensorAxis& axis) {
  for (AxisTiling& tiling : layout.tiling.axes)
    if (tiling.axis == axis)
      return &tiling;
  return nullptr;
}

std::uint32_t round_up_to_even(std::uint32_t value) {
  if (value == std::numeric_limits<std::uint32_t>::max())
    return value;
  return value + value % 2;
}

} // namespace

void balance_parallel_gemm_columns(Layout& layout, const TensorAxis& axis) {
  AxisTiling* tiling = first_tiling_of(layout, axis);
  if (tiling == nullptr)
    return;
  tiling->block_size = COLUMN_GROUP;
  tiling->padding_multiple = COLUMN_GROUP;
  tiling->padding = Padding::Zero;
}

void pad_matrix_rows_to_f16_exchange_word(Layout& layout) {
  AxisTiling* tiling = first_tiling_of(layout, tensor_axis::FromEnd{2});
  if (tiling == nullptr)
    return;
  tiling->block_size = round_up_to_even(tiling->block_size);
  tiling->padding_multiple = round_up_to_even(tiling->padding_multiple);
  tiling->padding = Padding::Zero;
}

} // namespace tavix_codegen::mid
