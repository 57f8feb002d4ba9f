// The phase program builder. Every change builds new tile schedules from copies and swaps the
// handles in only when all of them succeeded, so a failed append leaves the builder as it was.
#include "tavix_exchange/phase_builder.hpp"

#include <algorithm>
#include <utility>

#include "tavix_exchange/diagnostic/validator.hpp"
#include "tavix_exchange/timing.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_exchange {

namespace {

std::unexpected<ExchangeError> tile_failure(std::uint16_t tile) {
  return std::unexpected<ExchangeError>(exchange_error::Tile{tile});
}

std::unexpected<ExchangeError> duplicate_tile_failure() {
  return std::unexpected<ExchangeError>(exchange_error::DuplicateTile{});
}

bool is_alignment_failure(const ExchangeError& error) {
  const auto* schedule = std::get_if<exchange_error::Schedule>(&error);
  return schedule && schedule->text == "SENDPICP instruction alignment";
}

} // namespace

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count)
    // Schedules are never changed in place, so the tiles can start from one empty schedule.
    : tile_states_(tile_count, std::make_shared<const TileProgramSchedule>()) {}

std::uint16_t PhaseProgramBuilder::tile_count() const {
  const auto count = tavix_platform::checked_cast<std::uint16_t>(tile_states_.size());
  TAVIX_INVARIANT(count.has_value(), "phase tile count was supplied as u16");
  return *count;
}

[[nodiscard]] std::expected<const TileProgramSchedule*, ExchangeError>
PhaseProgramBuilder::schedule_of(std::uint16_t tile) const {
  if (tile >= tile_states_.size())
    return tile_failure(tile);
  return tile_states_[tile].get();
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
PhaseProgramBuilder::tile_event_cycles(std::uint16_t tile) const {
  const TileProgramSchedule* schedule = TAVIX_TRY(schedule_of(tile));
  return schedule->event_cycles;
}

std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t largest = 0;
  for (const auto& schedule : tile_states_)
    largest = std::max(largest, schedule->event_cycles);
  return largest;
}

std::uint64_t PhaseProgramBuilder::active_tile_count() const {
  return static_cast<std::uint64_t>(std::ranges::count_if(
      tile_states_, [](const auto& schedule) { return schedule->event_cycles != 0; }));
}

