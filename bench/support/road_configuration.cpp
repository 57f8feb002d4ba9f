/*
 * Builds a pipeline configuration for one graph and tile count. Each graph input is made automatic
 * in F16, and operator candidates are gathered for every active tile count that the graph's value
 * shapes suggest. The configuration's own shape-aware switch is then turned off, and matrix
 * products that multiply in F32 are dropped.
 */
#include "support/road_configuration.hpp"

#include <algorithm>
#include <ranges>
#include <utility>
#include <variant>

#include "tavix_codegen/mid/planning/candidates.hpp"

namespace tavix_bench {

namespace mid = tavix_codegen::mid;

mid::PipelineConfig road_configuration(const tavix_codegen::graph::ComputeGraph& block,
                                       std::uint16_t tiles) {
  mid::PipelineConfig config = mid::PipelineConfig::create(tiles);
  for (const tavix_codegen::graph::GraphInput& input : block.inputs())
    config = std::move(config).with_automatic_input(input.value, mid::precision::F16{});
  // Candidates are gathered once per suggested tile count and merged without duplicates by
  // equality, so a candidate offered for several counts appears once, at its first position.
  for (const std::uint16_t count :
       mid::shape_aware_active_tile_counts(tiles, std::views::values(block.value_shapes())))
    for (mid::OperatorCandidate& candidate : mid::operator_candidates_for_tile_count(count))
      if (std::ranges::find(config.operator_candidates, candidate) ==
          config.operator_candidates.end())
        config.operator_candidates.push_back(std::move(candidate));
  // The tile counts were already expanded into the candidate list above, so the switch is cleared.
  config.shape_aware_active_tile_counts = false;
  // Only `Gemm` candidates with an F32 multiply are removed. Every other operator, and products in
  // other precisions, stay.
  std::erase_if(config.operator_candidates, [](const mid::OperatorCandidate& candidate) {
    const auto* gemm = std::get_if<mid::mid_operator::Gemm>(&candidate.operator_);
    return gemm != nullptr && std::holds_alternative<mid::precision::F32>(gemm->multiply);
  });
  return config;
}

} // namespace tavix_bench
