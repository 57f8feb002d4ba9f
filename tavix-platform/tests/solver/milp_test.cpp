// Tests of the mixed-integer modeller: small programs with a known unique optimum, a run
// stopped by its time limit, every path that yields no result, and silence on the standard
// streams.
#include "tavix_platform/solver/milp.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/solver/cp_solve.hpp"

namespace tavix_platform {
namespace {

// Three jobs on one machine minimising the weighted sum of completion times, with the
// big-M order form of the shifting-bottleneck program: durations 3, 1, 2 and weights 1, 3, 2
// give the unique optimum job 1, job 2, job 0, started at 0, 1 and 3.
struct WeightedJobs {
  MilpModel model;
  std::vector<MilpVariable> starts;
  MilpVariable order_01, order_02, order_12;
};

WeightedJobs weighted_jobs(double big_m) {
  const double durations[] = {3.0, 1.0, 2.0};
  const double weights[] = {1.0, 3.0, 2.0};
  WeightedJobs jobs;
  for (int job = 0; job < 3; ++job)
    jobs.starts.push_back(jobs.model.add_integer(0.0, big_m));
  jobs.order_01 = jobs.model.add_binary();
  jobs.order_02 = jobs.model.add_binary();
  jobs.order_12 = jobs.model.add_binary();
  auto order = [&](int left, int right, MilpVariable literal) {
    const MilpVariable start_left = jobs.starts[static_cast<std::size_t>(left)];
    const MilpVariable start_right = jobs.starts[static_cast<std::size_t>(right)];
    jobs.model.add_constraint(start_right - start_left + big_m * (1.0 - literal) >=
                              durations[left]);
    jobs.model.add_constraint(start_left - start_right + big_m * literal >= durations[right]);
  };
  order(0, 1, jobs.order_01);
  order(0, 2, jobs.order_02);
  order(1, 2, jobs.order_12);
  MilpExpression objective;
  for (int job = 0; job < 3; ++job)
    objective =
        objective + weights[job] * (jobs.starts[static_cast<std::size_t>(job)] + durations[job]);
  jobs.model.minimize(objective);
  return jobs;
}

TEST(Milp, WeightedJobsReachTheirUniqueOptimum) {
  // 6 is the smallest big-M that keeps every order possible; 2^31 - 1 is the largest bound the
  // shifting-bottleneck program uses.
  for (const double big_m : {6.0, 1000.0, 2147483647.0}) {
    SCOPED_TRACE(big_m);
    WeightedJobs jobs = weighted_jobs(big_m);
    // A limit set, as the searches set one, but far beyond any solve of three jobs, so that it
    // cannot decide the result on a loaded machine.
    jobs.model.set_time_limit(3600.0);
    const std::optional<MilpSolution> solution = jobs.model.solve();
    ASSERT_TRUE(solution);
    EXPECT_TRUE(solution->proven_optimal);
    EXPECT_EQ(solution->value(jobs.starts[0]), 3.0);
    EXPECT_EQ(solution->value(jobs.starts[1]), 0.0);
    EXPECT_EQ(solution->value(jobs.starts[2]), 1.0);
    EXPECT_FALSE(std::signbit(solution->value(jobs.starts[1])));
    EXPECT_EQ(solution->value(jobs.order_01), 0.0);
    EXPECT_EQ(solution->value(jobs.order_02), 0.0);
    EXPECT_EQ(solution->value(jobs.order_12), 1.0);
  }
}

// Values 10, 13, 7, 8 and weights 5, 6, 3, 4 under a capacity of 10: items 1 and 3 (21) are the
// one best choice, and the relaxation is fractional, so the search has to branch.
TEST(Milp, KnapsackReachesItsUniqueOptimum) {
  const double values[] = {10.0, 13.0, 7.0, 8.0};
  const double weights[] = {5.0, 6.0, 3.0, 4.0};
  MilpModel model;
  MilpExpression value;
  MilpExpression weight;
  std::vector<MilpVariable> items;
  for (int item = 0; item < 4; ++item) {
    items.push_back(model.add_binary());
    value = value + values[item] * items.back();
    weight = weight + weights[item] * items.back();
  }
  model.add_constraint(weight <= 10.0);
  model.minimize(-value);
  const std::optional<MilpSolution> solution = model.solve();
  ASSERT_TRUE(solution);
  EXPECT_TRUE(solution->proven_optimal);
  EXPECT_EQ(solution->values, (std::vector<double>{0.0, 1.0, 0.0, 1.0}));
}

// Four rows of 30 binaries with random weights, each row asked to reach half its total: such
// instances defeat branch and bound for far longer than any test may run.
struct MarketSplit {
  MilpModel model;
  std::vector<MilpVariable> choices;
  std::vector<std::vector<double>> weights;
  std::vector<double> targets;
  // Per row, the slack above and below the target when the rows may miss it.
  std::vector<std::pair<MilpVariable, MilpVariable>> slacks;
};

MarketSplit market_split(bool with_slack) {
  CaseRng rng(17);
  MarketSplit split;
  for (int choice = 0; choice < 30; ++choice)
    split.choices.push_back(split.model.add_binary());
  MilpExpression missed;
  for (int row = 0; row < 4; ++row) {
    MilpExpression sum;
    double total = 0.0;
    split.weights.emplace_back();
    for (const MilpVariable choice : split.choices) {
      const double weight = static_cast<double>(rng.range<int>(0, 100));
      split.weights.back().push_back(weight);
      total += weight;
      sum = sum + weight * choice;
    }
    split.targets.push_back(std::floor(total / 2.0));
    if (with_slack) {
      const MilpVariable above = split.model.add_integer(0.0, MilpModel::infinity);
      const MilpVariable below = split.model.add_integer(0.0, MilpModel::infinity);
      split.slacks.push_back({above, below});
      sum = sum - above + below;
      missed = missed + above + below;
    }
    split.model.add_constraint(MilpConstraint{sum, split.targets.back(), split.targets.back()});
  }
  split.model.minimize(missed);
  return split;
}

// The outcome of a time-limited run depends on machine load: the limit grows until the search
// has had time for its first integer solution, which a quiet machine finds within the first,
// all far below what a proof would take.
std::optional<MilpSolution> solve_milp_with_growing_limit(MilpModel model) {
  for (const double seconds : {0.1, 0.5, 2.5, 10.0, 40.0}) {
    model.set_time_limit(seconds);
    if (std::optional<MilpSolution> solution = model.solve())
      return solution;
  }
  return std::nullopt;
}

// Minimising the total miss: a first solution turns up quickly, the proof never within the
// limit.
TEST(Milp, TimeLimitedRunReturnsItsBestIntegerSolution) {
  const MarketSplit split = market_split(true);
  const std::optional<MilpSolution> solution = solve_milp_with_growing_limit(split.model);
  ASSERT_TRUE(solution);
  EXPECT_FALSE(solution->proven_optimal);
  for (std::size_t row = 0; row < 4; ++row) {
    SCOPED_TRACE(row);
    double sum = 0.0;
    for (std::size_t choice = 0; choice < 30; ++choice) {
      const double taken = solution->value(split.choices[choice]);
      EXPECT_TRUE(taken == 0.0 || taken == 1.0) << taken;
      sum += split.weights[row][choice] * taken;
    }
    sum += solution->value(split.slacks[row].second) - solution->value(split.slacks[row].first);
    EXPECT_EQ(sum, split.targets[row]);
  }
}

TEST(Milp, UnusableSolvesYieldNoResult) {
  struct Case {
    const char* name;
    MilpModel (*build)();
  };
  const Case cases[] = {
      {"infeasible relaxation",
       [] {
         MilpModel model;
         const MilpVariable x = model.add_binary();
         const MilpVariable y = model.add_binary();
         model.add_constraint(x + y >= 3.0);
         return model;
       }},
      {"infeasible only in integers",
       [] {
         MilpModel model;
         const MilpVariable x = model.add_integer(0.0, 10.0);
         model.add_constraint(MilpConstraint{2.0 * x, 1.0, 1.0});
         return model;
       }},
      {"unbounded",
       [] {
         MilpModel model;
         const MilpVariable x = model.add_integer(0.0, MilpModel::infinity);
         const MilpVariable y = model.add_integer(-MilpModel::infinity, MilpModel::infinity);
         model.add_constraint(x - y >= 1.0);
         model.minimize(y);
         return model;
       }},
      {"stopped before any integer solution",
       [] {
         MarketSplit split = market_split(false);
         split.model.set_time_limit(0.05);
         return split.model;
       }},
      {"coefficient that is not a number",
       [] {
         MilpModel model;
         const MilpVariable x = model.add_binary();
         model.add_constraint(std::numeric_limits<double>::quiet_NaN() * x >= 0.0);
         return model;
       }},
      {"infinite coefficient",
       [] {
         MilpModel model;
         const MilpVariable x = model.add_binary();
         model.minimize(MilpModel::infinity * x);
         return model;
       }},
      {"bound that is not a number",
       [] {
         MilpModel model;
         model.add_integer(0.0, std::numeric_limits<double>::quiet_NaN());
         return model;
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_FALSE(test.build().solve());
  }
}

// The searches run inside the exchange stage, whose standard streams belong to the caller.
TEST(Solvers, WriteNothingToTheStandardStreams) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool split_solved = solve_milp_with_growing_limit(market_split(true).model).has_value();
  WeightedJobs jobs = weighted_jobs(1000.0);
  const bool jobs_solved = jobs.model.solve().has_value();
  solver::CpModelProto model;
  model.add_variables()->add_domain(0);
  model.mutable_variables(0)->add_domain(1);
  const bool cp_solved = solve(model).status() == solver::OPTIMAL;
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(split_solved && jobs_solved && cp_solved);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

} // namespace
} // namespace tavix_platform
