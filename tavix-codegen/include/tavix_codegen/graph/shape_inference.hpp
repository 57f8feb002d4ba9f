// Shape inference: the result shape of every single-result operation and, at the same time,
// the only validation of its input shapes and options. Failures carry fixed English texts.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "tavix_codegen/graph/graph_error.hpp"
#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/graph/operation.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"

namespace tavix_codegen::graph {

// Reads only the input positions the kind needs; a `Repeat` kind always fails.
[[nodiscard]] std::expected<TensorShape, GraphError>
infer_shape(const OperationKind& kind, std::span<const ValueId> inputs,
            const std::map<ValueId, TensorShape>& shapes);

// Right-aligned broadcasting; missing dimensions count as 1. A 0 against a 1 gives 0: an
// empty operand cannot supply the elements of a non-empty result.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, GraphError>
broadcast(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right);

} // namespace tavix_codegen::graph
