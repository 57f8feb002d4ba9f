// The pipeline configuration: the one record through which a caller steers planning and
// lowering (tile count, input formats, operator candidates, memory budget, switches). Built
// with `create` and adjusted with chained `with_` methods; every field stays public.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/mid/operator_candidate.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

enum class HardwareTarget : std::uint8_t { Tavix21 };
TAVIX_DESCRIBE_ENUM(HardwareTarget, Tavix21)

enum class SchedulingPolicy : std::uint8_t { OperatorPlans };
TAVIX_DESCRIBE_ENUM(SchedulingPolicy, OperatorPlans)

struct ProfilingConfig {
  bool enabled = false;
  bool operator==(const ProfilingConfig&) const = default;
};
TAVIX_DESCRIBE(ProfilingConfig, enabled)

// How the mid-level lowering may hand converted inputs to an operator plan: `Never` only
// completely materialized inputs, `Always` only the plan as enumerated (and no tile-local
// pointwise plans), `WhenRequired` both.
enum class ConversionStreamingPolicy : std::uint8_t { Never, WhenRequired, Always };
TAVIX_DESCRIBE_ENUM(ConversionStreamingPolicy, Never, WhenRequired, Always)

inline constexpr std::uint64_t DEFAULT_PLANNING_BEAM_WIDTH = 64;
inline constexpr std::uint64_t DEFAULT_STANDARD_MEMORY_RESERVATION_BYTES = 0xC000;

struct PipelineConfig {
  HardwareTarget target = HardwareTarget::Tavix21;
  std::uint16_t tile_count = 0;
  // Graph inputs whose format the caller fixes.
  std::map<graph::ValueId, TensorFormat> inputs;
  // Graph inputs whose precision the caller fixes; the lowering picks their layout.
  std::map<graph::ValueId, Precision> automatic_inputs;
  std::vector<OperatorCandidate> operator_candidates;
  // Lets the lowering add the candidates of counts derived from value extents, as long as
  // `operator_candidates` is still the default list of the tile count.
  bool shape_aware_active_tile_counts = true;
  std::uint64_t planning_beam_width = DEFAULT_PLANNING_BEAM_WIDTH;
  std::uint64_t standard_memory_reservation_bytes = DEFAULT_STANDARD_MEMORY_RESERVATION_BYTES;
  std::uint64_t tile_memory_budget_bytes = TAVIX21_TILE_DATA_BYTES;
  SchedulingPolicy scheduling = SchedulingPolicy::OperatorPlans;
  ProfilingConfig profiling;
  bool diagnostic_checkpoints = false;
  // Carried and copied only: the exchange stage takes its switch from its own options.
  bool exchange_diagnostics = false;
  ConversionStreamingPolicy conversion_streaming = ConversionStreamingPolicy::WhenRequired;

  // The defaults, with the operator candidates of `tile_count` and every power of two below.
  [[nodiscard]] static PipelineConfig create(std::uint16_t tile_count);

  // Fixes the format of `value` and takes it out of the automatic inputs.
  [[nodiscard]] PipelineConfig with_input(graph::ValueId value, TensorFormat format) const&;
  [[nodiscard]] PipelineConfig with_input(graph::ValueId value, TensorFormat format) &&;
  // Fixes the precision of `value` and takes it out of the explicit inputs.
  [[nodiscard]] PipelineConfig with_automatic_input(graph::ValueId value,
                                                    Precision precision) const&;
  [[nodiscard]] PipelineConfig with_automatic_input(graph::ValueId value, Precision precision) &&;
  // Stores at least 1.
  [[nodiscard]] PipelineConfig with_planning_beam_width(std::uint64_t width) const&;
  [[nodiscard]] PipelineConfig with_planning_beam_width(std::uint64_t width) &&;
  // The candidates of the given counts (0 and counts above `tile_count` skipped, runs of
  // adjacent equal candidates merged); shape-aware counts off.
  [[nodiscard]] PipelineConfig
  with_active_tile_counts(std::span<const std::uint16_t> counts) const&;
  [[nodiscard]] PipelineConfig with_active_tile_counts(std::span<const std::uint16_t> counts) &&;
  [[nodiscard]] PipelineConfig
  with_active_tile_counts(std::initializer_list<std::uint16_t> counts) const& {
    return with_active_tile_counts(std::span(counts.begin(), counts.size()));
  }
  [[nodiscard]] PipelineConfig
  with_active_tile_counts(std::initializer_list<std::uint16_t> counts) && {
    return std::move(*this).with_active_tile_counts(std::span(counts.begin(), counts.size()));
  }
};

} // namespace tavix_codegen::mid
