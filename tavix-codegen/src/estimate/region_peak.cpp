// The region peak walk. Observations fold each moment's usage into the peaks: before the first
// operation, during each operation (its results and temporary memory included), and at the end.
#include "tavix_codegen/estimate/region_peak.hpp"

#include <algorithm>
#include <limits>

#include "tavix_codegen/estimate/shard_size.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::estimate {

namespace {

using tavix_platform::saturating_add;
using tavix_platform::saturating_mul;

// Keeps the largest tail any use asks of a value; operator[] creates a default entry for a value
// first seen here.
void raise_tail(AllocationRequirements& requirements, mid::MidValueId value, std::uint64_t tail) {
  AllocationRequirement& requirement = requirements[value];
  requirement.access_tail = std::max(requirement.access_tail, tail);
}

// Input tails pair by position up to the shorter of the two lists, and the output's tail applies
// only to the first result.
void add_operator_requirements(const mid::MidOperation& operation, const mid::OperatorPlan& plan,
                               AllocationRequirements& requirements) {
  const mid::OperatorRequirements& operands = plan.requirements;
  const std::size_t paired = std::min(operation.inputs.size(), operands.inputs.size());
  for (std::size_t index = 0; index < paired; ++index)
    raise_tail(requirements, operation.inputs[index], operands.inputs[index].access_tail_bytes);
  if (!operation.results.empty())
    raise_tail(requirements, operation.results[0], operands.output.access_tail_bytes);
  // An Input operand with an index in range marks that input, and an out-of-range index marks
  // nothing. Any other operand kind marks the first result.
  for (const mid::MemoryRelation& relation : operands.memory_relations) {
    for (const mid::MemoryOperand& operand :
         std::get<mid::memory_relation::DistinctElements>(relation).operands) {
      const auto* input = std::get_if<mid::memory_operand::Input>(&operand);
      if (input != nullptr && input->index < operation.inputs.size())
        requirements[operation.inputs[input->index]].distinct_element = true;
      if (input == nullptr && !operation.results.empty())
        requirements[operation.results[0]].distinct_element = true;
    }
  }
}

// Values by id, read from a plain list or a persistent one alike.
class ValueTable {
public:
  // The table keeps pointers into the caller's storage, so that storage must outlive the table and
  // must not move.
  explicit ValueTable(std::span<const mid::MidValue> values) {
    values_.reserve(values.size());
    for (const mid::MidValue& value : values)
      values_.push_back(&value);
  }
  explicit ValueTable(const tavix_platform::PersistentVector<mid::MidValue>& values) {
    values_.reserve(values.size());
    for (const mid::MidValue& value : values)
      values_.push_back(&value);
  }

  // A value with no recorded requirement gets a default-constructed one.
  [[nodiscard]] mid::MemoryUsage allocation(mid::MidValueId value,
                                            const AllocationRequirements& requirements) const {
    TAVIX_INVARIANT(value.index() < values_.size(), "value {} is outside the {} values",
                    value.position, values_.size());
    const auto found = requirements.find(value);
    const AllocationRequirement requirement =
        found == requirements.end() ? AllocationRequirement{} : found->second;
    return allocation_memory(values_[value.index()]->tensor_type, requirement.access_tail,
                             requirement.distinct_element);
  }

  // Returns the largest standard-class allocation among the given values, or 0 for an empty set.
  [[nodiscard]] std::uint64_t
  maximum_standard_allocation(const std::set<mid::MidValueId>& values_set,
                              const AllocationRequirements& requirements) const {
    std::uint64_t largest = 0;
    for (const mid::MidValueId value : values_set)
      largest = std::max(largest, allocation(value, requirements).standard);
    return largest;
  }

private:
  std::vector<const mid::MidValue*> values_;
};

template <typename Operations>
AllocationRequirements requirements_of(const Operations& operations) {
  AllocationRequirements requirements;
  for (const mid::MidOperation& operation : operations) {
    if (operation.operator_plan)
      add_operator_requirements(operation, *operation.operator_plan, requirements);
    if (!operation.conversion_plan)
      continue;
    if (!operation.inputs.empty())
      raise_tail(requirements, operation.inputs[0],
                 operation.conversion_plan->input.access_tail_bytes);
    if (!operation.results.empty())
      raise_tail(requirements, operation.results[0],
                 operation.conversion_plan->output.access_tail_bytes);
  }
  return requirements;
}

// Streamed conversion results, which occupy no memory of their own.
template <typename Operations> AllocationAliases streamed_aliases(const Operations& operations) {
  // Only a conversion whose output is dispatch slices creates an alias, mapping its first result
  // to its first input.
  AllocationAliases aliases;
  for (const mid::MidOperation& operation : operations) {
    if (!operation.conversion_plan || operation.inputs.empty() || operation.results.empty())
      continue;
    if (operation.conversion_plan->output.materialization ==
        mid::OperandMaterialization::DispatchSlices)
      aliases[operation.results[0]] = operation.inputs[0];
  }
  return aliases;
}

// Every appearance counts, so a value one operation reads twice needs two uses to be released.
// Each region output adds one more use, so outputs are never released during the walk.
template <typename Operations>
std::map<mid::MidValueId, std::uint32_t> use_counts(const Operations& operations,
                                                    std::span<const mid::MidValueId> outputs) {
  std::map<mid::MidValueId, std::uint32_t> counts;
  const auto use = [&](mid::MidValueId value) {
    std::uint32_t& count = counts[value];
    TAVIX_INVARIANT(count < std::numeric_limits<std::uint32_t>::max(),
                    "value {} is used more than 2^32 - 1 times", value.position);
    ++count;
  };
  for (const mid::MidOperation& operation : operations) {
    for (const mid::MidValueId value : operation_value_inputs(operation))
      use(value);
  }
  for (const mid::MidValueId value : outputs)
    use(value);
  return counts;
}

// The walk's fixed inputs and its peaks so far.
struct PeakWalk {
  const ValueTable& values;
  const AllocationRequirements& requirements;
  const AllocationAliases& aliases;
  // Copies per root allocation; a root not listed counts once.
  const std::map<mid::MidValueId, std::uint32_t>& multiplicity;
  mid::MemoryPeaks peaks;

