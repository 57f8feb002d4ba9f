// The parallel-reduction search of one or both orientations: the family of one eligible seed
// (grids, proxy frontier, variants), its precise retention, and the event that reports how far
// each stage thinned it.
#include "tavix_codegen/mid/planning/parallel_gemm.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "log_targets.hpp"
#include "mid/planning/parallel_gemm_grid.hpp"
#include "tavix_codegen/mid/planning/candidate_retention.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::mid {

// Returns empty when the seed is not eligible. Otherwise it enumerates admitted grids, keeps their
// proxy frontier, expands each frontier grid into variants and prices them precisely, so only
// retained variants leave this function.
std::vector<OperatorCandidate> parallel_reduction_candidates_for_orientation(
    const OperatorCandidate& candidate, std::span<const TensorType> inputs,
    const graph::TensorShape& output, const PipelineConfig& config, const cost::CostModel& costs,
    GemmOrientation orientation, bool distributed_result_is_useful) {
  const std::optional<ParallelGemmProblem> problem =
      parallel_gemm_problem(candidate, inputs, orientation);
  if (!problem)
    return {};
  const std::vector<ParallelGemmGrid> grids = parallel_gemm_grids(*problem);
  const std::vector<ParallelGemmGrid> frontier = parallel_gemm_proxy_frontier(grids);
  std::vector<OperatorCandidate> variants;
  for (const ParallelGemmGrid& grid : frontier)
    for (OperatorCandidate& variant :
         parallel_gemm_variants(candidate, *problem, grid, distributed_result_is_useful))
      variants.push_back(std::move(variant));
  // Counted before the move below, since variants is not read after it.
  const std::uint64_t generated_variants = variants.size();

  // The width is at least 1; retention still keeps one variant per compatibility class, even when
  // that is more than the width.
  std::vector<OperatorCandidate> retained =
      retain_precise_operator_candidates(std::move(variants), inputs, output, costs,
                                         std::max<std::uint64_t>(config.planning_beam_width, 1));

  using tavix_platform::log::field;
  // Reports, per orientation, how many grids were enumerated, how many survived the proxy
  // frontier, how many variants they produced and how many of those survived retention.
  TAVIX_LOG(
      Debug, LOG_TARGET, "retained parallel GEMM candidates", field("orientation", orientation),
      field("generated_grids", grids.size()), field("proxy_frontier_grids", frontier.size()),
      field("generated_variants", generated_variants), field("retained_variants", retained.size()));
  return retained;
}

std::vector<OperatorCandidate> parallel_reduction_candidates(const OperatorCandidate& candidate,
                                                             std::span<const TensorType> inputs,
                                                             const graph::TensorShape& output,
                                                             const PipelineConfig& config,
                                                             const cost::CostModel& costs,
                                                             bool distributed_result_is_useful) {
  // Normal variants come first and swapped ones after. Each orientation is retained separately, so
  // each has its own width budget, and variants of the two orientations are never compared with
  // each other.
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
