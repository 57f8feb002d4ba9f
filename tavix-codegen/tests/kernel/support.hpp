// Small fixtures shared by the kernel unit's tests: requirements, views, kernel runs and the
// rendering of a failed result.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tavix_codegen/low/kernel_run.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::kernel::testing {

inline const mid::Precision f16 = mid::precision::F16{};
inline const mid::Precision f32 = mid::precision::F32{};
inline mid::Precision f8(std::int8_t exponent) {
  return mid::precision::F8E4M3{exponent};
}

inline mid::Layout row_major() {
  return mid::Layout::row_sharded(1);
}

inline mid::Layout panel(mid::PanelOrder order) {
  mid::Layout layout = row_major();
  layout.order = mid::element_order::Panel{order};
  return layout;
}

inline mid::Layout block_major(std::uint16_t row_block, std::uint16_t column_block) {
  mid::Layout layout = row_major();
  layout.order = mid::element_order::BlockMajor{
      mid::block_major_order::Matrix{.row_block = row_block, .column_block = column_block}};
  return layout;
}

inline mid::OperandRequirement requirement(const mid::Precision& precision,
                                           const mid::Layout& layout = row_major()) {
  return mid::OperandRequirement::create({.precision = precision, .layout = layout}, 8);
}

inline low::KernelRequirements operator_requirements(std::vector<mid::OperandRequirement> inputs,
                                                     mid::OperandRequirement output) {
  return low::kernel_requirements::Operator{
      mid::OperatorRequirements{.inputs = std::move(inputs),
                                .output = std::move(output),
                                .output_aliasing = mid::output_aliasing::Fresh{},
                                .memory_relations = {}}};
}

// `inputs` F16 inputs and an output of `output` precision, all in `layout`.
inline low::KernelRequirements uniform_requirements(std::size_t inputs,
                                                    const mid::Precision& output = f16,
                                                    const mid::Layout& layout = row_major()) {
  return operator_requirements(std::vector(inputs, requirement(f16, layout)),
                               requirement(output, layout));
}

inline low::KernelRequirements conversion(const mid::OperandRequirement& input,
                                          const mid::OperandRequirement& output) {
  return low::kernel_requirements::Conversion{.input = input, .output = output};
}

// Per axis {start, logical end, physical end}.
inline low::ShardView view(std::uint32_t shard,
                           std::initializer_list<std::array<std::uint32_t, 3>> extents) {
  low::ShardView result{.shard = low::LowShardId::from_index(shard), .extents = {}};
  std::uint16_t axis = 0;
  for (const auto& [start, logical_end, physical_end] : extents)
    result.extents.push_back(
        {.axis = axis++, .start = start, .logical_end = logical_end, .physical_end = physical_end});
  return result;
}

// [0, size) on every axis without padding.
inline low::ShardView full_view(std::uint32_t shard, std::initializer_list<std::uint32_t> sizes) {
  low::ShardView result{.shard = low::LowShardId::from_index(shard), .extents = {}};
  std::uint16_t axis = 0;
  for (const std::uint32_t size : sizes)
    result.extents.push_back(
        {.axis = axis++, .start = 0, .logical_end = size, .physical_end = size});
  return result;
}

inline low::WorkProvenance kernel_provenance() {
  return {.operation = {}, .value = {}, .reason = low::work_reason::OperatorKernel{}};
}

// One view per input operand.
inline low::KernelRun kernel_run(mid::TileKernelSpec kernel, low::KernelRequirements requirements,
                                 std::vector<low::ShardView> inputs, low::ShardView output) {
  std::vector<low::KernelOperand> operands;
  for (low::ShardView& input : inputs)
    operands.push_back({.views = {std::move(input)}});
  return low::KernelRun::create(kernel_provenance(), low::tile_kernel::Planned{std::move(kernel)},
                                std::move(operands), std::move(output), std::move(requirements));
}

// A program of `tiles` empty work lists that kernel runs, repeats and phases are appended to.
struct ProgramBuilder {
  low::LowProgram program;

  explicit ProgramBuilder(std::uint16_t tiles) {
    program.tile_count = tiles;
    for (std::uint16_t tile = 0; tile < tiles; ++tile)
      program.tiles.push_back({.tile = tile, .work = {}});
  }

  ProgramBuilder& run(std::uint16_t tile, low::KernelRun run) {
    program.tiles.at(tile).work.push_back(append(std::move(run)));
    return *this;
  }

  // A repeat on the tile whose body runs these kernels.
  ProgramBuilder& repeat(std::uint16_t tile, std::vector<low::KernelRun> body) {
    low::RepeatRun repeat{.provenance = kernel_provenance(),
                          .count = 2,
                          .carried = {},
                          .invariants = {},
                          .iterated = {},
                          .body = {.tile = tile, .work = {}}};
    for (low::KernelRun& run : body)
      repeat.body.work.push_back(append(std::move(run)));
    program.tiles.at(tile).work.push_back(low::tile_work::Repeat{
        low::RepeatRunId::from_index(static_cast<std::uint32_t>(program.repeat_runs.size()))});
    program.repeat_runs.push_back(std::move(repeat));
    return *this;
  }

  // An empty exchange phase and a checkpoint on every tile.
  ProgramBuilder& phase_and_checkpoint() {
    const auto id = low::ExchangePhaseId::from_index(
        static_cast<std::uint32_t>(program.exchange_phases.size()));
    program.exchange_phases.push_back(
        {.id = id, .provenance = kernel_provenance(), .transfers = {}});
    for (low::TileWorkList& list : program.tiles) {
      list.work.push_back(low::tile_work::Exchange{id});
      list.work.push_back(low::tile_work::Checkpoint{graph::OperationId{0}, 1});
    }
    return *this;
  }

private:
  low::TileWork append(low::KernelRun run) {
    const auto id =
        low::KernelRunId::from_index(static_cast<std::uint32_t>(program.kernel_runs.size()));
    program.kernel_runs.push_back(std::move(run));
    return low::tile_work::Kernel{id};
  }
};

// The error of a failed result rendered, or "ok", so a mismatch shows both sides.
template <typename T, typename E> std::string outcome(const std::expected<T, E>& result) {
  if (result)
    return "ok";
  return tavix_platform::render(result.error());
}

template <typename E> std::string text(const E& error) {
  return tavix_platform::render(error);
}

} // namespace tavix_codegen::kernel::testing
