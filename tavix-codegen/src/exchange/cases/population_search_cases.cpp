// Scenario case of the population search's repair key: only a destroyed transfer leaves its
// rank, and by at most the jitter.
#include <cstdint>
#include <set>
#include <vector>

#include "exchange/cases/exchange_cases.hpp"
#include "tavix_codegen/exchange/search/population_search.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange::tests {

// A repair key is the triple (priority, own rank, index). A transfer outside destroyed keeps its
// rank as its priority. The destroyed transfer 1, ranked 20, may move its priority anywhere from
// 15 to 25 under a jitter of 5. The check bounds the priority without pinning the value that SALT
// leads to.
TAVIX_CASE(population_repair_perturbs_only_destroyed_transfers_within_radius) {
  const std::vector<std::uint64_t> rank = {10, 20, 30};
  const std::set<std::uint64_t> destroyed = {1};
  constexpr std::uint64_t SALT = 7;
  constexpr std::int64_t RANK_JITTER = 5;

  TAVIX_INVARIANT_EQ(population_repair_key(0, rank, destroyed, SALT, RANK_JITTER),
                     (PopulationRepairKey{10, 10, 0}), "a kept transfer keeps its rank");
  const auto [priority, own_rank, index] =
      population_repair_key(1, rank, destroyed, SALT, RANK_JITTER);
  TAVIX_INVARIANT(priority >= 15 && priority <= 25,
                  "destroyed transfer 1 moved from rank 20 to {}, beyond the jitter of 5",
                  priority);
  TAVIX_INVARIANT_EQ(own_rank, std::uint64_t{20}, "a destroyed transfer keeps its rank second");
  TAVIX_INVARIANT_EQ(index, std::uint64_t{1}, "and its index third");
  TAVIX_INVARIANT_EQ(population_repair_key(2, rank, destroyed, SALT, RANK_JITTER),
                     (PopulationRepairKey{30, 30, 2}), "a kept transfer keeps its rank");
}

} // namespace tavix_codegen::exchange::tests
