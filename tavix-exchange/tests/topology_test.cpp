// The k720 numbering, route timing and the point-to-point and multicast plans.
#include "tavix_exchange/topology.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_exchange {
namespace {

using tavix_platform::render;
using testing::outcome;
using testing::schedule_text;

// Builds a topology from a physical list for tests that need a particular route; EXPECT_TRUE
// because fatal assertions need a void function.
Topology topology_of(std::vector<std::uint16_t> physical) {
  auto topology = Topology::create(std::move(physical));
  EXPECT_TRUE(topology.has_value());
  return *topology;
}

TEST(Topology, K720NumbersAPermutationInSerpentineBlocks) {
  const Topology card = Topology::k720();
  ASSERT_EQ(card.tile_count(), 1472u);
  const std::set<std::uint16_t> numbers(card.logical_to_physical.begin(),
                                        card.logical_to_physical.end());
  EXPECT_EQ(numbers.size(), 1472u);
  // 1472 distinct values with 1471 the largest means every physical number 0 to 1471 appears
  // exactly once.
  EXPECT_EQ(*numbers.rbegin(), 1471);

  const std::vector<std::pair<std::uint16_t, std::uint16_t>> worked = {
      {0, 0},     {1, 2},     {2, 64},    {3, 66}, {44, 1408}, {45, 1410}, {46, 1409},
      {47, 1411}, {48, 1345}, {49, 1347}, {92, 4}, {1470, 61}, {1471, 63},
  };
  for (const auto& [logical, physical] : worked) {
    // The free function and the Topology lookup must agree on each pair.
    EXPECT_EQ(k720_logical_to_physical(logical), physical) << "logical " << logical;
    EXPECT_EQ(card.physical(logical), physical) << "logical " << logical;
  }
  // A logical index one past the last tile fails with that index in the error.
  EXPECT_EQ(outcome(card.physical(1472)), "Tile(1472)");
}

TEST(Topology, CreateRefusesOnlyEmptyAndRepeatedLists) {
  // Values need not be sorted, contiguous or below the card's size; 65535, the largest uint16_t,
  // is kept as given.
  const auto wide = Topology::create({5000, 3, 65535});
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->tile_count(), 3u);
  EXPECT_EQ(wide->physical(2), 65535);
  EXPECT_EQ(outcome(wide->physical(3)), "Tile(3)");
  // A repeated or empty list is refused with the same ReceiverSet error that multicast uses for
  // bad receiver lists.
  EXPECT_EQ(outcome(Topology::create({3, 3})), "ReceiverSet");
  EXPECT_EQ(outcome(Topology::create({1, 2, 1})), "ReceiverSet");
  EXPECT_EQ(outcome(Topology::create({})), "ReceiverSet");
}

TEST(Topology, RouteTimingStaysInTheCardsRanges) {
  EXPECT_EQ(route_displacement(0, 2), 2);
  EXPECT_EQ(direction(0, 2), 1u);
  EXPECT_EQ(time_to_mux(0, 2), -28);
  EXPECT_EQ(time_to_mux(0, 64), -31);
  EXPECT_EQ(route_displacement(1440, 0), -47);
  EXPECT_EQ(direction(1440, 0), 2u);
  EXPECT_EQ(time_to_mux(1440, 0), 112);
  EXPECT_EQ(time_to_mux(1, 1412), -78);

  const Topology card = Topology::k720();
  // The extremes start at 0; the expected ranges cross zero, so that start value does not mask a
  // bound.
  std::int32_t lowest_mux = 0, highest_mux = 0, lowest_route = 0, highest_route = 0;
  for (const std::uint16_t source : card.logical_to_physical) {
    for (const std::uint16_t destination : card.logical_to_physical) {
      // Every ordered pair of distinct tiles is checked, 1472 × 1471 = 2,165,312 pairs.
      if (source == destination)
        continue;
      const std::int32_t route = route_displacement(source, destination);
      ASSERT_NE(route, 0) << source << " -> " << destination;
      // Direction 1 goes with a positive displacement and direction 2 with zero or negative; zero
      // never occurs for distinct tiles.
      ASSERT_EQ(direction(source, destination), route <= 0 ? 2u : 1u);
      const std::int32_t mux = time_to_mux(source, destination);
      lowest_mux = std::min(lowest_mux, mux);
      highest_mux = std::max(highest_mux, mux);
      lowest_route = std::min(lowest_route, route);
      highest_route = std::max(highest_route, route);
    }
  }
  EXPECT_EQ(std::make_pair(lowest_route, highest_route), std::make_pair(-47, 47));
  // The worked values, 112 from physical 1440 to 0 and −78 from 1 to 1412, are the card-wide
  // maximum and minimum.
  EXPECT_EQ(std::make_pair(lowest_mux, highest_mux), std::make_pair(-78, 112));
}

