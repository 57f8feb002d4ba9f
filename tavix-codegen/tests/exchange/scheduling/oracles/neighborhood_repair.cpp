// Mirrors `exchange::critical_neighborhood_order` before its ready queue took pre-ranked keys;
// frozen (see the header).
#include "neighborhood_repair.hpp"

#include <algorithm>
#include <cmath>
#include <queue>

#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange::reference {

namespace {

// Computes a repaired order for a phase's pending transfers, falling back to the incumbent order
// whenever no repair applies or one fails. It marks the incumbent's critical path, the chain of
// blocking predecessors back from the latest-ending transfer, and widens those marks along each
// tile's incumbent sequence into a neighbourhood. It then list-schedules the memory-dependency
// graph, using a priority queue of ready keys and a coarse per-tile model of send and receive
// availability, next receive address and remaining word pressure. A popped key is recomputed
// against the current model and re-queued if stale, so a key sees model changes only when it
// reaches the top. The helper just below returns the integer floor square root, nudging the double
// estimate down and then up so precision loss cannot leave it off by one.
std::uint64_t floor_square_root(std::uint64_t value) {
  auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(value)));
  while (root > 0 && root > value / root)
    --root;
  while (root + 1 <= value / (root + 1))
    ++root;
  return root;
}

// Accumulates into `total` and stops on u64 overflow; `what` names the quantity in the failure
// message.
void add_words(std::uint64_t& total, std::uint64_t words, const char* what) {
  const auto sum = tavix_platform::checked_add(total, words);
  TAVIX_INVARIANT(sum.has_value(), "{} overflows u64", what);
  total = *sum;
}

// Bounds-checked access to a pending transfer by index.
const PendingTransfer& pending_at(std::span<const PendingTransfer> pending, std::uint64_t index) {
  TAVIX_INVARIANT(index < pending.size(), "transfer {} outside {} pending transfers", index,
                  pending.size());
  return pending[index];
}

// The chain of blocking predecessors back from the transfer that ends last (the highest index
// among equal ends); a chain that returns to a marked transfer stops there.
std::vector<bool> critical_path(const MaterializedSchedule& incumbent, std::uint64_t n) {
  std::vector<bool> critical(n, false);
  std::optional<std::uint64_t> latest;
  // Timings beyond `n` are ignored. The `>=` lets a later index win ties, so ends of 8 at
  // transfers 0 and 1 start the path at 1.
  for (std::uint64_t index = 0; index < n && index < incumbent.timings.size(); ++index) {
    const std::optional<MaterializedTiming>& timing = incumbent.timings[index];
    if (timing && (!latest || timing->end >= incumbent.timings[*latest]->end))
      latest = index;
  }
  std::optional<std::uint64_t> current = latest;
  while (current) {
    TAVIX_INVARIANT(*current < n, "predecessor {} outside {} transfers", *current, n);
    // A marked transfer means the chain looped back on itself; stopping here bounds the walk at
    // `n` steps.
    if (critical[*current])
      break;
    critical[*current] = true;
    // An index past the timing list counts as having no timing, which ends the chain.
    const std::optional<MaterializedTiming>& timing =
        *current < incumbent.timings.size() ? incumbent.timings[*current] : std::nullopt;
    current = timing ? timing->predecessor : std::nullopt;
  }
  return critical;
}

// The critical marks widened, on every tile's sequence of incumbent transfers, to the
// transfers within ⌊√length⌋ positions of a critical one.
std::vector<bool> neighborhood_of(std::span<const PendingTransfer> pending,
                                  std::uint16_t tile_count,
                                  std::span<const std::uint64_t> incumbent_order,
                                  const std::vector<bool>& critical) {
  // Each transfer is appended, in incumbent order, to the sequence of every tile that `tiles()`
  // names for it.
  std::vector<std::vector<std::uint64_t>> tile_orders(tile_count);
  for (const std::uint64_t index : incumbent_order) {
    for (const std::uint16_t tile : pending_at(pending, index).tiles()) {
      TAVIX_INVARIANT(tile < tile_count, "transfer {} names tile {} outside {} tiles", index, tile,
                      tile_count);
      tile_orders[tile].push_back(index);
    }
  }
  std::vector<bool> neighborhood = critical;
  for (const std::vector<std::uint64_t>& tile_order : tile_orders) {
    const std::uint64_t length = tile_order.size();
    // The radius is at least 1: lengths 0 to 3 give 1, length 4 gives 2.
    const std::uint64_t radius = std::max<std::uint64_t>(floor_square_root(length), 1);
    for (std::uint64_t position = 0; position < length; ++position) {
      // Only original critical marks are widened, so newly marked neighbours do not widen further.
      if (!critical[tile_order[position]])
        continue;
      // With position 1 and radius 2, the window is clamped to start at 0 and runs through
      // position 3, capped at the sequence length.
      const std::uint64_t first = tavix_platform::saturating_sub(position, radius);
      const auto past = tavix_platform::checked_add(position, radius + 1);
      TAVIX_INVARIANT(past.has_value(), "neighbourhood bound overflows");
      for (std::uint64_t marked = first; marked < std::min(*past, length); ++marked)
        neighborhood[tile_order[marked]] = true;
    }
  }
  return neighborhood;
}

