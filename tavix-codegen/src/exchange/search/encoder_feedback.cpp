// What the search driver learns when the exact materialization of a critical-window order does
// not improve on the model's promise: cuts that demand a different order near the end of each
// critical endpoint, and delays between consecutive transfers that the encoder separated by
// more than the model assumed.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "exchange/search/order_search_support.hpp"
#include "tavix_codegen/exchange/search/critical_window.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::exchange {

namespace {

// A cut looks at this many selected activities at the end of an endpoint, or around its last
// receive address discontinuity.
constexpr std::uint64_t CUT_WINDOW_ACTIVITIES = 12;
// A cutover window starts at most this many activities before the activity that breaks address
// continuity.
constexpr std::uint64_t CUT_WINDOW_BEFORE_CUTOVER = 6;
// Cuts over fewer distinct transfers, fewer recorded pairs, or fewer than two terminal transfers
// to pick a final one from are not emitted.
constexpr std::uint64_t MINIMUM_CUT_TRANSFERS = 3;
constexpr std::uint64_t MINIMUM_CUT_PAIRS = 3;
constexpr std::uint64_t MINIMUM_TERMINAL_TRANSFERS = 2;

// One critical tile seen in the single role, send or receive, that critical_role reports for it;
// only activities of the matching kind are kept.
struct CriticalEndpoint {
  std::uint16_t tile = 0;
  BottleneckRole role = BottleneckRole::Send;
  // The endpoint's activities in exact, by (start cycle, exact rank, transfer index).
  std::vector<ExchangeActivity> activities;
};

// Endpoints follow the order of critical_tiles; a tile with no activity list gives an endpoint
// with no activities, which later yields no cut and no transition cost.
std::vector<CriticalEndpoint> critical_endpoints(const MaterializedSchedule& exact,
                                                 std::span<const std::uint64_t> exact_rank) {
  std::vector<CriticalEndpoint> endpoints;
  for (const std::uint16_t tile : critical_tiles(exact)) {
    CriticalEndpoint endpoint{.tile = tile, .role = critical_role(exact, tile), .activities = {}};
    const ExchangeActivityKind kind = activity_kind(endpoint.role);
    if (tile < exact.activities.size()) {
      for (const ExchangeActivity& activity : exact.activities[tile]) {
        if (activity.kind == kind)
          endpoint.activities.push_back(activity);
      }
    }
    // A transfer beyond exact_rank sorts with UNRANKED, and the start cycle comes first, so rank
    // only breaks ties between activities that start together.
    std::ranges::sort(endpoint.activities, {}, [&](const ExchangeActivity& activity) {
      const std::uint64_t rank =
          activity.transfer < exact_rank.size() ? exact_rank[activity.transfer] : UNRANKED;
      return std::tuple{activity.start_cycle, rank, activity.transfer};
    });
    endpoints.push_back(std::move(endpoint));
  }
  return endpoints;
}

bool is_selected(const std::set<std::uint64_t>& selected, const ExchangeActivity& activity) {
  return selected.contains(activity.transfer);
}

// The last w at which two selected receives follow each other without the second continuing
// where the first stopped.
std::optional<std::uint64_t> address_cutover(const CriticalEndpoint& endpoint,
                                             const std::set<std::uint64_t>& selected) {
  // Send endpoints have no address cutover and always fall back to the terminal window.
  if (endpoint.role != BottleneckRole::Receive)
    return std::nullopt;
  const std::vector<ExchangeActivity>& activities = endpoint.activities;
  // Walks adjacent pairs from the end: with 5 activities next runs 4, 3, 2, 1, and the value
  // returned is the index of the earlier activity of the first broken pair met.
  for (std::uint64_t next = activities.size(); next-- > 1;) {
    const ExchangeActivity& earlier = activities[next - 1];
    const ExchangeActivity& later = activities[next];
    if (!is_selected(selected, earlier) || !is_selected(selected, later))
      continue;
    // A receive of 8 words at address 256 ends at 256 + 32 = 288, so the next selected receive
    // continues only if it starts at 288; an end that overflows also counts as a break.
    const std::uint32_t bytes = tavix_platform::saturating_mul<std::uint32_t>(4, earlier.words);
    const std::optional<std::uint32_t> end =
        tavix_platform::checked_add<std::uint32_t>(earlier.address, bytes);
    if (!end || *end != later.address)
      return next - 1;
  }
  return std::nullopt;
}

// Sorted by (exact rank, index) without repeats.
std::vector<std::uint64_t> ranked_transfers(std::vector<std::uint64_t> transfers,
                                            std::span<const std::uint64_t> exact_rank) {
  auto key = [&](std::uint64_t transfer) {
    return std::pair{transfer < exact_rank.size() ? exact_rank[transfer] : UNRANKED, transfer};
  };
  std::ranges::sort(transfers, {}, key);
  // Equal transfers share a key and so sit next to each other after the sort, which lets unique
  // drop them; a transfer seen twice in the window counts once.
  const auto repeats = std::ranges::unique(transfers);
  transfers.erase(repeats.begin(), repeats.end());
  return transfers;
}

// The transfers of the last few selected activities, ranked.
std::vector<std::uint64_t> terminal_transfers(const CriticalEndpoint& endpoint,
                                              const std::set<std::uint64_t>& selected,
                                              std::span<const std::uint64_t> exact_rank) {
  std::vector<std::uint64_t> transfers;
  // Counts up to CUT_WINDOW_ACTIVITIES selected activities from the latest backwards before
  // repeats are removed, so fewer distinct transfers may remain.
  for (auto activity = endpoint.activities.rbegin();
       activity != endpoint.activities.rend() && transfers.size() < CUT_WINDOW_ACTIVITIES;
       ++activity) {
    if (is_selected(selected, *activity))
      transfers.push_back(activity->transfer);
  }
  return ranked_transfers(std::move(transfers), exact_rank);
}

std::vector<std::uint64_t> cut_window(const CriticalEndpoint& endpoint,
                                      std::optional<std::uint64_t> cutover,
                                      const std::set<std::uint64_t>& selected,
                                      std::span<const std::uint64_t> exact_rank) {
  if (!cutover)
    return terminal_transfers(endpoint, selected, exact_rank);
  // Centres on the later activity of the broken pair: cutover 9 gives centre 10, begin 4 and end
  // min(16, activity count), while cutover 2 gives begin 0. The window spans activity positions,
  // so unselected activities inside it shrink the result.
  const std::uint64_t centre = *cutover + 1;
  const std::uint64_t begin = centre - std::min(centre, CUT_WINDOW_BEFORE_CUTOVER);
  const std::uint64_t end =
      std::min<std::uint64_t>(begin + CUT_WINDOW_ACTIVITIES, endpoint.activities.size());
  std::vector<std::uint64_t> transfers;
  for (std::uint64_t index = begin; index < end; ++index) {
    if (is_selected(selected, endpoint.activities[index]))
      transfers.push_back(endpoint.activities[index].transfer);
  }
  return ranked_transfers(std::move(transfers), exact_rank);
}

std::optional<EncoderFeedbackCut> endpoint_cut(const CriticalWindowCandidate& candidate,
                                               const CriticalEndpoint& endpoint,
                                               const std::set<std::uint64_t>& selected,
                                               std::span<const std::uint64_t> exact_rank) {
  const std::optional<std::uint64_t> cutover = address_cutover(endpoint, selected);
  const std::vector<std::uint64_t> window = cut_window(endpoint, cutover, selected, exact_rank);
  if (window.size() < MINIMUM_CUT_TRANSFERS)
    return std::nullopt;
  EncoderFeedbackCut cut{.tile = endpoint.tile,
                         .role = endpoint.role,
                         .pair_assignments = {},
                         .minimum_changes = 1,
                         .final_transfer = 0,
                         .final_alternatives = {},
                         .address_cutover = cutover.has_value()};
  // Every pair of window transfers must have an assignment recorded in the candidate; a single
  // missing pair drops the whole cut instead of emitting a partial one.
  for (std::uint64_t left = 0; left < window.size(); ++left) {
    for (std::uint64_t right = left + 1; right < window.size(); ++right) {
      // Keyed with the smaller transfer index first, the same form used for the lookup in
      // exact_encoder_transition_costs.
      const TransferPair pair = std::minmax(window[left], window[right]);
      const auto recorded = candidate.pair_assignments.find(pair);
      if (recorded == candidate.pair_assignments.end())
        return std::nullopt;
      cut.pair_assignments.emplace_back(pair, recorded->second);
    }
  }
  if (cut.pair_assignments.size() < MINIMUM_CUT_PAIRS)
    return std::nullopt;
  // The terminal set comes from the endpoint's last selected activities even when the pair window
  // was centred on a cutover; its highest-ranked transfer becomes the final one and the rest its
  // alternatives.
  std::vector<std::uint64_t> terminal = terminal_transfers(endpoint, selected, exact_rank);
  if (terminal.size() < MINIMUM_TERMINAL_TRANSFERS)
    return std::nullopt;
  cut.final_transfer = terminal.back();
  terminal.pop_back();
  cut.final_alternatives = std::move(terminal);
  return cut;
}

const ExchangeActivity* first_activity(const MaterializedSchedule& schedule, std::uint16_t tile,
                                       ExchangeActivityKind kind, std::uint64_t transfer) {
  // Returns the first matching activity on the tile, or nullptr when the tile or such an activity
  // is absent.
  if (tile >= schedule.activities.size())
    return nullptr;
  for (const ExchangeActivity& activity : schedule.activities[tile]) {
    if (activity.kind == kind && activity.transfer == transfer)
      return &activity;
  }
  return nullptr;
}

const MaterializedTiming* timing_of(const MaterializedSchedule& schedule, std::uint64_t transfer) {
  if (transfer >= schedule.timings.size() || !schedule.timings[transfer])
    return nullptr;
  return &*schedule.timings[transfer];
}

std::int64_t difference(std::int64_t later, std::int64_t earlier) {
  // Overflow goes to must_fit with a message instead of being clamped, unlike the saturating
  // subtraction used for the delay.
  return tavix_platform::must_fit(tavix_platform::checked_sub(later, earlier),
                                  "separation {} - {} overflows", later, earlier);
}

} // namespace

