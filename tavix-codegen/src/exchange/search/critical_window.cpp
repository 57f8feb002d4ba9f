// The critical-window search: the tail of every critical tile's critical endpoint and the
// neighbours of those transfers on the endpoints they touch become start variables of a
// constraint model; everything else stays at its incumbent timing as constants. The solved
// starts and pair orders are turned back into a whole order by the priority-ordered sort.
#include "tavix_codegen/exchange/search/critical_window.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "exchange/search/critical_window_constraints.hpp"
#include "exchange/search/order_search_support.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/memory_element.hpp"
#include "tavix_codegen/exchange/search/critical_window_model.hpp"
#include "tavix_codegen/exchange/search/exact_beams.hpp"
#include "tavix_codegen/exchange/search/topological_order.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"
#include "tavix_platform/solver/cp_solve.hpp"

namespace tavix_codegen::exchange {

namespace {

using tavix_platform::solver::CpModelProto;

// Reorders a phase's transfers around its critical tiles, the tiles whose cycle count equals the
// incumbent horizon. It does this with a CP-SAT model. choose_window ranks the incumbent order,
// indexes every activity by endpoint and by transfer, seeds priorities from endpoint tails and
// their neighbours, and keeps at most 128 transfers. build_window gives each kept transfer a
// bounded start variable, adds hazard, endpoint and memory-element non-overlap constraints plus
// encoder cuts and costs, and minimises a makespan. solve_window turns the solved starts and pair
// literals into a whole order. critical_window_order keeps that order only when it differs from
// the incumbent's.
constexpr std::uint64_t CRITICAL_TILE_LIMIT = 8;
// Only the last 16 intervals of each critical endpoint, by start, seed the window.
constexpr std::uint64_t TAIL_SEED_INTERVALS = 16;
// Neighbours are taken from this many positions before a seed's interval to this many after.
constexpr std::uint64_t NEIGHBOURS_BEFORE = 4;
constexpr std::uint64_t NEIGHBOURS_AFTER = 4;
// select_window stops at this many transfers, which bounds the number of start variables.
constexpr std::uint64_t SELECTED_TRANSFER_LIMIT = 128;
// A selected transfer may move this far from its incumbent start.
constexpr std::int64_t START_SLACK_CYCLES = 2048;
// Seed and worker count are passed to the solver by window_parameters.
constexpr std::int32_t SOLVER_SEED = 1;
constexpr std::int32_t SOLVER_WORKERS = 1;

// (class, distance, incumbent rank), smaller first: class 0 for the tails of the critical
// endpoints, 1 for their neighbours.
using WindowPriority = std::tuple<std::uint8_t, std::uint32_t, std::uint64_t>;

// The same intervals, indexed two ways. by_resource is keyed by (tile, role) and sorted by start,
// then rank, then transfer. by_transfer lists each transfer's intervals in tile scan order.
struct RoleIntervals {
  RoleIntervalsByResource by_resource;
  std::vector<std::vector<ExactRoleInterval>> by_transfer;
};

// A cycle relative to its transfer's start: cycle 130 with start 100 gives 30. must_fit stops on
// overflow rather than wrapping.
std::int64_t offset_from(std::int64_t cycle, std::int64_t transfer_start) {
  return tavix_platform::must_fit(tavix_platform::checked_sub(cycle, transfer_start),
                                  "offset {} - {} overflows", cycle, transfer_start);
}

// None when an activity's transfer has no incumbent timing.
std::optional<RoleIntervals> role_intervals(const MaterializedSchedule& incumbent,
                                            std::span<const std::uint64_t> rank) {
  // by_transfer has one slot per ranked transfer, so every activity's transfer must be below
  // rank.size().
  RoleIntervals intervals{.by_resource = {},
                          .by_transfer = std::vector<std::vector<ExactRoleInterval>>(rank.size())};
  for (std::uint64_t tile = 0; tile < incumbent.activities.size(); ++tile) {
    for (const ExchangeActivity& activity : incumbent.activities[tile]) {
      // A single untimed or out-of-range transfer makes the whole incumbent unusable for the
      // window.
      if (activity.transfer >= incumbent.timings.size() || !incumbent.timings[activity.transfer] ||
          activity.transfer >= rank.size())
        return std::nullopt;
      const auto transfer_start = std::int64_t{incumbent.timings[activity.transfer]->start};
      // Any activity kind other than Receive counts as Send. The offsets let the model move every
      // interval of a transfer by moving its one start variable.
      const ExactRoleInterval interval{
          .transfer = activity.transfer,
          .tile = static_cast<std::uint16_t>(tile),
          .role = activity.kind == ExchangeActivityKind::Receive ? BottleneckRole::Receive
                                                                 : BottleneckRole::Send,
          .start = activity.start_cycle,
          .end = activity.end_cycle,
          .memory_end = activity.memory_end_cycle,
          .start_offset = offset_from(activity.start_cycle, transfer_start),
          .end_offset = offset_from(activity.end_cycle, transfer_start),
          .memory_end_offset = offset_from(activity.memory_end_cycle, transfer_start),
          .address = activity.address,
          .words = activity.words};
      intervals.by_resource[{interval.tile, interval.role}].push_back(interval);
      intervals.by_transfer[activity.transfer].push_back(interval);
    }
  }
  // Sorting by start, with rank then transfer index as tie-breaks, makes positions on each
  // endpoint follow time, which the neighbour ranges in window_priorities depend on.
  for (auto& [resource, list] : intervals.by_resource)
    std::ranges::sort(list, {}, [&](const ExactRoleInterval& interval) {
      return std::tuple{interval.start, rank[interval.transfer], interval.transfer};
    });
  return intervals;
}

// Picks tiles whose cycles equal the horizon, lowest index first, and ignores further ones once 8
// are found. With none, window_priorities yields nothing.
std::vector<std::uint16_t> window_critical_tiles(const MaterializedSchedule& incumbent,
                                                 std::uint16_t tile_count) {
  std::vector<std::uint16_t> tiles;
  for (std::uint16_t tile = 0; tile < tile_count && tiles.size() < CRITICAL_TILE_LIMIT; ++tile) {
    if (tile_cycles(incumbent, tile) == incumbent.horizon)
      tiles.push_back(tile);
  }
  return tiles;
}

// The tails of the critical endpoints, then their neighbours. None when a critical endpoint
// has no intervals or a seed is missing from one of its own endpoints.
std::optional<std::map<std::uint64_t, WindowPriority>>
window_priorities(const MaterializedSchedule& incumbent, std::span<const std::uint16_t> critical,
                  const RoleIntervals& intervals, std::span<const std::uint64_t> rank) {
  // Map keyed by transfer, so each transfer has one priority, and iteration runs in transfer
  // order.
  std::map<std::uint64_t, WindowPriority> priorities;
  for (const std::uint16_t tile : critical) {
    const auto list = intervals.by_resource.find({tile, critical_role(incumbent, tile)});
    if (list == intervals.by_resource.end())
      return std::nullopt;
    const std::vector<ExactRoleInterval>& tail = list->second;
    // The index where the tail starts: 20 intervals give 4, so positions 19 down to 4 are seeds;
    // fewer than 16 give 0.
    const std::uint64_t first =
        tail.size() - std::min<std::uint64_t>(tail.size(), TAIL_SEED_INTERVALS);
    for (std::uint64_t position = tail.size(); position-- > first;) {
      const ExactRoleInterval& interval = tail[position];
      // Slack is the gap between the horizon and the interval's end, clamped into 32 bits. Horizon
      // 1000 and end 990 give 10. Writing into the map replaces any class-0 priority the same
      // transfer got on an earlier critical tile.
      const std::int64_t slack = std::int64_t{incumbent.horizon} - interval.end;
      priorities[interval.transfer] =
          WindowPriority{0,
                         static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                             slack, 0, std::numeric_limits<std::uint32_t>::max())),
                         rank[interval.transfer]};
    }
  }
  // With fewer than two seeds there is nothing to reorder against.
  if (priorities.size() < 2)
    return std::nullopt;

