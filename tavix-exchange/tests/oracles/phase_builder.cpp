// Test oracle: see phase_builder.hpp.
#include "phase_builder.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "tavix_exchange/diagnostic/validator.hpp"
#include "tavix_exchange/program.hpp"
#include "tavix_exchange/timing.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_exchange::reference {

namespace {

using tavix_platform::checked_add;
using tavix_platform::saturating_add;
using tavix_platform::saturating_sub;

// The first committed payload window (in commit order) that overlaps [start, end).
const ScheduledSenderRow* first_overlapping_sender(std::span<const ScheduledSenderRow> senders,
                                                   std::uint32_t start, std::uint32_t end) {
  // Senders are scanned in commit order, so the first hit is the earliest committed, not the
  // earliest in time. The windows are half-open: a sender over [10, 20) does not overlap [20, 30).
  for (const ScheduledSenderRow& sender : senders) {
    if (sender.start_cycles < end && start < sender.end_cycles)
      return &sender;
  }
  return nullptr;
}

// sorted_events must be ordered by cycles for equal_range; the result is the run of events on
// exactly that cycle, empty when there is none.
std::span<const ReceiveEvent> events_at(std::span<const ReceiveEvent> sorted_events,
                                        std::uint32_t cycles) {
  const auto range = std::ranges::equal_range(sorted_events, cycles, {}, &ReceiveEvent::cycles);
  return {range.begin(), range.end()};
}

// A send word cannot carry a control on the first cycle of its message, nor issue one there.
bool has_event_on_send_entry(std::span<const ReceiveEvent> sorted_events, std::uint32_t start) {
  // The add saturates, so a start at the largest cycle checks that cycle twice instead of wrapping
  // to cycle 0.
  return !events_at(sorted_events, start).empty() ||
         !events_at(sorted_events, saturating_add(start, 1u)).empty();
}

// A window control that meets an existing control it cannot share an instruction with. The new
// receive's source may land on the open stream's teardown when it replaces that teardown.
bool window_collides(std::span<const ReceiveEvent> sorted_events,
                     const ScheduledReceiverWindow& window, bool replaces_teardown) {
  // Every window event is checked against all kept events on its cycle; one pair that can neither
  // share an instruction nor be the allowed source over a teardown is enough.
  for (const ReceiveEvent& incoming : window.events) {
    for (const ReceiveEvent& existing : events_at(sorted_events, incoming.cycles)) {
      if (receive_events_can_share_instruction(incoming, existing))
        continue;
      if (replaces_teardown && incoming.kind == ReceiveEventKind::Source &&
          existing.kind == ReceiveEventKind::Neutral)
        continue;
      return true;
    }
  }
  return false;
}

// A receive control on a sender's first or second cycle is refused, the same two cycles
// has_event_on_send_entry keeps free for a new sender.
bool window_meets_sender_start(std::span<const ScheduledSenderRow> senders,
                               const ScheduledReceiverWindow& window) {
  for (const ReceiveEvent& incoming : window.events) {
    for (const ScheduledSenderRow& sender : senders) {
      if (incoming.cycles == sender.start_cycles ||
          incoming.cycles == saturating_add(sender.start_cycles, 1u))
        return true;
    }
  }
  return false;
}

} // namespace

// Searches upward from requested_offset without changing the schedule. Timing is computed once at
// offset 0 and shifted by the offset, so a row starting at 5 with a conflict ending at 30 jumps
// straight to offset 25; a conflict ending before the row's own start would need a negative offset
// and fails. An entry cycle holding a receive event moves the offset by one. Each step raises the
// offset, so the loop ends at a fit or at the overflow failure.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
TileProgramSchedule::earliest_sender_offset(const PlanRow& sender,
                                            std::uint32_t requested_offset) const {
  const SenderRowTiming base = TAVIX_TRY(sender_row_timing(sender, 0));
  std::uint32_t offset = requested_offset;
  while (true) {
    const auto start = checked_add(base.start_cycles, offset);
    const auto end = checked_add(base.end_cycles, offset);
    if (!start || !end)
      return schedule_failure("send offset overflow");
    if (const ScheduledSenderRow* conflict = first_overlapping_sender(senders, *start, *end)) {
      // The payload restarts exactly where the conflicting one ends.
      if (conflict->end_cycles < base.start_cycles)
        return schedule_failure("send offset order");
      offset = conflict->end_cycles - base.start_cycles;
      continue;
    }
    if (has_event_on_send_entry(receive_events, *start)) {
      const auto next = checked_add(offset, 1u);
      if (!next)
        return schedule_failure("send offset overflow");
      offset = *next;
      continue;
    }
    return offset;
  }
}

