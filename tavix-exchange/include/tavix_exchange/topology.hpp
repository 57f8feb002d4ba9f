// The card's tile numbering and the transfer plans built on it: one sender row and one
// receiver row per receiving tile, each timed from the phase's synchronisation point.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/error.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_exchange {

// The point-to-point plan of one transfer. `receiver` is a template: its word 0 is the index
// of the word that still lacks the sending tile (see `finalize_point_receiver`).
struct Plan {
  PlanRow sender;
  PlanRow receiver;
  friend bool operator==(const Plan&, const Plan&) = default;
};
TAVIX_DESCRIBE(Plan, sender, receiver)

// One receiver row per receiver, in the order of the receiver list given.
struct MulticastPlan {
  PlanRow sender;
  std::vector<PlanRow> receivers;
  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};
TAVIX_DESCRIBE(MulticastPlan, sender, receivers)

// A card's logical-to-physical tile numbering. A physical number is row × 64 + column.
struct Topology {
  std::vector<std::uint16_t> logical_to_physical;

  // Any non-empty list without repeats; numbers are not tested against a range.
  [[nodiscard]] static std::expected<Topology, ExchangeError>
  create(std::vector<std::uint16_t> logical_to_physical);
  // The 1472-tile card, 23 rows of 64.
  [[nodiscard]] static Topology k720();

  [[nodiscard]] std::uint64_t tile_count() const { return logical_to_physical.size(); }
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  [[nodiscard]] std::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical,
                                                                  std::uint16_t receiver_logical,
                                                                  std::uint32_t count) const;
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError>
  multicast(std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
            std::uint32_t count, std::uint32_t schedule_offset) const;

  friend bool operator==(const Topology&, const Topology&) = default;
};
TAVIX_DESCRIBE(Topology, logical_to_physical)

inline constexpr std::uint16_t K720_TILE_COUNT = 1472;

// The serpentine numbering of the k720 card: 32 blocks of 23 tile pairs.
[[nodiscard]] std::uint16_t k720_logical_to_physical(std::uint16_t logical);

// The signed route distance from one physical tile to another; never 0.
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source_physical,
                                              std::uint32_t destination_physical);
// The send direction toward one receiver: 1 or 2.
[[nodiscard]] std::uint32_t direction(std::uint32_t source_physical,
                                      std::uint32_t destination_physical);
// The mux delay of the route in cycles; may be negative.
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source_physical,
                                       std::uint32_t destination_physical);

[[nodiscard]] std::expected<void, ExchangeError> validate_count(std::uint32_t count);

// Drops the patch index word of a point-to-point receiver template and writes the sending
// tile's physical number into the low 13 bits of the indexed word.
[[nodiscard]] std::expected<PlanRow, ExchangeError>
finalize_point_receiver(const PlanRow& receiver_template, std::uint16_t source_physical);

} // namespace tavix_exchange
