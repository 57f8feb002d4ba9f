// Shape keys and scalar argument values measured on one kernel run.
#include "tavix_codegen/kernel/measurements.hpp"

#include <bit>
#include <cmath>
#include <string_view>

#include "kernel/run_fields.hpp"
#include "tavix_codegen/graph/options.hpp"
#include "tavix_codegen/kernel/run_abi.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::kernel {

namespace {

namespace spec = mid::tile_kernel_spec;

// Any argument or shape that does not fit the run's kernel kind or requirements reports this same
// RequirementMismatch, which carries no detail.
std::unexpected<KernelAbiError> measurement_mismatch() {
  return std::unexpected<KernelAbiError>(kernel_abi_error::RequirementMismatch{});
}

// The span of the axis that holds data, with padding left out. The invariant rejects an end before
// the start, so the unsigned subtraction cannot wrap. For example, start 8 and logical end 20 give
// 12.
std::uint32_t logical_size(const low::ShardExtent& extent) {
  TAVIX_INVARIANT(extent.logical_end >= extent.start,
                  "extent of axis {} ends logically at {} before its start {}", extent.axis,
                  extent.logical_end, extent.start);
  return extent.logical_end - extent.start;
}

// The span up to the physical end, padding included. With start 8 and physical end 24 this gives
// 16, where the logical size would be 12.
std::uint32_t physical_size(const low::ShardExtent& extent) {
  TAVIX_INVARIANT(extent.physical_end >= extent.start,
                  "extent of axis {} ends physically at {} before its start {}", extent.axis,
                  extent.physical_end, extent.start);
  return extent.physical_end - extent.start;
}

std::vector<std::uint32_t> physical_sizes(const low::ShardView& view) {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(view.extents.size());
  for (const low::ShardExtent& extent : view.extents)
    sizes.push_back(physical_size(extent));
  return sizes;
}

// Only a Panel order marked TransposedOutput counts as transposed; row-major, block-major and
// other panel orders do not.
bool is_transposed_output(const mid::ElementOrder& order) {
  const auto* panel = std::get_if<mid::element_order::Panel>(&order);
  return panel != nullptr && panel->order == mid::PanelOrder::TransposedOutput;
}

// The physical sizes of the query, key and value operands, each one view.
std::optional<std::vector<std::vector<std::uint32_t>>>
attention_operand_sizes(const low::KernelRun& run) {
  // The shape needs exactly three operands, each of them a single view. Anything else gives
  // nullopt, which attention_shape turns into a mismatch.
  if (run.inputs.size() != 3)
    return std::nullopt;
  std::vector<std::vector<std::uint32_t>> sizes;
  for (const low::KernelOperand& operand : run.inputs) {
    if (operand.views.size() != 1)
      return std::nullopt;
    sizes.push_back(physical_sizes(operand.views.front()));
  }
  return sizes;
}

// Maps one scalar argument name to the value measured for this run. A name that belongs to another
// kernel kind returns a mismatch. The element count is measured once by the caller and passed in.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError>
argument_value(const low::KernelRun& run, std::string_view name, std::uint32_t element_count) {
  const mid::TileKernelSpec& kernel = detail::run_kernel(run);
  if (name == "element_count")
    return element_count;
  if (name == "num_partials") {
    const auto* reduction = std::get_if<spec::ReductionSum>(&kernel);
    if (reduction == nullptr)
      return measurement_mismatch();
    // The kernel is passed the partial count minus one, so 4 partials give 3. The invariant rules
    // out a count of zero, which would underflow.
    const auto partials = tavix_platform::checked_sub<std::uint16_t>(reduction->partials, 1);
    TAVIX_INVARIANT(partials.has_value(), "a reduction over no partials reached call planning");
    return std::uint32_t{*partials};
  }
  // Only a GEMM with an F8E4M3 multiply has this argument. An exponent of -3 is sign-extended and
  // passed as 4294967293.
  if (name == "scale_exponent") {
    const auto* gemm = std::get_if<spec::Gemm>(&kernel);
    const auto* f8 =
        gemm == nullptr ? nullptr : std::get_if<mid::precision::F8E4M3>(&gemm->multiply);
    if (f8 == nullptr)
      return measurement_mismatch();
    // The sign-extended exponent's two's-complement bits.
    return static_cast<std::uint32_t>(std::int32_t{f8->scale_exponent});
  }
  if (name == "initial_block" || name == "final_block") {
    const auto* merge = std::get_if<spec::AttentionMerge>(&kernel);
    if (merge == nullptr)
      return measurement_mismatch();
    // Each of the two flags is passed as 1 or 0.
    return (name == "initial_block" ? merge->initial : merge->final_block) ? 1u : 0u;
  }
  // Rows are read from the second-to-last output axis and columns from the last. The logical
  // variants leave padding out.
  if (name == "logical_rows")
    return matrix_extent(run, true, false);
  if (name == "physical_rows")
    return matrix_extent(run, false, false);
  if (name == "logical_columns")
    return matrix_extent(run, true, true);
  if (name == "physical_columns")
    return matrix_extent(run, false, true);
  if (name == "target_order") {
    const auto* rearrange = std::get_if<spec::Rearrange>(&kernel);
    if (rearrange == nullptr)
      return measurement_mismatch();
    // A rearrangement whose target has no specialised form cannot supply this argument.
    const std::optional<RearrangeTarget> target = rearrange_target::from_order(rearrange->to.order);
    if (!target)
      return measurement_mismatch();
    return rearrange_target::body_index(*target);
  }
  // The add kernel's broadcast strides end here; its availability keeps every call away.
  return measurement_mismatch();
}

} // namespace

