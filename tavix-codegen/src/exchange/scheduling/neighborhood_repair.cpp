// The critical-neighbourhood repair. Keys are refreshed lazily: one is recomputed when it
// reaches the top of the queue and pushed again when anything in it changed, instead of
// re-keying every waiting transfer whenever a tile's availability, address or pressure moves.
#include "tavix_codegen/exchange/scheduling/neighborhood_repair.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exchange/scheduling/pending_lookup.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::exchange {

namespace {

std::uint64_t floor_square_root(std::uint64_t value) {
  auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(value)));
  while (root > 0 && root > value / root)
    --root;
  while (root + 1 <= value / (root + 1))
    ++root;
  return root;
}

void add_words(std::uint64_t& total, std::uint64_t words, const char* what) {
  total =
      tavix_platform::must_fit(tavix_platform::checked_add(total, words), "{} overflows u64", what);
}

// The chain of blocking predecessors back from the transfer that ends last (the highest index
// among equal ends); a chain that returns to a marked transfer stops there.
std::vector<bool> critical_path(const MaterializedSchedule& incumbent, std::uint64_t n) {
  std::vector<bool> critical(n, false);
  std::optional<std::uint64_t> latest;
  for (std::uint64_t index = 0; index < n && index < incumbent.timings.size(); ++index) {
    const std::optional<MaterializedTiming>& timing = incumbent.timings[index];
    if (timing && (!latest || timing->end >= incumbent.timings[*latest]->end))
      latest = index;
  }
  std::optional<std::uint64_t> current = latest;
  while (current) {
    TAVIX_INVARIANT(*current < n, "predecessor {} outside {} transfers", *current, n);
    if (critical[*current])
      break;
    critical[*current] = true;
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
    const std::uint64_t radius = std::max<std::uint64_t>(floor_square_root(length), 1);
    for (std::uint64_t position = 0; position < length; ++position) {
      if (!critical[tile_order[position]])
        continue;
      const std::uint64_t first = tavix_platform::saturating_sub(position, radius);
      const std::uint64_t past = tavix_platform::must_fit(
          tavix_platform::checked_add(position, radius + 1), "neighbourhood bound overflows");
      for (std::uint64_t marked = first; marked < std::min(past, length); ++marked)
        neighborhood[tile_order[marked]] = true;
    }
  }
  return neighborhood;
}

// A ready-queue entry: the `RepairReady` of one transfer with its incumbent rank and index
// pre-ranked into `rank`, and the fields taken in ascending order packed for the sort: the
// epoch above the complement of contiguous * 2 + neighbourhood mark, and the complement of the
// endpoint pressure.
struct QueuedRepair {
  std::uint64_t epoch_contiguity = 0;
  std::uint64_t inverse_pressure = 0;
  std::uint32_t rank = 0;
  std::uint32_t earliest_start = 0;
  bool operator==(const QueuedRepair&) const = default;
};

// Whether `left` is taken before `right`, two entries of one bucket: the order of their
// `RepairReady`s, whose earliest starts are equal.
bool taken_before_in_bucket(const QueuedRepair& left, const QueuedRepair& right) {
  if (left.epoch_contiguity != right.epoch_contiguity)
    return left.epoch_contiguity < right.epoch_contiguity;
  if (left.inverse_pressure != right.inverse_pressure)
    return left.inverse_pressure < right.inverse_pressure;
  return left.rank < right.rank;
}

// The heap algorithms' less-than inside one bucket: the entry taken later is the smaller.
bool taken_later(const QueuedRepair& left, const QueuedRepair& right) {
  return taken_before_in_bucket(right, left);
}

// The repair's ready queue: one bucket per earliest start, the buckets' starts in a heap. A
// stale entry almost always moves to a later start, and the coarse model's starts are sums of
// word counts, few against the entries, so a bucket fills while it waits and is sorted once
// when its start comes first; entries that arrive after that wait in a small heap beside it.
// Any priority queue takes the entries in the one order their unequal keys give.
class RepairQueue {
public:
  [[nodiscard]] bool empty() const { return starts_.empty(); }

