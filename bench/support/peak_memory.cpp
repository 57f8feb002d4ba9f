// Reads the peak from /proc/self/status (VmHWM, in KiB), which Linux restarts from the resident
// size on writing 5 to /proc/self/clear_refs; getrusage's peak never goes down.
#include "support/peak_memory.hpp"

#include <malloc.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

namespace tavix_bench {

void record_peak_memory(benchmark::State& state) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:"))
      state.counters["peak_rss_MiB"] = std::stod(line.substr(6)) / 1024.0;
}

void reset_peak_memory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace tavix_bench
