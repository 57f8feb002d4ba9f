// The measurements of a kernel run that specialised kernels are keyed by: the matrix-product row
// count, the output's matrix extents, the attention shape, the rearrangement target and key, and
// the values of the run's scalar arguments. The build plan and call planning both key on these, so
// they must derive them in exactly one way.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "tavix_codegen/kernel/abi.hpp"
#include "tavix_codegen/low/kernel_run.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::kernel {

// One online flash-attention kernel; ordered field by field.
struct AttentionKernelShape {
  // Independent attention problems: the product of the leading axes.
  std::uint32_t matrices = 0;
  std::uint32_t query_rows = 0;
  std::uint32_t key_rows = 0;
  std::uint32_t query_dimension = 0;
  std::uint32_t value_dimension = 0;
  // The single-precision bits of the softmax scale.
  std::uint32_t scale_bits = 0;

  auto operator<=>(const AttentionKernelShape&) const = default;
};
TAVIX_DESCRIBE(AttentionKernelShape, matrices, query_rows, key_rows, query_dimension,
               value_dimension, scale_bits)

namespace rearrange_target {
struct PanelLeft {
  auto operator<=>(const PanelLeft&) const = default;
};
TAVIX_DESCRIBE(PanelLeft)

struct PanelTransposedRight {
  auto operator<=>(const PanelTransposedRight&) const = default;
};
TAVIX_DESCRIBE(PanelTransposedRight)

struct BlockMajor {
  std::uint16_t row_block = 0;
  std::uint16_t column_block = 0;
  auto operator<=>(const BlockMajor&) const = default;
};
TAVIX_DESCRIBE(BlockMajor, row_block, column_block)
} // namespace rearrange_target

// The element orders a row-major source can be rearranged into by a specialised kernel.
using RearrangeTarget =
    std::variant<rearrange_target::PanelLeft, rearrange_target::PanelTransposedRight,
                 rearrange_target::BlockMajor>;

namespace rearrange_target {
// None for every order without a specialised kernel.
[[nodiscard]] std::optional<RearrangeTarget> from_order(const mid::ElementOrder& order);
// The body's target-order selector: the blocks do not enter.
[[nodiscard]] std::uint32_t body_index(const RearrangeTarget& target);
} // namespace rearrange_target

// One specialised rearrangement kernel; ordered field by field.
struct RearrangementKey {
  RearrangeTarget target;
  std::uint32_t logical_rows = 0;
  std::uint32_t physical_rows = 0;
  std::uint32_t logical_columns = 0;
  std::uint32_t physical_columns = 0;

  auto operator<=>(const RearrangementKey&) const = default;
};
TAVIX_DESCRIBE(RearrangementKey, target, logical_rows, physical_rows, logical_columns,
               physical_columns)

// The rows a matrix-product or attention-stage kernel processes per call: the product of the
// output's physical sizes on every axis but the column axis.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> gemm_rows(const low::KernelRun& run);

// The output's last axis (`columns`) or the one before it, logical or physical size.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError>
matrix_extent(const low::KernelRun& run, bool logical, bool columns);

[[nodiscard]] std::expected<AttentionKernelShape, KernelAbiError>
attention_shape(const low::KernelRun& run);

// Every partial 64-row block of one target and width shares one kernel, except for left panels.
[[nodiscard]] RearrangementKey rearrangement_specialization(const RearrangeTarget& target,
                                                            std::uint32_t logical_rows,
                                                            std::uint32_t physical_rows,
                                                            std::uint32_t logical_columns,
                                                            std::uint32_t physical_columns);

// One value per scalar argument of the convention, in order, computed by the argument's name.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, KernelAbiError>
scalar_values(const low::KernelRun& run, const KernelAbi& abi);

} // namespace tavix_codegen::kernel
