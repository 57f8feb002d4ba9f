// The driver's population branch: six ruin-and-recreate iterations over a population of at
// most three distinct schedules, the best first, each iteration taking the next parent in turn.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "exchange/search/search_driver_state.hpp"
#include "tavix_codegen/exchange/search/population_search.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::exchange {

namespace {

constexpr std::uint64_t POPULATION_ITERATIONS = 6;
constexpr std::uint64_t POPULATION_SIZE = 3;
// The salt of iteration i is (i + 1) times this, wrapping: a fixed function of the iteration,
// so equal phases give equal searches.
constexpr std::uint64_t POPULATION_SALT_STEP = 0x9E3779B97F4A7C15;

struct Member {
  PlateauScore score;
  MaterializedSchedule schedule;
};

} // namespace

[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_population_search(ScheduleSearch& search) {
  std::vector<Member> population;
  population.push_back(Member{schedule_plateau_score(search.incumbent), search.incumbent});
  for (std::uint64_t iteration = 0; iteration < POPULATION_ITERATIONS; ++iteration) {
    const std::uint64_t parent_index = iteration % population.size();
    const Member& parent = population[parent_index];
    const std::optional<std::vector<std::uint64_t>> order = population_ruin_recreate_order(
        search.pending, search.tile_count, parent.schedule, (iteration + 1) * POPULATION_SALT_STEP);
    if (!order)
      continue;
    MaterializedSchedule candidate = TAVIX_TRY(search.materialize(*order));
    const PlateauScore candidate_score = schedule_plateau_score(candidate);
    search.report("exchange population candidate: iteration={} parent={} transfers={} "
                  "parentScore={} candidate={}",
                  iteration + 1, parent_index, search.pending.size(), parent.score,
                  candidate_score);
    search.accept(candidate, POPULATION_RUIN_RECREATE_STRATEGY);

    population.push_back(Member{candidate_score, std::move(candidate)});
    std::ranges::stable_sort(population, {}, &Member::score);
    const auto repeated = std::ranges::unique(
        population, {}, [](const Member& member) -> const auto& { return member.schedule.order; });
    population.erase(repeated.begin(), repeated.end());
    if (population.size() > POPULATION_SIZE)
      population.erase(population.begin() + POPULATION_SIZE, population.end());
  }
  return {};
}

} // namespace tavix_codegen::exchange
