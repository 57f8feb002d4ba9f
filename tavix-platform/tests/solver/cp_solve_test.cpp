// Tests of the constraint-model solve: each status, enforced constraints under positive and
// negated literals, cut-shaped constraints, hints, parameters and the malformed-model paths.
#include "tavix_platform/solver/cp_solve.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tavix_platform {
namespace {

using solver::CpModelProto;
using solver::CpSolverResponse;
using solver::CpSolverStatus;
using solver::SatParameters;

constexpr std::int64_t open_above = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t open_below = std::numeric_limits<std::int64_t>::min();

// Builds models the way the order searches do: unnamed variables, linear constraints over
// (variable, coefficient) pairs with [lo, hi] bounds, an optional enforcement literal.
struct ModelBuilder {
  CpModelProto model;

  int variable(std::int64_t lower, std::int64_t upper) {
    auto* variable = model.add_variables();
    variable->add_domain(lower);
    variable->add_domain(upper);
    return model.variables_size() - 1;
  }
  int boolean() { return variable(0, 1); }

  void linear(const std::vector<std::pair<int, std::int64_t>>& terms, std::int64_t lower,
              std::int64_t upper, std::optional<std::int32_t> literal = std::nullopt) {
    auto* constraint = model.add_constraints();
    if (literal)
      constraint->set_enforcement_literal(*literal);
    auto* linear = constraint->mutable_linear();
    for (const auto& [variable, coefficient] : terms) {
      linear->add_vars(variable);
      linear->add_coeffs(coefficient);
    }
    linear->add_domain(lower);
    linear->add_domain(upper);
  }
  void equal(int variable, std::int64_t value) { linear({{variable, 1}}, value, value); }

