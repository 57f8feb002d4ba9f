// The caching wrapper the mid-level lowering prices through: rearrangement prices are computed
// once per distinct conversion and scaled to the program's tile count; every other price passes
// straight to the wrapped model. Safe to call from many threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "tavix_codegen/cost/cost_model.hpp"
#include "tavix_platform/describe.hpp"
#include "tavix_platform/hash.hpp"

namespace tavix_codegen::cost {

// A conversion, as owned copies; equal keys are equal in all five parts.
struct RearrangementKey {
  graph::TensorShape shape;
  mid::Precision precision;
  mid::ConversionStrategy strategy;
  mid::Layout from;
  mid::Layout to;
  bool operator==(const RearrangementKey&) const = default;
};
TAVIX_DESCRIBE(RearrangementKey, shape, precision, strategy, from, to)

// A once-initialised price: the first caller computes it, concurrent callers of the same cell
// wait for that computation and read its value.
class RearrangementCell {
public:
  template <typename Compute> [[nodiscard]] RearrangementCost get_or_init(Compute&& compute) {
    if (ready_.load(std::memory_order_acquire))
      return cost_;
    const std::lock_guard lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      cost_ = compute();
      ready_.store(true, std::memory_order_release);
    }
    return cost_;
  }

private:
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  RearrangementCost cost_;
};

// How often the cache was asked, and how many distinct conversions it priced.
struct RearrangementCacheStatistics {
  std::uint64_t lookups = 0;
  std::uint64_t entries = 0;
};

// The map from conversion to cell, in shards of their own lock chosen by the key's hash, which
// is computed before any lock is taken: every worker thread of the search looks prices up here,
// and one lock made them queue. A lock is held only to find or insert a cell, never while a
// price is computed; a cell is shared, so it outlives a rehash of its shard. The shards are
// only looked up, never iterated, so their hashing order reaches no product.
class RearrangementCache {
public:
  [[nodiscard]] std::shared_ptr<RearrangementCell> cell(RearrangementKey key);
  [[nodiscard]] RearrangementCacheStatistics statistics() const;

private:
  struct HashedKey {
    std::size_t hash = 0;
    RearrangementKey key;
    bool operator==(const HashedKey& other) const { return key == other.key; }
  };
  struct StoredHash {
    [[nodiscard]] std::size_t operator()(const HashedKey& hashed) const noexcept {
      return hashed.hash;
    }
  };
  struct Shard {
    mutable std::mutex mutex;
    std::uint64_t lookups = 0;
    std::unordered_map<HashedKey, std::shared_ptr<RearrangementCell>, StoredHash> cells;
  };
  static constexpr std::size_t SHARDS = 16;
  std::array<Shard, SHARDS> shards_;
};

class MemoizedCostModel final : public CostModel {
public:
  // `inner` is borrowed: the wrapper never outlives it.
  MemoizedCostModel(const CostModel& inner_model, std::uint16_t capacity)
      : inner(inner_model), spatial_capacity(capacity) {}

  MemoizedCostModel(const MemoizedCostModel&) = delete;
  MemoizedCostModel& operator=(const MemoizedCostModel&) = delete;

  [[nodiscard]] std::uint64_t operator_cycles(const mid::MidOperator& mid_operator,
                                              const mid::OperatorDispatch& dispatch,
                                              const mid::OperatorRequirements& requirements,
                                              std::span<const mid::TensorType> inputs,
                                              const mid::TensorType& output) const override;

  [[nodiscard]] std::uint64_t cast_cycles(const mid::TensorType& input,
                                          const mid::Precision& to) const override;

  // Cached: the wrapped model's cycles times the spatial capacity over the larger tile count of
  // the two layouts, rounded up; a conversion on fewer tiles than the program is charged more.
  // The exchange-row bytes stay as the wrapped model gave them.
  [[nodiscard]] RearrangementCost rearrangement_cost(const graph::TensorShape& shape,
                                                     const mid::Precision& precision,
                                                     const mid::ConversionStrategy& strategy,
                                                     const mid::Layout& from,
                                                     const mid::Layout& to) const override;

  [[nodiscard]] ExchangeFootprint operator_exchange_footprint(
      const mid::MidOperator& mid_operator, const mid::OperatorDispatch& dispatch,
      const mid::OperatorRequirements& requirements, std::span<const mid::TensorType> inputs,
      const mid::TensorType& output) const override;

  [[nodiscard]] std::uint64_t deferred_input_cycles(const mid::DeferredTransform& transform,
                                                    const mid::TensorType& source,
                                                    const mid::TensorType& logical_output,
                                                    const mid::TensorType& consumer_input,
                                                    const mid::OperatorDispatch& consumer_dispatch,
                                                    std::uint64_t producer_cycles) const override;

  // operator_transition_cycles is the interface's default, run on this wrapper, so its
  // rearrangements go through the cache.

  const CostModel& inner;
  const std::uint16_t spatial_capacity;
  mutable RearrangementCache rearrangements;
};

} // namespace tavix_codegen::cost
