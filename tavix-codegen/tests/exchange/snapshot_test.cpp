// The stage's records and error: the snapshot checks in their order with their texts, the
// round trip between pending transfers and a problem, the tiles of a transfer, the defaults,
// and the error's derived form and conversions.
#include "tavix_codegen/exchange/snapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "tavix_codegen/exchange/diagnostics/tile_pressure.hpp"
#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/options.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange {
namespace {

using testing::transfer;

// Passes every check for a tile count of 4: source tile 0, two destinations on other tiles, each
// listed once, and 4 words. The tests use it as filler ahead of the transfer under test and as a
// base whose one field they alter.
ExchangeScheduleTransfer valid_transfer() {
  return ExchangeScheduleTransfer{
      .source = 0, .source_address = 0x100, .destinations = {{1, 0x200}, {2, 0x300}}, .words = 4};
}

// Expected error of a failed snapshot check; the text is compared whole, so it must match the
// stage's wording character for character.
ExchangeLoweringError invalid(std::string message) {
  return exchange_lowering_error::InvalidSnapshot{std::move(message)};
}

// The two range checks carry no text, so every overflowing row compares against this single value.
const ExchangeLoweringError OVERFLOW_ERROR = exchange_lowering_error::Overflow{};

// One row of the check table: a name for the trace, a transfer that fails this check before any
// other, and the error it must produce.
struct SnapshotCheck {
  const char* name;
  ExchangeScheduleTransfer transfer;
  ExchangeLoweringError expected;
};

// Each transfer also breaks every check after the one it is reported for, so a check that ran
// out of order would report another text. Tile count 4, the transfer at position 2 of phase 3.
TEST(PendingFromProblem, ReportsTheFirstFailingCheckWithItsText) {
  // Rows follow the order the checks run in. Example: "destination on the source" names tile 3,
  // the source, at address 0xFFFFFFFE, which the later alignment check would also refuse, so
  // getting the tile text shows the tile check ran first. Word counts bracket the limit: 4149
  // fails here while 4148 passes in the next test.
  const std::vector<SnapshotCheck> checks = {
      {"source tile", {4, 6, {}, 0}, invalid("phase 3 transfer 2 has source tile 4 outside 0..4")},
      {"no words", {3, 6, {}, 0}, invalid("phase 3 transfer 2 has invalid word count 0")},
      {"too many words",
       {3, 6, {}, 4149},
       invalid("phase 3 transfer 2 has invalid word count 4149")},
      {"unaligned source",
       {3, 6, {}, 1},
       invalid("phase 3 transfer 2 has unaligned source address 0x6")},
      {"source range overflows", {3, 0xFFFFFFF0, {}, 8}, OVERFLOW_ERROR},
      {"no destinations", {3, 0, {}, 8}, invalid("phase 3 transfer 2 has no destinations")},
      {"destination on the source",
       {3, 0, {{3, 0xFFFFFFFE}}, 8},
       invalid("phase 3 transfer 2 has invalid destination tile 3")},
      {"destination listed twice",
       {3, 0, {{1, 0x40}, {1, 0xFFFFFFFE}}, 8},
       invalid("phase 3 transfer 2 has invalid destination tile 1")},
      {"destination outside",
       {3, 0, {{0, 0x40}, {4, 0xFFFFFFFE}}, 8},
       invalid("phase 3 transfer 2 has invalid destination tile 4")},
      {"unaligned destination",
       {3, 0, {{0, 0xFFFFFFFE}}, 8},
       invalid("phase 3 transfer 2 has unaligned destination address 0xfffffffe")},
      {"destination range overflows", {3, 0, {{0, 0x40}, {1, 0xFFFFFFFC}}, 2}, OVERFLOW_ERROR},
  };
  // Each failing transfer is placed third, behind two valid ones, in phase 3, which is why every
  // text names phase 3 transfer 2.
  for (const SnapshotCheck& check : checks) {
    SCOPED_TRACE(check.name);
    const ExchangeScheduleProblem problem{
        .phase = 3, .transfers = {valid_transfer(), valid_transfer(), check.transfer}};
    // Tile count 4 makes tiles 0 to 3 legal, so a source or destination of 4 is outside, as the
    // text 0..4 shows.
    const auto pending = pending_from_problem(4, problem);
    ASSERT_FALSE(pending.has_value());
    // Rendering the actual error makes a mismatch readable in the failure output.
    EXPECT_EQ(pending.error(), check.expected) << tavix_platform::render(pending.error());
  }
}

// 4148 words is the largest count accepted. With two bad transfers, no_words at index 1 and
// outside at index 2, only the first is reported, and an empty problem gives an empty list rather
// than an error.
TEST(PendingFromProblem, AcceptsTheLargestTransferAndReportsOnlyTheEarlierOfTwoFailures) {
  ExchangeScheduleTransfer largest = valid_transfer();
  largest.words = 4148;
  EXPECT_TRUE(pending_from_problem(4, {.phase = 0, .transfers = {largest}}).has_value());

  ExchangeScheduleTransfer no_words = valid_transfer();
  no_words.words = 0;
  ExchangeScheduleTransfer outside = valid_transfer();
  outside.source = 9;
  const auto pending =
      pending_from_problem(4, {.phase = 1, .transfers = {valid_transfer(), no_words, outside}});
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error(), invalid("phase 1 transfer 1 has invalid word count 0"));

  EXPECT_EQ(pending_from_problem(4, {.phase = 0, .transfers = {}}), std::vector<PendingTransfer>{});
}

