// The pipeline configuration's defaults and its chained setters.
#include "tavix_codegen/mid/planning/pipeline_config.hpp"

#include <algorithm>
#include <utility>

#include "tavix_codegen/mid/planning/candidates.hpp"

namespace tavix_codegen::mid {

PipelineConfig PipelineConfig::create(std::uint16_t tile_count) {
  PipelineConfig config;
  config.tile_count = tile_count;
  config.operator_candidates = default_operator_candidates(tile_count);
  return config;
}

PipelineConfig PipelineConfig::with_input(graph::ValueId value, TensorFormat format) const& {
  // The lvalue overload copies this config and runs the rvalue overload on the copy, so the config
  // it is called on is left unchanged; the other setters below follow the same pattern.
  return PipelineConfig(*this).with_input(value, std::move(format));
}

PipelineConfig PipelineConfig::with_input(graph::ValueId value, TensorFormat format) && {
  // An explicit format and an automatic precision for one value exclude each other: each setter
  // erases the value from the other map, so the last call for a value wins.
  inputs.insert_or_assign(value, std::move(format));
  automatic_inputs.erase(value);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_automatic_input(graph::ValueId value,
                                                    Precision precision) const& {
  return PipelineConfig(*this).with_automatic_input(value, precision);
}

PipelineConfig PipelineConfig::with_automatic_input(graph::ValueId value, Precision precision) && {
  inputs.erase(value);
  automatic_inputs.insert_or_assign(value, precision);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_planning_beam_width(std::uint64_t width) const& {
  return PipelineConfig(*this).with_planning_beam_width(width);
}

PipelineConfig PipelineConfig::with_planning_beam_width(std::uint64_t width) && {
  // A width of zero is raised to 1; for example, 0 becomes 1 and 7 stays 7.
  planning_beam_width = std::max<std::uint64_t>(width, 1);
  return std::move(*this);
}

PipelineConfig
PipelineConfig::with_active_tile_counts(std::span<const std::uint16_t> counts) const& {
  return PipelineConfig(*this).with_active_tile_counts(counts);
}

// Unlike the default list, only adjacent repeats merge: a count given twice, apart, repeats
// its block.
PipelineConfig PipelineConfig::with_active_tile_counts(std::span<const std::uint16_t> counts) && {
  std::vector<OperatorCandidate> candidates;
  for (const std::uint16_t count : counts) {
    // Counts of zero, or above the configured tile count, are dropped without notice; with
    // tile_count 8, the counts {0, 4, 12} keep only the block for 4.
    if (count == 0 || count > tile_count)
      continue;
    for (OperatorCandidate& candidate : operator_candidates_for_tile_count(count))
      candidates.push_back(std::move(candidate));
  }
  // std::unique compares each candidate only with its predecessor, whichever count produced it;
  // the erase then cuts off the leftover tail.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  operator_candidates = std::move(candidates);
  // Cleared whenever explicit counts replace the list, even when every count was dropped and the
  // candidate list is now empty.
  shape_aware_active_tile_counts = false;
  return std::move(*this);
}

} // namespace tavix_codegen::mid
