// The dispatch of an operator operation to the lowering of its plan's dispatch. No dispatch is
// lowered yet: every planned operator is reported, never passed over as if it had no work.
#include "low/lowering_state.hpp"

namespace tavix_codegen::low {

std::expected<void, LowLoweringError>
LoweringState::lower_operator(const mid::MidOperation& operation, std::span<TileWorkList> tiles) {
  (void)tiles;
  if (!operation.operator_plan)
    return std::unexpected(low_lowering_error::MissingOperatorPlan{});
  return std::unexpected(low_lowering_error::InvalidOperatorPlan{});
}

} // namespace tavix_codegen::low
