// Solves a constraint model on Gecode: variables with their domains, linear constraints posted
// plainly or reified in implication mode under their literal, hinted Boolean values tried first,
// and branch and bound on the objective. Nothing else in the system includes a Gecode header.
#include "tavix_platform/solver/cp_solve.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gecode/int.hh>
#include <gecode/minimodel.hh>
#include <gecode/search.hh>

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_platform {
namespace {

using solver::ConstraintProto;
using solver::CpModelProto;
using solver::CpSolverResponse;
using solver::SatParameters;
using IndexList = google::protobuf::RepeatedField<std::int32_t>;
using ValueList = google::protobuf::RepeatedField<std::int64_t>;

// The model (or its parameters) breaks a structural rule or holds a value the engine cannot
// represent.
struct ModelInvalid {};
template <typename T> using Checked = std::expected<T, ModelInvalid>;

constexpr std::int64_t engine_min = Gecode::Int::Limits::min;
constexpr std::int64_t engine_max = Gecode::Int::Limits::max;

// How fast a Boolean variable's activity fades while the search goes on.
constexpr double action_decay = 0.99;

bool representable(std::int64_t value) {
  return value >= engine_min && value <= engine_max;
}

struct Domain {
  std::int64_t lower = 0;
  std::int64_t upper = 0;

  [[nodiscard]] bool boolean() const { return lower >= 0 && upper <= 1; }
};

class ModelSpace final : public Gecode::Space {
public:
  Gecode::IntVarArray variables;
  // Only meaningful when the model minimises something.
  Gecode::IntVar cost;
  bool minimises = false;

  ModelSpace() = default;
  ModelSpace(ModelSpace& other) : Gecode::Space(other), minimises(other.minimises) {
    variables.update(*this, other.variables);
    if (minimises)
      cost.update(*this, other.cost);
  }

  Gecode::Space* copy() override { return new ModelSpace(*this); }

  void constrain(const Gecode::Space& best) override {
    Gecode::rel(*this, cost, Gecode::IRT_LE, static_cast<const ModelSpace&>(best).cost.val());
  }
};

// A linear sum with repeated variables merged and zero coefficients dropped, and the range of
// values it can take over the variables' domains.
struct LinearSum {
  std::vector<int> coefficients;
  Gecode::IntVarArgs variables;
  std::int64_t minimum = 0;
  std::int64_t maximum = 0;
};

class ModelPoster {
public:
  ModelPoster(const CpModelProto& model, ModelSpace& space) : model_(model), space_(space) {}

  [[nodiscard]] Checked<void> post() {
    TAVIX_TRY(post_variables());
    for (const ConstraintProto& constraint : model_.constraints())
      TAVIX_TRY(post_constraint(constraint));
    TAVIX_TRY(post_objective());
    return post_branching();
  }

private:
  [[nodiscard]] Checked<void> post_variables() {
    const int count = model_.variables_size();
    space_.variables = Gecode::IntVarArray(space_, count);
    domains_.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
      const auto& domain = model_.variables(index).domain();
      if (domain.size() != 2)
        return std::unexpected(ModelInvalid{});
      const Domain bounds{domain[0], domain[1]};
      if (bounds.lower > bounds.upper || !representable(bounds.lower) ||
          !representable(bounds.upper))
        return std::unexpected(ModelInvalid{});
      space_.variables[index] =
          Gecode::IntVar(space_, static_cast<int>(bounds.lower), static_cast<int>(bounds.upper));
      domains_.push_back(bounds);
    }
    booleans_.resize(domains_.size());
    negations_.resize(domains_.size());
    return {};
  }

  [[nodiscard]] Checked<std::size_t> variable_index(std::int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= domains_.size())
      return std::unexpected(ModelInvalid{});
    return static_cast<std::size_t>(index);
  }

  [[nodiscard]] Checked<LinearSum> linear_sum(const IndexList& vars,
                                              const ValueList& coeffs) const {
    if (vars.size() != coeffs.size())
      return std::unexpected(ModelInvalid{});
    std::map<std::size_t, std::int64_t> merged;
    for (int k = 0; k < vars.size(); ++k) {
      const std::size_t index = TAVIX_TRY(variable_index(vars[k]));
      const auto coefficient = checked_add(merged[index], coeffs[k]);
      if (!coefficient)
        return std::unexpected(ModelInvalid{});
      merged[index] = *coefficient;
    }
    LinearSum sum;
    for (const auto& [index, coefficient] : merged) {
      if (coefficient == 0)
        continue;
      if (!representable(coefficient))
        return std::unexpected(ModelInvalid{});
      const auto at_lower = checked_mul(coefficient, domains_[index].lower);
      const auto at_upper = checked_mul(coefficient, domains_[index].upper);
      if (!at_lower || !at_upper)
        return std::unexpected(ModelInvalid{});
      const auto minimum = checked_add(sum.minimum, std::min(*at_lower, *at_upper));
      const auto maximum = checked_add(sum.maximum, std::max(*at_lower, *at_upper));
      if (!minimum || !maximum)
        return std::unexpected(ModelInvalid{});
      sum.minimum = *minimum;
      sum.maximum = *maximum;
      sum.coefficients.push_back(static_cast<int>(coefficient));
      sum.variables << space_.variables[static_cast<int>(index)];
    }
    return sum;
  }

  // The Boolean view of a literal; a negation is made once per variable, through `!b`.
  [[nodiscard]] Checked<Gecode::BoolVar> literal(std::int32_t literal) {
    const bool negated = literal < 0;
    const std::size_t index = TAVIX_TRY(variable_index(negated ? ~literal : literal));
    if (!domains_[index].boolean())
      return std::unexpected(ModelInvalid{});
    auto& boolean = booleans_[index];
    if (!boolean) {
      boolean = Gecode::BoolVar(space_, 0, 1);
      Gecode::channel(space_, *boolean, space_.variables[static_cast<int>(index)]);
    }
    if (!negated)
      return *boolean;
    auto& negation = negations_[index];
    if (!negation)
      negation = Gecode::expr(space_, !*boolean);
    return *negation;
  }

  void post_linear(const LinearSum& sum, Gecode::IntRelType relation, std::int64_t bound,
                   const std::optional<Gecode::BoolVar>& enforcement) {
    const Gecode::IntArgs coefficients(sum.coefficients);
    const int value = static_cast<int>(bound);
    if (enforcement) {
      Gecode::linear(space_, coefficients, sum.variables, relation, value,
                     Gecode::Reify(*enforcement, Gecode::RM_IMP));
      return;
    }
    Gecode::linear(space_, coefficients, sum.variables, relation, value);
  }

  [[nodiscard]] Checked<void> post_constraint(const ConstraintProto& constraint) {
    const auto& linear = constraint.linear();
    if (linear.domain_size() != 2)
      return std::unexpected(ModelInvalid{});
    const LinearSum sum = TAVIX_TRY(linear_sum(linear.vars(), linear.coeffs()));
    std::optional<Gecode::BoolVar> enforcement;
    if (constraint.has_enforcement_literal())
      enforcement = TAVIX_TRY(literal(constraint.enforcement_literal()));

    const std::int64_t lower = std::max(linear.domain(0), sum.minimum);
    const std::int64_t upper = std::min(linear.domain(1), sum.maximum);
    if (lower > upper) {
      // Never holds (an empty sum whose bounds exclude 0 among others): the literal must be
      // false, and without one the model has no solution.
      if (enforcement)
        Gecode::rel(space_, *enforcement, Gecode::IRT_EQ, 0);
      else
        space_.fail();
      return {};
    }
    // A side the sum meets over all domains needs no propagator; this also lets a caller leave
    // a side open with the extreme 64-bit values.
    const bool bounds_lower = lower > sum.minimum;
    const bool bounds_upper = upper < sum.maximum;
    if ((bounds_lower && !representable(lower)) || (bounds_upper && !representable(upper)))
      return std::unexpected(ModelInvalid{});
    if (bounds_lower && bounds_upper && lower == upper) {
      post_linear(sum, Gecode::IRT_EQ, lower, enforcement);
      return {};
    }
    if (bounds_lower)
      post_linear(sum, Gecode::IRT_GQ, lower, enforcement);
    if (bounds_upper)
      post_linear(sum, Gecode::IRT_LQ, upper, enforcement);
    return {};
  }

  [[nodiscard]] Checked<void> post_objective() {
    if (!model_.has_objective())
      return {};
    const LinearSum sum =
        TAVIX_TRY(linear_sum(model_.objective().vars(), model_.objective().coeffs()));
    // A constant objective leaves every solution optimal: the first one ends the search.
    if (sum.variables.size() == 0)
      return {};
    space_.minimises = true;
    if (sum.variables.size() == 1 && sum.coefficients.front() == 1) {
      space_.cost = sum.variables[0];
      return {};
    }
    if (!representable(sum.minimum) || !representable(sum.maximum))
      return std::unexpected(ModelInvalid{});
    space_.cost =
        Gecode::IntVar(space_, static_cast<int>(sum.minimum), static_cast<int>(sum.maximum));
    Gecode::linear(space_, Gecode::IntArgs(sum.coefficients), sum.variables, Gecode::IRT_EQ,
                   space_.cost);
    return {};
  }

  // The Boolean variables first: in a scheduling model they decide the orders, and once they
  // are fixed the starts take their earliest values without a failure, so the search runs over
  // orders, not over the thousands of values a start can take. The most active Boolean (the one
  // whose domain the search changed most often) goes first, tried at its hint (clipped) when it
  // has one, else at 0, so the first solution keeps the hinted orders as far as the constraints
  // allow. Then the integer variables at their minimum in index order: under the hinted orders
  // the earliest starts are at least as good as hinted ones for a makespan, so an integer hint
  // is not followed. No choice is randomised.
  [[nodiscard]] Checked<void> post_branching() {
    const auto& hint = model_.solution_hint();
    if (hint.vars_size() != hint.values_size())
      return std::unexpected(ModelInvalid{});
    std::vector<std::optional<std::int64_t>> hinted(domains_.size());
    for (int k = 0; k < hint.vars_size(); ++k) {
      std::optional<std::int64_t>& value = hinted[TAVIX_TRY(variable_index(hint.vars(k)))];
      if (!value)
        value = hint.values(k);
    }

    Gecode::IntVarArgs booleans;
    std::vector<std::optional<std::int64_t>> boolean_hints;
    Gecode::IntVarArgs integers;
    for (std::size_t index = 0; index < domains_.size(); ++index) {
      if (domains_[index].boolean()) {
        booleans << space_.variables[static_cast<int>(index)];
        boolean_hints.push_back(hinted[index]);
      } else {
        integers << space_.variables[static_cast<int>(index)];
      }
    }
    if (booleans.size() > 0) {
      auto value = [hints = std::move(boolean_hints)](const Gecode::Space&, Gecode::IntVar x,
                                                      int position) {
        const std::optional<std::int64_t>& wanted = hints[static_cast<std::size_t>(position)];
        return wanted ? static_cast<int>(std::clamp<std::int64_t>(*wanted, x.min(), x.max()))
                      : x.min();
      };
      Gecode::branch(space_, booleans, Gecode::INT_VAR_ACTION_MAX(action_decay),
                     Gecode::INT_VAL(value));
    }
    if (integers.size() > 0)
      Gecode::branch(space_, integers, Gecode::INT_VAR_NONE(), Gecode::INT_VAL_MIN());
    if (space_.minimises)
      Gecode::branch(space_, space_.cost, Gecode::INT_VAL_MIN());
    return {};
  }

  const CpModelProto& model_;
  ModelSpace& space_;
  std::vector<Domain> domains_;
  std::vector<std::optional<Gecode::BoolVar>> booleans_;
  std::vector<std::optional<Gecode::BoolVar>> negations_;
};

