// One tile's timed exchange work in one phase: its placed sender rows, the incoming controls of
// its receives and the receive stream still open. It answers where a row fits next and records
// placed rows; the phase program builder keeps one per tile and copies them freely.
//
// A schedule is a value, but its rows and controls live in a persistent tree shared between
// copies, so that copying costs a handle and a change copies a few nodes. The tree also keeps
// how each stretch of the tile's program encodes, so whether a change still encodes is answered
// without encoding the whole program.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/error.hpp"
#include "tavix_exchange/timing.hpp"

namespace tavix_exchange {

namespace detail {
struct TimelineTraits;
struct SenderBodyTraits;
struct TimelineEdit;
struct ReceiveRowBase;
struct ReceiveWindow;
template <typename Traits> struct TreeNode;
} // namespace detail

class PhaseProgramBuilder;

class TileProgramSchedule {
public:
  // The empty schedule: no senders, no controls, no stream, 0 cycles.
  TileProgramSchedule();
  // A schedule holding the given work, as appends would have left it: sender payload windows
  // nonempty and pairwise disjoint, events sorted by cycle and obeying the receive-event rule
  // (anything else is a broken invariant). `senders` is taken as the order of appending.
  TileProgramSchedule(const std::vector<ScheduledSenderRow>& senders,
                      const std::vector<ReceiveEvent>& receive_events, std::uint32_t event_cycles,
                      std::optional<ReceiveStream> receive_stream);

  // In the order they were appended.
  [[nodiscard]] std::vector<ScheduledSenderRow> senders() const;
  // Sorted by cycle (stable), obeying the receive-event rule.
  [[nodiscard]] std::vector<ReceiveEvent> receive_events() const;
  // The largest horizon of all rows appended: the tile's program length in cycles.
  [[nodiscard]] std::uint32_t event_cycles() const { return event_cycles_; }
  [[nodiscard]] const std::optional<ReceiveStream>& receive_stream() const {
    return receive_stream_;
  }

  // The earliest offset at or after `requested_offset` at which the sender row's payload meets
  // no committed payload and no receive control falls on its first two cycles.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError>
  earliest_sender_offset(const PlanRow& sender, std::uint32_t requested_offset) const;

  // The earliest offset at or after `requested_offset` at which a receive of `received_words`
  // follows the open stream and its controls meet no existing control or sender start.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError>
  earliest_receiver_offset(const PlanRow& receiver, std::uint32_t received_words,
                           std::uint32_t requested_offset) const;

  // A failed append leaves the schedule unchanged.
  [[nodiscard]] std::expected<void, ExchangeError> append_sender_at(const PlanRow& sender,
                                                                    std::uint32_t schedule_offset);
  [[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError>
  append_receiver_at(const PlanRow& receiver, std::uint32_t schedule_offset,
                     std::uint32_t received_words);

  // The tile's encoded exchange program.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finish() const;
  // Nothing, or the error `finish` would report, without building the words.
  [[nodiscard]] std::expected<void, ExchangeError> encodes() const;

  friend bool operator==(const TileProgramSchedule& left, const TileProgramSchedule& right);

private:
  friend class PhaseProgramBuilder;
  using TimelineRoot = std::shared_ptr<detail::TreeNode<detail::TimelineTraits>>;
  using SenderBodiesRoot = std::shared_ptr<detail::TreeNode<detail::SenderBodyTraits>>;

  // The appends in two steps: every check first, against this schedule, then the change,
  // which cannot fail. Between the two the schedule must not change.
  [[nodiscard]] std::expected<void, ExchangeError>
  prepare_sender_at(const PlanRow& sender, std::uint32_t schedule_offset,
                    detail::TimelineEdit& edit) const;
  // The receiver row comes parsed at offset 0.
  [[nodiscard]] std::expected<detail::ReceiveWindow, ExchangeError>
  prepare_receiver_at(const detail::ReceiveRowBase& receiver, std::uint32_t schedule_offset,
                      std::uint32_t received_words, detail::TimelineEdit& edit) const;
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError>
  earliest_receiver_offset(const detail::ReceiveRowBase& receiver, std::uint32_t received_words,
                           std::uint32_t requested_offset) const;
  // Nothing, or the error `finish` would report once the edit is applied.
  [[nodiscard]] std::expected<void, ExchangeError>
  encodes_after(const detail::TimelineEdit& edit) const;
  void apply(detail::TimelineEdit&& edit);
  // The appends of a replay, whose schedule is only finished: they keep no record of how its
  // stretches encode, and the schedule answers no encodability question afterwards.
  [[nodiscard]] std::expected<void, ExchangeError> replay_sender_at(const PlanRow& sender,
                                                                    std::uint32_t schedule_offset);
  [[nodiscard]] std::expected<void, ExchangeError> replay_receiver_at(const PlanRow& receiver,
                                                                      std::uint32_t schedule_offset,
                                                                      std::uint32_t received_words);

  // Payload windows and controls in cycle order, grouped as the encoder takes them.
  TimelineRoot timeline_;
  // The placed sender rows with the controls their messages carry, in the order of appending.
  SenderBodiesRoot sender_bodies_;
  std::uint32_t event_cycles_ = 0;
  std::optional<ReceiveStream> receive_stream_;
  // False once a replay append left the stretches' encoding unrecorded.
  bool settled_ = true;
};

// Renders as the record of its fields: `TileProgramSchedule { senders: [...], ... }`.
void tavix_render(std::string& out, const TileProgramSchedule& schedule);

} // namespace tavix_exchange