// The working data of one repair.
struct RepairState {
  std::span<const PendingTransfer> pending;
  std::vector<bool> neighborhood;
  // Edges of the memory-dependency graph, from each transfer to the transfers that must follow it.
  std::vector<std::vector<std::uint64_t>> dependents;
  // Number of unplaced predecessors per transfer; a transfer becomes ready when this reaches 0.
  std::vector<std::uint64_t> indegrees;
  // Position in the incumbent order; transfers absent from it keep rank 0.
  std::vector<std::uint64_t> rank;
  std::uint64_t epoch_width = 1;
  // Words each tile still has to move, lowered as transfers are placed.
  std::vector<std::uint64_t> word_pressure;
  std::vector<TileAvailability> availability;
  // Byte address just past each tile's last received range; nullopt until a receive lands or when
  // that address overflowed.
  std::vector<std::optional<std::uint32_t>> next_receive_address;
  std::priority_queue<RepairReady> ready;

  // Keys are built from the model as it stands at push time and are not updated while they wait.
  void push(std::uint64_t index) {
    ready.push(reference::repair_ready(index, pending, availability, next_receive_address,
                                       word_pressure, rank, epoch_width, neighborhood));
  }
};

RepairState repair_state(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                         std::span<const std::uint64_t> incumbent_order,
                         std::vector<bool> neighborhood) {
  const std::uint64_t n = pending.size();
  // With n = 4 the epoch width is 2, so ranks 0–1 fall in epoch 0 and ranks 2–3 in epoch 1.
  RepairState state{.pending = pending,
                    .neighborhood = std::move(neighborhood),
                    .dependents = std::vector<std::vector<std::uint64_t>>(n),
                    .indegrees = std::vector<std::uint64_t>(n, 0),
                    .rank = std::vector<std::uint64_t>(n, 0),
                    .epoch_width = std::max<std::uint64_t>(floor_square_root(n), 1),
                    .word_pressure = std::vector<std::uint64_t>(tile_count, 0),
                    .availability = std::vector<TileAvailability>(tile_count),
                    .next_receive_address = std::vector<std::optional<std::uint32_t>>(tile_count),
                    .ready = {}};
  // A repeated pair adds both a repeated edge and a matching extra indegree, so the two counts
  // stay balanced.
  for (const auto& [before, after] : memory_dependencies(pending, tile_count)) {
    state.dependents[before].push_back(after);
    add_words(state.indegrees[after], 1, "indegree");
  }
  for (std::uint64_t position = 0; position < incumbent_order.size(); ++position) {
    const std::uint64_t index = incumbent_order[position];
    TAVIX_INVARIANT(index < n, "incumbent names transfer {} outside {}", index, n);
    state.rank[index] = position;
  }
  // A transfer's words count once for each tile entry that `tiles()` yields for it.
  for (const PendingTransfer& transfer : pending) {
    for (const std::uint16_t tile : transfer.tiles()) {
      TAVIX_INVARIANT(tile < tile_count, "tile {} outside {} tiles", tile, tile_count);
      add_words(state.word_pressure[tile], transfer.words, "word pressure");
    }
  }
  return state;
}

// Places the transfer in the coarse model: its source sends and every destination receives for
// `words` cycles from `start`. False when a cycle or a byte count leaves u32.
bool place(RepairState& state, const PendingTransfer& transfer, std::uint32_t start) {
  const auto end = tavix_platform::checked_add(start, transfer.words);
  if (!end)
    return false;
  // The source cannot send again until `end`.
  state.availability[transfer.source].send = *end;
  const auto bytes = tavix_platform::checked_mul(transfer.words, 4u);
  if (!bytes)
    return false;
  for (const TransferDestination& destination : transfer.destinations) {
    state.availability[destination.tile].receive = *end;
    // A 4-word receive at 0x1000 sets the tile's next address to 0x1010. An overflow stores
    // nullopt, which no later destination can match.
    const auto next = tavix_platform::checked_add(destination.address, *bytes);
    state.next_receive_address[destination.tile] =
        next ? std::optional<std::uint32_t>(*next) : std::nullopt;
  }
  // Saturating subtraction keeps pressure at 0 instead of wrapping.
  for (const std::uint16_t tile : transfer.tiles())
    state.word_pressure[tile] =
        tavix_platform::saturating_sub<std::uint64_t>(state.word_pressure[tile], transfer.words);
  return true;
}

} // namespace

