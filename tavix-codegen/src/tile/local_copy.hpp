// Local copies as calls of the runtime's copy routines, private to the tile unit: the routine
// and arguments a copy's pattern and size call for, and the addresses of its two endpoints.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/low/local_copy.hpp"
#include "tavix_codegen/tile/tile_lowering_error.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::low {
struct LowProgram;
} // namespace tavix_codegen::low

namespace tavix_codegen::place {
struct Placement;
} // namespace tavix_codegen::place

namespace tavix_codegen::tile {

struct LocalCopyCall {
  std::string symbol;
  std::vector<std::uint32_t> arguments;

  bool operator==(const LocalCopyCall&) const = default;
};
TAVIX_DESCRIBE(LocalCopyCall, symbol, arguments)

struct LocalCopyAddresses {
  TileAddress source;
  TileAddress destination;

  bool operator==(const LocalCopyAddresses&) const = default;
};
TAVIX_DESCRIBE(LocalCopyAddresses, source, destination)

// The routine that copies `copy`, or nothing when none fits its pattern and size.
[[nodiscard]] std::optional<LocalCopyCall> local_copy_call(const low::LocalCopy& copy);

// Each endpoint's shard address plus its offset; a shard with an override (a repeat pointer,
// inside a repeat body) is addressed through it instead of the placement. `InvalidLocalCopy`
// for an unplaced endpoint or an address past u32.
[[nodiscard]] std::expected<LocalCopyAddresses, TileLoweringError>
placed_local_copy(const low::LowProgram& program, const place::Placement& placement,
                  const low::LocalCopy& copy,
                  const std::map<low::LowShardId, TileAddress>& overrides);

// The error of `copy` on `tile`.
[[nodiscard]] tile_lowering_error::InvalidLocalCopy invalid_local_copy(std::uint16_t tile,
                                                                       const low::LocalCopy& copy);

} // namespace tavix_codegen::tile
