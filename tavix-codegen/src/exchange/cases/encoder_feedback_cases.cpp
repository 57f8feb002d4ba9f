// Scenario cases of the learned feedback of the critical-window search, each on a small model of
// its own: a transition cost binds only under the order it was learned for, and a feedback cut
// forces a different order and a different last transfer.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "exchange/cases/exchange_cases.hpp"
#include "tavix_codegen/exchange/search/critical_window.hpp"
#include "tavix_codegen/exchange/search/critical_window_model.hpp"
#include "tavix_codegen/exchange/search/exact_beams.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/solver/cp_solve.hpp"

namespace tavix_codegen::exchange::tests {

namespace {

using tavix_platform::solver::CpModelProto;

// CP-SAT domains are flat lists of interval bounds, so this pair gives the single interval [lower,
// upper]. The returned index is how constraints and the objective refer to the variable.
std::int32_t add_variable(CpModelProto& model, std::int64_t lower, std::int64_t upper) {
  auto* variable = model.add_variables();
  variable->add_domain(lower);
  variable->add_domain(upper);
  return model.variables_size() - 1;
}

// A one-term linear constraint with domain [value, value] pins the variable to value.
void add_equality(CpModelProto& model, std::int32_t variable, std::int64_t value) {
  auto* linear = model.add_constraints()->mutable_linear();
  linear->add_vars(variable);
  linear->add_coeffs(1);
  linear->add_domain(value);
  linear->add_domain(value);
}

// Every interval built here receives one word at address 0 on tile 0 over offsets 0 to 5, so any
// two of them share a resource and a memory word.
ExactRoleInterval receive_on_tile_0(std::uint64_t transfer) {
  return ExactRoleInterval{.transfer = transfer,
                           .tile = 0,
                           .role = BottleneckRole::Receive,
                           .start = 0,
                           .end = 5,
                           .memory_end = 5,
                           .start_offset = 0,
                           .end_offset = 5,
                           .memory_end_offset = 5,
                           .address = 0,
                           .words = 1};
}

} // namespace

TAVIX_CASE(encoder_transition_cost_is_conditional_on_the_learned_order) {
  CpModelProto model;
  // Starts range from 0 to 100. The first start is pinned to 0 and the order literal to 1, so the
  // learned order, 0 before 1, holds in every solution.
  const std::int32_t first_start = add_variable(model, 0, 100);
  const std::int32_t second_start = add_variable(model, 0, 100);
  const std::int32_t first_before_second = add_variable(model, 0, 1);
  add_equality(model, first_start, 0);
  add_equality(model, first_before_second, 1);

  // One resource, the receive side of tile 0, holding transfers 0 and 1.
  const RoleIntervalsByResource roles_by_resource = {
      {{0, BottleneckRole::Receive}, {receive_on_tile_0(0), receive_on_tile_0(1)}}};
  const CpPairOrders pair_orders = {{{0, 1}, first_before_second}};
  const std::vector<std::int32_t> starts = {first_start, second_start};
  // Both transfers have a selected position, so neither is left out when the costs are applied.
  const std::vector<std::optional<std::uint64_t>> selected_position = {0, 1};
  const std::vector<EncoderTransitionCost> transition_costs = {EncoderTransitionCost{
      .tile = 0, .role = BottleneckRole::Receive, .before = 0, .after = 1, .delay = 10}};

  TAVIX_INVARIANT_EQ(apply_encoder_transition_costs(model, starts, selected_position,
                                                    roles_by_resource, pair_orders,
                                                    transition_costs),
                     std::uint64_t{1}, "the one cost applies");
  // Minimising the second start pushes it as early as the constraints allow; without the applied
  // cost, nothing would stop it at 0.
  model.mutable_objective()->add_vars(second_start);
  model.mutable_objective()->add_coeffs(1);
  const auto response = tavix_platform::solve(model);
  TAVIX_INVARIANT(response.status() == tavix_platform::solver::OPTIMAL, "status {}",
                  tavix_platform::solver::CpSolverStatus_Name(response.status()));
  // The first transfer's end offset of 5, then the delay of 10: enforced because the order holds.
  TAVIX_INVARIANT_EQ(response.solution(second_start), std::int64_t{15},
                     "the second start waits for the first end plus the delay");
}

TAVIX_CASE(encoder_feedback_requires_diversity_and_a_different_terminal_transfer) {
  CpModelProto model;
  // Three free order literals with no transitivity constraint among them, so the checks below read
  // each literal on its own rather than as a full order.
  const std::int32_t zero_before_one = add_variable(model, 0, 1);
  const std::int32_t zero_before_two = add_variable(model, 0, 1);
  const std::int32_t one_before_two = add_variable(model, 0, 1);
  const CpPairOrders pair_orders = {
      {{0, 1}, zero_before_one}, {{0, 2}, zero_before_two}, {{1, 2}, one_before_two}};
  // The recorded order is 0, 1, 2 with transfer 2 last. The checks below read the cut as requiring
  // at least two of the three pair orders to flip, and transfer 2 not to stay after both
  // alternatives 0 and 1.
  const std::vector<EncoderFeedbackCut> feedback = {
      EncoderFeedbackCut{.tile = 0,
                         .role = BottleneckRole::Receive,
                         .pair_assignments = {{{0, 1}, true}, {{0, 2}, true}, {{1, 2}, true}},
                         .minimum_changes = 2,
                         .final_transfer = 2,
                         .final_alternatives = {0, 1},
                         .address_cutover = true}};

  TAVIX_INVARIANT_EQ(apply_encoder_feedback_cuts(model, pair_orders, feedback), std::uint64_t{1},
                     "the one cut applies");
  // With no objective the solve is a feasibility search, and it reports OPTIMAL once any
  // assignment satisfies the cut.
  const auto response = tavix_platform::solve(model);
  TAVIX_INVARIANT(response.status() == tavix_platform::solver::OPTIMAL, "status {}",
                  tavix_platform::solver::CpSolverStatus_Name(response.status()));
  const bool zero_one = response.solution(zero_before_one) == 1;
  const bool zero_two = response.solution(zero_before_two) == 1;
  const bool one_two = response.solution(one_before_two) == 1;
  // Each literal that is no longer 1 counts as one changed pair order, out of three at most.
  const int changed = int{!zero_one} + int{!zero_two} + int{!one_two};
  TAVIX_INVARIANT(changed >= 2, "only {} of the three recorded orders changed ({}, {}, {})",
                  changed, zero_one, zero_two, one_two);
  // Transfer 2 still follows both 0 and 1 only when both of its literals stay true, so at least
  // one of them must be false.
  TAVIX_INVARIANT(!zero_two || !one_two,
                  "transfer 2 still comes after both alternatives ({}, {}, {})", zero_one, zero_two,
                  one_two);
}

} // namespace tavix_codegen::exchange::tests
