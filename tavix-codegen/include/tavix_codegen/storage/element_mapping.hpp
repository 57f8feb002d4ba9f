// Where each element of a shard lies in its storage: the element index of every coordinate of
// the shard's box under each element order, and the inverse. The tile kernels read panel and
// block-major operands in exactly these orders, and every byte span of a view is derived from
// `physical_index`, so the formulas are fixed bit for bit.
//
// Widths are the shard's box widths (physical end - start per axis), coordinates are relative
// to the shard's start; both have one entry per axis. For the matrix orders the last two axes
// are the matrix and the axes before them the batch.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/low/shard.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/storage/storage_error.hpp"

namespace tavix_codegen::storage {

// (row, column) inside one matrix.
using MatrixCoordinates = std::pair<std::uint32_t, std::uint32_t>;

// The panel width of the `Left` order and the row-group height of the right and block-major
// orders: 32 elements at F8E4M3, 16 at F16, 8 at F32. The plan contract judges pieces by it.
using mid::precision::panel_micro_dimension;

// The row-major index of the coordinates; the walk stops at the shorter list. A coordinate
// not below its width is `InvalidView`.
[[nodiscard]] std::expected<std::uint64_t, StorageError>
encode_row_major(std::span<const std::uint32_t> widths, std::span<const std::uint32_t> coordinates);

// Fills `output` (as long as `widths`) with the row-major coordinates of `linear`; what remains
// above the first axis is dropped. Every width is nonzero.
void decode_row_major(std::span<const std::uint32_t> widths, std::uint64_t linear,
                      std::span<std::uint32_t> output);

// The element index of the coordinates in the shard's element order. Reads only the shard's
// element order and precision; allocates nothing, as the byte-span walk calls it per run of
// elements.
[[nodiscard]] std::expected<std::uint64_t, StorageError>
physical_index(const low::LowShard& shard, std::span<const std::uint32_t> widths,
               std::span<const std::uint32_t> coordinates);

// The coordinates of element index `physical`, the inverse of `physical_index`.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, StorageError>
physical_coordinates(const low::LowShard& shard, std::span<const std::uint32_t> widths,
                     std::uint64_t physical);

// Index functions of one matrix of `rows` x `columns` elements.
[[nodiscard]] std::expected<std::uint32_t, StorageError>
panel_matrix_index(mid::PanelOrder role, const mid::Precision& precision, std::uint32_t rows,
                   std::uint32_t columns, std::uint32_t row, std::uint32_t column);
[[nodiscard]] std::expected<std::uint32_t, StorageError>
right_matrix_index(const mid::Precision& precision, std::uint32_t rows, std::uint32_t columns,
                   std::uint32_t row, std::uint32_t column);
[[nodiscard]] std::expected<std::uint32_t, StorageError>
block_major_matrix_index(const mid::BlockMajorOrder& order, const mid::Precision& precision,
                         std::uint32_t rows, std::uint32_t columns, std::uint32_t row,
                         std::uint32_t column);

// Their inverses. They check the dimensions but not the index: callers pass indices below
// rows x columns.
[[nodiscard]] std::expected<MatrixCoordinates, StorageError>
panel_matrix_coordinates(mid::PanelOrder role, const mid::Precision& precision, std::uint32_t rows,
                         std::uint32_t columns, std::uint32_t linear);
[[nodiscard]] std::expected<MatrixCoordinates, StorageError>
right_matrix_coordinates(const mid::Precision& precision, std::uint32_t rows, std::uint32_t columns,
                         std::uint32_t linear);
[[nodiscard]] std::expected<MatrixCoordinates, StorageError>
block_major_matrix_coordinates(const mid::BlockMajorOrder& order, const mid::Precision& precision,
                               std::uint32_t rows, std::uint32_t columns, std::uint32_t linear);

} // namespace tavix_codegen::storage
