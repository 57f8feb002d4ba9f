// The per-tile memory peaks of a region of mid-level operations, by a liveness walk: values are
// live from their definition to their last use, a streamed conversion result is charged to the
// value it streams from, and a value may count several times (the iterated storage of a repeat).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/mid/value_id.hpp"
#include "tavix_platform/describe.hpp"
#include "tavix_platform/persistent_vector.hpp"

namespace tavix_codegen::mid {
struct MidOperation;
struct MidValue;
struct TensorType;
} // namespace tavix_codegen::mid

namespace tavix_codegen::estimate {

// What the operand requirements of a region ask of one value's storage.
struct AllocationRequirement {
  // The largest readable tail, in bytes, any requirement asks behind the value.
  std::uint64_t access_tail = 0;
  // Some memory relation requires the value to have memory elements of its own.
  bool distinct_element = false;
  bool operator==(const AllocationRequirement&) const = default;
};
TAVIX_DESCRIBE(AllocationRequirement, access_tail, distinct_element)

using AllocationRequirements = std::map<mid::MidValueId, AllocationRequirement>;

// Streamed conversion results mapped to the values they stream from.
using AllocationAliases = std::map<mid::MidValueId, mid::MidValueId>;

[[nodiscard]] AllocationRequirements
allocation_requirements(std::span<const mid::MidOperation> operations);

// The largest shard plus the tail; a distinct value is rounded up to whole memory elements
// of its class.
[[nodiscard]] mid::MemoryUsage allocation_memory(const mid::TensorType& tensor,
                                                 std::uint64_t access_tail, bool distinct_element);

// A value without a requirement entry takes the default requirement.
[[nodiscard]] mid::MemoryUsage value_allocation(mid::MidValueId value,
                                                std::span<const mid::MidValue> values,
                                                const AllocationRequirements& requirements);

// The largest standard part among the values' allocations, 0 for none.
[[nodiscard]] std::uint64_t maximum_standard_allocation(const std::set<mid::MidValueId>& values_set,
                                                        std::span<const mid::MidValue> values,
                                                        const AllocationRequirements& requirements);

// Follows the aliases from `value` to a value that streams from nothing.
[[nodiscard]] mid::MidValueId allocation_root(mid::MidValueId value,
                                              const AllocationAliases& aliases);

// The operation's inputs and, for a repeat, every value of every iterated sequence.
[[nodiscard]] std::vector<mid::MidValueId>
operation_value_inputs(const mid::MidOperation& operation);

[[nodiscard]] mid::MemoryPeaks region_peak_memory(std::span<const mid::MidValueId> initial,
                                                  std::span<const mid::MidOperation> operations,
                                                  std::span<const mid::MidValueId> outputs,
                                                  std::span<const mid::MidValue> values);

// Each allocation root in `allocation_multiplicity` counts that many times in both classes.
[[nodiscard]] mid::MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const mid::MidValueId> initial, std::span<const mid::MidOperation> operations,
    std::span<const mid::MidValueId> outputs, std::span<const mid::MidValue> values,
    const std::map<mid::MidValueId, std::uint32_t>& allocation_multiplicity);

// The same peaks from the persistent lists a planning branch keeps.
[[nodiscard]] mid::MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const mid::MidValueId> initial, std::span<const mid::MidOperation> operations,
    std::span<const mid::MidValueId> outputs,
    const tavix_platform::PersistentVector<mid::MidValue>& values,
    const std::map<mid::MidValueId, std::uint32_t>& allocation_multiplicity);
[[nodiscard]] mid::MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const mid::MidValueId> initial,
    const tavix_platform::PersistentVector<mid::MidOperation>& operations,
    std::span<const mid::MidValueId> outputs,
    const tavix_platform::PersistentVector<mid::MidValue>& values,
    const std::map<mid::MidValueId, std::uint32_t>& allocation_multiplicity);

} // namespace tavix_codegen::estimate
