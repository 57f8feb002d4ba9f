// The critical-window model's shared pieces: pair literals with their conditional no-overlap
// constraints, and the learned cuts and transition costs, written as linear constraints over
// start variables and order literals.
#include "tavix_codegen/exchange/search/critical_window_model.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "exchange/search/critical_window_constraints.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"
#include "tavix_platform/solver/cp_solve.hpp"

namespace tavix_codegen::exchange {

namespace {

using tavix_platform::negated_literal;
using tavix_platform::solver::CpModelProto;

// Adds one through a checked addition and hands the result to must_fit, with a message naming the
// counter for the case where the sum no longer fits in 64 bits.
void count_one(std::uint64_t& count, const char* what) {
  count = tavix_platform::must_fit(tavix_platform::checked_add<std::uint64_t>(count, 1),
                                   "{} overflow", what);
}

// Only looks up the order literal already made for the pair and never creates one, so cuts and
// transition costs constrain only pairs that enforce_cp_non_overlap has already registered.
std::optional<std::int32_t> find_literal(const CpPairOrders& pair_orders, TransferPair pair) {
  const auto found = pair_orders.find(pair);
  if (found == pair_orders.end())
    return std::nullopt;
  return found->second;
}

// Linear scan that returns the first interval of the transfer in the list, or null when there is
// none; any later interval of the same transfer is not considered.
const ExactRoleInterval* first_interval_of(const std::vector<ExactRoleInterval>& intervals,
                                           std::uint64_t transfer) {
  for (const ExactRoleInterval& interval : intervals) {
    if (interval.transfer == transfer)
      return &interval;
  }
  return nullptr;
}

// With memory_window set, the end comes from memory_end_offset and memory_end instead of
// end_offset and end; either way cp_role_expression turns it into a start variable plus offset, or
// into a constant.
CpLinearExpression interval_end(const ExactRoleInterval& interval,
                                std::span<const std::optional<std::uint64_t>> selected_position,
                                std::span<const std::int32_t> starts, bool memory_window) {
  if (memory_window)
    return cp_role_expression(interval, selected_position, starts, interval.memory_end_offset,
                              interval.memory_end);
  return cp_role_expression(interval, selected_position, starts, interval.end_offset, interval.end);
}

CpLinearExpression interval_start(const ExactRoleInterval& interval,
                                  std::span<const std::optional<std::uint64_t>> selected_position,
                                  std::span<const std::int32_t> starts) {
  return cp_role_expression(interval, selected_position, starts, interval.start_offset,
                            interval.start);
}

} // namespace

std::int32_t add_cp_variable(CpModelProto& model, std::int64_t lower, std::int64_t upper,
                             std::string name) {
  // The index is the variable count before the append, so the first variable gets 0 and each later
  // one the next integer; the invariant fails rather than return an index that does not fit int32.
  const auto index = tavix_platform::checked_cast<std::int32_t>(model.variables_size());
  TAVIX_INVARIANT(index.has_value(), "too many model variables");
  auto* variable = model.add_variables();
  variable->set_name(std::move(name));
  variable->add_domain(lower);
  variable->add_domain(upper);
  return *index;
}

void add_cp_hint(CpModelProto& model, std::int32_t variable, std::int64_t value) {
  // Variable and value go into two parallel lists, so the hint's n-th value belongs to its n-th
  // variable.
  model.mutable_solution_hint()->add_vars(variable);
  model.mutable_solution_hint()->add_values(value);
}

void add_cp_at_most(CpModelProto& model, const CpLinearExpression& left,
                    const CpLinearExpression& right, std::optional<std::int32_t> enforcement) {
  // Everything moves to the left side: left.terms minus right.terms must lie in [int64 minimum,
  // right.constant - left.constant]. For left = x + 3 and right = y + 10 this writes x - y <= 7.
  const std::int64_t bound =
      tavix_platform::must_fit(tavix_platform::checked_sub(right.constant, left.constant),
                               "constraint bound {} - {} overflows", right.constant, left.constant);
  auto* constraint = model.add_constraints();
  // Without a literal the constraint always holds; with one it binds only while that literal is
  // true.
  if (enforcement)
    constraint->set_enforcement_literal(*enforcement);
  auto* linear = constraint->mutable_linear();
  for (const auto& [variable, coefficient] : left.terms) {
    linear->add_vars(variable);
    linear->add_coeffs(coefficient);
  }
  for (const auto& [variable, coefficient] : right.terms) {
    const auto negated = tavix_platform::checked_sub<std::int64_t>(0, coefficient);
    TAVIX_INVARIANT(negated.has_value(), "coefficient {} cannot be negated", coefficient);
    linear->add_vars(variable);
    linear->add_coeffs(*negated);
  }
  linear->add_domain(std::numeric_limits<std::int64_t>::min());
  linear->add_domain(bound);
}

CpLinearExpression
cp_role_expression(const ExactRoleInterval& role,
                   std::span<const std::optional<std::uint64_t>> selected_position,
                   std::span<const std::int32_t> starts, std::int64_t offset, std::int64_t fixed) {
  // selected_position is indexed by transfer and starts by position, so each index is checked
  // against its own span.
  TAVIX_INVARIANT(role.transfer < selected_position.size(), "transfer {} outside {} positions",
                  role.transfer, selected_position.size());
  const std::optional<std::uint64_t> position = selected_position[role.transfer];
  // A transfer without a selected position lies outside the window and contributes its fixed cycle
  // as a constant; otherwise its start variable plus offset is used, so starts[2] = 17 with offset
  // 4 gives variable 17 + 4.
  if (!position)
    return cp_constant(fixed);
  TAVIX_INVARIANT(*position < starts.size(), "position {} outside {} starts", *position,
                  starts.size());
  return cp_variable(starts[*position], offset);
}

void enforce_cp_non_overlap(CpModelProto& model, std::span<const std::int32_t> starts,
                            std::span<const std::optional<std::uint64_t>> selected_position,
                            std::span<const std::uint64_t> incumbent_rank,
                            CpPairOrders& pair_orders, const ExactRoleInterval& left,
                            const ExactRoleInterval& right, bool memory_window) {
  TAVIX_INVARIANT(left.transfer != right.transfer, "transfer {} cannot overlap itself",
                  left.transfer);
  // One order literal per unordered pair, keyed by (lower, higher) transfer and made on first use,
  // so every resource the two transfers share reads the same literal and cannot order them
  // differently. True means the lower-numbered transfer comes first.
  const TransferPair pair = std::minmax(left.transfer, right.transfer);
  auto literal = pair_orders.find(pair);
  if (literal == pair_orders.end()) {
    TAVIX_INVARIANT(pair.second < incumbent_rank.size(), "transfer {} outside {} ranks",
                    pair.second, incumbent_rank.size());
    const std::int32_t variable =
        add_cp_variable(model, 0, 1, fmt::format("transfer_{}_before_{}", pair.first, pair.second));
    // The hint follows the incumbent: 1 when it ranks the lower-numbered transfer earlier.
    add_cp_hint(model, variable, incumbent_rank[pair.first] < incumbent_rank[pair.second] ? 1 : 0);
    literal = pair_orders.emplace(pair, variable).first;
  }
  // For left = 7 and right = 3 the pair is (3, 7), so left-before-right is the negated literal.
  const std::int32_t left_before_right =
      left.transfer == pair.first ? literal->second : negated_literal(literal->second);

  // Exactly one of the two constraints binds, whichever the literal picks; memory_window decides
  // which end each interval is measured by.
  add_cp_at_most(model, interval_end(left, selected_position, starts, memory_window),
                 interval_start(right, selected_position, starts), left_before_right);
  add_cp_at_most(model, interval_end(right, selected_position, starts, memory_window),
                 interval_start(left, selected_position, starts),
                 negated_literal(left_before_right));
}

std::uint64_t apply_encoder_feedback_cuts(CpModelProto& model, const CpPairOrders& pair_orders,
                                          std::span<const EncoderFeedbackCut> feedback) {
  std::uint64_t applied = 0;
  for (const EncoderFeedbackCut& cut : feedback) {
    // How many recorded orders the solution changes: 1 - literal for a recorded true, the
    // literal for a recorded false.
    CpLinearExpression differences;
    bool complete = true;
    // A cut is kept only if every pair it names already has a literal; the first missing one
    // abandons it.
    for (const auto& [pair, lower_first] : cut.pair_assignments) {
      const std::optional<std::int32_t> literal = find_literal(pair_orders, pair);
      if (!literal) {
        complete = false;
        break;
      }
      // A recorded true contributes 1 - literal and a recorded false the literal itself; for
      // records (true, false) on literals a and b the sum is 1 - a + b, the number of orders that
      // differ.
      differences.terms.emplace_back(*literal, lower_first ? -1 : 1);
      if (lower_first)
        ++differences.constant;
    }
    // With fewer pairs than minimum_changes the sum could never reach the minimum, so such a cut
    // is left out.
    if (!complete || cut.pair_assignments.size() < cut.minimum_changes)
      continue;
    const auto minimum_changes = tavix_platform::checked_cast<std::int64_t>(cut.minimum_changes);
    TAVIX_INVARIANT(minimum_changes.has_value(), "minimum changes {} too large",
                    cut.minimum_changes);
    add_cp_at_least(model, differences, cp_constant(*minimum_changes));

    // How many alternatives come after the final transfer.
    CpLinearExpression later;
    for (const std::uint64_t alternative : cut.final_alternatives) {
      // The literal is true when the lower-numbered transfer goes first, so the alternative comes
      // later as the literal when the final transfer is lower, and as 1 - literal otherwise.
      const bool final_lower = cut.final_transfer < alternative;
      const std::optional<std::int32_t> literal =
          find_literal(pair_orders, std::minmax(cut.final_transfer, alternative));
      if (!literal) {
        complete = false;
        break;
      }
      later.terms.emplace_back(*literal, final_lower ? 1 : -1);
      if (!final_lower)
        ++later.constant;
    }
    if (!complete || cut.final_alternatives.empty())
      continue;
    // At least one alternative must follow the final transfer. The returned count covers only cuts
    // that reach this constraint.
    add_cp_at_least(model, later, cp_constant(1));
    count_one(applied, "applied feedback cuts");
  }
  return applied;
}

std::uint64_t
apply_encoder_transition_costs(CpModelProto& model, std::span<const std::int32_t> starts,
                               std::span<const std::optional<std::uint64_t>> selected_position,
                               const RoleIntervalsByResource& roles_by_resource,
                               const CpPairOrders& pair_orders,
                               std::span<const EncoderTransitionCost> transition_costs) {
  std::uint64_t applied = 0;
  // A cost is skipped unless its (tile, role) has intervals for both transfers and their pair
  // already has a literal; the first interval of each transfer is used.
  for (const EncoderTransitionCost& cost : transition_costs) {
    const auto resource = roles_by_resource.find({cost.tile, cost.role});
    if (resource == roles_by_resource.end())
      continue;
    const ExactRoleInterval* before = first_interval_of(resource->second, cost.before);
    const ExactRoleInterval* after = first_interval_of(resource->second, cost.after);
    if (before == nullptr || after == nullptr)
      continue;
    const std::optional<std::int32_t> literal =
        find_literal(pair_orders, std::minmax(cost.before, cost.after));
    if (!literal)
      continue;
    // The literal is true when the lower index goes first, so for before = 9 and after = 4 the
    // condition is the negated literal.
    const std::int32_t before_precedes_after =
        cost.before < cost.after ? *literal : negated_literal(*literal);
    // The plain end, never the memory end, is pushed back by cost.delay; whenever before precedes
    // after, after may start no earlier than that delayed end.
    CpLinearExpression before_end = interval_end(*before, selected_position, starts, false);
    before_end.constant =
        tavix_platform::must_fit(tavix_platform::checked_add(before_end.constant, cost.delay),
                                 "delayed end {} + {} overflows", before_end.constant, cost.delay);
    add_cp_at_most(model, before_end, interval_start(*after, selected_position, starts),
                   before_precedes_after);
    count_one(applied, "applied transition costs");
  }
  return applied;
}

} // namespace tavix_codegen::exchange