  // The seeds are copied first, so neighbours inserted below are not themselves expanded.
  std::vector<std::uint64_t> seeds;
  for (const auto& [transfer, priority] : priorities)
    seeds.push_back(transfer);
  for (const std::uint64_t seed : seeds) {
    for (const ExactRoleInterval& seed_role : intervals.by_transfer[seed]) {
      // Each seed role comes from the same intervals, so its endpoint list exists.
      const std::vector<ExactRoleInterval>& list =
          tavix_platform::must_find(intervals.by_resource, {seed_role.tile, seed_role.role});
      const auto found = std::ranges::find(list, seed, &ExactRoleInterval::transfer);
      if (found == list.end())
        return std::nullopt;
      const auto position = static_cast<std::uint64_t>(found - list.begin());
      // The range is clamped at both ends. Position 2 in a list of 10 gives [0,7). It includes the
      // seed itself at distance 0.
      const std::uint64_t begin = position - std::min(position, NEIGHBOURS_BEFORE);
      const std::uint64_t end =
          std::min<std::uint64_t>(position + NEIGHBOURS_AFTER + 1, list.size());
      for (std::uint64_t index = begin; index < end; ++index) {
        const ExactRoleInterval& neighbour = list[index];
        const std::uint64_t distance =
            neighbour.start > seed_role.start
                ? static_cast<std::uint64_t>(neighbour.start - seed_role.start)
                : static_cast<std::uint64_t>(seed_role.start - neighbour.start);
        // Class 1 with distance 5 and rank 3 is the tuple (1,5,3). Tuples compare in order, so
        // class decides first.
        const WindowPriority candidate{1, tavix_platform::saturating_cast<std::uint32_t>(distance),
                                       rank[neighbour.transfer]};
        // Keeping the tuple minimum lets a class-0 seed stay a seed, and gives a neighbour reached
        // from several seeds its nearest distance.
        const auto [stored, inserted] = priorities.try_emplace(neighbour.transfer, candidate);
        if (!inserted)
          stored->second = std::min(stored->second, candidate);
      }
    }
  }
  return priorities;
}

