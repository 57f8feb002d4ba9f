// Fixtures of the tile-lowering tests: hand-made mid-level programs (values with any shape,
// precision and layout, conversions and operators with just the plan fields the lowering reads),
// and a lowering state built from them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "low/lowering/lowering_state.hpp"
#include "support/outcome.hpp"
#include "tavix_codegen/low/lowering/lowering_error.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::low::testing {

// Precisions shared by the tests, as values of the Precision variant.
inline const mid::Precision F16 = mid::precision::F16{};
inline const mid::Precision F32 = mid::precision::F32{};

// An extent over start to end of one axis, end excluded, with no padding: the logical and physical
// ends are equal.
inline ShardExtent range(std::uint16_t axis, std::uint32_t start, std::uint32_t end) {
  return ShardExtent{.axis = axis, .start = start, .logical_end = end, .physical_end = end};
}

// Ids made from list positions, the way the state numbers shards and values in these tests.
inline LowShardId shard_id(std::uint32_t index) {
  return LowShardId::from_index(index);
}
inline mid::MidValueId value_id(std::uint32_t index) {
  return mid::MidValueId::from_index(index);
}

// Row-major, axis `axis` split over `tiles` tiles in blocks of one element.
inline mid::Layout sharded(std::uint16_t axis, std::uint16_t tiles) {
  return mid::Layout::row_major(
      mid::TensorTiling::sharded(mid::tensor_axis::FromStart{axis}, tiles));
}

// Row-major with the whole tensor replicated; `tiles` is the count the state checks against the
// schedule.
inline mid::Layout replicated(std::uint16_t tiles) {
  return mid::Layout::row_major(mid::TensorTiling::replicated(tiles));
}

// Takes the layout by value and returns the changed copy, so it can wrap a call to `sharded` or
// `replicated`.
inline mid::Layout with_order(mid::Layout layout, mid::ElementOrder order) {
  layout.order = std::move(order);
  return layout;
}

// Same pattern as `with_order`, for the memory class.
inline mid::Layout with_memory(mid::Layout layout, mid::MemoryClass memory_class) {
  layout.memory_class = memory_class;
  return layout;
}

// Wraps a panel order as an element order for `with_order`.
inline mid::ElementOrder panel(mid::PanelOrder order) {
  return mid::element_order::Panel{order};
}

// A mid-level program built value by value; every value stands for a graph value of its own
// unless told otherwise.
struct ProgramBuilder {
  // Filled by `value` and `input`; tests also set `graph.outputs` directly.
  mid::MidGraph graph;

  mid::MidValueId value(graph::TensorShape shape, mid::Precision precision, mid::Layout layout,
                        std::optional<mid::MidValueId> storage_group = std::nullopt,
                        std::optional<graph::ValueId> origin = std::nullopt) {
    // The new value's id is its position, so ids are dense and follow the order of calls.
    const auto position = static_cast<std::uint32_t>(graph.values.size());
    const mid::MidValueId id = value_id(position);
    // Unless given, the value stands for the graph value with its own index and is alone in its
    // storage group; passing another value's id as the group joins that group.
    graph.values.push_back(mid::MidValue{
        .id = id,
        .tensor_type = mid::TensorType::create(std::move(shape), precision, std::move(layout)),
        .origin = origin.value_or(graph::ValueId{position}),
        .storage_group = storage_group.value_or(id)});
    return id;
  }

  // Appends without checking the value, so an input naming an unknown value is left for the
  // lowering to report.
  void input(std::string name, graph::GraphInputKind kind, mid::MidValueId value) {
    graph.inputs.push_back(mid::MidInput{.name = std::move(name), .kind = kind, .value = value});
  }
};

inline mid::MidOperation operation(std::optional<std::uint32_t> source,
                                   std::vector<mid::MidValueId> inputs,
                                   std::vector<mid::MidValueId> results,
                                   mid::MidOperationKind kind) {
  mid::MidOperation built;
  // Without a source the operation keeps the default of `source`, which the event renders as None.
  if (source)
    built.source = graph::OperationId{*source};
  built.inputs = std::move(inputs);
  built.results = std::move(results);
  built.kind = std::move(kind);
  return built;
}

