// A second, independent build of the critical-window model and of the learned cuts and delays,
// compared with the search's own on random phases: the model variable by variable and
// constraint by constraint, the proposals on solves that end far from the time limit, and the
// learned lists on random exact schedules.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../support.hpp"
#include "exchange/search/critical_window_constraints.hpp"
#include "order_search_support.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/memory_element.hpp"
#include "tavix_codegen/exchange/search/critical_window.hpp"
#include "tavix_codegen/exchange/search/critical_window_model.hpp"
#include "tavix_codegen/exchange/search/topological_order.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/solver/cp_solve.hpp"

namespace tavix_codegen::exchange {
namespace {

namespace solver = tavix_platform::solver;
using testing::SearchPhase;

// Rank given to a transfer missing from the incumbent order. As the largest value, it sorts such a
// transfer after every placed one in each (rank, index) sort key below.
constexpr std::uint64_t NO_RANK = std::numeric_limits<std::uint64_t>::max();
// Open lower end of every linear constraint domain, so at_most yields sum <= bound with no lower
// limit.
constexpr std::int64_t LOWEST = std::numeric_limits<std::int64_t>::min();
// Priority for a transfer that has neither a solved window start nor an incumbent timing, placing
// it after every transfer that has one.
constexpr std::int64_t HIGHEST = std::numeric_limits<std::int64_t>::max();
// Time limit of the reference solve. The proposal test compares only runs finished within the
// smaller of this and the search's own limit.
constexpr double REFERENCE_SOLVE_SECONDS = 2.0;

// ---- The reference model ----

struct Expression {
  // Sum of (variable index, coefficient) terms plus the constant. Terms are not merged here;
  // canonical_constraint merges repeated variables when models are compared.
  std::vector<std::pair<std::int32_t, std::int64_t>> terms;
  std::int64_t constant = 0;
};

// The expression 1 * variable + constant, used for a start variable shifted by a role offset or
// duration.
Expression variable_plus(std::int32_t variable, std::int64_t constant) {
  return Expression{{{variable, 1}}, constant};
}

// An expression with no variables, used for fixed incumbent cycles and for bounds such as the
// horizon.
Expression constant_of(std::int64_t constant) {
  return Expression{{}, constant};
}

// The reference CP model and the bookkeeping that links transfers to it. selected lists the
// window's transfers in incumbent-rank order. position maps a transfer index to its slot there, or
// nullopt when the transfer stays fixed. starts holds one start variable per slot. pair_orders
// holds one boolean per unordered transfer pair, true when the lower index goes first. rank holds
// incumbent order positions.
struct ReferenceModel {
  solver::CpModelProto model;
  std::vector<std::uint64_t> selected;
  std::vector<std::optional<std::uint64_t>> position;
  std::vector<std::int32_t> starts;
  std::int32_t makespan = 0;
  std::map<TransferPair, std::int32_t> pair_orders;
  std::vector<std::uint64_t> rank;
  std::uint64_t applied_cuts = 0;
  std::uint64_t applied_costs = 0;

  // Appends an integer variable with domain [lower, upper] and returns its index. Indices follow
  // call order, and same_model compares variables and constraints by position, so the order of
  // calls must match the search's builder.
  std::int32_t add_variable(std::int64_t lower, std::int64_t upper, std::string name) {
    auto* variable = model.add_variables();
    variable->set_name(std::move(name));
    variable->add_domain(lower);
    variable->add_domain(upper);
    return model.variables_size() - 1;
  }

  // Appends one (variable, value) pair to the model's solution hint. Hints are also compared line
  // by line by model_lines.
  void hint(std::int32_t variable, std::int64_t value) {
    model.mutable_solution_hint()->add_vars(variable);
    model.mutable_solution_hint()->add_values(value);
  }

  // left <= right.
  void at_most(const Expression& left, const Expression& right,
               std::optional<std::int32_t> enforcement = std::nullopt) {
    // Moves the right side's terms left with negated coefficients and the constants right.
    // Example: start + 5 <= horizon 100 becomes 1*start <= 95. An enforcement literal makes the
    // constraint bind only when that literal is true; a negated literal is passed as ~literal, the
    // CP model's -literal - 1 encoding.
    auto* constraint = model.add_constraints();
    if (enforcement)
      constraint->set_enforcement_literal(*enforcement);
    auto* linear = constraint->mutable_linear();
    for (const auto& [variable, coefficient] : left.terms) {
      linear->add_vars(variable);
      linear->add_coeffs(coefficient);
    }
    for (const auto& [variable, coefficient] : right.terms) {
      linear->add_vars(variable);
      linear->add_coeffs(-coefficient);
    }
    linear->add_domain(LOWEST);
    linear->add_domain(right.constant - left.constant);
  }

  // Written as at_most with the sides swapped. The enforcement literal carries over unchanged.
  void at_least(const Expression& left, const Expression& right,
                std::optional<std::int32_t> enforcement = std::nullopt) {
    at_most(right, left, enforcement);
  }

  // For a window transfer, returns its start variable plus the role's offset, so moving the start
  // moves all its roles together. A transfer outside the window stays pinned at its incumbent
  // cycle.
  Expression role_expression(const ExactRoleInterval& role, std::int64_t offset,
                             std::int64_t fixed) const {
    if (const auto& slot = position[role.transfer])
      return variable_plus(starts[*slot], offset);
    return constant_of(fixed);
  }

  // Adds a disjunction: one of the two roles ends before the other starts. Each transfer pair gets
  // a single literal, made on first use and reused on every resource the pair shares. The literal
  // is hinted from incumbent ranks. memory_window measures to memory_end instead of end, for
  // send/receive overlaps on a shared memory element.
  void non_overlap(const ExactRoleInterval& left, const ExactRoleInterval& right,
                   bool memory_window) {
    const TransferPair pair = std::minmax(left.transfer, right.transfer);
    auto found = pair_orders.find(pair);
    if (found == pair_orders.end()) {
      const std::int32_t literal =
          add_variable(0, 1, fmt::format("transfer_{}_before_{}", pair.first, pair.second));
      hint(literal, rank[pair.first] < rank[pair.second] ? 1 : 0);
      found = pair_orders.emplace(pair, literal).first;
    }
    const std::int32_t literal = found->second;
    // The literal means the lower index goes first. When left is the higher index, its going first
    // is the negation.
    const std::int32_t left_first = left.transfer == pair.first ? literal : ~literal;
    const auto end = [&](const ExactRoleInterval& role) {
      return memory_window ? role_expression(role, role.memory_end_offset, role.memory_end)
                           : role_expression(role, role.end_offset, role.end);
    };
    const auto start = [&](const ExactRoleInterval& role) {
      return role_expression(role, role.start_offset, role.start);
    };
    at_most(end(left), start(right), left_first);
    at_most(end(right), start(left), ~left_first);
  }

