// Materialized schedules: the blocking-tile rule, previews against commits, the plan choice,
// the memory-element rule between sends and receives, copies and checkpoints, the greedy and
// the order schedules with their checks, and random phases checked for the properties every
// schedule must have.
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "../search/order_search_support.hpp"
#include "../support.hpp"
#include "exchange/scheduling/transfer_placement.hpp"
#include "oracles/transfer_placement.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/memory_element.hpp"
#include "tavix_exchange/patch.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange {
namespace {

using testing::card;
using testing::shown;
using testing::transfer;

// A phase with the receive configuration the stage would give it, except that every incoming
// base is 0, so transfers take the multicast plan unless a test sets a base.
struct ZeroBasePhase {
  // Tiles are numbered 0 to tile_count - 1. This value also sizes the two per-tile vectors.
  std::uint16_t tile_count = 0;
  std::vector<PendingTransfer> pending;
  // The incoming base of each tile. `zero_base_phase` sets every entry to 0, and a test can
  // overwrite one entry.
  std::vector<std::uint32_t> incoming_bases;
  // For each tile, the number of destination entries in the phase that name it.
  std::vector<std::uint64_t> receive_counts;
};

// The per-tile vectors are sized from `tile_count` before any transfer is counted.
ZeroBasePhase zero_base_phase(std::uint16_t tile_count, std::vector<PendingTransfer> pending) {
  ZeroBasePhase phase{tile_count, std::move(pending), std::vector<std::uint32_t>(tile_count, 0),
                      std::vector<std::uint64_t>(tile_count, 0)};
  // A transfer with two destinations adds one receive to each of its destination tiles.
  for (const PendingTransfer& pending_transfer : phase.pending) {
    for (const TransferDestination& destination : pending_transfer.destinations) {
      // Some tests name tiles outside the phase on purpose.
      if (destination.tile < tile_count)
        phase.receive_counts[destination.tile] += 1;
    }
  }
  return phase;
}

// Passes the phase's receive configuration and the test card to `MaterializedSchedule::append`.
// Tests call this wrapper instead of repeating the four arguments. `last_transfer` is updated in
// place.
[[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError>
append(MaterializedSchedule& schedule, const ZeroBasePhase& phase, std::uint64_t index,
       std::uint32_t dependency_ready, std::vector<TilePredecessor>& last_transfer) {
  return schedule.append(card(), phase.pending, phase.incoming_bases, phase.receive_counts, index,
                         dependency_ready, last_transfer);
}

// With every input at 100, the latest-free tiles tie, and the lowest tile (1) is blamed with
// predecessor 7. A dependency of 101 beats every tile, so the source (tile 2) is blamed with
// predecessor 5. In "one destination free last", tile 3 frees at 120, later than the dependency at
// 110, so tile 3 is blamed with predecessor 6.
TEST(MaterializedSchedule, BlamesTheLatestTileTheLowestOnTiesAndTheSourceForAHazardWait) {
  struct Row {
    const char* name;
    std::uint32_t source_free;
    std::uint32_t tile_3_free;
    std::uint32_t tile_1_free;
    std::uint32_t dependency_ready;
    std::uint16_t blocking_tile;
    std::uint64_t predecessor;
  };
  // Tile 2 sends to tiles 3 and 1. Earlier transfers: 5 sent from tile 2, 6 into tile 3 and 7
  // into tile 1.
  const std::vector<Row> rows = {
      {"all free at 100", 100, 100, 100, 0, 1, 7},
      {"a dependency equal to the latest keeps the tile", 100, 100, 100, 100, 1, 7},
      {"a later dependency blames the source", 100, 100, 100, 101, 2, 5},
      {"one destination free last", 100, 120, 100, 110, 3, 6},
      {"the source free last", 130, 120, 100, 0, 2, 5},
  };
  // One 8-word transfer from tile 2 to tiles 3 and 1. Every row places this same transfer.
  const ZeroBasePhase phase =
      zero_base_phase(4, {transfer(2, 0x100, {{3, 0x20000}, {1, 0x20000}}, 8)});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh schedule per row with 4 tiles and room for one transfer, so rows do not share
    // availability.
    MaterializedSchedule schedule = MaterializedSchedule::create(4, 1);
    // Only the three sides this transfer uses are given free cycles. The other sides keep the
    // values `create` gave them.
    schedule.tile_availability[2].send = row.source_free;
    schedule.tile_availability[3].receive = row.tile_3_free;
    schedule.tile_availability[1].receive = row.tile_1_free;
    // Sets the earlier transfer on each side, which is what `predecessor` should name when that
    // side is blamed.
    std::vector<TilePredecessor> last_transfer(4);
    last_transfer[2].send = 5;
    last_transfer[3].receive = 6;
    last_transfer[1].receive = 7;
    const auto end = append(schedule, phase, 0, row.dependency_ready, last_transfer);
    ASSERT_TRUE(end.has_value()) << shown(end.error());
    const MaterializedTiming& timing = schedule.timings[0].value();
    EXPECT_EQ(timing.blocking_tile, row.blocking_tile);
    EXPECT_EQ(timing.predecessor, row.predecessor);
    EXPECT_EQ(timing.end, *end);
    // GE rather than EQ: placement may push the start past the latest input.
    EXPECT_GE(timing.start,
              std::max({row.source_free, row.tile_3_free, row.tile_1_free, row.dependency_ready}));
    // After the append, transfer 0 is the last transfer on every side it touched.
    EXPECT_EQ(last_transfer[2].send, 0u);
    EXPECT_EQ(last_transfer[3].receive, 0u);
    EXPECT_EQ(last_transfer[1].receive, 0u);
    // The appended index is recorded in the schedule's order.
    EXPECT_EQ(schedule.order, std::vector<std::uint64_t>{0});
  }
}

// The timing `append` recorded for `index` in the schedule's activities.
ScheduledTransferTiming recorded_timing(const MaterializedSchedule& schedule,
                                        const ZeroBasePhase& phase, std::uint64_t index) {
  const PendingTransfer& pending = phase.pending[index];
  // `back()` is this transfer's activity only when `index` was the last transfer appended.
  const ExchangeActivity& send = schedule.activities[pending.source].back();
  ScheduledTransferTiming timing{.start = send.start_cycle,
                                 .end = schedule.timings[index].value().end,
                                 .sender_end = send.end_cycle,
                                 .sender_memory_end = send.memory_end_cycle,
                                 .receiver_starts = {},
                                 .receiver_ends = {},
                                 .receiver_memory_ends = {}};
  // The destinations are visited in the transfer's order, so each receiver vector lines up with
  // `pending.destinations`.
  for (const TransferDestination& destination : pending.destinations) {
    const ExchangeActivity& receive = schedule.activities[destination.tile].back();
    timing.receiver_starts.push_back(receive.start_cycle);
    timing.receiver_ends.push_back(receive.end_cycle);
    timing.receiver_memory_ends.push_back(receive.memory_end_cycle);
  }
  return timing;
}

// Turns the hazard edge set into, for each transfer, the list of transfers it must wait for.
std::vector<std::vector<std::uint64_t>> predecessor_lists(const ZeroBasePhase& phase) {
  std::vector<std::vector<std::uint64_t>> predecessors(phase.pending.size());
  for (const auto& [before, after] : memory_dependencies(phase.pending, phase.tile_count))
    predecessors[after].push_back(before);
  return predecessors;
}

// The phases have 2 to 6 tiles and 1 to 24 transfers. Their addresses lie in one of two ranges and
// are chosen so transfers share memory elements often.
ZeroBasePhase random_timing_phase(tavix_platform::CaseRng& rng) {
  const auto tile_count = rng.range_inclusive<std::uint16_t>(2, 6);
  const auto count = rng.range_inclusive<std::uint64_t>(1, 24);
  // Standard or interleaved memory, in ranges that share elements often.
  const std::uint32_t base = rng.fair_bool() ? 0x10000 : 0x8C000;
  return zero_base_phase(tile_count,
                         testing::random_phase(rng, tile_count, count, base, 0x8000, 64));
}

// Over random phases, a preview must report the same timing a commit then records, and must leave
// the builder, its transfer list and the availability untouched.
TEST(MaterializedSchedule, PreviewGivesTheCommitsTimingAndChangesNothing) {
  tavix_platform::CaseRng rng(0x70726576);
  for (int iteration = 0; iteration < 40; ++iteration) {
    SCOPED_TRACE(iteration);
    const ZeroBasePhase phase = random_timing_phase(rng);
    const auto predecessors = predecessor_lists(phase);
    MaterializedSchedule schedule =
        MaterializedSchedule::create(phase.tile_count, phase.pending.size());
    std::vector<TilePredecessor> last_transfer(phase.tile_count);
    std::vector<std::uint32_t> completion(phase.pending.size(), 0);
    for (std::uint64_t index = 0; index < phase.pending.size(); ++index) {
      // A transfer is ready once all its hazard predecessors are complete. Each transfer's edges
      // come from lower indices, so those completions are already filled in.
      std::uint32_t dependency_ready = 0;
      for (const std::uint64_t before : predecessors[index])
        dependency_ready = std::max(dependency_ready, completion[before]);

      // Snapshots taken before the preview, to show afterwards that the preview changed nothing.
      const auto states_before = schedule.builder.tile_states();
      const auto availability_before = schedule.tile_availability;
      const auto preview = schedule.preview_append(card(), phase.pending, phase.incoming_bases,
                                                   phase.receive_counts, index, dependency_ready);
      ASSERT_TRUE(preview.has_value()) << shown(preview.error());
      EXPECT_EQ(schedule.builder.tile_states(), states_before);
      // The builder's transfer count still equals `index`, so the preview committed no transfer.
      EXPECT_TRUE(schedule.builder.transfers().size() == index);
      EXPECT_EQ(schedule.tile_availability, availability_before);

      // The commit comes after the comparisons against the snapshots, because it is meant to
      // change the state.
      const auto end = append(schedule, phase, index, dependency_ready, last_transfer);
      ASSERT_TRUE(end.has_value()) << shown(end.error());
      completion[index] = *end;
      // The preview's timing must equal the timing read back from the activities the commit
      // recorded.
      ASSERT_EQ(*preview, recorded_timing(schedule, phase, index)) << "transfer " << index;
    }
  }
}

// Every transfer of random phases placed, before it is appended, from the start the schedule
// would request and from an earlier one, by the placement and by the reference search. Phases
// with the stage's receive configuration take point-to-point plans too.
TEST(TransferPlacement, LandsWhereTheReferenceOffsetSearchLands) {
  tavix_platform::CaseRng rng(0x706C6163); // "plac"
  std::uint64_t builder_moves = 0;
  std::uint64_t memory_moves = 0;
  std::uint64_t builder_after_memory = 0;
  for (int iteration = 0; iteration < 60; ++iteration) {
    SCOPED_TRACE(iteration);
    ZeroBasePhase made = random_timing_phase(rng);
    // Even iterations keep the all-zero bases. Odd ones move the phase into `search_phase`'s
    // receive configuration, so point-to-point plans are exercised as well.
    const ZeroBasePhase phase = iteration % 2 == 0 ? std::move(made) : [&] {
      testing::SearchPhase configured =
          testing::search_phase(made.tile_count, std::move(made.pending));
      return ZeroBasePhase{configured.tile_count, std::move(configured.pending),
                           std::move(configured.incoming_bases),
                           std::move(configured.receive_counts)};
    }();
    const auto predecessors = predecessor_lists(phase);
    MaterializedSchedule schedule =
        MaterializedSchedule::create(phase.tile_count, phase.pending.size());
    std::vector<TilePredecessor> last_transfer(phase.tile_count);
    std::vector<std::uint32_t> completion(phase.pending.size(), 0);
    for (std::uint64_t index = 0; index < phase.pending.size(); ++index) {
      const PendingTransfer& pending = phase.pending[index];
      // `requested` is the latest of three things: when the source can send, when each hazard
      // predecessor completes, and when each destination can receive. This is the start the
      // schedule itself would ask for.
      std::uint32_t requested = schedule.tile_availability[pending.source].send;
      for (const std::uint64_t before : predecessors[index])
        requested = std::max(requested, completion[before]);
      for (const TransferDestination& destination : pending.destinations)
        requested = std::max(requested, schedule.tile_availability[destination.tile].receive);
      // Each transfer is placed twice: from the requested start and from a random earlier start
      // between 0 and `requested`.
      for (const std::uint32_t offset :
           {requested, rng.range_inclusive<std::uint32_t>(0, requested)}) {
        const ScheduledTransfer scheduled{.source = pending.source,
                                          .destinations = pending.destinations,
                                          .source_address = pending.source_address,
                                          .words = pending.words,
                                          .schedule_offset = offset};
        const auto expected =
            reference::place_transfer(card(), schedule.memory_accesses, phase.incoming_bases,
                                      phase.receive_counts, scheduled, schedule.builder);
        const auto actual = place_transfer(card(), schedule.memory_accesses, phase.incoming_bases,
                                           phase.receive_counts, scheduled, schedule.builder);
        // The two placements must succeed or fail together. On failure, the rendered errors must
        // match.
        ASSERT_EQ(actual.has_value(), expected.has_value()) << "transfer " << index;
        if (!expected) {
          EXPECT_EQ(shown(actual.error()), shown(expected.error())) << "transfer " << index;
          continue;
        }
        // Both searches must land on the same offset, timing, plan and tiles, whichever start they
        // began from.
        EXPECT_EQ(actual->offset, expected->offset) << "transfer " << index << " from " << offset;
        EXPECT_TRUE(actual->timing == expected->timing) << "transfer " << index;
        EXPECT_TRUE(actual->plan == expected->plan) << "transfer " << index;
        EXPECT_EQ(actual->tiles, expected->tiles) << "transfer " << index;
        // Counts the moves the reference search reports, for the coverage thresholds after the
        // loop.
        builder_moves += expected->builder_moves;
        memory_moves += expected->memory_moves;
        builder_after_memory += expected->builder_moves > 0 && expected->memory_moves > 0 ? 1 : 0;
      }
      // The transfer is committed at the requested start, so later transfers are placed against a
      // grown schedule.
      const auto end = append(schedule, phase, index, requested, last_transfer);
      ASSERT_TRUE(end.has_value()) << shown(end.error());
      completion[index] = *end;
    }
  }
  // Searches the builder moved, the memory rule moved, and both: the passes the placement now
  // skips and the ones it must still run.
  EXPECT_GT(builder_moves, 300u);
  // Thresholds on how often the reference search moved its start, for each cause and for both
  // causes together.
  EXPECT_GT(memory_moves, 150u);
  EXPECT_GT(builder_after_memory, 80u);
}

// A transfer uses the point-to-point plan only when its destination tile receives once in the
// phase and the receive address equals that tile's incoming base. The second and third rows break
// one condition each.
TEST(MaterializedSchedule, TakesThePointToPointPlanOnlyForALoneReceiveAtTheIncomingBase) {
  struct Row {
    const char* name;
    std::uint64_t receive_count;
    std::uint32_t incoming_base;
    bool point_to_point;
  };
  const std::vector<Row> rows = {
      {"lone receive at the base", 1, 0x2000, true},
      {"tile receives twice", 2, 0x2000, false},
      {"base elsewhere", 1, 0x3000, false},
  };
  const tavix_exchange::Topology& topology = card();
  // Builds the point-to-point plan for 8 words from tile 0 to tile 1, with the sender address
  // patched to 0x100.
  auto point = topology.point_to_point(0, 1, 8).value();
  tavix_exchange::MulticastPlan point_plan{
      .sender = point.sender,
      .receivers = {
          tavix_exchange::finalize_point_receiver(point.receiver, topology.physical(0).value())
              .value()}};
  ASSERT_TRUE(tavix_exchange::patch_sender_address(point_plan.sender, 0x100).has_value());
  const std::vector<std::uint16_t> receivers = {1};
  // Builds the multicast plan for the same transfer, with the sender patched to 0x100 and the
  // receiver to 0x2000.
  auto multicast_plan = topology.multicast(0, receivers, 8, 0).value();
  ASSERT_TRUE(tavix_exchange::patch_sender_address(multicast_plan.sender, 0x100).has_value());
  ASSERT_TRUE(
      tavix_exchange::patch_receiver_address(multicast_plan.receivers[0], 0x2000).has_value());
  // The two plans must differ, or the comparison could not tell which plan was taken.
  ASSERT_NE(point_plan, multicast_plan);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the same phase and overrides only tile 1's receive count and base.
    ZeroBasePhase phase = zero_base_phase(3, {transfer(0, 0x100, {{1, 0x2000}}, 8)});
    phase.receive_counts[1] = row.receive_count;
    phase.incoming_bases[1] = row.incoming_base;
    MaterializedSchedule schedule = MaterializedSchedule::create(3, 1);
    std::vector<TilePredecessor> last_transfer(3);
    const auto end = append(schedule, phase, 0, 0, last_transfer);
    ASSERT_TRUE(end.has_value()) << shown(end.error());
    // The phase has one transfer, so the last committed transfer is the one just appended.
    const tavix_exchange::ScheduledPhaseTransfer committed = schedule.builder.transfers().back();
    const tavix_exchange::MulticastPlan& expected =
        row.point_to_point ? point_plan : multicast_plan;
    EXPECT_EQ(committed.sender, expected.sender);
    EXPECT_EQ(committed.receiver_rows, expected.receivers);
  }
}

// Tile 0 receives at 0x10100 from 10 to 500. Tile 1 sends from 0x20000 from 50 to 400. Tile 2
// receives at 0x98000 from 0 to 1000. Each expected value is the start offset 5 plus the
// conflicting end minus the window start. For the source row, 500 - 100 = 400; for the destination
// row, 400 - 100 = 300.
TEST(MemorySafeTransferOffset, DelaysPastSendsAndReceivesThatShareAnElementInTime) {
  std::vector<SharedTileMemorySchedule> memory(3);
  memory[0].writable().receives.push_back(
      {.start = 10, .end = 500, .address = 0x10100, .words = 16});
  memory[1].writable().sends.push_back({.start = 50, .end = 400, .address = 0x20000, .words = 16});
  memory[2].writable().receives.push_back(
      {.start = 0, .end = 1000, .address = 0x98000, .words = 80});

  struct Row {
    const char* name;
    std::uint16_t source;
    std::uint32_t source_address;
    std::uint32_t payload_start;
    std::uint32_t payload_end;
    std::vector<TransferDestination> destinations;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
    std::uint32_t expected;
  };
  const std::vector<Row> rows = {
      {"source element received into, no common byte", 0, 0x10000, 100, 300, {}, {}, 5 + 400},
      {"source in the next element", 0, 0x14000, 100, 300, {}, {}, 5},
      {"source window after the receive", 0, 0x10000, 500, 600, {}, {}, 5},
      {"receive into an element sent from", 2, 0x0, 0, 10, {{1, 0x20010}}, {{100, 200}}, 5 + 300},
      {"receive into another element", 2, 0x0, 0, 10, {{1, 0x24000}}, {{100, 200}}, 5},
      {"receive after the send", 2, 0x0, 0, 10, {{1, 0x20010}}, {{400, 500}}, 5},
      {"the larger of both delays", 0, 0x10000, 100, 300, {{1, 0x20010}}, {{0, 200}}, 5 + 400},
      {"interleaved neighbour element", 2, 0x90000, 0, 100, {}, {}, 5},
      {"interleaved same element", 2, 0x9C000, 0, 100, {}, {}, 5 + 1000},
  };
  // Each row checks a 16-word span from start offset 5 against the activities above.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto offset =
        memory_safe_transfer_offset(memory, row.source, row.destinations, row.source_address, 16,
                                    row.payload_start, row.payload_end, row.intervals, 5);
    ASSERT_TRUE(offset.has_value()) << shown(offset.error());
    EXPECT_EQ(*offset, row.expected);
  }
  // 0xFFFFFF00 plus the 400-cycle delay exceeds the u32 range, so an Overflow error is expected
  // instead of a wrapped offset.
  EXPECT_EQ(memory_safe_transfer_offset(memory, 0, {}, 0x10000, 16, 100, 300, {}, 0xFFFFFF00),
            std::unexpected<ExchangeLoweringError>(exchange_lowering_error::Overflow{}));
}

