// The steps of the parallel-reduction grid search before pricing: eligibility and problem
// dimensions, grid enumeration with integer proxies, the proxy frontier, and the candidate
// variants of one frontier grid. Unit-private; the search entries live in parallel_gemm.hpp.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/operator_candidate.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

// One admitted grid. Ordered lexicographically in field order, lowest compute first; for one
// (c, i) there is exactly one r, so no two grids of a search are equal.
struct ParallelGemmGrid {
  std::uint64_t compute = 0;
  std::uint64_t communication = 0;
  std::uint64_t temporary_bytes = 0;
  std::uint64_t idle_tiles = 0;
  std::uint16_t row_partitions = 0;
  std::uint16_t column_partitions = 0;
  std::uint16_t inner_partitions = 0;
  auto operator<=>(const ParallelGemmGrid&) const = default;
};
TAVIX_DESCRIBE(ParallelGemmGrid, compute, communication, temporary_bytes, idle_tiles,
               row_partitions, column_partitions, inner_partitions)

// The dimensions of one eligible orientation's search. Rows and columns are those of the
// product as computed: (M, N) for `Normal`, (N, M) for `Swapped`.
struct ParallelGemmProblem {
  GemmOrientation orientation = GemmOrientation::Normal;
  std::uint32_t inner = 0;
  // M, whatever the orientation: row padding looks at it.
  std::uint32_t normal_rows = 0;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  // The product of the left input's batch dimensions.
  std::uint64_t outer_rows = 1;
  std::uint16_t tile_count = 0;
  std::uint16_t column_groups = 0;
  std::uint16_t inner_groups = 0;
  std::uint64_t left_element_bytes = 0;
  std::uint64_t right_element_bytes = 0;
  std::uint64_t output_element_bytes = 0;
};

// The problem, or none when the candidate or the inputs are not eligible.
[[nodiscard]] std::optional<ParallelGemmProblem>
parallel_gemm_problem(const OperatorCandidate& candidate, std::span<const TensorType> inputs,
                      GemmOrientation orientation);

// Every admitted grid in generation order: inner partitions outermost, both ascending.
[[nodiscard]] std::vector<ParallelGemmGrid> parallel_gemm_grids(const ParallelGemmProblem& problem);

// The grids no grid of the same inner-partition count dominates, sorted ascending.
[[nodiscard]] std::vector<ParallelGemmGrid>
parallel_gemm_proxy_frontier(std::span<const ParallelGemmGrid> grids);

// The concrete candidates of one frontier grid, in generation order: memory class outermost,
// then result partitioning and grid order, padding, local staging, reduction staging.
[[nodiscard]] std::vector<OperatorCandidate>
parallel_gemm_variants(const OperatorCandidate& candidate, const ParallelGemmProblem& problem,
                       const ParallelGemmGrid& grid, bool distributed_result_is_useful);

} // namespace tavix_codegen::mid
