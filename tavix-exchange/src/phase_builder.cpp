// The phase program builder. A commit checks the transfer against every tile it touches before
// it changes any of them, so a failed commit leaves the builder as it was.
#include "tavix_exchange/phase_builder.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "receive_timing.hpp"
#include "tavix_exchange/diagnostic/validator.hpp"
#include "tavix_exchange/timing.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tile_timeline.hpp"

namespace tavix_exchange {

namespace detail {

// Edits that passed the encodability test against the builder's schedules, with the transfer
// they were made for.
struct PreparedTransfer {
  // Cleared before each preparation and set only after every edit of the transfer passed
  // encodes_after; prepared_for ignores the record while it is false, and a commit or a copy
  // assignment clears it again.
  bool valid = false;
  // These five fields identify the transfer; prepared_for compares all of them, receivers in the
  // same order, before the kept edits may be reused.
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
  MulticastPlan plan;
  std::uint32_t schedule_offset = 0;
  std::uint32_t words = 0;
  // The source's edit, then one per receiver in order.
  std::vector<TimelineEdit> edits;
  // The transfer's timing, once asked for.
  std::optional<PhaseTransferTiming> timing;
};

} // namespace detail

namespace {

// Transfers per chunk of the log: a commit after a copy copies at most this many handles.
constexpr std::size_t LOG_CHUNK_TRANSFERS = 64;

// Used both for a tile past the builder's tiles and, in finish, for a logged tile past the
// replay's count.
std::unexpected<ExchangeError> tile_failure(std::uint16_t tile) {
  return std::unexpected<ExchangeError>(exchange_error::Tile{tile});
}

// Reported when a receiver repeats the source or an earlier receiver of the same transfer.
std::unexpected<ExchangeError> duplicate_tile_failure() {
  return std::unexpected<ExchangeError>(exchange_error::DuplicateTile{});
}

// A tile's search answers the first offset at or after the request at which the row fits, and
// passes over none that does; asked again from anywhere between that request and its answer, it
// answers the same, so the round that confirms an offset need not search again.
class RememberedSearch {
public:
  // Answers from memory when the offset lies in [requested_, answer_]: after asking from 10 and
  // getting 14, asking from 12 returns 14 without calling search, while asking from 9 or 15
  // searches again.
  template <typename Search>
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> from(std::uint32_t offset,
                                                                 Search&& search) {
    if (known_ && requested_ <= offset && offset <= answer_)
      return answer_;
    // A failed search leaves the remembered range as it was and passes its error back.
    auto answer = search(offset);
    if (answer) {
      known_ = true;
      requested_ = offset;
      answer_ = *answer;
    }
    return answer;
  }

private:
  // Stays false until the first successful search, so the initial zeros are never taken as an
  // answer.
  bool known_ = false;
  std::uint32_t requested_ = 0;
  std::uint32_t answer_ = 0;
};

// Only this schedule error, matched by its exact text, is treated as one a later offset may cure;
// earliest_transfer_offset returns every other error at once.
bool is_alignment_failure(const ExchangeError& error) {
  const auto* schedule = std::get_if<exchange_error::Schedule>(&error);
  return schedule && schedule->text == "SENDPICP instruction alignment";
}

} // namespace

// Starts with one default schedule per tile, an empty log and no prepared record.
PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count) : tile_states_(tile_count) {}

// The prepared record is left out, so the copy prepares its own on first use. The log copy shares
// its chunk handles, and log_transfer copies a shared last chunk before appending, so neither
// builder sees the other's later transfers.
PhaseProgramBuilder::PhaseProgramBuilder(const PhaseProgramBuilder& other)
    : tile_states_(other.tile_states_), transfers_(other.transfers_) {}

// The prepared record moves too, since its edits were made against the schedules that move with
// it.
PhaseProgramBuilder::PhaseProgramBuilder(PhaseProgramBuilder&& other) noexcept
    : tile_states_(std::move(other.tile_states_)), transfers_(std::move(other.transfers_)),
      prepared_(std::move(other.prepared_)) {}

