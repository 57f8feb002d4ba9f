// The two exact window beams. They share the preview key, the timed incumbent prefix before the
// window and the beam step; they differ in which transfers they re-sequence and in how a state
// remembers end cycles (the row window only its own window's, on top of the prefix's; the
// endpoint beam every transfer's, since unselected transfers are appended between its steps).
#include "tavix_codegen/exchange/search/exact_beams.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "exchange/search/order_search_support.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::exchange {

namespace {

// The row window re-sequences exactly this many consecutive incumbent positions. With fewer
// transfers than this, exact_row_state_window_order returns none.
constexpr std::uint64_t ROW_WINDOW_POSITIONS = 128;
// The row window starts this many positions before its frontier transfer.
constexpr std::uint64_t ROW_WINDOW_LEAD = 96;
// At most this many transfers, those with the smallest (distance, rank) priority, are re-sequenced
// by the endpoint beam.
constexpr std::uint64_t ENDPOINT_MAXIMUM_SELECTED = 128;
// Per critical tile, the activities from this many before the frontier to this many after.
constexpr std::uint64_t ENDPOINT_ACTIVITIES_BEFORE = 24;
// The after count includes the frontier activity itself. With frontier 30 in a list of 50,
// positions 6 through 37 are taken, which is 24 before plus 8 from the frontier on.
constexpr std::uint64_t ENDPOINT_ACTIVITIES_AFTER = 8;

// What every step of one beam call reads; counts the previews made.
struct BeamSearch {
  const tavix_exchange::Topology& topology;
  std::span<const PendingTransfer> pending;
  std::span<const std::uint32_t> incoming_bases;
  std::span<const std::uint64_t> receive_counts;
  std::uint16_t tile_count = 0;
  // Per transfer, the transfers its hazard edges require before it, from hazard_predecessors.
  std::vector<std::vector<std::uint64_t>> predecessors;
  // Per transfer, its position in the incumbent order, or UNRANKED. It breaks ties between equal
  // preview keys and gives the endpoint beam its positions.
  std::vector<std::uint64_t> rank;
  std::vector<std::uint16_t> critical;
  // Raised by one per previewed proposal in beam_step, with overflow checked. It is reported in
  // the candidate.
  std::uint64_t evaluated_alternatives = 0;

  // The largest end among the predecessors; none when the rule needs every end and one is
  // unknown. `end_of(before)` gives an optional end cycle.
  template <typename EndOf>
  std::optional<std::uint32_t> dependency_ready(std::uint64_t index, bool require_known,
                                                EndOf end_of) const {
    // Precondition: index names a pending transfer. The result starts at 0, so a transfer without
    // predecessors is ready at cycle 0. With ends {5, unknown, 9}, the result is 9 when
    // require_known is false and none when it is true.
    TAVIX_INVARIANT(index < predecessors.size(), "transfer {} outside {} transfers", index,
                    predecessors.size());
    std::uint32_t ready = 0;
    for (const std::uint64_t before : predecessors[index]) {
      const std::optional<std::uint32_t> end = end_of(before);
      if (end)
        ready = std::max(ready, *end);
      else if (require_known)
        return std::nullopt;
    }
    return ready;
  }

