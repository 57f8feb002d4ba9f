// What a schedule under construction knows per tile: from which cycle its sending and its
// receiving side are free, and which transfers used each side last.
#pragma once

#include <cstdint>
#include <optional>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

struct TileAvailability {
  std::uint32_t send = 0;
  std::uint32_t receive = 0;
  bool operator==(const TileAvailability&) const = default;
};
TAVIX_DESCRIBE(TileAvailability, send, receive)

// Kept by the caller of `MaterializedSchedule::append`, which updates it.
struct TilePredecessor {
  // The last transfer appended with this tile as source.
  std::optional<std::uint64_t> send;
  // The last transfer appended with this tile among its destinations.
  std::optional<std::uint64_t> receive;
  bool operator==(const TilePredecessor&) const = default;
};
TAVIX_DESCRIBE(TilePredecessor, send, receive)

} // namespace tavix_codegen::exchange
