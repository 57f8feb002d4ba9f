// The one error of tile-program lowering. It has no sentence of its own and shows in its derived
// form. Errors of kernel materialization and of the exchange-row diagnosis convert implicitly
// into `Kernel` and `ExchangeDiagnostic`, so their fallible calls propagate through TAVIX_TRY.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/kernel/materialization.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::tile {

namespace tile_lowering_error {
struct Kernel {
  kernel::KernelMaterializationError error;
  Kernel(kernel::KernelMaterializationError kernel_error) : error(std::move(kernel_error)) {}
  bool operator==(const Kernel&) const = default;
};
TAVIX_DESCRIBE(Kernel, error)

// The placement check could not describe a row.
struct ExchangeDiagnostic {
  exchange::ExchangeLoweringError error;
  ExchangeDiagnostic(exchange::ExchangeLoweringError exchange_error)
      : error(std::move(exchange_error)) {}
  bool operator==(const ExchangeDiagnostic&) const = default;
};
TAVIX_DESCRIBE(ExchangeDiagnostic, error)

// A work list names a phase the lowering has no physical phase or placed row for.
struct UnknownExchange {
  bool operator==(const UnknownExchange&) const = default;
};
TAVIX_DESCRIBE(UnknownExchange)

// A physical phase has no active flag or no program for a scheduled tile.
struct MissingExchangeRow {
  std::uint16_t tile = 0;
  bool operator==(const MissingExchangeRow&) const = default;
};
TAVIX_DESCRIBE(MissingExchangeRow, tile)

struct NestedRepeat {
  bool operator==(const NestedRepeat&) const = default;
};
TAVIX_DESCRIBE(NestedRepeat)

// An address, offset or size leaves u32, or a repeat-pointer index leaves u16.
struct Overflow {
  bool operator==(const Overflow&) const = default;
};
TAVIX_DESCRIBE(Overflow)

// Iterated inputs that are not evenly spaced placed shards, a stride that is not a multiple of
// 4, or a repeat patch whose value count is not the repeat's count.
struct InvalidRepeat {
  bool operator==(const InvalidRepeat&) const = default;
};
TAVIX_DESCRIBE(InvalidRepeat)

// Fewer execution tiles than scheduled tiles, or a tile asked for beyond the execution tiles.
struct MissingExecutionTiles {
  std::uint16_t scheduled = 0;
  std::uint16_t execution = 0;
  bool operator==(const MissingExecutionTiles&) const = default;
};
TAVIX_DESCRIBE(MissingExecutionTiles, scheduled, execution)

// The exchange-code region would end past its limit: standard data memory's end, the lowest
// placed shard above the region's start, or that start when a shard placed below reaches it.
struct ExchangeCodeMemory {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t limit = 0;
  bool operator==(const ExchangeCodeMemory&) const = default;
};
TAVIX_DESCRIBE(ExchangeCodeMemory, start, end, limit)

// A send or receive of the tile touches a memory element that the tile's row of the phase
// also occupies.
struct ExchangeRowDataConflict {
  std::uint16_t tile = 0;
  low::ExchangePhaseId phase;
  std::uint32_t row_address = 0;
  std::uint32_t transfer = 0;
  exchange::ExchangeActivityKind kind = exchange::ExchangeActivityKind::Send;
  std::uint32_t data_address = 0;
  bool operator==(const ExchangeRowDataConflict&) const = default;
};
TAVIX_DESCRIBE(ExchangeRowDataConflict, tile, phase, row_address, transfer, kind, data_address)

// A local copy with an unplaced or overflowing endpoint, or one no copy routine fits.
struct InvalidLocalCopy {
  std::uint16_t tile = 0;
  low::LowShardId source_shard;
  std::uint32_t source_offset = 0;
  low::LowShardId destination_shard;
  std::uint32_t destination_offset = 0;
  std::uint32_t bytes = 0;
  bool operator==(const InvalidLocalCopy&) const = default;
};
TAVIX_DESCRIBE(InvalidLocalCopy, tile, source_shard, source_offset, destination_shard,
               destination_offset, bytes)
} // namespace tile_lowering_error

using TileLoweringError =
    std::variant<tile_lowering_error::Kernel, tile_lowering_error::ExchangeDiagnostic,
                 tile_lowering_error::UnknownExchange, tile_lowering_error::MissingExchangeRow,
                 tile_lowering_error::NestedRepeat, tile_lowering_error::Overflow,
                 tile_lowering_error::InvalidRepeat, tile_lowering_error::MissingExecutionTiles,
                 tile_lowering_error::ExchangeCodeMemory,
                 tile_lowering_error::ExchangeRowDataConflict,
                 tile_lowering_error::InvalidLocalCopy>;

} // namespace tavix_codegen::tile
