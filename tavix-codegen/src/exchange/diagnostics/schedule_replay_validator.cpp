// The schedule validator. Its checks run in a fixed order and the first that fails is the one
// reported, so a corrupted phase always names the same broken rule.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"
#include "tavix_codegen/exchange/scheduling/memory_element.hpp"
#include "tavix_exchange/diagnostic/decoder.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange {

namespace {

// Every rule failure in the validator is reported through this as an Invariant error; failed index
// conversions are reported as Overflow instead.
std::unexpected<ExchangeLoweringError> broken(std::string message) {
  return std::unexpected<ExchangeLoweringError>(
      exchange_lowering_error::Invariant{std::move(message)});
}

// Activity counts per transfer: its sends, and the receives of each destination.
struct ActivityCounts {
  // Indexed by position in problem.transfers.
  std::vector<std::uint64_t> sends;
  // Indexed first by transfer, then by position in that transfer's destinations list.
  std::vector<std::vector<std::uint64_t>> receives;
};

// validate_exchange_schedule runs this before any per-tile indexing and relies on it: all six
// per-tile lists must have exactly tile_count entries.
[[nodiscard]] std::expected<void, ExchangeLoweringError>
check_list_lengths(std::uint16_t tile_count, std::uint32_t phase_number,
                   const PhysicalExchangePhase& phase) {
  // When several lists are the wrong length, the first one in this array is the one named.
  const std::pair<std::size_t, const char*> lists[] = {
      {phase.active.size(), "active"},
      {phase.programs.size(), "programs"},
      {phase.incoming_bases.size(), "incoming bases"},
      {phase.tile_event_cycles.size(), "tile horizons"},
      {phase.activities.size(), "activities"},
      {phase.repeat_patches.size(), "repeat patches"},
  };
  for (const auto& [length, name] : lists) {
    if (length != tile_count)
      return broken(fmt::format("phase {} has {} {} entries for {} tiles", phase_number, length,
                                name, tile_count));
  }
  return {};
}

// One activity's cycles, transfer, words and endpoint; counts it against its transfer.
[[nodiscard]] std::expected<void, ExchangeLoweringError>
check_activity(const ExchangeScheduleProblem& problem, std::uint16_t tile,
               std::uint32_t tile_cycles, const ExchangeActivity& activity,
               ActivityCounts& counts) {
  // The cycles must nest as start <= end <= memory_end <= tile horizon; equal values are allowed,
  // so a zero-length activity that ends exactly at the horizon passes.
  const std::uint32_t phase = problem.phase;
  if (!(activity.start_cycle <= activity.end_cycle &&
        activity.end_cycle <= activity.memory_end_cycle &&
        activity.memory_end_cycle <= tile_cycles))
    return broken(fmt::format("phase {} tile {} transfer {} has invalid cycle interval", phase,
                              tile, activity.transfer));
  // A transfer id that cannot be converted to an index is reported as Overflow, not as a broken
  // rule.
  const auto index = tavix_platform::checked_cast<std::size_t>(activity.transfer);
  if (!index)
    return std::unexpected<ExchangeLoweringError>(exchange_lowering_error::Overflow{});
  if (*index >= problem.transfers.size())
    return broken(fmt::format("phase {} tile {} references missing transfer {}", phase, tile,
                              activity.transfer));
  const ExchangeScheduleTransfer& transfer = problem.transfers[*index];
  if (activity.words != transfer.words)
    return broken(fmt::format("phase {} tile {} transfer {} has wrong word count", phase, tile,
                              activity.transfer));
  // A send must be on the transfer's source tile at its source address. Any other kind falls
  // through to the receive checks below.
  if (activity.kind == ExchangeActivityKind::Send) {
    if (tile != transfer.source || activity.address != transfer.source_address)
      return broken(fmt::format("phase {} transfer {} has a mismatched send activity", phase,
                                activity.transfer));
    ++counts.sends[*index];
    return {};
  }
  // A receive is matched to the first destination with the same tile and address, so if two
  // destinations share both, every matching receive is counted against the first one and the
  // per-destination count check fails later.
  const auto destination =
      std::ranges::find_if(transfer.destinations, [&](const ExchangeScheduleDestination& entry) {
        return entry.tile == tile && entry.address == activity.address;
      });
  if (destination == transfer.destinations.end())
    return broken(fmt::format("phase {} transfer {} has an unexpected receive activity on tile {}",
                              phase, activity.transfer, tile));
  ++counts.receives[*index][static_cast<std::size_t>(destination - transfer.destinations.begin())];
  return {};
}

// Sorted payload windows of one kind; touching windows pass.
bool bus_intervals_overlap(std::span<const ExchangeActivity> activities,
                           ExchangeActivityKind kind) {
  // Only start_cycle to end_cycle is collected here; memory_end_cycle is used only by the
  // send/receive element check.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
  for (const ExchangeActivity& activity : activities) {
    if (activity.kind == kind)
      intervals.emplace_back(activity.start_cycle, activity.end_cycle);
  }
  // Pairs sort by start and then by end, so comparing each interval with its predecessor is
  // enough: if any earlier interval overlaps a later one, the first interval after it in sorted
  // order overlaps it too.
  std::ranges::sort(intervals);
  for (std::size_t position = 1; position < intervals.size(); ++position) {
    // Windows are half-open: [2,5) and [5,8) pass because 5 < 5 is false, while [2,6) and [5,8)
    // are reported.
    if (intervals[position].first < intervals[position - 1].second)
      return true;
  }
  return false;
}

// A send and a receive of the tile whose memory windows overlap in time and whose byte ranges
// share a memory element.
bool send_receive_share_element(std::span<const ExchangeActivity> activities) {
  // Every send is paired with every receive of the tile. A memory window runs from start_cycle to
  // memory_end_cycle, half-open, so a send whose memory window ends at cycle 7 does not overlap a
  // receive that starts at 7.
  for (const ExchangeActivity& send : activities) {
    if (send.kind != ExchangeActivityKind::Send)
      continue;
    for (const ExchangeActivity& receive : activities) {
      if (receive.kind != ExchangeActivityKind::Receive)
        continue;
      if (send.start_cycle < receive.memory_end_cycle &&
          receive.start_cycle < send.memory_end_cycle &&
          spans_share_effective_memory_element(send.address, send.words, receive.address,
                                               receive.words))
        return true;
    }
  }
  return false;
}

} // namespace

