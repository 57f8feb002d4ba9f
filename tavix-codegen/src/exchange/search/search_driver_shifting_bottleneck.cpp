// The driver's shifting-bottleneck branch: up to four rounds, each on a critical tile not tried
// before, each from the bottleneck state, which follows every candidate that does not lengthen
// it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "exchange/search/search_driver_state.hpp"
#include "tavix_codegen/exchange/search/shifting_bottleneck.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::exchange {

namespace {

constexpr std::uint64_t SHIFTING_BOTTLENECK_ROUNDS = 4;

} // namespace

[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_shifting_bottleneck_search(ScheduleSearch& search) {
  MaterializedSchedule state = search.incumbent;
  // Value-initialised: no tile tried yet.
  const std::unique_ptr<bool[]> tried = std::make_unique<bool[]>(search.tile_count);
  const std::span<const bool> excluded(tried.get(), search.tile_count);
  for (std::uint64_t round = 0; round < SHIFTING_BOTTLENECK_ROUNDS; ++round) {
    std::optional<BottleneckProposal> proposal = shifting_bottleneck_order(
        search.pending, search.tile_count, state, excluded, search.bottleneck_solve_seconds);
    if (!proposal)
      return {};
    tried[proposal->tile] = true;
    MaterializedSchedule candidate = TAVIX_TRY(search.materialize(proposal->order));
    search.report("exchange shifting-bottleneck candidate: transfers={} state={} candidate={}",
                  search.pending.size(), schedule_plateau_score(state),
                  schedule_plateau_score(candidate));
    search.accept(candidate, SHIFTING_BOTTLENECK_STRATEGY);
    if (schedule_score(candidate) <= schedule_score(state))
      state = std::move(candidate);
  }
  return {};
}

} // namespace tavix_codegen::exchange