  // Appends transfer `index` at or after `ready` with the search's fixed inputs. The returned
  // cycle is what callers store as that transfer's end for later dependency_ready calls.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError>
  append(MaterializedSchedule& schedule, std::vector<TilePredecessor>& last_transfer,
         std::uint64_t index, std::uint32_t ready) const {
    return schedule.append(topology, pending, incoming_bases, receive_counts, index, ready,
                           last_transfer);
  }
};

// Derives the predecessors, ranks and critical tiles once from `pending` and the incumbent. Every
// step of one beam call then reads the same values, and the counter starts at 0.
BeamSearch beam_search(const tavix_exchange::Topology& topology,
                       std::span<const PendingTransfer> pending,
                       std::span<const std::uint32_t> incoming_bases,
                       std::span<const std::uint64_t> receive_counts, std::uint16_t tile_count,
                       const MaterializedSchedule& incumbent) {
  return BeamSearch{.topology = topology,
                    .pending = pending,
                    .incoming_bases = incoming_bases,
                    .receive_counts = receive_counts,
                    .tile_count = tile_count,
                    .predecessors = hazard_predecessors(pending, tile_count),
                    .rank = order_ranks(incumbent.order, pending.size()),
                    .critical = critical_tiles(incumbent),
                    .evaluated_alternatives = 0};
}

// The incumbent's positions before `begin`, timed once for every state.
struct TimedPrefix {
  MaterializedSchedule schedule;
  std::vector<TilePredecessor> last_transfer;
  // Ends of the transfers placed before `begin`. Every later transfer stays none, so its
  // successors see it as unknown.
  std::vector<std::optional<std::uint32_t>> completion;
};

// Precondition: begin is at most order.size(). Because require_known is false, dependency_ready
// always returns a value here, so the dereference holds. A predecessor placed later in the order
// is ignored rather than waited for. An append error stops the timing and is returned.
[[nodiscard]] std::expected<TimedPrefix, ExchangeLoweringError>
timed_prefix(const BeamSearch& search, std::span<const std::uint64_t> order, std::uint64_t begin) {
  // Starts from an empty schedule with one last-transfer slot per tile and no known ends.
  TimedPrefix prefix{
      .schedule = MaterializedSchedule::create(search.tile_count, search.pending.size()),
      .last_transfer = std::vector<TilePredecessor>(search.tile_count),
      .completion = std::vector<std::optional<std::uint32_t>>(search.pending.size())};
  for (std::uint64_t position = 0; position < begin; ++position) {
    const std::uint64_t index = order[position];
    const std::uint32_t ready = *search.dependency_ready(
        index, false, [&](std::uint64_t before) { return prefix.completion[before]; });
    prefix.completion[index] =
        TAVIX_TRY(search.append(prefix.schedule, prefix.last_transfer, index, ready));
  }
  return prefix;
}

// One admissible extension of the beam state `parent` by transfer `index`.
struct Proposal {
  // First sort criterion in beam_step, compared with operator<.
  ExactPreviewKey key;
  std::uint64_t rank = 0;
  std::uint64_t index = 0;
  // Index of the extended state in the current beam, used to fork the child and to pick each
  // state's best proposal.
  std::uint64_t parent = 0;
  // The ready cycle used for the preview, reused when the child is appended, so the child is timed
  // from the same readiness as its key.
  std::uint32_t dependency_ready = 0;
};

// How a beam's states remember end cycles; the row window drops a child that repeats another's
// chosen list, the endpoint beam keeps every child.
struct RowWindowEnds {
  // Refers to the prefix's completion vector, which must outlive this object. Every state of the
  // row window shares it.
  const std::vector<std::optional<std::uint32_t>>& prefix_completion;

