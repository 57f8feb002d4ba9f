// The runner's selection, isolation of failures, summary and exit status.
#include "tavix_platform/case_runner.hpp"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_platform/invariant.hpp"

namespace {

// These bodies cover a pass, an invariant failure, a standard exception and a thrown int. The
// runner must report each throwing kind as a failed case.
void passes() {}
void breaks_invariant() {
  TAVIX_INVARIANT(1 + 1 == 3, "arithmetic is {}", "broken");
}
void throws_runtime_error() {
  throw std::runtime_error("boom");
}
void throws_integer() {
  throw 42;
}

// Every record shares this one location, which only fills the record's field.
const tavix_platform::CaseLocation location{"tests/cases.cpp", 1, 12, 1, 20};

// Deliberately out of name order: the runner sorts.
const tavix_platform::CaseRecord table[] = {
    {.name = "mid::tests::second", .location = &location, .function = &passes},
    {.name = "graph::tests::breaks", .location = &location, .function = &breaks_invariant},
    {.name = "graph::tests::alpha", .location = &location, .function = &passes},
    {.name = "low::tests::throws", .location = &location, .function = &throws_runtime_error},
    {.name = "low::tests::throws_other", .location = &location, .function = &throws_integer},
    {.name = "graph::tests::skipped",
     .ignore = true,
     .ignore_message = "slow",
     .location = &location,
     .function = &throws_runtime_error},
    {.name = "tests::root", .location = &location, .function = &passes},
};

// Holds the exit status of one run and the text written to its output and error streams.
struct RunnerOutcome {
  int status;
  std::string output;
  std::string errors;
};

// Runs the fixed table with the given arguments and captures both streams as strings.
RunnerOutcome run(std::vector<std::string_view> arguments) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = tavix_platform::run_cases(table, arguments, out, err);
  return {status, out.str(), err.str()};
}