namespace rearrange_target {

// Maps an element order to a specialised rearrangement target. The accepted orders are the Left
// and TransposedRight panels and the block-major matrix, which carries its block sizes. Every
// other panel order, every other block-major order and every other order gives nullopt.
std::optional<RearrangeTarget> from_order(const mid::ElementOrder& order) {
  if (const auto* panel = std::get_if<mid::element_order::Panel>(&order)) {
    if (panel->order == mid::PanelOrder::Left)
      return PanelLeft{};
    if (panel->order == mid::PanelOrder::TransposedRight)
      return PanelTransposedRight{};
    return std::nullopt;
  }
  if (const auto* block_major = std::get_if<mid::element_order::BlockMajor>(&order))
    if (const auto* matrix = std::get_if<mid::block_major_order::Matrix>(&block_major->order))
      return BlockMajor{.row_block = matrix->row_block, .column_block = matrix->column_block};
  return std::nullopt;
}

// The value is the alternative's position in RearrangeTarget, so reordering that variant changes
// the number the kernel receives.
std::uint32_t body_index(const RearrangeTarget& target) {
  return static_cast<std::uint32_t>(target.index());
}

} // namespace rearrange_target

// Counts GEMM output rows as the product of the physical sizes of every output axis except the
// column axis. The column axis is the last axis, or the second to last when the output layout is
// transposed. For sizes {2, 16, 64} this gives 2*16 = 32 rows, or 2*64 = 128 rows when transposed.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError> gemm_rows(const low::KernelRun& run) {
  const std::vector<low::ShardExtent>& extents = run.output.extents;
  const std::size_t rank = extents.size();
  const mid::OperatorRequirements* requirements = detail::operator_requirements(run.requirements());
  if (requirements == nullptr)
    return measurement_mismatch();
  const bool transposed = is_transposed_output(requirements->output.format.layout.order);
  // A transposed output needs two axes for its column axis at rank-2. A rank-1 plain output yields
  // the empty product, 1 row.
  if (rank < (transposed ? 2u : 1u))
    return std::unexpected(kernel_abi_error::MissingGemmRows{});
  const std::size_t column_axis = transposed ? rank - 2 : rank - 1;
  std::uint32_t rows = 1;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    if (axis == column_axis)
      continue;
    const auto product = tavix_platform::checked_mul(rows, physical_size(extents[axis]));
    if (!product)
      return std::unexpected(kernel_abi_error::MissingGemmRows{});
    rows = *product;
  }
  // An axis of physical size zero makes the product zero, and that is rejected here rather than
  // returned.
  if (rows == 0)
    return std::unexpected(kernel_abi_error::MissingGemmRows{});
  return rows;
}

// logical chooses logical over physical size; columns chooses the last axis over the second to
// last. Rows therefore need rank 2 or more, while columns need only rank 1.
[[nodiscard]] std::expected<std::uint32_t, KernelAbiError>
matrix_extent(const low::KernelRun& run, bool logical, bool columns) {
  const std::vector<low::ShardExtent>& extents = run.output.extents;
  // Too few axes is a mismatch rather than the MissingGemmRows error that gemm_rows reports.
  if (extents.size() < (columns ? 1u : 2u))
    return measurement_mismatch();
  const low::ShardExtent& extent = extents[extents.size() - (columns ? 1 : 2)];
  return logical ? logical_size(extent) : physical_size(extent);
}