  // Ends chosen inside the window come first, then the prefix's. A predecessor placed after the
  // window has neither, so beam_step refuses a window transfer that depends on it.
  std::optional<std::uint32_t> end_of(const ExactEncoderBeamState& state,
                                      std::uint64_t before) const {
    if (const auto found = state.local_completion.find(before);
        found != state.local_completion.end())
      return found->second;
    return prefix_completion[before];
  }
  static void record(ExactEncoderBeamState& state, std::uint64_t index, std::uint32_t end) {
    state.local_completion[index] = end;
  }
  // The schedule is taken as an exact_search_checkpoint of the parent's. Only the window's ends
  // are copied, not a full completion vector.
  static ExactEncoderBeamState fork(const ExactEncoderBeamState& parent) {
    return ExactEncoderBeamState{.state = parent.state.exact_search_checkpoint(),
                                 .last_transfer = parent.last_transfer,
                                 .local_completion = parent.local_completion,
                                 .remaining = parent.remaining,
                                 .chosen = parent.chosen};
  }
  static constexpr bool DROPS_REPEATED_CHOICES = true;
};

// Each state carries a full completion vector, since keep_in_place records unselected transfers
// between beam steps and must see the ends of both selected and unselected transfers.
struct EndpointEnds {
  static std::optional<std::uint32_t> end_of(const ExactEndpointBeamState& state,
                                             std::uint64_t before) {
    return state.completion[before];
  }
  static void record(ExactEndpointBeamState& state, std::uint64_t index, std::uint32_t end) {
    state.completion[index] = end;
  }
  static ExactEndpointBeamState fork(const ExactEndpointBeamState& parent) {
    return ExactEndpointBeamState{.state = parent.state.exact_search_checkpoint(),
                                  .last_transfer = parent.last_transfer,
                                  .completion = parent.completion,
                                  .remaining = parent.remaining,
                                  .chosen = parent.chosen};
  }
  static constexpr bool DROPS_REPEATED_CHOICES = false;
};

// Extends every state by each admissible remaining transfer, previews them all, and keeps the
// best extension of each state first, then the best of the rest, up to the beam width. An empty
// result means no state could be extended.
template <typename State, typename Ends>
[[nodiscard]] std::expected<std::vector<State>, ExchangeLoweringError>
beam_step(BeamSearch& search, const std::vector<State>& beam, const Ends& ends) {
  // A state proposes each remaining transfer whose predecessors all have known ends. A state with
  // none admissible proposes nothing and gets no child.
  std::vector<Proposal> proposals;
  for (std::uint64_t parent = 0; parent < beam.size(); ++parent) {
    const State& state = beam[parent];
    for (const std::uint64_t index : state.remaining) {
      const std::optional<std::uint32_t> ready = search.dependency_ready(
          index, true, [&](std::uint64_t before) { return ends.end_of(state, before); });
      if (!ready)
        continue;
      // Counted before the preview, so a preview that fails with an error is still counted.
      search.evaluated_alternatives = tavix_platform::must_fit(
          tavix_platform::checked_add<std::uint64_t>(search.evaluated_alternatives, 1),
          "evaluated alternatives overflow");
      const ScheduledTransferTiming timing = TAVIX_TRY(
          state.state.preview_append(search.topology, search.pending, search.incoming_bases,
                                     search.receive_counts, index, *ready));
      proposals.push_back(
          Proposal{.key = exact_preview_key(state.state, search.pending[index], timing,
                                            search.critical, search.tile_count),
                   .rank = search.rank[index],
                   .index = index,
                   .parent = parent,
                   .dependency_ready = *ready});
    }
  }
  // Stable, so equal proposals of different states stay in beam order.
  std::ranges::stable_sort(proposals, [](const Proposal& left, const Proposal& right) {
    // Smaller key first, then the earlier incumbent position, then the smaller index. Two
    // proposals with equal key and rank are ordered by index.
    return std::tie(left.key, left.rank, left.index) < std::tie(right.key, right.rank, right.index);
  });

  std::vector<bool> taken(proposals.size(), false);
  std::vector<std::uint64_t> selected;
  for (std::uint64_t parent = 0; parent < beam.size(); ++parent) {
    // Since proposals are sorted, the first one with this parent is that parent's best. This keeps
    // one child per extendable state before the width is filled by quality alone.
    const auto best = std::ranges::find(proposals, parent, &Proposal::parent);
    if (best == proposals.end())
      continue;
    const auto position = static_cast<std::uint64_t>(best - proposals.begin());
    taken[position] = true;
    selected.push_back(position);
  }
  // Each (index, parent) is proposed once, so an untaken proposal is never a selected one.
  for (std::uint64_t position = 0;
       position < proposals.size() && selected.size() < EXACT_BEAM_WIDTH; ++position) {
    if (!taken[position])
      selected.push_back(position);
  }
  // The per-parent pass can add one selection per state with no width check. Truncating keeps the
  // earliest parents' best proposals, because those were pushed first.
  if (selected.size() > EXACT_BEAM_WIDTH)
    selected.resize(EXACT_BEAM_WIDTH);

  std::vector<State> children;
  for (const std::uint64_t position : selected) {
    const Proposal& proposal = proposals[position];
    // The child is appended with the same ready cycle as its preview. The returned end is then
    // recorded, so later steps can admit its successors.
    State child = Ends::fork(beam[proposal.parent]);
    const std::uint32_t end = TAVIX_TRY(
        search.append(child.state, child.last_transfer, proposal.index, proposal.dependency_ready));
    Ends::record(child, proposal.index, end);
    // Each step moves exactly one transfer from `remaining` to `chosen`, so after as many steps as
    // there were remaining transfers, `remaining` is empty.
    child.remaining.erase(proposal.index);
    child.chosen.push_back(proposal.index);
    // Compares against every child already built, so the first child with a given chosen list is
    // kept. The per-parent bests come first, then better-sorted proposals. The duplicate is still
    // forked and appended before it is dropped.
    if (Ends::DROPS_REPEATED_CHOICES && std::ranges::any_of(children, [&](const State& built) {
          return built.chosen == child.chosen;
        }))
      continue;
    children.push_back(std::move(child));
  }
  // Empty exactly when no state had an admissible proposal.
  return children;
}

// A completed state's order and plateau score.
struct CompletedState {
  std::vector<std::uint64_t> order;
  // Computed by schedule_plateau_score after the whole order has been appended and finish_horizon
  // has run.
  PlateauScore score;
};

// The best completed state, the first of the smallest score in beam order, with every score
// ascending; none without states.
template <typename Candidate>
std::optional<Candidate> best_completed(std::vector<CompletedState> completed,
                                        Candidate candidate) {
  // Without completed states there is nothing to compare, and the caller gets none.
  if (completed.empty())
    return std::nullopt;
  // min_element returns the first smallest score, so ties go to the state earliest in the final
  // beam.
  const auto best = std::ranges::min_element(completed, {}, &CompletedState::score);
  candidate.predicted_score = best->score;
  candidate.order = std::move(best->order);
  for (const CompletedState& state : completed)
    candidate.beam_scores.push_back(state.score);
  // Scores of all completed states, including the winner, in ascending order.
  std::ranges::sort(candidate.beam_scores);
  return candidate;
}

} // namespace

