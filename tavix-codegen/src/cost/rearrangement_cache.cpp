// The rearrangement-cost cache behind the memoizing cost model.
#include <functional>

#include "tavix_codegen/cost/memoized_cost_model.hpp"

namespace tavix_codegen::cost {

namespace {
// Mixes each new hash into the seed with shifts of the seed itself, so the result depends on the
// order in which fields are combined.
void combine(std::size_t& seed, std::size_t hash) {
  seed ^= hash + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}
} // namespace

// Combines shape, precision, strategy, from and to in that fixed order. A key whose from and to
// are swapped therefore generally hashes differently.
std::size_t RearrangementKeyHash::operator()(const RearrangementKey& key) const noexcept {
  std::size_t seed = std::hash<graph::TensorShape>{}(key.shape);
  combine(seed, std::hash<mid::Precision>{}(key.precision));
  combine(seed, std::hash<mid::ConversionStrategy>{}(key.strategy));
  combine(seed, std::hash<mid::Layout>{}(key.from));
  combine(seed, std::hash<mid::Layout>{}(key.to));
  return seed;
}

// A single mutex guards the whole map. An equal key always gets back the same shared cell, and a
// new key creates an empty one on first use.
std::shared_ptr<RearrangementCell> RearrangementCache::cell(const RearrangementKey& key) {
  const std::lock_guard lock(mutex_);
  std::shared_ptr<RearrangementCell>& cell = cells_[key];
  if (!cell)
    cell = std::make_shared<RearrangementCell>();
  return cell;
}

} // namespace tavix_codegen::cost
