// The rules plan enumeration applies to single candidates and plans: operator matching, output
// aliasing resolution, the independent parameter-storage variant and the per-plan memory fit.
#include <algorithm>
#include <limits>
#include <tuple>

#include "tavix_codegen/estimate/memory_estimate.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/planning/plans.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::mid {

namespace {

// The smallest output column block for which independent_parameter_storage offers a storage
// variant; a blocked GEMM with a narrower output column block gets no variant.
constexpr std::uint32_t MINIMUM_STORAGE_COLUMN_BLOCK = 64;

// Gives true only when the kind holds Kind, the operator holds Operator, and their options compare
// equal; any other pairing of alternatives gives false.
template <typename Kind, typename Operator>
bool options_match(const graph::OperationKind& kind, const MidOperator& op) {
  const auto* graph_kind = std::get_if<Kind>(&kind);
  const auto* mid_kind = std::get_if<Operator>(&op);
  return graph_kind != nullptr && mid_kind != nullptr && graph_kind->options == mid_kind->options;
}

// The storage grid of the fewest blocks per tile, then the most tiles used, then the fewest
// column partitions, then the fewest inner partitions: (column partitions, inner partitions).
std::optional<std::pair<std::uint16_t, std::uint16_t>>
fewest_blocks_per_tile(std::uint32_t inner_blocks, std::uint32_t column_blocks,
                       std::uint16_t tile_count) {
  using tavix_platform::div_ceil;
  using tavix_platform::saturating_mul;
  constexpr std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> best;
  // Inner partitions stay within both the inner block count and the tile count. When inner_blocks
  // or tile_count is zero the loop does not run and the result is nullopt.
  const std::uint32_t maximum_inner = std::min<std::uint32_t>(inner_blocks, tile_count);
  for (std::uint32_t r = 1; r <= maximum_inner; ++r) {
    const std::uint32_t maximum_columns =
        std::min({tile_count / r, column_blocks, std::uint32_t{65535}});
    for (std::uint32_t c = 1; c <= maximum_columns; ++c) {
      const std::uint32_t panels_per_shard =
          saturating_mul(div_ceil(inner_blocks, r), div_ceil(column_blocks, c));
      const std::uint32_t used = saturating_mul(r, c);
      // The tuple compares in order: fewer blocks per tile first, then more tiles used (most -
      // used shrinks as used grows), then fewer column partitions c, then fewer inner partitions
      // r. Example with 4 inner blocks, 8 column blocks and 4 tiles: (r=1,c=4), (2,2) and (4,1)
      // each give 8 blocks on 4 tiles, so c=1 wins and the result is (1, 4).
      const auto key = std::make_tuple(panels_per_shard, most - used, c, r);
      if (!best || key < *best)
        best = key;
    }
  }
  if (!best)
    return std::nullopt;
  return std::make_pair(static_cast<std::uint16_t>(std::get<2>(*best)),
                        static_cast<std::uint16_t>(std::get<3>(*best)));
}

} // namespace

// Gelu matches on its alternative alone. SplitHeads compares only the head count. Gemm, Add and
// FlashAttention compare their whole options. Every other kind matches nothing.
bool operator_matches(const graph::OperationKind& kind, const MidOperator& op) {
  namespace kinds = graph::operation_kind;
  if (std::holds_alternative<kinds::Gelu>(kind))
    return std::holds_alternative<mid_operator::Gelu>(op);
  if (const auto* heads = std::get_if<kinds::SplitHeads>(&kind)) {
    const auto* split = std::get_if<mid_operator::SplitHeads>(&op);
    return split != nullptr && split->options.heads == heads->options.heads;
  }
  return options_match<kinds::Gemm, mid_operator::Gemm>(kind, op) ||
         options_match<kinds::Add, mid_operator::Add>(kind, op) ||
         options_match<kinds::FlashAttention, mid_operator::FlashAttention>(kind, op);
}

