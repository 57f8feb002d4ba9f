// The in-process, coverage-guided loop every instrumented fuzz target links: it runs the seed
// inputs, then mutates kept inputs with a fixed seed until its time or execution budget is
// spent, keeping each input that reaches a new edge or a new hit-count class of one. A crash
// (an escaping exception, a sanitizer report, an abort or an input over the time limit) saves
// the input and stops the process. Compiled without coverage instrumentation.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <tbb/task_arena.h>

#include "coverage.hpp"
#include "fuzz_input.hpp"

extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

// Filling every new allocation and a large quarantine cost the fuzzer half its executions (page
// faults and memsets of fresh memory), and catch nothing the shadow memory does not: the fill only
// makes reads of uninitialised bytes more visible, and a short quarantine still sees a use right
// after a free. An ASAN_OPTIONS setting overrides these.
extern "C" const char* __asan_default_options() {
  return "max_malloc_fill_size=0:quarantine_size_mb=16";
}

namespace tavix_fuzz {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

struct Options {
  double seconds = 60;
  std::uint64_t runs = 0;
  std::uint64_t seed = 1;
  // CPU seconds: the instrumented whole-road target took 98 s on the slowest input seen (4 s in a
  // Release build).
  double timeout_seconds = 300;
  std::size_t max_length = 1024;
  std::string crash_directory = ".";
  std::string keep_directory;
  std::string save_directory;
  // 0: no limit.
  std::size_t save_limit = 0;
  std::vector<std::string> seeds;
};

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--seconds S] [--runs N] [--seed N] [--timeout S] [--max-len N]\n"
               "          [--crashes DIR] [--keep DIR] [--save-corpus DIR] [--save-limit N]\n"
               "          [SEED_FILE|DIR]...\n"
               "--timeout is the CPU time one input may take (default 300 s); an input that takes\n"
               "three times as long in wall time without using it is stuck and stops the run too.\n"
               "--keep writes every kept input as it is found; --save-corpus writes, at the end,\n"
               "a greedy smallest set of kept inputs that reach every edge found (at most\n"
               "--save-limit of them when that is given).\n",
               program);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    const auto value = [&]() -> const char* {
      if (index + 1 >= argc)
        usage(argv[0]);
      return argv[++index];
    };
    if (argument == "--seconds")
      options.seconds = std::atof(value());
    else if (argument == "--runs")
      options.runs = std::strtoull(value(), nullptr, 10);
    else if (argument == "--seed")
      options.seed = std::strtoull(value(), nullptr, 10);
    else if (argument == "--timeout")
      options.timeout_seconds = std::atof(value());
    else if (argument == "--max-len")
      options.max_length = std::strtoull(value(), nullptr, 10);
    else if (argument == "--crashes")
      options.crash_directory = value();
    else if (argument == "--keep")
      options.keep_directory = value();
    else if (argument == "--save-corpus")
      options.save_directory = value();
    else if (argument == "--save-limit")
      options.save_limit = std::strtoull(value(), nullptr, 10);
    else if (argument.starts_with("--"))
      usage(argv[0]);
    else
      options.seeds.emplace_back(argument);
  }
  if (options.max_length == 0)
    usage(argv[0]);
  return options;
}

// --- Crash capture. Everything here may run in a signal handler or a sanitizer's death
// callback, so it writes with plain system calls into buffers prepared beforehand.

const std::uint8_t* current_data = nullptr;
std::size_t current_size = 0;
char crash_directory[4096] = ".";
std::atomic<bool> crash_saved{false};
// Nanoseconds on the steady clock at which the running input started; 0 between inputs.
std::atomic<std::int64_t> input_started{0};
// The process's CPU time, in nanoseconds, when the running input started.
std::atomic<std::int64_t> input_cpu_started{0};
double timeout_seconds = 300;
// A stuck input (waiting on a lock, say) uses no CPU time; wall time this many times the limit
// stops it all the same.
constexpr double STUCK_FACTOR = 3;

std::uint64_t content_hash(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;
  for (std::size_t index = 0; index < size; ++index)
    hash = (hash ^ data[index]) * 0x100000001B3ULL;
  return hash;
}

// `prefix` followed by the 16 hex digits of `hash`.
void hashed_name(char* out, std::size_t capacity, const char* directory, const char* prefix,
                 std::uint64_t hash) {
  std::size_t length = 0;
  for (const char* part : {directory, "/", prefix}) {
    for (; *part != '\0' && length + 1 < capacity; ++part)
      out[length++] = *part;
  }
  for (int shift = 60; shift >= 0 && length + 1 < capacity; shift -= 4)
    out[length++] = "0123456789abcdef"[(hash >> shift) & 0xF];
  out[length] = '\0';
}

