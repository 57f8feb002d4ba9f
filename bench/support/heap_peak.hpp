// The heap peak of one call: the most bytes the call held at once beyond what was allocated when
// it started, counted by the global allocation functions of the program that uses it. Counting is
// off outside a measured call, so the timed runs pay one flag test per allocation.
#pragma once

#include <cstdint>
#include <functional>

namespace tavix_bench {

// Runs `call` and returns its heap peak in bytes. One measured call at a time.
[[nodiscard]] std::uint64_t heap_peak_bytes(const std::function<void()>& call);

} // namespace tavix_bench
