// A tile's work list as tile-program steps, private to the tile unit: exchange steps from the
// placed rows, local copies and kernel runs as compute calls, repeats with their iterated
// inputs as repeat pointers, and checkpoints; and the inactive mirror of a work list that a
// tile without a schedule runs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/tile/tile_lowering_error.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"
#include "tile/exchange_row_layout.hpp"

namespace tavix_codegen::low {
struct LowProgram;
struct RepeatRun;
struct TileWorkList;
} // namespace tavix_codegen::low

namespace tavix_codegen::place {
struct Placement;
} // namespace tavix_codegen::place

namespace tavix_codegen::kernel {
struct KernelBuildPlan;
} // namespace tavix_codegen::kernel

namespace tavix_codegen::tile {

using PhaseMap = std::map<low::ExchangePhaseId, const exchange::PhysicalExchangePhase*>;
using RowMap = std::map<low::ExchangePhaseId, PlacedExchange>;
// Shards read through a repeat pointer inside a repeat body.
using AddressOverrides = std::map<low::LowShardId, TileAddress>;

// What lowering one tile's work reads.
struct WorkLowering {
  const low::LowProgram& program;
  const place::Placement& placement;
  const kernel::KernelBuildPlan& kernels;
  const PhaseMap& phases;
  const RowMap& rows;
};

// One step per entry of `work`, in order; the first error stops the walk.
[[nodiscard]] std::expected<std::vector<TileStep>, TileLoweringError>
lower_work(const WorkLowering& lowering, const low::TileWorkList& work,
           const AddressOverrides& overrides, bool inside_repeat);

[[nodiscard]] std::expected<RepeatStep, TileLoweringError>
lower_repeat(const WorkLowering& lowering, const low::RepeatRun& run);

// The steps of a tile without a schedule that follows `work` (tile 0's): every phase inactive,
// the repeats and checkpoints kept, no compute; `UnknownExchange` for a phase without a row.
[[nodiscard]] std::expected<std::vector<TileStep>, TileLoweringError>
lower_inactive_work(const low::LowProgram& program, const low::TileWorkList& work,
                    const RowMap& rows);

} // namespace tavix_codegen::tile
