// The records the mid-level plan search keeps per partial plan of a region: the branch itself,
// the id-free future state that groups branches for pruning, the seven-cost objective with its
// Pareto dominance, the coarse format signature used for diversity, the per-operation plan-cache
// key and the constraints a repeat body puts on its own planning.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/deferred_transform.hpp"
#include "tavix_codegen/mid/lowering/lowering_state.hpp"
#include "tavix_codegen/mid/lowering/operation_list.hpp"
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/mid/planning/element_order_compatibility.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/mid/tiling.hpp"
#include "tavix_codegen/mid/value_id.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

// One partial plan of a region. Branches make their mid values independently, so one graph value
// can stand behind different ids in different branches. A copy shares the operations and values
// it does not change with its original, so the variants of one branch cost little more than what
// each adds.
struct BeamBranch {
  // The mid value that currently stands for each graph value the region has produced or received.
  std::map<graph::ValueId, MidValueId> values;
  LoweringState state;
  // In program order.
  OperationList operations;
  // As estimated after the last operation, once the branch has passed the memory test.
  MemoryPeaks peak_memory;
};
TAVIX_DESCRIBE(BeamBranch, values, state, operations, peak_memory)

// What a later operation can see of one live graph value.
struct FutureValueState {
  graph::ValueId origin;
  TensorType tensor_type;
  bool automatic_input = false;
  bool parameter = false;
  // How often the value's allocation counts in the region's memory estimates.
  std::uint32_t allocation_copies = 1;
  // The value's storage group, numbered by first appearance within the state.
  std::uint32_t storage_class = 0;

  auto operator<=>(const FutureValueState&) const = default;
};
TAVIX_DESCRIBE(FutureValueState, origin, tensor_type, automatic_input, parameter, allocation_copies,
               storage_class)

// A live head split that a branch left as a view of its source.
struct FutureDeferredState {
  // The graph value of the view.
  graph::ValueId origin;
  TensorType source_type;
  bool source_automatic_input = false;
  bool source_parameter = false;
  std::uint32_t source_storage_class = 0;
  DeferredTransform transform;
  // What the producer costs when nobody fuses the view.
  std::uint64_t unfused_cycles = 0;
  // A consumer in the branch already reads the view directly.
  bool claimed = false;

  auto operator<=>(const FutureDeferredState&) const = default;
};
TAVIX_DESCRIBE(FutureDeferredState, origin, source_type, source_automatic_input, source_parameter,
               source_storage_class, transform, unfused_cycles, claimed)

// One required equal-format pair: both graph values, and whether both are bound to values of
// equal formats.
using EqualFormatOutcome = std::tuple<graph::ValueId, graph::ValueId, bool>;

// A branch as the operations still to come see it: no mid ids, no history, no costs. Branches
// with equal states compete in one Pareto group.
struct FutureBeamState {
  // Ascending by graph value.
  std::vector<FutureValueState> values;
  // Ascending by the view's graph value.
  std::vector<FutureDeferredState> deferred;
  // In the order of the region's required pairs.
  std::vector<EqualFormatOutcome> equal_formats_satisfied;

  auto operator<=>(const FutureBeamState&) const = default;
};
TAVIX_DESCRIBE(FutureBeamState, values, deferred, equal_formats_satisfied)

// The costs of a branch, each smaller-is-better. `exchange_rows` comes last here although it is
// the fourth field of MemoryPeaks.
struct BeamObjective {
  std::uint64_t cycles = 0;
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t maximum_standard_allocation = 0;
  std::uint64_t standard_contiguous_overflow = 0;
  std::uint64_t exchange_rows = 0;

  // No field larger than `other`'s and at least one smaller.
  [[nodiscard]] bool dominates(const BeamObjective& other) const;

  bool operator==(const BeamObjective&) const = default;
};
TAVIX_DESCRIBE(BeamObjective, cycles, standard, interleaved, total, maximum_standard_allocation,
               standard_contiguous_overflow, exchange_rows)

// One live value's format without block sizes, partition or tile counts, padding or replicas:
// the value, its precision, element-order class, memory class and tiled axes in tiling order.
using ValueFormatClass = std::tuple<graph::ValueId, Precision, ElementOrderCompatibility,
                                    MemoryClass, std::vector<TensorAxis>>;

struct FutureFormatCompatibility {
  // Ascending by graph value.
  std::vector<ValueFormatClass> values;

  auto operator<=>(const FutureFormatCompatibility&) const = default;
};
TAVIX_DESCRIBE(FutureFormatCompatibility, values)

// A branch with what pruning ranks it by.
struct RankedBeamBranch {
  BeamBranch branch;
  BeamObjective objective;
  FutureFormatCompatibility compatibility;
  // The branch's position among the expanded branches: unique, the final tie-break.
  std::uint64_t order = 0;
};

// Two branches whose operation inputs agree in these fields get the same candidate plans.
struct PlanCacheKey {
  std::vector<graph::TensorShape> input_shapes;
  std::vector<bool> parameter_inputs;
  // (input position, its current format), ascending by position.
  std::vector<std::pair<std::uint64_t, TensorFormat>> format_sensitive_inputs;

  auto operator<=>(const PlanCacheKey&) const = default;
};
TAVIX_DESCRIBE(PlanCacheKey, input_shapes, parameter_inputs, format_sensitive_inputs)

// What an enclosing repeat requires of the planning of its body; empty for the top level.
struct RegionPlanningConstraints {
  // Graph values whose allocation counts that many times (the iterated arguments, once per
  // iteration); an absent value counts once.
  std::map<graph::ValueId, std::uint32_t> allocation_copies;
  // Pairs whose mid values must end in equal formats: each carried value's yield and the
  // argument it feeds back into.
  std::vector<std::pair<graph::ValueId, graph::ValueId>> required_equal_formats;

  bool operator==(const RegionPlanningConstraints&) const = default;
};
TAVIX_DESCRIBE(RegionPlanningConstraints, allocation_copies, required_equal_formats)

// The format classes of the values of `future_origins` that `branch` binds.
[[nodiscard]] FutureFormatCompatibility
future_format_compatibility(const BeamBranch& branch,
                            const std::set<graph::ValueId>& future_origins);

} // namespace tavix_codegen::mid
