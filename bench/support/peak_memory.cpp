// Reads the peak from getrusage, which Linux reports in KiB.
#include "support/peak_memory.hpp"

#include <sys/resource.h>

#include <benchmark/benchmark.h>

namespace tavix_bench {

void record_peak_memory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace tavix_bench