  // Each cut must name only pairs that have a literal, else it is dropped. The sum of differences
  // counts pairs whose solved order departs from the recorded one: 1 - literal where lower-first
  // was recorded, literal otherwise. Example: two pairs recorded lower-first give (1 - a) + (1 -
  // b) >= 1, forbidding a = b = 1.
  void cuts(std::span<const EncoderFeedbackCut> feedback) {
    for (const EncoderFeedbackCut& cut : feedback) {
      Expression differences;
      bool complete = true;
      for (const auto& [pair, lower_first] : cut.pair_assignments) {
        const auto found = pair_orders.find(pair);
        if (found == pair_orders.end()) {
          complete = false;
          break;
        }
        if (lower_first) {
          differences.terms.push_back({found->second, -1});
          differences.constant += 1;
        } else {
          differences.terms.push_back({found->second, 1});
        }
      }
      // A cut needing more changes than it has pairs cannot be met, so it is skipped before any
      // constraint is added.
      if (!complete || cut.pair_assignments.size() < cut.minimum_changes)
        continue;
      // This change constraint stays in the model even when the final-transfer part below is
      // skipped. applied_cuts counts only cuts that also get that second constraint.
      at_least(differences, constant_of(static_cast<std::int64_t>(cut.minimum_changes)));
      if (cut.final_alternatives.empty())
        continue;
      // Counts alternatives that end up after final_transfer. With final < alternative a true
      // literal means the final goes first, so the term is the literal; otherwise the term is 1 -
      // literal. Requiring at least one keeps final_transfer from being last among them.
      Expression later;
      for (const std::uint64_t alternative : cut.final_alternatives) {
        const auto found = pair_orders.find(std::minmax(cut.final_transfer, alternative));
        if (found == pair_orders.end() || alternative == cut.final_transfer) {
          complete = false;
          break;
        }
        if (cut.final_transfer < alternative) {
          later.terms.push_back({found->second, 1});
        } else {
          later.terms.push_back({found->second, -1});
          later.constant += 1;
        }
      }
      if (!complete)
        continue;
      at_least(later, constant_of(1));
      ++applied_cuts;
    }
  }