  void push(const QueuedRepair& entry) {
    Bucket& bucket = buckets_[bucket_at(entry.earliest_start)];
    if (bucket.sorted.empty() && bucket.late.empty()) {
      bucket.waiting.push_back(entry);
      return;
    }
    bucket.late.push_back(entry);
    std::push_heap(bucket.late.begin(), bucket.late.end(), taken_later);
  }

  // The entry taken first; the queue must not be empty.
  [[nodiscard]] const QueuedRepair& top() {
    Bucket& bucket = buckets_[starts_.front().bucket];
    if (!bucket.waiting.empty()) {
      sort_taken_last_first(bucket.waiting);
      std::swap(bucket.sorted, bucket.waiting);
    }
    if (bucket.late.empty() || (!bucket.sorted.empty() &&
                                taken_before_in_bucket(bucket.sorted.back(), bucket.late.front())))
      return bucket.sorted.back();
    return bucket.late.front();
  }

  // Removes the entry `top` gave.
  void pop() {
    const std::uint32_t slot = starts_.front().bucket;
    Bucket& bucket = buckets_[slot];
    if (bucket.late.empty() ||
        (!bucket.sorted.empty() &&
         taken_before_in_bucket(bucket.sorted.back(), bucket.late.front()))) {
      bucket.sorted.pop_back();
    } else {
      std::pop_heap(bucket.late.begin(), bucket.late.end(), taken_later);
      bucket.late.pop_back();
    }
    if (!bucket.sorted.empty() || !bucket.late.empty())
      return;
    slot_by_start_.erase(starts_.front().start);
    if (cached_start_ == starts_.front().start)
      cached_slot_ = NONE;
    std::pop_heap(starts_.begin(), starts_.end(), later_start);
    starts_.pop_back();
    free_.push_back(slot);
  }

private:
  static constexpr std::uint32_t NONE = UINT32_MAX;

  struct Bucket {
    // Taken from the back.
    std::vector<QueuedRepair> sorted;
    // A heap of the entries that came once the bucket was sorted.
    std::vector<QueuedRepair> late;
    // Entries not yet sorted; only while the others are empty.
    std::vector<QueuedRepair> waiting;
  };
  struct Start {
    std::uint32_t start = 0;
    std::uint32_t bucket = 0;
  };

  // Sorts by `taken_later`. The epoch leads the order, and a bucket holds few epochs against
  // its entries, so a large bucket is first spread by epoch and each epoch sorted alone.
  void sort_taken_last_first(std::vector<QueuedRepair>& entries) {
    constexpr std::size_t SPREAD_FROM = 64;
    auto epoch = [](const QueuedRepair& entry) {
      return static_cast<std::uint32_t>(entry.epoch_contiguity >> 32);
    };
    const auto [lowest, highest] = std::ranges::minmax_element(
        entries, [&](const QueuedRepair& left, const QueuedRepair& right) {
          return epoch(left) < epoch(right);
        });
    const std::uint32_t first = epoch(*lowest);
    const std::uint64_t epochs = std::uint64_t{epoch(*highest)} - first + 1;
    if (entries.size() < SPREAD_FROM || epochs > entries.size() / 4 || epochs == 1) {
      std::sort(entries.begin(), entries.end(), taken_later);
      return;
    }
    // Later epochs first, as `taken_later` puts them.
    epoch_ends_.assign(epochs + 1, 0);
    for (const QueuedRepair& entry : entries)
      ++epoch_ends_[epochs - (epoch(entry) - first)];
    for (std::uint64_t group = 1; group <= epochs; ++group)
      epoch_ends_[group] += epoch_ends_[group - 1];
    spread_.resize(entries.size());
    for (const QueuedRepair& entry : entries)
      spread_[epoch_ends_[epochs - 1 - (epoch(entry) - first)]++] = entry;
    std::size_t begin = 0;
    for (std::uint64_t group = 0; group < epochs; ++group) {
      const std::size_t end = epoch_ends_[group];
      std::sort(spread_.begin() + static_cast<std::ptrdiff_t>(begin),
                spread_.begin() + static_cast<std::ptrdiff_t>(end), taken_later);
      begin = end;
    }
    std::swap(entries, spread_);
  }

