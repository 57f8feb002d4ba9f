// One orientation's parallel-reduction family (grids, proxy frontier, variants) and the event
// that reports how far each stage thinned it.
#include "tavix_codegen/mid/parallel_gemm.hpp"

#include "parallel_gemm_grid.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::mid::detail {

// Returns nullopt when no parallel GEMM problem exists for this orientation. Otherwise every
// generated grid is thinned to the proxy frontier, and each frontier grid expands into its
// variants. The family keeps both grid counts so the thinning can be logged later.
std::optional<ParallelReductionFamily>
parallel_reduction_family(const OperatorCandidate& candidate, std::span<const TensorType> inputs,
                          GemmOrientation orientation, bool distributed_result_is_useful) {
  const std::optional<ParallelGemmProblem> problem =
      parallel_gemm_problem(candidate, inputs, orientation);
  if (!problem)
    return std::nullopt;
  const std::vector<ParallelGemmGrid> grids = parallel_gemm_grids(*problem);
  const std::vector<ParallelGemmGrid> frontier = parallel_gemm_proxy_frontier(grids);
  ParallelReductionFamily family{
      .generated_grids = grids.size(), .proxy_frontier_grids = frontier.size(), .variants = {}};
  for (const ParallelGemmGrid& grid : frontier)
    for (OperatorCandidate& variant :
         parallel_gemm_variants(candidate, *problem, grid, distributed_result_is_useful))
      family.variants.push_back(std::move(variant));
  return family;
}

// Writes one Debug record. The variant counts come from the caller because retention is decided
// outside this family; the grid counts come from the family itself.
void log_retained_parallel_gemm_candidates(GemmOrientation orientation,
                                           const ParallelReductionFamily& family,
                                           std::uint64_t generated_variants,
                                           std::uint64_t retained_variants) {
  using tavix_platform::log::field;
  TAVIX_LOG(Debug, "tavix_codegen::mid", "retained parallel GEMM candidates",
            field("orientation", orientation), field("generated_grids", family.generated_grids),
            field("proxy_frontier_grids", family.proxy_frontier_grids),
            field("generated_variants", generated_variants),
            field("retained_variants", retained_variants));
}

} // namespace tavix_codegen::mid::detail
