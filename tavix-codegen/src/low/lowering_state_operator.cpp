// The entry of the operator lowerings: an operator operation goes to the lowering of its selected
// plan's dispatch, which validates the plan against its values itself.
#include "low/lowering_state.hpp"

namespace tavix_codegen::low {

// Picks one lowering by the alternative held in the plan's dispatch. An operation with no selected
// plan fails with MissingOperatorPlan before any dispatch is examined.
[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::lower_operator(const mid::MidOperation& operation, std::span<TileWorkList> tiles) {
  if (!operation.operator_plan)
    return std::unexpected(low_lowering_error::MissingOperatorPlan{});
  const mid::OperatorPlan& plan = *operation.operator_plan;
  // The branch is chosen at compile time from the alternative's decayed type. Each branch passes
  // that dispatch's own fields, the plan's requirements and the tile work lists, and returns the
  // lowering's result unchanged.
  return std::visit(
      [&](const auto& dispatch) -> std::expected<void, LowLoweringError> {
        using Dispatch = std::decay_t<decltype(dispatch)>;
        if constexpr (std::is_same_v<Dispatch, mid::operator_dispatch::Pointwise>) {
          return lower_pointwise(operation, dispatch.kernel, dispatch.input_mapping,
                                 plan.requirements, tiles);
        } else if constexpr (std::is_same_v<Dispatch, mid::operator_dispatch::BlockedGemm>) {
          return lower_blocked_gemm(operation, dispatch.initialize, dispatch.accumulate,
                                    dispatch.inner_block, dispatch.output_column_block,
                                    dispatch.orientation, dispatch.distribution, plan.requirements,
                                    tiles);
        } else if constexpr (std::is_same_v<Dispatch, mid::operator_dispatch::BlockedAttention>) {
          return lower_blocked_attention(operation, dispatch.query_key, dispatch.probability_value,
                                         dispatch.query_block_rows, dispatch.key_block_rows,
                                         dispatch.padded_query_dimension,
                                         dispatch.padded_value_dimension, plan.requirements, tiles);
        } else {
          // Fails the build if a new dispatch alternative is added without a branch above, since
          // SplitHeads must then be the only type left.
          static_assert(std::is_same_v<Dispatch, mid::operator_dispatch::SplitHeads>);
          // Unlike the other branches, split heads receives the plan's operator, not its
          // requirements.
          return lower_split_heads(operation, plan.operator_, tiles);
        }
      },
      plan.dispatch);
}

} // namespace tavix_codegen::low
