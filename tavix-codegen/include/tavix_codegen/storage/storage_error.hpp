// The one error of the storage mapping: element indices and coordinates of the element orders
// and the byte spans of shard views. Tile lowering, placement, kernel materialization and the
// exchange stage wrap it in their own errors.
#pragma once

#include <string>
#include <variant>

#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::storage {

namespace storage_error {
// The view names another shard than the one supplied.
struct WrongShard {
  bool operator==(const WrongShard&) const = default;
};
TAVIX_DESCRIBE(WrongShard)

// The view's extents leave the shard, or a coordinate leaves its box.
struct InvalidView {
  bool operator==(const InvalidView&) const = default;
};
TAVIX_DESCRIBE(InvalidView)

// A matrix order on a tensor of fewer than two axes.
struct MatrixRank {
  bool operator==(const MatrixRank&) const = default;
};
TAVIX_DESCRIBE(MatrixRank)

// A transposed role reports its untransposed counterpart.
struct PanelBlock {
  mid::PanelOrder role = mid::PanelOrder::Left;
  bool operator==(const PanelBlock&) const = default;
};
TAVIX_DESCRIBE(PanelBlock, role)

// `TransposedMatrix` reports the `Matrix` order with the same blocks.
struct BlockMajorBlock {
  mid::BlockMajorOrder order;
  bool operator==(const BlockMajorBlock&) const = default;
};
TAVIX_DESCRIBE(BlockMajorBlock, order)

struct Overflow {
  bool operator==(const Overflow&) const = default;
};
TAVIX_DESCRIBE(Overflow)
} // namespace storage_error

using StorageError = std::variant<storage_error::WrongShard, storage_error::InvalidView,
                                  storage_error::MatrixRank, storage_error::PanelBlock,
                                  storage_error::BlockMajorBlock, storage_error::Overflow>;

// E.g. "panel TransposedOutput storage dimensions are incompatible with its block shape".
[[nodiscard]] std::string to_string(const StorageError& error);

} // namespace tavix_codegen::storage