PhaseProgramBuilder PhaseProgramBuilder::fork_schedule_state() const {
  PhaseProgramBuilder fork(0);
  fork.tile_states_ = tile_states_;
  return fork;
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
PhaseProgramBuilder::earliest_transfer_offset(std::uint16_t source,
                                              std::span<const std::uint16_t> receivers,
                                              const MulticastPlan& plan, std::uint32_t words,
                                              std::uint32_t requested_offset) const {
  if (plan.receivers.size() != receivers.size())
    return schedule_failure("receiver row count");
  const TileProgramSchedule* source_schedule = TAVIX_TRY(schedule_of(source));
  std::uint32_t offset = requested_offset;
  while (true) {
    // Each search starts where the previous one stopped, so the offset only grows; a round
    // that moves it anywhere starts all tiles over.
    const std::uint32_t previous = offset;
    offset = TAVIX_TRY(source_schedule->earliest_sender_offset(plan.sender, offset));
    for (std::size_t index = 0; index < receivers.size(); ++index) {
      const TileProgramSchedule* schedule = TAVIX_TRY(schedule_of(receivers[index]));
      offset = TAVIX_TRY(schedule->earliest_receiver_offset(plan.receivers[index], words, offset));
    }
    if (offset != previous)
      continue;
    auto encodable = transfer_is_encodable_at(source, receivers, plan, offset, words);
    if (encodable)
      return offset;
    if (!is_alignment_failure(encodable.error()))
      return std::unexpected(std::move(encodable).error());
    const auto next = tavix_platform::checked_add(offset, 1u);
    if (!next)
      return schedule_failure("receive offset overflow");
    offset = *next;
  }
}

[[nodiscard]] std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_is_encodable_at(
    std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) const {
  {
    TileProgramSchedule trial = *TAVIX_TRY(schedule_of(source));
    TAVIX_TRY(trial.append_sender_at(plan.sender, schedule_offset));
    TAVIX_TRY(trial.finish());
  }
  const std::size_t pairs = std::min(receivers.size(), plan.receivers.size());
  for (std::size_t index = 0; index < pairs; ++index) {
    TileProgramSchedule trial = *TAVIX_TRY(schedule_of(receivers[index]));
    TAVIX_TRY(trial.append_receiver_at(plan.receivers[index], schedule_offset, words));
    TAVIX_TRY(trial.finish());
  }
  return {};
}

[[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError>
PhaseProgramBuilder::transfer_timing_at(std::uint16_t source,
                                        std::span<const std::uint16_t> receivers,
                                        const MulticastPlan& plan, std::uint32_t schedule_offset,
                                        std::uint32_t words) const {
  if (plan.receivers.size() != receivers.size())
    return schedule_failure("receiver row count");
  TAVIX_TRY(schedule_of(source));
  const ScheduledSenderTiming sender =
      TAVIX_TRY(scheduled_sender_timing(plan.sender, schedule_offset));
  PhaseTransferTiming timing{sender.payload_start, sender.payload_end, sender.horizon, {}, {}, {},
                             sender.horizon};
  timing.receiver_payload_starts.reserve(receivers.size());
  timing.receiver_payload_ends.reserve(receivers.size());
  timing.receiver_horizons.reserve(receivers.size());
  for (std::size_t index = 0; index < receivers.size(); ++index) {
    if (receivers[index] == source)
      return duplicate_tile_failure();
    const TileProgramSchedule* schedule = TAVIX_TRY(schedule_of(receivers[index]));
    const ReceiveRowTiming base = TAVIX_TRY(receive_row_timing(plan.receivers[index], 0));
    const ScheduledReceiverWindow window =
        TAVIX_TRY(scheduled_receive_window(base, schedule_offset, words, schedule->receive_stream));
    timing.receiver_payload_starts.push_back(window.payload_start);
    timing.receiver_payload_ends.push_back(window.payload_end);
    timing.receiver_horizons.push_back(window.horizon);
    timing.horizon = std::max(timing.horizon, window.horizon);
  }
  return timing;
}

[[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError>
PhaseProgramBuilder::append_transfer_at(std::uint16_t source,
                                        std::span<const std::uint16_t> receivers,
                                        const MulticastPlan& plan, std::uint32_t schedule_offset,
                                        std::uint32_t words) {
  PhaseTransferTiming timing =
      TAVIX_TRY(transfer_timing_at(source, receivers, plan, schedule_offset, words));
  if (plan.receivers.size() != receivers.size())
    return schedule_failure("receiver row count");

  std::vector<std::pair<std::uint16_t, std::shared_ptr<TileProgramSchedule>>> updates;
  updates.reserve(receivers.size() + 1);
  auto sender_update = std::make_shared<TileProgramSchedule>(*TAVIX_TRY(schedule_of(source)));
  TAVIX_TRY(sender_update->append_sender_at(plan.sender, schedule_offset));
  updates.emplace_back(source, std::move(sender_update));
  for (std::size_t index = 0; index < receivers.size(); ++index) {
    const std::uint16_t receiver = receivers[index];
    if (std::ranges::any_of(updates, [&](const auto& update) { return update.first == receiver; }))
      return duplicate_tile_failure();
    auto update = std::make_shared<TileProgramSchedule>(*TAVIX_TRY(schedule_of(receiver)));
    TAVIX_TRY(update->append_receiver_at(plan.receivers[index], schedule_offset, words));
    updates.emplace_back(receiver, std::move(update));
  }

  for (auto& [tile, schedule] : updates)
    tile_states_[tile] = std::move(schedule);
  transfers_.push_back(ScheduledPhaseTransfer{source,
                                              {receivers.begin(), receivers.end()},
                                              plan.sender,
                                              plan.receivers,
                                              schedule_offset,
                                              words});
  return timing;
}

[[nodiscard]] std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() && {
  const std::vector<std::shared_ptr<const TileProgramSchedule>> states = std::move(tile_states_);
  const std::vector<ScheduledPhaseTransfer> log = std::move(transfers_);
  tile_states_.clear();
  transfers_.clear();

  std::vector<TileProgramSchedule> replay(states.size());
  for (const ScheduledPhaseTransfer& transfer : log) {
    if (transfer.source >= replay.size())
      return tile_failure(transfer.source);
    TAVIX_TRY(replay[transfer.source].append_sender_at(transfer.sender, transfer.schedule_offset));
    for (std::size_t index = 0; index < transfer.receivers.size(); ++index) {
      const std::uint16_t receiver = transfer.receivers[index];
      if (receiver >= replay.size())
        return tile_failure(receiver);
      TAVIX_TRY(replay[receiver].append_receiver_at(transfer.receiver_rows[index],
                                                    transfer.schedule_offset, transfer.words));
    }
  }

  PhasePrograms programs{{}, {}, 0};
  programs.programs.reserve(replay.size());
  programs.tile_event_cycles.reserve(replay.size());
  for (std::size_t tile = 0; tile < replay.size(); ++tile) {
    // A fork whose shared schedules hold work from before the fork cannot replay to them.
    TAVIX_INVARIANT(replay[tile].event_cycles == states[tile]->event_cycles,
                    "tile {} replays to {} event cycles, its schedule has {}", tile,
                    replay[tile].event_cycles, states[tile]->event_cycles);
    programs.tile_event_cycles.push_back(replay[tile].event_cycles);
    programs.event_cycles = std::max(programs.event_cycles, replay[tile].event_cycles);
  }
  for (const TileProgramSchedule& schedule : replay) {
    if (schedule.event_cycles == 0) {
      programs.programs.emplace_back(std::nullopt);
      continue;
    }
    std::vector<std::uint32_t> words = TAVIX_TRY(schedule.finish());
    TAVIX_TRY(diagnostic::validate_tile_program(schedule, words));
    programs.programs.emplace_back(std::move(words));
  }
  return programs;
}

} // namespace tavix_exchange