ExactPreviewKey exact_preview_key(const MaterializedSchedule& state,
                                  const PendingTransfer& transfer,
                                  const ScheduledTransferTiming& timing,
                                  std::span<const std::uint16_t> critical_tiles,
                                  std::uint16_t tile_count) {
  // Precondition: the timing holds one receiver end and one receiver memory end per destination,
  // in destination order.
  TAVIX_INVARIANT(timing.receiver_ends.size() == transfer.destinations.size() &&
                      timing.receiver_memory_ends.size() == transfer.destinations.size(),
                  "timing of {} receivers for {} destinations", timing.receiver_ends.size(),
                  transfer.destinations.size());
  // A tile's cycles after the previewed append: its current event cycles, raised to the sender
  // memory end if it is the source, and to both receiver ends of each destination on it. For a
  // tile at 40 with a destination ending at 52 and memory ending at 55, the result is 55.
  auto cycles = [&](std::uint16_t tile) {
    std::uint32_t value = tile_cycles(state, tile);
    if (tile == transfer.source)
      value = std::max(value, timing.sender_memory_end);
    for (std::size_t position = 0; position < transfer.destinations.size(); ++position) {
      if (transfer.destinations[position].tile == tile)
        value = std::max(
            {value, timing.receiver_ends[position], timing.receiver_memory_ends[position]});
    }
    return value;
  };
  ExactPreviewKey key;
  // Critical tiles come from the incumbent, not from this state, so the critical parts of the key
  // compare every proposal on the same tiles.
  for (const std::uint16_t tile : critical_tiles) {
    const std::uint32_t value = cycles(tile);
    key.critical_horizon = std::max(key.critical_horizon, value);
    key.critical_cycle_sum += value;
  }
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    const std::uint32_t value = cycles(tile);
    // A new maximum resets the count to 0, and the check below raises it to 1. Values 3, 5, 5 give
    // horizon 5 with 2 tiles at it.
    if (value > key.horizon) {
      key.horizon = value;
      key.tiles_at_horizon = 0;
    }
    if (value == key.horizon)
      ++key.tiles_at_horizon;
    key.event_cycle_sum += value;
  }
  return key;
}