// Per the rows above, 0x10000 shares an element with the receive at 0x10100 and 0x14000 lies in
// the next element. The two addresses therefore split the expected outcome.
TEST(MaterializedSchedule, ASendWaitsForAReceiveIntoItsElementWithoutCommonBytes) {
  // Transfer 0 writes tile 1 at 0x10100. Transfer 1 keeps tile 1's sending side busy, so that
  // transfer 2, reading tile 1 next to what transfer 0 wrote, would start while that receive
  // still occupies the memory. No hazard edge joins them.
  for (const std::uint32_t send_address : {0x10000u, 0x14000u}) {
    SCOPED_TRACE(send_address);
    const ZeroBasePhase phase = zero_base_phase(3, {transfer(2, 0x30000, {{1, 0x10100}}, 64),
                                                    transfer(1, 0x30000, {{2, 0x50000}}, 16),
                                                    transfer(1, send_address, {{0, 0x30000}}, 16)});
    // No hazard edge links the transfers, so only the memory-element rule can delay transfer 2.
    ASSERT_TRUE(memory_dependencies(phase.pending, 3).empty());
    const std::vector<std::uint64_t> order = {0, 1, 2};
    const auto schedule = materialize_schedule_order(card(), phase.pending, phase.incoming_bases,
                                                     phase.receive_counts, 3, order);
    ASSERT_TRUE(schedule.has_value()) << shown(schedule.error());
    // Tile 1's activities in order: the receive of transfer 0, the send of transfer 1, then the
    // send of transfer 2.
    const std::vector<ExchangeActivity>& tile = schedule->activities[1];
    ASSERT_EQ(tile.size(), 3u);
    const ExchangeActivity& receive = tile[0];
    const ExchangeActivity& busy = tile[1];
    const ExchangeActivity& send = tile[2];
    ASSERT_EQ(receive.kind, ExchangeActivityKind::Receive);
    ASSERT_EQ(send.transfer, 2u);
    // Transfer 1's send ends while the receive still occupies memory, so only the element rule can
    // hold transfer 2 back.
    ASSERT_LT(busy.end_cycle, receive.memory_end_cycle);
    if (send_address == 0x10000) {
      EXPECT_GE(send.start_cycle, receive.memory_end_cycle);
    } else {
      // In the next element the send starts inside the receive's memory window.
      EXPECT_LT(send.start_cycle, receive.memory_end_cycle);
      EXPECT_GT(send.memory_end_cycle, receive.start_cycle);
    }
  }
}