// Keeps this builder's record object but marks it invalid, because its edits were made against
// schedules that have just been replaced.
PhaseProgramBuilder& PhaseProgramBuilder::operator=(const PhaseProgramBuilder& other) {
  tile_states_ = other.tile_states_;
  transfers_ = other.transfers_;
  if (prepared_)
    prepared_->valid = false;
  return *this;
}

PhaseProgramBuilder& PhaseProgramBuilder::operator=(PhaseProgramBuilder&& other) noexcept {
  tile_states_ = std::move(other.tile_states_);
  transfers_ = std::move(other.transfers_);
  prepared_ = std::move(other.prepared_);
  return *this;
}

PhaseProgramBuilder::~PhaseProgramBuilder() = default;

// Returns the kept record only when it is valid and made for exactly this transfer; a difference
// in any field, including receiver order or the plan, gives null and the caller prepares afresh.
// Const callers reach the record because prepared_ is changed from const methods as a cache.
detail::PreparedTransfer*
PhaseProgramBuilder::prepared_for(std::uint16_t source, std::span<const std::uint16_t> receivers,
                                  const MulticastPlan& plan, std::uint32_t schedule_offset,
                                  std::uint32_t words) const {
  detail::PreparedTransfer* kept = prepared_.get();
  if (!kept || !kept->valid || kept->source != source || kept->schedule_offset != schedule_offset ||
      kept->words != words || !std::ranges::equal(kept->receivers, receivers) || kept->plan != plan)
    return nullptr;
  return kept;
}

// The constructor sizes tile_states_ from a u16 count, so the checked cast is expected to succeed.
std::uint16_t PhaseProgramBuilder::tile_count() const {
  const auto count = tavix_platform::checked_cast<std::uint16_t>(tile_states_.size());
  TAVIX_INVARIANT(count.has_value(), "phase tile count was supplied as u16");
  return *count;
}

// Every lookup by tile goes through here, so an index past the tiles becomes a Tile error instead
// of an out-of-bounds access.
[[nodiscard]] std::expected<const TileProgramSchedule*, ExchangeError>
PhaseProgramBuilder::schedule_of(std::uint16_t tile) const {
  if (tile >= tile_states_.size())
    return tile_failure(tile);
  return &tile_states_[tile];
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
PhaseProgramBuilder::tile_event_cycles(std::uint16_t tile) const {
  const TileProgramSchedule* schedule = TAVIX_TRY(schedule_of(tile));
  return schedule->event_cycles();
}

// The phase lasts as long as its busiest tile; zero when there are no tiles or none has events.
std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t largest = 0;
  for (const TileProgramSchedule& schedule : tile_states_)
    largest = std::max(largest, schedule.event_cycles());
  return largest;
}

// A tile counts as active when its schedule has any event cycles.
std::uint64_t PhaseProgramBuilder::active_tile_count() const {
  return static_cast<std::uint64_t>(
      std::ranges::count_if(tile_states_, [](const TileProgramSchedule& schedule) {
        return schedule.event_cycles() != 0;
      }));
}

// The fork gets the schedules but an empty log and no prepared record; finish replays only the
// log, so a fork whose schedules already held work fails finish's cycle invariant.
PhaseProgramBuilder PhaseProgramBuilder::fork_schedule_state() const {
  PhaseProgramBuilder fork(0);
  fork.tile_states_ = tile_states_;
  return fork;
}

// Flattens the chunked log into copies of each transfer, in commit order.
std::vector<ScheduledPhaseTransfer> PhaseProgramBuilder::transfers() const {
  std::vector<ScheduledPhaseTransfer> log;
  for (const auto& chunk : transfers_) {
    for (const auto& transfer : chunk->transfers)
      log.push_back(*transfer);
  }
  return log;
}

