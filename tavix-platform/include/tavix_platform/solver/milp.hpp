// A small mixed-integer linear program: integer and 0-1 variables, linear constraints and a
// minimised objective, solved under an optional time limit by a single-threaded, silent search.
// Which solver runs it stays inside the modeller.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace tavix_platform {

// A variable of one MilpModel. It has no ordering of its own, so that `a >= b` between two
// variables builds a constraint.
struct MilpVariable {
  std::uint64_t index = 0;

  bool operator==(const MilpVariable&) const = default;
};

struct MilpTerm {
  MilpVariable variable;
  double coefficient = 0.0;
};

// A linear expression plus a constant, built with +, - and scaling by a number:
//   start_right - start_left + big_m * (1.0 - order) >= duration
struct MilpExpression {
  std::vector<MilpTerm> terms;
  double constant = 0.0;

  // Implicit, so that numbers and variables take part in expressions as they stand.
  MilpExpression() = default;
  MilpExpression(double value) : constant(value) {}
  MilpExpression(MilpVariable variable) : terms{MilpTerm{variable, 1.0}} {}
};

[[nodiscard]] MilpExpression operator+(MilpExpression left, const MilpExpression& right);
[[nodiscard]] MilpExpression operator-(MilpExpression left, const MilpExpression& right);
[[nodiscard]] MilpExpression operator-(MilpExpression expression);
[[nodiscard]] MilpExpression operator*(double factor, MilpExpression expression);
[[nodiscard]] MilpExpression operator*(MilpExpression expression, double factor);

// lower <= expression <= upper; an open side is infinite.
struct MilpConstraint {
  MilpExpression expression;
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
};

[[nodiscard]] MilpConstraint operator>=(const MilpExpression& left, const MilpExpression& right);
[[nodiscard]] MilpConstraint operator<=(const MilpExpression& left, const MilpExpression& right);

struct MilpSolution {
  // One value per variable, each rounded to the nearest integer (never -0.0).
  std::vector<double> values;
  // False when the time limit stopped the search before it proved the solution optimal.
  bool proven_optimal = false;

  [[nodiscard]] double value(MilpVariable variable) const;
};

class MilpModel {
public:
  static constexpr double infinity = std::numeric_limits<double>::infinity();

  MilpVariable add_integer(double lower, double upper);
  MilpVariable add_binary() { return add_integer(0.0, 1.0); }
  void add_constraint(MilpConstraint constraint);
  void minimize(MilpExpression objective);
  void set_time_limit(double seconds);

  // The best integer solution found. None when the program is infeasible or unbounded, when the
  // time limit stopped the search before any integer solution, or when the solver reports an
  // error (a coefficient or bound that is not a number among them).
  [[nodiscard]] std::optional<MilpSolution> solve() const;

private:
  struct Bounds {
    double lower = 0.0;
    double upper = 0.0;
  };

  std::vector<Bounds> variables_;
  std::vector<MilpConstraint> constraints_;
  MilpExpression objective_;
  std::optional<double> time_limit_seconds_;
};

} // namespace tavix_platform