inline mid::OperandRequirement
requirement(const mid::MidGraph& graph, mid::MidValueId value,
            mid::OperandMaterialization materialization = mid::OperandMaterialization::Complete) {
  // Built from the value's format with a fixed 4 as the second argument, then given the
  // materialization.
  return mid::OperandRequirement::create(graph.values[value.index()].tensor_type.format, 4)
      .with_materialization(materialization);
}

// A cast or rearrangement of `input` into `result` with the given strategy.
inline mid::MidOperation conversion(
    const mid::MidGraph& graph, std::optional<std::uint32_t> source, mid::MidValueId input,
    mid::MidValueId result, mid::ConversionStrategy strategy,
    mid::OperandMaterialization output_materialization = mid::OperandMaterialization::Complete) {
  const mid::TensorType& from = graph.values[input.index()].tensor_type;
  const mid::TensorType& to = graph.values[result.index()].tensor_type;
  mid::MidOperationKind kind;
  mid::TileKernelSpec kernel;
  // LocalKernel makes a precision cast; every other strategy makes a layout rearrangement.
  if (strategy == mid::ConversionStrategy::LocalKernel) {
    kind = mid::mid_operation_kind::CastPrecision{.from = from.format.precision,
                                                  .to = to.format.precision};
    kernel = mid::tile_kernel_spec::Cast{.from = from.format.precision, .to = to.format.precision};
  } else {
    kind = mid::mid_operation_kind::Rearrange{.from = from.format.layout, .to = to.format.layout};
    kernel = mid::tile_kernel_spec::Rearrange{.from = from.format.layout, .to = to.format.layout};
  }
  mid::MidOperation built = operation(source, {input}, {result}, std::move(kind));
  // The input requirement asks for Complete; only the output's materialization can be chosen by
  // the caller.
  built.conversion_plan =
      mid::ConversionPlan{.kernel = std::move(kernel),
                          .input = requirement(graph, input),
                          .output = requirement(graph, result, output_materialization),
                          .strategy = strategy};
  return built;
}

// An operator operation with a plan whose input requirements ask for the given
// materializations; the plan's other fields are never read by the rules under test.
inline mid::MidOperation operator_operation(const mid::MidGraph& graph,
                                            std::optional<std::uint32_t> source,
                                            std::vector<mid::MidValueId> inputs,
                                            mid::MidValueId result,
                                            std::vector<mid::OperandMaterialization> inputs_need) {
  // A pointwise Gelu plan whose requirements are filled in below from the operands.
  mid::OperatorPlan plan{.operator_ = mid::mid_operator::Gelu{},
                         .dispatch =
                             mid::operator_dispatch::Pointwise{
                                 .kernel = mid::tile_kernel_spec::Gelu{},
                                 .input_mapping = mid::PointwiseInputMapping::BroadcastToOutput},
                         .requirements = {},
                         .exchange = {},
                         .deferred_output = std::nullopt,
                         .deferred_inputs = {}};
  // `inputs_need` must hold at least one entry per input, since it is indexed without a check.
  for (std::size_t index = 0; index < inputs.size(); ++index)
    plan.requirements.inputs.push_back(requirement(graph, inputs[index], inputs_need[index]));
  plan.requirements.output = requirement(graph, result);
  plan.requirements.output_aliasing = mid::output_aliasing::Fresh{};
  // One empty deferred entry per input, keeping the vector as long as `inputs`.
  plan.deferred_inputs.resize(inputs.size());
  // `inputs` is moved only here, after the loop above has read it.
  mid::MidOperation built =
      operation(source, std::move(inputs), {result}, mid::mid_operation_kind::Operator{});
  built.operator_plan = std::move(plan);
  return built;
}

inline LoweringState state_of(const mid::MidGraph& graph, std::uint16_t tile_count) {
  // On failure the test is marked failed but keeps running with a default state, so later checks
  // still report.
  auto state = LoweringState::create(graph, tile_count);
  if (!state)
    ADD_FAILURE() << "lowering state: " << to_string(state.error());
  return state ? std::move(*state) : LoweringState{};
}

// One empty work list per tile, each labelled with its tile.
inline std::vector<TileWorkList> work_lists(std::uint16_t tile_count) {
  std::vector<TileWorkList> tiles(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile)
    tiles[tile].tile = tile;
  return tiles;
}

using test_support::outcome;

} // namespace tavix_codegen::low::testing