// The best-prioritised transfers, in incumbent order.
std::vector<std::uint64_t> select_window(const std::map<std::uint64_t, WindowPriority>& priorities,
                                         std::span<const std::uint64_t> rank) {
  // The ranking is by priority tuple, then incumbent rank, then transfer index, and the first 128
  // are kept.
  std::vector<std::pair<std::uint64_t, WindowPriority>> entries(priorities.begin(),
                                                                priorities.end());
  std::ranges::sort(entries, {}, [&](const auto& entry) {
    return std::tuple{entry.second, rank[entry.first], entry.first};
  });
  std::vector<std::uint64_t> selected;
  for (const auto& [transfer, priority] : entries) {
    if (selected.size() == SELECTED_TRANSFER_LIMIT)
      break;
    selected.push_back(transfer);
  }
  // Re-sorted into incumbent order, so start variables are created in that order.
  std::ranges::sort(selected, {}, [&](std::uint64_t transfer) {
    return std::pair{rank[transfer], transfer};
  });
  return selected;
}

// Zero when the timing does not end after its start.
std::int64_t duration(const MaterializedTiming& timing) {
  return timing.end > timing.start ? std::int64_t{timing.end} - std::int64_t{timing.start} : 0;
}

// The model of one window while it is built; none from a step that cannot be built.
struct WindowModel {
  std::uint16_t tile_count = 0;
  // Holds references and spans into the caller's incumbent, intervals and selection. A WindowModel
  // is valid only while those outlive it.
  const MaterializedSchedule& incumbent;
  std::span<const std::uint64_t> rank;
  const RoleIntervals& intervals;
  std::set<std::uint16_t> critical_set;
  std::span<const std::uint64_t> selected;
  // One entry per transfer index. It holds the position in selected, or nothing for a transfer
  // fixed at its incumbent timing.
  std::vector<std::optional<std::uint64_t>> selected_position;
  std::int64_t horizon = 0;

  CpModelProto model;
  // CP variable index per selected position, filled in selected order, so starts[p] belongs to
  // selected[p].
  std::vector<std::int32_t> starts;
  std::int32_t makespan = 0;
  // Pair literals created by enforce_cp_non_overlap. solve_window reads them back to rebuild the
  // order.
  CpPairOrders pair_orders;

  const MaterializedTiming* timing_of(std::uint64_t transfer) const {
    if (transfer >= incumbent.timings.size() || !incumbent.timings[transfer])
      return nullptr;
    return &*incumbent.timings[transfer];
  }