// With an open receive stream, the offset is first raised so the new source starts no earlier than
// the stream's source end and the pointer no earlier than its pointer end; saturating_sub leaves
// the bound at 0 when the row already starts later. A stream source end of 40 and a row source at
// 10 give at least 30. The loop then tries one cycle at a time, rebuilding the window for each
// offset.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
TileProgramSchedule::earliest_receiver_offset(const PlanRow& receiver, std::uint32_t received_words,
                                              std::uint32_t requested_offset) const {
  const ReceiveRowTiming base = TAVIX_TRY(receive_row_timing(receiver, 0));
  std::uint32_t offset = requested_offset;
  if (receive_stream) {
    offset =
        std::max(offset, saturating_sub(receive_stream->source_end_cycles, base.source_cycles));
    // The payload must also follow the open stream's payload when the pointer carries over:
    // a row that reaches its pointer sooner than the previous one would otherwise overlap it.
    if (!base.pointer_cycles)
      return schedule_failure("receive pointer event");
    offset =
        std::max(offset, saturating_sub(receive_stream->pointer_end_cycles, *base.pointer_cycles));
  }
  while (true) {
    const ScheduledReceiverWindow window =
        TAVIX_TRY(scheduled_receive_window(base, offset, received_words, receive_stream));
    // A source that starts exactly at the stream's source end lands on that stream's teardown and
    // may replace it.
    const bool replaces_teardown =
        receive_stream && receive_stream->source_end_cycles == window.source_start;
    if (!window_collides(receive_events, window, replaces_teardown) &&
        !window_meets_sender_start(senders, window))
      return offset;
    const auto next = checked_add(offset, 1u);
    if (!next)
      return schedule_failure("receive offset overflow");
    offset = *next;
  }
}

// Unlike earliest_sender_offset this does not move the row: a conflict at the given offset is a
// failure. On success the sender goes last, the order first_overlapping_sender scans, and
// event_cycles grows to the row's horizon.
[[nodiscard]] std::expected<void, ExchangeError>
TileProgramSchedule::append_sender_at(const PlanRow& sender, std::uint32_t schedule_offset) {
  const SenderRowTiming timing = TAVIX_TRY(sender_row_timing(sender, schedule_offset));
  if (first_overlapping_sender(senders, timing.start_cycles, timing.end_cycles))
    return schedule_failure("overlapping outgoing messages");
  if (has_event_on_send_entry(receive_events, timing.start_cycles))
    return schedule_failure("unencodable initial send control");
  event_cycles = std::max(event_cycles, timing.horizon_cycles);
  senders.push_back(ScheduledSenderRow{sender, timing.start_cycles, timing.end_cycles});
  return {};
}