  // One moment: the allocations of `live`'s roots, each as often as its multiplicity, plus
  // `extra`; the largest standard allocation is at least `extra_allocation`.
  void observe(const std::set<mid::MidValueId>& live, const mid::MemoryUsage& extra,
               std::uint64_t extra_allocation) {
    // Aliased values collapse to one root, so a streamed result and its source are charged once.
    std::set<mid::MidValueId> roots;
    for (const mid::MidValueId value : live)
      roots.insert(allocation_root(value, aliases));
    mid::MemoryUsage usage;
    for (const mid::MidValueId root : roots) {
      const mid::MemoryUsage allocation = values.allocation(root, requirements);
      const auto found = multiplicity.find(root);
      // A root with 1000 standard bytes and multiplicity 3 counts as 3000.
      const std::uint64_t copies = found == multiplicity.end() ? 1 : found->second;
      usage = usage.saturating_add({saturating_mul(allocation.standard, copies),
                                    saturating_mul(allocation.interleaved, copies)});
    }
    usage = usage.saturating_add(extra);
    // The largest single allocation is tracked apart from the sum, and copies of a root do not
    // enlarge it.
    const std::uint64_t allocation =
        std::max(values.maximum_standard_allocation(roots, requirements), extra_allocation);
    peaks.observe(usage, allocation);
  }
};

} // namespace

AllocationRequirements allocation_requirements(std::span<const mid::MidOperation> operations) {
  // Collects requirements over a plain span, the same way the peak walk does.
  return requirements_of(operations);
}

// Adds the access tail to the largest shard, then rounds up to whole memory elements when the
// value needs distinct elements. With 64-byte elements, 1000 + 30 = 1030 bytes become 17 × 64 =
// 1088.
mid::MemoryUsage allocation_memory(const mid::TensorType& tensor, std::uint64_t access_tail,
                                   bool distinct_element) {
  const mid::MemoryClass memory_class = tensor.format.layout.memory_class;
  std::uint64_t bytes = saturating_add(maximum_shard_bytes(tensor), access_tail);
  if (distinct_element) {
    const std::uint64_t element = mid::memory_element_bytes(memory_class);
    bytes = saturating_mul(tavix_platform::div_ceil(bytes, element), element);
  }
  mid::MemoryUsage usage;
  usage.add_class(memory_class, bytes);
  return usage;
}

// Gives the same result as ValueTable::allocation, over a plain span of values.
mid::MemoryUsage value_allocation(mid::MidValueId value, std::span<const mid::MidValue> values,
                                  const AllocationRequirements& requirements) {
  TAVIX_INVARIANT(value.index() < values.size(), "value {} is outside the {} values",
                  value.position, values.size());
  const auto found = requirements.find(value);
  const AllocationRequirement requirement =
      found == requirements.end() ? AllocationRequirement{} : found->second;
  return allocation_memory(values[value.index()].tensor_type, requirement.access_tail,
                           requirement.distinct_element);
}

std::uint64_t maximum_standard_allocation(const std::set<mid::MidValueId>& values_set,
                                          std::span<const mid::MidValue> values,
                                          const AllocationRequirements& requirements) {
  std::uint64_t largest = 0;
  for (const mid::MidValueId value : values_set)
    largest = std::max(largest, value_allocation(value, values, requirements).standard);
  return largest;
}

// The loop allows one lookup more than there are aliases. For c → b → a, with a unaliased, it
// returns a on the third lookup, and only a cycle can outlast the bound.
mid::MidValueId allocation_root(mid::MidValueId value, const AllocationAliases& aliases) {
  // A result streams from an earlier value, so a chain is never longer than the map.
  for (std::size_t step = 0; step <= aliases.size(); ++step) {
    const auto found = aliases.find(value);
    if (found == aliases.end())
      return value;
    value = found->second;
  }
  TAVIX_UNREACHABLE("streamed aliases of value {} form a cycle", value.position);
}

