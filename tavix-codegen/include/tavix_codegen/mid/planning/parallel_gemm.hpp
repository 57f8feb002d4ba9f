// The parallel-reduction alternative to an output-stationary matrix product: grids of row,
// column and inner partitions are scored with cheap proxies, the frontier grids become
// concrete candidates, and precise retention keeps the ones worth planning with.
#pragma once

#include <span>
#include <vector>

#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/operator_candidate.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"

namespace tavix_codegen::cost {
class CostModel;
} // namespace tavix_codegen::cost

namespace tavix_codegen::mid {

struct PipelineConfig;

// The first axis tiling of `axis` gets 16-element blocks, a padding multiple of 16 and zero
// padding, so partial columns split evenly into matrix-unit groups. Without one, no change.
void balance_parallel_gemm_columns(Layout& layout, const TensorAxis& axis);

// Rounds the block size and padding multiple of the row axis (FromEnd(2)) up to even numbers
// with zero padding, so F16 rows pair into 32-bit exchange words. A value of 2^32 - 1, which
// cannot be rounded up, stays as it is. Without a row axis tiling, no change.
void pad_matrix_rows_to_f16_exchange_word(Layout& layout);

// The `Normal` search's retained candidates, then the `Swapped` search's.
[[nodiscard]] std::vector<OperatorCandidate>
parallel_reduction_candidates(const OperatorCandidate& candidate,
                              std::span<const TensorType> inputs, const graph::TensorShape& output,
                              const PipelineConfig& config, const cost::CostModel& costs,
                              bool distributed_result_is_useful);

// One orientation's search: empty, without a log event, when `candidate` is not an
// output-stationary F16 product with 64 output columns per call spread over all its tiles;
// otherwise the candidates precise retention keeps (its width the planning beam width), with
// one DEBUG event "retained parallel GEMM candidates".
[[nodiscard]] std::vector<OperatorCandidate> parallel_reduction_candidates_for_orientation(
    const OperatorCandidate& candidate, std::span<const TensorType> inputs,
    const graph::TensorShape& output, const PipelineConfig& config, const cost::CostModel& costs,
    GemmOrientation orientation, bool distributed_result_is_useful);

} // namespace tavix_codegen::mid