struct SearchLimits {
  unsigned int workers = 1;
  std::optional<unsigned long> milliseconds;
};

// The seed is accepted and unused: no branching choice is randomised.
[[nodiscard]] Checked<SearchLimits> search_limits(const SatParameters& parameters) {
  SearchLimits limits;
  if (parameters.has_num_search_workers()) {
    if (parameters.num_search_workers() < 0)
      return std::unexpected(ModelInvalid{});
    if (parameters.num_search_workers() > 0)
      limits.workers = static_cast<unsigned int>(parameters.num_search_workers());
  }
  if (parameters.has_max_time_in_seconds()) {
    const double seconds = parameters.max_time_in_seconds();
    if (std::isnan(seconds) || seconds < 0.0)
      return std::unexpected(ModelInvalid{});
    const double milliseconds = std::ceil(seconds * 1000.0);
    // A limit too large to count in milliseconds is no limit.
    if (milliseconds < static_cast<double>(std::numeric_limits<unsigned long>::max()))
      limits.milliseconds = static_cast<unsigned long>(milliseconds);
  }
  return limits;
}

struct SearchOutcome {
  std::unique_ptr<ModelSpace> best;
  bool stopped = false;
};

SearchOutcome search(ModelSpace& root, const SearchLimits& limits) {
  Gecode::Search::Options options;
  options.threads = static_cast<double>(limits.workers);
  // The clock starts here, so posting the model is not charged to the search.
  std::optional<Gecode::Search::TimeStop> stop;
  if (limits.milliseconds) {
    stop.emplace(*limits.milliseconds);
    options.stop = &*stop;
  }
  SearchOutcome outcome;
  if (!root.minimises) {
    Gecode::DFS<ModelSpace> engine(&root, options);
    outcome.best.reset(engine.next());
    outcome.stopped = engine.stopped();
    return outcome;
  }
  Gecode::BAB<ModelSpace> engine(&root, options);
  while (ModelSpace* solution = engine.next())
    outcome.best.reset(solution);
  outcome.stopped = engine.stopped();
  return outcome;
}

solver::CpSolverStatus status_of(const SearchOutcome& outcome, bool minimises) {
  if (outcome.best)
    return minimises && outcome.stopped ? solver::FEASIBLE : solver::OPTIMAL;
  return outcome.stopped ? solver::UNKNOWN : solver::INFEASIBLE;
}

} // namespace

CpSolverResponse solve(const CpModelProto& model, const SatParameters& parameters) {
  CpSolverResponse response;
  response.set_status(solver::MODEL_INVALID);
  const auto limits = search_limits(parameters);
  if (!limits)
    return response;

  auto root = std::make_unique<ModelSpace>();
  try {
    if (!ModelPoster(model, *root).post())
      return response;
  } catch (const Gecode::Exception&) {
    // The engine refused a value our own checks let through.
    return response;
  }

  const SearchOutcome outcome = search(*root, *limits);
  response.set_status(status_of(outcome, root->minimises));
  if (!outcome.best)
    return response;
  const Gecode::IntVarArray& values = outcome.best->variables;
  for (int index = 0; index < values.size(); ++index)
    response.add_solution(values[index].val());
  return response;
}

} // namespace tavix_platform