void write_message(const char* text) {
  [[maybe_unused]] const auto written = ::write(2, text, std::strlen(text));
}

void save_crash() {
  // Outside an input (a leak report at exit, say) there is no input to blame.
  if (current_data == nullptr && current_size == 0 && input_started.load() == 0)
    return;
  if (crash_saved.exchange(true))
    return;
  char path[4200];
  hashed_name(path, sizeof path, crash_directory, "crash-",
              content_hash(current_data, current_size));
  const int file = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (file < 0) {
    write_message("fuzz: could not save the crashing input\n");
    return;
  }
  std::size_t done = 0;
  while (done < current_size) {
    const auto written = ::write(file, current_data + done, current_size - done);
    if (written <= 0)
      break;
    done += static_cast<std::size_t>(written);
  }
  ::close(file);
  write_message("fuzz: crashing input saved as ");
  write_message(path);
  write_message("\n");
}

void on_abort(int) {
  save_crash();
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

std::int64_t now_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The CPU time of every thread of the process: the input's own and any its library starts. The
// watching thread's sleeps add nothing.
std::int64_t cpu_nanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void watch_for_timeouts() {
  const auto limit = static_cast<std::int64_t>(timeout_seconds * 1e9);
  const auto stuck_limit = static_cast<std::int64_t>(STUCK_FACTOR * timeout_seconds * 1e9);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::int64_t started = input_started.load(std::memory_order_acquire);
    if (started == 0)
      continue;
    const std::int64_t cpu = cpu_nanoseconds() - input_cpu_started.load(std::memory_order_relaxed);
    const std::int64_t wall = now_nanoseconds() - started;
    if (cpu <= limit && wall <= stuck_limit)
      continue;
    if (cpu > limit)
      std::fprintf(stderr, "fuzz: timeout: one input took more than %.1f s of CPU time\n",
                   timeout_seconds);
    else
      std::fprintf(stderr, "fuzz: timeout: one input ran %.1f s using %.1f s of CPU time\n",
                   static_cast<double>(wall) / 1e9, static_cast<double>(cpu) / 1e9);
    save_crash();
    std::abort();
  }
}

// --- Coverage features: an edge with the class of its hit count, as in counting-bucket fuzzers.

std::uint8_t count_class(std::uint8_t count) {
  if (count <= 3)
    return static_cast<std::uint8_t>(count - 1);
  if (count <= 7)
    return 3;
  if (count <= 15)
    return 4;
  if (count <= 31)
    return 5;
  if (count <= 127)
    return 6;
  return 7;
}

struct Execution {
  std::vector<std::uint32_t> features;
  bool new_feature = false;
  // CPU time.
  double seconds = 0;
};

class Fuzzer {
public:
  explicit Fuzzer(Options options) : options_(std::move(options)), rng_(options_.seed) {}

  // Runs one input; a crash does not return.
  Execution run(const Bytes& input) {
    std::memset(coverage::counters, 0, sizeof coverage::counters);
    coverage::restart_thread_chain();
    current_data = input.data();
    current_size = input.size();
    const std::int64_t cpu_start = cpu_nanoseconds();
    input_cpu_started.store(cpu_start, std::memory_order_relaxed);
    input_started.store(now_nanoseconds(), std::memory_order_release);
    try {
      LLVMFuzzerTestOneInput(input.data(), input.size());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "fuzz: crash: %s\n", error.what());
      save_crash();
      std::abort();
    } catch (...) {
      std::fprintf(stderr, "fuzz: crash: an exception of unknown type escaped\n");
      save_crash();
      std::abort();
    }
    input_started.store(0, std::memory_order_release);
    current_data = nullptr;
    current_size = 0;
    ++executions_;

