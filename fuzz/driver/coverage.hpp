// The edge map that g++'s `-fsanitize-coverage=trace-pc` fills: every instrumented basic block
// calls back with its own address, and each pair of consecutive blocks on a thread counts as an
// edge in a hashed map of hit counters. Compiled without instrumentation itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavix_fuzz::coverage {

inline constexpr std::size_t MAP_SIZE = std::size_t{1} << 16;

// Hit counters since the last clear, wrapping at 256.
extern std::uint8_t counters[MAP_SIZE];

// Starts the calling thread's edge chain afresh, so that an execution's edges do not depend on
// where the previous one ended.
void restart_thread_chain();

} // namespace tavix_fuzz::coverage