  // Each start gets the domain [max(start-2048,0), min(start+2048,horizon)], hinted at the
  // incumbent start. Start 1000 with horizon 2500 gives [0,2500]. The makespan is capped at the
  // incumbent horizon.
  [[nodiscard]] bool add_start_variables() {
    for (const std::uint64_t transfer : selected) {
      const MaterializedTiming* timing = timing_of(transfer);
      if (timing == nullptr)
        return false;
      const std::int64_t start = timing->start;
      const std::int32_t variable =
          add_cp_variable(model, std::max<std::int64_t>(start - START_SLACK_CYCLES, 0),
                          std::min<std::int64_t>(start + START_SLACK_CYCLES, horizon),
                          fmt::format("transfer_{}_start", transfer));
      add_cp_hint(model, variable, start);
      starts.push_back(variable);
    }
    makespan = add_cp_variable(model, 0, horizon, "window_makespan");
    return true;
  }

  // Unselected intervals on critical tiles keep their incumbent times, so the makespan can never
  // fall below their latest end. resource.first is the tile.
  void bound_by_fixed_critical_work() {
    std::int64_t fixed_end = 0;
    for (const auto& [resource, list] : intervals.by_resource) {
      if (!critical_set.contains(resource.first))
        continue;
      for (const ExactRoleInterval& interval : list) {
        if (!selected_position[interval.transfer])
          fixed_end = std::max(fixed_end, interval.end);
      }
    }
    add_cp_at_least(model, cp_variable(makespan), cp_constant(fixed_end));
  }

  // Each selected transfer must finish within the horizon, both as a whole and on every role. Role
  // ends on critical tiles push the makespan up.
  [[nodiscard]] bool bound_window() {
    for (std::uint64_t position = 0; position < selected.size(); ++position) {
      const MaterializedTiming* timing = timing_of(selected[position]);
      if (timing == nullptr)
        return false;
      const std::int32_t start = starts[position];
      add_cp_at_most(model, cp_variable(start, duration(*timing)), cp_constant(horizon));
      for (const ExactRoleInterval& role : intervals.by_transfer[selected[position]]) {
        add_cp_at_most(model, cp_variable(start, role.end_offset), cp_constant(horizon));
        if (critical_set.contains(role.tile))
          add_cp_at_least(model, cp_variable(makespan), cp_variable(start, role.end_offset));
      }
    }
    return true;
  }

  // Precondition: the transfer is selected; otherwise the optional is dereferenced empty.
  CpLinearExpression start_of(std::uint64_t transfer, std::int64_t plus) const {
    return cp_variable(starts[*selected_position[transfer]], plus);
  }

  // Four cases. Both selected: the later one starts after the earlier one's duration. Only the
  // earlier selected: it must finish by the later one's fixed start. Only the later selected: it
  // starts no earlier than the fixed end, so a fixed 100–150 makes it start at 150 or later.
  // Neither selected: nothing is added.
  [[nodiscard]] bool add_hazards(const HazardEdges& hazards) {
    for (const auto& [before, after] : hazards) {
      const MaterializedTiming* before_timing = timing_of(before);
      if (before_timing == nullptr)
        return false;
      const std::int64_t before_duration = duration(*before_timing);
      const bool before_selected = selected_position[before].has_value();
      const bool after_selected = selected_position[after].has_value();
      if (before_selected && after_selected) {
        add_cp_at_least(model, start_of(after, 0), start_of(before, before_duration));
      } else if (before_selected) {
        const MaterializedTiming* after_timing = timing_of(after);
        if (after_timing == nullptr)
          return false;
        add_cp_at_most(model, start_of(before, before_duration), cp_constant(after_timing->start));
      } else if (after_selected) {
        add_cp_at_least(model, start_of(after, 0), cp_constant(before_timing->end));
      }
    }
    return true;
  }

  bool in_window(const ExactRoleInterval& interval) const {
    return selected_position[interval.transfer].has_value();
  }

  // Every pair on an endpoint with at least one selected interval gets a non-overlap constraint.
  // Two fixed intervals keep their incumbent relation. The loop is quadratic in each list's
  // length.
  void add_endpoint_disjunctions() {
    for (const auto& [resource, list] : intervals.by_resource) {
      for (std::uint64_t left = 0; left < list.size(); ++left) {
        for (std::uint64_t right = left + 1; right < list.size(); ++right) {
          if (!in_window(list[left]) && !in_window(list[right]))
            continue;
          enforce_cp_non_overlap(model, starts, selected_position, rank, pair_orders, list[left],
                                 list[right], false);
        }
      }
    }
  }