// schedule_problem keeps source, addresses, destinations and word counts and drops shard and
// source offset. pending_from_problem then numbers the shards by position, so 40 and 41 become 0
// and 1, and takes the helper's default source offset, so the offset 64 does not survive the trip.
TEST(PendingFromProblem, RoundTripKeepsTheScheduleAndNumbersTheSourceShards) {
  const std::vector<PendingTransfer> pending = {
      transfer(2, 0x1000, {{5, 0x2000}, {7, 0x3000}}, 16, /*shard=*/40, /*source_offset=*/64),
      transfer(5, 0x4000, {{2, 0x5000}}, 4148, /*shard=*/41, /*source_offset=*/0),
  };
  const ExchangeScheduleProblem problem = schedule_problem(6, pending);
  EXPECT_EQ(problem,
            (ExchangeScheduleProblem{.phase = 6,
                                     .transfers = {{2, 0x1000, {{5, 0x2000}, {7, 0x3000}}, 16},
                                                   {5, 0x4000, {{2, 0x5000}}, 4148}}}));

  // Tile count 8 is needed because the transfers name tiles up to 7.
  const auto rebuilt = pending_from_problem(8, problem);
  ASSERT_TRUE(rebuilt.has_value()) << tavix_platform::render(rebuilt.error());
  EXPECT_EQ(*rebuilt, (std::vector<PendingTransfer>{
                          transfer(2, 0x1000, {{5, 0x2000}, {7, 0x3000}}, 16, /*shard=*/0),
                          transfer(5, 0x4000, {{2, 0x5000}}, 4148, /*shard=*/1),
                      }));
}

// tiles() lists the source, then the destinations in list order, keeping repeats: a destination
// tile named twice appears twice and counts in size().
TEST(PendingTransfer, TilesAreTheSourceThenEveryDestinationInListOrder) {
  const PendingTransfer multicast = transfer(2, 0, {{5, 0}, {7, 0}}, 1);
  EXPECT_EQ(std::vector<std::uint16_t>(multicast.tiles().begin(), multicast.tiles().end()),
            (std::vector<std::uint16_t>{2, 5, 7}));
  // A tile named twice is visited twice.
  const PendingTransfer repeated = transfer(3, 0, {{1, 0}, {1, 64}}, 1);
  EXPECT_EQ(std::vector<std::uint16_t>(repeated.tiles().begin(), repeated.tiles().end()),
            (std::vector<std::uint16_t>{3, 1, 1}));
  EXPECT_EQ(repeated.tiles().size(), 3u);
}

// By default every search strategy is off and input order is Original; diagnostics are off, tile
// pressure starts at zero with no last transfer, and snapshots start at schema version 1.
TEST(ExchangeRecords, DefaultsSwitchEverythingOff) {
  const ExchangeScheduleSearchOptions search;
  EXPECT_EQ(tavix_platform::render(search),
            "ExchangeScheduleSearchOptions { input_order: Original, shifting_bottleneck: false, "
            "critical_window: false, exact_row_window: false, exact_endpoint_beam: false, "
            "ejection_chain: false, compound_ejection: false, population_search: false }");
  EXPECT_FALSE(ExchangeLoweringOptions{}.diagnostics);
  EXPECT_EQ(tavix_platform::render(TilePressure{}),
            "TilePressure { send_roles: 0, receive_roles: 0, send_words: 0, receive_words: 0, "
            "last_transfer: None }");
  EXPECT_EQ(ExchangeScheduleSnapshot{}.schema_version, 1u);
}

// A library encoder failure naming tile 3, for checking how the stage's error wraps it.
[[nodiscard]] std::expected<int, tavix_exchange::ExchangeError> encoder_failure() {
  return std::unexpected<tavix_exchange::ExchangeError>(tavix_exchange::exchange_error::Tile{3});
}

[[nodiscard]] std::expected<int, storage::StorageError> storage_failure() {
  return std::unexpected<storage::StorageError>(storage::storage_error::InvalidView{});
}

// TAVIX_TRY returns a failure early and converts it into the stage's error type; the library it
// came from picks the alternative, Storage or Exchange.
[[nodiscard]] std::expected<int, ExchangeLoweringError> through_stage(bool storage) {
  if (storage)
    return TAVIX_TRY(storage_failure());
  return TAVIX_TRY(encoder_failure());
}

TEST(ExchangeLoweringError, WrapsLibraryErrorsAndShowsItsDerivedForm) {
  EXPECT_EQ(through_stage(false).error(),
            ExchangeLoweringError(exchange_lowering_error::Exchange(
                tavix_exchange::ExchangeError(tavix_exchange::exchange_error::Tile{3}))));
  EXPECT_EQ(tavix_platform::render(through_stage(false).error()), "Exchange(Tile(3))");
  EXPECT_EQ(tavix_platform::render(through_stage(true).error()), "Storage(InvalidView)");
  EXPECT_EQ(tavix_platform::render(invalid("phase 0 transfer 0 has no destinations")),
            "InvalidSnapshot(\"phase 0 transfer 0 has no destinations\")");
  EXPECT_EQ(
      tavix_platform::render(ExchangeLoweringError(exchange_lowering_error::DiagnosticTile{9})),
      "DiagnosticTile(9)");
  // Invariant is the alternative at variant index 10; adding or reordering alternatives ahead of
  // it changes this number.
  EXPECT_EQ(ExchangeLoweringError(exchange_lowering_error::Invariant{"x"}).index(), 10u);
}

} // namespace
} // namespace tavix_codegen::exchange