    Execution execution;
    execution.seconds = static_cast<double>(cpu_nanoseconds() - cpu_start) / 1e9;
    slowest_seconds_ = std::max(slowest_seconds_, execution.seconds);
    for (std::size_t index = 0; index < coverage::MAP_SIZE; ++index) {
      const std::uint8_t count = coverage::counters[index];
      if (count == 0)
        continue;
      const std::uint8_t bucket = count_class(count);
      execution.features.push_back(static_cast<std::uint32_t>(index * 8 + bucket));
      const auto bit = static_cast<std::uint8_t>(1u << bucket);
      if ((seen_[index] & bit) != 0)
        continue;
      if (seen_[index] == 0)
        ++edges_;
      seen_[index] = static_cast<std::uint8_t>(seen_[index] | bit);
      ++features_;
      execution.new_feature = true;
    }
    return execution;
  }

  void keep_if_new(Bytes input, Execution execution, bool always) {
    if (!execution.new_feature && !always)
      return;
    if (!options_.keep_directory.empty())
      write_input(options_.keep_directory, input);
    corpus_.push_back({std::move(input), std::move(execution)});
  }

  void load_seeds() {
    std::vector<fs::path> files;
    for (const std::string& seed : options_.seeds) {
      if (fs::is_directory(seed)) {
        for (const auto& entry : fs::directory_iterator(seed)) {
          if (entry.is_regular_file())
            files.push_back(entry.path());
        }
      } else if (fs::is_regular_file(seed)) {
        files.emplace_back(seed);
      }
    }
    std::ranges::sort(files);
    for (const fs::path& file : files) {
      std::ifstream stream(file, std::ios::binary);
      Bytes input{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
      if (input.size() > options_.max_length)
        input.resize(options_.max_length);
      Execution execution = run(input);
      keep_if_new(std::move(input), std::move(execution), false);
    }
    std::fprintf(stderr, "fuzz: %zu seed inputs, %zu kept, %zu edges\n", files.size(),
                 corpus_.size(), edges_);
    // Something to mutate even without seeds.
    Execution empty = run({});
    keep_if_new({}, std::move(empty), corpus_.empty());
    for (int index = 0; index < 16; ++index) {
      Bytes input(1 + next() % 64);
      for (std::uint8_t& byte : input)
        byte = static_cast<std::uint8_t>(next());
      Execution execution = run(input);
      keep_if_new(std::move(input), std::move(execution), false);
    }
  }

  void fuzz() {
    const Clock::time_point start = Clock::now();
    Clock::time_point last_report = start;
    for (;;) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (elapsed >= options_.seconds || (options_.runs != 0 && executions_ >= options_.runs))
        break;
      if (std::chrono::duration<double>(Clock::now() - last_report).count() >= 30) {
        last_report = Clock::now();
        report("progress", elapsed);
      }
      Bytes input = mutate(corpus_[next() % corpus_.size()].input);
      Execution execution = run(input);
      keep_if_new(std::move(input), std::move(execution), false);
    }
    report("done", std::chrono::duration<double>(Clock::now() - start).count());
  }

  // The kept inputs that together reach every edge any kept input reached, chosen greedily (most
  // new edges first, then the faster input), at most `save_limit` of them when that is not 0.
  void save_corpus() const {
    if (options_.save_directory.empty())
      return;
    fs::create_directories(options_.save_directory);
    for (const auto& entry : fs::directory_iterator(options_.save_directory)) {
      if (entry.is_regular_file())
        fs::remove(entry.path());
    }
    std::vector<bool> covered(coverage::MAP_SIZE, false);
    std::vector<bool> chosen(corpus_.size(), false);
    std::size_t saved = 0;
    std::size_t reached = 0;
    while (options_.save_limit == 0 || saved < options_.save_limit) {
      std::size_t best = corpus_.size();
      std::size_t best_gain = 0;
      for (std::size_t index = 0; index < corpus_.size(); ++index) {
        if (chosen[index])
          continue;
        std::size_t gain = 0;
        for (const std::uint32_t feature : corpus_[index].execution.features)
          gain += covered[feature / 8] ? 0 : 1;
        if (gain > best_gain ||
            (gain == best_gain && gain > 0 &&
             corpus_[index].execution.seconds < corpus_[best].execution.seconds)) {
          best = index;
          best_gain = gain;
        }
      }
      if (best == corpus_.size())
        break;
      chosen[best] = true;
      for (const std::uint32_t feature : corpus_[best].execution.features)
        covered[feature / 8] = true;
      reached += best_gain;
      write_input(options_.save_directory, corpus_[best].input);
      ++saved;
    }
    std::fprintf(stderr, "fuzz: saved %zu inputs to %s, reaching %zu of the %zu edges found\n",
                 saved, options_.save_directory.c_str(), reached, edges_);
  }

