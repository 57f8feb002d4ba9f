// The timing parameters of one Tavix21 tile. The hardware cost model prices with them, and the
// matrix-product exchange estimates read the exchange rate from here, so both agree on it.
#pragma once

#include <cstdint>

namespace tavix_codegen::cost {

// Ten parameters, in the order the hardware model lists them.
struct Tavix21Timing {
  // One 32-bit word per cycle.
  std::uint64_t exchange_bytes_per_cycle;
  // Multiplies the exchange rate for a right operand split along its rows only.
  std::uint64_t row_split_exchange_multiplier;
  std::uint64_t standard_weight_feed_bytes_per_cycle;
  // Weights resident in interleaved memory, staged, or fetched from other owners.
  std::uint64_t fast_weight_feed_bytes_per_cycle;
  // Casts, panel packing and local rearrangement copies.
  std::uint64_t copy_bytes_per_cycle;
  std::uint64_t reduction_partial_divisor;
  std::uint64_t local_copy_call_cycles;
  std::uint64_t exchange_phase_cycles;
  // Per remote fragment of a rearrangement, and the base of its cycles per encoded word.
  std::uint64_t remote_fragment_cycles;
  std::uint64_t kernel_call_cycles;
};

inline constexpr Tavix21Timing TAVIX21_TIMING{
    .exchange_bytes_per_cycle = 4,
    .row_split_exchange_multiplier = 2,
    .standard_weight_feed_bytes_per_cycle = 8,
    .fast_weight_feed_bytes_per_cycle = 16,
    .copy_bytes_per_cycle = 8,
    .reduction_partial_divisor = 1,
    .local_copy_call_cycles = 288,
    .exchange_phase_cycles = 600,
    .remote_fragment_cycles = 126,
    .kernel_call_cycles = 11,
};

} // namespace tavix_codegen::cost
