// Ruin and recreate for the population search. The ruin is bounded (24 seeds per critical tile,
// 3 neighbours each way per seed and tile, 256 destroyed transfers) and every kept transfer is
// chained to the next in parent order, so a recreation stays close to its parent.
#include "tavix_codegen/exchange/search/population_search.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "exchange/search/order_search_support.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::exchange {

namespace {

// Per critical tile, this many of the latest-starting critical-role activities become seeds.
constexpr std::uint64_t SEEDS_PER_CRITICAL_TILE = 24;
constexpr std::uint64_t POPULATION_NEIGHBOURS_BEFORE = 3;
constexpr std::uint64_t POPULATION_NEIGHBOURS_AFTER = 3;
// Only the MAXIMUM_DESTROYED best-ranked transfers, seeds and neighbours together, are destroyed.
constexpr std::uint64_t MAXIMUM_DESTROYED = 256;

// (class, distance, rank), smaller destroyed first: class 0 is a late transfer of a critical
// tile, class 1 a neighbour of one in a tile's sequence.
using DestructionPriority = std::tuple<std::uint8_t, std::uint32_t, std::uint64_t>;

// Unsigned multiplication wraps modulo 2^64. Nearby inputs such as index + salt and index + 1 +
// salt give unrelated outputs.
std::uint64_t splitmix64_mix(std::uint64_t hash) {
  hash = (hash ^ (hash >> 30)) * 0xBF58476D1CE4E5B9;
  hash = (hash ^ (hash >> 27)) * 0x94D049BB133111EB;
  return hash ^ (hash >> 31);
}

// Per tile, the transfers of the order that touch it, once per occurrence of the tile.
std::vector<std::vector<std::uint64_t>> tile_sequences(std::span<const PendingTransfer> pending,
                                                       std::uint16_t tile_count,
                                                       std::span<const std::uint64_t> order) {
  std::vector<std::vector<std::uint64_t>> sequences(tile_count);
  // Order position decides sequence position, so each tile's sequence lists its transfers in
  // parent order.
  for (const std::uint64_t index : order) {
    for (const std::uint16_t tile : pending[index].tiles()) {
      TAVIX_INVARIANT(tile < tile_count, "transfer {} touches tile {} of {}", index, tile,
                      tile_count);
      sequences[tile].push_back(index);
    }
  }
  return sequences;
}

// The last activities of each critical tile's critical role, latest start first.
std::map<std::uint64_t, DestructionPriority> seed_priorities(std::uint16_t tile_count,
                                                             const MaterializedSchedule& parent,
                                                             std::span<const std::uint64_t> rank) {
  std::map<std::uint64_t, DestructionPriority> priorities;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    // Only tiles whose event cycles equal the parent's horizon provide seeds.
    if (tile_cycles(parent, tile) != parent.horizon)
      continue;
    const ExchangeActivityKind kind = activity_kind(critical_role(parent, tile));
    TAVIX_INVARIANT(tile < parent.activities.size(), "tile {} outside {} activity lists", tile,
                    parent.activities.size());
    std::vector<ExchangeActivity> activities;
    for (const ExchangeActivity& activity : parent.activities[tile]) {
      if (activity.kind != kind)
        continue;
      TAVIX_INVARIANT(activity.transfer < rank.size(), "activity of transfer {} outside {}",
                      activity.transfer, rank.size());
      activities.push_back(activity);
    }
    // Ascending by start cycle, then parent position, then index, so the last entries are the
    // latest starts.
    auto key = [&](const ExchangeActivity& activity) {
      return std::tuple(activity.start_cycle, rank[activity.transfer], activity.transfer);
    };
    std::ranges::sort(activities, [&](const ExchangeActivity& left, const ExchangeActivity& right) {
      return key(left) < key(right);
    });
    const std::uint64_t seeds = std::min<std::uint64_t>(activities.size(), SEEDS_PER_CRITICAL_TILE);
    // Distance counts from the end of the list. With 30 activities, positions 29 down to 6 become
    // seeds at distances 0 to 23.
    for (std::uint32_t distance = 0; distance < seeds; ++distance) {
      const std::uint32_t transfer = activities[activities.size() - 1 - distance].transfer;
      // A later critical tile overwrites an earlier one's entry.
      priorities[transfer] = DestructionPriority{0, distance, rank[transfer]};
    }
  }
  return priorities;
}

} // namespace

PopulationRepairKey population_repair_key(std::uint64_t index, std::span<const std::uint64_t> rank,
                                          const std::set<std::uint64_t>& destroyed,
                                          std::uint64_t salt, std::int64_t rank_jitter) {
  TAVIX_INVARIANT(index < rank.size(), "transfer {} outside {} ranks", index, rank.size());
  // A kept transfer's key is its own rank twice, so kept transfers leave in parent order.
  if (!destroyed.contains(index))
    return {rank[index], rank[index], index};
  const std::uint64_t hash = splitmix64_mix(index + salt);
  // The offset spans 2 * rank_jitter + 1 values, with saturation.
  const std::int64_t width = tavix_platform::saturating_add<std::int64_t>(
      tavix_platform::saturating_mul<std::int64_t>(rank_jitter, 2), 1);
  const std::int64_t offset = tavix_platform::must_fit(
      tavix_platform::checked_cast<std::int64_t>(hash % static_cast<std::uint64_t>(width)),
      "rank offset of transfer {} overflows", index);
  // delta lies in [-rank_jitter, rank_jitter]. With jitter 2, a hash whose remainder is 1 gives
  // delta -1, and rank 10 becomes priority 9.
  const std::int64_t delta =
      tavix_platform::must_fit(tavix_platform::checked_sub(offset, rank_jitter),
                               "rank delta of transfer {} overflows", index);
  const std::int64_t own_rank = tavix_platform::saturating_cast<std::int64_t>(rank[index]);
  // Clamped at 0, so early transfers cannot get a negative priority.
  const std::int64_t priority =
      std::max<std::int64_t>(tavix_platform::saturating_add(own_rank, delta), 0);
  return {static_cast<std::uint64_t>(priority), rank[index], index};
}