private:
  struct Kept {
    Bytes input;
    Execution execution;
  };

  static void write_input(const std::string& directory, const Bytes& input) {
    char path[4200];
    hashed_name(path, sizeof path, directory.c_str(), "", content_hash(input.data(), input.size()));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()),
               static_cast<std::streamsize>(input.size()));
  }

  std::uint64_t next() {
    // SplitMix64: the same sequence on every machine for a given seed.
    std::uint64_t value = (rng_ += 0x9E3779B97F4A7C15ULL);
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
  }

  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : next() % bound; }

  Bytes mutate(Bytes input) {
    static constexpr std::uint32_t INTERESTING[] = {
        0,  1,   2,   3,   4,   7,    8,    15,     16,     31,      32,         63,
        64, 127, 128, 255, 256, 1023, 1024, 0x7FFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF};
    const std::size_t steps = 1 + below(4);
    for (std::size_t step = 0; step < steps; ++step) {
      const std::size_t size = input.size();
      switch (below(size == 0 ? 2 : 11)) {
      case 0: { // insert random bytes
        const std::size_t count = 1 + below(4);
        const std::size_t at = below(size + 1);
        Bytes bytes(count);
        for (std::uint8_t& byte : bytes)
          byte = static_cast<std::uint8_t>(next());
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        break;
      }
      case 1: { // splice in a piece of another kept input
        const Bytes& other = corpus_[below(corpus_.size())].input;
        if (other.empty())
          break;
        const std::size_t from = below(other.size());
        const std::size_t count = 1 + below(std::min<std::size_t>(16, other.size() - from));
        const std::size_t at = below(size + 1);
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                     other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + count));
        break;
      }
      case 2:
        input[below(size)] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 3:
        input[below(size)] = static_cast<std::uint8_t>(next());
        break;
      case 4:
        input[below(size)] = static_cast<std::uint8_t>(INTERESTING[below(16)]);
        break;
      case 5: {
        std::uint8_t& byte = input[below(size)];
        byte = static_cast<std::uint8_t>(byte +
                                         (below(2) == 0 ? 1 : -1) * static_cast<int>(1 + below(8)));
        break;
      }
      case 6: { // erase a few bytes
        const std::size_t at = below(size);
        const std::size_t count = 1 + below(std::min<std::size_t>(8, size - at));
        input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                    input.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
      }
      case 7: { // copy a piece of the input over another place of it
        const std::size_t from = below(size);
        const std::size_t to = below(size);
        const std::size_t count = 1 + below(std::min(size - from, size - to));
        std::memmove(input.data() + to, input.data() + from, count);
        break;
      }
      case 8: { // a 16- or 32-bit interesting value, little-endian
        const std::uint32_t value = INTERESTING[below(std::size(INTERESTING))];
        const std::size_t width = below(2) == 0 ? 2 : 4;
        const std::size_t at = below(size);
        for (std::size_t index = 0; index < width && at + index < size; ++index)
          input[at + index] = static_cast<std::uint8_t>(value >> (8 * index));
        break;
      }
      case 9: { // cross over: this input's head, another's tail
        const Bytes& other = corpus_[below(corpus_.size())].input;
        const std::size_t keep = below(size + 1);
        const std::size_t from = below(other.size() + 1);
        input.resize(keep);
        input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default: { // duplicate a piece in place
        const std::size_t from = below(size);
        const std::size_t count = 1 + below(std::min<std::size_t>(16, size - from));
        const Bytes piece(input.begin() + static_cast<std::ptrdiff_t>(from),
                          input.begin() + static_cast<std::ptrdiff_t>(from + count));
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(below(size + 1)), piece.begin(),
                     piece.end());
        break;
      }
      }
    }
    if (input.size() > options_.max_length)
      input.resize(options_.max_length);
    return input;
  }

  void report(const char* what, double elapsed) const {
    std::fprintf(stderr,
                 "fuzz: %s: %llu executions in %.0f s (%.0f/s), %zu edges, %zu features, %zu "
                 "kept inputs, the slowest input %.1f s of CPU time\n",
                 what, static_cast<unsigned long long>(executions_), elapsed,
                 elapsed > 0 ? static_cast<double>(executions_) / elapsed : 0.0, edges_, features_,
                 corpus_.size(), slowest_seconds_);
  }

  Options options_;
  std::uint64_t rng_;
  std::vector<Kept> corpus_;
  std::vector<std::uint8_t> seen_ = std::vector<std::uint8_t>(coverage::MAP_SIZE, 0);
  std::uint64_t executions_ = 0;
  std::size_t edges_ = 0;
  std::size_t features_ = 0;
  double slowest_seconds_ = 0;
};

} // namespace
} // namespace tavix_fuzz

int main(int argc, char** argv) {
  using namespace tavix_fuzz;
  Options options = parse_options(argc, argv);
  std::snprintf(crash_directory, sizeof crash_directory, "%s", options.crash_directory.c_str());
  std::filesystem::create_directories(options.crash_directory);
  if (!options.keep_directory.empty())
    std::filesystem::create_directories(options.keep_directory);
  timeout_seconds = options.timeout_seconds;
  std::signal(SIGABRT, on_abort);
  if (__sanitizer_set_death_callback != nullptr)
    __sanitizer_set_death_callback(save_crash);
  std::thread(watch_for_timeouts).detach();

  // One thread in the library's pool: the edges of an input do not depend on thread timing, and
  // each fuzzer keeps to one core.
  tbb::task_arena arena(1);
  arena.execute([&] {
    Fuzzer fuzzer(options);
    fuzzer.load_seeds();
    fuzzer.fuzz();
    fuzzer.save_corpus();
  });
  return 0;
}