  // Only tiles with both sends and receives are checked. A send and a receive of different
  // transfers conflict only if they share a memory element and at least one of them is selected.
  void add_memory_disjunctions() {
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      const auto sends = intervals.by_resource.find({tile, BottleneckRole::Send});
      const auto receives = intervals.by_resource.find({tile, BottleneckRole::Receive});
      if (sends == intervals.by_resource.end() || receives == intervals.by_resource.end())
        continue;
      for (const ExactRoleInterval& send : sends->second) {
        for (const ExactRoleInterval& receive : receives->second) {
          if (send.transfer == receive.transfer || (!in_window(send) && !in_window(receive)))
            continue;
          if (!spans_share_effective_memory_element(send.address, send.words, receive.address,
                                                    receive.words))
            continue;
          enforce_cp_non_overlap(model, starts, selected_position, rank, pair_orders, send, receive,
                                 true);
        }
      }
    }
  }
};

// The critical-window time limit; whole_phase_window_order overrides it.
tavix_platform::solver::SatParameters window_parameters() {
  tavix_platform::solver::SatParameters parameters;
  parameters.set_max_time_in_seconds(CRITICAL_WINDOW_SOLVE_SECONDS);
  parameters.set_random_seed(SOLVER_SEED);
  parameters.set_num_search_workers(SOLVER_WORKERS);
  return parameters;
}

// What one solve of a window model gave: the solver's status and, with a solution, the
// candidate, whose order may equal the incumbent's.
struct WindowSolve {
  tavix_platform::solver::CpSolverStatus status = tavix_platform::solver::UNKNOWN;
  std::optional<CriticalWindowCandidate> candidate;
};

// The model of the selected transfers (in incumbent order) over the incumbent, the critical
// tiles bounding the makespan; none from a step that cannot be built.
struct BuiltWindow {
  WindowModel window;
  // Memory dependencies of the whole phase, computed once. Both building and solving reuse them.
  HazardEdges hazards;
  std::uint64_t applied_feedback_cuts = 0;
  std::uint64_t applied_transition_costs = 0;
};

std::optional<BuiltWindow>
build_window(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
             const MaterializedSchedule& incumbent, std::span<const std::uint64_t> rank,
             const RoleIntervals& intervals, std::span<const std::uint16_t> critical,
             std::span<const std::uint64_t> selected, std::span<const EncoderFeedbackCut> feedback,
             std::span<const EncoderTransitionCost> transition_costs) {
  // selected_position has one slot per pending transfer, so every selected index must be below
  // pending.size().
  BuiltWindow built{.window =
                        WindowModel{.tile_count = tile_count,
                                    .incumbent = incumbent,
                                    .rank = rank,
                                    .intervals = intervals,
                                    .critical_set = {critical.begin(), critical.end()},
                                    .selected = selected,
                                    .selected_position =
                                        std::vector<std::optional<std::uint64_t>>(pending.size()),
                                    .horizon = incumbent.horizon,
                                    .model = {},
                                    .starts = {},
                                    .makespan = 0,
                                    .pair_orders = {}},
                    .hazards = memory_dependencies(pending, tile_count),
                    .applied_feedback_cuts = 0,
                    .applied_transition_costs = 0};
  WindowModel& window = built.window;
  for (std::uint64_t position = 0; position < selected.size(); ++position)
    window.selected_position[selected[position]] = position;

  // Start variables and the makespan must exist before any bound refers to them.
  if (!window.add_start_variables())
    return std::nullopt;
  window.bound_by_fixed_critical_work();
  if (!window.bound_window() || !window.add_hazards(built.hazards))
    return std::nullopt;
  window.add_endpoint_disjunctions();
  window.add_memory_disjunctions();
  built.applied_feedback_cuts =
      apply_encoder_feedback_cuts(window.model, window.pair_orders, feedback);
  built.applied_transition_costs =
      apply_encoder_transition_costs(window.model, window.starts, window.selected_position,
                                     intervals.by_resource, window.pair_orders, transition_costs);
  // A single makespan term with coefficient 1 is the objective the solver minimises.
  window.model.mutable_objective()->add_vars(window.makespan);
  window.model.mutable_objective()->add_coeffs(1);
  return built;
}

