// The parallel-reduction alternative to an output-stationary matrix product: grids of row,
// column and inner partitions are scored with cheap proxies, the frontier grids become
// concrete candidates, and precise retention keeps the ones worth planning with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/cost/cost_model.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/candidate_retention.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/operator_candidate.hpp"
#include "tavix_codegen/mid/pipeline_config.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"

namespace tavix_codegen::mid {

// The first axis tiling of `axis` gets 16-element blocks, a padding multiple of 16 and zero
// padding, so partial columns split evenly into matrix-unit groups. Without one, no change.
void balance_parallel_gemm_columns(Layout& layout, const TensorAxis& axis);

// Rounds the block size and padding multiple of the row axis (FromEnd(2)) up to even numbers
// with zero padding, so F16 rows pair into 32-bit exchange words. A value of 2^32 - 1, which
// cannot be rounded up, stays as it is. Without a row axis tiling, no change.
void pad_matrix_rows_to_f16_exchange_word(Layout& layout);

namespace detail {

// One orientation's candidates before pricing, with the counts the search logs.
struct ParallelReductionFamily {
  std::uint64_t generated_grids = 0;
  std::uint64_t proxy_frontier_grids = 0;
  std::vector<OperatorCandidate> variants;
};

// None when `candidate` is not eligible for the search.
[[nodiscard]] std::optional<ParallelReductionFamily>
parallel_reduction_family(const OperatorCandidate& candidate, std::span<const TensorType> inputs,
                          GemmOrientation orientation, bool distributed_result_is_useful);

// The DEBUG event "retained parallel GEMM candidates".
void log_retained_parallel_gemm_candidates(GemmOrientation orientation,
                                           const ParallelReductionFamily& family,
                                           std::uint64_t generated_variants,
                                           std::uint64_t retained_variants);

} // namespace detail

// One orientation's search: empty, without a log event, when `candidate` is not an
// output-stationary F16 product with 64 output columns per call spread over all its tiles;
// otherwise the candidates precise retention keeps, with one DEBUG event
// "retained parallel GEMM candidates".
template <cost::CostModel Model>
[[nodiscard]] std::vector<OperatorCandidate> parallel_reduction_candidates_for_orientation(
    const OperatorCandidate& candidate, std::span<const TensorType> inputs,
    const graph::TensorShape& output, const PipelineConfig& config, const Model& costs,
    GemmOrientation orientation, bool distributed_result_is_useful) {
  std::optional<detail::ParallelReductionFamily> family = detail::parallel_reduction_family(
      candidate, inputs, orientation, distributed_result_is_useful);
  if (!family)
    return {};
  const std::uint64_t generated_variants = family->variants.size();
  std::vector<OperatorCandidate> retained =
      retain_precise_operator_candidates(std::move(family->variants), inputs, output, costs,
                                         std::max<std::uint64_t>(config.planning_beam_width, 1));
  detail::log_retained_parallel_gemm_candidates(orientation, *family, generated_variants,
                                                retained.size());
  return retained;
}

// The `Normal` search's retained candidates, then the `Swapped` search's.
template <cost::CostModel Model>
[[nodiscard]] std::vector<OperatorCandidate>
parallel_reduction_candidates(const OperatorCandidate& candidate,
                              std::span<const TensorType> inputs, const graph::TensorShape& output,
                              const PipelineConfig& config, const Model& costs,
                              bool distributed_result_is_useful) {
  std::vector<OperatorCandidate> candidates = parallel_reduction_candidates_for_orientation(
      candidate, inputs, output, config, costs, GemmOrientation::Normal,
      distributed_result_is_useful);
  for (OperatorCandidate& swapped : parallel_reduction_candidates_for_orientation(
           candidate, inputs, output, config, costs, GemmOrientation::Swapped,
           distributed_result_is_useful))
    candidates.push_back(std::move(swapped));
  return candidates;
}

} // namespace tavix_codegen::mid