TEST(Topology, ValidateCountAcceptsOneTo4148Words) {
  EXPECT_TRUE(validate_count(1).has_value());
  EXPECT_TRUE(validate_count(4148).has_value());
  // Both bounds are inclusive and the refused count appears in the error.
  EXPECT_EQ(outcome(validate_count(0)), "Count(0)");
  EXPECT_EQ(outcome(validate_count(4149)), "Count(4149)");
}

// One expected sender row and receiver template per word count.
struct PointCase {
  std::uint32_t count;
  PlanRow sender;
  PlanRow receiver;
};

// k720 logical 0 (physical 0) to logical 1 (physical 2): mux -28, sender delay 139, direction 1.
TEST(PointToPoint, RowsOnK720AtEveryTailLayoutAndSendSplit) {
  // The counts sit on either side of each layout change: 51 and 52 swap the neutral control and
  // the pointer, 52 and 53 differ in that slot's word, 64 and 65 add a second word after the first
  // SEND, and 4148 is the largest count validate_count accepts. Receiver rows start with the patch
  // index that finalize_point_receiver consumes.
  const std::vector<PointCase> cases = {
      {1,
       {0x41800003, 0x40A0008B, 0x78000001, 0x43A00000, 0, 0, 0, 0, 0},
       {1, 0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000, 0, 0}},
      // Up to 51 words the neutral control comes before the pointer.
      {51,
       {0x41800003, 0x40A0008B, 0x7E400001, 0x43A00000, 0, 0, 0, 0, 0},
       {1, 0x41800003, 0x641C0000, 0x640C8640, 0x60000000, 0x40A00037, 0x43A00000, 0, 0}},
      {52,
       {0x41800003, 0x40A0008B, 0x7E600001, 0x43A00000, 0, 0, 0, 0, 0},
       {1, 0x41800003, 0x641C0000, 0x61900000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0}},
      {53,
       {0x41800003, 0x40A0008B, 0x7E800001, 0x43A00000, 0, 0, 0, 0, 0},
       {1, 0x41800003, 0x641C0000, 0x61980000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0}},
      {64,
       {0x41800003, 0x40A0008B, 0x7FE00001, 0x43A00000, 0, 0, 0, 0, 0},
       {1, 0x41800003, 0x641C0000, 0x61980000, 0x6402C640, 0x40A00038, 0x43A00000, 0, 0}},
      {65,
       {0x41800003, 0x40A0008B, 0x7FE00001, 0x70000001, 0x43A00000, 0, 0, 0, 0},
       {1, 0x41800003, 0x641C0000, 0x61980000, 0x64030640, 0x40A00038, 0x43A00000, 0, 0}},
      {4148,
       {0x41800003, 0x40A0008B, 0x7FE00001, 0x766FC001, 0x43A00000, 0, 0, 0, 0},
       {1, 0x41800003, 0x641C0000, 0x61980000, 0x67FFC640, 0x40A00038, 0x43A00000, 0, 0}},
  };
  const Topology card = Topology::k720();
  for (const PointCase& test : cases) {
    // Every case runs logical 0 to logical 1, so only the count changes the rows.
    const auto plan = card.point_to_point(0, 1, test.count);
    ASSERT_TRUE(plan.has_value()) << test.count << ": " << outcome(plan);
    EXPECT_EQ(render(plan->sender), render(test.sender)) << test.count << " words";
    EXPECT_EQ(render(plan->receiver), render(test.receiver)) << test.count << " words";
  }
}