// Only the last chunk is ever written, so full chunks stay shared between copies for good. With 64
// per chunk, the 65th transfer opens a second chunk; an append to a partly filled chunk still held
// by another builder copies that chunk first.
void PhaseProgramBuilder::log_transfer(ScheduledPhaseTransfer transfer) {
  if (transfers_.empty() || transfers_.back()->transfers.size() == LOG_CHUNK_TRANSFERS) {
    transfers_.push_back(std::make_shared<TransferChunk>());
    transfers_.back()->transfers.reserve(LOG_CHUNK_TRANSFERS);
  } else if (transfers_.back().use_count() != 1) {
    // The copy takes the chunk's handles; the logged transfers themselves are const and stay
    // shared.
    transfers_.back() = std::make_shared<TransferChunk>(*transfers_.back());
  }
  transfers_.back()->transfers.push_back(
      std::make_shared<const ScheduledPhaseTransfer>(std::move(transfer)));
}

// Rounds of tile searches run until all tiles agree. Example: request 0, source answers 4,
// receiver A 4, receiver B 9; the offset moved, so a new round starts at 9, the source and A
// search again, B's remembered answer covers 9, and if all answer 9 the round ends unchanged and 9
// is the candidate. The candidate is then checked for encodability.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
PhaseProgramBuilder::earliest_transfer_offset(std::uint16_t source,
                                              std::span<const std::uint16_t> receivers,
                                              const MulticastPlan& plan, std::uint32_t words,
                                              std::uint32_t requested_offset) const {
  // Checked first because receiver rows are taken by the receiver's position.
  if (plan.receivers.size() != receivers.size())
    return schedule_failure("receiver row count");
  const TileProgramSchedule* source_schedule = TAVIX_TRY(schedule_of(source));
  detail::ParsedReceiverRows receiver_rows(plan.receivers);
  // The source's search last.
  detail::InlineVector<RememberedSearch, 16> searches;
  // One remembered search per receiver plus the source's at the end, so a tile whose last answer
  // still covers the offset is not searched again.
  searches.resize(receivers.size() + 1);
  std::uint32_t offset = requested_offset;
  while (true) {
    // Each search starts where the previous one stopped, so the offset only grows; a round
    // that moves it anywhere starts all tiles over.
    const std::uint32_t previous = offset;
    offset = TAVIX_TRY(searches.back().from(offset, [&](std::uint32_t from) {
      return source_schedule->earliest_sender_offset(plan.sender, from);
    }));
    for (std::size_t index = 0; index < receivers.size(); ++index) {
      const TileProgramSchedule* schedule = TAVIX_TRY(schedule_of(receivers[index]));
      const detail::ReceiveRowBase& row = TAVIX_TRY(receiver_rows.at(index));
      offset = TAVIX_TRY(searches[index].from(offset, [&](std::uint32_t from) {
        return schedule->earliest_receiver_offset(row, words, from);
      }));
    }
    if (offset != previous)
      continue;
    // A record already prepared for this exact offset passed encodability, so the offset stands
    // without preparing again.
    if (prepared_for(source, receivers, plan, offset, words))
      return offset;
    // On success this leaves the record prepared, so an append_transfer_at at this offset reuses
    // its edits.
    auto encodable = encodes_with_transfer(source, receivers, plan, offset, words, receiver_rows);
    if (encodable)
      return offset;
    // Any other error would recur at every offset, so it is returned.
    if (!is_alignment_failure(encodable.error().error))
      return std::unexpected(std::move(encodable).error().error);
    // A later offset can only mend the transfer's own alignment: a tile whose schedule does not
    // encode without the transfer would fail at every offset.
    TAVIX_TRY(tile_states_[encodable.error().tile].encodes());
    // The offset moves on by one and the rounds resume; at the largest u32 offset the search stops
    // with an error instead of wrapping to zero.
    const auto next = tavix_platform::checked_add(offset, 1u);
    if (!next)
      return schedule_failure("receive offset overflow");
    offset = *next;
  }
}