  static bool later_start(const Start& left, const Start& right) {
    return left.start > right.start;
  }

  std::uint32_t bucket_at(std::uint32_t start) {
    if (cached_slot_ != NONE && cached_start_ == start)
      return cached_slot_;
    auto [found, inserted] = slot_by_start_.try_emplace(start, 0);
    if (inserted) {
      if (free_.empty()) {
        TAVIX_INVARIANT(buckets_.size() < NONE, "repair queue buckets overflow u32");
        found->second = static_cast<std::uint32_t>(buckets_.size());
        buckets_.emplace_back();
      } else {
        found->second = free_.back();
        free_.pop_back();
      }
      starts_.push_back(Start{.start = start, .bucket = found->second});
      std::push_heap(starts_.begin(), starts_.end(), later_start);
    }
    cached_start_ = start;
    cached_slot_ = found->second;
    return found->second;
  }

  std::vector<Bucket> buckets_;
  std::vector<std::uint32_t> free_;
  std::unordered_map<std::uint32_t, std::uint32_t> slot_by_start_;
  // A heap of the non-empty buckets, the earliest start on top.
  std::vector<Start> starts_;
  std::uint32_t cached_start_ = 0;
  std::uint32_t cached_slot_ = NONE;
  // Scratch of `sort_taken_last_first`.
  std::vector<std::size_t> epoch_ends_;
  std::vector<QueuedRepair> spread_;
};

// What a key and a placement read of one transfer.
struct RepairTransfer {
  std::uint32_t first_destination = 0;
  std::uint32_t destination_count = 0;
  std::uint32_t words = 0;
  std::uint32_t epoch = 0;
  std::uint16_t source = 0;
  // The neighbourhood mark, 0 or 1.
  std::uint16_t mark = 0;
};

// What a key reads of one tile, together in one place.
struct RepairTile {
  std::uint64_t word_pressure = 0;
  std::uint32_t send = 0;
  std::uint32_t receive = 0;
  std::uint32_t next_receive_address = 0;
  bool has_next_receive_address = false;
};

// The working data of one repair. Transfers are numbered by their place in the queue's order
// (incumbent rank, then index), and what a key reads of them is laid out in that order: pops
// follow the incumbent closely, so they read nearby records.
struct RepairState {
  std::vector<std::vector<std::uint64_t>> dependents;
  std::vector<std::uint64_t> indegrees;
  std::vector<RepairTile> tiles;
  // Per transfer, its place by incumbent rank and then index; and the inverse.
  std::vector<std::uint32_t> queue_rank;
  std::vector<std::uint64_t> index_by_queue_rank;
  // By place, what a key and a placement read of the transfer, in one record.
  std::vector<RepairTransfer> transfers;
  // Every transfer's destinations, by place.
  std::vector<TransferDestination> destinations;
  RepairQueue ready;

  // `repair_ready` for the transfer at `place`.
  [[nodiscard]] QueuedRepair key(std::uint32_t place) const {
    const RepairTransfer& transfer = transfers[place];
    const RepairTile& from = tiles[transfer.source];
    std::uint32_t earliest_start = from.send;
    std::uint32_t contiguous = 0;
    std::uint64_t endpoint_pressure = from.word_pressure;
    const TransferDestination* destination = destinations.data() + transfer.first_destination;
    for (const TransferDestination* const past = destination + transfer.destination_count;
         destination != past; ++destination) {
      const RepairTile& to = tiles[destination->tile];
      earliest_start = std::max(earliest_start, to.receive);
      if (to.has_next_receive_address && to.next_receive_address == destination->address)
        ++contiguous;
      TAVIX_INVARIANT(
          !__builtin_add_overflow(endpoint_pressure, to.word_pressure, &endpoint_pressure),
          "endpoint pressure overflows u64");
    }
    const std::uint32_t contiguity = contiguous * 2 + transfer.mark;
    return QueuedRepair{.epoch_contiguity = std::uint64_t{transfer.epoch} << 32 | ~contiguity,
                        .inverse_pressure = ~endpoint_pressure,
                        .rank = place,
                        .earliest_start = earliest_start};
  }