// The checks run in this order: phase id, list lengths, absence of repeat patches, and global
// horizon; then the per-tile checks in tile order; then the per-transfer counts. The first failure
// is returned.
[[nodiscard]] std::expected<void, ExchangeLoweringError>
validate_exchange_schedule(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                           const PhysicalExchangePhase& phase) {
  const std::uint32_t phase_number = problem.phase;
  if (phase.id.index() != phase_number)
    return broken(
        fmt::format("phase id {} differs from snapshot phase {}", phase.id.index(), phase_number));
  TAVIX_TRY(check_list_lengths(tile_count, phase_number, phase));
  if (std::ranges::any_of(phase.repeat_patches, [](const std::vector<ExchangeRowPatch>& patches) {
        return !patches.empty();
      }))
    return broken(
        fmt::format("standalone phase {} unexpectedly contains repeat patches", phase_number));
  // The list can be empty only when tile_count is 0, since its length was checked against
  // tile_count; the widest horizon is then 0.
  const std::uint32_t widest =
      phase.tile_event_cycles.empty() ? 0 : std::ranges::max(phase.tile_event_cycles);
  if (phase.event_cycles != widest)
    return broken(fmt::format("phase {} horizon {} differs from maximum tile horizon {}",
                              phase_number, phase.event_cycles, widest));

  // Each transfer and each of its destinations gets a counter starting at zero, sized like the
  // problem, so check_activity can index them directly.
  ActivityCounts counts{.sends = std::vector<std::uint64_t>(problem.transfers.size(), 0),
                        .receives = {}};
  counts.receives.reserve(problem.transfers.size());
  for (const ExchangeScheduleTransfer& transfer : problem.transfers)
    counts.receives.emplace_back(transfer.destinations.size(), 0);

  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    const std::uint32_t tile_cycles = phase.tile_event_cycles[tile];
    // Each program is decoded without a row address, and the horizon it decodes to must equal the
    // recorded horizon for that tile.
    const tavix_exchange::diagnostic::PlanProgramDiagnostic decoded = TAVIX_TRY(
        tavix_exchange::diagnostic::diagnose_plan_program(phase.programs[tile], std::nullopt));
    if (decoded.event_cycles != tile_cycles)
      return broken(fmt::format("phase {} tile {} decoded horizon {} differs from {}", phase_number,
                                tile, decoded.event_cycles, tile_cycles));
    const std::vector<ExchangeActivity>& activities = phase.activities[tile];
    const bool active = phase.active[tile];
    // Being active, having activities and having a nonzero horizon must all agree; an active tile
    // with horizon 0, for example, fails here.
    if (active != !activities.empty() || active != (tile_cycles != 0))
      return broken(
          fmt::format("phase {} tile {} has inconsistent active state", phase_number, tile));
    // The activities are checked before any overlap test, so a bad transfer reference is reported
    // ahead of a timing clash on the same tile.
    for (const ExchangeActivity& activity : activities)
      TAVIX_TRY(check_activity(problem, tile, tile_cycles, activity, counts));
    for (const ExchangeActivityKind kind :
         {ExchangeActivityKind::Send, ExchangeActivityKind::Receive}) {
      if (bus_intervals_overlap(activities, kind))
        return broken(fmt::format("phase {} tile {} has overlapping {} bus intervals", phase_number,
                                  tile, kind));
    }
    if (send_receive_share_element(activities))
      return broken(fmt::format("phase {} tile {} overlaps send/receive access to one SRAM element",
                                phase_number, tile));
  }

  // Runs only after every tile has been counted. A count of 0 means the transfer was never
  // scheduled, and 2 means it was scheduled twice.
  for (std::size_t index = 0; index < counts.sends.size(); ++index) {
    if (counts.sends[index] != 1)
      return broken(fmt::format("phase {} transfer {} has {} send activities", phase_number, index,
                                counts.sends[index]));
  }
  // Every destination of every transfer needs exactly one receive; the message reports the
  // transfer but not which destination failed.
  for (std::size_t index = 0; index < counts.receives.size(); ++index) {
    if (std::ranges::any_of(counts.receives[index], [](std::uint64_t count) { return count != 1; }))
      return broken(fmt::format("phase {} transfer {} does not have exactly one activity per "
                                "destination",
                                phase_number, index));
  }
  return {};
}

} // namespace tavix_codegen::exchange
