// The memoizing cost model and its rearrangement cache.
#include <algorithm>
#include <functional>
#include <utility>

#include "tavix_codegen/cost/memoized_cost_model.hpp"

#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::cost {

// The key is hashed once, and that hash modulo SHARDS picks the shard, so different keys usually
// contend on different mutexes. Every call counts as a lookup, repeats included. On a new key,
// operator[] inserts an empty pointer, which the first caller fills with a new cell. Later callers
// with an equal key get that same shared cell. The shared_ptr outlives the lock, so the caller can
// work with the cell without holding the shard mutex.
std::shared_ptr<RearrangementCell> RearrangementCache::cell(RearrangementKey key) {
  HashedKey hashed{.hash = tavix_platform::derived_hash(key), .key = std::move(key)};
  Shard& shard = shards_[hashed.hash % SHARDS];
  const std::lock_guard lock(shard.mutex);
  ++shard.lookups;
  std::shared_ptr<RearrangementCell>& cell = shard.cells[std::move(hashed)];
  if (!cell)
    cell = std::make_shared<RearrangementCell>();
  return cell;
}

// Locks each shard in turn and adds up its lookups and entries. Shards can change between locks,
// so the totals are not a single snapshot across all shards.
RearrangementCacheStatistics RearrangementCache::statistics() const {
  RearrangementCacheStatistics statistics;
  for (const Shard& shard : shards_) {
    const std::lock_guard lock(shard.mutex);
    statistics.lookups += shard.lookups;
    statistics.entries += shard.cells.size();
  }
  return statistics;
}

} // namespace tavix_codegen::cost

namespace tavix_codegen::cost {

// Only rearrangement_cost is cached. Operator cycles, casts, exchange footprints and deferred
// inputs go straight to the inner model on every call.
std::uint64_t MemoizedCostModel::operator_cycles(const mid::MidOperator& mid_operator,
                                                 const mid::OperatorDispatch& dispatch,
                                                 const mid::OperatorRequirements& requirements,
                                                 std::span<const mid::TensorType> inputs,
                                                 const mid::TensorType& output) const {
  return inner.operator_cycles(mid_operator, dispatch, requirements, inputs, output);
}

std::uint64_t MemoizedCostModel::cast_cycles(const mid::TensorType& input,
                                             const mid::Precision& to) const {
  return inner.cast_cycles(input, to);
}

RearrangementCost MemoizedCostModel::rearrangement_cost(const graph::TensorShape& shape,
                                                        const mid::Precision& precision,
                                                        const mid::ConversionStrategy& strategy,
                                                        const mid::Layout& from,
                                                        const mid::Layout& to) const {
  // The cell is keyed by all five arguments, so any change in shape, precision, strategy or either
  // layout gets its own cell.
  const std::shared_ptr<RearrangementCell> cell =
      rearrangements.cell(RearrangementKey{shape, precision, strategy, from, to});
  // The value stored in the cell is already rescaled, so later calls with an equal key return the
  // scaled cycles. exchange_row_bytes passes through from the inner model untouched.
  return cell->get_or_init([&] {
    RearrangementCost cost = inner.rearrangement_cost(shape, precision, strategy, from, to);
    // Layouts on no tiles never validate, but pricing never fails: count them as one tile.
    const std::uint16_t active_tiles =
        std::max<std::uint16_t>({from.tiling.tile_count, to.tiling.tile_count, std::uint16_t{1}});
    // Cycles are scaled by spatial_capacity over the larger tile count, rounding up. For example,
    // 100 inner cycles with capacity 64 and layouts on 16 and 8 tiles gives ceil(6400 / 16) = 400.
    // The multiply saturates before the divide.
    cost.cycles = tavix_platform::div_ceil<std::uint64_t>(
        tavix_platform::saturating_mul<std::uint64_t>(cost.cycles, spatial_capacity), active_tiles);
    return cost;
  });
}

ExchangeFootprint MemoizedCostModel::operator_exchange_footprint(
    const mid::MidOperator& mid_operator, const mid::OperatorDispatch& dispatch,
    const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
    const mid::TensorType& output) const {
  return inner.operator_exchange_footprint(mid_operator, dispatch, requirements, inputs, output);
}

std::uint64_t MemoizedCostModel::deferred_input_cycles(
    const mid::DeferredTransform& transform, const mid::TensorType& source,
    const mid::TensorType& logical_output, const mid::TensorType& consumer_input,
    const mid::OperatorDispatch& consumer_dispatch, std::uint64_t producer_cycles) const {
  return inner.deferred_input_cycles(transform, source, logical_output, consumer_input,
                                     consumer_dispatch, producer_cycles);
}

} // namespace tavix_codegen::cost