// Only MayAliasInputs is narrowed; every other aliasing is returned as it stands. Listed indices
// are kept in their order, and duplicates stay. Each one kept must pass alias_compatible against
// the actual input shapes, so the resolved list may be empty.
OutputAliasing resolved_output_aliasing(const OperatorCandidate& candidate,
                                        std::span<const TensorType> inputs,
                                        const graph::TensorShape& output) {
  const auto* may_alias = std::get_if<output_aliasing::MayAliasInputs>(&candidate.output_aliasing);
  if (may_alias == nullptr)
    return candidate.output_aliasing;
  output_aliasing::MayAliasInputs resolved;
  for (const std::uint16_t index : may_alias->inputs)
    if (alias_compatible(index, candidate.inputs, inputs, candidate.output, output))
      resolved.inputs.push_back(index);
  return resolved;
}

// Returns no variant or exactly one. A variant needs a BlockedGemm dispatch and a block-major
// matrix order on this input whose tensor has rank of at least 2. The last two dimensions are read
// as inner by columns. The variant differs from the candidate only in this input's layout.
std::vector<OperatorCandidate> independent_parameter_storage(const OperatorCandidate& candidate,
                                                             std::span<const TensorType> inputs,
                                                             std::uint64_t input_index,
                                                             const PipelineConfig& config) {
  const auto* gemm = std::get_if<operator_dispatch::BlockedGemm>(&candidate.dispatch);
  // candidate.inputs is bounds-checked here and the inputs span separately below, since either may
  // be shorter.
  if (gemm == nullptr || input_index >= candidate.inputs.size())
    return {};
  const OperandRequirement& requirement = candidate.inputs[input_index];
  const auto* block_major =
      std::get_if<element_order::BlockMajor>(&requirement.format.layout.order);
  if (block_major == nullptr)
    return {};
  const auto* matrix = std::get_if<block_major_order::Matrix>(&block_major->order);
  if (matrix == nullptr)
    return {};
  const std::uint16_t inner_block = matrix->row_block;
  if (input_index >= inputs.size() || inputs[input_index].shape.rank() < 2)
    return {};
  const std::vector<std::uint32_t>& dimensions = inputs[input_index].shape.dimensions;
  const std::uint32_t inner = dimensions[dimensions.size() - 2];
  const std::uint32_t columns = dimensions[dimensions.size() - 1];
  const std::uint32_t output_column_block = gemm->output_column_block;
  // A zero row block counts no blocks at all: no storage grid exists for it.
  if (output_column_block < MINIMUM_STORAGE_COLUMN_BLOCK || inner_block == 0)
    return {};

  // Rows are counted in the requirement's row blocks and columns in the GEMM's output column
  // blocks, both rounded up. Example: inner 512 with row block 64 gives 8 inner blocks, and 1000
  // columns with block 128 gives 8 column blocks.
  const auto grid = fewest_blocks_per_tile(
      tavix_platform::div_ceil<std::uint32_t>(inner, inner_block),
      tavix_platform::div_ceil(columns, output_column_block), config.tile_count);
  if (!grid)
    return {};
  const auto [column_partitions, inner_partitions] = *grid;
  OperatorCandidate variant = candidate;
  // The layout keeps the original row block and memory class, but its column block becomes the
  // GEMM's output column block, laid out over the chosen partitions.
  variant.inputs[input_index].format.layout = Layout::block_major_matrix_storage(
      inner_block, output_column_block, column_partitions, inner_partitions, 1,
      requirement.format.layout.memory_class);
  return {std::move(variant)};
}

bool plan_fits_operator_memory(const Plan& plan, std::span<const TensorType> inputs,
                               const graph::TensorShape& output, const PipelineConfig& config) {
  // The operands are retyped into the plan's required formats first, so the estimate prices the
  // laid-out tensors and not the graph's own formats.
  const OperandTypes planned = operands_in_required_formats(plan.requirements, inputs, output);
  const MemoryUsage peak = estimate::operator_memory_estimate(plan.dispatch, plan.requirements,
                                                              planned.inputs, planned.output)
                               .peak;
  // The configured budget is clamped to the platform's tile data size, so no configuration can
  // allow more than the tile holds.
  const std::uint64_t budget = std::min(config.tile_memory_budget_bytes, TAVIX21_TILE_DATA_BYTES);
  // Both limits must hold. Adding the reservation saturates, so an overflowing total cannot wrap
  // around to a small value that seems to fit.
  return peak.interleaved <= TAVIX21_INTERLEAVED_BYTES &&
         tavix_platform::saturating_add(peak.total(), config.standard_memory_reservation_bytes) <=
             budget;
}

} // namespace tavix_codegen::mid