// Copying a schedule must leave the original unchanged when the copy grows. A checkpoint keeps
// what timing depends on and drops the record of earlier transfers.
TEST(MaterializedSchedule, CopiesAndCheckpointsExtendIndependently) {
  const ZeroBasePhase phase =
      zero_base_phase(4, {transfer(0, 0x10000, {{1, 0x20000}}, 32),
                          transfer(1, 0x30000, {{2, 0x20000}, {3, 0x20000}}, 16),
                          transfer(2, 0x40000, {{1, 0x20400}}, 8)});
  MaterializedSchedule schedule = MaterializedSchedule::create(4, 3);
  std::vector<TilePredecessor> last_transfer(4);
  ASSERT_TRUE(append(schedule, phase, 0, 0, last_transfer).has_value());
  ASSERT_TRUE(append(schedule, phase, 1, 0, last_transfer).has_value());
  // A snapshot of the state after transfers 0 and 1, compared against later.
  const MaterializedSchedule before = schedule;

  // Transfer 2 is appended to the copy only; it reads tile 2 and writes tile 1.
  MaterializedSchedule copy = schedule;
  std::vector<TilePredecessor> copy_last = last_transfer;
  ASSERT_TRUE(append(copy, phase, 2, 0, copy_last).has_value());
  // The original's tile 1 memory record stays as it was, while the copy's record gained transfer
  // 2's receive.
  EXPECT_EQ(*schedule.memory_accesses[1], *before.memory_accesses[1]);
  EXPECT_NE(*copy.memory_accesses[1], *schedule.memory_accesses[1]);
  // Tile 0 is untouched by transfer 2, so the copy and the original still share its memory record.
  EXPECT_TRUE(copy.memory_accesses[0].shares_with(schedule.memory_accesses[0]));
  EXPECT_EQ(schedule.builder.tile_states(), before.builder.tile_states());
  EXPECT_EQ(schedule.order, before.order);

  // The checkpoint keeps the horizon, the availability and shared memory records. It holds no
  // activities, sends, order, timings or builder transfers.
  MaterializedSchedule checkpoint = schedule.exact_search_checkpoint();
  EXPECT_EQ(checkpoint.horizon, schedule.builder.event_cycles());
  EXPECT_GT(checkpoint.horizon, 0u);
  EXPECT_EQ(checkpoint.tile_availability, schedule.tile_availability);
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    EXPECT_TRUE(checkpoint.memory_accesses[tile].shares_with(schedule.memory_accesses[tile]));
    EXPECT_TRUE(checkpoint.activities[tile].empty());
    EXPECT_TRUE(checkpoint.scheduled_sends[tile].empty());
  }
  EXPECT_TRUE(checkpoint.order.empty());
  EXPECT_EQ(checkpoint.timings, std::vector<std::optional<MaterializedTiming>>(3));
  EXPECT_TRUE(checkpoint.builder.transfers().empty());
  // A checkpoint times the next transfer as the full schedule does.
  std::vector<TilePredecessor> checkpoint_last = last_transfer;
  // Transfer 2 appended to the checkpoint must get the same timing, and the same activity on tile
  // 1, as in the full copy.
  ASSERT_TRUE(append(checkpoint, phase, 2, 0, checkpoint_last).has_value());
  EXPECT_EQ(checkpoint.timings[2], copy.timings[2]);
  EXPECT_EQ(checkpoint.activities[1], std::vector<ExchangeActivity>{copy.activities[1].back()});
}

