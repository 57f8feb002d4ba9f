// The plan contract's companions: the support test of an operator candidate, which holds a
// trial plan against `OperatorPlan::validate`, and the shard measures the contract applies to
// operand layouts.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/operator_candidate.hpp"
#include "tavix_codegen/mid/operator_plan_error.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"

namespace tavix_codegen::mid {

// Some tile of the layout would hold no element of the shape, or the layout does not fit it.
[[nodiscard]] bool layout_has_empty_shards(const Layout& layout, const graph::TensorShape& shape);

// Exactly the negation of `layout_has_empty_shards` of the tensor's layout and shape.
[[nodiscard]] bool layout_shards_are_nonempty(const TensorType& tensor);

// One tile's shard extent along `axis` of the padded shape: the padded extent over the product
// of the partitions of every axis tiling on that axis, but never below one of their blocks.
[[nodiscard]] std::expected<std::uint32_t, OperatorPlanError>
padded_axis_shard_extent(const TensorType& tensor, const graph::TensorShape& padded,
                         std::uint64_t axis);

// The largest shard extent along `axis` when the first tiling's blocks are spread as evenly as
// possible. It never fails; a zero block size or partition count gives 2^32 - 1.
[[nodiscard]] std::expected<std::uint32_t, OperatorPlanError>
maximum_padded_axis_shard_extent(const TensorType& tensor, const graph::TensorShape& padded,
                                 std::uint64_t axis);

// Whether the tensor's element order can store every piece the tiling cuts of the shape, as
// tile lowering cuts and stores them: each piece that holds elements on its own, its row and
// column extents whole panels or blocks of the order. A linear tiling's pieces are one row high,
// so of the matrix orders only the `Left` and `Output` panels store them, and only runs of whole
// panels. Layouts that do not fit the shape are left to the rules that judge layouts; whether
// block-major blocks suit the precision is the format's own affair.
[[nodiscard]] bool element_order_fits_shards(const TensorType& tensor);

// Whether a tile-local input can be read as the output shard's own piece on its tile: every
// output shard that holds elements needs an input shard with its very box on its tile. Linear
// tilings cut by shape, tile count and grain alone; layouts that fit neither shape are left to
// the rules that judge layouts.
[[nodiscard]] bool shards_coincide(const TensorType& input, const TensorType& output);

} // namespace tavix_codegen::mid
