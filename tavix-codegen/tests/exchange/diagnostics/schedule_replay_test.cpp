// The standalone replay of a snapshot problem and the schedule validator: the tile-count and
// problem errors, the assembled phase, and every check of the validator on a corrupted copy of
// a valid phase.
#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "../support.hpp"
#include "tavix_codegen/exchange/inactive.hpp"
#include "tavix_codegen/exchange/scheduling/receive_configuration.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange {
namespace {

using testing::shown;

// The message of an `Invariant` or `InvalidSnapshot` error, or its rendering otherwise.
std::string message_of(const ExchangeLoweringError& error) {
  // Only these two alternatives carry a plain message, so tests can compare exact text with them;
  // every other error kind is compared through its rendered form from `shown`.
  if (const auto* invariant = std::get_if<exchange_lowering_error::Invariant>(&error))
    return invariant->message;
  if (const auto* snapshot = std::get_if<exchange_lowering_error::InvalidSnapshot>(&error))
    return snapshot->message;
  return shown(error);
}

// Builds one transfer of a snapshot problem, with destinations as (tile, address) pairs and
// `words` as the payload length; the destination list is taken by value and moved into the
// transfer.
ExchangeScheduleTransfer snapshot_transfer(std::uint16_t source, std::uint32_t source_address,
                                           std::vector<ExchangeScheduleDestination> destinations,
                                           std::uint32_t words) {
  return ExchangeScheduleTransfer{.source = source,
                                  .source_address = source_address,
                                  .destinations = std::move(destinations),
                                  .words = words};
}

// Tile 0 sends twice (to tiles 1 and 2); tile 1 receives transfer 0 and sends transfer 2 from
// the same 16 KiB element; tile 2 receives twice; tile 3 takes no part.
ExchangeScheduleProblem fixture_problem() {
  // Phase 5 is chosen so that every message below can be checked for it. Transfers 0 and 1 both
  // land at 0x40000, but on different tiles, and each transfer moves 16 words.
  return ExchangeScheduleProblem{.phase = 5,
                                 .transfers = {snapshot_transfer(0, 0x10000, {{1, 0x40000}}, 16),
                                               snapshot_transfer(0, 0x10100, {{2, 0x40000}}, 16),
                                               snapshot_transfer(1, 0x40100, {{2, 0x40400}}, 16)}};
}

// Tiles 0 to 2 take part in the fixture, while tile 3 exists only so that inactive-tile handling
// is exercised.
constexpr std::uint16_t FIXTURE_TILES = 4;

// Schedules once and keeps the run in a function-local static, so every test and every corruption
// starts from the same valid phase. The run is const, so callers copy the phase before they change
// it.
const ExchangeScheduleRun& fixture_run() {
  static const ExchangeScheduleRun run =
      schedule_exchange_problem(FIXTURE_TILES, fixture_problem()).value();
  return run;
}

// The position in the tile's activity list of the activity of `kind` for `transfer`.
std::size_t activity_of(const PhysicalExchangePhase& phase, std::uint16_t tile,
                        ExchangeActivityKind kind, std::uint32_t transfer) {
  // A tile can hold a send and a receive of different transfers, so the search matches on both
  // kind and transfer. It returns a position rather than an iterator so that callers can index a
  // non-const phase.
  const std::vector<ExchangeActivity>& activities = phase.activities[tile];
  const auto found = std::ranges::find_if(activities, [&](const ExchangeActivity& activity) {
    return activity.kind == kind && activity.transfer == transfer;
  });
  // This is a non-fatal expectation because gtest's ASSERT macros can only be used in functions
  // that return void.
  EXPECT_NE(found, activities.end());
  return static_cast<std::size_t>(found - activities.begin());
}

// Returns a mutable reference into the tile's activity vector for corruptions to edit in place. A
// later insertion into that same tile's vector would invalidate the reference.
ExchangeActivity& send_of(PhysicalExchangePhase& phase, std::uint16_t tile,
                          std::uint32_t transfer) {
  return phase.activities[tile][activity_of(phase, tile, ExchangeActivityKind::Send, transfer)];
}

// Returns the receive counterpart of `send_of`, found the same way and with the same rule on
// invalidation.
ExchangeActivity& receive_of(PhysicalExchangePhase& phase, std::uint16_t tile,
                             std::uint32_t transfer) {
  return phase.activities[tile][activity_of(phase, tile, ExchangeActivityKind::Receive, transfer)];
}

// Copies only the three timing fields, so kind, transfer, address and words stay as they were. The
// two activities then collide in time while each keeps its identity.
void copy_window(ExchangeActivity& to, const ExchangeActivity& from) {
  to.start_cycle = from.start_cycle;
  to.end_cycle = from.end_cycle;
  to.memory_end_cycle = from.memory_end_cycle;
}

TEST(ScheduleReplay, RefusesTileCountsOutsideTheCard) {
  const ExchangeScheduleProblem problem{.phase = 0,
                                        .transfers = {snapshot_transfer(0, 0, {{1, 0x100}}, 4)}};
  // Tests both edges just outside the accepted range: zero tiles and 1473, which is one past the
  // largest count this test accepts.
  for (const std::uint16_t tile_count : {std::uint16_t{0}, std::uint16_t{1473}}) {
    const auto run = schedule_exchange_problem(tile_count, problem);
    ASSERT_FALSE(run.has_value());
    EXPECT_TRUE(std::holds_alternative<exchange_lowering_error::InvalidSnapshot>(run.error()));
    EXPECT_EQ(message_of(run.error()),
              fmt::format("tile count {} is outside the K720 topology", tile_count));
  }
  // The upper bound itself schedules, and the resulting phase passes the validator when given the
  // same count.
  const auto whole_card = schedule_exchange_problem(1472, problem);
  ASSERT_TRUE(whole_card.has_value()) << shown(whole_card.error());
  EXPECT_TRUE(validate_exchange_schedule(1472, problem, whole_card->phase).has_value());
}

TEST(ScheduleReplay, ReturnsTheProblemsOwnErrors) {
  // The second transfer has zero words. The message names phase 3 and transfer index 1, so the
  // problem's own check reports positions within the snapshot.
  const ExchangeScheduleProblem zero_words{.phase = 3,
                                           .transfers = {snapshot_transfer(0, 0, {{1, 0x100}}, 4),
                                                         snapshot_transfer(1, 0, {{0, 0x100}}, 0)}};
  const auto run = schedule_exchange_problem(2, zero_words);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(message_of(run.error()), "phase 3 transfer 1 has invalid word count 0");

  // The source address sits near the top of the 32-bit range, so the 8-word source range starting
  // there overflows. Only the kind of the error is checked, not a message.
  const ExchangeScheduleProblem overflow{
      .phase = 0, .transfers = {snapshot_transfer(0, 0xFFFFFFF0, {{1, 0}}, 8)}};
  const auto overflowing = schedule_exchange_problem(2, overflow);
  ASSERT_FALSE(overflowing.has_value());
  EXPECT_TRUE(std::holds_alternative<exchange_lowering_error::Overflow>(overflowing.error()));
}

TEST(ScheduleReplay, AssemblesThePhaseTheWayTheStageDoes) {
  const ExchangeScheduleRun& run = fixture_run();
  const PhysicalExchangePhase& phase = run.phase;
  EXPECT_EQ(phase.id.index(), 5u);
  // Tile 3 appears in no transfer as either source or destination, so it is the only tile marked
  // inactive.
  EXPECT_EQ(phase.active, (std::vector<bool>{true, true, true, false}));
  // An inactive tile gets the shared inactive program, a zero horizon and no activities.
  EXPECT_EQ(phase.programs[3], inactive_exchange_program());
  EXPECT_EQ(phase.tile_event_cycles[3], 0u);
  EXPECT_TRUE(phase.activities[3].empty());
  // The phase horizon is the maximum over the per-tile horizons, and tile 3's zero never raises
  // it.
  EXPECT_EQ(phase.event_cycles, std::ranges::max(phase.tile_event_cycles));
  // The standalone replay produces one empty patch list per tile and no patches at all.
  EXPECT_EQ(phase.repeat_patches, std::vector<std::vector<ExchangeRowPatch>>(FIXTURE_TILES));
  // Tile 1 receives once, as the only destination of transfer 0: its base is that address.
  const std::vector<PendingTransfer> pending = pending_from_problem(4, fixture_problem()).value();
  // The base comes from the same `receive_configuration` that is applied to the pending form of
  // the snapshot problem.
  EXPECT_EQ(phase.incoming_bases, receive_configuration(pending, 4).value().incoming_bases);
  // Tile 2 receives twice, and tiles 0 and 3 receive nothing, so each of them keeps base 0.
  EXPECT_EQ(phase.incoming_bases, (std::vector<std::uint32_t>{0, 0x40000, 0, 0}));
  // The value 32 is the total of tile 0's two sends (16 + 16), and equally of tile 2's two
  // receives.
  EXPECT_EQ(run.endpoint_lower_bound, 32u);
  EXPECT_GE(run.initial_horizon, phase.event_cycles);
  EXPECT_TRUE(validate_exchange_schedule(FIXTURE_TILES, fixture_problem(), phase).has_value());
  // Scheduling the same problem again yields an equal run, so the replay is deterministic.
  EXPECT_EQ(schedule_exchange_problem(FIXTURE_TILES, fixture_problem()).value(), run);
}

// `name` feeds SCOPED_TRACE so that a failure shows which case ran. `apply` may also edit the
// problem, which only the case of different SRAM elements does.
struct Corruption {
  const char* name;
  // Changes a copy of the valid phase (and of its problem) and returns the expected message;
  // empty when the change must still validate.
  std::function<std::string(PhysicalExchangePhase&, ExchangeScheduleProblem&)> apply;
};

TEST(ScheduleValidator, ReportsTheFirstBrokenRuleOfACorruptedPhase) {
  using Phase = PhysicalExchangePhase;
  using Problem = ExchangeScheduleProblem;
  // Each case builds on a fresh copy and breaks just enough to reach one rule. Most cases break a
  // single rule, and the one with several short lists shows which size check runs first.
  const std::vector<Corruption> corruptions = {
      {"another phase id",
       [](Phase& phase, Problem&) {
         phase.id = low::ExchangePhaseId::from_index(7);
         return std::string("phase id 7 differs from snapshot phase 5");
       }},
      {"an active list short",
       [](Phase& phase, Problem&) {
         // The message counts what is left (3) against FIXTURE_TILES (4) and names the list as
         // "active".
         phase.active.pop_back();
         return std::string("phase 5 has 3 active entries for 4 tiles");
       }},
      {"a program list short",
       [](Phase& phase, Problem&) {
         phase.programs.pop_back();
         return std::string("phase 5 has 3 programs entries for 4 tiles");
       }},
      {"an incoming-base list long",
       [](Phase& phase, Problem&) {
         // A list that is too long is refused in the same way as a short one, here 5 against 4.
         phase.incoming_bases.push_back(0);
         return std::string("phase 5 has 5 incoming bases entries for 4 tiles");
       }},
      {"a tile-horizon list short",
       [](Phase& phase, Problem&) {
         phase.tile_event_cycles.pop_back();
         return std::string("phase 5 has 3 tile horizons entries for 4 tiles");
       }},
      {"an activity list short",
       [](Phase& phase, Problem&) {
         phase.activities.pop_back();
         return std::string("phase 5 has 3 activities entries for 4 tiles");
       }},
      {"a repeat-patch list short",
       [](Phase& phase, Problem&) {
         phase.repeat_patches.pop_back();
         return std::string("phase 5 has 3 repeat patches entries for 4 tiles");
       }},
      {"several lists short: the first in check order wins",
       [](Phase& phase, Problem&) {
         // Three lists are short at once, and the message names programs, so programs is checked
         // before both activities and repeat patches.
         phase.repeat_patches.pop_back();
         phase.programs.pop_back();
         phase.activities.pop_back();
         return std::string("phase 5 has 3 programs entries for 4 tiles");
       }},
      {"a repeat patch",
       [](Phase& phase, Problem&) {
         // Any patch on any tile is refused, even a trivial one at offset 0 with the value 0.
         phase.repeat_patches[2].push_back(ExchangeRowPatch{.word_offset = 0, .values = {0}});
         return std::string("standalone phase 5 unexpectedly contains repeat patches");
       }},
      {"a phase horizon beyond every tile",
       [](Phase& phase, Problem&) {
         // The message prints the raised value first and then the true maximum, which is one less.
         phase.event_cycles += 1;
         return fmt::format("phase 5 horizon {} differs from maximum tile horizon {}",
                            phase.event_cycles, phase.event_cycles - 1);
       }},
      {"a tile horizon the program does not have",
       [](Phase& phase, Problem&) {
         // Searches only tiles 0 to 2, because end() - 1 drops tile 3, whose zero horizon would
         // otherwise be the minimum. Lowering the smallest of three horizons leaves their maximum
         // in place, so the phase-horizon check still passes and the per-tile decode check is the
         // one reached.
         const auto tile = static_cast<std::uint16_t>(
             std::ranges::min_element(phase.tile_event_cycles.begin(),
                                      phase.tile_event_cycles.end() - 1) -
             phase.tile_event_cycles.begin());
         // The unchanged value is what the tile's program decodes to, and the message reports it
         // against the lowered value.
         const std::uint32_t decoded = phase.tile_event_cycles[tile];
         phase.tile_event_cycles[tile] -= 1;
         return fmt::format("phase 5 tile {} decoded horizon {} differs from {}", tile, decoded,
                            decoded - 1);
       }},
      {"activities on a tile marked inactive",
       [](Phase& phase, Problem&) {
         // Tile 1 keeps its program and activities, which contradicts the false flag.
         phase.active[1] = false;
         return std::string("phase 5 tile 1 has inconsistent active state");
       }},
      {"an active tile of zero cycles",
       [](Phase& phase, Problem&) {
         // Picks tile 0 if its horizon is below the phase maximum. Otherwise tile 0 holds the
         // maximum, so zeroing tile 1 leaves the maximum where it was and the phase-horizon check
         // stays satisfied.
         const std::uint16_t tile = phase.tile_event_cycles[0] < phase.event_cycles ? 0 : 1;
         phase.programs[tile] = inactive_exchange_program();
         phase.tile_event_cycles[tile] = 0;
         return fmt::format("phase 5 tile {} has inconsistent active state", tile);
       }},
      {"a payload that ends after the memory window",
       [](Phase& phase, Problem&) {
         // The payload must end no later than its memory window, so ending one cycle past it
         // breaks the interval rule.
         ExchangeActivity& send = send_of(phase, 0, 1);
         send.end_cycle = send.memory_end_cycle + 1;
         return std::string("phase 5 tile 0 transfer 1 has invalid cycle interval");
       }},
      {"a memory window past the tile's horizon",
       [](Phase& phase, Problem&) {
         // A memory window may not run past the horizon of its own tile.
         receive_of(phase, 2, 2).memory_end_cycle = phase.tile_event_cycles[2] + 1;
         return std::string("phase 5 tile 2 transfer 2 has invalid cycle interval");
       }},
      {"a payload that starts after it ends",
       [](Phase& phase, Problem&) {
         ExchangeActivity& send = send_of(phase, 1, 2);
         // Moving the start one cycle past the end makes the interval negative, which is refused.
         send.start_cycle = send.end_cycle + 1;
         return std::string("phase 5 tile 1 transfer 2 has invalid cycle interval");
       }},
      {"an empty payload window is accepted",
       [](Phase& phase, Problem&) {
         // A zero-length window (start equal to end) is accepted, so the rule is start <= end and
         // not start < end.
         ExchangeActivity& send = send_of(phase, 0, 0);
         send.end_cycle = send.start_cycle;
         return std::string();
       }},
      {"a transfer the problem lacks",
       [](Phase& phase, Problem&) {
         // Index 3 lies past the problem's three transfers (0 to 2).
         receive_of(phase, 2, 1).transfer = 3;
         return std::string("phase 5 tile 2 references missing transfer 3");
       }},
      {"a wrong word count",
       [](Phase& phase, Problem&) {
         // Sets 15 against the problem's 16 words for transfer 0.
         receive_of(phase, 1, 0).words = 15;
         return std::string("phase 5 tile 1 transfer 0 has wrong word count");
       }},
      {"a send from another address",
       [](Phase& phase, Problem&) {
         // Moves the send to 0x10104, which no longer matches the problem's source address of
         // 0x10100.
         send_of(phase, 0, 1).address += 4;
         return std::string("phase 5 transfer 1 has a mismatched send activity");
       }},
      {"a send on a tile that is not the source",
       [](Phase& phase, Problem&) {
         // Tile 0's send stays intact, but a copy on destination tile 2 is still reported against
         // transfer 1's send activities.
         phase.activities[2].push_back(send_of(phase, 0, 1));
         return std::string("phase 5 transfer 1 has a mismatched send activity");
       }},
      {"a receive at another address",
       [](Phase& phase, Problem&) {
         // Moves the receive to 0x40000, which is transfer 1's destination on this tile, instead
         // of transfer 2's 0x40400.
         receive_of(phase, 2, 2).address = 0x40000;
         return std::string("phase 5 transfer 2 has an unexpected receive activity on tile 2");
       }},
      {"two sends of a tile at once",
       [](Phase& phase, Problem&) {
         // Gives tile 0's two sends an identical window, so they share the send bus at the same
         // time.
         copy_window(send_of(phase, 0, 1), send_of(phase, 0, 0));
         return std::string("phase 5 tile 0 has overlapping Send bus intervals");
       }},
      {"two sends of a tile that only touch",
       [](Phase& phase, Problem&) {
         ExchangeActivity& first = send_of(phase, 0, 0);
         ExchangeActivity& second = send_of(phase, 0, 1);
         // Picks whichever send starts later and pulls its start back to the earlier send's end.
         // The later send's end is already at or past that point, so its interval stays valid.
         ExchangeActivity& later = first.start_cycle < second.start_cycle ? second : first;
         const ExchangeActivity& earlier = &later == &second ? first : second;
         // The two windows now only touch, and this is accepted, so bus intervals count as
         // half-open.
         later.start_cycle = earlier.end_cycle;
         return std::string();
       }},
      {"two receives of a tile at once",
       [](Phase& phase, Problem&) {
         // Gives tile 2's two receives, of transfers 1 and 2, the same window.
         copy_window(receive_of(phase, 2, 2), receive_of(phase, 2, 1));
         return std::string("phase 5 tile 2 has overlapping Receive bus intervals");
       }},
      {"a send and a receive of one element at once",
       [](Phase& phase, Problem&) {
         // Tile 1 sends from 0x40100 while it receives into 0x40000. Both addresses divided by 16
         // KiB (0x4000) give element 0x10, so the accesses clash.
         copy_window(send_of(phase, 1, 2), receive_of(phase, 1, 0));
         return std::string("phase 5 tile 1 overlaps send/receive access to one SRAM element");
       }},
      {"a send and a receive of different elements at once pass",
       [](Phase& phase, Problem& problem) {
         // With the source moved to 0x44100 (element 0x11, against 0x10 for the receive), the same
         // window is accepted. Problem and activity are changed together so that the send still
         // matches its transfer.
         copy_window(send_of(phase, 1, 2), receive_of(phase, 1, 0));
         problem.transfers[2].source_address = 0x44100;
         send_of(phase, 1, 2).address = 0x44100;
         return std::string();
       }},
      {"a transfer without its send",
       [](Phase& phase, Problem&) {
         // Tile 0 is transfer 1's source and has no other activity of it, so this removes exactly
         // its send.
         std::erase_if(phase.activities[0],
                       [](const ExchangeActivity& activity) { return activity.transfer == 1; });
         return std::string("phase 5 transfer 1 has 0 send activities");
       }},
      {"a destination served twice",
       [](Phase& phase, Problem&) {
         // Outside every other window, so that only the count is wrong.
         ExchangeActivity twice = receive_of(phase, 2, 1);
         // All three cycles are set to the tile's horizon, which gives a zero-length window that
         // keeps every interval check satisfied.
         twice.start_cycle = twice.end_cycle = twice.memory_end_cycle = phase.tile_event_cycles[2];
         phase.activities[2].push_back(twice);
         return std::string(
             "phase 5 transfer 1 does not have exactly one activity per destination");
       }},
      {"a destination never served",
       [](Phase& phase, Problem&) {
         // Removing tile 2's only receive of transfer 2 leaves that destination without an
         // activity.
         phase.activities[2].erase(
             phase.activities[2].begin() +
             static_cast<std::ptrdiff_t>(activity_of(phase, 2, ExchangeActivityKind::Receive, 2)));
         return std::string(
             "phase 5 transfer 2 does not have exactly one activity per destination");
       }},
  };
  for (const Corruption& corruption : corruptions) {
    SCOPED_TRACE(corruption.name);
    // Copies from the cached const run so that cases cannot affect one another.
    PhysicalExchangePhase phase = fixture_run().phase;
    ExchangeScheduleProblem problem = fixture_problem();
    const std::string expected = corruption.apply(phase, problem);
    const auto validated = validate_exchange_schedule(FIXTURE_TILES, problem, phase);
    // An empty expectation means the corrupted phase must still validate.
    if (expected.empty()) {
      EXPECT_TRUE(validated.has_value()) << shown(validated.error());
      continue;
    }
    // Reported separately so that error() is never read from a result that holds a value.
    if (validated.has_value()) {
      ADD_FAILURE() << "validated, expected: " << expected;
      continue;
    }
    // Every rejection in this table is an Invariant error, which keeps them apart from the
    // Exchange error of a program that fails to decode.
    EXPECT_TRUE(std::holds_alternative<exchange_lowering_error::Invariant>(validated.error()))
        << shown(validated.error());
    EXPECT_EQ(message_of(validated.error()), expected);
  }
}

TEST(ScheduleValidator, AProgramThatDoesNotDecodeIsAnEncoderError) {
  PhysicalExchangePhase phase = fixture_run().phase;
  // The first word of a two-word instruction, without its second word.
  phase.programs[2] = {0xF0000000};
  const auto validated = validate_exchange_schedule(FIXTURE_TILES, fixture_problem(), phase);
  ASSERT_FALSE(validated.has_value());
  // A decoding failure is reported as an Exchange error rather than as an Invariant.
  EXPECT_TRUE(std::holds_alternative<exchange_lowering_error::Exchange>(validated.error()))
      << shown(validated.error());
}

TEST(ReceiveConfiguration, GivesABaseOnlyToATilesLoneSingleDestinationReceive) {
  const std::vector<PendingTransfer> pending = {
      // Tile 1: its only receive, a single destination.
      PendingTransfer{.source = 0,
                      .source_shard = {},
                      .source_offset = 0,
                      .destinations = {{1, 0x100}},
                      .source_address = 0,
                      .words = 4},
      // Tile 2 receives twice; tile 3 only as one destination of a multicast; tile 4 twice in
      // one transfer.
      PendingTransfer{.source = 0,
                      .source_shard = {},
                      .source_offset = 0,
                      .destinations = {{2, 0x200}},
                      .source_address = 0,
                      .words = 4},
      PendingTransfer{.source = 1,
                      .source_shard = {},
                      .source_offset = 0,
                      .destinations = {{2, 0x300}, {3, 0x300}, {4, 0x0}, {4, 0x40}},
                      .source_address = 0,
                      .words = 4}};
  const auto configuration = receive_configuration(pending, 5);
  ASSERT_TRUE(configuration.has_value());
  // Tile 4 counts 2 because it appears twice within a single transfer, and tile 3 counts 1 from
  // the multicast.
  EXPECT_EQ(configuration->receive_counts, (std::vector<std::uint64_t>{0, 1, 2, 1, 2}));
  // Only tile 1 gets a base. Tile 3 receives once, but as one destination of a multicast, and
  // tiles 2 and 4 receive twice.
  EXPECT_EQ(configuration->incoming_bases, (std::vector<std::uint32_t>{0, 0x100, 0, 0, 0}));

  // With 4 tiles, destination tile 4 is out of range and is reported as InvalidDestination.
  const auto outside = receive_configuration(pending, 4);
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(std::holds_alternative<exchange_lowering_error::InvalidDestination>(outside.error()));
}

} // namespace
} // namespace tavix_codegen::exchange