// The three transfers fail for different reasons: transfer 0 has 0 words, transfer 1 names tile 5
// of 4 tiles, and transfer 2 sends from tile 0 to tile 0.
TEST(MaterializedSchedule, ReportsBadTransfersAsStageErrors) {
  const ZeroBasePhase phase =
      zero_base_phase(4, {transfer(0, 0x100, {{1, 0x100}}, 0), transfer(0, 0x100, {{5, 0x100}}, 4),
                          transfer(0, 0x100, {{0, 0x200}}, 4)});
  struct Row {
    std::uint64_t index;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {0, "UnalignedPayload"},
      {1, "Exchange(Tile(5))"},
      {2, "Exchange(ReceiverSet)"},
  };
  for (const Row& row : rows) {
    // A fresh schedule per row, so each error comes from its transfer alone.
    MaterializedSchedule schedule = MaterializedSchedule::create(4, 3);
    std::vector<TilePredecessor> last_transfer(4);
    const auto end = append(schedule, phase, row.index, 0, last_transfer);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(shown(end.error()), row.expected);
  }
}

// Length mismatches report Overflow. A repeated index, an index outside the phase or a reversed
// edge reports the invariant. Only valid orders reach transfer 2's empty payload, which shows the
// order is checked before any transfer is appended.
TEST(MaterializeScheduleOrder, RefusesAnOrderThatIsNotAHazardKeepingPermutationBeforeScheduling) {
  // Transfer 1 overwrites what transfer 0 reads; transfer 2 has no words, so an order that got
  // as far as appending it would fail with `UnalignedPayload`.
  const ZeroBasePhase phase =
      zero_base_phase(4, {transfer(0, 0x100, {{1, 0x100}}, 4), transfer(2, 0x100, {{0, 0x100}}, 4),
                          transfer(3, 0x800, {{2, 0x800}}, 0)});
  ASSERT_EQ(memory_dependencies(phase.pending, 4), (HazardEdges{{0, 1}}));
  const std::string refused =
      "Invariant(\"schedule order is not a permutation that keeps every hazard edge\")";
  struct Row {
    const char* name;
    std::vector<std::uint64_t> order;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"too short", {0, 1}, "Overflow"},
      {"too short and repeated", {0, 0}, "Overflow"},
      {"too long", {0, 1, 2, 2}, "Overflow"},
      {"repeated index", {0, 0, 1}, refused},
      {"index outside", {0, 1, 3}, refused},
      {"hazard edge reversed", {1, 0, 2}, refused},
      {"hazard-keeping permutation", {0, 1, 2}, "UnalignedPayload"},
      {"another hazard-keeping permutation", {2, 0, 1}, "UnalignedPayload"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto schedule = materialize_schedule_order(card(), phase.pending, phase.incoming_bases,
                                                     phase.receive_counts, 4, row.order);
    ASSERT_FALSE(schedule.has_value());
    EXPECT_EQ(shown(schedule.error()), row.expected);
  }
}

