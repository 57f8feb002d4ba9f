// The phase program builder on k720 transfer plans: offsets it answers, commits that change
// nothing when they fail, copies and forks that never interfere, and programs from finish.
#include "tavix_exchange/phase_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_exchange/diagnostic/decoder.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_exchange/patch.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_exchange {
namespace {

using testing::outcome;
using testing::schedule_text;

struct Transfer {
  std::uint16_t source;
  std::vector<std::uint16_t> receivers;
  MulticastPlan plan;
  std::uint32_t words;
};

// A k720 multicast with the source and destination byte addresses patched in.
Transfer multicast(std::uint16_t source, std::vector<std::uint16_t> receivers, std::uint32_t words,
                   std::uint32_t source_address, std::vector<std::uint32_t> destinations) {
  auto plan = Topology::k720().multicast(source, receivers, words, 0);
  EXPECT_EQ(outcome(plan), "ok");
  EXPECT_EQ(outcome(patch_sender_address(plan->sender, source_address)), "ok");
  for (std::size_t index = 0; index < receivers.size(); ++index)
    EXPECT_EQ(outcome(patch_receiver_address(plan->receivers[index], destinations[index])), "ok");
  return Transfer{source, std::move(receivers), *plan, words};
}

[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
earliest(const PhaseProgramBuilder& builder, const Transfer& transfer, std::uint32_t requested) {
  return builder.earliest_transfer_offset(transfer.source, transfer.receivers, transfer.plan,
                                          transfer.words, requested);
}

[[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError>
timing(const PhaseProgramBuilder& builder, const Transfer& transfer, std::uint32_t offset) {
  return builder.transfer_timing_at(transfer.source, transfer.receivers, transfer.plan, offset,
                                    transfer.words);
}

[[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError>
append(PhaseProgramBuilder& builder, const Transfer& transfer, std::uint32_t offset) {
  return builder.append_transfer_at(transfer.source, transfer.receivers, transfer.plan, offset,
                                    transfer.words);
}

struct Commit {
  std::uint32_t offset;
  PhaseTransferTiming timing;
};

// Asks for the earliest offset, reads the timing there and commits; the commit must succeed
// with the same timing.
Commit commit_earliest(PhaseProgramBuilder& builder, const Transfer& transfer,
                       std::uint32_t requested) {
  const auto offset = earliest(builder, transfer, requested);
  EXPECT_EQ(outcome(offset), "ok");
  EXPECT_GE(*offset, requested);
  const auto expected = timing(builder, transfer, *offset);
  EXPECT_EQ(outcome(expected), "ok");
  EXPECT_EQ(append(builder, transfer, *offset), expected);
  return {*offset, *expected};
}

// Everything a caller can observe of a builder, to show that an operation changed nothing.
struct Observed {
  std::vector<TileProgramSchedule> schedules;
  std::vector<ScheduledPhaseTransfer> transfers;
  friend bool operator==(const Observed&, const Observed&) = default;
};
Observed observe(const PhaseProgramBuilder& builder) {
  return {builder.tile_states(), builder.transfers()};
}

TEST(PhaseProgramBuilder, WithoutTilesFinishesEmpty) {
  PhaseProgramBuilder builder(0);
  EXPECT_EQ(builder.tile_count(), 0);
  EXPECT_EQ(builder.event_cycles(), 0u);
  EXPECT_EQ(builder.active_tile_count(), 0u);
  EXPECT_EQ(outcome(builder.tile_event_cycles(0)), "Tile(0)");
  EXPECT_EQ(std::move(builder).finish(), (PhasePrograms{{}, {}, 0}));
}

TEST(PhaseProgramBuilder, CommitsTransfersAndFinishesTheirTiles) {
  PhaseProgramBuilder builder(16);
  const Transfer first = multicast(0, {1, 2}, 100, 0x60000, {0x70000, 0x70000});
  // The answer is the requested offset when the transfer fits there, and never less.
  EXPECT_EQ(earliest(builder, first, 0), 0u);
  EXPECT_EQ(earliest(builder, first, 500), 500u);
  const Commit committed = commit_earliest(builder, first, 0);
  EXPECT_EQ(committed.offset, 0u);

  // The same source sends again once its payload has left.
  const Transfer second = multicast(0, {3}, 40, 0x61000, {0x70000});
  EXPECT_EQ(commit_earliest(builder, second, 0).timing.payload_start, committed.timing.payload_end);
  // Receivers continue their streams into the next address.
  const Transfer third = multicast(4, {1, 2}, 60, 0x62000, {0x70190, 0x70190});
  const Commit continued = commit_earliest(builder, third, 0);
  for (std::size_t index = 0; index < 2; ++index)
    EXPECT_GE(continued.timing.receiver_payload_starts[index],
              committed.timing.receiver_payload_ends[index]);
  EXPECT_EQ(builder.transfers().size(), 3u);

  EXPECT_EQ(builder.active_tile_count(), 5u);
  EXPECT_EQ(builder.tile_event_cycles(5), 0u);
  std::vector<std::uint32_t> tile_cycles;
  for (std::uint16_t tile = 0; tile < 16; ++tile)
    tile_cycles.push_back(*builder.tile_event_cycles(tile));
  const std::uint32_t phase_cycles = builder.event_cycles();
  EXPECT_EQ(phase_cycles, *std::ranges::max_element(tile_cycles));

  const auto programs = std::move(builder).finish();
  ASSERT_EQ(outcome(programs), "ok");
  EXPECT_EQ(programs->tile_event_cycles, tile_cycles);
  EXPECT_EQ(programs->event_cycles, phase_cycles);
  for (std::uint16_t tile = 0; tile < 16; ++tile) {
    SCOPED_TRACE(tile);
    const auto& program = programs->programs[tile];
    ASSERT_EQ(program.has_value(), tile_cycles[tile] != 0);
    if (!program)
      continue;
    EXPECT_EQ(program->back(), RETURN_INSTRUCTION);
    const auto decoded = diagnostic::diagnose_plan_program(*program, std::nullopt);
    ASSERT_EQ(outcome(decoded), "ok");
    EXPECT_EQ(decoded->event_cycles, tile_cycles[tile]);
  }
}

TEST(PhaseProgramBuilder, AFailedCommitChangesNothing) {
  PhaseProgramBuilder builder(16);
  const Transfer first = multicast(0, {1}, 100, 0x60000, {0x70000});
  commit_earliest(builder, first, 0);
  // Tile 3 gets an open receive stream that a receive at offset 0 would overlap.
  commit_earliest(builder, multicast(5, {3}, 100, 0x60000, {0x70000}), 0);
  const Observed before = observe(builder);

  // The timing of an overlapping commit is still reported.
  const Transfer again = multicast(0, {2}, 100, 0x60000, {0x71000});
  EXPECT_EQ(outcome(timing(builder, again, 10)), "ok");
  EXPECT_EQ(outcome(append(builder, again, 10)), schedule_text("overlapping outgoing messages"));
  EXPECT_EQ(observe(builder), before);

  // The source and the first receiver would accept it; the second receiver does not.
  const Transfer late = multicast(6, {2, 3}, 100, 0x60000, {0x71000, 0x71000});
  EXPECT_EQ(outcome(append(builder, late, 0)), schedule_text("overlapping receive streams"));
  EXPECT_EQ(observe(builder), before);
}

TEST(PhaseProgramBuilder, RejectsTilesOutsideAndRepeatedReceivers) {
  PhaseProgramBuilder builder(16);
  const Transfer valid = multicast(0, {1, 2}, 20, 0x60000, {0x70000, 0x70000});
  Transfer to_itself = valid;
  to_itself.receivers = {1, 0};
  Transfer repeated = valid;
  repeated.receivers = {1, 1};
  Transfer receiver_outside = valid;
  receiver_outside.receivers = {1, 16};
  Transfer source_outside = valid;
  source_outside.source = 16;
  Transfer missing_row = valid;
  missing_row.plan.receivers.pop_back();

  struct Case {
    std::string name;
    const Transfer& transfer;
    std::string earliest_outcome, timing_outcome, append_outcome;
  };
  const std::vector<Case> cases = {
      {"a receiver equal to the source", to_itself, "ok", "DuplicateTile", "DuplicateTile"},
      {"a repeated receiver", repeated, "ok", "ok", "DuplicateTile"},
      {"a receiver outside the builder", receiver_outside, "Tile(16)", "Tile(16)", "Tile(16)"},
      {"a source outside the builder", source_outside, "Tile(16)", "Tile(16)", "Tile(16)"},
      {"a receiver without its row", missing_row, schedule_text("receiver row count"),
       schedule_text("receiver row count"), schedule_text("receiver row count")},
  };
  const Observed before = observe(builder);
  for (const Case& rejected : cases) {
    SCOPED_TRACE(rejected.name);
    EXPECT_EQ(outcome(earliest(builder, rejected.transfer, 0)), rejected.earliest_outcome);
    const auto timed = timing(builder, rejected.transfer, 0);
    EXPECT_EQ(outcome(timed), rejected.timing_outcome);
    EXPECT_EQ(outcome(append(builder, rejected.transfer, 0)), rejected.append_outcome);
    EXPECT_EQ(observe(builder), before);
    // The refused commit leaves the timing as it was.
    EXPECT_EQ(timing(builder, rejected.transfer, 0), timed);
  }
  EXPECT_EQ(outcome(builder.tile_event_cycles(16)), "Tile(16)");
}

TEST(PhaseProgramBuilder, CopiesAndForksShareSchedulesUntilTheyChange) {
  PhaseProgramBuilder builder(16);
  commit_earliest(builder, multicast(0, {1, 2}, 100, 0x60000, {0x70000, 0x70000}), 0);

  const PhaseProgramBuilder copy = builder;
  const PhaseProgramBuilder fork = builder.fork_schedule_state();
  EXPECT_EQ(copy.tile_states(), builder.tile_states());
  EXPECT_EQ(fork.tile_states(), builder.tile_states());
  EXPECT_EQ(copy.transfers(), builder.transfers());
  EXPECT_TRUE(fork.transfers().empty());
  const Observed copied = observe(copy);
  const Observed forked = observe(fork);

  // Both continue the same way: a transfer on the fork times as it would on the builder.
  const Transfer next = multicast(1, {3, 0}, 70, 0x61000, {0x70000, 0x71000});
  PhaseProgramBuilder trial = fork;
  const Commit on_builder = commit_earliest(builder, next, 0);
  const Commit on_fork = commit_earliest(trial, next, 0);
  EXPECT_EQ(on_fork.offset, on_builder.offset);
  EXPECT_EQ(on_fork.timing, on_builder.timing);
  EXPECT_EQ(trial.event_cycles(), builder.event_cycles());
  // Only the schedules the transfer touched were replaced.
  EXPECT_EQ(builder.tile_states()[2], copy.tile_states()[2]);
  EXPECT_NE(builder.tile_states()[1], copy.tile_states()[1]);

  EXPECT_EQ(observe(copy), copied);
  EXPECT_EQ(observe(fork), forked);
  const auto copied_programs = PhaseProgramBuilder(copy).finish();
  ASSERT_EQ(outcome(copied_programs), "ok");
  EXPECT_EQ(copied_programs->tile_event_cycles[1], *copy.tile_event_cycles(1));

  // A fork's schedules hold work its own log cannot replay.
  EXPECT_THROW((void)std::move(trial).finish(), tavix_platform::InvariantViolation);
}

// A commit takes the edits its search prepared only while the schedules are those they were
// prepared against: after a commit, a copy or a move into the builder it prepares them again.
TEST(PhaseProgramBuilder, ACommitNeverTakesEditsPreparedForOtherSchedules) {
  const Transfer transfer = multicast(0, {1, 2}, 100, 0x60000, {0x70000, 0x70000});
  const Transfer blocking = multicast(3, {1}, 100, 0x61000, {0x71000});
  PhaseProgramBuilder busy(16);
  ASSERT_EQ(outcome(append(busy, blocking, 0)), "ok");
  PhaseProgramBuilder reference = busy;
  const auto expected = append(reference, transfer, 0);
  // Against the empty schedules the search's edits would commit.
  ASSERT_EQ(outcome(expected), schedule_text("overlapping receive streams"));

  struct Case {
    std::string name;
    std::function<void(PhaseProgramBuilder&)> change;
  };
  const std::vector<Case> cases = {
      {"a commit", [&](PhaseProgramBuilder& builder) { (void)append(builder, blocking, 0); }},
      {"a copy", [&](PhaseProgramBuilder& builder) { builder = busy; }},
      {"a move", [&](PhaseProgramBuilder& builder) { builder = PhaseProgramBuilder(busy); }},
  };
  for (const Case& between : cases) {
    SCOPED_TRACE(between.name);
    PhaseProgramBuilder builder(16);
    ASSERT_EQ(earliest(builder, transfer, 0), 0u);
    between.change(builder);
    EXPECT_EQ(outcome(append(builder, transfer, 0)), outcome(expected));
    EXPECT_EQ(observe(builder), observe(reference));
  }
}

TEST(PhaseProgramBuilder, CarriedPointerCommitsWhereTheSearchAnswers) {
  // A 53-word receive, then a 52-word receive from another sender into the next address of
  // the same tile: the second row reaches its pointer one cycle sooner after its source.
  PhaseProgramBuilder builder(K720_TILE_COUNT);
  constexpr std::uint32_t address = 0x60000;
  const Transfer first = multicast(100, {700}, 53, 0x58000, {address});
  const Transfer second = multicast(900, {700}, 52, 0x58000, {address + 212});
  const Commit committed = commit_earliest(builder, first, 0);
  EXPECT_EQ(committed.offset, 0u);

  const auto offset = earliest(builder, second, 0);
  ASSERT_EQ(outcome(offset), "ok");
  ASSERT_GT(*offset, 0u);
  // One cycle earlier the source windows would abut but the payloads overlap.
  PhaseProgramBuilder earlier = builder;
  EXPECT_EQ(outcome(append(earlier, second, *offset - 1)),
            schedule_text("overlapping receive streams"));

  const auto expected = timing(builder, second, *offset);
  EXPECT_EQ(append(builder, second, *offset), expected);
  // The second payload starts where the first one ended.
  EXPECT_EQ(expected->receiver_payload_starts, committed.timing.receiver_payload_ends);
  EXPECT_EQ(outcome(std::move(builder).finish()), "ok");
}

TEST(PhaseProgramBuilder, SkipsOffsetsThatOnlyBreakPairAlignment) {
  PhaseProgramBuilder builder(4);
  // Tile 0 receives one word: its source control lands at 5000, its pointer and teardown at
  // 5001, so a message it sends across those cycles folds a SENDPIC and then a SENDPICP.
  const PlanRow one_word = {SYNC_SUPERVISOR_INSTRUCTION, *encode_send(0, 1, 0), RETURN_INSTRUCTION};
  const PlanRow late_receive = {SYNC_SUPERVISOR_INSTRUCTION,
                                delay(903),
                                delay_xpic(4095, 0, 130),
                                delay_pic(0, 0, 0x14000),
                                delay_xpic(0, 0, NEUTRAL_CONTROL_OPERAND),
                                delay(0),
                                RETURN_INSTRUCTION};
  const Transfer incoming{2, {0}, MulticastPlan{one_word, {late_receive}}, 1};
  ASSERT_EQ(commit_earliest(builder, incoming, 0).offset, 0u);

  const PlanRow hundred_words = {SYNC_SUPERVISOR_INSTRUCTION, *encode_send(63, 1, 0x100),
                                 send_off(35, 1, 0), RETURN_INSTRUCTION};
  const PlanRow plain_receive = {SYNC_SUPERVISOR_INSTRUCTION,
                                 delay_xpic(9, 0, 131),
                                 delay_pic(9, 0, 0x14000),
                                 delay_xpic(0, 0, NEUTRAL_CONTROL_OPERAND),
                                 delay(99),
                                 RETURN_INSTRUCTION};
  const Transfer outgoing{0, {1}, MulticastPlan{hundred_words, {plain_receive}}, 100};
  // From 4990 to 4998 the pair after the SENDPIC would start at an odd word; from 4999 to 5001
  // a control falls on the payload's first cycles.
  EXPECT_EQ(
      outcome(builder.transfer_is_encodable_at(0, outgoing.receivers, outgoing.plan, 4990, 100)),
      schedule_text("SENDPICP instruction alignment"));
  // A commit does not test encodability: committed where it does not encode, finish fails.
  PhaseProgramBuilder unencodable = builder;
  ASSERT_EQ(outcome(append(unencodable, outgoing, 4990)), "ok");
  ASSERT_EQ(outcome(unencodable.tile_states()[0].encodes()),
            schedule_text("SENDPICP instruction alignment"));
  // A search whose transfer touches that tile reports its error at once: no later offset can
  // mend an alignment the tile's own schedule breaks. The other tiles are searched as before.
  const Transfer into_tile_0{3, {0}, MulticastPlan{one_word, {plain_receive}}, 1};
  const Transfer from_tile_0{0, {3}, MulticastPlan{one_word, {plain_receive}}, 1};
  const Transfer elsewhere{3, {2}, MulticastPlan{one_word, {plain_receive}}, 1};
  EXPECT_EQ(outcome(earliest(unencodable, into_tile_0, 6000)),
            schedule_text("SENDPICP instruction alignment"));
  EXPECT_EQ(outcome(earliest(unencodable, from_tile_0, 6000)),
            schedule_text("SENDPICP instruction alignment"));
  EXPECT_EQ(earliest(unencodable, elsewhere, 6000), earliest(builder, elsewhere, 6000));
  EXPECT_EQ(outcome(std::move(unencodable).finish()),
            schedule_text("SENDPICP instruction alignment"));

  EXPECT_EQ(commit_earliest(builder, outgoing, 4990).offset, 5002u);
  EXPECT_EQ(outcome(std::move(builder).finish()), "ok");
}

TEST(PhaseProgramBuilder, RefusesASenderRowWithoutDirectionEverywhere) {
  // A SEND whose direction field is 0 sends nothing; its row is refused wherever it is read, not
  // first by the validator when the phase is finished.
  PhaseProgramBuilder builder(4);
  const PlanRow undirected = {SYNC_SUPERVISOR_INSTRUCTION, *encode_send(9, 0, 0),
                              RETURN_INSTRUCTION};
  const PlanRow receive = {SYNC_SUPERVISOR_INSTRUCTION,
                           delay_xpic(9, 0, 131),
                           delay_pic(9, 0, 0x14000),
                           delay_xpic(0, 0, NEUTRAL_CONTROL_OPERAND),
                           delay(9),
                           RETURN_INSTRUCTION};
  const Transfer transfer{0, {1}, MulticastPlan{undirected, {receive}}, 10};
  const std::string refused = schedule_text("sender send without direction");
  const Observed before = observe(builder);
  EXPECT_EQ(outcome(earliest(builder, transfer, 0)), refused);
  EXPECT_EQ(outcome(builder.transfer_is_encodable_at(0, transfer.receivers, transfer.plan, 0, 10)),
            refused);
  EXPECT_EQ(outcome(timing(builder, transfer, 0)), refused);
  EXPECT_EQ(outcome(append(builder, transfer, 0)), refused);
  EXPECT_EQ(observe(builder), before);

  TileProgramSchedule schedule;
  EXPECT_EQ(outcome(schedule.earliest_sender_offset(undirected, 0)), refused);
  EXPECT_EQ(outcome(schedule.append_sender_at(undirected, 0)), refused);
  EXPECT_EQ(schedule, TileProgramSchedule());
}

} // namespace
} // namespace tavix_exchange