// The ready queue pops the greatest key. Preference therefore runs: earlier start, earlier epoch,
// more contiguous receivers, inside the neighbourhood, more endpoint pressure, earlier incumbent
// rank, and finally lower index, which breaks every tie between distinct transfers.
std::strong_ordering operator<=>(const RepairReady& left, const RepairReady& right) {
  // Reversed fields compare right against left: the smaller value is the greater key.
  if (auto order = right.earliest_start <=> left.earliest_start; order != 0)
    return order;
  if (auto order = right.epoch <=> left.epoch; order != 0)
    return order;
  if (auto order = left.contiguous_receivers <=> right.contiguous_receivers; order != 0)
    return order;
  if (auto order = left.in_neighborhood <=> right.in_neighborhood; order != 0)
    return order;
  if (auto order = left.endpoint_pressure <=> right.endpoint_pressure; order != 0)
    return order;
  if (auto order = right.incumbent_rank <=> left.incumbent_rank; order != 0)
    return order;
  return right.index <=> left.index;
}

RepairReady repair_ready(std::uint64_t index, std::span<const PendingTransfer> pending,
                         std::span<const TileAvailability> availability,
                         std::span<const std::optional<std::uint32_t>> next_receive_address,
                         std::span<const std::uint64_t> word_pressure,
                         std::span<const std::uint64_t> rank, std::uint64_t epoch_width,
                         const std::vector<bool>& neighborhood) {
  const PendingTransfer& transfer = pending_at(pending, index);
  TAVIX_INVARIANT(index < rank.size() && index < neighborhood.size(),
                  "transfer {} outside the repair's {} ranks", index, rank.size());
  TAVIX_INVARIANT(epoch_width > 0, "epoch width is 0");
  for (const std::uint16_t tile : transfer.tiles())
    TAVIX_INVARIANT(tile < availability.size() && tile < next_receive_address.size() &&
                        tile < word_pressure.size(),
                    "transfer {} names tile {} outside the repair's tiles", index, tile);

  // The start begins at the source's send availability and is raised to the latest availability of
  // any destination's receive.
  RepairReady key{.earliest_start = availability[transfer.source].send,
                  .epoch = rank[index] / epoch_width,
                  .contiguous_receivers = 0,
                  .in_neighborhood = neighborhood[index],
                  .endpoint_pressure = 0,
                  .incumbent_rank = rank[index],
                  .index = index};
  for (const TransferDestination& destination : transfer.destinations) {
    key.earliest_start = std::max(key.earliest_start, availability[destination.tile].receive);
    // A nullopt next address never equals a destination address, so an unknown tile never counts
    // as contiguous.
    if (next_receive_address[destination.tile] == destination.address)
      ++key.contiguous_receivers;
  }
  // With pressures 1, 2, 4 and 8 on tiles 0 to 3, a transfer touching all four gets 15.
  for (const std::uint16_t tile : transfer.tiles())
    add_words(key.endpoint_pressure, word_pressure[tile], "endpoint pressure");
  return key;
}

std::vector<std::uint64_t> critical_neighborhood_order(std::span<const PendingTransfer> pending,
                                                       std::uint16_t tile_count,
                                                       const MaterializedSchedule& incumbent) {
  const std::uint64_t n = pending.size();
  // With fewer than two transfers there is nothing to reorder.
  if (n < 2)
    return incumbent.order;
  const std::vector<bool> critical = critical_path(incumbent, n);
  std::vector<bool> neighborhood = neighborhood_of(pending, tile_count, incumbent.order, critical);
  // A neighbourhood holding a single transfer leaves nothing to trade places with.
  if (std::ranges::count(neighborhood, true) < 2)
    return incumbent.order;

  RepairState state = repair_state(pending, tile_count, incumbent.order, std::move(neighborhood));
  // Roots of the dependency graph seed the queue; every other transfer is pushed when its last
  // predecessor is placed.
  for (std::uint64_t index = 0; index < n; ++index) {
    if (state.indegrees[index] == 0)
      state.push(index);
  }
  std::vector<std::uint64_t> order;
  order.reserve(n);
  while (!state.ready.empty()) {
    const RepairReady popped = state.ready.top();
    state.ready.pop();
    const RepairReady refreshed = reference::repair_ready(
        popped.index, pending, state.availability, state.next_receive_address, state.word_pressure,
        state.rank, state.epoch_width, state.neighborhood);
    // A key made stale by placements since its push is re-queued with current values and must
    // compete again; the state changes only on placement, so a re-queued key matches when next
    // popped unless something was placed in between.
    if (refreshed != popped) {
      state.ready.push(refreshed);
      continue;
    }
    // An overflowing end or byte count abandons the repair and returns the incumbent order.
    if (!place(state, pending[popped.index], refreshed.earliest_start))
      return incumbent.order;
    order.push_back(popped.index);
    for (const std::uint64_t dependent : state.dependents[popped.index]) {
      TAVIX_INVARIANT(state.indegrees[dependent] > 0, "indegree of transfer {} below zero",
                      dependent);
      if (--state.indegrees[dependent] == 0)
        state.push(dependent);
    }
    // Each transfer is placed once, so its outgoing edges are not needed again.
    state.dependents[popped.index].clear();
  }
  // A dependency cycle leaves some indegrees above zero, and the order comes up short.
  if (order.size() != n)
    return incumbent.order;
  return order;
}

} // namespace tavix_codegen::exchange::reference