// Mux 112 leaves no room for a leading delay; a short payload then gets a trailing one.
TEST(PointToPoint, LateRouteHasNoLeadingDelayAndATrailingOne) {
  const Topology topology = topology_of({1440, 0});
  const auto plan = topology.point_to_point(0, 1, 1);
  ASSERT_TRUE(plan.has_value()) << outcome(plan);
  const PlanRow sender = {0x41800003, 0x78000002, 0x40A00004, 0x43A00000, 0, 0, 0, 0, 0};
  EXPECT_EQ(render(plan->sender), render(sender));
  const auto longer = topology.point_to_point(0, 1, 6);
  ASSERT_TRUE(longer.has_value());
  // Six words drop the trailing delay, so the return follows the SEND directly.
  const PlanRow no_trailing = {0x41800003, 0x78A00002, 0x43A00000, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(render(longer->sender), render(no_trailing));
}

TEST(PointToPoint, FailuresInTheirOrder) {
  const Topology card = Topology::k720();
  // Case (5, 5, 0) reports the count, not the duplicate, so the count is checked first; duplicates
  // come next, then the sender's index before the receiver's.
  const std::vector<std::pair<std::expected<Plan, ExchangeError>, std::string>> cases = {
      {card.point_to_point(0, 1, 0), "Count(0)"},
      {card.point_to_point(0, 1, 4149), "Count(4149)"},
      // Tested before the lookups, so even a tile outside the card.
      {card.point_to_point(2000, 2000, 1), "DuplicateTile"},
      {card.point_to_point(5, 5, 0), "Count(0)"},
      {card.point_to_point(1472, 1, 1), "Tile(1472)"},
      {card.point_to_point(1, 1473, 1), "Tile(1473)"},
      // Mux 113: the sender would have to start before the synchronisation point.
      {topology_of({1504, 2}).point_to_point(0, 1, 1), schedule_text("sender delay")},
  };
  for (std::size_t index = 0; index < cases.size(); ++index)
    EXPECT_EQ(outcome(cases[index].first), cases[index].second) << "case " << index;
}

// A receiver at physical 2496 or above would need a pointer delay count above 127, which
// the 7-bit field would silently wrap.
TEST(PointToPoint, RefusesAPointerDelayTheFieldCannotHold) {
  const Topology far = topology_of({0, 2496});
  EXPECT_EQ(outcome(far.point_to_point(0, 1, 53)), schedule_text("receiver pointer delay"));
  // Both the count 53 and the count 1 layouts are refused, so the limit holds whatever the tail
  // layout.
  EXPECT_EQ(outcome(far.point_to_point(0, 1, 1)), schedule_text("receiver pointer delay"));
  // Row 38 still fits: count 51 + 76 = 127.
  const auto fits = topology_of({0, 2432}).point_to_point(0, 1, 53);
  ASSERT_TRUE(fits.has_value()) << outcome(fits);
  // The expected word pins the largest pointer delay the field can hold.
  EXPECT_EQ(fits->receiver[3], 0x63F80000u);
}

TEST(FinalizePointReceiver, MovesTheRowForwardAndWritesTheSource) {
  const PlanRow point_template = {1,          0x41800003, 0x641C0000, 0x64000640, 0x61900000,
                                  0x40A00005, 0x43A00000, 0,          0};
  // Word 0 of the template, 1, is the index of the word to patch in the row that remains once word
  // 0 is dropped.
  const auto row = finalize_point_receiver(point_template, 130);
  ASSERT_TRUE(row.has_value()) << outcome(row);
  // The row moves forward by one, a zero fills word 8, and the low 13 bits of word 1 become 130 =
  // 0x82.
  const PlanRow expected = {0x41800003, 0x641C0082, 0x64000640, 0x61900000, 0x40A00005,
                            0x43A00000, 0,          0,          0};
  EXPECT_EQ(render(*row), render(expected));

  const auto largest = finalize_point_receiver(point_template, 8191);
  ASSERT_TRUE(largest.has_value());
  // 8191 is the largest value the 13 bits hold; 8192 is refused rather than masked.
  EXPECT_EQ((*largest)[1], 0x641C1FFFu);
  EXPECT_EQ(outcome(finalize_point_receiver(point_template, 8192)),
            schedule_text("point receiver patch index"));
  PlanRow bad_index = point_template;
  // Index 8 would point past the shortened row, since only words 0 to 7 come from the template.
  bad_index[0] = 8;
  EXPECT_EQ(outcome(finalize_point_receiver(bad_index, 130)),
            schedule_text("point receiver patch index"));
  // The indexed word keeps everything but its low 13 bits.
  PlanRow last_index = point_template;
  last_index[0] = 7;
  last_index[8] = 0xFFFFFFFF;
  const auto patched_last = finalize_point_receiver(last_index, 5);
  ASSERT_TRUE(patched_last.has_value());
  // 0xFFFFFFFF with its low 13 bits replaced by 5 gives 0xFFFFE005, and word 8 is the zero fill,
  // not the template's last word.
  EXPECT_EQ((*patched_last)[7], 0xFFFFE005u);
  EXPECT_EQ((*patched_last)[8], 0u);
}

TEST(Multicast, WorkedRowsOnK720) {
  const Topology card = Topology::k720();
  const std::vector<std::uint16_t> receivers = {1, 2};
  const auto plan = card.multicast(0, receivers, 10, 0);
  ASSERT_TRUE(plan.has_value()) << outcome(plan);
  // Logical receivers 1 and 2 are physical 2 and 64 under the k720 numbering.
  const PlanRow sender = {0x41800003, 0x40A0001E, 0x79200003, 0x43A00000, 0, 0, 0, 0, 0};
  // Unlike point-to-point templates, the multicast receiver rows carry no patch index and begin
  // with the same first word as a finalized row.
  const std::vector<PlanRow> rows = {
      {0x41800003, 0x6400C000, 0x64024640, 0x61494000, 0x40A0000E, 0x43A00000, 0, 0, 0},
      {0x41800003, 0x64000000, 0x64024640, 0x61594000, 0x40A0000E, 0x43A00000, 0, 0, 0},
  };
  EXPECT_EQ(render(plan->sender), render(sender));
  EXPECT_EQ(render(plan->receivers), render(rows));
}

// The same multicast (start cycle 31; phase 0 for physical 2, 2 for physical 64) at the counts
// that select the three receiver tail layouts, and past one SEND.
TEST(Multicast, RowsOnK720AtEveryTailLayout) {
  struct Case {
    std::uint32_t count;
    PlanRow sender;
    std::vector<PlanRow> receivers;
  };
  // Both receivers change layout at the same counts, whatever their phase.
  const std::vector<Case> cases = {
      // Up to 51 words the neutral control comes before the pointer.
      {51,
       {0x41800003, 0x40A0001E, 0x7E400003, 0x43A00000, 0, 0, 0, 0, 0},
       {{0x41800003, 0x6400C000, 0x640C8640, 0x60014000, 0x40A00037, 0x43A00000, 0, 0, 0},
        {0x41800003, 0x64000000, 0x640C8640, 0x60114000, 0x40A00037, 0x43A00000, 0, 0, 0}}},
      {52,
       {0x41800003, 0x40A0001E, 0x7E600003, 0x43A00000, 0, 0, 0, 0, 0},
       {{0x41800003, 0x6400C000, 0x61914000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0, 0},
        {0x41800003, 0x64000000, 0x61A14000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0, 0}}},
      {53,
       {0x41800003, 0x40A0001E, 0x7E800003, 0x43A00000, 0, 0, 0, 0, 0},
       {{0x41800003, 0x6400C000, 0x61994000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0, 0},
        {0x41800003, 0x64000000, 0x61A94000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0, 0}}},
      {65,
       {0x41800003, 0x40A0001E, 0x7FE00003, 0x70000003, 0x43A00000, 0, 0, 0, 0},
       {{0x41800003, 0x6400C000, 0x61994000, 0x64030640, 0x40A00038, 0x43A00000, 0, 0, 0},
        {0x41800003, 0x64000000, 0x61A94000, 0x64030640, 0x40A00038, 0x43A00000, 0, 0, 0}}},
  };
  const Topology card = Topology::k720();
  const std::vector<std::uint16_t> receivers = {1, 2};
  for (const Case& test : cases) {
    const auto plan = card.multicast(0, receivers, test.count, 0);
    ASSERT_TRUE(plan.has_value()) << test.count << ": " << outcome(plan);
    EXPECT_EQ(render(plan->sender), render(test.sender)) << test.count << " words";
    EXPECT_EQ(render(plan->receivers), render(test.receivers)) << test.count << " words";
  }
}

TEST(Multicast, OneReceiverSendsInItsDirection) {
  const Topology card = Topology::k720();
  const std::vector<std::uint16_t> one = {1};
  const auto plan = card.multicast(0, one, 10, 0);
  ASSERT_TRUE(plan.has_value());
  // The low three bits of the SEND hold the direction; with one receiver it is that route's
  // direction.
  EXPECT_EQ(plan->sender[2] & 7, direction(0, 2));
  const Topology backward = topology_of({1440, 0});
  const auto back = backward.multicast(0, one, 10, 0);
  ASSERT_TRUE(back.has_value());
  // Mux 112 leaves no leading delay, so the SEND is word 1; direction 2 matches direction(1440,
  // 0).
  EXPECT_EQ(back->sender[1] & 7, 2u);
}

// Physical 12 to 0 has mux 2: no waiting for the route, so the start is the offset itself.
TEST(Multicast, NonNegativeMuxStartsAtTheScheduleOffset) {
  const Topology topology = topology_of({12, 0});
  const std::vector<std::uint16_t> one = {1};
  const auto at_seven = topology.multicast(0, one, 3, 7);
  ASSERT_TRUE(at_seven.has_value());
  // Offset 7 adds a leading delay word to the sender.
  const PlanRow delayed_sender = {0x41800003, 0x40A00006, 0x78400002, 0x43A00000, 0, 0, 0, 0, 0};
  const PlanRow receiver_at_nine = {0x41800003, 0x6402400C, 0x64008640, 0x61814000, 0x40A00007,
                                    0x43A00000, 0,          0,          0};
  EXPECT_EQ(render(at_seven->sender), render(delayed_sender));
  EXPECT_EQ(render(at_seven->receivers), render(std::vector<PlanRow>{receiver_at_nine}));

  const auto at_zero = topology.multicast(0, one, 3, 0);
  ASSERT_TRUE(at_zero.has_value());
  // At offset 0 the SEND follows the sync word at once and a delay comes after it.
  const PlanRow immediate_sender = {0x41800003, 0x78400002, 0x40A00002, 0x43A00000, 0, 0, 0, 0, 0};
  EXPECT_EQ(render(at_zero->sender), render(immediate_sender));
  // The low 13 bits, 0x00C, are source physical 12; only the bits above differ from the offset-7
  // receiver.
  EXPECT_EQ(at_zero->receivers[0][1], 0x6400800Cu);
}

TEST(Multicast, FailuresInTheirOrder) {
  const Topology card = Topology::k720();
  const Topology near = topology_of({12, 0});
  using Receivers = std::vector<std::uint16_t>;
  // The count is checked before the sender, the sender before the receiver list, and an
  // out-of-range receiver such as 1472 is a ReceiverSet error, not a Tile one, as is naming the
  // sender itself.
  const std::vector<std::pair<std::expected<MulticastPlan, ExchangeError>, std::string>> cases = {
      {card.multicast(0, Receivers{}, 0, 0), "Count(0)"},
      {card.multicast(1472, Receivers{}, 1, 0), "Tile(1472)"},
      {card.multicast(0, Receivers{}, 1, 0), "ReceiverSet"},
      {card.multicast(0, Receivers{1, 0}, 1, 0), "ReceiverSet"},
      {card.multicast(0, Receivers{1, 2, 1}, 1, 0), "ReceiverSet"},
      {card.multicast(0, Receivers{1, 1472}, 1, 0), "ReceiverSet"},
      // Natural start 28 on top of offset 4095.
      {card.multicast(0, Receivers{1}, 1, 4095), schedule_text("multicast start cycle")},
      {card.multicast(0, Receivers{1}, 1, 0xFFFFFFFF), schedule_text("multicast start cycle")},
      {near.multicast(0, Receivers{1}, 1, 4095), schedule_text("multicast receive cycle")},
  };
  for (std::size_t index = 0; index < cases.size(); ++index)
    EXPECT_EQ(outcome(cases[index].first), cases[index].second) << "case " << index;
  // near starts at the offset itself, so 4095 clears the start check and fails on the receive
  // cycle instead; two cycles lower it is accepted.
  EXPECT_TRUE(near.multicast(0, Receivers{1}, 1, 4093).has_value());
}

// The source's XPIC operand holds 13 bits and the pointer delay 7; wider values would be
// masked into another tile or another delay.
TEST(Multicast, RefusesFieldsTheRowsCannotHold) {
  using Receivers = std::vector<std::uint16_t>;
  EXPECT_EQ(outcome(topology_of({8192, 0}).multicast(0, Receivers{1}, 10, 0)),
            schedule_text("multicast source tile"));
  const auto largest_source = topology_of({8191, 0}).multicast(0, Receivers{1}, 10, 0);
  ASSERT_TRUE(largest_source.has_value()) << outcome(largest_source);
  // 8191 survives the 13-bit mask in the receiver's word 1 unchanged.
  EXPECT_EQ(largest_source->receivers[0][1] & 0x1FFF, 8191u);
  EXPECT_EQ(outcome(topology_of({0, 2496}).multicast(0, Receivers{1}, 53, 0)),
            schedule_text("receiver pointer delay"));
  // One receiver out of reach refuses the whole plan, at either tail layout.
  EXPECT_EQ(outcome(topology_of({0, 1, 2496}).multicast(0, Receivers{1, 2}, 1, 0)),
            schedule_text("receiver pointer delay"));
}

TEST(PlanEvents, DebugEventsNameTheTransfer) {
  tavix_platform::log::CapturingSubscriber capture;
  // Locals are destroyed in reverse order, so the guard removes the subscriber before capture
  // itself goes away.
  tavix_platform::log::ScopedSubscriber guard(capture);
  const Topology card = Topology::k720();
  ASSERT_TRUE(card.point_to_point(3, 7, 12).has_value());
  const std::vector<std::uint16_t> receivers = {1, 2};
  ASSERT_TRUE(card.multicast(0, receivers, 10, 5).has_value());
  // A refused plan logs nothing.
  ASSERT_FALSE(card.point_to_point(3, 3, 12).has_value());

  const auto point = capture.events_named("assembled point-to-point exchange");
  // One event from two point-to-point calls confirms the refused plan logged nothing.
  ASSERT_EQ(point.size(), 1u);
  EXPECT_EQ(point[0].target, "tavix_exchange");
  EXPECT_EQ(point[0].level, tavix_platform::log::Level::Debug);
  EXPECT_EQ(*point[0].find("sender_logical"), "3");
  EXPECT_EQ(*point[0].find("receiver_logical"), "7");
  EXPECT_EQ(*point[0].find("count"), "12");

  const auto multicast = capture.events_named("assembled multicast exchange");
  ASSERT_EQ(multicast.size(), 1u);
  EXPECT_EQ(multicast[0].target, "tavix_exchange");
  EXPECT_EQ(*multicast[0].find("sender_logical"), "0");
  // The receiver list is rendered as a bracketed list of logical numbers.
  EXPECT_EQ(*multicast[0].find("receiver_logical"), "[1, 2]");
  EXPECT_EQ(*multicast[0].find("count"), "10");
  // Only the multicast event is checked for a schedule offset field.
  EXPECT_EQ(*multicast[0].find("schedule_offset"), "5");
}

} // namespace
} // namespace tavix_exchange
