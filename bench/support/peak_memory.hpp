// The peak-memory counters of the benchmark programs: the process's resident peak, read after the
// timed loop and reported beside the timings, and its reset between runs.
#pragma once

namespace benchmark {
class State;
} // namespace benchmark

namespace tavix_bench {

// Sets the `peak_rss_MiB` counter of `state`: the resident peak since the last reset, or since
// the process started.
void record_peak_memory(benchmark::State& state);

// Gives the allocator's free memory back to the system and restarts the resident peak from the
// resident size, so that a run that follows reports its own peak rather than an earlier run's.
void reset_peak_memory();

} // namespace tavix_bench
