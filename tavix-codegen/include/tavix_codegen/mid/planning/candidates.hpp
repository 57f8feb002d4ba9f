// The catalogue of operator candidates a configuration carries: matrix products on the matrix
// unit (row-sharded, or over every two-dimensional grid of the tiles with several weight
// placements), GELU, addition and attention, for every active tile count.
#pragma once

#include <concepts>
#include <cstdint>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/operator_candidate.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

// A two-dimensional grid of tiles for a matrix product.
struct PanelGridShape {
  std::uint16_t tile_count = 0;
  std::uint16_t row_partitions = 0;
  std::uint16_t column_partitions = 0;
  GridOrder order = GridOrder::ColumnsFast;
  bool operator==(const PanelGridShape&) const = default;
};
TAVIX_DESCRIBE(PanelGridShape, tile_count, row_partitions, column_partitions, order)

// How the weights of a grid matrix product are stored: each column partition's weights split
// into `inner_partitions` parts along the inner dimension, the grid's row partitions holding
// row_partitions / inner_partitions copies of that split.
struct PanelWeightPlacement {
  std::uint16_t inner_partitions = 1;
  MemoryClass memory_class = MemoryClass::Tavix21Standard;

  // No inner split: every row partition holds a whole copy.
  [[nodiscard]] static PanelWeightPlacement resident(MemoryClass memory_class);
  [[nodiscard]] static PanelWeightPlacement sharded(std::uint16_t inner_partitions,
                                                    MemoryClass memory_class);

  bool operator==(const PanelWeightPlacement&) const = default;
};
TAVIX_DESCRIBE(PanelWeightPlacement, inner_partitions, memory_class)

// `capacity`, then every power of two below it, descending; [0] for 0.
[[nodiscard]] std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t capacity);

namespace detail {
// Appends the shape-aware count of every dimension of `shape`.
void collect_shape_aware_tile_counts(std::uint16_t capacity, const graph::TensorShape& shape,
                                     std::vector<std::uint16_t>& counts);
// Sorts descending and drops repeats.
[[nodiscard]] std::vector<std::uint16_t>
finish_shape_aware_tile_counts(std::vector<std::uint16_t> counts);
} // namespace detail

// A range of shapes, or of what converts to one.
template <typename Shapes>
concept ShapeRange = std::ranges::input_range<Shapes> &&
    std::convertible_to<std::ranges::range_reference_t<Shapes>, graph::TensorShape>;

// For every extent e of the shapes with 1 < e <= capacity: the largest multiple of e not above
// `capacity`, kept when it lies in [ceil(capacity / 2), capacity). Descending, no repeats.
template <ShapeRange Shapes>
[[nodiscard]] std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t capacity,
                                                                        Shapes&& shapes) {
  std::vector<std::uint16_t> counts;
  for (const graph::TensorShape& shape : shapes)
    detail::collect_shape_aware_tile_counts(capacity, shape, counts);
  return detail::finish_shape_aware_tile_counts(std::move(counts));
}

// The candidates of every active tile count of `tile_count`, first occurrence kept.
[[nodiscard]] std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count);

// Grid matrix products, row-sharded matrix products, then GELU, addition and attention, all
// over `tile_count` tiles, first occurrence kept.
[[nodiscard]] std::vector<OperatorCandidate>
operator_candidates_for_tile_count(std::uint16_t tile_count);

// A matrix product over all tiles with the rows sharded; the weights are stored in 64-column
// blocks whatever `output_columns` is.
[[nodiscard]] OperatorCandidate
panel_gemm_operator_candidate(Precision precision, std::uint16_t inner, std::uint32_t left_tail,
                              std::uint32_t output_columns, std::uint16_t tile_count);

// A matrix product over a tile grid: the left operand copied over the grid's columns, the
// weights placed as `weights` says.
[[nodiscard]] OperatorCandidate
panel_grid_gemm_operator_candidate(Precision precision, std::uint16_t inner,
                                   std::uint32_t left_tail, std::uint32_t output_columns,
                                   const PanelGridShape& grid, const PanelWeightPlacement& weights);

// Output-stationary, 64 inner elements per step, `output_columns` per call. `op` must be a
// matrix product; anything else is a broken invariant.
[[nodiscard]] OperatorDispatch blocked_gemm_dispatch(const MidOperator& op,
                                                     std::uint32_t output_columns);

// [64, 128, 32] for F16, [64] otherwise.
[[nodiscard]] std::vector<std::uint32_t> panel_output_column_blocks(const Precision& precision);

// F32 multiplies accumulate in F32, all others in F16.
[[nodiscard]] AccumulationPrecision gemm_accumulation_precision(const Precision& precision);

// The operator's default dispatch, `Concrete`, `Fresh`; every requirement aligned to 8 bytes.
[[nodiscard]] OperatorCandidate pointwise_operator_candidate(MidOperator op,
                                                             std::span<const TensorFormat> inputs,
                                                             const TensorFormat& output);

// A one-input pointwise candidate that keeps its input's layout and may write over its input.
[[nodiscard]] OperatorCandidate format_preserving_unary_candidate(MidOperator op,
                                                                  const TensorFormat& format);

} // namespace tavix_codegen::mid