  void minimize(const std::vector<std::pair<int, std::int64_t>>& terms) {
    auto* objective = model.mutable_objective();
    for (const auto& [variable, coefficient] : terms) {
      objective->add_vars(variable);
      objective->add_coeffs(coefficient);
    }
  }
  void hint(int variable, std::int64_t value) {
    model.mutable_solution_hint()->add_vars(variable);
    model.mutable_solution_hint()->add_values(value);
  }
};

SatParameters time_limit(double seconds) {
  SatParameters parameters;
  parameters.set_max_time_in_seconds(seconds);
  return parameters;
}

// The outcome of a time-limited search depends on machine load: the limit grows until the search
// has had time for its first solution, which a quiet machine finds within the first, all far
// below what a proof would take.
CpSolverResponse solve_with_growing_limit(const CpModelProto& model) {
  CpSolverResponse response;
  for (const double seconds : {0.03, 0.3, 3.0, 30.0}) {
    response = solve(model, time_limit(seconds));
    if (response.solution_size() > 0)
      break;
  }
  return response;
}

// Every unenforced constraint of the model holds for the response's solution, and every
// enforced one whose literal is true.
bool satisfies(const CpModelProto& model, const CpSolverResponse& response) {
  if (response.solution_size() != model.variables_size())
    return false;
  auto value = [&](int variable) { return response.solution(variable); };
  for (int index = 0; index < model.variables_size(); ++index) {
    const auto& domain = model.variables(index).domain();
    if (value(index) < domain[0] || value(index) > domain[1])
      return false;
  }
  for (const auto& constraint : model.constraints()) {
    if (constraint.has_enforcement_literal()) {
      const std::int32_t literal = constraint.enforcement_literal();
      const bool holds = literal >= 0 ? value(literal) == 1 : value(~literal) == 0;
      if (!holds)
        continue;
    }
    std::int64_t sum = 0;
    for (int k = 0; k < constraint.linear().vars_size(); ++k)
      sum += constraint.linear().coeffs(k) * value(constraint.linear().vars(k));
    if (sum < constraint.linear().domain(0) || sum > constraint.linear().domain(1))
      return false;
  }
  return true;
}

// Pigeons in holes, at most one pigeon per hole: pigeon p sits in hole h when the variable
// first + holes * p + h is 1. Returns first.
int add_pigeonhole(ModelBuilder& builder, int pigeons, int holes) {
  const int first = builder.model.variables_size();
  for (int cell = 0; cell < pigeons * holes; ++cell)
    builder.boolean();
  for (int pigeon = 0; pigeon < pigeons; ++pigeon) {
    std::vector<std::pair<int, std::int64_t>> row;
    for (int hole = 0; hole < holes; ++hole)
      row.push_back({first + pigeon * holes + hole, 1});
    builder.linear(row, 1, 1);
  }
  for (int hole = 0; hole < holes; ++hole) {
    std::vector<std::pair<int, std::int64_t>> column;
    for (int pigeon = 0; pigeon < pigeons; ++pigeon)
      column.push_back({first + pigeon * holes + hole, 1});
    builder.linear(column, 0, 1);
  }
  return first;
}

ModelBuilder pigeonhole(int pigeons, int holes) {
  ModelBuilder builder;
  add_pigeonhole(builder, pigeons, holes);
  return builder;
}

// One machine: job j is released at releases[j], runs durations[j] and is followed by
// tails[j] of work elsewhere; the makespan covers every job's tail.
struct Jobs {
  std::vector<std::int64_t> releases;
  std::vector<std::int64_t> durations;
  std::vector<std::int64_t> tails;
};

// The smallest makespan over every order, each job started as early as the order allows.
std::int64_t brute_force_makespan(const Jobs& jobs) {
  std::vector<std::size_t> order(jobs.durations.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::int64_t best = open_above;
  do {
    std::int64_t time = 0;
    std::int64_t makespan = 0;
    for (std::size_t job : order) {
      time = std::max(time, jobs.releases[job]) + jobs.durations[job];
      makespan = std::max(makespan, time + jobs.tails[job]);
    }
    best = std::min(best, makespan);
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

struct JobModel {
  ModelBuilder builder;
  std::vector<int> starts;
  int makespan = 0;
  // orders[i][j] for i < j: job i runs before job j.
  std::vector<std::vector<int>> orders;
};

JobModel disjunctive_model(const Jobs& jobs, std::int64_t horizon) {
  JobModel job_model;
  auto& builder = job_model.builder;
  const std::size_t count = jobs.durations.size();
  for (std::size_t job = 0; job < count; ++job)
    job_model.starts.push_back(builder.variable(jobs.releases[job], horizon));
  job_model.makespan = builder.variable(0, horizon);
  job_model.orders.assign(count, std::vector<int>(count, -1));
  for (std::size_t job = 0; job < count; ++job)
    builder.linear({{job_model.makespan, 1}, {job_model.starts[job], -1}},
                   jobs.durations[job] + jobs.tails[job], open_above);
  for (std::size_t first = 0; first < count; ++first) {
    for (std::size_t second = first + 1; second < count; ++second) {
      const int order = builder.boolean();
      job_model.orders[first][second] = order;
      const int first_start = job_model.starts[first];
      const int second_start = job_model.starts[second];
      builder.linear({{second_start, 1}, {first_start, -1}}, jobs.durations[first], open_above,
                     order);
      builder.linear({{first_start, 1}, {second_start, -1}}, jobs.durations[second], open_above,
                     negated_literal(order));
    }
  }
  builder.minimize({{job_model.makespan, 1}});
  return job_model;
}

const Jobs four_jobs{{0, 2, 1, 6}, {3, 2, 4, 1}, {5, 10, 1, 2}};

TEST(CpSolve, ExhaustedSearchesAreOptimalOrInfeasible) {
  ModelBuilder optimal;
  const int x = optimal.variable(3, 10);
  const int y = optimal.variable(0, 5);
  optimal.linear({{x, 1}, {y, 1}}, 12, open_above);
  optimal.minimize({{x, 1}});
  const CpSolverResponse solved = solve(optimal.model);
  ASSERT_EQ(solved.status(), solver::OPTIMAL);
  EXPECT_EQ(solved.solution(x), 7);
  EXPECT_EQ(solved.solution(y), 5);

  ModelBuilder infeasible = pigeonhole(5, 4);
  EXPECT_EQ(solve(infeasible.model).status(), solver::INFEASIBLE);
  EXPECT_TRUE(solve(infeasible.model).solution().empty());
  infeasible.minimize({{0, 1}});
  EXPECT_EQ(solve(infeasible.model).status(), solver::INFEASIBLE);
}

// Twelve pigeons in eleven holes: plain linear propagation needs far longer than the limit to
// prove that no solution exists.
TEST(CpSolve, TimeOutWithoutSolutionIsUnknown) {
  const ModelBuilder hard = pigeonhole(12, 11);
  const CpSolverResponse response = solve(hard.model, time_limit(0.03));
  EXPECT_EQ(response.status(), solver::UNKNOWN);
  EXPECT_TRUE(response.solution().empty());
}

// Twelve pigeons in twelve holes, minimising the occupancy of the last hole: every solution has
// occupancy 1, and proving that none has 0 is the twelve-in-eleven problem again.
TEST(CpSolve, TimeOutWithSolutionIsFeasible) {
  ModelBuilder builder = pigeonhole(12, 12);
  std::vector<std::pair<int, std::int64_t>> last_hole;
  for (int pigeon = 0; pigeon < 12; ++pigeon)
    last_hole.push_back({pigeon * 12 + 11, 1});
  builder.minimize(last_hole);
  const CpSolverResponse response = solve_with_growing_limit(builder.model);
  ASSERT_EQ(response.status(), solver::FEASIBLE);
  EXPECT_TRUE(satisfies(builder.model, response));
}

// x >= 7 under a literal of b, with b fixed or free. The implication runs one way: a free
// literal may be false although the constraint holds, and must be false when it cannot hold.
TEST(CpSolve, EnforcedConstraintHoldsOnlyUnderItsLiteral) {
  struct Case {
    const char* name;
    bool negated;
    std::optional<std::int64_t> fixed_variable;
    std::int64_t x_lower; // a plain constraint keeps x within [x_lower, x_upper]
    std::int64_t x_upper;
    std::int64_t b_weight; // minimise 2x + b_weight * b
    std::int64_t expected_x;
    std::int64_t expected_b;
  };
  const Case cases[] = {
      {"positive literal true", false, 1, 0, 10, 1, 7, 1},
      {"positive literal false", false, 0, 0, 10, 1, 0, 0},
      {"negated literal of a false variable", true, 0, 0, 10, 1, 7, 0},
      {"negated literal of a true variable", true, 1, 0, 10, 1, 0, 1},
      {"free literal false although the constraint holds", false, std::nullopt, 8, 10, 1, 8, 0},
      {"free literal false when the constraint cannot hold", false, std::nullopt, 0, 3, -1, 0, 0},
      {"free negated literal true when the constraint cannot hold", true, std::nullopt, 0, 3, 1, 0,
       1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ModelBuilder builder;
    const int x = builder.variable(0, 10);
    const int b = builder.boolean();
    builder.linear({{x, 1}}, 7, open_above, test.negated ? negated_literal(b) : b);
    builder.linear({{x, 1}}, test.x_lower, test.x_upper);
    if (test.fixed_variable)
      builder.equal(b, *test.fixed_variable);
    builder.minimize({{x, 2}, {b, test.b_weight}});
    const CpSolverResponse response = solve(builder.model);
    ASSERT_EQ(response.status(), solver::OPTIMAL);
    EXPECT_EQ(response.solution(x), test.expected_x);
    EXPECT_EQ(response.solution(b), test.expected_b);
  }
}

// An earlier start plus an end offset plus a learned delay, enforced by an order literal.
TEST(CpSolve, EnforcedDelayMovesTheLaterStart) {
  for (const bool order_holds : {true, false}) {
    SCOPED_TRACE(order_holds);
    ModelBuilder builder;
    const int s0 = builder.variable(0, 100);
    const int s1 = builder.variable(0, 100);
    const int order = builder.boolean();
    builder.equal(s0, 0);
    builder.equal(order, order_holds ? 1 : 0);
    // s0 + 5 + 10 <= s1, written as s1 - s0 >= 15.
    builder.linear({{s1, 1}, {s0, -1}}, 15, open_above, order);
    builder.minimize({{s1, 1}});
    const CpSolverResponse response = solve(builder.model);
    ASSERT_EQ(response.status(), solver::OPTIMAL);
    EXPECT_EQ(response.solution(s1), order_holds ? 15 : 0);
  }
}

// A learned cut: at least two of three recorded true orders change, sum(1 - b) >= 2, with the
// constant folded into the bounds; and the last transfer must no longer follow both others.
TEST(CpSolve, CutWithConstantTermAndNegativeCoefficients) {
  ModelBuilder builder;
  const int b01 = builder.boolean();
  const int b02 = builder.boolean();
  const int b12 = builder.boolean();
  builder.linear({{b01, -1}, {b02, -1}, {b12, -1}}, 2 - 3, open_above);
  // (1 - b02) + (1 - b12) >= 1
  builder.linear({{b02, -1}, {b12, -1}}, 1 - 2, open_above);
  const CpSolverResponse response = solve(builder.model);
  ASSERT_EQ(response.status(), solver::OPTIMAL);
  EXPECT_GE((response.solution(b01) == 0) + (response.solution(b02) == 0) +
                (response.solution(b12) == 0),
            2);
  EXPECT_TRUE(response.solution(b02) == 0 || response.solution(b12) == 0);

  // The same cut with every order forced to stay cannot hold.
  for (const int order : {b01, b02, b12})
    builder.equal(order, 1);
  EXPECT_EQ(solve(builder.model).status(), solver::INFEASIBLE);
}

TEST(CpSolve, ConstraintWithoutVariablesHoldsWhenZeroIsInItsBounds) {
  struct Case {
    std::int64_t lower;
    std::int64_t upper;
    bool enforced;
    CpSolverStatus expected;
    std::int64_t expected_literal; // when enforced and solved
  };
  const Case cases[] = {
      {0, 0, false, solver::OPTIMAL, 0},    {-3, 4, false, solver::OPTIMAL, 0},
      {1, 2, false, solver::INFEASIBLE, 0}, {-2, -1, false, solver::INFEASIBLE, 0},
      {1, 2, true, solver::OPTIMAL, 0},     {-1, 1, true, solver::OPTIMAL, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << "[" << test.lower << ", " << test.upper << "]"
                                    << (test.enforced ? " enforced" : ""));
    ModelBuilder builder;
    const int b = builder.boolean();
    // A zero coefficient leaves the constraint without variables too.
    builder.linear({{b, 0}}, test.lower, test.upper,
                   test.enforced ? std::optional<std::int32_t>(b) : std::nullopt);
    builder.minimize({{b, -1}});
    const CpSolverResponse response = solve(builder.model);
    ASSERT_EQ(response.status(), test.expected);
    if (test.expected == solver::OPTIMAL) {
      EXPECT_EQ(response.solution(b), test.enforced ? test.expected_literal : 1);
    }
  }
}

TEST(CpSolve, WithoutObjectiveTheFirstSolutionIsOptimal) {
  ModelBuilder builder = pigeonhole(6, 6);
  CpSolverResponse response = solve(builder.model);
  ASSERT_EQ(response.status(), solver::OPTIMAL);
  EXPECT_TRUE(satisfies(builder.model, response));

  // An objective without terms is a constant: the same convention.
  builder.model.mutable_objective();
  response = solve(builder.model);
  ASSERT_EQ(response.status(), solver::OPTIMAL);
  EXPECT_TRUE(satisfies(builder.model, response));
}

TEST(CpSolve, DisjunctiveScheduleReachesTheKnownOptimum) {
  const std::int64_t optimum = brute_force_makespan(four_jobs);
  JobModel job_model = disjunctive_model(four_jobs, 100);
  const CpSolverResponse response = solve(job_model.builder.model);
  ASSERT_EQ(response.status(), solver::OPTIMAL);
  EXPECT_EQ(response.solution(job_model.makespan), optimum);
  EXPECT_TRUE(satisfies(job_model.builder.model, response));
}

// Every parameter combination the searches and cases use ends in the same optimum. The searches'
// combination carries a finite limit, here one that no solve of four jobs reaches even on a
// loaded machine.
TEST(CpSolve, ParametersDoNotChangeAnExhaustedResult) {
  const std::int64_t optimum = brute_force_makespan(four_jobs);
  const JobModel job_model = disjunctive_model(four_jobs, 100);
  SatParameters searched;
  searched.set_max_time_in_seconds(3600.0);
  searched.set_random_seed(1);
  searched.set_num_search_workers(1);
  SatParameters zero_workers;
  zero_workers.set_num_search_workers(0);
  SatParameters several_workers;
  several_workers.set_num_search_workers(3);
  SatParameters no_limit;
  no_limit.set_max_time_in_seconds(std::numeric_limits<double>::infinity());
  for (const SatParameters& parameters :
       {SatParameters{}, searched, zero_workers, several_workers, no_limit}) {
    SCOPED_TRACE(parameters.ShortDebugString());
    const CpSolverResponse response = solve(job_model.builder.model, parameters);
    ASSERT_EQ(response.status(), solver::OPTIMAL);
    EXPECT_EQ(response.solution(job_model.makespan), optimum);
  }
}

TEST(CpSolve, PoorClippedOrPartialHintsStillReachTheOptimum) {
  // A feasible but poor schedule: the jobs in index order, back to back.
  JobModel job_model = disjunctive_model(four_jobs, 100);
  std::int64_t time = 0;
  std::int64_t hinted_makespan = 0;
  for (std::size_t job = 0; job < 4; ++job) {
    time = std::max(time, four_jobs.releases[job]);
    job_model.builder.hint(job_model.starts[job], time);
    time += four_jobs.durations[job];
    hinted_makespan = std::max(hinted_makespan, time + four_jobs.tails[job]);
    for (std::size_t later = job + 1; later < 4; ++later)
      job_model.builder.hint(job_model.orders[job][later], 1);
  }
  ASSERT_GT(hinted_makespan, brute_force_makespan(four_jobs));
  CpSolverResponse response = solve(job_model.builder.model);
  ASSERT_EQ(response.status(), solver::OPTIMAL);
  EXPECT_EQ(response.solution(job_model.makespan), brute_force_makespan(four_jobs));

  // Hints outside a domain are clipped into it; a partial hint leaves the rest to the search.
  JobModel clipped = disjunctive_model(four_jobs, 100);
  clipped.builder.hint(clipped.starts[0], -50);
  clipped.builder.hint(clipped.starts[1], 5000);
  clipped.builder.hint(clipped.orders[0][1], 7);
  response = solve(clipped.builder.model);
  ASSERT_EQ(response.status(), solver::OPTIMAL);
  EXPECT_EQ(response.solution(clipped.makespan), brute_force_makespan(four_jobs));
}

// Transfers between tiles, each holding its source and its destination tile for its whole
// duration; two transfers on a shared tile are ordered by a literal, and the makespan is
// minimised. Every start and every order is hinted, the transfers back to back in index order:
// feasible and poor, as an order search hints its incumbent.
struct Transfer {
  int source;
  int destination;
  std::int64_t duration;
};

// The smallest makespan over every order, each transfer appended after the last one on its
// tiles: the order of an optimal schedule's starts rebuilds it.
std::int64_t brute_force_makespan(const std::vector<Transfer>& transfers, int tiles) {
  std::vector<std::size_t> order(transfers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::int64_t best = open_above;
  do {
    std::vector<std::int64_t> free(static_cast<std::size_t>(tiles), 0);
    std::int64_t makespan = 0;
    for (std::size_t index : order) {
      const Transfer& transfer = transfers[index];
      auto& source = free[static_cast<std::size_t>(transfer.source)];
      auto& destination = free[static_cast<std::size_t>(transfer.destination)];
      source = destination = std::max(source, destination) + transfer.duration;
      makespan = std::max(makespan, source);
    }
    best = std::min(best, makespan);
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

// Branching on the hinted starts first, each tried at its hint and then value by value, did
// not prove this optimum within the limit; deciding the orders first proves it in milliseconds.
TEST(CpSolve, HintedTransferScheduleIsProvedOptimal) {
  constexpr int tiles = 4;
  constexpr std::int64_t horizon = 4000;
  const std::vector<Transfer> transfers{{0, 1, 20}, {1, 0, 57}, {2, 3, 94}, {3, 2, 41},
                                        {0, 2, 78}, {1, 2, 25}, {2, 0, 62}, {3, 0, 99}};
  ModelBuilder builder;
  std::vector<int> starts;
  for (std::size_t index = 0; index < transfers.size(); ++index)
    starts.push_back(builder.variable(0, horizon));
  const int makespan = builder.variable(0, horizon);
  std::vector<std::int64_t> free(static_cast<std::size_t>(tiles), 0);
  std::int64_t hinted_makespan = 0;
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const Transfer& transfer = transfers[index];
    auto& source = free[static_cast<std::size_t>(transfer.source)];
    auto& destination = free[static_cast<std::size_t>(transfer.destination)];
    builder.hint(starts[index], std::max(source, destination));
    source = destination = std::max(source, destination) + transfer.duration;
    hinted_makespan = std::max(hinted_makespan, source);
    builder.linear({{makespan, 1}, {starts[index], -1}}, transfer.duration, open_above);
  }
  for (std::size_t first = 0; first < transfers.size(); ++first) {
    for (std::size_t second = first + 1; second < transfers.size(); ++second) {
      const Transfer& left = transfers[first];
      const Transfer& right = transfers[second];
      if (left.source != right.source && left.source != right.destination &&
          left.destination != right.source && left.destination != right.destination)
        continue;
      const int order = builder.boolean();
      builder.hint(order, 1);
      builder.linear({{starts[second], 1}, {starts[first], -1}}, left.duration, open_above, order);
      builder.linear({{starts[first], 1}, {starts[second], -1}}, right.duration, open_above,
                     negated_literal(order));
    }
  }
  builder.minimize({{makespan, 1}});
  const std::int64_t optimum = brute_force_makespan(transfers, tiles);
  ASSERT_GT(hinted_makespan, optimum);

  const CpSolverResponse response = solve(builder.model, time_limit(20.0));
  ASSERT_EQ(response.status(), solver::OPTIMAL);
  EXPECT_EQ(response.solution(makespan), optimum);
  EXPECT_TRUE(satisfies(builder.model, response));
}

// The last of twelve holes opens only when `open` is 1, and the objective asks for it closed:
// twelve pigeons in eleven holes, which the search cannot settle within the limit. Tried first
// at 0, `open` stalls the search before any solution; hinted at 1, it leads to a solution at
// least as good as the hint.
TEST(CpSolve, HintSteersAStoppedSearch) {
  ModelBuilder builder;
  const int open = builder.boolean();
  const int first = add_pigeonhole(builder, 12, 12);
  std::vector<std::pair<int, std::int64_t>> last_hole{{open, -1}};
  for (int pigeon = 0; pigeon < 12; ++pigeon)
    last_hole.push_back({first + pigeon * 12 + 11, 1});
  builder.linear(last_hole, open_below, 0);
  builder.minimize({{open, 1}});
  ASSERT_EQ(solve(builder.model, time_limit(0.03)).status(), solver::UNKNOWN);

  builder.hint(open, 1);
  const std::int64_t hinted_cost = 1;
  const CpSolverResponse response = solve_with_growing_limit(builder.model);
  ASSERT_EQ(response.status(), solver::FEASIBLE);
  EXPECT_TRUE(satisfies(builder.model, response));
  EXPECT_LE(response.solution(open), hinted_cost);
}

TEST(CpSolve, EngineRangeBoundsTheModel) {
  constexpr std::int64_t engine_max = 2147483646;
  ModelBuilder widest;
  const int x = widest.variable(-engine_max, engine_max);
  widest.minimize({{x, 1}});
  const CpSolverResponse response = solve(widest.model);
  ASSERT_EQ(response.status(), solver::OPTIMAL);
  EXPECT_EQ(response.solution(x), -engine_max);

  // A horizon of 2^31 - 1 cycles is beyond what the engine represents.
  ModelBuilder horizon;
  horizon.variable(0, engine_max + 1);
  EXPECT_EQ(solve(horizon.model).status(), solver::MODEL_INVALID);

  // Open sides written with the extreme 64-bit values are accepted.
  ModelBuilder open;
  const int y = open.variable(0, 10);
  open.linear({{y, 1}}, open_below, 4);
  open.linear({{y, 1}}, 2, open_above);
  open.minimize({{y, -1}});
  ASSERT_EQ(solve(open.model).status(), solver::OPTIMAL);
  EXPECT_EQ(solve(open.model).solution(y), 4);
}

TEST(CpSolve, MalformedModelsAreInvalid) {
  struct Case {
    const char* name;
    void (*spoil)(ModelBuilder&, int x, int b);
  };
  const Case cases[] = {
      {"constraint variable out of range",
       [](ModelBuilder& m, int, int) {
         m.linear({{9, 1}}, 0, 1);
       }},
      {"negative constraint variable",
       [](ModelBuilder& m, int, int) {
         m.linear({{-1, 1}}, 0, 1);
       }},
      {"literal out of range",
       [](ModelBuilder& m, int x, int) {
         m.linear({{x, 1}}, 0, 1, 9);
       }},
      {"negated literal out of range",
       [](ModelBuilder& m, int x, int) {
         m.linear({{x, 1}}, 0, 1, negated_literal(9));
       }},
      {"literal of a non-Boolean variable",
       [](ModelBuilder& m, int x, int) {
         m.linear({{x, 1}}, 0, 1, x);
       }},
      {"hint variable out of range", [](ModelBuilder& m, int, int) { m.hint(9, 0); }},
      {"hint without a value",
       [](ModelBuilder& m, int x, int) { m.model.mutable_solution_hint()->add_vars(x); }},
      {"objective variable out of range",
       [](ModelBuilder& m, int, int) {
         m.minimize({{9, 1}});
       }},
      {"objective coefficient missing",
       [](ModelBuilder& m, int x, int) { m.model.mutable_objective()->add_vars(x); }},
      {"constraint coefficient missing",
       [](ModelBuilder& m, int x, int) {
         auto* linear = m.model.add_constraints()->mutable_linear();
         linear->add_vars(x);
         linear->add_domain(0);
         linear->add_domain(1);
       }},
      {"constraint without bounds",
       [](ModelBuilder& m, int x, int) {
         auto* linear = m.model.add_constraints()->mutable_linear();
         linear->add_vars(x);
         linear->add_coeffs(1);
       }},
      {"empty domain", [](ModelBuilder& m, int, int) { m.variable(5, 4); }},
      {"domain of one value",
       [](ModelBuilder& m, int, int) { m.model.add_variables()->add_domain(3); }},
      {"coefficient beyond the engine range",
       [](ModelBuilder& m, int x, int) {
         m.linear({{x, std::int64_t{1} << 31}}, 0, 1);
       }},
      {"bound beyond the engine range",
       [](ModelBuilder& m, int x, int) {
         m.linear({{x, std::int64_t{1} << 29}}, 0, std::int64_t{1} << 31);
       }},
      {"sum overflowing 64 bits",
       [](ModelBuilder& m, int, int) {
         std::vector<std::pair<int, std::int64_t>> terms;
         for (int k = 0; k < 8; ++k)
           terms.push_back({m.variable(0, 2000000000), 2000000000});
         m.linear(terms, 0, 1);
       }},
      {"merged coefficient overflowing 64 bits",
       [](ModelBuilder& m, int x, int) {
         m.linear({{x, open_above}, {x, 1}}, 0, 1);
       }},
      {"objective range beyond the engine range",
       [](ModelBuilder& m, int x, int) {
         m.minimize({{x, 1000}, {m.variable(0, 2000000000), 2}});
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ModelBuilder builder;
    const int x = builder.variable(0, 10);
    const int b = builder.boolean();
    builder.linear({{x, 1}, {b, 1}}, 1, 5);
    ASSERT_EQ(solve(builder.model).status(), solver::OPTIMAL);
    test.spoil(builder, x, b);
    const CpSolverResponse response = solve(builder.model);
    EXPECT_EQ(response.status(), solver::MODEL_INVALID);
    EXPECT_TRUE(response.solution().empty());
  }
}

TEST(CpSolve, InvalidParametersAreRejected) {
  ModelBuilder builder;
  builder.variable(0, 1);
  SatParameters negative_time = time_limit(-1.0);
  SatParameters undefined_time = time_limit(std::numeric_limits<double>::quiet_NaN());
  SatParameters negative_workers;
  negative_workers.set_num_search_workers(-2);
  for (const SatParameters& parameters : {negative_time, undefined_time, negative_workers}) {
    SCOPED_TRACE(parameters.ShortDebugString());
    EXPECT_EQ(solve(builder.model, parameters).status(), solver::MODEL_INVALID);
  }
}

} // namespace
} // namespace tavix_platform