// Prepares each tile's edit in order, source first, and checks that the tile's schedule still
// encodes with it; the first failure returns that tile with its error and leaves the record
// invalid. All edits share one scratch state on this call's stack.
[[nodiscard]] std::expected<void, PhaseProgramBuilder::EncodingFailure>
PhaseProgramBuilder::encodes_with_transfer(std::uint16_t source,
                                           std::span<const std::uint16_t> receivers,
                                           const MulticastPlan& plan, std::uint32_t schedule_offset,
                                           std::uint32_t words,
                                           detail::ParsedReceiverRows& receiver_rows) const {
  const auto failure = [](std::uint16_t tile, ExchangeError error) {
    return std::unexpected(EncodingFailure{tile, std::move(error)});
  };
  if (!prepared_)
    prepared_ = std::make_unique<detail::PreparedTransfer>();
  detail::PreparedTransfer& kept = *prepared_;
  // Invalidated first so that any early return leaves no record that prepared_for would accept.
  kept.valid = false;
  kept.timing.reset();
  kept.edits.clear();
  kept.edits.reserve(receivers.size() + 1);
  ProgramEncodingState scratch;
  scratch.words.reserve(64);
  {
    const auto schedule = schedule_of(source);
    if (!schedule)
      return failure(source, schedule.error());
    detail::TimelineEdit& edit = kept.edits.emplace_back();
    edit.scratch = &scratch;
    if (auto prepared = (*schedule)->prepare_sender_at(plan.sender, schedule_offset, edit);
        !prepared)
      return failure(source, std::move(prepared).error());
    if (auto encodes = (*schedule)->encodes_after(edit); !encodes)
      return failure(source, std::move(encodes).error());
  }
  // Receivers are paired with their plan rows by position.
  const std::size_t pairs = std::min(receivers.size(), plan.receivers.size());
  for (std::size_t index = 0; index < pairs; ++index) {
    const std::uint16_t receiver = receivers[index];
    const auto schedule = schedule_of(receiver);
    if (!schedule)
      return failure(receiver, schedule.error());
    const auto& row = receiver_rows.at(index);
    if (!row)
      return failure(receiver, row.error());
    detail::TimelineEdit& edit = kept.edits.emplace_back();
    edit.scratch = &scratch;
    if (auto prepared = (*schedule)->prepare_receiver_at(*row, schedule_offset, words, edit);
        !prepared)
      return failure(receiver, std::move(prepared).error());
    if (auto encodes = (*schedule)->encodes_after(edit); !encodes)
      return failure(receiver, std::move(encodes).error());
  }
  if (pairs != receivers.size() || pairs != plan.receivers.size())
    return {};
  // The scratch ends with this call, so the kept edits must not point at it once the record is
  // marked valid.
  for (detail::TimelineEdit& edit : kept.edits)
    edit.scratch = nullptr;
  kept.source = source;
  kept.receivers.assign(receivers.begin(), receivers.end());
  kept.plan = plan;
  kept.schedule_offset = schedule_offset;
  kept.words = words;
  kept.valid = true;
  return {};
}

// Drops the failing tile from the error; when it passes, it leaves the record prepared for this
// transfer, which the search and a later append reuse.
[[nodiscard]] std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_is_encodable_at(
    std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) const {
  detail::ParsedReceiverRows receiver_rows(plan.receivers);
  auto encodable =
      encodes_with_transfer(source, receivers, plan, schedule_offset, words, receiver_rows);
  if (!encodable)
    return std::unexpected(std::move(encodable).error().error);
  return {};
}