// Produces at most one cut per critical endpoint, dropping any cut equal to one already gathered.
std::vector<EncoderFeedbackCut>
exact_encoder_feedback_cuts(const CriticalWindowCandidate& candidate,
                            const MaterializedSchedule& exact) {
  const std::set<std::uint64_t> selected(candidate.selected.begin(), candidate.selected.end());
  const std::vector<std::uint64_t> exact_rank = order_ranks(exact.order, exact.timings.size());
  std::vector<EncoderFeedbackCut> cuts;
  for (const CriticalEndpoint& endpoint : critical_endpoints(exact, exact_rank)) {
    std::optional<EncoderFeedbackCut> cut = endpoint_cut(candidate, endpoint, selected, exact_rank);
    if (cut && std::ranges::find(cuts, *cut) == cuts.end())
      cuts.push_back(std::move(*cut));
  }
  return cuts;
}

std::vector<EncoderTransitionCost>
exact_encoder_transition_costs(const CriticalWindowCandidate& candidate,
                               const MaterializedSchedule& incumbent,
                               const MaterializedSchedule& exact) {
  const std::set<std::uint64_t> selected(candidate.selected.begin(), candidate.selected.end());
  const std::vector<std::uint64_t> exact_rank = order_ranks(exact.order, exact.timings.size());
  std::vector<EncoderTransitionCost> costs;
  for (const CriticalEndpoint& endpoint : critical_endpoints(exact, exact_rank)) {
    const ExchangeActivityKind kind = activity_kind(endpoint.role);
    // Only consecutive activities on the same endpoint are compared, and a pair counts if either
    // of its transfers is selected.
    for (std::uint64_t next = 1; next < endpoint.activities.size(); ++next) {
      const std::uint64_t before = endpoint.activities[next - 1].transfer;
      const std::uint64_t after = endpoint.activities[next].transfer;
      if (!selected.contains(before) && !selected.contains(after))
        continue;
      const auto solved = candidate.pair_assignments.find(std::minmax(before, after));
      // Keeps a pair only when the solved assignment matches the order that exact realised here:
      // for before 7 and after 3 the key is (3, 7) and the stored value must be false.
      if (solved == candidate.pair_assignments.end() || solved->second != (before < after))
        continue;
      const ExchangeActivity* incumbent_before =
          first_activity(incumbent, endpoint.tile, kind, before);
      const ExchangeActivity* incumbent_after =
          first_activity(incumbent, endpoint.tile, kind, after);
      const MaterializedTiming* incumbent_before_timing = timing_of(incumbent, before);
      const MaterializedTiming* incumbent_after_timing = timing_of(incumbent, after);
      const MaterializedTiming* exact_before_timing = timing_of(exact, before);
      const MaterializedTiming* exact_after_timing = timing_of(exact, after);
      // A transfer without an activity of this kind on the tile in the incumbent, or without
      // timing in either schedule, gives no estimate, and the pair is skipped.
      if (incumbent_before == nullptr || incumbent_after == nullptr ||
          incumbent_before_timing == nullptr || incumbent_after_timing == nullptr ||
          exact_before_timing == nullptr || exact_after_timing == nullptr)
        continue;
      // The least start difference the model enforces when before precedes after here.
      const std::int64_t modelled_separation =
          difference(difference(incumbent_before->end_cycle, incumbent_before_timing->start),
                     difference(incumbent_after->start_cycle, incumbent_after_timing->start));
      // If before's activity ends 40 cycles after its transfer start and after's activity starts
      // 10 cycles after its own, the modelled separation is 30; exact starts 45 cycles apart then
      // give a delay of 15.
      const std::int64_t exact_separation =
          difference(exact_after_timing->start, exact_before_timing->start);
      const std::int64_t delay =
          tavix_platform::saturating_sub(exact_separation, modelled_separation);
      // Pairs that exact spaced no wider than the model assumed are not reported.
      if (delay <= 0)
        continue;
      // A repeat of the same tile, role and ordered pair keeps a single entry that holds the
      // largest delay seen.
      const auto held = std::ranges::find_if(costs, [&](const EncoderTransitionCost& cost) {
        return cost.tile == endpoint.tile && cost.role == endpoint.role && cost.before == before &&
               cost.after == after;
      });
      if (held != costs.end()) {
        held->delay = std::max(held->delay, delay);
        continue;
      }
      costs.push_back(EncoderTransitionCost{.tile = endpoint.tile,
                                            .role = endpoint.role,
                                            .before = before,
                                            .after = after,
                                            .delay = delay});
    }
  }
  return costs;
}

} // namespace tavix_codegen::exchange