  void push(std::uint32_t place) { ready.push(key(place)); }
};

RepairState repair_state(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                         std::span<const std::uint64_t> incumbent_order,
                         const std::vector<bool>& neighborhood, const HazardEdges& hazards) {
  const std::uint64_t n = pending.size();
  TAVIX_INVARIANT(n <= UINT32_MAX, "{} transfers do not fit u32 ranks", n);
  TAVIX_INVARIANT(neighborhood.size() == n, "{} neighbourhood marks for {} transfers",
                  neighborhood.size(), n);
  RepairState state{.dependents = std::vector<std::vector<std::uint64_t>>(n),
                    .indegrees = std::vector<std::uint64_t>(n, 0),
                    .tiles = std::vector<RepairTile>(tile_count),
                    .queue_rank = std::vector<std::uint32_t>(n, 0),
                    .index_by_queue_rank = std::vector<std::uint64_t>(n),
                    .transfers = {},
                    .destinations = {},
                    .ready = {}};
  for (const auto& [before, after] : hazards) {
    state.dependents[before].push_back(after);
    add_words(state.indegrees[after], 1, "indegree");
  }
  std::vector<std::uint64_t> rank(n, 0);
  std::vector<bool> ranked(n, false);
  bool permutation = incumbent_order.size() == n;
  for (std::uint64_t position = 0; position < incumbent_order.size(); ++position) {
    const std::uint64_t index = incumbent_order[position];
    TAVIX_INVARIANT(index < n, "incumbent names transfer {} outside {}", index, n);
    rank[index] = position;
    permutation = permutation && !ranked[index];
    ranked[index] = true;
  }
  for (const PendingTransfer& transfer : pending) {
    // Keeps a count of contiguous receivers inside 31 bits.
    TAVIX_INVARIANT(transfer.destinations.size() < (std::uint64_t{1} << 31),
                    "transfer with {} destinations", transfer.destinations.size());
    for (const std::uint16_t tile : transfer.tiles()) {
      TAVIX_INVARIANT(tile < tile_count, "tile {} outside {} tiles", tile, tile_count);
      add_words(state.tiles[tile].word_pressure, transfer.words, "word pressure");
    }
  }
  // An incumbent that names every transfer once is already in (rank, index) order.
  if (permutation) {
    std::ranges::copy(incumbent_order, state.index_by_queue_rank.begin());
  } else {
    std::iota(state.index_by_queue_rank.begin(), state.index_by_queue_rank.end(), std::uint64_t{0});
    std::sort(state.index_by_queue_rank.begin(), state.index_by_queue_rank.end(),
              [&](std::uint64_t left, std::uint64_t right) {
                return std::pair(rank[left], left) < std::pair(rank[right], right);
              });
  }
  const std::uint64_t epoch_width = std::max<std::uint64_t>(floor_square_root(n), 1);
  state.transfers.reserve(n);
  for (std::uint64_t place = 0; place < n; ++place) {
    const std::uint64_t index = state.index_by_queue_rank[place];
    const PendingTransfer& transfer = pending[index];
    state.queue_rank[index] = static_cast<std::uint32_t>(place);
    TAVIX_INVARIANT(state.destinations.size() + transfer.destinations.size() <= UINT32_MAX,
                    "destination lists do not fit u32 offsets");
    state.transfers.push_back(RepairTransfer{
        .first_destination = static_cast<std::uint32_t>(state.destinations.size()),
        .destination_count = static_cast<std::uint32_t>(transfer.destinations.size()),
        .words = transfer.words,
        .epoch = static_cast<std::uint32_t>(rank[index] / epoch_width),
        .source = transfer.source,
        .mark = static_cast<std::uint16_t>(neighborhood[index] ? 1 : 0)});
    state.destinations.insert(state.destinations.end(), transfer.destinations.begin(),
                              transfer.destinations.end());
  }
  return state;
}

