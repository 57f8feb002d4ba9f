// Construction of the tile-program lowering, with the check that the exchange-code region
// overlaps no placed shard and the room it leaves the code, and the lowering of one tile.
#include "tavix_codegen/tile/tile_program_lowering.hpp"

#include <algorithm>

#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tile/exchange_row_layout.hpp"
#include "tile/work_lowering.hpp"

namespace tavix_codegen::tile {

namespace {

// A region (the exchange rows', the code's) may reach up to the end of standard data memory, or
// to the lowest shard placed at or above its start, whichever comes first. A shard that begins
// below the start but reaches past it leaves the region no room at all: its limit is the start
// itself. A shard whose size cannot be measured limits the region only by its address.
[[nodiscard]] std::uint32_t placed_data_limit(const low::LowProgram& program,
                                              const place::Placement& placement,
                                              std::uint32_t start) {
  std::uint32_t limit = EXCHANGE_CODE_MEMORY_LIMIT;
  for (const auto& [shard, address] : placement.shard_addresses) {
    if (address >= start) {
      limit = std::min(limit, address);
      continue;
    }
    if (shard.index() >= program.shards.size())
      continue;
    const auto bytes = storage::shard_storage_bytes(program.shards[shard.index()]);
    if (bytes && std::uint64_t{address} + *bytes > start)
      limit = std::min(limit, start);
  }
  return limit;
}

// The code lies below the rows and the data; rows that start below `CODE_BASE` and reach over it
// leave it no room. A program without rows leaves the code all the room below the data.
[[nodiscard]] memory::AddressRange room_for_code(const low::LowProgram& program,
                                                 const place::Placement& placement,
                                                 std::uint32_t rows_start, std::uint32_t rows_end) {
  std::uint32_t limit = placed_data_limit(program, placement, CODE_BASE);
  if (rows_end == rows_start)
    return memory::AddressRange{.start = CODE_BASE, .end = limit};
  if (rows_start >= CODE_BASE)
    limit = std::min(limit, rows_start);
  else if (rows_end > CODE_BASE)
    limit = CODE_BASE;
  return memory::AddressRange{.start = CODE_BASE, .end = limit};
}

} // namespace

[[nodiscard]] std::expected<TileProgramLowering, TileLoweringError>
TileProgramLowering::create(const low::LowProgram& program, const place::Placement& placement,
                            std::span<const exchange::PhysicalExchangePhase> exchanges,
                            const kernel::KernelBuildPlan& kernels,
                            std::uint32_t exchange_code_base, std::uint16_t execution_tile_count,
                            bool validate_exchange_placement) {
  if (execution_tile_count < program.tile_count)
    return std::unexpected(tile_lowering_error::MissingExecutionTiles{
        .scheduled = program.tile_count, .execution = execution_tile_count});
  const std::uint32_t table_bytes =
      TAVIX_TRY(compact_exchange_table_bytes(exchanges, execution_tile_count, program.tile_count));
  // The rows lie from the base rounded up to 8; the tables were measured from 0, which is
  // aligned, so they have the same size there.
  const std::uint32_t start = TAVIX_TRY(align_up(exchange_code_base, 8));
  const auto end = tavix_platform::checked_add(start, table_bytes);
  if (!end)
    return std::unexpected(tile_lowering_error::Overflow{});
  const std::uint32_t limit = placed_data_limit(program, placement, start);
  if (*end > limit)
    return std::unexpected(tile_lowering_error::ExchangeCodeMemory{
        .start = exchange_code_base, .end = *end, .limit = limit});

  TileProgramLowering lowering(program, placement, kernels, exchanges);
  for (const exchange::PhysicalExchangePhase& phase : exchanges)
    lowering.phases_.insert_or_assign(phase.id, &phase);
  lowering.exchange_code_base_ = exchange_code_base;
  lowering.exchange_code_end_ = *end;
  lowering.code_region_ = room_for_code(program, placement, start, *end);
  lowering.execution_tile_count_ = execution_tile_count;
  lowering.validate_exchange_placement_ = validate_exchange_placement;
  return lowering;
}

[[nodiscard]] std::expected<TileProgram, TileLoweringError>
TileProgramLowering::lower_tile(std::uint16_t tile) const {
  if (tile >= execution_tile_count_)
    return std::unexpected(tile_lowering_error::MissingExecutionTiles{
        .scheduled = tavix_platform::saturating_add(tile, std::uint16_t{1}),
        .execution = execution_tile_count_});
  const std::uint16_t scheduled_tiles = program_.tile_count;
  const bool scheduled = tile < scheduled_tiles;
  const ExchangeRowLayout layout =
      TAVIX_TRY(layout_exchange_rows(exchanges_, tile, scheduled_tiles, exchange_code_base_,
                                     scheduled && validate_exchange_placement_));

  if (!scheduled) {
    TAVIX_INVARIANT(!program_.tiles.empty(), "a program without tiles has no work to mirror");
    std::vector<TileStep> steps =
        TAVIX_TRY(lower_inactive_work(program_, program_.tiles.front(), layout.rows));
    return TileProgram{.tile = tile, .steps = std::move(steps)};
  }
  TAVIX_INVARIANT(tile < program_.tiles.size(), "scheduled tile {} has no work list of {}", tile,
                  program_.tiles.size());
  const WorkLowering work{.program = program_,
                          .placement = placement_,
                          .kernels = kernels_,
                          .phases = phases_,
                          .rows = layout.rows};
  std::vector<TileStep> steps =
      TAVIX_TRY(lower_work(work, program_.tiles[tile], AddressOverrides{}, false));
  return TileProgram{.tile = tile, .steps = std::move(steps)};
}

} // namespace tavix_codegen::tile