[[nodiscard]] std::expected<std::optional<ExactRowWindowCandidate>, ExchangeLoweringError>
exact_row_state_window_order(const tavix_exchange::Topology& topology,
                             std::span<const PendingTransfer> pending,
                             std::span<const std::uint32_t> incoming_bases,
                             std::span<const std::uint64_t> receive_counts,
                             std::uint16_t tile_count, const MaterializedSchedule& incumbent) {
  const std::uint64_t transfer_count = pending.size();
  // The window is always exactly ROW_WINDOW_POSITIONS wide, so fewer transfers leave no room for
  // it.
  if (transfer_count < ROW_WINDOW_POSITIONS)
    return std::nullopt;
  BeamSearch search =
      beam_search(topology, pending, incoming_bases, receive_counts, tile_count, incumbent);
  // Activities whose memory ends reach this cycle are the ones the window is placed around.
  const std::uint32_t target = frontier_target(incumbent.horizon);

  // The earliest-ranked critical-tile transfer reaching the target; failing that, the one whose
  // activity ends last.
  std::optional<std::uint64_t> reaching;
  // The (memory end, rank) of the latest-ending critical activity. Because of >=, ties go to the
  // activity met last.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> latest;
  for (const std::uint16_t tile : search.critical) {
    TAVIX_INVARIANT(tile < incumbent.activities.size(), "tile {} outside {} activity lists", tile,
                    incumbent.activities.size());
    for (const ExchangeActivity& activity : incumbent.activities[tile]) {
      TAVIX_INVARIANT(activity.transfer < transfer_count, "activity of transfer {} outside {}",
                      activity.transfer, transfer_count);
      const std::uint64_t rank = search.rank[activity.transfer];
      // Among activities reaching the target, the smallest incumbent position wins, whichever tile
      // it is on.
      if (activity.memory_end_cycle >= target)
        reaching = std::min(reaching.value_or(rank), rank);
      if (!latest || activity.memory_end_cycle >= latest->first)
        latest = std::pair(activity.memory_end_cycle, rank);
    }
  }
  // No critical tile had any activity, so there is nothing to place the window around.
  if (!latest)
    return std::nullopt;
  const std::uint64_t horizon_frontier = reaching.value_or(latest->second);
  // The window starts ROW_WINDOW_LEAD positions before the frontier, clamped at 0, and is then
  // shifted left to stay inside the order. With 300 transfers and frontier 280, desired_begin is
  // 184, end is min(312, 300) = 300 and begin is 172. With frontier 50, begin is 0 and end is 128.
  const std::uint64_t desired_begin =
      tavix_platform::saturating_sub(horizon_frontier, ROW_WINDOW_LEAD);
  const std::uint64_t end = std::min(desired_begin + ROW_WINDOW_POSITIONS, transfer_count);
  const std::uint64_t begin = tavix_platform::saturating_sub(end, ROW_WINDOW_POSITIONS);
  TAVIX_INVARIANT(incumbent.order.size() == transfer_count, "incumbent orders {} of {} transfers",
                  incumbent.order.size(), transfer_count);

  // Positions before the window are timed once. Every state in the beam starts from this schedule.
  TimedPrefix prefix = TAVIX_TRY(timed_prefix(search, incumbent.order, begin));
  // Holds a reference to prefix.completion, so `prefix` must stay alive for the whole beam.
  const RowWindowEnds ends{prefix.completion};
  std::vector<ExactEncoderBeamState> beam;
  // A single root state whose remaining set is the transfers at incumbent positions begin to end.
  beam.push_back(ExactEncoderBeamState{
      .state = prefix.schedule.exact_search_checkpoint(),
      .last_transfer = prefix.last_transfer,
      .local_completion = {},
      .remaining =
          std::set<std::uint64_t>(incumbent.order.begin() + static_cast<std::ptrdiff_t>(begin),
                                  incumbent.order.begin() + static_cast<std::ptrdiff_t>(end)),
      .chosen = {}});
  // One step per window position. Each step places one transfer per state, so surviving states
  // have placed the whole window after the loop.
  for (std::uint64_t step = begin; step < end; ++step) {
    beam = TAVIX_TRY(beam_step(search, beam, ends));
    // Some step left every state unable to place any remaining transfer.
    if (beam.empty())
      return std::nullopt;
  }

  std::vector<CompletedState> completed;
  for (ExactEncoderBeamState& state : beam) {
    // Rebuilds a full completion vector: the prefix's ends, overlaid with the window's ends.
    std::vector<std::optional<std::uint32_t>> completion = prefix.completion;
    for (const auto& [index, cycle] : state.local_completion)
      completion[index] = cycle;
    // The tail keeps the incumbent order. Its unknown predecessor ends are ignored, as in
    // timed_prefix.
    for (std::uint64_t position = end; position < transfer_count; ++position) {
      const std::uint64_t index = incumbent.order[position];
      const std::uint32_t ready = *search.dependency_ready(
          index, false, [&](std::uint64_t before) { return completion[before]; });
      completion[index] = TAVIX_TRY(search.append(state.state, state.last_transfer, index, ready));
    }
    state.state.finish_horizon();
    std::vector<std::uint64_t> order = incumbent.order;
    // The chosen list replaces positions begin to end. Positions outside the window keep the
    // incumbent's transfers.
    std::ranges::copy(state.chosen, order.begin() + static_cast<std::ptrdiff_t>(begin));
    // A state that re-chose the incumbent's own window order is not a candidate.
    if (order == incumbent.order)
      continue;
    completed.push_back(CompletedState{std::move(order), schedule_plateau_score(state.state)});
  }
  return best_completed(
      std::move(completed),
      ExactRowWindowCandidate{.order = {},
                              .begin = begin,
                              .end = end,
                              .horizon_frontier = horizon_frontier,
                              .frontier_target = target,
                              .beam_width = EXACT_BEAM_WIDTH,
                              .evaluated_alternatives = search.evaluated_alternatives,
                              .prefix_horizon = prefix.schedule.builder.event_cycles(),
                              .predicted_score = {},
                              .beam_scores = {}});
}