std::vector<mid::MidValueId> operation_value_inputs(const mid::MidOperation& operation) {
  std::vector<mid::MidValueId> inputs = operation.inputs;
  // A Repeat also reads every value of its iterated input sequences; duplicates are kept, so each
  // adds a use.
  if (const auto* repeat = std::get_if<mid::mid_operation_kind::Repeat>(&operation.kind)) {
    for (const std::vector<mid::MidValueId>& sequence : repeat->repeat.iterated_inputs)
      inputs.insert(inputs.end(), sequence.begin(), sequence.end());
  }
  return inputs;
}

mid::MemoryPeaks region_peak_memory(std::span<const mid::MidValueId> initial,
                                    std::span<const mid::MidOperation> operations,
                                    std::span<const mid::MidValueId> outputs,
                                    std::span<const mid::MidValue> values) {
  // An empty multiplicity map makes every root count once.
  return region_peak_memory_with_multiplicity(initial, operations, outputs, values, {});
}

namespace {

template <typename Operations>
mid::MemoryPeaks peaks_of(std::span<const mid::MidValueId> initial, const Operations& operations,
                          std::span<const mid::MidValueId> outputs, const ValueTable& values,
                          const std::map<mid::MidValueId, std::uint32_t>& allocation_multiplicity) {
  // Requirements, aliases and use counts all come from this region's operations alone.
  const AllocationRequirements requirements = requirements_of(operations);
  const AllocationAliases aliases = streamed_aliases(operations);
  std::map<mid::MidValueId, std::uint32_t> uses = use_counts(operations, outputs);

  PeakWalk walk{values, requirements, aliases, allocation_multiplicity, {}};
  // Initial values stay live until their last read here, and one that nothing reads stays live to
  // the end.
  std::set<mid::MidValueId> live(initial.begin(), initial.end());
  walk.observe(live, {}, 0);
  for (const mid::MidOperation& operation : operations) {
    // During an operation, its inputs, its results and its temporary memory all count at once.
    std::set<mid::MidValueId> during = live;
    during.insert(operation.results.begin(), operation.results.end());
    walk.observe(during, operation.memory.temporary,
                 operation.memory.maximum_standard_temporary_allocation);
    // Inputs are released only after the operation, so they still count during it. A count already
    // at zero stays there instead of wrapping.
    for (const mid::MidValueId value : operation_value_inputs(operation)) {
      std::uint32_t& count = uses[value];
      if (count > 0)
        --count;
      if (count == 0)
        live.erase(value);
    }
    // A result that nothing later reads and that is not an output counts only during its own
    // operation.
    for (const mid::MidValueId result : operation.results) {
      if (uses[result] != 0)
        live.insert(result);
    }
  }
  // The last moment is the live set after every operation, with no temporary memory.
  walk.observe(live, {}, 0);

  // Exchange rows of all operations are summed and added to the standard and total peaks as if all
  // were held at once, not per moment.
  std::uint64_t exchange_rows = 0;
  for (const mid::MidOperation& operation : operations)
    exchange_rows = saturating_add(exchange_rows, operation.memory.exchange_row_bytes);
  mid::MemoryPeaks peaks = walk.peaks;
  // The summed exchange rows are also reported on their own.
  peaks.exchange_rows = exchange_rows;
  peaks.standard = saturating_add(peaks.standard, exchange_rows);
  peaks.total = saturating_add(peaks.total, exchange_rows);
  return peaks;
}

} // namespace

// The three overloads differ only in the storage the values and operations come from.
mid::MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const mid::MidValueId> initial, std::span<const mid::MidOperation> operations,
    std::span<const mid::MidValueId> outputs, std::span<const mid::MidValue> values,
    const std::map<mid::MidValueId, std::uint32_t>& allocation_multiplicity) {
  return peaks_of(initial, operations, outputs, ValueTable(values), allocation_multiplicity);
}

mid::MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const mid::MidValueId> initial, std::span<const mid::MidOperation> operations,
    std::span<const mid::MidValueId> outputs,
    const tavix_platform::PersistentVector<mid::MidValue>& values,
    const std::map<mid::MidValueId, std::uint32_t>& allocation_multiplicity) {
  return peaks_of(initial, operations, outputs, ValueTable(values), allocation_multiplicity);
}

mid::MemoryPeaks region_peak_memory_with_multiplicity(
    std::span<const mid::MidValueId> initial,
    const tavix_platform::PersistentVector<mid::MidOperation>& operations,
    std::span<const mid::MidValueId> outputs,
    const tavix_platform::PersistentVector<mid::MidValue>& values,
    const std::map<mid::MidValueId, std::uint32_t>& allocation_multiplicity) {
  return peaks_of(initial, operations, outputs, ValueTable(values), allocation_multiplicity);
}

} // namespace tavix_codegen::estimate
