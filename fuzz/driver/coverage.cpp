// The callback of `-fsanitize-coverage=trace-pc`. A block is known only by its return address,
// so the edge from the previous block is the hash of both, as the map's index.
#include "coverage.hpp"

namespace tavix_fuzz::coverage {

std::uint8_t counters[MAP_SIZE];

namespace {
// The previous block's hash, shifted so that A->B and B->A differ.
thread_local std::uintptr_t previous_block = 0;
} // namespace

void restart_thread_chain() {
  previous_block = 0;
}

} // namespace tavix_fuzz::coverage

extern "C" void __sanitizer_cov_trace_pc() {
  using namespace tavix_fuzz::coverage;
  const auto address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = (address * 0x9E3779B97F4A7C15ULL) >> 48;
  ++counters[(block ^ previous_block) & (MAP_SIZE - 1)];
  previous_block = block >> 1;
}
