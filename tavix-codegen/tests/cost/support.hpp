// Small cost models and operands shared by the cost unit's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "tavix_codegen/cost/cost_model.hpp"
#include "tavix_codegen/mid/layout.hpp"

namespace tavix_codegen::cost::test_support {

inline const mid::Precision F16 = mid::precision::F16{};
inline const mid::Precision F32 = mid::precision::F32{};

inline const mid::MidOperator GELU = mid::mid_operator::Gelu{};
inline const mid::OperatorDispatch POINTWISE =
    mid::operator_dispatch::Pointwise{.kernel = mid::tile_kernel_spec::Gelu{}};

// Every test operand is 64 by 64, so tests vary only layout and precision, with F16 unless another
// is given.
inline mid::TensorType tensor(const mid::Layout& layout, const mid::Precision& precision = F16) {
  return mid::TensorType::create({64, 64}, precision, layout);
}

inline mid::OperandRequirement requirement(const mid::TensorType& tensor,
                                           mid::OperandMaterialization materialization) {
  // Takes the tensor's format and a fixed 8, then overrides the materialization, so each test
  // chooses Complete or DispatchSlices per operand.
  return mid::OperandRequirement::create(tensor.format, 8).with_materialization(materialization);
}

// Prices every operator at 1000 cycles and every rearrangement at `rearrangement`, counting and
// recording the rearrangements it is asked for. Safe to call from several threads.
struct RecordingModel : public CostModel {
  // Holds one call's arguments; the defaulted equality lets tests compare a whole record with
  // EXPECT_EQ.
  struct Rearrangement {
    graph::TensorShape shape;
    mid::Precision precision;
    mid::ConversionStrategy strategy;
    mid::Layout from;
    mid::Layout to;
    bool operator==(const Rearrangement&) const = default;
  };

  // Returned by every rearrangement_cost call and read without the lock, so tests set it before
  // any call.
  RearrangementCost rearrangement{100, 7};
  // Lengthens each rearrangement so that concurrent callers meet while it is computed.
  std::chrono::microseconds delay{0};
  // Atomic and raised before the delay, so calls that overlap are all counted.
  mutable std::atomic<std::uint64_t> rearrangement_calls{0};
  mutable std::mutex mutex;
  mutable std::vector<Rearrangement> rearrangements;

  std::uint64_t operator_cycles(const mid::MidOperator&, const mid::OperatorDispatch&,
                                const mid::OperatorRequirements&, std::span<const mid::TensorType>,
                                const mid::TensorType&) const override {
    return 1000;
  }
  std::uint64_t cast_cycles(const mid::TensorType&, const mid::Precision&) const override {
    return 3;
  }
  RearrangementCost rearrangement_cost(const graph::TensorShape& shape,
                                       const mid::Precision& precision,
                                       const mid::ConversionStrategy& strategy,
                                       const mid::Layout& from,
                                       const mid::Layout& to) const override {
    ++rearrangement_calls;
    // Sleeps outside the lock, so concurrent calls overlap instead of queuing behind the mutex.
    std::this_thread::sleep_for(delay);
    // Guards only the vector of records.
    const std::lock_guard lock(mutex);
    rearrangements.push_back({shape, precision, strategy, from, to});
    return rearrangement;
  }
};

} // namespace tavix_codegen::cost::test_support
