// Per-tile statistics of one phase that the phase diagnostics keep while they record the
// transfers of a schedule.
#pragma once

#include <cstdint>
#include <optional>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

struct TilePressure {
  std::uint32_t send_roles = 0;
  // Once per destination entry naming the tile.
  std::uint32_t receive_roles = 0;
  std::uint64_t send_words = 0;
  std::uint64_t receive_words = 0;
  // Index, in the diagnostics' list of recorded transfers, of the latest one involving the tile.
  std::optional<std::uint64_t> last_transfer;
  bool operator==(const TilePressure&) const = default;
};
TAVIX_DESCRIBE(TilePressure, send_roles, receive_roles, send_words, receive_words, last_transfer)

} // namespace tavix_codegen::exchange