// Properties every finished schedule of a phase has.
void expect_sound_schedule(const MaterializedSchedule& schedule, const ZeroBasePhase& phase) {
  // Sorting the order and comparing position by position against 0, 1, 2, … shows the order is a
  // permutation of the phase's transfers.
  std::vector<std::uint64_t> sorted = schedule.order;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint64_t index = 0; index < sorted.size(); ++index)
    ASSERT_EQ(sorted[index], index);
  ASSERT_EQ(sorted.size(), phase.pending.size());
  // The horizon must match the builder's event cycles.
  EXPECT_EQ(schedule.horizon, schedule.builder.event_cycles());

  // Each transfer must start no earlier than the end of every transfer it waits for.
  for (const auto& [before, after] : memory_dependencies(phase.pending, phase.tile_count))
    EXPECT_LE(schedule.timings[before]->end, schedule.timings[after]->start)
        << "edge " << before << " -> " << after;

  // On each tile, sends must not overlap other sends and receives must not overlap other receives.
  // The check sorts each role by start and compares neighbours.
  for (std::uint16_t tile = 0; tile < phase.tile_count; ++tile) {
    const std::vector<ExchangeActivity>& activities = schedule.activities[tile];
    for (const ExchangeActivityKind kind :
         {ExchangeActivityKind::Send, ExchangeActivityKind::Receive}) {
      std::vector<ExchangeActivity> role;
      std::ranges::copy_if(activities, std::back_inserter(role),
                           [&](const ExchangeActivity& activity) { return activity.kind == kind; });
      std::ranges::sort(role, {}, &ExchangeActivity::start_cycle);
      for (std::size_t position = 1; position < role.size(); ++position)
        EXPECT_LE(role[position - 1].end_cycle, role[position].start_cycle)
            << "tile " << tile << " overlaps two of one role";
    }
    // Every send is paired with every receive of another transfer on the same tile.
    for (const ExchangeActivity& send : activities) {
      for (const ExchangeActivity& receive : activities) {
        if (send.kind != ExchangeActivityKind::Send ||
            receive.kind != ExchangeActivityKind::Receive || send.transfer == receive.transfer)
          continue;
        // Overlap is measured against the memory end cycles, not the activity end cycles.
        const bool overlap = send.start_cycle < receive.memory_end_cycle &&
                             receive.start_cycle < send.memory_end_cycle;
        // A send and a receive may overlap in time only if they touch different effective memory
        // elements.
        EXPECT_FALSE(overlap && spans_share_effective_memory_element(
                                    send.address, send.words, receive.address, receive.words))
            << "tile " << tile << ": send of " << send.transfer << " meets receive of "
            << receive.transfer;
      }
    }
  }
  // `finish` consumes its builder, so a copy is finished and the schedule stays const.
  tavix_exchange::PhaseProgramBuilder builder = schedule.builder;
  const auto programs = std::move(builder).finish();
  ASSERT_TRUE(programs.has_value()) << tavix_platform::render(programs.error());
  // The finished programs must report the same event cycles as the schedule's horizon.
  EXPECT_EQ(programs->event_cycles, schedule.horizon);
}

