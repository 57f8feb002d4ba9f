// The entry of the operator lowerings: an operator operation goes to the lowering of its selected
// plan's dispatch, which validates the plan against its values itself.
#include "low/lowering/errors.hpp"
#include "low/lowering/lowering_state.hpp"

namespace tavix_codegen::low {

// Routes by the alternative held in the plan's dispatch. The pointwise, blocked GEMM and attention
// lowerings receive the plan's requirements; split-heads receives the plan's operator instead. An
// operation without an operator plan is an error before any routing.
[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::lower_operator(const mid::MidOperation& operation, std::span<TileWorkList> tiles) {
  if (!operation.operator_plan)
    return std::unexpected(low_lowering_error::MissingOperatorPlan{});
  const mid::OperatorPlan& plan = *operation.operator_plan;
  return std::visit(
      [&](const auto& dispatch) -> std::expected<void, LowLoweringError> {
        using Dispatch = std::decay_t<decltype(dispatch)>;
        if constexpr (std::is_same_v<Dispatch, mid::operator_dispatch::Pointwise>) {
          return lower_pointwise(operation, dispatch.kernel, dispatch.input_mapping,
                                 plan.requirements, tiles);
        } else if constexpr (std::is_same_v<Dispatch, mid::operator_dispatch::BlockedGemm>) {
          return lower_blocked_gemm(operation, dispatch, plan.requirements, tiles);
        } else if constexpr (std::is_same_v<Dispatch, mid::operator_dispatch::BlockedAttention>) {
          return lower_blocked_attention(operation, dispatch, plan.requirements, tiles);
        } else {
          // The static_assert makes any new dispatch alternative fail to compile rather than
          // silently reach the split-heads lowering.
          static_assert(std::is_same_v<Dispatch, mid::operator_dispatch::SplitHeads>);
          return lower_split_heads(operation, plan.operator_, tiles);
        }
      },
      plan.dispatch);
}

// Input count is checked first and gives an invalid-plan error. Only then is exactly one result
// required, else a ResultArity error.
[[nodiscard]] std::expected<void, LowLoweringError>
check_operand_counts(const mid::MidOperation& operation, std::size_t inputs) {
  if (operation.inputs.size() != inputs)
    return invalid_plan();
  if (operation.results.size() != 1)
    return std::unexpected(low_lowering_error::ResultArity{});
  return {};
}

} // namespace tavix_codegen::low