// Only non-causal attention that accumulates in F32 is measured. All three operands must have the
// same rank of at least 2 and equal leading axes. Query and key must share their last axis, and
// key and value must share their row count. For example, query {2,4,128,64}, key {2,4,256,64} and
// value {2,4,256,32} give 8 matrices, 128 query rows, 256 key rows, query dimension 64 and value
// dimension 32.
[[nodiscard]] std::expected<AttentionKernelShape, KernelAbiError>
attention_shape(const low::KernelRun& run) {
  const auto* attention = std::get_if<spec::FlashAttention>(&detail::run_kernel(run));
  if (attention == nullptr || attention->options.causal ||
      attention->accumulate != mid::AccumulationPrecision::F32)
    return measurement_mismatch();
  const auto sizes = attention_operand_sizes(run);
  if (!sizes)
    return measurement_mismatch();
  const std::vector<std::uint32_t>& query = (*sizes)[0];
  const std::vector<std::uint32_t>& key = (*sizes)[1];
  const std::vector<std::uint32_t>& value = (*sizes)[2];
  const std::size_t rank = query.size();
  if (rank < 2 || key.size() != rank || value.size() != rank)
    return measurement_mismatch();
  for (std::size_t axis = 0; axis + 2 < rank; ++axis)
    if (query[axis] != key[axis] || query[axis] != value[axis])
      return measurement_mismatch();
  if (query[rank - 1] != key[rank - 1] || key[rank - 2] != value[rank - 2])
    return measurement_mismatch();

  // matrices is the product of the leading axes, checked for overflow.
  std::uint32_t matrices = 1;
  for (std::size_t axis = 0; axis + 2 < rank; ++axis) {
    const auto product = tavix_platform::checked_mul(matrices, query[axis]);
    if (!product)
      return std::unexpected(kernel_abi_error::ElementCountOverflow{});
    matrices = *product;
  }
  // The implicit scale is computed in single precision, as the kernel would.
  const float scale = graph::attention_scale::as_value(attention->options.scale)
                          .value_or(1.0f / std::sqrt(static_cast<float>(query[rank - 1])));
  // scale_bits carries the float's bit pattern. A query dimension of 64 with no explicit scale
  // gives 0.125, whose bits are 0x3E000000.
  return AttentionKernelShape{.matrices = matrices,
                              .query_rows = query[rank - 2],
                              .key_rows = key[rank - 2],
                              .query_dimension = query[rank - 1],
                              .value_dimension = value[rank - 1],
                              .scale_bits = std::bit_cast<std::uint32_t>(scale)};
}

// Builds the specialisation key. When physical_rows is exactly 64, the rows are padded and the
// target is not the left panel, the logical row and column counts become 0. Such runs then share
// one key: logical 50 of 64 rows into a block-major target gives {target, 0, 64, 0,
// physical_columns}. The left panel always keeps all four counts.
RearrangementKey rearrangement_specialization(const RearrangeTarget& target,
                                              std::uint32_t logical_rows,
                                              std::uint32_t physical_rows,
                                              std::uint32_t logical_columns,
                                              std::uint32_t physical_columns) {
  if (physical_rows == 64 && logical_rows < physical_rows &&
      !std::holds_alternative<rearrange_target::PanelLeft>(target))
    return {.target = target,
            .logical_rows = 0,
            .physical_rows = 64,
            .logical_columns = 0,
            .physical_columns = physical_columns};
  return {.target = target,
          .logical_rows = logical_rows,
          .physical_rows = physical_rows,
          .logical_columns = logical_columns,
          .physical_columns = physical_columns};
}

[[nodiscard]] std::expected<std::vector<std::uint32_t>, KernelAbiError>
scalar_values(const low::KernelRun& run, const KernelAbi& abi) {
  // Measured first: an overflow fails the call even when no argument reads the count.
  const std::uint32_t count = TAVIX_TRY(element_count(run));
  // Values come out in the order of abi.scalar_arguments, one per argument.
  std::vector<std::uint32_t> values;
  values.reserve(abi.scalar_arguments.size());
  for (const ScalarArgument& argument : abi.scalar_arguments)
    values.push_back(TAVIX_TRY(argument_value(run, argument.name, count)));
  return values;
}

} // namespace tavix_codegen::kernel