// The greedy schedule must be sound, and replaying its order must reproduce it exactly. Index
// order must also give a sound schedule.
TEST(MaterializeGreedySchedule, RandomPhasesGiveSoundSchedulesThatTheirOrderReproduces) {
  tavix_platform::CaseRng rng(0x67726565);
  for (int iteration = 0; iteration < 40; ++iteration) {
    SCOPED_TRACE(iteration);
    const ZeroBasePhase phase = random_timing_phase(rng);
    // Cycles the input order through the values 0 to 4 across iterations.
    const auto input_order = static_cast<ExchangeInputOrder>(iteration % 5);
    const auto greedy =
        materialize_greedy_schedule(card(), phase.pending, phase.incoming_bases,
                                    phase.receive_counts, phase.tile_count, input_order);
    ASSERT_TRUE(greedy.has_value()) << shown(greedy.error());
    expect_sound_schedule(*greedy, phase);

    // Replaying the greedy order must give the same timings, activities and horizon, so the order
    // alone determines the schedule.
    const auto replayed =
        materialize_schedule_order(card(), phase.pending, phase.incoming_bases,
                                   phase.receive_counts, phase.tile_count, greedy->order);
    ASSERT_TRUE(replayed.has_value()) << shown(replayed.error());
    EXPECT_EQ(replayed->timings, greedy->timings);
    EXPECT_EQ(replayed->activities, greedy->activities);
    EXPECT_EQ(replayed->horizon, greedy->horizon);

    // Index order keeps every edge too, since every edge runs from a lower index.
    std::vector<std::uint64_t> index_order(phase.pending.size());
    // Fills `index_order` with 0, 1, 2, … up to the transfer count minus one.
    std::iota(index_order.begin(), index_order.end(), std::uint64_t{0});
    const auto in_index_order =
        materialize_schedule_order(card(), phase.pending, phase.incoming_bases,
                                   phase.receive_counts, phase.tile_count, index_order);
    ASSERT_TRUE(in_index_order.has_value()) << shown(in_index_order.error());
    expect_sound_schedule(*in_index_order, phase);
  }
}

} // namespace
} // namespace tavix_codegen::exchange
