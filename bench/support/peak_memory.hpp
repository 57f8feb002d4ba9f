// The peak-memory counter of the benchmark programs: the process's resident peak so far, read
// after the timed loop and reported beside the timings.
#pragma once

namespace benchmark {
class State;
} // namespace benchmark

namespace tavix_bench {

// Sets the `peak_rss_MiB` counter of `state`.
void record_peak_memory(benchmark::State& state);

} // namespace tavix_bench
