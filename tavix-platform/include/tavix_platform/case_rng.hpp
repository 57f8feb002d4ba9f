// The scenario cases' pseudo-random generator: xoshiro256** seeded through SplitMix64, with
// its own bounded draws so that a seed yields the same inputs on every platform.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "tavix_platform/invariant.hpp"

namespace tavix_platform {

class CaseRng {
public:
  explicit constexpr CaseRng(std::uint64_t seed) {
    for (auto& word : state_) {
      seed += 0x9E3779B97F4A7C15ull;
      std::uint64_t mixed = seed;
      mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
      mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
      word = mixed ^ (mixed >> 31);
    }
  }

  constexpr std::uint64_t next_u64() {
    const std::uint64_t result = rotate_left(state_[1] * 5, 7) * 9;
    const std::uint64_t shifted = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= shifted;
    state_[3] = rotate_left(state_[3], 45);
    return result;
  }

  constexpr std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }

  constexpr bool fair_bool() { return (next_u64() >> 63) != 0; }

  // Uniform in [0, 1): the top 24 bits scaled, exactly representable.
  constexpr float unit_f32() { return static_cast<float>(next_u64() >> 40) * (1.0f / 16777216.0f); }

  // Uniform in [low, high]; low <= high.
  template <std::integral T> constexpr T range_inclusive(T low, T high) {
    TAVIX_INVARIANT(low <= high, "empty inclusive range [{}, {}]", low, high);
    using Unsigned = std::make_unsigned_t<T>;
    const std::uint64_t span = static_cast<std::uint64_t>(
        static_cast<Unsigned>(static_cast<Unsigned>(high) - static_cast<Unsigned>(low)));
    const std::uint64_t offset = below_inclusive(span);
    return static_cast<T>(
        static_cast<Unsigned>(static_cast<Unsigned>(low) + static_cast<Unsigned>(offset)));
  }

  // Uniform in [low, high); low < high.
  template <std::integral T> constexpr T range(T low, T high) {
    TAVIX_INVARIANT(low < high, "empty range [{}, {})", low, high);
    return range_inclusive<T>(low, static_cast<T>(high - 1));
  }

private:
  static constexpr std::uint64_t rotate_left(std::uint64_t value, int shift) {
    return (value << shift) | (value >> (64 - shift));
  }

  // Uniform in [0, span] by rejection, so no value is favoured.
  constexpr std::uint64_t below_inclusive(std::uint64_t span) {
    if (span == std::numeric_limits<std::uint64_t>::max())
      return next_u64();
    const std::uint64_t bound = span + 1;
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                std::numeric_limits<std::uint64_t>::max() % bound;
    for (;;) {
      const std::uint64_t draw = next_u64();
      if (draw < limit)
        return draw % bound;
    }
  }

  std::uint64_t state_[4]{};
};

} // namespace tavix_platform
