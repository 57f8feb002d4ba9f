// The one error type of the exchange library. Each variant carries the offending number or a
// fixed text naming the broken encoding or timing rule; it renders in the derived form only.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "tavix_platform/describe.hpp"

namespace tavix_exchange {

namespace exchange_error {

// A logical tile outside the topology or the phase builder.
struct Tile {
  std::uint16_t tile;
  friend bool operator==(const Tile&, const Tile&) = default;
};
TAVIX_DESCRIBE(Tile, tile)

// A point-to-point transfer from a tile to itself, or a receiver repeated in the builder.
struct DuplicateTile {
  friend bool operator==(const DuplicateTile&, const DuplicateTile&) = default;
};
TAVIX_DESCRIBE(DuplicateTile)

// A transfer word count outside 1 to 4148.
struct Count {
  std::uint32_t count;
  friend bool operator==(const Count&, const Count&) = default;
};
TAVIX_DESCRIBE(Count, count)

// An empty or repeated tile list, or a multicast receiver list holding the sender or a tile
// outside the topology.
struct ReceiverSet {
  friend bool operator==(const ReceiverSet&, const ReceiverSet&) = default;
};
TAVIX_DESCRIBE(ReceiverSet)

// `text` always points at a string literal.
struct Schedule {
  std::string_view text;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};
TAVIX_DESCRIBE(Schedule, text)

// Declared for the library's users; no operation here returns it.
struct PlanOffsetRange {
  std::uint32_t cycles;
  std::uint32_t maximum;
  friend bool operator==(const PlanOffsetRange&, const PlanOffsetRange&) = default;
};
TAVIX_DESCRIBE(PlanOffsetRange, cycles, maximum)

// A byte address that an instruction field cannot hold, or that has no field to go into.
struct Address {
  std::uint32_t address;
  friend bool operator==(const Address&, const Address&) = default;
};
TAVIX_DESCRIBE(Address, address)

// Declared for the library's users; no operation here returns it.
struct HostPacket {
  friend bool operator==(const HostPacket&, const HostPacket&) = default;
};
TAVIX_DESCRIBE(HostPacket)

} // namespace exchange_error

using ExchangeError = std::variant<exchange_error::Tile, exchange_error::DuplicateTile,
                                   exchange_error::Count, exchange_error::ReceiverSet,
                                   exchange_error::Schedule, exchange_error::PlanOffsetRange,
                                   exchange_error::Address, exchange_error::HostPacket>;

// The failure every encoding, timing and validation rule reports.
[[nodiscard]] inline std::unexpected<ExchangeError> schedule_failure(std::string_view text) {
  return std::unexpected<ExchangeError>(exchange_error::Schedule{text});
}

} // namespace tavix_exchange