[[nodiscard]] std::expected<std::optional<ExactEndpointBeamCandidate>, ExchangeLoweringError>
exact_endpoint_sequence_beam_order(const tavix_exchange::Topology& topology,
                                   std::span<const PendingTransfer> pending,
                                   std::span<const std::uint32_t> incoming_bases,
                                   std::span<const std::uint64_t> receive_counts,
                                   std::uint16_t tile_count,
                                   const MaterializedSchedule& incumbent) {
  const std::uint64_t transfer_count = pending.size();
  BeamSearch search =
      beam_search(topology, pending, incoming_bases, receive_counts, tile_count, incumbent);
  const std::uint32_t target = frontier_target(incumbent.horizon);

  // Per transfer, (distance of its activity's memory end from the target, rank), the smallest
  // over the critical tiles' activities around their frontier.
  std::map<std::uint64_t, std::pair<std::uint32_t, std::uint64_t>> priorities;
  for (const std::uint16_t tile : search.critical) {
    // Only activities of the tile's critical role are considered, sends or receives.
    const ExchangeActivityKind kind = activity_kind(critical_role(incumbent, tile));
    TAVIX_INVARIANT(tile < incumbent.activities.size(), "tile {} outside {} activity lists", tile,
                    incumbent.activities.size());
    std::vector<ExchangeActivity> activities;
    for (const ExchangeActivity& activity : incumbent.activities[tile]) {
      if (activity.kind != kind)
        continue;
      TAVIX_INVARIANT(activity.transfer < transfer_count, "activity of transfer {} outside {}",
                      activity.transfer, transfer_count);
      activities.push_back(activity);
    }
    // A critical tile without activities of its role contributes no transfers.
    if (activities.empty())
      continue;
    auto key = [&](const ExchangeActivity& activity) {
      return std::tuple(activity.memory_end_cycle, search.rank[activity.transfer],
                        activity.transfer);
    };
    // Ordered by memory end, then incumbent position, then index, so the activities ending before
    // the target form a prefix of the list.
    std::ranges::sort(activities, [&](const ExchangeActivity& left, const ExchangeActivity& right) {
      return key(left) < key(right);
    });
    const std::uint64_t count = activities.size();
    const auto before_target = static_cast<std::uint64_t>(
        std::ranges::count_if(activities, [&](const ExchangeActivity& activity) {
          return activity.memory_end_cycle < target;
        }));
    // The first activity at or after the target, or the last one when all end before it. count is
    // at least 1 here, so count - 1 does not wrap. With 50 activities and 20 before the target,
    // the frontier is position 20.
    const std::uint64_t frontier = std::min(before_target, count - 1);
    const std::uint64_t last = std::min(frontier + ENDPOINT_ACTIVITIES_AFTER, count);
    for (std::uint64_t position =
             tavix_platform::saturating_sub(frontier, ENDPOINT_ACTIVITIES_BEFORE);
         position < last; ++position) {
      const ExchangeActivity& activity = activities[position];
      const std::uint32_t cycle = activity.memory_end_cycle;
      // Absolute distance, so an activity 3 cycles early and one 3 cycles late are equally near.
      // The smaller incumbent position breaks the tie.
      const std::pair priority(cycle > target ? cycle - target : target - cycle,
                               search.rank[activity.transfer]);
      // A transfer near the frontier on several tiles keeps its best priority.
      const auto [entry, inserted] = priorities.try_emplace(activity.transfer, priority);
      if (!inserted)
        entry->second = std::min(entry->second, priority);
    }
  }
  std::vector<std::tuple<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t>> ranked;
  for (const auto& [index, priority] : priorities)
    ranked.emplace_back(priority, index);
  // The priority ends with the rank, so this is the (priority, rank, index) order.
  std::ranges::sort(ranked);
  // Keeps the ENDPOINT_MAXIMUM_SELECTED best-ranked transfers.
  if (ranked.size() > ENDPOINT_MAXIMUM_SELECTED)
    ranked.resize(ENDPOINT_MAXIMUM_SELECTED);
  // With fewer than two selected transfers there is no order to change.
  if (ranked.size() < 2)
    return std::nullopt;
  std::set<std::uint64_t> selected;
  std::vector<std::uint64_t> selected_positions;
  for (const auto& [priority, index] : ranked) {
    selected.insert(index);
    // A selected transfer must occur in the incumbent order, since its rank becomes a position.
    TAVIX_INVARIANT(search.rank[index] < incumbent.order.size(),
                    "selected transfer {} is not in the incumbent order", index);
    selected_positions.push_back(search.rank[index]);
  }
  // Sorted positions are the slots the beam fills. The k-th chosen transfer goes into the k-th
  // smallest selected position.
  std::ranges::sort(selected_positions);
  const std::uint64_t begin = selected_positions.front();
  // The span runs from the first to the last selected position, inclusive. Unselected transfers
  // inside it stay where they are.
  const std::uint64_t end = selected_positions.back() + 1;

  TimedPrefix prefix = TAVIX_TRY(timed_prefix(search, incumbent.order, begin));
  const EndpointEnds ends;
  std::vector<ExactEndpointBeamState> beam;
  // The root state starts with the prefix's ends and has every selected transfer remaining.
  beam.push_back(ExactEndpointBeamState{.state = prefix.schedule.exact_search_checkpoint(),
                                        .last_transfer = prefix.last_transfer,
                                        .completion = prefix.completion,
                                        .remaining = selected,
                                        .chosen = {}});
  // Appends an unselected transfer at its own position; false drops a state that misses a
  // predecessor's end.
  auto keep_in_place = [&](ExactEndpointBeamState& state,
                           std::uint64_t index) -> std::expected<bool, ExchangeLoweringError> {
    const std::optional<std::uint32_t> ready = search.dependency_ready(
        index, true, [&](std::uint64_t before) { return state.completion[before]; });
    if (!ready)
      return false;
    state.completion[index] =
        TAVIX_TRY(search.append(state.state, state.last_transfer, index, *ready));
    return true;
  };
  // At each selected position, a beam step places whichever remaining selected transfer it
  // chooses, not necessarily the one found at that position. Every other position appends its own
  // transfer to every state.
  for (std::uint64_t position = begin; position < end; ++position) {
    const std::uint64_t index = incumbent.order[position];
    if (selected.contains(index)) {
      beam = TAVIX_TRY(beam_step(search, beam, ends));
    } else {
      // A state that cannot append the unselected transfer, because a predecessor has no end yet,
      // is dropped.
      std::vector<ExactEndpointBeamState> survivors;
      for (ExactEndpointBeamState& state : beam) {
        if (TAVIX_TRY(keep_in_place(state, index)))
          survivors.push_back(std::move(state));
      }
      beam = std::move(survivors);
    }
    if (beam.empty())
      return std::nullopt;
  }

  std::vector<CompletedState> completed;
  for (ExactEndpointBeamState& state : beam) {
    // A state that still holds unplaced selected transfers has no full order, so it is skipped.
    if (!state.remaining.empty())
      continue;
    bool complete = true;
    // The tail is appended in incumbent order, stopping at the first transfer whose predecessor
    // end is unknown. Such a state is then discarded.
    for (std::uint64_t position = end; position < transfer_count && complete; ++position)
      complete = TAVIX_TRY(keep_in_place(state, incumbent.order[position]));
    if (!complete)
      continue;
    state.state.finish_horizon();
    std::vector<std::uint64_t> order = incumbent.order;
    // Slot k of the chosen list is written at the k-th smallest selected position. Every
    // unselected position keeps its incumbent transfer.
    for (std::uint64_t slot = 0; slot < state.chosen.size(); ++slot)
      order[selected_positions[slot]] = state.chosen[slot];
    if (order == incumbent.order)
      continue;
    completed.push_back(CompletedState{std::move(order), schedule_plateau_score(state.state)});
  }
  return best_completed(
      std::move(completed),
      ExactEndpointBeamCandidate{.order = {},
                                 .selected_transfers = selected.size(),
                                 .begin = begin,
                                 .end = end,
                                 .beam_width = EXACT_BEAM_WIDTH,
                                 .evaluated_alternatives = search.evaluated_alternatives,
                                 .prefix_horizon = prefix.schedule.builder.event_cycles(),
                                 .predicted_score = {},
                                 .beam_scores = {}});
}

} // namespace tavix_codegen::exchange
