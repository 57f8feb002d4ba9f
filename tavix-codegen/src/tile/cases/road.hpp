// The generator's whole road in one place: a graph and its configuration through planning, tile
// lowering, placement, kernel build planning, exchange lowering and tile-program lowering to one
// emitted program per execution tile. The cases, the tests that take the whole road and the
// benchmarks call it; no library function chains the stages.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavix_codegen/emit.hpp"
#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/kernel/abi.hpp"
#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/low/lowering/lowering_error.hpp"
#include "tavix_codegen/memory/tile_memory_map.hpp"
#include "tavix_codegen/mid/lowering/lowering_error.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/place/placement_error.hpp"
#include "tavix_codegen/tile/tile_lowering_error.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::graph {
class ComputeGraph;
} // namespace tavix_codegen::graph

namespace tavix_codegen::mid {
struct PipelineConfig;
} // namespace tavix_codegen::mid

namespace tavix_codegen::tile::tests {

// Where every tile's exchange rows start: above the code, below the data.
inline constexpr std::uint32_t EXCHANGE_CODE_BASE = 0x4D000;

// The stage calls in road order. `LowerTile` and `Emit` run once per execution tile.
enum class RoadStage : std::uint8_t {
  MidLower,
  LowerToTiles,
  Place,
  KernelBuildPlan,
  LowerExchanges,
  CreateTileProgramLowering,
  LowerTile,
  Emit,
};
TAVIX_DESCRIBE_ENUM(RoadStage, MidLower, LowerToTiles, Place, KernelBuildPlan, LowerExchanges,
                    CreateTileProgramLowering, LowerTile, Emit)

// The call a stage makes, as a reader finds it in the code: "place::place", "emit", ...
[[nodiscard]] std::string_view stage_call(RoadStage stage);

// Every stage's product. Past the road's last stage the products stay empty.
struct RoadProducts {
  mid::MidGraph mid;
  low::LowProgram low;
  place::Placement placement;
  kernel::KernelBuildPlan kernels;
  exchange::LoweredExchanges exchanges;
  // The first tile address after the largest tile's exchange-row table.
  std::uint32_t exchange_code_end = 0;
  // Where every tile's code is emitted and the room it has there.
  memory::AddressRange code_region;
  // One per execution tile, in tile order.
  std::vector<TileProgram> tile_programs;
  std::vector<GeneratedProgram> emitted;
};

using RoadStageError =
    std::variant<mid::LoweringError, low::LowLoweringError, place::PlacementError,
                 kernel::KernelAbiError, exchange::ExchangeLoweringError, TileLoweringError,
                 CodegenError>;

// The first failing stage's error; for a per-tile stage, the lowest failing tile's.
struct RoadError {
  RoadStage stage = RoadStage::MidLower;
  std::optional<std::uint16_t> tile;
  RoadStageError error;
};
TAVIX_DESCRIBE(RoadError, stage, tile, error)

// "<call>[ on tile N] failed: <error>".
[[nodiscard]] std::string describe(const RoadError& error);

// Called around every stage that runs, also when it fails; the per-tile stages are one call each
// around all their tiles. For timing and memory figures.
struct RoadHook {
  std::function<void(RoadStage)> before;
  std::function<void(RoadStage)> after;
};

struct RoadOptions {
  std::uint32_t exchange_code_base = EXCHANGE_CODE_BASE;
  // Tiles from the configuration's tile count up to here run every phase inactive; 0 stands for
  // the configuration's tile count.
  std::uint16_t execution_tiles = 0;
  // Checks every placed exchange row against the data its phase moves.
  bool validate_exchange_placement = true;
  // The road stops after this stage.
  RoadStage last_stage = RoadStage::Emit;
  RoadHook hook;
};

// Plans with the Tavix21 cost model, schedules exchanges on a k720 card with the default
// options, and emits with the stand-in symbols of the kernel build plan into the tile-program
// lowering's code region, so a tile whose code outgrows it stops the road at `Emit`. Tiles
// are lowered, then emitted, on the shared pool; the products do not depend on its thread count.
[[nodiscard]] std::expected<RoadProducts, RoadError>
take_the_road(const graph::ComputeGraph& graph, const mid::PipelineConfig& config,
              const RoadOptions& options = {});

// A digest of every product, for comparing two roads without keeping both: FNV-1a over the
// products' renderings, taken field by field and item by item so a large product never renders
// whole, and over the raw words and bytes of number lists.
struct RoadDigest {
  std::uint64_t mid = 0;
  std::uint64_t low = 0;
  std::uint64_t placement = 0;
  std::uint64_t kernels = 0;
  std::uint64_t exchanges = 0;
  std::uint32_t exchange_code_end = 0;
  std::vector<std::uint64_t> tile_programs;
  std::vector<std::uint64_t> emitted;
  bool operator==(const RoadDigest&) const = default;
};

[[nodiscard]] RoadDigest digest(const RoadProducts& products);

// The first product in road order whose digests differ ("low-level program", "tile program of
// tile 3", ...), or none when the digests are equal.
[[nodiscard]] std::optional<std::string> first_difference(const RoadDigest& left,
                                                          const RoadDigest& right);

} // namespace tavix_codegen::tile::tests
