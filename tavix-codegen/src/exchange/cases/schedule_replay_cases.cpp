// Scenario case of the standalone replay: scheduling a random snapshot problem twice gives
// equal runs, and every replayed phase passes the schedule validator.
#include <cstdint>
#include <set>
#include <vector>

#include "exchange/cases/case_support.hpp"
#include "exchange/cases/exchange_cases.hpp"
#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"
#include "tavix_codegen/exchange/snapshot.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange::tests {

namespace {

// Sources in the 16 KiB element at 0x10000 and destinations in the one at 0x40000, so a tile's
// sends and receives never share an element, while receives into one tile overlap often.
ExchangeScheduleProblem random_problem(tavix_platform::CaseRng& rng, std::uint32_t phase,
                                       std::uint16_t tile_count) {
  // Between 1 and 64 transfers are drawn.
  const auto transfer_count = rng.range_inclusive<std::uint64_t>(1, 64);
  ExchangeScheduleProblem problem{.phase = phase, .transfers = {}};
  for (std::uint64_t index = 0; index < transfer_count; ++index) {
    const auto source = rng.range<std::uint16_t>(0, tile_count);
    // Between 1 and min(tile_count, 4) − 1 destinations: exactly 1 for 2 tiles and 1 to 3 for 16
    // tiles. Since there are at least that many tiles other than the source, the loop below always
    // ends.
    const auto destination_count = rng.range_inclusive<std::uint16_t>(
        1, static_cast<std::uint16_t>(std::min<std::uint16_t>(tile_count, 4) - 1));
    // A set keeps the destinations distinct, excludes the source, and pushes them in ascending
    // tile order.
    std::set<std::uint16_t> tiles;
    while (tiles.size() < destination_count) {
      const auto tile = rng.range<std::uint16_t>(0, tile_count);
      if (tile != source)
        tiles.insert(tile);
    }
    // words starts at zero and is drawn after the destinations, so the draws happen in a fixed
    // order for the seeded generator.
    ExchangeScheduleTransfer transfer{.source = source,
                                      .source_address =
                                          0x10000 + 256 * rng.range<std::uint32_t>(0, 32),
                                      .destinations = {},
                                      .words = 0};
    for (const std::uint16_t tile : tiles)
      transfer.destinations.push_back(ExchangeScheduleDestination{
          .tile = tile, .address = 0x40000 + 256 * rng.range<std::uint32_t>(0, 32)});
    transfer.words = rng.range_inclusive<std::uint32_t>(1, 64);
    problem.transfers.push_back(std::move(transfer));
  }
  return problem;
}

// Schedules the problem and then validates the scheduled phase against that same problem. required
// fails the case with the given label on either error, and the run is returned only if both steps
// succeed.
ExchangeScheduleRun validated_replay(std::uint16_t tile_count,
                                     const ExchangeScheduleProblem& problem) {
  ExchangeScheduleRun run =
      required(schedule_exchange_problem(tile_count, problem), "schedule_exchange_problem");
  required(validate_exchange_schedule(tile_count, problem, run.phase),
           "validate_exchange_schedule");
  return run;
}

} // namespace

TAVIX_CASE(randomized_captured_schedule_replays_are_deterministic_and_valid) {
  constexpr std::uint32_t ITERATIONS = 32;
  tavix_platform::CaseRng rng(0x736E617073686F74); // "snapshot"
  // The loop counter serves as both the problem's phase number and the case label in messages.
  for (std::uint32_t phase = 0; phase < ITERATIONS; ++phase) {
    const auto tile_count = rng.range_inclusive<std::uint16_t>(2, 16);
    const ExchangeScheduleProblem problem = random_problem(rng, phase, tile_count);

    // Two independent schedules of the same problem must agree on the phase and on every reported
    // statistic. Any difference comes from the scheduler itself, since both runs start from the
    // same input.
    const ExchangeScheduleRun first = validated_replay(tile_count, problem);
    const ExchangeScheduleRun second = validated_replay(tile_count, problem);
    TAVIX_INVARIANT_EQ(first.phase, second.phase, "case {}: replayed phases", phase);
    TAVIX_INVARIANT_EQ(first.initial_horizon, second.initial_horizon, "case {}: initial horizons",
                       phase);
    TAVIX_INVARIANT_EQ(first.endpoint_lower_bound, second.endpoint_lower_bound,
                       "case {}: endpoint lower bounds", phase);
    TAVIX_INVARIANT_EQ(first.neighborhood_improvements, second.neighborhood_improvements,
                       "case {}: neighbourhood improvements", phase);
  }
}

} // namespace tavix_codegen::exchange::tests
