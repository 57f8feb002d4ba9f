// The case runner: command line, selection, parallel execution and the summary.
#include "tavix_platform/case_runner.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <expected>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "tavix_platform/invariant.hpp"

namespace tavix_platform {

namespace {

// The default skips ignored cases; --include-ignored and --ignored set the other two, and the
// later flag on the command line wins.
enum class IgnoredSelection { Skip, Include, Only };

// The filters and skips view the argument strings, which must outlive these options; threads stays
// 0 unless --test-threads is given, and 0 means the available parallelism.
struct RunnerOptions {
  std::vector<std::string_view> filters;
  std::vector<std::string_view> skips;
  bool exact = false;
  bool list = false;
  bool help = false;
  IgnoredSelection ignored = IgnoredSelection::Skip;
  unsigned threads = 0;
};

constexpr std::string_view usage_text =
    "usage: tavix_cases [OPTIONS] [FILTER...]\n"
    "Runs the scenario cases whose names contain any FILTER (all cases without one); FILTERs\n"
    "that select no case are an error. Names carry their unit: tile::tests::NAME.\n"
    "  --exact               match FILTERs against whole names\n"
    "  --skip FILTER         leave out cases whose names contain FILTER (repeatable)\n"
    "  --list                list the selected cases without running them\n"
    "  --test-threads N      run on N threads (default: available parallelism)\n"
    "  --include-ignored     also run ignored cases\n"
    "  --ignored             run only ignored cases\n"
    "  --help                show this text\n";

struct ParseError {
  std::string message;
};

// The whole text must be a positive number: "4x", "", "0" and "-1" are rejected, and so is a value
// too large for unsigned, which from_chars reports as out of range.
std::optional<unsigned> parse_thread_count(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value == 0)
    return std::nullopt;
  return value;
}

[[nodiscard]] std::expected<RunnerOptions, ParseError>
parse_arguments(std::span<const std::string_view> args) {
  RunnerOptions options;
  for (std::size_t index = 0; index < args.size(); ++index) {
    const std::string_view argument = args[index];
    // Takes both "--skip=name" and "--skip name"; the second form advances index past the value it
    // consumes, and an option given last with no value yields nullopt.
    auto value_of = [&](std::string_view option) -> std::optional<std::string_view> {
      if (argument.size() > option.size() && argument.starts_with(option) &&
          argument[option.size()] == '=')
        return argument.substr(option.size() + 1);
      if (argument != option || index + 1 >= args.size())
        return std::nullopt;
      return args[++index];
    };
    if (argument == "--exact") {
      options.exact = true;
    } else if (argument == "--list") {
      options.list = true;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--include-ignored") {
      options.ignored = IgnoredSelection::Include;
    } else if (argument == "--ignored") {
      options.ignored = IgnoredSelection::Only;
    } else if (argument.starts_with("--test-threads")) {
      const auto value = value_of("--test-threads");
      if (!value)
        return std::unexpected(ParseError{"--test-threads needs a thread count"});
      const auto threads = parse_thread_count(*value);
      if (!threads)
        return std::unexpected(ParseError{
            fmt::format("invalid thread count `{}`: expected a positive number", *value)});
      options.threads = *threads;
    } else if (argument.starts_with("--skip")) {
      const auto value = value_of("--skip");
      if (!value)
        return std::unexpected(ParseError{"--skip needs a filter"});
      options.skips.push_back(*value);
    } else if (argument.starts_with("-")) {
      return std::unexpected(ParseError{fmt::format("unknown option `{}`", argument)});
    } else {
      options.filters.push_back(argument);
    }
  }
  return options;
}

// With the name tile::tests::probe, the filter "tests" matches as a substring but not under
// --exact.
bool matches(std::string_view name, std::string_view filter, bool exact) {
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

// A case must match at least one filter (all cases when there are none) and then match no skip;
// skips obey --exact too.
bool selected(const CaseRecord& record, const RunnerOptions& options) {
  if (!options.filters.empty() &&
      std::none_of(options.filters.begin(), options.filters.end(), [&](std::string_view filter) {
        return matches(record.name, filter, options.exact);
      }))
    return false;
  return std::none_of(options.skips.begin(), options.skips.end(), [&](std::string_view skip) {
    return matches(record.name, skip, options.exact);
  });
}

bool runs(const CaseRecord& record, const RunnerOptions& options) {
  // no_run and compile_fail cases never run, whatever the ignored selection; they are counted as
  // ignored in the summary.
  if (record.no_run || record.compile_fail)
    return false;
  switch (options.ignored) {
  case IgnoredSelection::Skip:
    return !record.ignore;
  case IgnoredSelection::Include:
    return true;
  case IgnoredSelection::Only:
    return record.ignore;
  }
  // Reached only for a value outside the enumerators, and keeps every path returning.
  return false;
}

// The failure text of one run, or nothing when the case passed.
std::optional<std::string> run_one(const CaseRecord& record) {
  // InvariantViolation is caught first so that its own text is kept, while other standard
  // exceptions get an "exception:" prefix.
  std::optional<std::string> thrown;
  try {
    record.function();
  } catch (const InvariantViolation& violation) {
    thrown = violation.what();
  } catch (const std::exception& exception) {
    thrown = fmt::format("exception: {}", exception.what());
  } catch (...) {
    thrown = "unknown exception";
  }
  // should_panic inverts the outcome: a throw passes, and a normal return becomes the failure.
  if (record.should_panic)
    return thrown ? std::nullopt : std::optional<std::string>("case did not fail as expected");
  return thrown;
}

} // namespace

// Exit codes: 0 for help, a listing or a clean run, 1 when any case failed, and 2 for bad
// arguments or filters that select nothing.
int run_cases(std::span<const CaseRecord> table, std::span<const std::string_view> arguments,
              std::ostream& out, std::ostream& err) {
  auto parsed = parse_arguments(arguments);
  if (!parsed) {
    fmt::print(err, "error: {}\n{}", parsed.error().message, usage_text);
    return 2;
  }
  const RunnerOptions& options = *parsed;
  if (options.help) {
    fmt::print(out, "{}", usage_text);
    return 0;
  }

  std::vector<const CaseRecord*> sorted;
  sorted.reserve(table.size());
  for (const CaseRecord& record : table)
    sorted.push_back(&record);
  // The stable sort orders cases by name, so listing, run order and failure report follow names,
  // and cases with equal names keep their table order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CaseRecord* a, const CaseRecord* b) { return a->name < b->name; });

  std::vector<const CaseRecord*> chosen;
  for (const CaseRecord* record : sorted)
    if (selected(*record, options))
      chosen.push_back(record);
  // Filters that select nothing are a mistake, not an empty success; a listing says so too.
  if (chosen.empty() && (!options.filters.empty() || !options.skips.empty())) {
    // For example, --exact with filters a and b prints "error: no case matches exactly `a` or
    // `b`".
    fmt::print(err, "error: no case matches {}{}", options.exact ? "exactly " : "",
               options.filters.empty() ? std::string("any name")
                                       : fmt::format("`{}`", fmt::join(options.filters, "` or `")));
    if (!options.skips.empty())
      fmt::print(err, " after skipping `{}`", fmt::join(options.skips, "`, `"));
    fmt::print(err, "\n");
    return 2;
  }

  // The listing shows every selected case, ignored ones and cases that never run included.
  if (options.list) {
    for (const CaseRecord* record : chosen)
      fmt::print(out, "{}: test\n", record->name);
    fmt::print(out, "\n{} {}\n", chosen.size(), chosen.size() == 1 ? "test" : "tests");
    return 0;
  }

  std::vector<const CaseRecord*> to_run;
  std::size_t skipped = 0;
  for (const CaseRecord* record : chosen) {
    if (runs(*record, options))
      to_run.push_back(record);
    else
      ++skipped;
  }

  fmt::print(out, "\nrunning {} {}\n", to_run.size(), to_run.size() == 1 ? "test" : "tests");
  std::mutex output_mutex;
  // Indexed like to_run; each slot is written by the one worker that drew its index, so only the
  // printing needs the mutex.
  std::vector<std::optional<std::string>> failures(to_run.size());
  // Ignored lines are printed before any worker starts, so they always come first.
  for (const CaseRecord* record : chosen)
    if (!runs(*record, options))
      fmt::print(out, "test {} ... ignored{}\n", record->name,
                 record->ignore_message ? fmt::format(", {}", *record->ignore_message) : "");

  // hardware_concurrency may return 0, hence the floor of 1.
  const unsigned available = std::max(1u, std::thread::hardware_concurrency());
  // Never more threads than cases: --test-threads 8 with 3 cases gives 3, and with no cases one
  // worker finds nothing and returns.
  const std::size_t thread_count = std::min<std::size_t>(
      options.threads != 0 ? options.threads : available, std::max<std::size_t>(1, to_run.size()));
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      // fetch_add hands each index to exactly one worker; cases finish in any order, so the ok and
      // FAILED lines need not follow name order.
      const std::size_t index = next.fetch_add(1);
      if (index >= to_run.size())
        return;
      failures[index] = run_one(*to_run[index]);
      std::lock_guard lock(output_mutex);
      fmt::print(out, "test {} ... {}\n", to_run[index]->name, failures[index] ? "FAILED" : "ok");
      out.flush();
    }
  };
  std::vector<std::thread> threads;
  // The calling thread is the last worker, so only thread_count - 1 threads are started.
  for (std::size_t thread = 1; thread < thread_count; ++thread)
    threads.emplace_back(worker);
  worker();
  // Joining every thread before failures is read makes each worker's writes visible here.
  for (std::thread& thread : threads)
    thread.join();

  std::size_t failed = 0;
  // Failures are reported in to_run order, which is name order, whatever the timing.
  for (std::size_t index = 0; index < to_run.size(); ++index) {
    if (!failures[index])
      continue;
    if (failed++ == 0)
      fmt::print(out, "\nfailures:\n");
    fmt::print(out, "\n---- {} ----\n{}\n", to_run[index]->name, *failures[index]);
  }
  const std::size_t passed = to_run.size() - failed;
  fmt::print(out, "\ntest result: {}. {} passed; {} failed; {} ignored; {} filtered out\n",
             failed == 0 ? "ok" : "FAILED", passed, failed, skipped, sorted.size() - chosen.size());
  if (skipped > 0)
    fmt::print(out, "{} passed, {} failed, {} skipped\n", passed, failed, skipped);
  else
    fmt::print(out, "{} passed, {} failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

// argv[0] is left out; the views point into argv, which outlives the call.
int run_cases(std::span<const CaseRecord> table, int argc, const char* const* argv) {
  std::vector<std::string_view> arguments;
  for (int index = 1; index < argc; ++index)
    arguments.emplace_back(argv[index]);
  return run_cases(table, arguments, std::cout, std::cerr);
}

} // namespace tavix_platform
