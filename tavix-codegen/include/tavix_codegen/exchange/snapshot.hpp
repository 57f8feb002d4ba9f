// The schedule snapshot: every phase's scheduling problem exactly as the scheduler saw it
// (after coalescing), with nothing of the low-level program, so that a phase can be scheduled
// again on its own. The two conversions between a problem and pending transfers live here.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

struct ExchangeScheduleDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  bool operator==(const ExchangeScheduleDestination&) const = default;
};
TAVIX_DESCRIBE(ExchangeScheduleDestination, tile, address)

struct ExchangeScheduleTransfer {
  std::uint16_t source = 0;
  std::uint32_t source_address = 0;
  std::vector<ExchangeScheduleDestination> destinations;
  std::uint32_t words = 0;
  bool operator==(const ExchangeScheduleTransfer&) const = default;
};
TAVIX_DESCRIBE(ExchangeScheduleTransfer, source, source_address, destinations, words)

struct ExchangeScheduleProblem {
  // The index of the phase's `low::ExchangePhaseId`.
  std::uint32_t phase = 0;
  // In pending-list order.
  std::vector<ExchangeScheduleTransfer> transfers;
  bool operator==(const ExchangeScheduleProblem&) const = default;
};
TAVIX_DESCRIBE(ExchangeScheduleProblem, phase, transfers)

inline constexpr std::uint32_t EXCHANGE_SCHEDULE_SNAPSHOT_SCHEMA_VERSION = 1;

struct ExchangeScheduleSnapshot {
  std::uint32_t schema_version = EXCHANGE_SCHEDULE_SNAPSHOT_SCHEMA_VERSION;
  std::uint16_t tile_count = 0;
  // One per exchange phase, in program order.
  std::vector<ExchangeScheduleProblem> phases;
  bool operator==(const ExchangeScheduleSnapshot&) const = default;
};
TAVIX_DESCRIBE(ExchangeScheduleSnapshot, schema_version, tile_count, phases)

// The problem of one phase; source shards and offsets are not recorded.
[[nodiscard]] ExchangeScheduleProblem schedule_problem(std::uint32_t phase,
                                                       std::span<const PendingTransfer> pending);

// The problem's transfers as a pending list, each with its own index as source shard and
// source offset 0; or `InvalidSnapshot` naming the first transfer and check that fails, or
// `Overflow` when an address range leaves the u32 range.
[[nodiscard]] std::expected<std::vector<PendingTransfer>, ExchangeLoweringError>
pending_from_problem(std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

} // namespace tavix_codegen::exchange