// Solves the built model under the parameters and rebuilds a whole order from the solution.
WindowSolve solve_window(std::span<const PendingTransfer> pending,
                         const MaterializedSchedule& incumbent, std::span<const std::uint64_t> rank,
                         std::span<const std::uint64_t> selected, const BuiltWindow& built,
                         const tavix_platform::solver::SatParameters& parameters) {
  const std::uint64_t transfer_count = pending.size();
  const WindowModel& window = built.window;
  WindowSolve solve;
  const tavix_platform::solver::CpSolverResponse response =
      tavix_platform::solve(window.model, parameters);
  solve.status = response.status();
  // Without a feasible or optimal solution, only the status is reported.
  if (response.status() != tavix_platform::solver::FEASIBLE &&
      response.status() != tavix_platform::solver::OPTIMAL)
    return solve;
  TAVIX_INVARIANT(response.solution_size() == window.model.variables_size(),
                  "{} solved values for {} variables", response.solution_size(),
                  window.model.variables_size());
  auto value = [&](std::int32_t variable) { return response.solution(variable); };

  // The solved pair orders on top of the hazards and the fixed sequence of the others.
  HazardEdges edges = built.hazards;
  // Unselected transfers are chained in incumbent order, so their relative order stays fixed.
  std::optional<std::uint64_t> previous_unselected;
  for (const std::uint64_t transfer : incumbent.order) {
    if (window.selected_position[transfer])
      continue;
    if (previous_unselected)
      edges.emplace(*previous_unselected, transfer);
    previous_unselected = transfer;
  }
  CriticalWindowCandidate candidate{.order = {},
                                    .selected = {selected.begin(), selected.end()},
                                    .pair_assignments = {},
                                    .transfer_count = selected.size(),
                                    .predicted_horizon = value(window.makespan),
                                    .applied_feedback_cuts = built.applied_feedback_cuts,
                                    .applied_transition_costs = built.applied_transition_costs};
  for (const auto& [pair, literal] : window.pair_orders) {
    // A true literal puts pair.first before pair.second. The choice is recorded and becomes an
    // edge.
    const bool lower_first = value(literal) == 1;
    candidate.pair_assignments.emplace(pair, lower_first);
    if (lower_first)
      edges.emplace(pair.first, pair.second);
    else
      edges.emplace(pair.second, pair.first);
  }

  // Solved starts first, then incumbent starts; a transfer with neither comes last.
  std::vector<std::int64_t> priorities(transfer_count, std::numeric_limits<std::int64_t>::max());
  for (std::uint64_t transfer = 0; transfer < transfer_count; ++transfer) {
    if (const std::optional<std::uint64_t> position = window.selected_position[transfer])
      priorities[transfer] = value(window.starts[*position]);
    else if (const MaterializedTiming* timing = window.timing_of(transfer))
      priorities[transfer] = timing->start;
  }
  // When the edges admit no order, the candidate is dropped and only the status is kept.
  std::optional<std::vector<std::uint64_t>> order =
      priority_topological_order(transfer_count, edges, priorities, rank);
  if (!order)
    return solve;
  candidate.order = std::move(*order);
  solve.candidate = std::move(candidate);
  return solve;
}

// The window chosen on the incumbent: ranks, intervals, critical tiles and selected transfers.
struct WindowChoice {
  std::vector<std::uint64_t> rank;
  RoleIntervals intervals;
  std::vector<std::uint16_t> critical;
  std::vector<std::uint64_t> selected;
};

// Vacuously true for no transfers, but choose_window rejects fewer than two first.
bool single_destinations(std::span<const PendingTransfer> pending) {
  return std::ranges::all_of(
      pending, [](const PendingTransfer& transfer) { return transfer.destinations.size() == 1; });
}