// With a matching prepared record the timing is stored in it, so the append of this transfer takes
// it without computing again.
[[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError>
PhaseProgramBuilder::transfer_timing_at(std::uint16_t source,
                                        std::span<const std::uint16_t> receivers,
                                        const MulticastPlan& plan, std::uint32_t schedule_offset,
                                        std::uint32_t words) const {
  detail::ParsedReceiverRows receiver_rows(plan.receivers);
  detail::PreparedTransfer* const kept =
      prepared_for(source, receivers, plan, schedule_offset, words);
  // No matching record: the timing is computed and not stored.
  if (!kept)
    return transfer_timing_at(source, receivers, plan, schedule_offset, words, receiver_rows);
  // Kept for the commit, which answers the same timing.
  if (!kept->timing)
    kept->timing = TAVIX_TRY(
        transfer_timing_at(source, receivers, plan, schedule_offset, words, receiver_rows));
  return *kept->timing;
}

// The sender's timing comes from the offset alone, each receiver's from its receive stream; the
// horizon is the largest of all, so sender horizon 20 with receiver horizons 18 and 25 gives 25. A
// receiver equal to the source is rejected here.
[[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError>
PhaseProgramBuilder::transfer_timing_at(std::uint16_t source,
                                        std::span<const std::uint16_t> receivers,
                                        const MulticastPlan& plan, std::uint32_t schedule_offset,
                                        std::uint32_t words,
                                        detail::ParsedReceiverRows& receiver_rows) const {
  if (plan.receivers.size() != receivers.size())
    return schedule_failure("receiver row count");
  // Only checks that the source tile exists; the sender timing does not read its schedule.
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
    const detail::ReceiveRowBase& row = TAVIX_TRY(receiver_rows.at(index));
    const detail::ReceiveWindow window =
        TAVIX_TRY(detail::receive_window(row, schedule_offset, words, schedule->receive_stream()));
    timing.receiver_payload_starts.push_back(window.payload_start);
    timing.receiver_payload_ends.push_back(window.payload_end);
    timing.receiver_horizons.push_back(window.horizon);
    timing.horizon = std::max(timing.horizon, window.horizon);
  }
  return timing;
}

// With a matching prepared record the edits and timing are reused; otherwise every edit is
// prepared here. Either way every step that can fail comes before the first schedule is changed,
// so a failure leaves the schedules and the log as they were.
[[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError>
PhaseProgramBuilder::append_transfer_at(std::uint16_t source,
                                        std::span<const std::uint16_t> receivers,
                                        const MulticastPlan& plan, std::uint32_t schedule_offset,
                                        std::uint32_t words) {
  detail::ParsedReceiverRows receiver_rows(plan.receivers);
  // Every tile's change is checked before any is made. Edits the search prepared for this
  // transfer against these schedules are taken as they are.
  detail::PreparedTransfer* const kept =
      prepared_for(source, receivers, plan, schedule_offset, words);
  // A kept timing is taken once nothing can fail any more.
  std::optional<PhaseTransferTiming> timing;
  // Computing the timing before any change means its failure, too, leaves the builder untouched.
  if (!kept || !kept->timing)
    timing = TAVIX_TRY(
        transfer_timing_at(source, receivers, plan, schedule_offset, words, receiver_rows));
  if (plan.receivers.size() != receivers.size())
    return schedule_failure("receiver row count");

  // Without a kept record the shared record is reset and refilled, which discards whatever an
  // earlier search prepared.
  if (!kept) {
    if (!prepared_)
      prepared_ = std::make_unique<detail::PreparedTransfer>();
    prepared_->valid = false;
    prepared_->timing.reset();
    prepared_->edits.clear();
    prepared_->edits.reserve(receivers.size() + 1);
  }
  std::vector<detail::TimelineEdit>& edits = prepared_->edits;
  // The tiles of the edits, for the duplicate check.
  detail::InlineVector<std::uint16_t, 16> updated_tiles;
  updated_tiles.reserve(receivers.size() + 1);
  // Only the fresh path needs scratch; kept edits had their scratch pointers cleared.
  std::optional<ProgramEncodingState> scratch;
  if (!kept)
    scratch.emplace().words.reserve(64);
  const TileProgramSchedule* source_schedule = TAVIX_TRY(schedule_of(source));
  // updated_tiles follows the order of edits, source then receivers, which the apply loop relies
  // on to pair each edit with its tile.
  updated_tiles.push_back(source);
  if (!kept) {
    detail::TimelineEdit& edit = edits.emplace_back();
    edit.scratch = &*scratch;
    TAVIX_TRY(source_schedule->prepare_sender_at(plan.sender, schedule_offset, edit));
  }
  for (std::size_t index = 0; index < receivers.size(); ++index) {
    const std::uint16_t receiver = receivers[index];
    // In the kept path this and the tile lookup are the only checks made again for each receiver.
    if (std::ranges::find(updated_tiles, receiver) != updated_tiles.end())
      return duplicate_tile_failure();
    updated_tiles.push_back(receiver);
    const TileProgramSchedule* schedule = TAVIX_TRY(schedule_of(receiver));
    // Kept edits were made from rows that parsed.
    if (kept)
      continue;
    const detail::ReceiveRowBase& row = TAVIX_TRY(receiver_rows.at(index));
    detail::TimelineEdit& edit = edits.emplace_back();
    edit.scratch = &*scratch;
    TAVIX_TRY(schedule->prepare_receiver_at(row, schedule_offset, words, edit));
  }

  // Nothing below can fail, so a kept timing is moved out of the record now.
  if (!timing)
    timing = std::move(*prepared_->timing);
  // Invalidated before applying, since the edits are consumed and the schedules change.
  prepared_->valid = false;
  for (std::size_t index = 0; index < updated_tiles.size(); ++index)
    tile_states_[updated_tiles[index]].apply(std::move(edits[index]));
  edits.clear();
  // The plan rows are logged with the transfer so finish can replay it.
  log_transfer(ScheduledPhaseTransfer{source,
                                      {receivers.begin(), receivers.end()},
                                      plan.sender,
                                      plan.receivers,
                                      schedule_offset,
                                      words});
  return std::move(*timing);
}

// Rebuilds every program from the log: it records each schedule's event cycles, drops the
// schedules and the prepared record, replays each logged transfer in commit order into fresh
// schedules, and requires each tile to reach its recorded cycle count. Tiles with no events get no
// program; the others are finished, validated and released one at a time.
[[nodiscard]] std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() && {
  std::vector<std::uint32_t> committed_cycles;
  committed_cycles.reserve(tile_states_.size());
  for (const TileProgramSchedule& schedule : tile_states_)
    committed_cycles.push_back(schedule.event_cycles());
  // The builder's schedules are only compared by their cycles from here on.
  tile_states_ = {};
  prepared_.reset();
  const std::vector<std::shared_ptr<TransferChunk>> log = std::move(transfers_);
  transfers_ = {};

  std::vector<TileProgramSchedule> replay(committed_cycles.size());
  for (const auto& chunk : log) {
    for (const auto& logged : chunk->transfers) {
      const ScheduledPhaseTransfer& transfer = *logged;
      // The replay has one schedule per recorded tile, and any logged tile past that count is an
      // error.
      if (transfer.source >= replay.size())
        return tile_failure(transfer.source);
      TAVIX_TRY(
          replay[transfer.source].replay_sender_at(transfer.sender, transfer.schedule_offset));
      for (std::size_t index = 0; index < transfer.receivers.size(); ++index) {
        const std::uint16_t receiver = transfer.receivers[index];
        if (receiver >= replay.size())
          return tile_failure(receiver);
        TAVIX_TRY(replay[receiver].replay_receiver_at(transfer.receiver_rows[index],
                                                      transfer.schedule_offset, transfer.words));
      }
    }
  }

  // The overall cycle count starts at zero and becomes the largest replayed tile's count.
  PhasePrograms programs{{}, {}, 0};
  programs.programs.reserve(replay.size());
  programs.tile_event_cycles.reserve(replay.size());
  for (std::size_t tile = 0; tile < replay.size(); ++tile) {
    // A fork whose shared schedules hold work from before the fork cannot replay to them.
    TAVIX_INVARIANT(replay[tile].event_cycles() == committed_cycles[tile],
                    "tile {} replays to {} event cycles, its schedule has {}", tile,
                    replay[tile].event_cycles(), committed_cycles[tile]);
    programs.tile_event_cycles.push_back(replay[tile].event_cycles());
    programs.event_cycles = std::max(programs.event_cycles, replay[tile].event_cycles());
  }
  for (TileProgramSchedule& schedule : replay) {
    // A tile with no events gets an empty entry, so programs stays indexed by tile.
    if (schedule.event_cycles() == 0) {
      programs.programs.emplace_back(std::nullopt);
      continue;
    }
    // The finished words are validated against the schedule that produced them before they are
    // kept.
    std::vector<std::uint32_t> words = TAVIX_TRY(schedule.finish());
    TAVIX_TRY(diagnostic::validate_tile_program(schedule, words));
    programs.programs.emplace_back(std::move(words));
    // Each replayed schedule is done with once its program is out.
    schedule = TileProgramSchedule();
  }
  return programs;
}

} // namespace tavix_exchange
