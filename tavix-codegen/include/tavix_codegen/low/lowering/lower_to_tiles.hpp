// The tile-lowering stage: a planned mid-level program becomes a low-level program of canonical
// shards, exchange phases, kernel runs, local copies and repeat runs on a fixed number of tiles.
// It sits between the mid-level lowering and placement, and reads of the configuration only the
// tile count and the profiling and diagnostic-checkpoint switches.
#pragma once

#include <expected>

#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/low/lowering/lowering_error.hpp"

namespace tavix_codegen::mid {
struct MidGraph;
struct PipelineConfig;
} // namespace tavix_codegen::mid

namespace tavix_codegen::low {

// `EmptyTileGroup` for a tile count of 0; otherwise the first error of the shard construction or
// of the operation lowering, or `UnknownValue` for an input or output without canonical shards.
[[nodiscard]] std::expected<LowProgram, LowLoweringError>
lower_to_tiles(const mid::MidGraph& graph, const mid::PipelineConfig& config);

} // namespace tavix_codegen::low
