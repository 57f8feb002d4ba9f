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

// One view per input operand.
inline low::KernelRun kernel_run(mid::TileKernelSpec kernel, low::KernelRequirements requirements,
                                 std::vector<low::ShardView> inputs, low::ShardView output) {
  std::vector<low::KernelOperand> operands;
  for (low::ShardView& input : inputs)
    operands.push_back({.views = {std::move(input)}});
  return low::KernelRun::create(low::WorkProvenance{.operation = {},
                                                    .value = {},
                                                    .reason = low::work_reason::OperatorKernel{}},
                                low::tile_kernel::Planned{std::move(kernel)}, std::move(operands),
                                std::move(output), std::move(requirements));
}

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