// Places the transfer at `place` in the coarse model: its source sends and every destination
// receives for its words from `start`. False when a cycle or a byte count leaves u32.
bool place_repair_transfer(RepairState& state, std::uint32_t place, std::uint32_t start) {
  const RepairTransfer& transfer = state.transfers[place];
  const std::uint32_t words = transfer.words;
  const auto end = tavix_platform::checked_add(start, words);
  if (!end)
    return false;
  state.tiles[transfer.source].send = *end;
  const auto bytes = tavix_platform::checked_mul(words, 4u);
  if (!bytes)
    return false;
  const std::span<const TransferDestination> destinations(
      state.destinations.data() + transfer.first_destination, transfer.destination_count);
  for (const TransferDestination& destination : destinations) {
    RepairTile& tile = state.tiles[destination.tile];
    tile.receive = *end;
    const auto next = tavix_platform::checked_add(destination.address, *bytes);
    tile.has_next_receive_address = next.has_value();
    tile.next_receive_address = next.value_or(0);
  }
  RepairTile& from = state.tiles[transfer.source];
  from.word_pressure = tavix_platform::saturating_sub<std::uint64_t>(from.word_pressure, words);
  for (const TransferDestination& destination : destinations) {
    RepairTile& tile = state.tiles[destination.tile];
    tile.word_pressure = tavix_platform::saturating_sub<std::uint64_t>(tile.word_pressure, words);
  }
  return true;
}

} // namespace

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

  RepairReady key{.earliest_start = availability[transfer.source].send,
                  .epoch = rank[index] / epoch_width,
                  .contiguous_receivers = 0,
                  .in_neighborhood = neighborhood[index],
                  .endpoint_pressure = 0,
                  .incumbent_rank = rank[index],
                  .index = index};
  for (const TransferDestination& destination : transfer.destinations) {
    key.earliest_start = std::max(key.earliest_start, availability[destination.tile].receive);
    if (next_receive_address[destination.tile] == destination.address)
      ++key.contiguous_receivers;
  }
  for (const std::uint16_t tile : transfer.tiles())
    add_words(key.endpoint_pressure, word_pressure[tile], "endpoint pressure");
  return key;
}

std::vector<std::uint64_t> critical_neighborhood_order(std::span<const PendingTransfer> pending,
                                                       std::uint16_t tile_count,
                                                       const MaterializedSchedule& incumbent) {
  return critical_neighborhood_order(pending, tile_count, incumbent,
                                     memory_dependencies(pending, tile_count));
}

std::vector<std::uint64_t> critical_neighborhood_order(std::span<const PendingTransfer> pending,
                                                       std::uint16_t tile_count,
                                                       const MaterializedSchedule& incumbent,
                                                       const HazardEdges& hazards) {
  const std::uint64_t n = pending.size();
  if (n < 2)
    return incumbent.order;
  const std::vector<bool> critical = critical_path(incumbent, n);
  std::vector<bool> neighborhood = neighborhood_of(pending, tile_count, incumbent.order, critical);
  if (std::ranges::count(neighborhood, true) < 2)
    return incumbent.order;

  RepairState state = repair_state(pending, tile_count, incumbent.order, neighborhood, hazards);
  for (std::uint64_t index = 0; index < n; ++index) {
    if (state.indegrees[index] == 0)
      state.push(state.queue_rank[index]);
  }
  std::vector<std::uint64_t> order;
  order.reserve(n);
  while (!state.ready.empty()) {
    const QueuedRepair popped = state.ready.top();
    const QueuedRepair refreshed = state.key(popped.rank);
    if (refreshed != popped) {
      // In place of popping the stale entry and pushing the fresh one.
      state.ready.pop();
      state.ready.push(refreshed);
      continue;
    }
    state.ready.pop();
    if (!place_repair_transfer(state, popped.rank, refreshed.earliest_start))
      return incumbent.order;
    const std::uint64_t index = state.index_by_queue_rank[popped.rank];
    order.push_back(index);
    for (const std::uint64_t dependent : state.dependents[index]) {
      TAVIX_INVARIANT(state.indegrees[dependent] > 0, "indegree of transfer {} below zero",
                      dependent);
      if (--state.indegrees[dependent] == 0)
        state.push(state.queue_rank[dependent]);
    }
    state.dependents[index].clear();
  }
  if (order.size() != n)
    return incumbent.order;
  return order;
}

} // namespace tavix_codegen::exchange