// Places the receive at exactly this offset and, only after the merged events validate, commits
// the events, the horizon and the new open stream, so any failure leaves the schedule as it was.
[[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError>
TileProgramSchedule::append_receiver_at(const PlanRow& receiver, std::uint32_t schedule_offset,
                                        std::uint32_t received_words) {
  const ReceiveRowTiming base = TAVIX_TRY(receive_row_timing(receiver, 0));
  ScheduledReceiverWindow window =
      TAVIX_TRY(scheduled_receive_window(base, schedule_offset, received_words, receive_stream));
  std::optional<std::uint32_t> next_address;
  // The next receive continues at the pointer address advanced by four bytes per word: 0x1000 with
  // 16 words gives 0x1040. A window without a pointer address leaves the next address empty.
  if (window.pointer_address) {
    const auto bytes = tavix_platform::checked_mul(received_words, 4u);
    const auto next = bytes ? checked_add(*window.pointer_address, *bytes) : std::nullopt;
    if (!next)
      return schedule_failure("receive address overflow");
    next_address = *next;
  }

  // A receive that starts where the open stream ends takes over its teardown.
  std::optional<std::size_t> replaced_teardown;
  if (receive_stream) {
    if (window.source_start < receive_stream->source_end_cycles ||
        window.payload_start < receive_stream->pointer_end_cycles)
      return schedule_failure("overlapping receive streams");
    // The teardown is searched from the back for the latest Neutral event on the stream's source
    // end; the reverse iterator's distance to rend, minus one, is its forward index.
    if (window.source_start == receive_stream->source_end_cycles) {
      const auto teardown = std::ranges::find_if(
          receive_events.rbegin(), receive_events.rend(), [&](const ReceiveEvent& event) {
            return event.kind == ReceiveEventKind::Neutral &&
                   event.cycles == receive_stream->source_end_cycles;
          });
      if (teardown == receive_events.rend())
        return schedule_failure("receive neutral event");
      replaced_teardown =
          static_cast<std::size_t>(std::distance(teardown, receive_events.rend()) - 1);
    }
  }

  // The events as a stable sort of (kept events, window events) would leave them.
  std::vector<ReceiveEvent> merged;
  merged.reserve(receive_events.size() + window.events.size());
  // An empty replaced_teardown compares unequal to every index, so then all events are kept.
  for (std::size_t index = 0; index < receive_events.size(); ++index) {
    if (index != replaced_teardown)
      merged.push_back(receive_events[index]);
  }
  const auto kept = static_cast<std::ptrdiff_t>(merged.size());
  merged.insert(merged.end(), window.events.begin(), window.events.end());
  // When both runs are already sorted, a merge gives the stable-sort order at linear cost:
  // inplace_merge keeps kept events ahead of window events on equal cycles, as stable_sort would.
  if (std::ranges::is_sorted(merged.begin(), merged.begin() + kept, {}, &ReceiveEvent::cycles) &&
      std::ranges::is_sorted(merged.begin() + kept, merged.end(), {}, &ReceiveEvent::cycles))
    std::ranges::inplace_merge(merged, merged.begin() + kept, {}, &ReceiveEvent::cycles);
  else
    std::ranges::stable_sort(merged, {}, &ReceiveEvent::cycles);
  TAVIX_TRY(validate_receive_events(merged));

  receive_events = std::move(merged);
  event_cycles = std::max(event_cycles, window.horizon);
  // The stream is replaced, not extended: the next receive is checked against this window's ends
  // only.
  receive_stream = ReceiveStream{window.source_end, window.payload_end, next_address};
  return window;
}

[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError>
TileProgramSchedule::finish() const {
  // Builds the words from the committed senders and events; the schedule itself is unchanged.
  return build_scheduled_program(senders, receive_events, event_cycles);
}

namespace {

std::unexpected<ExchangeError> tile_failure(std::uint16_t tile) {
  return std::unexpected<ExchangeError>(exchange_error::Tile{tile});
}

std::unexpected<ExchangeError> duplicate_tile_failure() {
  return std::unexpected<ExchangeError>(exchange_error::DuplicateTile{});
}

// Only a Schedule failure with exactly this text counts; earliest_transfer_offset retries such
// failures at a later offset.
bool is_alignment_failure(const ExchangeError& error) {
  const auto* schedule = std::get_if<exchange_error::Schedule>(&error);
  return schedule && schedule->text == "SENDPICP instruction alignment";
}

} // namespace

// Updates replace a slot's pointer with a modified copy, which is what lets fork_schedule_state
// share slots.
PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count)
    // Schedules are never changed in place, so the tiles can start from one empty schedule.
    : tile_states_(tile_count, std::make_shared<const TileProgramSchedule>()) {}

std::uint16_t PhaseProgramBuilder::tile_count() const {
  // The size came from a u16 at construction, so the cast back is only guarded, not expected to
  // fail.
  const auto count = tavix_platform::checked_cast<std::uint16_t>(tile_states_.size());
  TAVIX_INVARIANT(count.has_value(), "phase tile count was supplied as u16");
  return *count;
}

[[nodiscard]] std::expected<const TileProgramSchedule*, ExchangeError>
PhaseProgramBuilder::schedule_of(std::uint16_t tile) const {
  // An index at or past the tile count fails with a Tile error carrying that index.
  if (tile >= tile_states_.size())
    return tile_failure(tile);
  return tile_states_[tile].get();
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
PhaseProgramBuilder::tile_event_cycles(std::uint16_t tile) const {
  const TileProgramSchedule* schedule = TAVIX_TRY(schedule_of(tile));
  return schedule->event_cycles;
}

// The phase's length is its longest tile; with no tiles it is 0.
std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t largest = 0;
  for (const auto& schedule : tile_states_)
    largest = std::max(largest, schedule->event_cycles);
  return largest;
}

// A tile counts as active once any committed row has raised its event_cycles above 0.
std::uint64_t PhaseProgramBuilder::active_tile_count() const {
  return static_cast<std::uint64_t>(std::ranges::count_if(
      tile_states_, [](const auto& schedule) { return schedule->event_cycles != 0; }));
}

// The fork copies only the schedule pointers, sharing every schedule until one side replaces a
// slot; the transfer log is not copied, so the fork's finish replays only transfers made after the
// fork.
PhaseProgramBuilder PhaseProgramBuilder::fork_schedule_state() const {
  PhaseProgramBuilder fork(0);
  fork.tile_states_ = tile_states_;
  return fork;
}

// Finds an offset that suits the sender and every receiver together. Each tile's search can only
// raise the offset, so rounds repeat until a full round leaves it unchanged. That offset is then
// tried whole: success returns it, a SENDPICP alignment failure moves on by one cycle, and any
// other failure is returned.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
PhaseProgramBuilder::earliest_transfer_offset(std::uint16_t source,
                                              std::span<const std::uint16_t> receivers,
                                              const MulticastPlan& plan, std::uint32_t words,
                                              std::uint32_t requested_offset) const {
  // Receiver tiles and plan rows are paired by index, so their counts must match.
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
    // Retried only when the failing tile's own schedule encodes without the transfer.
    TAVIX_TRY((*schedule_of(failing_tile(source, receivers, plan, offset, words)))->finish());
    const auto next = tavix_platform::checked_add(offset, 1u);
    if (!next)
      return schedule_failure("receive offset overflow");
    offset = *next;
  }
}

// Finds the first tile, source first and then receivers in order, whose copy fails to take its row
// or to encode. It expects some tile to fail; none failing breaks the invariant.
std::uint16_t PhaseProgramBuilder::failing_tile(std::uint16_t source,
                                                std::span<const std::uint16_t> receivers,
                                                const MulticastPlan& plan,
                                                std::uint32_t schedule_offset,
                                                std::uint32_t words) const {
  const auto fails = [&](std::uint16_t tile, auto append) {
    // Each trial works on a copy, so the builder is not changed.
    TileProgramSchedule trial = **schedule_of(tile);
    return !append(trial) || !trial.finish();
  };
  if (fails(source, [&](TileProgramSchedule& trial) {
        return trial.append_sender_at(plan.sender, schedule_offset).has_value();
      }))
    return source;
  for (std::size_t index = 0; index < receivers.size(); ++index) {
    if (fails(receivers[index], [&](TileProgramSchedule& trial) {
          return trial.append_receiver_at(plan.receivers[index], schedule_offset, words)
              .has_value();
        }))
      return receivers[index];
  }
  TAVIX_INVARIANT(false, "no tile fails");
  return source;
}

// Each tile is tried on a discarded copy with its own row appended and finished; the first failure
// is returned and nothing in the builder changes.
[[nodiscard]] std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_is_encodable_at(
    std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) const {
  {
    TileProgramSchedule trial = *TAVIX_TRY(schedule_of(source));
    TAVIX_TRY(trial.append_sender_at(plan.sender, schedule_offset));
    TAVIX_TRY(trial.finish());
  }
  // Rows beyond the shorter of the two lists are not tried.
  const std::size_t pairs = std::min(receivers.size(), plan.receivers.size());
  for (std::size_t index = 0; index < pairs; ++index) {
    TileProgramSchedule trial = *TAVIX_TRY(schedule_of(receivers[index]));
    TAVIX_TRY(trial.append_receiver_at(plan.receivers[index], schedule_offset, words));
    TAVIX_TRY(trial.finish());
  }
  return {};
}

// Computes where the transfer would land at this offset, without checking conflicts with committed
// rows. Each receiver's window depends on that tile's open stream, and the overall horizon is the
// largest of the sender's and the receivers'.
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
  // Sender payload start, end and horizon, three receiver lists filled below, and the overall
  // horizon starting from the sender's.
  PhaseTransferTiming timing{sender.payload_start, sender.payload_end, sender.horizon, {}, {}, {},
                             sender.horizon};
  timing.receiver_payload_starts.reserve(receivers.size());
  timing.receiver_payload_ends.reserve(receivers.size());
  timing.receiver_horizons.reserve(receivers.size());
  for (std::size_t index = 0; index < receivers.size(); ++index) {
    // Only a receiver equal to the source is caught here; a receiver listed twice is caught in
    // append_transfer_at.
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
  // The timing is computed first, so its failures, such as a receiver equal to the source, come
  // before any copy is made.
  PhaseTransferTiming timing =
      TAVIX_TRY(transfer_timing_at(source, receivers, plan, schedule_offset, words));
  if (plan.receivers.size() != receivers.size())
    return schedule_failure("receiver row count");

  // All new schedules are built as copies before any slot is replaced, so a failure on any tile
  // leaves the whole builder unchanged.
  std::vector<std::pair<std::uint16_t, std::shared_ptr<TileProgramSchedule>>> updates;
  updates.reserve(receivers.size() + 1);
  auto sender_update = std::make_shared<TileProgramSchedule>(*TAVIX_TRY(schedule_of(source)));
  TAVIX_TRY(sender_update->append_sender_at(plan.sender, schedule_offset));
  updates.emplace_back(source, std::move(sender_update));
  for (std::size_t index = 0; index < receivers.size(); ++index) {
    const std::uint16_t receiver = receivers[index];
    // The source is the first update, so this catches a receiver that repeats the source or an
    // earlier receiver.
    if (std::ranges::any_of(updates, [&](const auto& update) { return update.first == receiver; }))
      return duplicate_tile_failure();
    auto update = std::make_shared<TileProgramSchedule>(*TAVIX_TRY(schedule_of(receiver)));
    TAVIX_TRY(update->append_receiver_at(plan.receivers[index], schedule_offset, words));
    updates.emplace_back(receiver, std::move(update));
  }

  // Committing swaps slot pointers; forks still holding the old schedules keep them.
  for (auto& [tile, schedule] : updates)
    tile_states_[tile] = std::move(schedule);
  // The log records the transfer for finish to replay from empty schedules.
  transfers_.push_back(ScheduledPhaseTransfer{source,
                                              {receivers.begin(), receivers.end()},
                                              plan.sender,
                                              plan.receivers,
                                              schedule_offset,
                                              words});
  return timing;
}

// Consumes the builder. Programs are rebuilt by replaying the log in commit order onto empty
// schedules, and each replayed tile must reach the event_cycles of the schedule it stands for.
// Tiles with no events get no program; every other program is validated against a schedule rebuilt
// from the replay's state before it is kept.
[[nodiscard]] std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() && {
  const std::vector<std::shared_ptr<const TileProgramSchedule>> states = std::move(tile_states_);
  const std::vector<ScheduledPhaseTransfer> log = std::move(transfers_);
  // The moved-from members are cleared so the builder is left empty in a known state.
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
    // A tile with event_cycles 0 took no row and is given no program.
    if (schedule.event_cycles == 0) {
      programs.programs.emplace_back(std::nullopt);
      continue;
    }
    std::vector<std::uint32_t> words = TAVIX_TRY(schedule.finish());
    const tavix_exchange::TileProgramSchedule validated(
        schedule.senders, schedule.receive_events, schedule.event_cycles, schedule.receive_stream);
    TAVIX_TRY(diagnostic::validate_tile_program(validated, words));
    programs.programs.emplace_back(std::move(words));
  }
  return programs;
}

} // namespace tavix_exchange::reference