// None when the phase or its incumbent give no window of at least two transfers.
std::optional<WindowChoice> choose_window(std::span<const PendingTransfer> pending,
                                          std::uint16_t tile_count,
                                          const MaterializedSchedule& incumbent) {
  const std::uint64_t transfer_count = pending.size();
  // Windows are built only for phases of at least two transfers that each have exactly one
  // destination.
  if (transfer_count < 2 || !single_destinations(pending))
    return std::nullopt;
  WindowChoice choice;
  choice.rank = order_ranks(incumbent.order, transfer_count);
  std::optional<RoleIntervals> intervals = role_intervals(incumbent, choice.rank);
  if (!intervals)
    return std::nullopt;
  choice.intervals = std::move(*intervals);
  choice.critical = window_critical_tiles(incumbent, tile_count);
  const auto window_priority =
      window_priorities(incumbent, choice.critical, choice.intervals, choice.rank);
  if (!window_priority)
    return std::nullopt;
  choice.selected = select_window(*window_priority, choice.rank);
  // A single selected transfer has nothing to be ordered against.
  if (choice.selected.size() < 2)
    return std::nullopt;
  return choice;
}

} // namespace

// Returns nothing unless choosing, building and solving all succeed and the rebuilt order differs
// from the incumbent's.
std::optional<CriticalWindowCandidate>
critical_window_order(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                      const MaterializedSchedule& incumbent,
                      std::span<const EncoderFeedbackCut> feedback,
                      std::span<const EncoderTransitionCost> transition_costs) {
  const std::optional<WindowChoice> choice = choose_window(pending, tile_count, incumbent);
  if (!choice)
    return std::nullopt;
  const std::optional<BuiltWindow> built =
      build_window(pending, tile_count, incumbent, choice->rank, choice->intervals,
                   choice->critical, choice->selected, feedback, transition_costs);
  if (!built)
    return std::nullopt;
  WindowSolve solve =
      solve_window(pending, incumbent, choice->rank, choice->selected, *built, window_parameters());
  if (!solve.candidate || solve.candidate->order == incumbent.order)
    return std::nullopt;
  return std::move(solve.candidate);
}

// Chooses and builds the same window without solving it, then hands back the model itself.
std::optional<tavix_platform::solver::CpModelProto>
critical_window_model(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                      const MaterializedSchedule& incumbent,
                      std::span<const EncoderFeedbackCut> feedback,
                      std::span<const EncoderTransitionCost> transition_costs) {
  const std::optional<WindowChoice> choice = choose_window(pending, tile_count, incumbent);
  if (!choice)
    return std::nullopt;
  std::optional<BuiltWindow> built =
      build_window(pending, tile_count, incumbent, choice->rank, choice->intervals,
                   choice->critical, choice->selected, feedback, transition_costs);
  if (!built)
    return std::nullopt;
  return std::move(built->window.model);
}

// Treats every tile as critical and every transfer as selected, in incumbent order, with no
// encoder cuts or costs and a caller-given time limit. The 128 cap does not apply, but each start
// still moves at most 2048 cycles. The status name is filled in even when no candidate results.
WholePhaseWindowSolve whole_phase_window_order(std::span<const PendingTransfer> pending,
                                               std::uint16_t tile_count,
                                               const MaterializedSchedule& incumbent,
                                               double seconds) {
  WholePhaseWindowSolve whole;
  const std::uint64_t transfer_count = pending.size();
  if (transfer_count < 2 || !single_destinations(pending))
    return whole;
  const std::vector<std::uint64_t> rank = order_ranks(incumbent.order, transfer_count);
  const std::optional<RoleIntervals> intervals = role_intervals(incumbent, rank);
  if (!intervals)
    return whole;
  std::vector<std::uint16_t> every_tile(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile)
    every_tile[tile] = tile;
  std::vector<std::uint64_t> every_transfer(transfer_count);
  for (std::uint64_t transfer = 0; transfer < transfer_count; ++transfer)
    every_transfer[transfer] = transfer;
  std::ranges::sort(every_transfer, {}, [&](std::uint64_t transfer) {
    return std::pair{rank[transfer], transfer};
  });
  tavix_platform::solver::SatParameters parameters = window_parameters();
  parameters.set_max_time_in_seconds(seconds);
  const std::optional<BuiltWindow> built = build_window(
      pending, tile_count, incumbent, rank, *intervals, every_tile, every_transfer, {}, {});
  if (!built)
    return whole;
  WindowSolve solve = solve_window(pending, incumbent, rank, every_transfer, *built, parameters);
  whole.status = tavix_platform::solver::CpSolverStatus_Name(solve.status);
  whole.candidate = std::move(solve.candidate);
  return whole;
}

} // namespace tavix_codegen::exchange
