// Scenario case of the shifting-bottleneck integer program on three hand-made transfers: a
// precedence and a long delivery tail decide the order, and the incumbent ranks, which favour
// the reverse, only break ties of equal solved starts.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "exchange/cases/exchange_cases.hpp"
#include "tavix_codegen/exchange/search/shifting_bottleneck.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange::tests {

TAVIX_CASE(reduced_milp_respects_precedence_and_delivery_tails) {
  const std::vector<std::uint64_t> core = {0, 1, 2};
  const std::vector<std::optional<std::uint64_t>> bottleneck_position = {0, 1, 2};
  // Transfer 0 is an ancestor of transfer 1.
  const std::vector<std::vector<std::uint64_t>> bottleneck_ancestors = {{0}, {1}, {0}};
  const std::vector<std::uint64_t> releases = {0, 0, 0};
  const std::vector<std::uint64_t> tails = {0, 100, 0};
  const std::vector<std::uint32_t> durations = {1, 1, 1};
  const std::vector<std::uint64_t> incumbent_rank = {2, 1, 0};

  const auto started = std::chrono::steady_clock::now();
  const std::optional<std::vector<std::uint64_t>> solved =
      solve_bottleneck_core(core, bottleneck_position, bottleneck_ancestors, releases, tails,
                            durations, 0, 0, incumbent_rank);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  // A solve stopped by its time limit may return nothing yet, or any order that keeps the
  // precedence. One that returned within half the limit was not stopped, so the one optimum
  // is pinned only then: the case holds on a machine of any load.
  if (solved) {
    TAVIX_INVARIANT(std::ranges::is_permutation(*solved, core) &&
                        std::ranges::find(*solved, std::uint64_t{0}) <
                            std::ranges::find(*solved, std::uint64_t{1}),
                    "the solved order {} breaks the core or its precedence",
                    tavix_platform::render(*solved));
  }
  if (elapsed.count() >= BOTTLENECK_SOLVE_SECONDS / 2)
    return;
  TAVIX_INVARIANT(solved.has_value(), "the integer program found no solution");
  TAVIX_INVARIANT_EQ(*solved, (std::vector<std::uint64_t>{0, 1, 2}),
                     "transfer 1's tail pulls it forward behind its ancestor 0");
}

} // namespace tavix_codegen::exchange::tests
