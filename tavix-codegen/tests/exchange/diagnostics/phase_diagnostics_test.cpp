// Phase diagnostics: what recording a transfer counts, the diagnostics event through a capturing
// subscriber (its fields in order, the busiest tiles and their tie-breaks, the critical chain and
// its tail, the padding figures), and the exchange-row diagnosis of one tile.
#include "tavix_codegen/exchange/diagnostics/phase_diagnostics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "../support.hpp"
#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/low/provenance.hpp"
#include "tavix_exchange/phase_builder.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange {
namespace {

using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::Event;
using tavix_platform::log::ScopedSubscriber;

// Function-local static, so every call returns the same object; the rendered provenance field is
// compared against it.
const low::WorkProvenance& provenance() {
  static const low::WorkProvenance value{
      .operation = std::nullopt, .value = std::nullopt, .reason = low::work_reason::Repeat{}};
  return value;
}

// The one diagnostics event `emit` logs.
Event emitted(const PhaseDiagnostics& diagnostics, std::uint32_t horizon,
              const std::vector<TileAvailability>& availability,
              const tavix_exchange::PhaseProgramBuilder& builder) {
  // The guard installs the capturing subscriber only for this scope, so `emit` logs into `capture`
  // and nothing outlives the call.
  CapturingSubscriber capture;
  ScopedSubscriber guard(capture);
  diagnostics.emit(4, provenance(), horizon, availability, builder);
  const std::vector<Event> events = capture.events_named("exchange scheduler diagnostics");
  // Exactly one event is expected; when none arrives a default Event comes back, so the caller's
  // field lookups fail as expectations instead of reading past an empty vector.
  EXPECT_EQ(events.size(), 1u);
  return events.empty() ? Event{} : events.front();
}

// A missing field records a failure and yields an empty string, so the test goes on comparing the
// other fields.
std::string field(const Event& event, std::string_view name) {
  const std::string* value = event.find(name);
  EXPECT_NE(value, nullptr) << name;
  return value ? *value : std::string();
}

// Four transfers on six tiles, each blocked by a tile whose last transfer, if any, becomes its
// predecessor.
TEST(PhaseDiagnostics, RecordingCountsWordsRolesAndTheBlockingTilesLastTransfer) {
  PhaseDiagnostics diagnostics = PhaseDiagnostics::create(6);
  const std::vector<TransferDestination> three = {{1, 0x10}, {2, 0x20}, {3, 0x30}};
  // The arguments are source tile, source address, destinations, words, start cycle, end cycle and
  // blocking tile, the same order the replay below feeds from pending transfers and timings.
  diagnostics.record(0, 0x100, three, 10, 0, 12, 0);
  // Tile 4 took part in nothing yet: no predecessor.
  diagnostics.record(4, 0x200, std::vector<TransferDestination>{{5, 0x40}}, 7, 0, 9, 4);
  // Blocked by tile 1, whose last transfer was transfer 0, where it received; hence predecessor 0.
  diagnostics.record(1, 0x300, std::vector<TransferDestination>{{4, 0x50}}, 5, 12, 19, 1);
  // Blocked by tile 5, which received in transfer 1; hence predecessor 1.
  diagnostics.record(5, 0x400, std::vector<TransferDestination>{{0, 0x60}}, 3, 9, 13, 5);

  // Source words sum each transfer once: 10 + 7 + 5 + 3 = 25; destination words count each
  // destination: 3 * 10 + 7 + 5 + 3 = 45.
  EXPECT_EQ(diagnostics.source_words, 25u);
  EXPECT_EQ(diagnostics.destination_words, 45u);
  // Only the first transfer has more than one destination, so one multicast chunk and a fanout of
  // 3.
  EXPECT_EQ(diagnostics.multicast_chunks, 1u);
  EXPECT_EQ(diagnostics.maximum_fanout, 3u);
  ASSERT_EQ(diagnostics.transfers.size(), 4u);
  EXPECT_EQ(diagnostics.transfers[0].predecessor, std::nullopt);
  EXPECT_EQ(diagnostics.transfers[1].predecessor, std::nullopt);
  EXPECT_EQ(diagnostics.transfers[2].predecessor, 0u);
  EXPECT_EQ(diagnostics.transfers[3].predecessor, 1u);
  EXPECT_EQ(diagnostics.transfers[0].destinations, three);
  // Tile 1 received 10 words in transfer 0 and sent 5 in transfer 2, its last.
  EXPECT_EQ(diagnostics.tiles[1], (TilePressure{.send_roles = 1,
                                                .receive_roles = 1,
                                                .send_words = 5,
                                                .receive_words = 10,
                                                .last_transfer = 2}));
  // Tile 0 sent 10 words in transfer 0 and received 3 in transfer 3, its last.
  EXPECT_EQ(diagnostics.tiles[0], (TilePressure{.send_roles = 1,
                                                .receive_roles = 1,
                                                .send_words = 10,
                                                .receive_words = 3,
                                                .last_transfer = 3}));
}

// With no transfers the lower bound is 0, so the excess equals the whole horizon of 50.
TEST(PhaseDiagnostics, AnEmptyPhaseLogsZerosAndEmptyLists) {
  PhaseDiagnostics diagnostics = PhaseDiagnostics::create(3);
  const Event event = emitted(diagnostics, 50, std::vector<TileAvailability>(3),
                              tavix_exchange::PhaseProgramBuilder(3));
  EXPECT_EQ(event.level, tavix_platform::log::Level::Info);
  EXPECT_EQ(event.target, "tavix_codegen::exchange");
  std::vector<std::string> names;
  for (const auto& entry : event.fields)
    names.push_back(entry.name);
  // The fields are compared in order, so reordering them in the event breaks this test.
  EXPECT_EQ(names,
            (std::vector<std::string>{"phase", "provenance", "scheduled_chunks", "multicast_chunks",
                                      "maximum_fanout", "maximum_endpoint_roles", "source_words",
                                      "destination_words", "role_word_lower_bound_cycles",
                                      "scheduled_horizon_cycles", "scheduler_excess_cycles",
                                      "maximum_scheduled_wait_cycles", "mean_final_padding_cycles",
                                      "maximum_final_padding_cycles", "critical_chain_length",
                                      "critical_chain_tail", "busiest_tiles"}));
  EXPECT_EQ(field(event, "phase"), "4");
  EXPECT_EQ(field(event, "provenance"), tavix_platform::render(provenance()));
  EXPECT_EQ(field(event, "scheduled_chunks"), "0");
  EXPECT_EQ(field(event, "role_word_lower_bound_cycles"), "0");
  EXPECT_EQ(field(event, "scheduled_horizon_cycles"), "50");
  EXPECT_EQ(field(event, "scheduler_excess_cycles"), "50");
  EXPECT_EQ(field(event, "maximum_scheduled_wait_cycles"), "0");
  EXPECT_EQ(field(event, "mean_final_padding_cycles"), "0");
  EXPECT_EQ(field(event, "maximum_final_padding_cycles"), "0");
  EXPECT_EQ(field(event, "critical_chain_length"), "0");
  EXPECT_EQ(field(event, "critical_chain_tail"), "[]");
  EXPECT_EQ(field(event, "busiest_tiles"), "[]");
}

// Eleven tiles: tile 10 takes no part, and tiles 8 and 9 tie with the rest on words and
// availability but fall past the eighth place by tile index.
TEST(PhaseDiagnostics, ShowsTheEightBusiestTilesByWordsThenLaterAvailabilityThenTile) {
  // Five pairs of ten words each: ten tiles tie on words. Tile 3 is free last, tile 6 next.
  PhaseDiagnostics diagnostics = PhaseDiagnostics::create(11);
  // Set directly rather than recorded, so the event reports this value as given.
  diagnostics.maximum_endpoint_roles = 1;
  // Sources 0, 2, 4, 6 and 8 each send ten words to the next tile, start 0, end 10, blocked by
  // themselves.
  for (std::uint16_t source = 0; source < 10; source += 2)
    diagnostics.record(source, 0, std::vector<TransferDestination>{{std::uint16_t(source + 1), 0}},
                       10, 0, 10, source);
  // Only tiles 3 and 6 get later availability; all others stay at zero, so their order falls back
  // to tile index.
  std::vector<TileAvailability> availability(11);
  availability[3].receive = 50;
  availability[6].send = 40;
  const Event event =
      emitted(diagnostics, 60, availability, tavix_exchange::PhaseProgramBuilder(11));
  // A fresh builder: every tile's encoded end is 0, so every padding is the horizon.
  EXPECT_EQ(field(event, "busiest_tiles"),
            "[(3, 0, 1, 0, 10, 0, 50, 0, 60), (6, 1, 0, 10, 0, 40, 0, 0, 60), "
            "(0, 1, 0, 10, 0, 0, 0, 0, 60), (1, 0, 1, 0, 10, 0, 0, 0, 60), "
            "(2, 1, 0, 10, 0, 0, 0, 0, 60), (4, 1, 0, 10, 0, 0, 0, 0, 60), "
            "(5, 0, 1, 0, 10, 0, 0, 0, 60), (7, 0, 1, 0, 10, 0, 0, 0, 60)]");
  EXPECT_EQ(field(event, "maximum_endpoint_roles"), "1");
  // Each tile carries one role of ten words, giving a lower bound of 10, and an excess of 60 - 10
  // = 50.
  EXPECT_EQ(field(event, "role_word_lower_bound_cycles"), "10");
  EXPECT_EQ(field(event, "scheduler_excess_cycles"), "50");
  // Tile 3 waited 50 - 10 cycles beyond its own receive work.
  EXPECT_EQ(field(event, "maximum_scheduled_wait_cycles"), "40");
  // No tile of the fresh builder has cycles: no padding at all.
  EXPECT_EQ(field(event, "mean_final_padding_cycles"), "0");
  // Both padding figures are 0 although each busiest tuple ends in 60, since only tiles with
  // cycles enter the padding statistics.
  EXPECT_EQ(field(event, "maximum_final_padding_cycles"), "0");
}

// Each record is blocked by tile 0, so every transfer's predecessor is the one before it and the
// chain walks back through all twenty.
TEST(PhaseDiagnostics, FollowsTheCriticalChainBackFromTheLastEnd) {
  // Twenty transfers from tile 0 to tile 1, each blocked by the previous one's send.
  PhaseDiagnostics diagnostics = PhaseDiagnostics::create(4);
  // 0x80 renders as 128 and the source address 0x100 as 256 in the tail tuples.
  const std::vector<TransferDestination> to_tile_1 = {{1, 0x80}};
  for (std::uint32_t index = 0; index < 20; ++index)
    diagnostics.record(0, 0x100, to_tile_1, 10, 10 * index, 10 * index + 10, 0);
  const std::vector<TileAvailability> availability(4);
  const Event chained =
      emitted(diagnostics, 200, availability, tavix_exchange::PhaseProgramBuilder(4));
  EXPECT_EQ(field(chained, "critical_chain_length"), "20");
  // The expected tail holds only the last twelve links, transfers 8 to 19, each as (index, source,
  // address, destinations, words, start, end, blocking tile).
  std::string tail = "[";
  for (std::uint32_t index = 8; index < 20; ++index)
    tail += (index == 8 ? "" : ", ") + std::string("(") + std::to_string(index) +
            ", 0, 256, [(1, 128)], 10, " + std::to_string(10 * index) + ", " +
            std::to_string(10 * index + 10) + ", 0)";
  tail += "]";
  EXPECT_EQ(field(chained, "critical_chain_tail"), tail);

  // A later record that ends at the same cycle starts the chain, alone.
  diagnostics.record(2, 0x100, std::vector<TransferDestination>{{3, 0x80}}, 10, 190, 200, 2);
  // Transfer 20 ends at 200 like transfer 19 but is recorded later, so it starts the chain; its
  // blocking tile 2 had no earlier transfer, giving length 1.
  const Event later =
      emitted(diagnostics, 200, availability, tavix_exchange::PhaseProgramBuilder(4));
  EXPECT_EQ(field(later, "critical_chain_length"), "1");
  EXPECT_EQ(field(later, "critical_chain_tail"), "[(20, 2, 256, [(3, 128)], 10, 190, 200, 2)]");
}

// Two transfers into tile 1 are replayed through a materialized schedule so the builder has real
// per-tile cycles.
TEST(PhaseDiagnostics, PaddingCountsOnlyTilesWithCycles) {
  // A replayed phase's builder: tile 3 takes no part and has no cycles.
  const ExchangeScheduleProblem problem{
      .phase = 0,
      .transfers = {
          {.source = 0, .source_address = 0x100, .destinations = {{1, 0x100}}, .words = 200},
          {.source = 2, .source_address = 0x100, .destinations = {{1, 0x200}}, .words = 8}}};
  const std::vector<PendingTransfer> pending = pending_from_problem(4, problem).value();
  const tavix_exchange::Topology& topology = testing::card();
  MaterializedSchedule schedule = MaterializedSchedule::create(4, 2);
  std::vector<TilePredecessor> last_transfer(4);
  const std::vector<std::uint32_t> bases(4, 0);
  // Tile 1 is the only tile given a count, 2, matching its two incoming transfers.
  const std::vector<std::uint64_t> counts = {0, 2, 0, 0};
  PhaseDiagnostics diagnostics = PhaseDiagnostics::create(4);
  for (std::uint64_t index = 0; index < 2; ++index) {
    // Appending in index order with the shared `last_transfer` gives each timing the blocking tile
    // that is then recorded.
    ASSERT_TRUE(schedule.append(topology, pending, bases, counts, index, 0, last_transfer));
    const MaterializedTiming& timing = schedule.timings[index].value();
    diagnostics.record(pending[index].source, pending[index].source_address,
                       pending[index].destinations, pending[index].words, timing.start, timing.end,
                       timing.blocking_tile);
  }
  // The horizon is read only after `finish_horizon`, and the cycles are taken from the builder it
  // belongs to.
  schedule.finish_horizon();
  std::vector<std::uint32_t> cycles;
  for (std::uint16_t tile = 0; tile < 3; ++tile)
    cycles.push_back(schedule.builder.tile_event_cycles(tile).value());
  // Tile 3 has no cycles and is not active, so the padding is averaged over three tiles, not four.
  ASSERT_EQ(schedule.builder.tile_event_cycles(3).value(), 0u);
  ASSERT_EQ(schedule.builder.active_tile_count(), 3u);
  const std::uint32_t horizon = schedule.horizon;
  // Total padding is the sum of horizon minus cycles over tiles 0 to 2; the mean is that total
  // divided by 3 in integer arithmetic.
  const std::uint64_t total = 3ull * horizon - cycles[0] - cycles[1] - cycles[2];

  const Event event = emitted(diagnostics, horizon, schedule.tile_availability, schedule.builder);
  EXPECT_EQ(field(event, "mean_final_padding_cycles"), std::to_string(total / 3));
  EXPECT_EQ(field(event, "maximum_final_padding_cycles"),
            std::to_string(horizon - std::ranges::min(cycles)));
  EXPECT_EQ(field(event, "scheduled_chunks"), "2");
  // Tile 1 receives both transfers, 200 + 8 words, which sets the lower bound of 208.
  EXPECT_EQ(field(event, "role_word_lower_bound_cycles"), "208");
}

TEST(PhaseDiagnostics, NothingIsBuiltWithoutASubscriber) {
  // Without a subscriber the summary is skipped, even on inputs it would refuse.
  PhaseDiagnostics diagnostics = PhaseDiagnostics::create(3);
  // An empty availability list for three tiles would be refused if the summary were built; passing
  // without a throw shows it was skipped.
  diagnostics.emit(0, provenance(), 0, {}, tavix_exchange::PhaseProgramBuilder(3));
}

ExchangeScheduleRun row_fixture() {
  // Tile 1 receives into the 16 KiB element at 0x40000 and sends from the one at 0x48000.
  const ExchangeScheduleProblem problem{
      .phase = 2,
      .transfers = {
          {.source = 0, .source_address = 0x10000, .destinations = {{1, 0x40000}}, .words = 16},
          {.source = 1, .source_address = 0x48000, .destinations = {{2, 0x10000}}, .words = 8}}};
  // Three tiles; `value()` unwraps the run, so a scheduling error fails the fixture.
  return schedule_exchange_problem(3, problem).value();
}

TEST(ExchangeRowDiagnosis, MarksActivitiesThatShareAnElementWithTheRow) {
  const ExchangeScheduleRun run = row_fixture();
  // 0x40400 lies inside tile 1's receive element, 0x40000 to 0x44000, but outside its send element
  // at 0x48000.
  const auto diagnosis = diagnose_exchange_tile(run.phase, 1, 0x40400);
  ASSERT_TRUE(diagnosis.has_value()) << tavix_platform::render(diagnosis.error());
  EXPECT_EQ(diagnosis->phase, run.phase.id);
  EXPECT_EQ(diagnosis->row_address, 0x40400u);
  // The row spans as many words as tile 1's program, and the diagnosis's elements are computed
  // from that span.
  const auto row_words = static_cast<std::uint32_t>(run.phase.programs[1].size());
  EXPECT_EQ(diagnosis->row_elements, effective_memory_elements(0x40400, row_words));
  EXPECT_EQ(diagnosis->program.row_words, row_words);
  EXPECT_EQ(diagnosis->program.instructions.front().address, 0x40400u);
  ASSERT_EQ(diagnosis->activities.size(), run.phase.activities[1].size());
  for (const ExchangeActivityDiagnostic& activity : diagnosis->activities) {
    SCOPED_TRACE(tavix_platform::render(activity.activity));
    EXPECT_EQ(activity.memory_elements,
              effective_memory_elements(activity.activity.address, activity.activity.words));
    // Only the receive lies in the row's element.
    EXPECT_EQ(activity.conflicts_with_row, activity.activity.kind == ExchangeActivityKind::Receive);
  }

  // 0x60000 lies in neither element, so no activity conflicts.
  const auto elsewhere = diagnose_exchange_tile(run.phase, 1, 0x60000);
  ASSERT_TRUE(elsewhere.has_value());
  for (const ExchangeActivityDiagnostic& activity : elsewhere->activities)
    EXPECT_FALSE(activity.conflicts_with_row);
}

TEST(ExchangeRowDiagnosis, RefusesAMissingTileAndARowThatCannotBeAddressed) {
  const ExchangeScheduleRun run = row_fixture();
  // Tile 3 is past the last tile of a three-tile phase.
  const auto outside = diagnose_exchange_tile(run.phase, 3, 0);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(),
            ExchangeLoweringError(exchange_lowering_error::DiagnosticTile{.tile = 3}));

  // Dropping the last activity list leaves tile 2 without one, which is refused with the same tile
  // error as an out-of-range tile.
  PhysicalExchangePhase without_activities = run.phase;
  without_activities.activities.pop_back();
  const auto missing = diagnose_exchange_tile(without_activities, 2, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            ExchangeLoweringError(exchange_lowering_error::DiagnosticTile{.tile = 2}));

  // The row's later words would lie past the top of the address space.
  const auto past_the_top = diagnose_exchange_tile(run.phase, 1, 0xFFFFFFFC);
  ASSERT_FALSE(past_the_top.has_value());
  EXPECT_TRUE(std::holds_alternative<exchange_lowering_error::Exchange>(past_the_top.error()));
}

} // namespace
} // namespace tavix_codegen::exchange