  // Each transition cost needs both transfers on the named tile and role, a pair literal, and two
  // distinct transfers; otherwise it is skipped. When before runs first, after's role may start
  // only delay cycles after before's role ends. Example: delay 50 with before's role ending at
  // start + 30 needs after's role to start at least 80 cycles after before's start.
  void costs(const std::map<std::pair<std::uint16_t, BottleneckRole>,
                            std::vector<ExactRoleInterval>>& roles_by_resource,
             std::span<const EncoderTransitionCost> transition_costs) {
    for (const EncoderTransitionCost& cost : transition_costs) {
      const auto list = roles_by_resource.find({cost.tile, cost.role});
      if (list == roles_by_resource.end())
        continue;
      const auto before =
          std::ranges::find(list->second, cost.before, &ExactRoleInterval::transfer);
      const auto after = std::ranges::find(list->second, cost.after, &ExactRoleInterval::transfer);
      const auto literal = pair_orders.find(std::minmax(cost.before, cost.after));
      if (before == list->second.end() || after == list->second.end() ||
          literal == pair_orders.end() || cost.before == cost.after)
        continue;
      const std::int32_t before_first =
          cost.before < cost.after ? literal->second : ~literal->second;
      Expression end = role_expression(*before, before->end_offset, before->end);
      end.constant += cost.delay;
      at_most(end, role_expression(*after, after->start_offset, after->start), before_first);
      ++applied_costs;
    }
  }
};

// A built model together with the incumbent's role intervals grouped by (tile, role). Each list is
// sorted by start, rank and index. The tests draw cost pairs from the first and last entries of
// these lists.
struct ReferenceWindow {
  ReferenceModel built;
  std::map<std::pair<std::uint16_t, BottleneckRole>, std::vector<ExactRoleInterval>> by_resource;
};

using Priority = std::tuple<std::uint8_t, std::uint32_t, std::uint64_t>;

// Builds the model only for phases of two or more transfers, each with exactly one destination.
// Any missing timing or resource list returns nullopt. Steps: gather role intervals, seed
// priorities from the tails of critical tiles, widen to neighbours, keep 128, then add variables,
// bounds, hazards, disjunctions, cuts, costs and the objective, in that order.
std::optional<ReferenceWindow> reference_window(std::span<const PendingTransfer> pending,
                                                std::uint16_t tile_count,
                                                const MaterializedSchedule& incumbent,
                                                std::span<const EncoderFeedbackCut> feedback,
                                                std::span<const EncoderTransitionCost> costs) {
  const std::uint64_t n = pending.size();
  if (n < 2 || std::ranges::any_of(pending, [](const PendingTransfer& transfer) {
        return transfer.destinations.size() != 1;
      }))
    return std::nullopt;
  ReferenceWindow window;
  ReferenceModel& built = window.built;
  built.rank.assign(n, NO_RANK);
  for (std::uint64_t slot = 0; slot < incumbent.order.size(); ++slot)
    built.rank[incumbent.order[slot]] = slot;
  const auto& rank = built.rank;

  auto& by_resource = window.by_resource;
  std::vector<std::vector<ExactRoleInterval>> by_transfer(n);
  // Offsets are taken from the transfer's incumbent start. Example: start 40 and a receive
  // spanning 55..70 give offsets 15 and 30, so a solved start of 100 places that receive at
  // 115..130.
  for (std::uint64_t tile = 0; tile < incumbent.activities.size(); ++tile) {
    for (const ExchangeActivity& activity : incumbent.activities[tile]) {
      const auto& timing = incumbent.timings.at(activity.transfer);
      if (!timing)
        return std::nullopt;
      const std::int64_t base = timing->start;
      const ExactRoleInterval interval{
          .transfer = activity.transfer,
          .tile = static_cast<std::uint16_t>(tile),
          .role = activity.kind == ExchangeActivityKind::Receive ? BottleneckRole::Receive
                                                                 : BottleneckRole::Send,
          .start = activity.start_cycle,
          .end = activity.end_cycle,
          .memory_end = activity.memory_end_cycle,
          .start_offset = std::int64_t{activity.start_cycle} - base,
          .end_offset = std::int64_t{activity.end_cycle} - base,
          .memory_end_offset = std::int64_t{activity.memory_end_cycle} - base,
          .address = activity.address,
          .words = activity.words};
      by_resource[{interval.tile, interval.role}].push_back(interval);
      by_transfer[activity.transfer].push_back(interval);
    }
  }
  // Ties in start cycle fall back to incumbent rank, then index, so neighbour positions and pair
  // scans match the search's own ordering.
  for (auto& [key, list] : by_resource) {
    std::ranges::sort(list, {}, [&](const ExactRoleInterval& role) {
      return std::tuple{role.start, rank[role.transfer], role.transfer};
    });
  }

  const std::int64_t horizon = incumbent.horizon;
  std::vector<std::uint16_t> critical;
  // Critical tiles are those whose last event cycle equals the horizon. Only the eight
  // lowest-numbered are kept, and a tile with no events counts as ending at 0.
  for (std::uint16_t tile = 0; tile < tile_count && critical.size() < 8; ++tile) {
    if (incumbent.builder.tile_event_cycles(tile).value_or(0) == incumbent.horizon)
      critical.push_back(tile);
  }
  const std::set<std::uint16_t> critical_set(critical.begin(), critical.end());

  // Smaller tuples win: (class, distance or gap, incumbent rank). Class 0 marks the tail of a
  // critical tile and class 1 a neighbour of such a transfer.
  std::map<std::uint64_t, Priority> priorities;
  for (const std::uint16_t tile : critical) {
    const TileAvailability availability = incumbent.tile_availability[tile];
    // The bottleneck role is receive when the tile's send side frees up earlier, and send
    // otherwise, including on ties.
    const BottleneckRole role =
        availability.send < availability.receive ? BottleneckRole::Receive : BottleneckRole::Send;
    const auto list = by_resource.find({tile, role});
    if (list == by_resource.end())
      return std::nullopt;
    const std::uint64_t size = list->second.size();
    // Takes the last sixteen intervals of that resource, each keyed by how far its end lies before
    // the horizon, clamped at 0. A transfer found on two critical tiles keeps the key from the
    // later tile, because the assignment overwrites.
    for (std::uint64_t back = 0; back < std::min<std::uint64_t>(16, size); ++back) {
      const ExactRoleInterval& interval = list->second[size - 1 - back];
      const std::int64_t distance = std::max<std::int64_t>(horizon - interval.end, 0);
      priorities[interval.transfer] =
          Priority{0, static_cast<std::uint32_t>(distance), rank[interval.transfer]};
    }
  }
  if (priorities.size() < 2)
    return std::nullopt;

  // The seed keys are copied before widening, so transfers added as neighbours do not seed further
  // neighbours.
  std::vector<std::uint64_t> seeds;
  for (const auto& [transfer, priority] : priorities)
    seeds.push_back(transfer);
  for (const std::uint64_t seed : seeds) {
    for (const ExactRoleInterval& seed_role : by_transfer[seed]) {
      const auto& list = by_resource.at({seed_role.tile, seed_role.role});
      const auto found = std::ranges::find(list, seed, &ExactRoleInterval::transfer);
      if (found == list.end())
        return std::nullopt;
      const auto p = static_cast<std::uint64_t>(found - list.begin());
      // Visits up to four positions on each side of the seed on the same resource. Example: a seed
      // at position 2 of a 10-entry list visits positions 0 to 6. A seed meets itself at gap 0 in
      // class 1, but min keeps its class-0 key.
      for (std::uint64_t at = p < 4 ? 0 : p - 4; at < std::min<std::uint64_t>(p + 5, list.size());
           ++at) {
        const ExactRoleInterval& interval = list[at];
        const std::int64_t gap = interval.start > seed_role.start
                                     ? interval.start - seed_role.start
                                     : seed_role.start - interval.start;
        // The start-cycle gap is clamped to the largest 32-bit value so the cast cannot wrap.
        const Priority candidate{
            1, static_cast<std::uint32_t>(std::min<std::int64_t>(gap, 4294967295)),
            rank[interval.transfer]};
        const auto [entry, inserted] = priorities.emplace(interval.transfer, candidate);
        if (!inserted)
          entry->second = std::min(entry->second, candidate);
      }
    }
  }

  // Ranks every candidate by priority, then incumbent rank, then index, and keeps the best 128.
  std::vector<std::pair<std::uint64_t, Priority>> entries(priorities.begin(), priorities.end());
  std::ranges::sort(entries, {}, [&](const auto& entry) {
    return std::tuple{entry.second, rank[entry.first], entry.first};
  });
  if (entries.size() > 128)
    entries.resize(128);
  for (const auto& [transfer, priority] : entries)
    built.selected.push_back(transfer);
  // Re-sorted into incumbent order, so slot numbers, and with them the start variables' indices,
  // follow the incumbent sequence.
  std::ranges::sort(built.selected, {}, [&](std::uint64_t transfer) {
    return std::pair{rank[transfer], transfer};
  });
  if (built.selected.size() < 2)
    return std::nullopt;
  built.position.assign(n, std::nullopt);
  for (std::uint64_t slot = 0; slot < built.selected.size(); ++slot)
    built.position[built.selected[slot]] = slot;

  for (const std::uint64_t transfer : built.selected) {
    const auto& timing = incumbent.timings[transfer];
    if (!timing)
      return std::nullopt;
    const std::int64_t start = timing->start;
    // A start may move at most 2048 cycles from its incumbent value, clipped to [0, horizon].
    // Example: start 100 with horizon 3000 gives domain [0, 2148]. The incumbent start is the
    // hint.
    built.starts.push_back(built.add_variable(std::max<std::int64_t>(start - 2048, 0),
                                              std::min(start + 2048, horizon),
                                              fmt::format("transfer_{}_start", transfer)));
    built.hint(built.starts.back(), start);
  }
  built.makespan = built.add_variable(0, horizon, "window_makespan");

  // Fixed work on critical tiles keeps its incumbent end, so the makespan can never fall below the
  // latest such end.
  std::int64_t fixed = 0;
  for (const auto& [key, list] : by_resource) {
    if (!critical_set.contains(key.first))
      continue;
    for (const ExactRoleInterval& interval : list) {
      if (!built.position[interval.transfer])
        fixed = std::max(fixed, interval.end);
    }
  }
  built.at_least(variable_plus(built.makespan, 0), constant_of(fixed));

  // Incumbent duration, end minus start and never negative. The selected transfers' timings were
  // checked above, so the dereference below has a value.
  const auto duration = [&](std::uint64_t transfer) -> std::optional<std::int64_t> {
    const auto& timing = incumbent.timings[transfer];
    if (!timing)
      return std::nullopt;
    return std::max<std::int64_t>(std::int64_t{timing->end} - timing->start, 0);
  };
  // Each window transfer must finish, and each of its roles end, by the horizon. Roles on critical
  // tiles also bound the makespan from below.
  for (std::uint64_t slot = 0; slot < built.selected.size(); ++slot) {
    const std::uint64_t transfer = built.selected[slot];
    const std::int32_t start = built.starts[slot];
    built.at_most(variable_plus(start, *duration(transfer)), constant_of(horizon));
    for (const ExactRoleInterval& role : by_transfer[transfer]) {
      built.at_most(variable_plus(start, role.end_offset), constant_of(horizon));
      if (critical_set.contains(role.tile))
        built.at_least(variable_plus(built.makespan, 0), variable_plus(start, role.end_offset));
    }
  }

  const HazardEdges hazards = memory_dependencies(pending, tile_count);
  // When both ends of a hazard are in the window, the later start waits for the earlier one's
  // start plus duration. When only one is, it is bounded by the other's fixed incumbent start or
  // end. When neither is, nothing is added.
  for (const auto& [before, after] : hazards) {
    const auto before_duration = duration(before);
    if (!before_duration)
      return std::nullopt;
    const auto& before_slot = built.position[before];
    const auto& after_slot = built.position[after];
    if (before_slot && after_slot) {
      built.at_least(variable_plus(built.starts[*after_slot], 0),
                     variable_plus(built.starts[*before_slot], *before_duration));
    } else if (before_slot) {
      built.at_most(variable_plus(built.starts[*before_slot], *before_duration),
                    constant_of(incumbent.timings[after].value().start));
    } else if (after_slot) {
      built.at_least(variable_plus(built.starts[*after_slot], 0),
                     constant_of(incumbent.timings[before].value().end));
    }
  }

  const auto unselected = [&](const ExactRoleInterval& role) {
    return !built.position[role.transfer].has_value();
  };
  // Every pair of intervals on one tile and role is kept apart unless both are fixed. The scan is
  // quadratic in list length, and pairs sharing several resources reuse one literal.
  for (const auto& [key, list] : by_resource) {
    for (std::uint64_t left = 0; left < list.size(); ++left) {
      for (std::uint64_t right = left + 1; right < list.size(); ++right) {
        if (unselected(list[left]) && unselected(list[right]))
          continue;
        built.non_overlap(list[left], list[right], false);
      }
    }
  }
  // A send and a receive on the same tile from different transfers are ordered only when their
  // spans share a memory element. These intervals use the memory end, and the pair literal may be
  // one already made in the loop above.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    const auto sends = by_resource.find({tile, BottleneckRole::Send});
    const auto receives = by_resource.find({tile, BottleneckRole::Receive});
    if (sends == by_resource.end() || receives == by_resource.end())
      continue;
    for (const ExactRoleInterval& send : sends->second) {
      for (const ExactRoleInterval& receive : receives->second) {
        if (send.transfer == receive.transfer || (unselected(send) && unselected(receive)) ||
            !spans_share_effective_memory_element(send.address, send.words, receive.address,
                                                  receive.words))
          continue;
        built.non_overlap(send, receive, true);
      }
    }
  }

