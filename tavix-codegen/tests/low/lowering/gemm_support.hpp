// Fixtures of the matrix-product lowering tests: a hand-made product operation with a
// `BlockedGemm` plan over values of any layout, its lowering through the operator dispatch, and
// the small readers the tests share (the runs of a tile, the shards of a definition kind).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "element_image.hpp"
#include "lowering_support.hpp"

namespace tavix_codegen::low::testing {

inline mid::TileKernelSpec gemm_kernel(mid::GemmKernelMode mode, std::uint32_t inner_block = 64,
                                       std::uint32_t output_columns = 64) {
  return mid::tile_kernel_spec::Gemm{.multiply = F16,
                                     .accumulate = mid::AccumulationPrecision::F32,
                                     .mode = mode,
                                     .weights = mid::GemmWeightLoad::Standard,
                                     .inner_block = inner_block,
                                     .output_columns = output_columns};
}

inline mid::OperandRequirement requirement_in(const mid::TensorFormat& format) {
  return mid::OperandRequirement::create(format, 4);
}

inline const mid::TensorFormat& format_of(const mid::MidGraph& graph, mid::MidValueId value) {
  return graph.values[value.index()].tensor_type.format;
}

// What the tests vary of a matrix-product plan; the rest comes from the operand values.
struct GemmPlan {
  std::uint32_t inner_block = 64;
  std::uint32_t output_column_block = 64;
  mid::GemmOrientation orientation = mid::GemmOrientation::Normal;
  mid::GemmDistribution distribution = mid::gemm_distribution::OutputStationary{};
  // Replace the requirements made from the operands' own formats.
  std::optional<mid::OperandRequirement> left_requirement;
  std::optional<mid::OperandRequirement> right_requirement;
};

inline mid::OperatorRequirements gemm_requirements(const mid::MidGraph& graph,
                                                   mid::MidValueId input0, mid::MidValueId input1,
                                                   mid::MidValueId output) {
  return mid::OperatorRequirements{.inputs = {requirement_in(format_of(graph, input0)),
                                              requirement_in(format_of(graph, input1))},
                                   .output = requirement_in(format_of(graph, output)),
                                   .output_aliasing = mid::output_aliasing::Fresh{},
                                   .memory_relations = {}};
}

// A product of `inputs` into `results` planned as `plan`; input 0 is the semantic left operand.
// `left_requirement` and `right_requirement` name the lowering's roles, which a `Swapped` plan
// takes from inputs 1 and 0.
inline mid::MidOperation gemm_operation(const mid::MidGraph& graph,
                                        std::vector<mid::MidValueId> inputs,
                                        std::vector<mid::MidValueId> results,
                                        const GemmPlan& plan) {
  mid::OperatorRequirements requirements;
  if (inputs.size() >= 2 && !results.empty()) {
    requirements = gemm_requirements(graph, inputs[0], inputs[1], results[0]);
    const bool swapped = plan.orientation == mid::GemmOrientation::Swapped;
    if (plan.left_requirement)
      requirements.inputs[swapped ? 1 : 0] = *plan.left_requirement;
    if (plan.right_requirement)
      requirements.inputs[swapped ? 0 : 1] = *plan.right_requirement;
  }
  mid::OperatorPlan operator_plan{
      .operator_ = mid::mid_operator::Gemm{.options = {},
                                           .multiply = F16,
                                           .accumulate = mid::AccumulationPrecision::F32},
      .dispatch =
          mid::operator_dispatch::BlockedGemm{
              .initialize = gemm_kernel(mid::GemmKernelMode::Initialize, plan.inner_block),
              .accumulate = gemm_kernel(mid::GemmKernelMode::Accumulate, plan.inner_block),
              .inner_block = plan.inner_block,
              .output_column_block = plan.output_column_block,
              .orientation = plan.orientation,
              .distribution = plan.distribution},
      .requirements = std::move(requirements),
      .exchange = {},
      .deferred_output = std::nullopt,
      .deferred_inputs = {}};
  mid::MidOperation built =
      operation(7, std::move(inputs), std::move(results), mid::mid_operation_kind::Operator{});
  built.operator_plan = std::move(operator_plan);
  return built;
}

struct LoweredGemm {
  LoweringState state;
  std::vector<TileWorkList> tiles;
  std::expected<void, LowLoweringError> result;
};

// The state is made first so a test may adjust it (deferrals, hand-placed extents) before the
// operation is lowered.
inline LoweredGemm prepare(const ProgramBuilder& program, std::uint16_t tile_count) {
  return LoweredGemm{state_of(program.graph, tile_count), work_lists(tile_count), {}};
}

inline LoweredGemm lower_gemm(const ProgramBuilder& program, std::uint16_t tile_count,
                              const mid::MidOperation& operation) {
  LoweredGemm lowered = prepare(program, tile_count);
  lowered.result = lowered.state.lower_operator(operation, lowered.tiles);
  return lowered;
}

inline const mid::tile_kernel_spec::Gemm* gemm_of(const KernelRun& run) {
  const auto* planned = std::get_if<tile_kernel::Planned>(&run.kernel());
  return planned ? std::get_if<mid::tile_kernel_spec::Gemm>(&planned->spec) : nullptr;
}

inline const mid::tile_kernel_spec::ReductionSum* reduction_of(const KernelRun& run) {
  const auto* planned = std::get_if<tile_kernel::Planned>(&run.kernel());
  return planned ? std::get_if<mid::tile_kernel_spec::ReductionSum>(&planned->spec) : nullptr;
}

// The kernel runs of the tile, in work order.
inline std::vector<const KernelRun*>
runs_on(const LoweringState& state, const std::vector<TileWorkList>& tiles, std::uint16_t tile) {
  std::vector<const KernelRun*> runs;
  for (const TileWork step : tiles[tile].work) {
    if (const auto kernel = step.get_if<tile_work::Kernel>())
      runs.push_back(&state.kernel_runs[kernel->run.index()]);
  }
  return runs;
}

// The tile's work as a string of kinds: 'E' exchange, 'C' local copy, 'K' kernel.
inline std::string work_kinds(const std::vector<TileWorkList>& tiles, std::uint16_t tile) {
  std::string kinds;
  for (const TileWork step : tiles[tile].work) {
    switch (step.kind()) {
    case TileWork::Kind::Exchange:
      kinds += 'E';
      break;
    case TileWork::Kind::LocalCopy:
      kinds += 'C';
      break;
    case TileWork::Kind::Kernel:
      kinds += 'K';
      break;
    default:
      kinds += '?';
    }
  }
  return kinds;
}

template <typename Definition>
std::vector<LowShardId> shards_defined_as(const LoweringState& state) {
  std::vector<LowShardId> found;
  for (const LowShard& shard : state.shards) {
    if (std::holds_alternative<Definition>(shard.definition))
      found.push_back(shard.id);
  }
  return found;
}

inline mid::MemoryClass memory_of(const LoweringState& state, LowShardId shard) {
  return state.shard(shard).tensor_type.format.layout.memory_class;
}

inline const LowLoweringError INVALID_PLAN = low_lowering_error::InvalidOperatorPlan{};

// The labels a view's logical elements hold, in row-major order; unwritten elements are empty.
inline std::vector<std::optional<Coordinates>>
held_by(const ElementImage& image, const LoweringState& state, const ShardView& view) {
  const std::map<Coordinates, std::uint32_t> offsets = element_offsets(state.shard(view.shard));
  std::vector<std::optional<Coordinates>> held;
  for (const Coordinates& element : logical_elements(view))
    held.push_back(image.at(view.shard, offsets.at(element)));
  return held;
}

// The coordinates of a rectangle of rows by columns of a matrix, in row-major order.
inline std::vector<std::optional<Coordinates>> matrix_block(const ShardExtent& rows,
                                                            const ShardExtent& columns) {
  std::vector<std::optional<Coordinates>> block;
  for (std::uint32_t row = rows.start; row < rows.logical_end; ++row)
    for (std::uint32_t column = columns.start; column < columns.logical_end; ++column)
      block.push_back(Coordinates{row, column});
  return block;
}

// Replays the work of every tile in order, phase by phase, over the seeded shards, and checks
// at every matrix-product run (two-dimensional operands, `Normal` roles) that its left view
// holds its own elements and its weight view the weight rows of the left view's inner range by
// the output view's columns, whatever staging brought them there. A tile's replay ends at its
// first physical-order phase, where the sums of partial products begin, which labels cannot
// follow. Returns the runs checked.
inline std::size_t expect_gemm_operands_hold_their_blocks(const LoweringState& state,
                                                          const std::vector<TileWorkList>& tiles,
                                                          std::span<const LowShardId> seeded) {
  ElementImage image(state);
  for (const LowShardId shard : seeded)
    image.seed(shard);
  const auto physical = [&](std::size_t phase) {
    const std::vector<LogicalExchange>& transfers = state.phases[phase].transfers;
    return !transfers.empty() && transfers.front().order == ExchangeOrder::Physical;
  };
  std::vector<std::size_t> cursor(tiles.size(), 0);
  std::size_t checked = 0;
  for (std::size_t phase = 0; phase <= state.phases.size(); ++phase) {
    for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
      const std::vector<TileWork>& work = tiles[tile].work;
      for (; cursor[tile] < work.size(); ++cursor[tile]) {
        const TileWork step = work[cursor[tile]];
        if (const auto exchange = step.get_if<tile_work::Exchange>()) {
          EXPECT_EQ(exchange->phase.index(), phase) << "tile " << tile;
          cursor[tile] = physical(phase) ? work.size() : cursor[tile] + 1;
          break;
        }
        if (const auto copy = step.get_if<tile_work::LocalCopy>()) {
          image.replay(state.local_copies[copy->copy.index()]);
          continue;
        }
        const auto kernel = step.get_if<tile_work::Kernel>();
        if (!kernel)
          continue;
        const KernelRun& run = state.kernel_runs[kernel->run.index()];
        if (!gemm_of(run))
          continue;
        const ShardView& left = run.inputs.at(0).views.at(0);
        const ShardView& weights = run.inputs.at(1).views.at(0);
        std::vector<std::optional<Coordinates>> own;
        for (const Coordinates& element : logical_elements(left))
          own.push_back(element);
        EXPECT_EQ(held_by(image, state, left), own)
            << "left operand of run " << kernel->run.index();
        EXPECT_EQ(held_by(image, state, weights),
                  matrix_block(left.extents.back(), run.output.extents.back()))
            << "weights of run " << kernel->run.index();
        ++checked;
      }
    }
    if (phase < state.phases.size() && !physical(phase))
      image.replay(state.phases[phase]);
  }
  return checked;
}

} // namespace tavix_codegen::low::testing