std::optional<std::vector<std::uint64_t>>
population_ruin_recreate_order(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                               const MaterializedSchedule& parent, std::uint64_t salt) {
  const std::vector<std::uint64_t> rank = order_ranks(parent.order, pending.size());
  std::map<std::uint64_t, DestructionPriority> priorities =
      seed_priorities(tile_count, parent, rank);
  // Fewer than two seeds give too little to rearrange.
  if (priorities.size() < 2)
    return std::nullopt;

  // Neighbours of the seeds in every tile sequence a seed is part of; neighbours of neighbours
  // are not expanded.
  const std::vector<std::vector<std::uint64_t>> sequences =
      tile_sequences(pending, tile_count, parent.order);
  // The seeds are copied first, so the neighbours added to `priorities` below are not themselves
  // visited.
  std::vector<std::uint64_t> seeds;
  for (const auto& [index, priority] : priorities)
    seeds.push_back(index);
  for (const std::uint64_t seed : seeds) {
    for (const std::uint16_t tile : pending[seed].tiles()) {
      const std::vector<std::uint64_t>& sequence = sequences[tile];
      const auto found = std::ranges::find(sequence, seed);
      // A seed absent from one of its tiles' sequences is not in the parent order, and the ruin
      // gives up.
      if (found == sequence.end())
        return std::nullopt;
      const auto position = static_cast<std::uint64_t>(found - sequence.begin());
      // Up to 3 positions on each side, clamped to the sequence. At position 1 in a sequence of
      // 10, positions 0 to 4 are taken. The seed itself also gets class 1 at distance 0, but min
      // keeps its class-0 entry.
      const std::uint64_t first =
          tavix_platform::saturating_sub(position, POPULATION_NEIGHBOURS_BEFORE);
      const std::uint64_t last =
          std::min<std::uint64_t>(position + POPULATION_NEIGHBOURS_AFTER + 1, sequence.size());
      for (std::uint64_t neighbour = first; neighbour < last; ++neighbour) {
        const std::uint64_t index = sequence[neighbour];
        const auto distance = static_cast<std::uint32_t>(
            neighbour > position ? neighbour - position : position - neighbour);
        const DestructionPriority candidate{1, distance, rank[index]};
        const auto [entry, inserted] = priorities.try_emplace(index, candidate);
        if (!inserted)
          entry->second = std::min(entry->second, candidate);
      }
    }
  }

  std::vector<std::pair<DestructionPriority, std::uint64_t>> ranked;
  for (const auto& [index, priority] : priorities)
    ranked.emplace_back(priority, index);
  // The priority ends with the rank, so this is the (priority, rank, index) order.
  std::ranges::sort(ranked);
  // The MAXIMUM_DESTROYED smallest priorities are destroyed. Every seed has class 0, so seeds come
  // before every neighbour.
  std::set<std::uint64_t> destroyed;
  for (std::uint64_t position = 0; position < ranked.size() && position < MAXIMUM_DESTROYED;
       ++position)
    destroyed.insert(ranked[position].second);

  // Hazard edges plus a chain through the kept transfers in parent order. Kept transfers therefore
  // stay in their relative order, while destroyed ones may move between them.
  HazardEdges edges = memory_dependencies(pending, tile_count);
  std::optional<std::uint64_t> previous_kept;
  for (const std::uint64_t index : parent.order) {
    if (destroyed.contains(index))
      continue;
    if (previous_kept)
      edges.emplace(*previous_kept, index);
    previous_kept = index;
  }

  std::vector<std::vector<std::uint64_t>> dependents(pending.size());
  std::vector<std::uint64_t> indegree(pending.size(), 0);
  // Each edge adds one in-degree, with overflow checked.
  for (const auto& [before, after] : edges) {
    dependents[before].push_back(after);
    indegree[after] =
        tavix_platform::must_fit(tavix_platform::checked_add<std::uint64_t>(indegree[after], 1),
                                 "in-degree of transfer {} overflows", after);
  }
  auto key = [&](std::uint64_t index) {
    return population_repair_key(index, rank, destroyed, salt, POPULATION_RANK_JITTER);
  };
  // Kahn's algorithm, always taking the ready transfer with the smallest repair key. A destroyed
  // transfer's jittered priority decides where it enters relative to the kept chain.
  std::set<PopulationRepairKey> ready;
  for (std::uint64_t index = 0; index < pending.size(); ++index) {
    if (indegree[index] == 0)
      ready.insert(key(index));
  }
  std::vector<std::uint64_t> order;
  order.reserve(pending.size());
  while (!ready.empty()) {
    const std::uint64_t index = std::get<2>(*ready.begin());
    ready.erase(ready.begin());
    order.push_back(index);
    for (const std::uint64_t dependent : dependents[index]) {
      TAVIX_INVARIANT(indegree[dependent] > 0, "in-degree of transfer {} underflows", dependent);
      if (--indegree[dependent] == 0)
        ready.insert(key(dependent));
    }
  }
  // A short order means the edges formed a cycle and some transfers never became ready. A result
  // equal to the parent is no new candidate.
  if (order.size() != pending.size() || order == parent.order)
    return std::nullopt;
  return order;
}

} // namespace tavix_codegen::exchange
