// Fixtures of the order-search tests: a phase with the receive configuration the stage would
// give it, its schedules on the card, and the check every proposed order must pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../support.hpp"
#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/scheduling/receive_configuration.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange::testing {

// Holds one phase's transfers together with the incoming bases and receive counts from
// receive_configuration, so every schedule builder in the tests gets the same receive setup
// without rebuilding it.
struct SearchPhase {
  std::uint16_t tile_count = 0;
  std::vector<PendingTransfer> pending;
  std::vector<std::uint32_t> incoming_bases;
  std::vector<std::uint64_t> receive_counts;
};

// The receive configuration is computed from the transfers before they are moved into the result,
// so it reads the caller's list and not a moved-from one.
inline SearchPhase search_phase(std::uint16_t tile_count, std::vector<PendingTransfer> pending) {
  const auto receive = receive_configuration(pending, tile_count);
  EXPECT_TRUE(receive.has_value());
  return SearchPhase{tile_count, std::move(pending), receive.value().incoming_bases,
                     receive.value().receive_counts};
}

// Builds the greedy schedule in the original input order on card(). A failure is rendered into the
// test message before the value is taken.
inline MaterializedSchedule greedy_schedule(const SearchPhase& phase) {
  auto schedule =
      materialize_greedy_schedule(card(), phase.pending, phase.incoming_bases, phase.receive_counts,
                                  phase.tile_count, ExchangeInputOrder::Original);
  EXPECT_TRUE(schedule.has_value()) << tavix_platform::render(schedule.error());
  return std::move(schedule).value();
}

// Materializes exactly the given order of transfer indices instead of a greedy one. The order is
// taken as a span, so vectors such as identity_order's can be passed directly.
inline MaterializedSchedule order_schedule(const SearchPhase& phase,
                                           std::span<const std::uint64_t> order) {
  auto schedule = materialize_schedule_order(card(), phase.pending, phase.incoming_bases,
                                             phase.receive_counts, phase.tile_count, order);
  EXPECT_TRUE(schedule.has_value()) << tavix_platform::render(schedule.error());
  return std::move(schedule).value();
}

// Every transfer exactly once, and every hazard edge's earlier transfer first.
inline ::testing::AssertionResult keeps_every_hazard_edge(const SearchPhase& phase,
                                                          std::span<const std::uint64_t> order) {
  // Marks a transfer not yet seen. Slots are always below order.size(), so this value never
  // collides with a real slot.
  constexpr std::uint64_t UNSET = std::numeric_limits<std::uint64_t>::max();
  if (order.size() != phase.pending.size())
    return ::testing::AssertionFailure()
           << "order of " << order.size() << " for " << phase.pending.size() << " transfers";
  // Maps each transfer index to its slot in order, so each hazard edge is then checked with two
  // lookups.
  std::vector<std::uint64_t> position(phase.pending.size(), UNSET);
  for (std::uint64_t slot = 0; slot < order.size(); ++slot) {
    // An index out of range or seen twice fails here: order {0, 2, 2} for three transfers fails
    // with "transfer 2 at 2". With the size check above, passing this loop means order is a
    // permutation, so every entry of position is set.
    if (order[slot] >= position.size() || position[order[slot]] != UNSET)
      return ::testing::AssertionFailure() << "transfer " << order[slot] << " at " << slot;
    position[order[slot]] = slot;
  }
  // An edge (before, after) comes from memory_dependencies and is reversed when after's slot lies
  // earlier. Equal slots cannot occur, because order is a permutation.
  for (const auto& [before, after] : memory_dependencies(phase.pending, phase.tile_count)) {
    if (position[before] > position[after])
      return ::testing::AssertionFailure() << "edge (" << before << ", " << after << ") reversed";
  }
  return ::testing::AssertionSuccess();
}

// A run of the standalone phase scheduler with what it wrote to the standard error.
struct CapturedRun {
  ExchangeScheduleRun run;
  std::string standard_error;
};

// Standard-error capture starts just before the scheduler call and ends just after it, so only
// what the scheduler wrote is kept.
inline CapturedRun captured_run(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                const ExchangeScheduleSearchOptions& options) {
  ::testing::internal::CaptureStderr();
  auto run = schedule_exchange_problem_with_options(tile_count, problem, options);
  std::string standard_error = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(run.has_value()) << tavix_platform::render(run.error());
  return CapturedRun{std::move(run).value(), std::move(standard_error)};
}

// Checks that the run's phase passes validate_exchange_schedule and that the phase's event cycles
// do not exceed the run's initial horizon.
inline void expect_valid_and_no_longer(std::uint16_t tile_count,
                                       const ExchangeScheduleProblem& problem,
                                       const ExchangeScheduleRun& run) {
  const auto valid = validate_exchange_schedule(tile_count, problem, run.phase);
  EXPECT_TRUE(valid.has_value()) << tavix_platform::render(valid.error());
  EXPECT_LE(run.phase.event_cycles, run.initial_horizon);
}

// Returns 0 to count - 1 in ascending order, for example {0, 1, 2} for 3. A count of 0 gives an
// empty order.
inline std::vector<std::uint64_t> identity_order(std::uint64_t count) {
  std::vector<std::uint64_t> order(count);
  for (std::uint64_t index = 0; index < count; ++index)
    order[index] = index;
  return order;
}

} // namespace tavix_codegen::exchange::testing
