// The mixed-integer modeller on COIN-OR CBC: the program is loaded into a Clp relaxation and
// searched by branch and bound with a rounding heuristic on the calling thread, every message
// handler silenced. Nothing else in the system includes a CBC header.
#include "tavix_platform/solver/milp.hpp"

#include <cmath>
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

#include <CbcHeuristic.hpp>
#include <CbcModel.hpp>
#include <CoinError.hpp>
#include <CoinPackedMatrix.hpp>
#include <CoinPackedVector.hpp>
#include <OsiClpSolverInterface.hpp>

#include "tavix_platform/invariant.hpp"

namespace tavix_platform {

MilpExpression operator+(MilpExpression left, const MilpExpression& right) {
  left.terms.insert(left.terms.end(), right.terms.begin(), right.terms.end());
  left.constant += right.constant;
  return left;
}

MilpExpression operator-(MilpExpression expression) {
  for (MilpTerm& term : expression.terms)
    term.coefficient = -term.coefficient;
  expression.constant = -expression.constant;
  return expression;
}

MilpExpression operator-(MilpExpression left, const MilpExpression& right) {
  return std::move(left) + -right;
}

MilpExpression operator*(double factor, MilpExpression expression) {
  for (MilpTerm& term : expression.terms)
    term.coefficient *= factor;
  expression.constant *= factor;
  return expression;
}

MilpExpression operator*(MilpExpression expression, double factor) {
  return factor * std::move(expression);
}

MilpConstraint operator>=(const MilpExpression& left, const MilpExpression& right) {
  return MilpConstraint{left - right, 0.0, MilpModel::infinity};
}

MilpConstraint operator<=(const MilpExpression& left, const MilpExpression& right) {
  return MilpConstraint{left - right, -MilpModel::infinity, 0.0};
}

double MilpSolution::value(MilpVariable variable) const {
  TAVIX_INVARIANT(variable.index < values.size(), "variable {} of a solution with {} values",
                  variable.index, values.size());
  return values[variable.index];
}

MilpVariable MilpModel::add_integer(double lower, double upper) {
  variables_.push_back(Bounds{lower, upper});
  return MilpVariable{variables_.size() - 1};
}

void MilpModel::add_constraint(MilpConstraint constraint) {
  for (const MilpTerm& term : constraint.expression.terms)
    TAVIX_INVARIANT(term.variable.index < variables_.size(),
                    "constraint on variable {} of a model with {} variables", term.variable.index,
                    variables_.size());
  constraints_.push_back(std::move(constraint));
}

void MilpModel::minimize(MilpExpression objective) {
  for (const MilpTerm& term : objective.terms)
    TAVIX_INVARIANT(term.variable.index < variables_.size(),
                    "objective on variable {} of a model with {} variables", term.variable.index,
                    variables_.size());
  objective_ = std::move(objective);
}

void MilpModel::set_time_limit(double seconds) {
  TAVIX_INVARIANT(seconds >= 0.0, "time limit of {} seconds", seconds);
  time_limit_seconds_ = seconds;
}

namespace {

// Big-M terms of up to about 2^31 multiply a 0-1 variable, so a relaxation value of 1 / 2^31
// (about 4.7e-10) already moves a start by a cycle. With the solver's default tolerances
// (1e-6 integral, 1e-7 feasible) such values pass as integral, and the fixed-integer check then
// discards the node as infeasible: whole programs come back infeasible. These tolerances keep
// the relaxation honest to well below one unit of a big-M term.
constexpr double integrality_tolerance = 1e-12;
constexpr double primal_tolerance = 1e-10;

// The COIN-OR libraries keep process-wide mutable state (Cbc and Clp export global flags), so
// solves from different threads take turns.
std::mutex& cbc_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The solver's own infinity stands for an open side.
double solver_bound(double value) {
  if (value == MilpModel::infinity)
    return COIN_DBL_MAX;
  if (value == -MilpModel::infinity)
    return -COIN_DBL_MAX;
  return value;
}

// Merges repeated variables; false when a coefficient is not a finite number.
bool merge_terms(const MilpExpression& expression, std::map<int, double>& merged) {
  for (const MilpTerm& term : expression.terms) {
    if (!std::isfinite(term.coefficient))
      return false;
    merged[static_cast<int>(term.variable.index)] += term.coefficient;
  }
  return true;
}

// The program in the solver's column and row form.
struct LoadedProgram {
  CoinPackedMatrix rows{false, 0.0, 0.0};
  std::vector<double> column_lower;
  std::vector<double> column_upper;
  std::vector<double> objective;
  std::vector<double> row_lower;
  std::vector<double> row_upper;
};

void silence(CbcModel& model) {
  model.setLogLevel(0);
  model.messageHandler()->setLogLevel(0);
  model.solver()->messageHandler()->setLogLevel(0);
  model.solver()->setHintParam(OsiDoReducePrint, true, OsiHintTry);
}

std::optional<MilpSolution> branch_and_bound(const LoadedProgram& program,
                                             std::optional<double> time_limit_seconds) {
  const std::scoped_lock lock(cbc_mutex());
  OsiClpSolverInterface relaxation;
  relaxation.messageHandler()->setLogLevel(0);
  relaxation.loadProblem(program.rows, program.column_lower.data(), program.column_upper.data(),
                         program.objective.data(), program.row_lower.data(),
                         program.row_upper.data());
  const int columns = static_cast<int>(program.column_lower.size());
  for (int column = 0; column < columns; ++column)
    relaxation.setInteger(column);

  CbcModel model(relaxation);
  silence(model);
  model.setNumberThreads(0);
  model.setIntegerTolerance(integrality_tolerance);
  model.solver()->setDblParam(OsiPrimalTolerance, primal_tolerance);
  // Rounding the relaxation finds a first integer solution early, which a time-limited run
  // returns; the model keeps its own copy.
  CbcRounding rounding(model);
  model.addHeuristic(&rounding);
  model.setUseElapsedTime(true);
  if (time_limit_seconds && std::isfinite(*time_limit_seconds))
    model.setMaximumSeconds(*time_limit_seconds);

  model.initialSolve();
  model.branchAndBound();
  if (model.isProvenInfeasible() || model.isProvenDualInfeasible() ||
      model.isContinuousUnbounded() || model.isAbandoned())
    return std::nullopt;
  const double* best = model.bestSolution();
  if (best == nullptr)
    return std::nullopt;

  MilpSolution solution;
  solution.proven_optimal = model.isProvenOptimal() && !model.isSecondsLimitReached();
  solution.values.reserve(program.column_lower.size());
  // Adding zero turns a rounded -0.0 into 0.0, which matters to a total-order comparison.
  for (int column = 0; column < columns; ++column)
    solution.values.push_back(std::nearbyint(best[column]) + 0.0);
  return solution;
}

} // namespace

std::optional<MilpSolution> MilpModel::solve() const {
  LoadedProgram program;
  program.rows.setDimensions(0, static_cast<int>(variables_.size()));
  for (const Bounds& bounds : variables_) {
    if (std::isnan(bounds.lower) || std::isnan(bounds.upper))
      return std::nullopt;
    program.column_lower.push_back(solver_bound(bounds.lower));
    program.column_upper.push_back(solver_bound(bounds.upper));
  }
  program.objective.assign(variables_.size(), 0.0);
  std::map<int, double> objective;
  if (!merge_terms(objective_, objective))
    return std::nullopt;
  for (const auto& [column, coefficient] : objective)
    program.objective[static_cast<std::size_t>(column)] = coefficient;
  for (const MilpConstraint& constraint : constraints_) {
    std::map<int, double> merged;
    if (!merge_terms(constraint.expression, merged) || std::isnan(constraint.lower) ||
        std::isnan(constraint.upper) || !std::isfinite(constraint.expression.constant))
      return std::nullopt;
    CoinPackedVector row;
    for (const auto& [column, coefficient] : merged)
      row.insert(column, coefficient);
    program.rows.appendRow(row);
    program.row_lower.push_back(solver_bound(constraint.lower - constraint.expression.constant));
    program.row_upper.push_back(solver_bound(constraint.upper - constraint.expression.constant));
  }
  try {
    return branch_and_bound(program, time_limit_seconds_);
  } catch (const CoinError&) {
    return std::nullopt;
  }
}

} // namespace tavix_platform
