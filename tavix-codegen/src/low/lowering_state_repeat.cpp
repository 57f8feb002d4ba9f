// The per-tile lowering of a repeat. Repeats are not lowered yet: every one is reported as a
// structure this lowering cannot represent, never passed over as if it had no work.
#include "low/lowering_state.hpp"

namespace tavix_codegen::low {

std::expected<void, LowLoweringError>
LoweringState::lower_repeat(const mid::MidOperation& operation, const mid::MidRepeat& repeat,
                            std::span<TileWorkList> tiles) {
  (void)operation;
  (void)repeat;
  (void)tiles;
  return std::unexpected(low_lowering_error::InvalidRepeat{});
}

} // namespace tavix_codegen::low
