// Small fixtures shared by the kernel unit's tests: requirements, views, kernel runs and the
// rendering of a failed result.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/low_program_builder.hpp"
#include "support/outcome.hpp"
#include "tavix_codegen/kernel/abi.hpp"
#include "tavix_codegen/low/kernel_run.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::kernel::testing {

// Builds the values that the kernel tests pass to the code under test: precisions, layouts derived
// from row_major, operand and kernel requirements, shard views, and kernel runs. A ProgramBuilder
// appends runs, repeats and phases to the tiles of a LowProgram. Every layout helper copies
// row_major() and replaces only the element order. text renders an error through
// tavix_platform::render, so results and expected errors are compared as strings.
inline const mid::Precision f16 = mid::precision::F16{};
inline const mid::Precision f32 = mid::precision::F32{};
inline mid::Precision f8(std::int8_t exponent) {
  return mid::precision::F8E4M3{exponent};
}

using test_support::row_major;

// Every field but the order keeps row_major()'s value.
inline mid::Layout panel(mid::PanelOrder order) {
  mid::Layout layout = row_major();
  layout.order = mid::element_order::Panel{order};
  return layout;
}

// A non-transposed block-major Matrix order with the given block sizes; every other field comes
// from row_major().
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

// Operator form with a Fresh output and no memory relations; the inputs keep their given order.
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
  // Inputs are always f16 whatever the output precision, so uniform_requirements(2, f32) gives two
  // f16 inputs and an f32 output.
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
  // Axes are numbered from 0 in listing order; an empty list gives a view with no axes.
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

// One view per input operand.
inline low::KernelRun kernel_run(mid::TileKernelSpec kernel, low::KernelRequirements requirements,
                                 std::vector<low::ShardView> inputs, low::ShardView output) {
  // Each input becomes an operand with exactly one view; the fragmentation tests append or clear
  // views afterwards.
  std::vector<low::KernelOperand> operands;
  for (low::ShardView& input : inputs)
    operands.push_back({.views = {std::move(input)}});
  return low::KernelRun::create(test_support::provenance(),
                                low::tile_kernel::Planned{std::move(kernel)}, std::move(operands),
                                std::move(output), std::move(requirements));
}

// An attention stage on `rows` rows of 64 columns, merges with two inputs.
inline low::KernelRun stage_run(const mid::TileKernelSpec& stage, std::uint32_t rows) {
  const low::ShardView output = full_view(0, {rows, 64});
  // Merges take two inputs and every other stage takes one; all inputs reuse the output's view.
  const std::size_t inputs =
      std::holds_alternative<mid::tile_kernel_spec::AttentionMerge>(stage) ? 2 : 1;
  return kernel_run(stage, uniform_requirements(inputs), std::vector(inputs, output), output);
}

// A program that kernel runs, repeats and phases are appended to, each at the end of a tile's list.
struct ProgramBuilder : test_support::LowProgramBuilder {
  explicit ProgramBuilder(std::uint16_t tiles) : LowProgramBuilder(tiles) {}

  ProgramBuilder& run(std::uint16_t tile, low::KernelRun run) {
    // tiles.at throws std::out_of_range for a tile the builder does not have; the run is
    // registered and its work step appended at the end.
    program.tiles.at(tile).work.push_back(add_kernel_run(std::move(run)));
    return *this;
  }

  // A repeat on the tile whose body runs these kernels.
  ProgramBuilder& repeat(std::uint16_t tile, std::vector<low::KernelRun> body) {
    // Each repeat runs twice with nothing carried, invariant or iterated, and its body belongs to
    // the same tile. The body's runs are registered before the repeat itself is added.
    low::RepeatRun repeat{.provenance = test_support::provenance(),
                          .count = 2,
                          .carried = {},
                          .invariants = {},
                          .iterated = {},
                          .body = {.tile = tile, .work = {}}};
    for (low::KernelRun& run : body)
      repeat.body.work.push_back(add_kernel_run(std::move(run)));
    program.tiles.at(tile).work.push_back(add_repeat(std::move(repeat)));
    return *this;
  }

  // An empty exchange phase and a checkpoint on every tile.
  ProgramBuilder& phase_and_checkpoint() {
    // One phase is shared by all tiles, and each tile gets its exchange step followed by a
    // checkpoint for operation 0 at breakpoint 1.
    const low::ExchangePhaseId id = add_phase(test_support::provenance(), {});
    for (low::TileWorkList& list : program.tiles) {
      list.work.push_back(low::tile_work::Exchange{id});
      list.work.push_back(low::tile_work::Checkpoint{graph::OperationId{0}, 1});
    }
    return *this;
  }
};

using test_support::outcome;

template <typename E> std::string text(const E& error) {
  return tavix_platform::render(error);
}

inline const std::string mismatch = text(kernel_abi_error::RequirementMismatch{});

} // namespace tavix_codegen::kernel::testing
