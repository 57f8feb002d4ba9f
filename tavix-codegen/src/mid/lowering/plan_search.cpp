// The plan search of one region. Feasibility, the memory test and the choice among branches run on
// the calling thread; enumerating plans, pricing conversions, applying and measuring the variants
// and ranking the branches run on the shared pool, and every result is taken in beam order and
// variant order, so nothing the search returns or logs depends on the number of threads.
#include "tavix_codegen/mid/lowering/plan_search.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "log_targets.hpp"
#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/graph/operation.hpp"
#include "tavix_codegen/mid/lowering/beam.hpp"
#include "tavix_codegen/mid/lowering/beam_pruning.hpp"
#include "tavix_codegen/mid/lowering/lowering_state.hpp"
#include "tavix_codegen/mid/lowering/plan_application.hpp"
#include "tavix_codegen/mid/lowering/repeat_lowering.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/planning/plans.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/must.hpp"
#include "tavix_platform/parallel_map.hpp"

namespace tavix_codegen::mid {

namespace {

// Variants applied, measured and pruned together; enough to keep the pool busy.
constexpr std::uint64_t EVALUATION_BLOCK = 4096;

using Bindings = std::map<graph::ValueId, MidValueId>;
using tavix_platform::log::field;

// What one call plans from; fixed for the whole call.
struct RegionSearch {
  std::span<const graph::Operation> source;
  std::span<const graph::ValueId> required_outputs;
  const std::map<graph::ValueId, graph::TensorShape>& shapes;
  const graph::ComputeGraph& graph;
  const PipelineConfig& config;
  const cost::MemoizedCostModel& costs;
  const RegionPlanningConstraints& constraints;
  // The region's values bound when it starts, ascending by graph value.
  std::vector<MidValueId> initial;
  // Reads of each graph value by the region's operations and outputs.
  std::map<graph::ValueId, std::uint64_t> value_uses;
};

// What the expansion of one operation collects across the branches of the beam.
struct OperationExpansion {
  const graph::Operation& operation;
  std::uint64_t index = 0;
  bool distributed_result_is_useful = false;
  std::set<std::uint64_t> format_sensitive_indices;
  // Shared by the branches of this operation only.
  std::map<PlanCacheKey, std::vector<Plan>> plan_cache;
  std::uint64_t plan_cache_hits = 0;
  std::uint64_t generated_plan_sets = 0;
  // Branches that fit, in beam order and within a branch in variant order; the repeat's only.
  std::vector<BeamBranch> expanded;
  std::vector<MemoryPeaks> rejected_memory;
  bool saw_candidate = false;
};

// The graph values named by the operations from `first` on, the outputs and the constraints.
std::set<graph::ValueId> named_values(const RegionSearch& search, std::uint64_t first) {
  std::set<graph::ValueId> named(search.required_outputs.begin(), search.required_outputs.end());
  for (std::uint64_t index = first; index < search.source.size(); ++index)
    for (const graph::ValueId input : operation_graph_inputs(search.source[index], search.graph))
      named.insert(input);
  for (const auto& [left, right] : search.constraints.required_equal_formats)
    named.insert({left, right});
  for (const auto& [value, copies] : search.constraints.allocation_copies)
    named.insert(value);
  return named;
}

std::vector<MidValueId> initial_values(const RegionSearch& search, const Bindings& values) {
  std::vector<MidValueId> initial;
  for (const graph::ValueId value : named_values(search, 0))
    if (const auto bound = values.find(value); bound != values.end())
      initial.push_back(bound->second);
  return initial;
}

std::map<graph::ValueId, std::uint64_t> value_uses(const RegionSearch& search) {
  std::map<graph::ValueId, std::uint64_t> uses;
  for (const graph::Operation& operation : search.source)
    for (const graph::ValueId input : operation_graph_inputs(operation, search.graph))
      ++uses[input];
  for (const graph::ValueId output : search.required_outputs)
    ++uses[output];
  return uses;
}

std::uint64_t uses_of(const RegionSearch& search, graph::ValueId value) {
  const auto uses = search.value_uses.find(value);
  return uses == search.value_uses.end() ? 0 : uses->second;
}

// A distributed result pays off when it is an output, or when its one consumer has a candidate
// that can adopt its producer's layout or tiling.
bool distributed_result_is_useful(const RegionSearch& search, std::uint64_t index) {
  const graph::Operation& operation = search.source[index];
  if (operation.results.empty())
    return false;
  const graph::ValueId result = operation.results.front();
  if (std::find(search.required_outputs.begin(), search.required_outputs.end(), result) !=
      search.required_outputs.end())
    return true;
  if (uses_of(search, result) != 1)
    return false;
  const auto consumer = std::find_if(search.source.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                                     search.source.end(), [&](const graph::Operation& later) {
                                       return std::find(later.inputs.begin(), later.inputs.end(),
                                                        result) != later.inputs.end();
                                     });
  if (consumer == search.source.end())
    return false;
  return std::any_of(
      search.config.operator_candidates.begin(), search.config.operator_candidates.end(),
      [&](const OperatorCandidate& candidate) {
        return operator_matches(consumer->kind, candidate.operator_) &&
               !std::holds_alternative<operator_format_policy::Concrete>(candidate.format_policy);
      });
}

// The input positions whose format can change the plans: all of a head split's, otherwise those a
// matching candidate carries over to its output.
std::set<std::uint64_t> format_sensitive_indices(const graph::Operation& operation,
                                                 const PipelineConfig& config) {
  std::set<std::uint64_t> indices;
  if (std::holds_alternative<graph::operation_kind::SplitHeads>(operation.kind)) {
    for (std::uint64_t index = 0; index < operation.inputs.size(); ++index)
      indices.insert(index);
    return indices;
  }
  for (const OperatorCandidate& candidate : config.operator_candidates) {
    if (!operator_matches(operation.kind, candidate.operator_))
      continue;
    if (const auto* layout =
            std::get_if<operator_format_policy::PreserveInputLayout>(&candidate.format_policy))
      indices.insert(layout->input);
    if (const auto* tiling =
            std::get_if<operator_format_policy::PreserveInputTiling>(&candidate.format_policy))
      indices.insert(tiling->input);
  }
  return indices;
}

bool fits(const RegionSearch& search, const MemoryPeaks& peak) {
  return peak.fits_tavix21_with_budget(search.config.standard_memory_reservation_bytes,
                                       search.config.tile_memory_budget_bytes);
}

// Records the peak of a branch that does not fit, for the error report; `plan` is the plan of
// the branch's last operation.
void reject(const RegionSearch& search, OperationExpansion& expansion, const MemoryPeaks& peak,
            const std::optional<OperatorPlan>& plan) {
  TAVIX_LOG(Trace, LOG_TARGET, "rejected planning branch for memory",
            field("operation", expansion.operation.id.index), field("standard", peak.standard),
            field("interleaved", peak.interleaved), field("total", peak.total),
            field("contiguous_overflow", peak.standard_contiguous_overflow_with_reservation(
                                             search.config.standard_memory_reservation_bytes)),
            field("plan", plan));
  expansion.rejected_memory.push_back(peak);
}

MemoryPeaks branch_peak(const RegionSearch& search, std::uint64_t index, const BeamBranch& branch) {
  return beam_memory_peak(branch, search.initial, search.source, index, search.required_outputs,
                          search.graph, search.constraints.allocation_copies);
}

[[nodiscard]] std::expected<void, LoweringError> expand_repeat(const RegionSearch& search,
                                                               OperationExpansion& expansion,
                                                               const graph::Repeat& repeat,
                                                               const BeamBranch& branch) {
  expansion.saw_candidate = true;
  BeamBranch copy = branch;
  TAVIX_TRY(lower_repeat(expansion.operation, repeat, copy.values, search.graph, search.config,
                         search.costs, copy.state, copy.operations));
  const MemoryPeaks peak = branch_peak(search, expansion.index, copy);
  if (!fits(search, peak)) {
    // The last operation is the repeat, which has no operator plan.
    reject(search, expansion, peak, std::nullopt);
    return {};
  }
  copy.peak_memory = peak;
  expansion.expanded.push_back(std::move(copy));
  return {};
}

// A plan the branch can feed: every input is an automatic input that can take the required
// layout in place, already in the required element order, or required in an order that a
// conversion can produce.
bool feasible(const Plan& plan, std::span<const MidValueId> input_ids, const LoweringState& state) {
  const std::uint64_t pairs = std::min(input_ids.size(), plan.requirements.inputs.size());
  for (std::uint64_t index = 0; index < pairs; ++index) {
    const TensorFormat& format = plan.requirements.inputs[index].format;
    const ElementOrder& required = format.layout.order;
    const TensorType& type = state.get(input_ids[index]).tensor_type;
    if ((state.automatic_inputs.contains(input_ids[index]) &&
         !automatic_input_keeps_layout(type, format)) ||
        type.format.layout.order == required ||
        !element_order::requires_direct_population(required))
      continue;
    return false;
  }
  return true;
}

bool has_batched_weights(const graph::Operation& operation,
                         const std::vector<TensorType>& input_types) {
  if (!std::holds_alternative<graph::operation_kind::Gemm>(operation.kind) ||
      input_types.size() < 2)
    return false;
  const std::vector<std::uint32_t>& dimensions = input_types[1].shape.dimensions;
  const std::uint64_t batch_axes = dimensions.size() < 2 ? 0 : dimensions.size() - 2;
  return std::any_of(dimensions.begin(),
                     dimensions.begin() + static_cast<std::ptrdiff_t>(batch_axes),
                     [](std::uint32_t extent) { return extent != 1; });
}

// One plan variant to apply to one branch of the beam: the plan as enumerated, or with every
// input materialized completely.
struct VariantTask {
  std::uint64_t branch = 0;
  // In the operation's plan cache, which outlives the evaluation.
  const Plan* plan = nullptr;
  bool complete = false;
};

bool streams_an_input(const Plan& plan) {
  return std::any_of(plan.requirements.inputs.begin(), plan.requirements.inputs.end(),
                     [](const OperandRequirement& requirement) {
                       return requirement.materialization != OperandMaterialization::Complete;
                     });
}

// The variants the streaming policy makes of one plan, in order.
void append_streaming_variants(std::uint64_t branch, const Plan& plan,
                               ConversionStreamingPolicy policy, std::vector<VariantTask>& tasks) {
  if (policy == ConversionStreamingPolicy::Always) {
    tasks.push_back(VariantTask{.branch = branch, .plan = &plan, .complete = false});
    return;
  }
  tasks.push_back(VariantTask{.branch = branch, .plan = &plan, .complete = true});
  if (policy == ConversionStreamingPolicy::WhenRequired && streams_an_input(plan))
    tasks.push_back(VariantTask{.branch = branch, .plan = &plan, .complete = false});
}

// What an operator sees of one branch.
struct BranchInputs {
  std::vector<MidValueId> ids;
  std::vector<TensorType> types;
  std::vector<bool> parameters;
};

[[nodiscard]] std::expected<BranchInputs, LoweringError>
branch_inputs(const RegionSearch& search, const graph::Operation& operation,
              const BeamBranch& branch) {
  BranchInputs inputs;
  for (const graph::ValueId input : operation.inputs) {
    const MidValueId id = TAVIX_TRY(lookup(branch.values, input));
    inputs.ids.push_back(id);
    inputs.types.push_back(branch.state.get(id).tensor_type);
    inputs.parameters.push_back(branch.state.parameter_values.contains(id));
  }
  if (has_batched_weights(operation, inputs.types))
    return std::unexpected(lowering_error::UnsupportedGemmBatching{operation.id});
  TAVIX_INVARIANT(!operation.results.empty(), "operation {} has no result", operation.id);
  if (!search.shapes.contains(operation.results.front()))
    return std::unexpected(lowering_error::MissingShape{operation.results.front()});
  return inputs;
}

PlanCacheKey plan_cache_key(const OperationExpansion& expansion, const BranchInputs& inputs) {
  PlanCacheKey key{
      .input_shapes = {}, .parameter_inputs = inputs.parameters, .format_sensitive_inputs = {}};
  for (const TensorType& type : inputs.types)
    key.input_shapes.push_back(type.shape);
  for (const std::uint64_t index : expansion.format_sensitive_indices)
    if (index < inputs.types.size())
      key.format_sensitive_inputs.emplace_back(index, inputs.types[index].format);
  return key;
}

// Enumerates the plans of every key not seen before, from the inputs of the first branch that
// has it, and counts hits and enumerations as a walk through the beam would. The enumerations
// are independent and, for a large matrix product, long, so they share one parallel map.
void enumerate_plans(const RegionSearch& search, OperationExpansion& expansion,
                     const std::vector<BranchInputs>& inputs,
                     const std::vector<PlanCacheKey>& keys) {
  std::vector<std::uint64_t> first_branches;
  std::set<PlanCacheKey> pending;
  for (std::uint64_t branch = 0; branch < keys.size(); ++branch) {
    if (expansion.plan_cache.contains(keys[branch]) || !pending.insert(keys[branch]).second) {
      ++expansion.plan_cache_hits;
      continue;
    }
    ++expansion.generated_plan_sets;
    first_branches.push_back(branch);
  }
  const graph::TensorShape& output_shape =
      tavix_platform::must_find(search.shapes, expansion.operation.results.front());
  std::vector<std::vector<Plan>> enumerated =
      tavix_platform::parallel_map(first_branches, [&](std::uint64_t branch) {
        return plans(expansion.operation, inputs[branch].types, inputs[branch].parameters,
                     output_shape, search.config, search.costs,
                     expansion.distributed_result_is_useful);
      });
  for (std::uint64_t index = 0; index < first_branches.size(); ++index)
    expansion.plan_cache.emplace(keys[first_branches[index]], std::move(enumerated[index]));
}

// The variants of every plan each branch can feed, in beam order and then plan order. Every
// branch binds the same graph values to values of the same shapes, so a failure shows at the
// first branch, as it would if the branches were expanded one after another.
[[nodiscard]] std::expected<std::vector<VariantTask>, LoweringError>
collect_variants(const RegionSearch& search, OperationExpansion& expansion,
                 const std::vector<BeamBranch>& beam) {
  std::vector<BranchInputs> inputs;
  std::vector<PlanCacheKey> keys;
  for (const BeamBranch& branch : beam) {
    inputs.push_back(TAVIX_TRY(branch_inputs(search, expansion.operation, branch)));
    keys.push_back(plan_cache_key(expansion, inputs.back()));
  }
  enumerate_plans(search, expansion, inputs, keys);

  std::vector<VariantTask> tasks;
  for (std::uint64_t branch = 0; branch < beam.size(); ++branch)
    for (const Plan& plan : tavix_platform::must_find(expansion.plan_cache, keys[branch]))
      if (feasible(plan, inputs[branch].ids, beam[branch].state))
        append_streaming_variants(branch, plan, search.config.conversion_streaming, tasks);
  expansion.saw_candidate = !tasks.empty();
  return tasks;
}

// Prices every rearrangement the tasks will look up, each once and all on the pool, before any
// task runs. Variants of one operation share many conversions, and a variant that needs one
// another thread is pricing would otherwise wait for it, idle.
void price_rearrangements_ahead(const RegionSearch& search, const OperationExpansion& expansion,
                                const std::vector<BeamBranch>& beam,
                                std::span<const VariantTask> tasks) {
  const std::vector<std::vector<cost::RearrangementKey>> planned =
      tavix_platform::parallel_map_range(tasks.size(), [&](std::size_t position) {
        const VariantTask& task = tasks[position];
        std::vector<cost::RearrangementKey> rearrangements;
        const BeamBranch& branch = beam[task.branch];
        planned_rearrangements(expansion.operation, *task.plan, branch.values, branch.state,
                               rearrangements);
        return rearrangements;
      });
  // Only looked up, never iterated: the pricing order reaches no result.
  std::unordered_set<cost::RearrangementKey, tavix_platform::DerivedHash> seen;
  std::vector<const cost::RearrangementKey*> distinct;
  for (const std::vector<cost::RearrangementKey>& rearrangements : planned)
    for (const cost::RearrangementKey& key : rearrangements)
      if (seen.insert(key).second)
        distinct.push_back(&key);
  (void)tavix_platform::parallel_map(distinct, [&](const cost::RearrangementKey* key) {
    return search.costs
        .rearrangement_cost(key->shape, key->precision, key->strategy, key->from, key->to)
        .cycles;
  });
}

// A variant applied to its copy of a branch: the copy when it fits tile memory, otherwise only
// what the rejection reports. Thousands are held at once, so the plan of a rejected one is kept
// only while rejections are traced.
struct EvaluatedVariant {
  std::optional<BeamBranch> branch;
  MemoryPeaks peak;
  std::unique_ptr<OperatorPlan> rejected_plan;
};

// Applies every task to its own copy of its branch and measures it; returns the copies that fit.
// The variants of all branches share one parallel map: a pointwise operation often leaves a
// branch one or two variants, and a costly conversion among them would otherwise hold up the beam
// one branch at a time. Copies that do not fit are dropped on the pool too. The results come back
// in task order, that is beam order and then variant order, as the memory test and pruning need
// them.
std::vector<BeamBranch> evaluate_variants(const RegionSearch& search, OperationExpansion& expansion,
                                          const std::vector<BeamBranch>& beam,
                                          std::span<const VariantTask> tasks) {
  const graph::Operation& operation = expansion.operation;
  const graph::TensorShape& output_shape =
      tavix_platform::must_find(search.shapes, operation.results.front());
  std::vector<bool> single_use_inputs;
  for (const graph::ValueId input : operation.inputs)
    single_use_inputs.push_back(uses_of(search, input) == 1);
  const bool tracing = tavix_platform::log::enabled(tavix_platform::log::Level::Trace, LOG_TARGET);
  std::vector<EvaluatedVariant> results =
      tavix_platform::parallel_map_range(tasks.size(), [&](std::size_t position) {
        const VariantTask& task = tasks[position];
        Plan variant = *task.plan;
        if (task.complete)
          for (OperandRequirement& requirement : variant.requirements.inputs)
            requirement.materialization = OperandMaterialization::Complete;
        BeamBranch copy = beam[task.branch];
        apply_selected_plan(operation, output_shape, std::move(variant), single_use_inputs,
                            search.costs, copy.values, copy.state, copy.operations);
        EvaluatedVariant evaluated{.branch = std::nullopt,
                                   .peak = branch_peak(search, expansion.index, copy),
                                   .rejected_plan = nullptr};
        if (fits(search, evaluated.peak)) {
          copy.peak_memory = evaluated.peak;
          evaluated.branch = std::move(copy);
        } else if (tracing && copy.operations.back().operator_plan) {
          evaluated.rejected_plan =
              std::make_unique<OperatorPlan>(std::move(*copy.operations.edit_back().operator_plan));
        }
        return evaluated;
      });
  std::vector<BeamBranch> fitting;
  fitting.reserve(results.size());
  for (EvaluatedVariant& evaluated : results) {
    if (evaluated.branch)
      fitting.push_back(std::move(*evaluated.branch));
    else if (evaluated.rejected_plan)
      reject(search, expansion, evaluated.peak, std::move(*evaluated.rejected_plan));
    else
      reject(search, expansion, evaluated.peak, std::nullopt);
  }
  return fitting;
}

// The rejected peak smallest by total, then interleaved, then standard; the first of equals.
LoweringError insufficient_memory(const RegionSearch& search, const OperationExpansion& expansion) {
  const auto key = [](const MemoryPeaks& peak) {
    return std::tuple(peak.total, peak.interleaved, peak.standard);
  };
  const MemoryPeaks& smallest = *std::min_element(
      expansion.rejected_memory.begin(), expansion.rejected_memory.end(),
      [&](const MemoryPeaks& left, const MemoryPeaks& right) { return key(left) < key(right); });
  const std::uint64_t reservation = search.config.standard_memory_reservation_bytes;
  return lowering_error::InsufficientMemory{
      .operation = expansion.operation.id,
      .standard = smallest.standard,
      .standard_reservation = reservation,
      .interleaved = smallest.interleaved,
      .total = smallest.total,
      .standard_contiguous_overflow =
          smallest.standard_contiguous_overflow_with_reservation(reservation),
  };
}

// The beam after one more operation.
[[nodiscard]] std::expected<std::vector<BeamBranch>, LoweringError>
plan_operation(const RegionSearch& search, std::uint64_t index, std::vector<BeamBranch> beam) {
  const graph::Operation& operation = search.source[index];
  OperationExpansion expansion{
      .operation = operation,
      .index = index,
      .distributed_result_is_useful = distributed_result_is_useful(search, index),
      .format_sensitive_indices = format_sensitive_indices(operation, search.config),
      .plan_cache = {},
      .plan_cache_hits = 0,
      .generated_plan_sets = 0,
      .expanded = {},
      .rejected_memory = {},
      .saw_candidate = false,
  };
  const std::set<graph::ValueId> future_origins = named_values(search, index + 1);
  BeamPruning pruning(future_origins, search.constraints, search.costs);
  if (const auto* repeat = std::get_if<graph::operation_kind::Repeat>(&operation.kind)) {
    for (const BeamBranch& branch : beam)
      TAVIX_TRY(expand_repeat(search, expansion, repeat->repeat, branch));
    pruning.add(std::move(expansion.expanded));
  } else {
    const std::vector<VariantTask> tasks = TAVIX_TRY(collect_variants(search, expansion, beam));
    // A block of variants at a time: pruning keeps only each block's frontier branches, so
    // the copies held at once do not grow with the number of variants.
    for (std::uint64_t first = 0; first < tasks.size(); first += EVALUATION_BLOCK) {
      const std::span<const VariantTask> block = std::span(tasks).subspan(
          first, std::min<std::uint64_t>(EVALUATION_BLOCK, tasks.size() - first));
      price_rearrangements_ahead(search, expansion, beam, block);
      pruning.add(evaluate_variants(search, expansion, beam, block));
    }
  }
  beam.clear();

  if (pruning.expanded() == 0) {
    if (expansion.saw_candidate)
      return std::unexpected(insufficient_memory(search, expansion));
    return std::unexpected(lowering_error::NoCandidate{operation.id});
  }

  const std::uint64_t expanded = pruning.expanded();
  RetainedBeam pruned =
      pruning.finish(std::max<std::uint64_t>(search.config.planning_beam_width, 1));
  TAVIX_LOG(
      Debug, LOG_TARGET, "retained planning beam", field("operation", operation.id.index),
      field("retained", pruned.retained.size()), field("expanded", expanded),
      field("pareto_dominated", pruned.dominated), field("equivalent", pruned.equivalent),
      field("diversity_representatives", pruned.diversity),
      field("best_cycles", deferred_aware_branch_score(pruned.retained.front(), future_origins)),
      field("generated_plan_sets", expansion.generated_plan_sets),
      field("plan_cache_hits", expansion.plan_cache_hits));
  return std::move(pruned.retained);
}

// The first branch with the smallest score, every unclaimed view charged and every unmet
// equal-format pair priced.
BeamBranch& best_branch(const RegionSearch& search, std::vector<BeamBranch>& beam) {
  const auto score = [&](const BeamBranch& branch) {
    return tavix_platform::saturating_add(
        deferred_aware_branch_score(branch, {}),
        format_equality_cost(branch, search.constraints.required_equal_formats, search.costs));
  };
  std::uint64_t best = 0;
  std::uint64_t best_score = score(beam.front());
  for (std::uint64_t position = 1; position < beam.size(); ++position)
    if (const std::uint64_t candidate = score(beam[position]); candidate < best_score) {
      best = position;
      best_score = candidate;
    }
  return beam[best];
}

} // namespace

[[nodiscard]] std::expected<std::vector<MidOperation>, LoweringError>
lower_operations(std::span<const graph::Operation> source,
                 std::span<const graph::ValueId> required_outputs, Bindings& values,
                 const std::map<graph::ValueId, graph::TensorShape>& shapes,
                 const graph::ComputeGraph& graph, const PipelineConfig& config,
                 const cost::MemoizedCostModel& costs, LoweringState& state,
                 const RegionPlanningConstraints& constraints) {
  if (source.empty())
    return std::vector<MidOperation>{};
  RegionSearch search{.source = source,
                      .required_outputs = required_outputs,
                      .shapes = shapes,
                      .graph = graph,
                      .config = config,
                      .costs = costs,
                      .constraints = constraints,
                      .initial = {},
                      .value_uses = {}};
  search.initial = initial_values(search, values);
  search.value_uses = value_uses(search);

  std::vector<BeamBranch> beam;
  beam.push_back(BeamBranch{.values = values, .state = state, .operations = {}, .peak_memory = {}});
  for (std::uint64_t index = 0; index < source.size(); ++index)
    beam = TAVIX_TRY(plan_operation(search, index, std::move(beam)));

  BeamBranch& best = best_branch(search, beam);
  std::vector<MidOperation> operations = best.operations.to_vector();
  restore_unclaimed_deferred_costs(operations);
  values = std::move(best.values);
  state = std::move(best.state);
  return operations;
}

} // namespace tavix_codegen::mid
