// The memoizing wrapper: each conversion computed once however many threads ask, cycles scaled
// by the spatial capacity over the larger tile count, every other price passed through.
#include "tavix_codegen/cost/memoized_cost_model.hpp"

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"

namespace tavix_codegen::cost {
namespace {

using namespace test_support;
using mid::Layout;
using mid::OperandMaterialization;

// Distinctive prices everywhere, so that a forwarded price is told apart from a default one.
struct DistinctModel : public CostModel {
  std::uint64_t operator_cycles(const mid::MidOperator&, const mid::OperatorDispatch&,
                                const mid::OperatorRequirements&, std::span<const mid::TensorType>,
                                const mid::TensorType&) const override {
    return 11;
  }
  std::uint64_t cast_cycles(const mid::TensorType&, const mid::Precision&) const override {
    return 13;
  }
  RearrangementCost rearrangement_cost(const graph::TensorShape&, const mid::Precision&,
                                       const mid::ConversionStrategy&, const mid::Layout&,
                                       const mid::Layout&) const override {
    // The forwarding test does not check this pair, since the wrapper scales rearrangement cycles
    // rather than passing them through.
    return {17, 19};
  }
  std::uint64_t operator_transition_cycles(const mid::MidOperator&, const mid::OperatorDispatch&,
                                           const mid::OperatorRequirements&,
                                           std::span<const mid::TensorType>,
                                           std::span<const mid::TensorType>,
                                           const mid::TensorType&) const override {
    // The wrapper must not return this 23: its transition price is the interface default, built
    // from the forwarded operator_cycles of 11.
    return 23;
  }
  ExchangeFootprint operator_exchange_footprint(const mid::MidOperator&,
                                                const mid::OperatorDispatch&,
                                                const mid::OperatorRequirements&,
                                                std::span<const mid::TensorType>,
                                                const mid::TensorType&) const override {
    return {29, 31};
  }
  std::uint64_t deferred_input_cycles(const mid::DeferredTransform&, const mid::TensorType&,
                                      const mid::TensorType&, const mid::TensorType&,
                                      const mid::OperatorDispatch&, std::uint64_t) const override {
    return 37;
  }
};

TEST(MemoizedCostModel, ForwardsEveryPriceButRearrangementsUnchanged) {
  const DistinctModel inner;
  // The capacity of 1472 plays no part here, because no rearrangement is requested.
  const MemoizedCostModel wrapper(inner, 1472);
  const mid::TensorType any = tensor(Layout::row_sharded(2));
  const std::vector<mid::TensorType> inputs{any};
  const mid::OperatorRequirements requirements{
      .inputs = {requirement(any, OperandMaterialization::Complete)},
      .output = requirement(any, OperandMaterialization::Complete)};
  EXPECT_EQ(wrapper.operator_cycles(GELU, POINTWISE, requirements, inputs, any), 11u);
  EXPECT_EQ(wrapper.cast_cycles(any, F32), 13u);
  // The footprint comes through as the inner pair, not as the interface's empty default.
  EXPECT_EQ(wrapper.operator_exchange_footprint(GELU, POINTWISE, requirements, inputs, any),
            (ExchangeFootprint{29, 31}));
  // The inner model's 37 comes back, not the 5 that the interface default would echo.
  EXPECT_EQ(wrapper.deferred_input_cycles(mid::deferred_transform::SplitLastAxisIntoLeading{2}, any,
                                          any, any, POINTWISE, 5),
            37u);
  // The wrapper keeps the interface's transition pricing rather than the wrapped model's.
  EXPECT_EQ(wrapper.operator_transition_cycles(GELU, POINTWISE, requirements, inputs, inputs, any),
            11u);
}

// One scaling case holds the wrapper's capacity, the tile counts of the source and target layouts,
// the inner price and the price the wrapper must return. Scaled cycles are ceil(inner cycles x
// capacity / max(from, to)), with a zero tile count taken as one, and exchange_row_bytes passes
// unchanged.
struct Scaling {
  const char* name;
  std::uint16_t spatial_capacity;
  std::uint16_t from_tiles;
  std::uint16_t to_tiles;
  RearrangementCost inner;
  RearrangementCost expected;
};

// Equals 2^61 - 1, as the static assertion in the default-operations test pins it.
constexpr std::uint64_t INFEASIBLE = TAVIX21_INFEASIBLE_CYCLES;

// Worked cases: 100 x 1472 / 64 = 2300; 100 x 16 / 64 = 25; 5 x 3 / 2 = 7.5, rounded up to 8.
// INFEASIBLE x 16 overflows and clamps to 2^64 - 1, whose quotient by 16 rounds up to 2^60.
// INFEASIBLE x 4 = 2^63 - 4 fits, so dividing by 4 restores INFEASIBLE. With no tiles the divisor
// is 1, and INFEASIBLE x 8 = 2^64 - 8 still fits.
const Scaling SCALINGS[] = {
    {"fewer tiles than the capacity cost more", 1472, 64, 16, {100, 7}, {2300, 7}},
    {"more tiles than the capacity cost less", 16, 64, 64, {100, 7}, {25, 7}},
    {"the quotient rounds up", 3, 2, 2, {5, 0}, {8, 0}},
    {"an infeasible price saturates before the division",
     16,
     16,
     16,
     {INFEASIBLE, INFEASIBLE},
     {std::uint64_t{1} << 60, INFEASIBLE}},
    {"an infeasible price stays on a small grid",
     4,
     4,
     4,
     {INFEASIBLE, INFEASIBLE},
     {INFEASIBLE, INFEASIBLE}},
    // Layouts on no tiles never validate; pricing them must not fail all the same.
    {"a conversion on no tiles counts as one tile",
     8,
     0,
     0,
     {INFEASIBLE, INFEASIBLE},
     {INFEASIBLE * 8, INFEASIBLE}},
};

TEST(MemoizedCostModel, ScalesCyclesByCapacityOverTheLargerTileCount) {
  for (const Scaling& scaling : SCALINGS) {
    SCOPED_TRACE(scaling.name);
    // Each case gets a fresh inner model and wrapper, so the cache starts empty and the call count
    // below belongs to this case alone.
    RecordingModel inner;
    inner.rearrangement = scaling.inner;
    const MemoizedCostModel wrapper(inner, scaling.spatial_capacity);
    const auto price = [&] {
      return wrapper.rearrangement_cost({64, 64}, F16, mid::ConversionStrategy::DirectRetile,
                                        Layout::row_sharded(scaling.from_tiles),
                                        Layout::row_sharded(scaling.to_tiles));
    };
    EXPECT_EQ(price(), scaling.expected);
    // A hit returns exactly what the first computation stored.
    EXPECT_EQ(price(), scaling.expected);
    // The second price was served from the cache, so the inner model ran once for the two calls.
    EXPECT_EQ(inner.rearrangement_calls, 1u);
  }
}

TEST(MemoizedCostModel, KeysOnAllFiveParts) {
  const RecordingModel inner;
  const MemoizedCostModel wrapper(inner, 8);
  const auto price = [&](const graph::TensorShape& shape, const mid::Precision& precision,
                         mid::ConversionStrategy strategy, std::uint16_t from, std::uint16_t to) {
    (void)wrapper.rearrangement_cost(shape, precision, strategy, Layout::row_sharded(from),
                                     Layout::row_sharded(to));
  };
  const auto direct = mid::ConversionStrategy::DirectRetile;
  // Nine calls over eight keys: the second repeats the first and is a hit, and each later call
  // changes exactly one of shape, precision, strategy, source tiles or target tiles from the
  // first, so each is a miss.
  price({64, 64}, F16, direct, 2, 4);
  price({64, 64}, F16, direct, 2, 4);
  price({64, 32}, F16, direct, 2, 4);
  price({64, 64}, F32, direct, 2, 4);
  // Two F8E4M3 precisions that differ only in scale exponent must count as different keys.
  price({64, 64}, mid::precision::F8E4M3{1}, direct, 2, 4);
  price({64, 64}, mid::precision::F8E4M3{2}, direct, 2, 4);
  price({64, 64}, F16, mid::ConversionStrategy::StageLogicalThenTransform, 2, 4);
  price({64, 64}, F16, direct, 4, 4);
  price({64, 64}, F16, direct, 2, 2);
  EXPECT_EQ(inner.rearrangement_calls, 8u);
}

TEST(MemoizedCostModel, TransitionRearrangementsGoThroughTheCache) {
  const RecordingModel inner;
  const MemoizedCostModel wrapper(inner, 64);
  const mid::TensorType stored = tensor(Layout::row_sharded(4));
  const mid::TensorType required = tensor(Layout::row_sharded(16));
  const mid::OperatorRequirements requirements{
      .inputs = {requirement(required, OperandMaterialization::DispatchSlices)},
      .output = requirement(required, OperandMaterialization::Complete)};
  const std::vector<mid::TensorType> sources{stored};
  const std::vector<mid::TensorType> inputs{required};
  // 100 cycles on 16 tiles of a 64-tile program count 400.
  for (int call = 0; call < 3; ++call)
    EXPECT_EQ(wrapper.operator_transition_cycles(GELU, POINTWISE, requirements, sources, inputs,
                                                 required),
              1400u);
  // Three transition prices reach the inner model once: the default transition pricing calls the
  // wrapper's own rearrangement_cost, so the second and third are cache hits.
  EXPECT_EQ(inner.rearrangement_calls, 1u);
}

TEST(MemoizedCostModel, ComputesEachKeyOnceUnderConcurrentCallers) {
  constexpr int THREADS = 16;
  constexpr std::uint16_t KEYS = 24;
  RecordingModel inner;
  // The 2 ms delay keeps each computation open long enough for other threads to ask for the same
  // key while it runs, which is when duplicate computations would show.
  inner.delay = std::chrono::milliseconds(2);
  const MemoizedCostModel wrapper(inner, 96);
  // Every thread blocks here until all 16 have arrived, so their requests overlap from the start.
  std::latch start(THREADS);
  // Each thread appends only to its own list, indexed by its number, and the lists are read only
  // after every join.
  std::vector<std::vector<RearrangementCost>> seen(THREADS);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < THREADS; ++thread) {
    threads.emplace_back([&, thread] {
      start.arrive_and_wait();
      // Every thread asks for every key, starting at a different one, several times over.
      for (int round = 0; round < 4; ++round) {
        for (std::uint16_t step = 0; step < KEYS; ++step) {
          // Keys are source tile counts 1 to 24; thread t starts at key t mod 24 + 1, so thread 3
          // asks for 4, 5, ..., 24, then 1, 2, 3.
          const auto key = static_cast<std::uint16_t>((step + thread) % KEYS + 1);
          seen[static_cast<std::size_t>(thread)].push_back(
              wrapper.rearrangement_cost({64, 64}, F16, mid::ConversionStrategy::DirectRetile,
                                         Layout::row_sharded(key), Layout::row_sharded(1)));
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  // Each of the 24 keys reached the inner model exactly once, despite many threads missing on the
  // same key at the same time.
  EXPECT_EQ(inner.rearrangement_calls, KEYS);
  const RearrangementCacheStatistics statistics = wrapper.rearrangements.statistics();
  // 16 threads x 4 rounds x 24 keys = 1536 lookups, counting hits and misses alike.
  EXPECT_EQ(statistics.lookups, std::uint64_t{THREADS} * 4 * KEYS);
  EXPECT_EQ(statistics.entries, KEYS);
  for (int thread = 0; thread < THREADS; ++thread) {
    const auto& costs = seen[static_cast<std::size_t>(thread)];
    for (std::size_t call = 0; call < costs.size(); ++call) {
      // Each round appends exactly KEYS results, so call % KEYS recovers the step within the round
      // and, from it, the key that was asked for.
      const auto key =
          static_cast<std::uint64_t>((call % KEYS + static_cast<std::size_t>(thread)) % KEYS + 1);
      // The target is on one tile, so the divisor is the key itself: for key 5, ceil(9600 / 5) =
      // 1920, computed as (9600 + 4) / 5. The 7 exchange row bytes are unchanged.
      EXPECT_EQ(costs[call], (RearrangementCost{(100 * 96 + key - 1) / key, 7}))
          << "thread " << thread << " call " << call;
    }
  }
}

// Each rearrangement waits until a second one has started: it finishes only when the two are
// computed at the same time, so a lock held across computations shows as a timeout.
struct RendezvousModel : public CostModel {
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  // Counts the computations that have begun; mutex guards it and timed_out.
  mutable int started = 0;
  mutable bool timed_out = false;

  std::uint64_t operator_cycles(const mid::MidOperator&, const mid::OperatorDispatch&,
                                const mid::OperatorRequirements&, std::span<const mid::TensorType>,
                                const mid::TensorType&) const override {
    return 0;
  }
  std::uint64_t cast_cycles(const mid::TensorType&, const mid::Precision&) const override {
    return 0;
  }
  RearrangementCost rearrangement_cost(const graph::TensorShape&, const mid::Precision&,
                                       const mid::ConversionStrategy&, const mid::Layout&,
                                       const mid::Layout&) const override {
    std::unique_lock lock(mutex);
    ++started;
    arrived.notify_all();
    // Waits up to 10 seconds for a second computation to begin. If the wrapper held a lock across
    // computations, the second could not start, so the wait would expire and set timed_out;
    // returning anyway keeps that failure from hanging the test.
    if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return started >= 2; }))
      timed_out = true;
    return {1, 0};
  }
};

TEST(MemoizedCostModel, DifferentKeysAreComputedInParallel) {
  const RendezvousModel inner;
  // The capacity and the cycles returned do not matter here, only whether the two computations
  // overlap.
  const MemoizedCostModel wrapper(inner, 1);
  std::vector<std::thread> threads;
  // Tile counts 1 and 2 make two distinct keys, so neither call can be answered by the other's
  // cache entry.
  for (const std::uint16_t tiles : {std::uint16_t{1}, std::uint16_t{2}}) {
    threads.emplace_back([&, tiles] {
      (void)wrapper.rearrangement_cost({64, 64}, F16, mid::ConversionStrategy::DirectRetile,
                                       Layout::row_sharded(tiles), Layout::row_sharded(1));
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Read after both joins, so both computations have finished writing timed_out.
  EXPECT_FALSE(inner.timed_out);
}

} // namespace
} // namespace tavix_codegen::cost
