// What the scenario cases from tile lowering on share: the row-sharded F16 format most of them
// feed their graphs in, the single matrix product that the later stages' cases run through the
// road, the search of a tile's work for an exchange phase, and the step that stops a case on any
// stage's error with that error's rendering.
#pragma once

#include <cstdint>

#include "case_requirement.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"

namespace tavix_codegen::low {
struct LowProgram;
struct TileWorkList;
} // namespace tavix_codegen::low

namespace tavix_codegen::low::tests {

inline const mid::Precision F16 = mid::precision::F16{};

// F16 in `mid::Layout::row_sharded` of `tile_count`: the rows split over the tiles.
[[nodiscard]] mid::TensorFormat format(std::uint16_t tile_count);

// A graph whose one output is the product of host input "left" and parameter "right".
struct GemmGraph {
  graph::ComputeGraph graph;
  graph::ValueId left;
  graph::ValueId right;
  graph::ValueId product;
};
[[nodiscard]] GemmGraph gemm_graph(graph::TensorShape left_shape, graph::TensorShape right_shape);

// `config` feeding the product's left operand in F16 `panel_left` (inner 64) and its right operand
// in F16 `block_major_matrix` (row block 64), both over `tile_count`.
[[nodiscard]] mid::PipelineConfig
with_panel_gemm_inputs(mid::PipelineConfig config, const GemmGraph& gemm, std::uint16_t tile_count);

// a × b; an overflow stops the case.
[[nodiscard]] std::uint32_t checked_product(std::uint32_t a, std::uint32_t b);

// Whether `list` (a work list of `program`) waits for `phase`, directly or inside a repeat body
// at any depth.
[[nodiscard]] bool contains_phase(const LowProgram& program, const TileWorkList& list,
                                  ExchangePhaseId phase);

// The stage's product; an error stops the case with its rendering.
inline constexpr case_support::Requirement<> required{"stage failed"};

} // namespace tavix_codegen::low::tests