// Drops trailing newlines, then keeps the text after the last remaining one. When there is none,
// rfind gives npos and npos + 1 wraps to 0, so the whole text comes back.
std::string last_line(const std::string& output) {
  std::string trimmed = output;
  while (!trimmed.empty() && trimmed.back() == '\n')
    trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// The listing ends with a blank line and a count. Byte order puts graph before low, mid and tests
// regardless of table order, and the ignored case is listed too.
TEST(CaseRunner, ListsSelectedCasesInByteOrder) {
  const RunnerOutcome listed = run({"--list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.output, "graph::tests::alpha: test\n"
                           "graph::tests::breaks: test\n"
                           "graph::tests::skipped: test\n"
                           "low::tests::throws: test\n"
                           "low::tests::throws_other: test\n"
                           "mid::tests::second: test\n"
                           "tests::root: test\n"
                           "\n7 tests\n");
}

// The count reads "1 test" for one case and "2 tests" otherwise, both when listing and when
// running.
TEST(CaseRunner, CountsCasesInTheSingularForOne) {
  const RunnerOutcome listed = run({"--list", "--exact", "tests::root"});
  EXPECT_EQ(listed.output, "tests::root: test\n\n1 test\n");
  const RunnerOutcome ran = run({"--exact", "tests::root"});
  EXPECT_TRUE(ran.output.starts_with("\nrunning 1 test\n")) << ran.output;
  EXPECT_TRUE(run({"alpha", "second"}).output.starts_with("\nrunning 2 tests\n"));
  // An ignored case is selected but not run.
  EXPECT_TRUE(run({"skipped"}).output.starts_with("\nrunning 0 tests\n"));
}

// Several positional filters select the union of their matches, such as second or alpha. --skip
// removes matches and works both with a separate value and with =.
TEST(CaseRunner, FiltersBySubstringExactNameAndSkip) {
  struct Example {
    std::vector<std::string_view> arguments;
    std::string listing;
  };
  const std::vector<Example> examples = {
      {{"--list", "graph::"},
       "graph::tests::alpha: test\ngraph::tests::breaks: test\ngraph::tests::skipped: test\n"},
      {{"--list", "--exact", "tests::root"}, "tests::root: test\n"},
      {{"--list", "second", "alpha"}, "graph::tests::alpha: test\nmid::tests::second: test\n"},
      {{"--list", "tests", "--skip", "graph", "--skip=low"},
       "mid::tests::second: test\ntests::root: test\n"},
  };
  for (const Example& example : examples) {
    const RunnerOutcome listed = run(example.arguments);
    EXPECT_EQ(listed.status, 0);
    // rfind finds the blank line before the count. The + 1 keeps the newline ending the last case
    // line, so the text matches the expected listing.
    EXPECT_EQ(listed.output.substr(0, listed.output.rfind("\n\n") + 1), example.listing)
        << listed.output;
    EXPECT_EQ(listed.errors, "");
  }
}

// The outcome must not depend on thread count, even at 16 threads for 7 cases. alpha, second and
// root pass; breaks, throws and throws_other fail; skipped is ignored.
TEST(CaseRunner, ReportsEveryThrowingCaseAsFailedAndRunsTheRest) {
  for (const std::string_view threads : {"1", "2", "16"}) {
    const RunnerOutcome result = run({"--test-threads", threads});
    EXPECT_NE(result.status, 0) << "threads " << threads;
    EXPECT_EQ(last_line(result.output), "3 passed, 3 failed, 1 skipped") << result.output;
    EXPECT_NE(result.output.find("test graph::tests::breaks ... FAILED"), std::string::npos);
    EXPECT_NE(result.output.find("arithmetic is broken"), std::string::npos);
    EXPECT_NE(result.output.find("test low::tests::throws ... FAILED"), std::string::npos);
    EXPECT_NE(result.output.find("boom"), std::string::npos);
    EXPECT_NE(result.output.find("test low::tests::throws_other ... FAILED"), std::string::npos);
    EXPECT_NE(result.output.find("test mid::tests::second ... ok"), std::string::npos);
    EXPECT_NE(result.output.find("test graph::tests::skipped ... ignored, slow"),
              std::string::npos);
  }
}

// A run with no failure exits 0, and its summary omits the skipped count when nothing was skipped.
TEST(CaseRunner, PassingSelectionExitsZero) {
  const RunnerOutcome result = run({"alpha", "second", "root"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(last_line(result.output), "3 passed, 0 failed");
}

// --include-ignored runs the ignored case, whose body throws, so it fails. --ignored runs only the
// ignored case among the three graph cases and counts the other two as skipped.
TEST(CaseRunner, IgnoredCasesRunOnlyWhenAsked) {
  EXPECT_EQ(last_line(run({"skipped"}).output), "0 passed, 0 failed, 1 skipped");
  EXPECT_EQ(last_line(run({"skipped", "--include-ignored"}).output), "0 passed, 1 failed");
  const RunnerOutcome only_ignored = run({"--ignored", "graph::"});
  EXPECT_EQ(last_line(only_ignored.output), "0 passed, 1 failed, 2 skipped");
}

// The bad command lines are an unknown flag, a missing thread value, zero, a non-number, a
// negative count and a --skip without a pattern. Each must fail with an error-prefixed message and
// write nothing to output.
TEST(CaseRunner, InvalidCommandLinesFail) {
  for (const std::vector<std::string_view>& arguments :
       std::vector<std::vector<std::string_view>>{{"--bogus"},
                                                  {"--test-threads"},
                                                  {"--test-threads", "0"},
                                                  {"--test-threads", "many"},
                                                  {"--test-threads=-1"},
                                                  {"--skip"}}) {
    const RunnerOutcome result = run(arguments);
    EXPECT_NE(result.status, 0) << arguments.front();
    EXPECT_TRUE(result.errors.starts_with("error: ")) << result.errors;
    EXPECT_EQ(result.output, "");
  }
}

// A run or a listing whose filters name no case must not read as a pass of nothing.
TEST(CaseRunner, FiltersThatSelectNoCaseFail) {
  struct Example {
    std::vector<std::string_view> arguments;
    std::string_view error;
  };
  // The error names every unmatched filter, joins several with " or ", and mentions any skips that
  // emptied the selection.
  const std::vector<Example> examples = {
      {{"no_such_case"}, "error: no case matches `no_such_case`\n"},
      {{"--list", "no_such_case"}, "error: no case matches `no_such_case`\n"},
      // Names carry their unit: a bare function name matches only as a substring.
      {{"--exact", "root"}, "error: no case matches exactly `root`\n"},
      {{"--list", "--exact", "root", "alpha"},
       "error: no case matches exactly `root` or `alpha`\n"},
      {{"graph", "--skip", "graph"}, "error: no case matches `graph` after skipping `graph`\n"},
      {{"--skip", "tests"}, "error: no case matches any name after skipping `tests`\n"},
  };
  for (const Example& example : examples) {
    const RunnerOutcome result = run(example.arguments);
    EXPECT_NE(result.status, 0) << example.error;
    EXPECT_EQ(result.errors, example.error);
    EXPECT_EQ(result.output, "");
  }
  // One selected case is enough, even when another filter matches nothing.
  const RunnerOutcome partly = run({"root", "no_such_case"});
  // One case matched by root is enough to pass, so the unmatched no_such_case is not reported as
  // an error.
  EXPECT_EQ(partly.status, 0);
  EXPECT_EQ(last_line(partly.output), "1 passed, 0 failed");
}

} // namespace
