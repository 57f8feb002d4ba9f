// The exchange stage's products: one timed physical phase per exchange phase of the low-level
// program, each tile's encoded exchange program with its timed activities and repeat-row
// patches, and the result of scheduling one snapshot problem on its own.
#pragma once

#include <cstdint>
#include <vector>

#include "tavix_codegen/exchange/snapshot.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

enum class ExchangeActivityKind : std::uint8_t { Send = 0, Receive = 1 };
TAVIX_DESCRIBE_ENUM(ExchangeActivityKind, Send, Receive)

// One timed send or receive of one transfer on one tile. In a valid schedule start_cycle <=
// end_cycle <= memory_end_cycle <= the tile's event cycles.
struct ExchangeActivity {
  std::uint32_t transfer = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  // The payload window on this tile.
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  // Until here the activity occupies the tile's memory.
  std::uint32_t memory_end_cycle = 0;
  // Read by a send, written by a receive.
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  bool operator==(const ExchangeActivity&) const = default;
};
TAVIX_DESCRIBE(ExchangeActivity, transfer, kind, start_cycle, end_cycle, memory_end_cycle, address,
               words)

// A program word that changes from one iteration of an enclosing repeat to the next.
struct ExchangeRowPatch {
  std::uint32_t word_offset = 0;
  // One per iteration; the first equals the word as it stands in the program.
  std::vector<std::uint32_t> values;
  bool operator==(const ExchangeRowPatch&) const = default;
};
TAVIX_DESCRIBE(ExchangeRowPatch, word_offset, values)

// Every per-tile list has one entry per tile, indexed by logical tile number.
struct PhysicalExchangePhase {
  low::ExchangePhaseId id;
  // The tile sends or receives at least one transfer.
  std::vector<bool> active;
  // An inactive tile's program is the return word alone.
  std::vector<std::vector<std::uint32_t>> programs;
  // 0 where the tile has no single unique receive.
  std::vector<std::uint32_t> incoming_bases;
  std::vector<std::uint32_t> tile_event_cycles;
  // The phase horizon: the largest tile event cycles.
  std::uint32_t event_cycles = 0;
  // In the order the schedule placed them.
  std::vector<std::vector<ExchangeActivity>> activities;
  // In ascending word-offset order.
  std::vector<std::vector<ExchangeRowPatch>> repeat_patches;
  bool operator==(const PhysicalExchangePhase&) const = default;
};
TAVIX_DESCRIBE(PhysicalExchangePhase, id, active, programs, incoming_bases, tile_event_cycles,
               event_cycles, activities, repeat_patches)

// One snapshot problem scheduled on its own, with the figures the search driver reports.
struct ExchangeScheduleRun {
  PhysicalExchangePhase phase;
  // The horizon of the first greedy schedule.
  std::uint32_t initial_horizon = 0;
  // The largest per-tile total of words sent or received.
  std::uint32_t endpoint_lower_bound = 0;
  std::uint64_t neighborhood_improvements = 0;
  bool operator==(const ExchangeScheduleRun&) const = default;
};
TAVIX_DESCRIBE(ExchangeScheduleRun, phase, initial_horizon, endpoint_lower_bound,
               neighborhood_improvements)

struct LoweredExchanges {
  // Entry i belongs to the program's exchange phase i.
  std::vector<PhysicalExchangePhase> phases;
  ExchangeScheduleSnapshot schedule_snapshot;
  bool operator==(const LoweredExchanges&) const = default;
};
TAVIX_DESCRIBE(LoweredExchanges, phases, schedule_snapshot)

} // namespace tavix_codegen::exchange