  // Cuts and costs come last, once pair_orders holds every literal the window makes. Feedback
  // naming a pair outside the window is then dropped.
  built.cuts(feedback);
  built.costs(by_resource, costs);
  // The objective minimises the window makespan, with coefficient 1.
  built.model.mutable_objective()->add_vars(built.makespan);
  built.model.mutable_objective()->add_coeffs(1);
  return window;
}

// The proposal the reference model gives, solved as the search solves it.
std::optional<CriticalWindowCandidate>
reference_candidate(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                    const MaterializedSchedule& incumbent,
                    std::span<const EncoderFeedbackCut> feedback,
                    std::span<const EncoderTransitionCost> costs) {
  // Returns nullopt when no model is built, when the solve finds no solution, when ordering fails,
  // or when the result equals the incumbent order.
  const auto window = reference_window(pending, tile_count, incumbent, feedback, costs);
  if (!window)
    return std::nullopt;
  const ReferenceModel& built = window->built;
  // One worker and a fixed seed make the solve repeatable, so equal models can be expected to give
  // equal proposals.
  solver::SatParameters parameters;
  parameters.set_max_time_in_seconds(REFERENCE_SOLVE_SECONDS);
  parameters.set_random_seed(1);
  parameters.set_num_search_workers(1);
  const solver::CpSolverResponse response = tavix_platform::solve(built.model, parameters);
  if (response.status() != solver::FEASIBLE && response.status() != solver::OPTIMAL)
    return std::nullopt;
  const std::uint64_t n = pending.size();
  // Order edges are the hazards, a chain through the fixed transfers in incumbent order that keeps
  // their relative order, and one edge per solved pair literal pointing from the transfer that
  // goes first.
  HazardEdges edges = memory_dependencies(pending, tile_count);
  std::optional<std::uint64_t> previous;
  for (const std::uint64_t transfer : incumbent.order) {
    if (built.position[transfer])
      continue;
    if (previous)
      edges.insert({*previous, transfer});
    previous = transfer;
  }
  CriticalWindowCandidate candidate;
  for (const auto& [pair, literal] : built.pair_orders) {
    const bool lower_first = response.solution(literal) != 0;
    candidate.pair_assignments[pair] = lower_first;
    edges.insert(lower_first ? pair : TransferPair{pair.second, pair.first});
  }
  // Window transfers are prioritised by solved start and fixed ones by incumbent start. Remaining
  // ties fall to incumbent rank.
  std::vector<std::int64_t> priorities(n, HIGHEST);
  for (std::uint64_t transfer = 0; transfer < n; ++transfer) {
    if (const auto& slot = built.position[transfer])
      priorities[transfer] = response.solution(built.starts[*slot]);
    else if (const auto& timing = incumbent.timings[transfer])
      priorities[transfer] = timing->start;
  }
  auto order = priority_topological_order(n, edges, priorities, built.rank);
  if (!order || *order == incumbent.order)
    return std::nullopt;
  candidate.order = std::move(*order);
  candidate.selected = built.selected;
  candidate.transfer_count = built.selected.size();
  // The predicted horizon is the solved window makespan, not a re-timed schedule.
  candidate.predicted_horizon = response.solution(built.makespan);
  candidate.applied_feedback_cuts = built.applied_cuts;
  candidate.applied_transition_costs = built.applied_costs;
  return candidate;
}

// ---- The reference learning ----

struct ExactEndpoint {
  // One critical tile of an exact schedule and its bottleneck role. activities holds only that
  // role's activities, sorted by start, exact rank and index.
  std::uint16_t tile = 0;
  BottleneckRole role = BottleneckRole::Send;
  std::vector<ExchangeActivity> activities;
};

// Unlike the window, this takes every tile whose last event equals the horizon, with no cap of
// eight. Each endpoint's role is chosen by the same send-versus-receive availability rule.
std::vector<ExactEndpoint> exact_endpoints(const MaterializedSchedule& exact) {
  std::vector<std::uint64_t> rank(exact.timings.size(), NO_RANK);
  for (std::uint64_t slot = 0; slot < exact.order.size(); ++slot)
    rank[exact.order[slot]] = slot;
  std::vector<ExactEndpoint> endpoints;
  for (std::uint16_t tile = 0; tile < exact.builder.tile_count(); ++tile) {
    if (exact.builder.tile_event_cycles(tile).value_or(0) != exact.horizon)
      continue;
    const TileAvailability availability = exact.tile_availability[tile];
    ExactEndpoint endpoint{.tile = tile,
                           .role = availability.send < availability.receive
                                       ? BottleneckRole::Receive
                                       : BottleneckRole::Send,
                           .activities = {}};
    const ExchangeActivityKind kind = endpoint.role == BottleneckRole::Receive
                                          ? ExchangeActivityKind::Receive
                                          : ExchangeActivityKind::Send;
    for (const ExchangeActivity& activity : exact.activities[tile]) {
      if (activity.kind == kind)
        endpoint.activities.push_back(activity);
    }
    std::ranges::sort(endpoint.activities, {}, [&](const ExchangeActivity& activity) {
      return std::tuple{activity.start_cycle, rank[activity.transfer], activity.transfer};
    });
    endpoints.push_back(std::move(endpoint));
  }
  return endpoints;
}

std::vector<EncoderFeedbackCut> reference_cuts(const CriticalWindowCandidate& candidate,
                                               const MaterializedSchedule& exact) {
  // Ranks here come from the exact schedule's order, not the incumbent's.
  const std::set<std::uint64_t> selected(candidate.selected.begin(), candidate.selected.end());
  std::vector<std::uint64_t> rank(exact.timings.size(), NO_RANK);
  for (std::uint64_t slot = 0; slot < exact.order.size(); ++slot)
    rank[exact.order[slot]] = slot;
  // Sorts by exact rank, then index, so equal transfers sit next to each other and unique removes
  // repeats.
  const auto ranked = [&](std::vector<std::uint64_t> transfers) {
    std::ranges::sort(transfers, {}, [&](std::uint64_t transfer) {
      return std::pair{rank[transfer], transfer};
    });
    transfers.erase(std::unique(transfers.begin(), transfers.end()), transfers.end());
    return transfers;
  };
  std::vector<EncoderFeedbackCut> cuts;
  for (const ExactEndpoint& endpoint : exact_endpoints(exact)) {
    const auto& activities = endpoint.activities;
    const auto chosen = [&](std::uint64_t at) {
      return selected.contains(activities[at].transfer);
    };
    // On receive endpoints, looks for two adjacent selected receives where the first's byte range
    // does not end at the next one's address, or runs past 32 bits. Example: 0x40000 with 8 words
    // ends at 0x40020, so a following receive at 0x40020 is contiguous. The last break found wins.
    std::optional<std::uint64_t> cutover;
    if (endpoint.role == BottleneckRole::Receive) {
      for (std::uint64_t w = 0; w + 1 < activities.size(); ++w) {
        if (!chosen(w) || !chosen(w + 1))
          continue;
        const std::uint64_t past =
            std::uint64_t{activities[w].address} +
            std::min<std::uint64_t>(std::uint64_t{4} * activities[w].words, 0xFFFFFFFF);
        if (past > 0xFFFFFFFF || past != activities[w + 1].address)
          cutover = w;
      }
    }
    std::vector<std::uint64_t> last_selected;
    // Walks back from the end, collecting up to twelve selected transfers, latest first; ranked
    // reorders them later.
    for (std::uint64_t at = activities.size(); at-- > 0 && last_selected.size() < 12;) {
      if (chosen(at))
        last_selected.push_back(activities[at].transfer);
    }
    std::vector<std::uint64_t> window;
    // With a break, the window is the selected transfers in twelve slots starting six before the
    // slot after the break. Example: a break at 9 gives slots 4 to 15. Near the start the span is
    // clipped, not shifted.
    if (cutover) {
      const std::uint64_t centre = *cutover + 1;
      const std::uint64_t begin = centre < 6 ? 0 : centre - 6;
      for (std::uint64_t at = begin; at < std::min<std::uint64_t>(begin + 12, activities.size());
           ++at) {
        if (chosen(at))
          window.push_back(activities[at].transfer);
      }
    } else {
      window = last_selected;
    }
    window = ranked(std::move(window));
    if (window.size() < 3)
      continue;
    EncoderFeedbackCut cut{.tile = endpoint.tile,
                           .role = endpoint.role,
                           .pair_assignments = {},
                           .minimum_changes = 1,
                           .final_transfer = 0,
                           .final_alternatives = {},
                           .address_cutover = cutover.has_value()};
    bool recorded = true;
    // Every pair of window transfers must have a recorded order in the candidate. A single missing
    // pair discards the whole cut.
    for (std::uint64_t left = 0; left < window.size(); ++left) {
      for (std::uint64_t right = left + 1; right < window.size(); ++right) {
        const TransferPair pair = std::minmax(window[left], window[right]);
        const auto found = candidate.pair_assignments.find(pair);
        if (found == candidate.pair_assignments.end())
          recorded = false;
        else
          cut.pair_assignments.push_back({pair, found->second});
      }
    }
    if (!recorded || cut.pair_assignments.size() < 3)
      continue;
    // The final transfer is the latest of the last selected by exact rank, and the earlier ones
    // are its alternatives.
    const std::vector<std::uint64_t> terminal = ranked(last_selected);
    if (terminal.size() < 2)
      continue;
    cut.final_transfer = terminal.back();
    cut.final_alternatives.assign(terminal.begin(), terminal.end() - 1);
    // Equal cuts from different endpoints are kept once.
    if (std::ranges::find(cuts, cut) == cuts.end())
      cuts.push_back(std::move(cut));
  }
  return cuts;
}

std::vector<EncoderTransitionCost> reference_costs(const CriticalWindowCandidate& candidate,
                                                   const MaterializedSchedule& incumbent,
                                                   const MaterializedSchedule& exact) {
  // Pairs where neither transfer was selected are skipped, as are pairs whose recorded order
  // disagrees with the exact adjacency (before < after means lower-first).
  const std::set<std::uint64_t> selected(candidate.selected.begin(), candidate.selected.end());
  std::vector<EncoderTransitionCost> costs;
  for (const ExactEndpoint& endpoint : exact_endpoints(exact)) {
    for (std::uint64_t at = 1; at < endpoint.activities.size(); ++at) {
      const std::uint64_t before = endpoint.activities[at - 1].transfer;
      const std::uint64_t after = endpoint.activities[at].transfer;
      if (!selected.contains(before) && !selected.contains(after))
        continue;
      const auto solved = candidate.pair_assignments.find(std::minmax(before, after));
      if (solved == candidate.pair_assignments.end() || solved->second != (before < after))
        continue;
      // Finds the incumbent's first activity of this transfer on the endpoint's tile whose kind
      // matches the endpoint role.
      const auto first = [&](std::uint64_t transfer) -> const ExchangeActivity* {
        for (const ExchangeActivity& activity : incumbent.activities[endpoint.tile]) {
          if (activity.transfer == transfer && (activity.kind == ExchangeActivityKind::Receive) ==
                                                   (endpoint.role == BottleneckRole::Receive))
            return &activity;
        }
        return nullptr;
      };
      const ExchangeActivity* incumbent_before = first(before);
      const ExchangeActivity* incumbent_after = first(after);
      if (incumbent_before == nullptr || incumbent_after == nullptr || !incumbent.timings[before] ||
          !incumbent.timings[after] || !exact.timings[before] || !exact.timings[after])
        continue;
      // The gap the model already enforces, role end offset minus the next role's start offset.
      // Example: before ends 30 after its start and after starts 5 after its start, so modelled is
      // 25. Exact starts 100 and 160 give separation 60 and delay 35. The added constraint then
      // demands 25 + 35 = 60.
      const std::int64_t modelled =
          (std::int64_t{incumbent_before->end_cycle} - incumbent.timings[before]->start) -
          (std::int64_t{incumbent_after->start_cycle} - incumbent.timings[after]->start);
      const std::int64_t separation =
          std::int64_t{exact.timings[after]->start} - exact.timings[before]->start;
      const std::int64_t delay = separation - modelled;
      if (delay <= 0)
        continue;
      // A repeated (tile, role, before, after) keeps the largest delay.
      const auto held = std::ranges::find_if(costs, [&](const EncoderTransitionCost& cost) {
        return cost.tile == endpoint.tile && cost.role == endpoint.role && cost.before == before &&
               cost.after == after;
      });
      if (held != costs.end())
        held->delay = std::max(held->delay, delay);
      else
        costs.push_back({endpoint.tile, endpoint.role, before, after, delay});
    }
  }
  return costs;
}

// ---- Comparing models ----

// A linear constraint with merged, sorted terms, written as terms <= bound with the terms
// negated when only a lower bound is given, so that equal constraints written either way agree.
std::string canonical_constraint(const solver::ConstraintProto& constraint) {
  // Repeated variables are summed and zero coefficients dropped, so differently written but equal
  // constraints print alike.
  std::map<std::int32_t, std::int64_t> terms;
  const auto& linear = constraint.linear();
  for (int k = 0; k < linear.vars_size(); ++k)
    terms[linear.vars(k)] += linear.coeffs(k);
  std::erase_if(terms, [](const auto& term) { return term.second == 0; });
  // Only two-value domains are compared as intervals. Anything else is printed by its size and
  // only matches the same size.
  if (linear.domain_size() != 2)
    return fmt::format("domain of {} values", linear.domain_size());
  std::int64_t lower = linear.domain(0);
  std::int64_t upper = linear.domain(1);
  constexpr std::int64_t FAR = std::int64_t{1} << 62;
  // A finite lower bound with an open upper bound is flipped to negated terms <= -lower. Example:
  // x in [5, max] prints as -1*x <= -5, matching an at_least built the other way.
  if (lower > -FAR && upper >= FAR) {
    for (auto& term : terms)
      term.second = -term.second;
    upper = -lower;
    lower = LOWEST;
  }
  std::vector<std::string> written;
  for (const auto& [variable, coefficient] : terms)
    written.push_back(fmt::format("{}*v{}", coefficient, variable));
  return fmt::format("{}{} {}<= {}",
                     constraint.has_enforcement_literal()
                         ? fmt::format("if {}: ", constraint.enforcement_literal())
                         : std::string(),
                     fmt::join(written, " + "),
                     lower > -FAR ? fmt::format(">= {} ", lower) : std::string(), upper);
}

// Lists variables with names and domains, then hints, constraints and objective terms, each in
// model order. Two models match only if they were built in the same sequence.
std::vector<std::string> model_lines(const solver::CpModelProto& model) {
  std::vector<std::string> lines;
  for (const auto& variable : model.variables())
    lines.push_back(fmt::format("var {} {}", variable.name(), fmt::join(variable.domain(), " ")));
  for (int k = 0; k < model.solution_hint().vars_size(); ++k)
    lines.push_back(fmt::format("hint v{} = {}", model.solution_hint().vars(k),
                                model.solution_hint().values(k)));
  for (const auto& constraint : model.constraints())
    lines.push_back("constraint " + canonical_constraint(constraint));
  for (int k = 0; k < model.objective().vars_size(); ++k)
    lines.push_back(
        fmt::format("objective {}*v{}", model.objective().coeffs(k), model.objective().vars(k)));
  return lines;
}

::testing::AssertionResult same_model(const solver::CpModelProto& expected,
                                      const solver::CpModelProto& actual) {
  // Reports the first differing element. A missing element shows as "(none)", so a length mismatch
  // is reported at the shorter model's end.
  const std::vector<std::string> want = model_lines(expected);
  const std::vector<std::string> got = model_lines(actual);
  for (std::uint64_t line = 0; line < std::max(want.size(), got.size()); ++line) {
    const std::string expected_line = line < want.size() ? want[line] : "(none)";
    const std::string actual_line = line < got.size() ? got[line] : "(none)";
    if (expected_line != actual_line)
      return ::testing::AssertionFailure()
             << "element " << line << " of " << want.size() << ": expected '" << expected_line
             << "', built '" << actual_line << "' (" << got.size() << " elements)";
  }
  return ::testing::AssertionSuccess();
}

// ---- Random phases ----

// Single-destination transfers between a few tiles, their buffers drawn from a few memory
// elements on each side of the interleaved boundary so that sends and receives share elements.
SearchPhase random_window_phase(tavix_platform::CaseRng& rng, std::uint16_t tile_count,
                                std::uint64_t count, std::uint32_t max_words) {
  // Addresses are a word offset above one of two bases, so send and receive buffers fall into a
  // few shared memory elements. The destination is redrawn until it differs from the source.
  std::vector<PendingTransfer> pending;
  auto address = [&] {
    const std::uint32_t base = rng.range<std::uint32_t>(0, 2) == 0 ? 0x40000 : 0x80000;
    return base + 4 * rng.range<std::uint32_t>(0, 0x3000);
  };
  for (std::uint64_t index = 0; index < count; ++index) {
    const auto source = rng.range<std::uint16_t>(0, tile_count);
    auto destination = rng.range<std::uint16_t>(0, tile_count);
    while (destination == source)
      destination = rng.range<std::uint16_t>(0, tile_count);
    pending.push_back(testing::transfer(source, address(), {{destination, address()}},
                                        rng.range_inclusive<std::uint32_t>(1, max_words),
                                        static_cast<std::uint32_t>(index)));
  }
  return testing::search_phase(tile_count, std::move(pending));
}

// Cuts and costs over the phase's transfers, some naming pairs the model never orders.
std::pair<std::vector<EncoderFeedbackCut>, std::vector<EncoderTransitionCost>>
random_feedback(tavix_platform::CaseRng& rng, std::uint64_t count, std::uint16_t tile_count) {
  // Cuts may ask for more changes than they have pairs, and costs may name before == after or
  // pairs outside any window. This exercises every skip in cuts and costs.
  std::vector<EncoderFeedbackCut> cuts;
  std::vector<EncoderTransitionCost> costs;
  auto transfer = [&] { return rng.range<std::uint64_t>(0, count); };
  const std::uint64_t cut_count = rng.range_inclusive<std::uint64_t>(0, 4);
  for (std::uint64_t k = 0; k < cut_count; ++k) {
    EncoderFeedbackCut cut;
    cut.tile = rng.range<std::uint16_t>(0, tile_count);
    cut.role = rng.range<int>(0, 2) == 0 ? BottleneckRole::Send : BottleneckRole::Receive;
    const std::uint64_t pairs = rng.range_inclusive<std::uint64_t>(0, 5);
    for (std::uint64_t p = 0; p < pairs; ++p) {
      const std::uint64_t left = transfer();
      const std::uint64_t right = transfer();
      if (left != right)
        cut.pair_assignments.push_back({std::minmax(left, right), rng.range<int>(0, 2) == 0});
    }
    cut.minimum_changes = rng.range_inclusive<std::uint64_t>(0, 4);
    cut.final_transfer = transfer();
    const std::uint64_t alternatives = rng.range_inclusive<std::uint64_t>(0, 3);
    for (std::uint64_t a = 0; a < alternatives; ++a) {
      const std::uint64_t alternative = transfer();
      if (alternative != cut.final_transfer)
        cut.final_alternatives.push_back(alternative);
    }
    cut.address_cutover = rng.range<int>(0, 2) == 0;
    cuts.push_back(std::move(cut));
  }
  const std::uint64_t cost_count = rng.range_inclusive<std::uint64_t>(0, 6);
  for (std::uint64_t k = 0; k < cost_count; ++k) {
    costs.push_back(EncoderTransitionCost{
        .tile = rng.range<std::uint16_t>(0, tile_count),
        .role = rng.range<int>(0, 2) == 0 ? BottleneckRole::Send : BottleneckRole::Receive,
        .before = transfer(),
        .after = transfer(),
        .delay = rng.range_inclusive<std::int64_t>(1, 400)});
  }
  return {std::move(cuts), std::move(costs)};
}

// Cuts over the pairs a window model does order, so that some of them enter the model.
void add_ordered_pair_cuts(tavix_platform::CaseRng& rng, const ReferenceModel& built,
                           std::vector<EncoderFeedbackCut>& cuts) {
  // Draws three pairs, possibly repeated, from the model's own literals, and anchors the final
  // transfer on a literal pair. Both parts of such a cut can therefore enter the model.
  if (built.pair_orders.size() < 3)
    return;
  std::vector<TransferPair> pairs;
  for (const auto& [pair, literal] : built.pair_orders)
    pairs.push_back(pair);
  EncoderFeedbackCut cut;
  for (std::uint64_t k = 0; k < 3; ++k) {
    const TransferPair pair = pairs[rng.range<std::uint64_t>(0, pairs.size())];
    cut.pair_assignments.push_back({pair, rng.range<int>(0, 2) == 0});
  }
  cut.minimum_changes = 1;
  const TransferPair anchor = pairs[rng.range<std::uint64_t>(0, pairs.size())];
  cut.final_transfer = anchor.first;
  cut.final_alternatives.push_back(anchor.second);
  cuts.push_back(cut);
}

// For 120 random phases, the plain window first supplies real pairs and resources for extra
// feedback. The reference and the search must then agree on whether a model exists and on every
// element of it.
TEST(CriticalWindowReference, BuildsTheSameModelOnRandomPhases) {
  tavix_platform::CaseRng rng(0x77696E646F77);
  std::uint64_t built_models = 0;
  std::uint64_t applied_cuts = 0;
  std::uint64_t applied_costs = 0;
  for (std::uint64_t iteration = 0; iteration < 120; ++iteration) {
    SCOPED_TRACE(iteration);
    const auto tile_count = rng.range_inclusive<std::uint16_t>(2, 9);
    const auto count = rng.range_inclusive<std::uint64_t>(2, 70);
    const SearchPhase phase = random_window_phase(rng, tile_count, count, 300);
    const MaterializedSchedule greedy = testing::greedy_schedule(phase);
    auto [cuts, costs] = random_feedback(rng, count, tile_count);
    const auto plain = reference_window(phase.pending, tile_count, greedy, {}, {});
    if (plain) {
      add_ordered_pair_cuts(rng, plain->built, cuts);
      for (const auto& [resource, list] : plain->by_resource) {
        // Costs run from each resource's last interval to its first, against the incumbent
        // sequence.
        if (list.size() >= 2 && rng.range<int>(0, 2) == 0)
          costs.push_back(EncoderTransitionCost{.tile = resource.first,
                                                .role = resource.second,
                                                .before = list.back().transfer,
                                                .after = list.front().transfer,
                                                .delay = rng.range_inclusive<std::int64_t>(1, 99)});
      }
    }
    const auto expected = reference_window(phase.pending, tile_count, greedy, cuts, costs);
    const auto actual = critical_window_model(phase.pending, tile_count, greedy, cuts, costs);
    ASSERT_EQ(expected.has_value(), actual.has_value());
    if (!expected)
      continue;
    ++built_models;
    applied_cuts += expected->built.applied_cuts;
    applied_costs += expected->built.applied_costs;
    ASSERT_TRUE(same_model(expected->built.model, *actual));
  }
  // The counters require enough built models, applied cuts and applied costs to show the
  // comparisons did more than agree on empty input.
  EXPECT_GT(built_models, 60u);
  EXPECT_GT(applied_cuts, 10u);
  EXPECT_GT(applied_costs, 10u);
}

// Ten tile pairs, chosen on the card so that their receivers end the phase together, each with
// twenty receives: more critical tiles than seed the window, and more prioritised transfers
// than it holds.
TEST(CriticalWindowReference, BuildsTheSameModelWhenTheWindowIsFull) {
  // Each sender sends twenty 16-word buffers to the next tile, with indices in creation order.
  constexpr std::array<std::uint16_t, 10> SENDERS = {44,  46,  136, 138, 228,
                                                     230, 320, 322, 412, 414};
  constexpr std::uint16_t TILES = 416;
  std::vector<PendingTransfer> pending;
  for (const std::uint16_t sender : SENDERS) {
    for (std::uint32_t buffer = 0; buffer < 20; ++buffer)
      pending.push_back(
          testing::transfer(sender, 0x10000 + 0x100 * buffer,
                            {{static_cast<std::uint16_t>(sender + 1), 0x40000 + 0x100 * buffer}},
                            16, static_cast<std::uint32_t>(pending.size())));
  }
  const SearchPhase phase = testing::search_phase(TILES, std::move(pending));
  const MaterializedSchedule greedy = testing::greedy_schedule(phase);
  // Ten critical tiles exceed the cap of eight. The kept tiles' last sixteen receives alone give
  // 128 class-0 entries, and neighbours add more before truncation.
  ASSERT_EQ(critical_tiles(greedy).size(), 10u);
  const auto expected = reference_window(phase.pending, TILES, greedy, {}, {});
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(expected->built.selected.size(), 128u);
  const auto actual = critical_window_model(phase.pending, TILES, greedy, {}, {});
  ASSERT_TRUE(actual.has_value());
  EXPECT_TRUE(same_model(expected->built.model, *actual));
}

// On small phases, wherever neither solve can have been stopped by its time limit, the reference
// model solved the same way gives the same proposal, with and without learned feedback.
TEST(CriticalWindowReference, ProposesWhatTheReferenceModelSolvesTo) {
  tavix_platform::CaseRng rng(0x70726F706F7365);
  std::uint64_t counted = 0;
  std::uint64_t proposals = 0;
  for (std::uint64_t iteration = 0; iteration < 40; ++iteration) {
    SCOPED_TRACE(iteration);
    const SearchPhase phase = random_window_phase(rng, 4, 8, 200);
    const MaterializedSchedule greedy = testing::greedy_schedule(phase);
    std::vector<EncoderFeedbackCut> cuts;
    std::vector<EncoderTransitionCost> costs;
    // Odd iterations add pair cuts and first-to-last transition costs with delay 50 when a plain
    // window exists.
    if (iteration % 2 == 1) {
      if (const auto plain = reference_window(phase.pending, 4, greedy, {}, {})) {
        add_ordered_pair_cuts(rng, plain->built, cuts);
        for (const auto& [resource, list] : plain->by_resource) {
          if (list.size() >= 2)
            costs.push_back(EncoderTransitionCost{.tile = resource.first,
                                                  .role = resource.second,
                                                  .before = list.front().transfer,
                                                  .after = list.back().transfer,
                                                  .delay = 50});
        }
      }
    }
    // Both solves are watched against the smaller limit. An iteration counts only if neither could
    // have been cut short, since a stopped solve may return a different solution.
    const double smallest_limit = std::min(REFERENCE_SOLVE_SECONDS, CRITICAL_WINDOW_SOLVE_SECONDS);
    const testing::SolveLimitWatch reference_watch(smallest_limit);
    const auto expected = reference_candidate(phase.pending, 4, greedy, cuts, costs);
    const bool reference_limit_free = reference_watch.limit_free();
    const testing::SolveLimitWatch watch(smallest_limit);
    const auto actual = critical_window_order(phase.pending, 4, greedy, cuts, costs);
    if (!reference_limit_free || !watch.limit_free())
      continue;
    ++counted;
    ASSERT_EQ(expected, actual) << tavix_platform::render(expected) << "\n"
                                << tavix_platform::render(actual);
    proposals += expected.has_value() ? 1 : 0;
  }
  RecordProperty("limit_free_iterations", static_cast<int>(counted));
  // At least 25 iterations must be free of the time limit, and more than ten of them must yield a
  // proposal.
  EXPECT_GE(counted, 25u);
  EXPECT_GT(proposals, 10u);
}

// Exact schedules of random hazard-keeping orders, learned from against candidates that select
// most transfers and record most pair orders, mostly as the exact order has them.
TEST(EncoderFeedbackReference, LearnsTheSameCutsAndCostsOnRandomExactSchedules) {
  tavix_platform::CaseRng rng(0x6C6561726E);
  std::uint64_t cutover_count = 0;
  std::uint64_t plain_count = 0;
  std::uint64_t cost_count = 0;
  for (std::uint64_t iteration = 0; iteration < 200; ++iteration) {
    SCOPED_TRACE(iteration);
    const auto tile_count = rng.range_inclusive<std::uint16_t>(2, 6);
    const auto count = rng.range_inclusive<std::uint64_t>(2, 60);
    const bool contiguous = iteration % 3 == 0;
    SearchPhase phase = random_window_phase(rng, tile_count, count, 64);
    // Receives are packed back to back per destination tile from 0x40000, in index order, and all
    // sources share 0x10000. The identity order used for these cases keeps that packing.
    if (contiguous) {
      // Receives packed back to back per tile in index order, which the identity order keeps.
      std::map<std::uint16_t, std::uint32_t> next;
      for (PendingTransfer& transfer : phase.pending) {
        auto& address = next.try_emplace(transfer.destinations.front().tile, 0x40000).first->second;
        transfer.destinations.front().address = address;
        transfer.source_address = 0x10000;
        address += 4 * transfer.words;
      }
      phase = testing::search_phase(tile_count, std::move(phase.pending));
    }
    const MaterializedSchedule greedy = testing::greedy_schedule(phase);
    std::vector<std::uint64_t> order = testing::identity_order(count);
    if (!contiguous) {
      std::vector<std::int64_t> priorities(count);
      for (auto& priority : priorities)
        priority = rng.range<std::int64_t>(0, 1000);
      // Other cases use a random priority order that respects the memory hazards, with all ranks
      // equal.
      order = priority_topological_order(count, memory_dependencies(phase.pending, tile_count),
                                         priorities, std::vector<std::uint64_t>(count, 0))
                  .value();
    }
    const MaterializedSchedule exact = testing::order_schedule(phase, order);
    std::vector<std::uint64_t> position(count);
    for (std::uint64_t slot = 0; slot < count; ++slot)
      position[order[slot]] = slot;
    CriticalWindowCandidate candidate;
    candidate.order = order;
    for (std::uint64_t transfer = 0; transfer < count; ++transfer) {
      // A transfer is left out of the selection when its draw is 0.
      if (rng.range<int>(0, 8) != 0)
        candidate.selected.push_back(transfer);
    }
    // Sparse candidates omit some pair orders, exercising the discard of cuts with unrecorded
    // pairs. Each recorded order is flipped from the exact one when its draw is 0.
    const bool sparse = rng.range<int>(0, 4) == 0;
    for (std::uint64_t lower = 0; lower < count; ++lower) {
      for (std::uint64_t upper = lower + 1; upper < count; ++upper) {
        if (sparse && rng.range<int>(0, 40) == 0)
          continue;
        const bool truth = position[lower] < position[upper];
        candidate.pair_assignments[{lower, upper}] = rng.range<int>(0, 6) == 0 ? !truth : truth;
      }
    }
    // Cuts are learned from the exact schedule. Costs also use the greedy schedule as the
    // incumbent whose modelled gaps they correct.
    candidate.transfer_count = candidate.selected.size();
    const auto cuts = reference_cuts(candidate, exact);
    EXPECT_EQ(exact_encoder_feedback_cuts(candidate, exact), cuts);
    const auto costs = reference_costs(candidate, greedy, exact);
    EXPECT_EQ(exact_encoder_transition_costs(candidate, greedy, exact), costs);
    for (const auto& cut : cuts)
      (cut.address_cutover ? cutover_count : plain_count) += 1;
    cost_count += costs.size();
  }
  // Each learned kind, cutover cuts, plain cuts and costs, must occur more than twenty times
  // across the iterations.
  EXPECT_GT(cutover_count, 20u);
  EXPECT_GT(plain_count, 20u);
  EXPECT_GT(cost_count, 20u);
}

} // namespace
} // namespace tavix_codegen::exchange
