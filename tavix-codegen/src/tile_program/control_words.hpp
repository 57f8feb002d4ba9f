// Fixed control words the emitter places in tile code at phase boundaries and checkpoints.
// Validation rejects exchange rows that contain the boundary words, so a row can never
// mimic a boundary the emitter issues itself.
#pragma once

#include <cstdint>

namespace tavix_codegen {

// Issued before calling an inactive exchange row, in this order.
inline constexpr std::uint32_t INACTIVE_EXCHANGE_BOUNDARY = 0x40C00000;
inline constexpr std::uint32_t INACTIVE_EXCHANGE_SYNC = 0x41800001;

// A checkpoint is this word with the breakpoint (0 or 1) in its low bits.
inline constexpr std::uint32_t CHECKPOINT_INSTRUCTION = 0x41801000;

} // namespace tavix_codegen
