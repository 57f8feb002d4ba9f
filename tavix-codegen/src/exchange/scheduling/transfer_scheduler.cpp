// The greedy list scheduler: word pressure per tile, hazard bookkeeping, the input ranks of the
// input orders, and the ready queue with lazy re-keying. Availability only grows, so an entry
// is re-keyed only when it is popped, never while it waits.
#include "tavix_codegen/exchange/scheduling/transfer_scheduler.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <tuple>
#include <utility>

#include "exchange/scheduling/ready_heap.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::exchange {

namespace {

// (first destination tile + tile_count - source) mod tile_count; 0 without destinations.
std::uint16_t rotation(const PendingTransfer& transfer, std::uint16_t tile_count) {
  // A transfer without destinations ranks at rotation 0, before any arithmetic.
  if (transfer.destinations.empty())
    return 0;
  // Adding tile_count before subtracting the source keeps the difference from going negative: with
  // 8 tiles, source 6 and first destination 2, shifted is 10, distance is 4, and the rotation is
  // 4.
  const std::uint16_t shifted = tavix_platform::must_fit(
      tavix_platform::checked_add(transfer.destinations.front().tile, tile_count),
      "destination rotation overflows u16");
  const std::uint16_t distance = tavix_platform::must_fit(
      tavix_platform::checked_sub(shifted, transfer.source), "destination rotation underflows u16");
  return static_cast<std::uint16_t>(distance % tile_count);
}

// The indices ordered by the input order's key, ties going to the lower index (the key's last
// element), so the order is total and the sort deterministic.
std::vector<std::uint64_t> input_order_sequence(std::span<const PendingTransfer> transfers,
                                                std::uint16_t tile_count,
                                                ExchangeInputOrder input_order) {
  // The indices start in input order; each case below reorders them.
  std::vector<std::uint64_t> indices(transfers.size());
  std::iota(indices.begin(), indices.end(), std::uint64_t{0});
  // `key` ties the fields that come before the index.
  auto sort_by = [&](auto key) {
    std::sort(indices.begin(), indices.end(), [&](std::uint64_t left, std::uint64_t right) {
      const auto left_key = key(left);
      const auto right_key = key(right);
      if (left_key != right_key)
        return left_key < right_key;
      // Equal keys fall back to the lower index, so no two indices compare equal.
      return left < right;
    });
  };
  switch (input_order) {
  case ExchangeInputOrder::Original:
    // An empty tuple is always equal to itself, so only the index decides and the sequence stays
    // the identity.
    sort_by([](std::uint64_t) { return std::tuple<>(); });
    break;
  case ExchangeInputOrder::SourceAddress:
    sort_by([&](std::uint64_t index) {
      const PendingTransfer& transfer = transfers[index];
      // std::tie compares by reference without copying; destination lists compare
      // lexicographically, element by element.
      return std::tie(transfer.source_address, transfer.source, transfer.destinations);
    });
    break;
  case ExchangeInputOrder::DestinationAddress:
    sort_by([&](std::uint64_t index) {
      const PendingTransfer& transfer = transfers[index];
      return std::tie(transfer.destinations, transfer.source, transfer.source_address);
    });
    break;
  case ExchangeInputOrder::RotatedDestination: {
    // Rotations are computed once per transfer instead of twice in every comparison.
    std::vector<std::uint16_t> rotations;
    rotations.reserve(transfers.size());
    for (const PendingTransfer& transfer : transfers)
      rotations.push_back(rotation(transfer, tile_count));
    sort_by([&](std::uint64_t index) {
      const PendingTransfer& transfer = transfers[index];
      return std::tie(rotations[index], transfer.source, transfer.destinations,
                      transfer.source_address);
    });
    break;
  }
  case ExchangeInputOrder::Reverse:
    // Reverse ranks purely by descending index, with no key at all.
    std::sort(indices.begin(), indices.end(), std::greater<>());
    break;
  }
  return indices;
}

} // namespace

// A greater entry is taken first: earlier start, then more endpoint pressure, wider fanout, more
// words, lower input rank, lower source and lower index. Because the index is last, entries of
// different transfers never compare equal.
std::strong_ordering operator<=>(const ReadyTransfer& left, const ReadyTransfer& right) {
  // Reversed fields compare right against left: the smaller value is the greater entry.
  if (auto order = right.earliest_start <=> left.earliest_start; order != 0)
    return order;
  if (auto order = left.endpoint_pressure <=> right.endpoint_pressure; order != 0)
    return order;
  if (auto order = left.fanout <=> right.fanout; order != 0)
    return order;
  if (auto order = left.words <=> right.words; order != 0)
    return order;
  if (auto order = right.input_rank <=> left.input_rank; order != 0)
    return order;
  if (auto order = right.source <=> left.source; order != 0)
    return order;
  return right.index <=> left.index;
}

// Only sizes the per-tile and per-transfer tables; create fills them.
TransferScheduler::TransferScheduler(std::span<const PendingTransfer> transfers,
                                     std::uint16_t tile_count)
    : transfers_(transfers), word_pressure_(tile_count, 0), dependents_(transfers.size()),
      indegrees_(transfers.size(), 0), dependency_ready_(transfers.size(), 0),
      input_rank_(transfers.size(), 0) {}

TransferScheduler TransferScheduler::create(std::span<const PendingTransfer> transfers,
                                            std::uint16_t tile_count,
                                            ExchangeInputOrder input_order) {
  // The hazard edges come from the transfers' memory dependencies on the given tiles.
  return create(transfers, tile_count, input_order, memory_dependencies(transfers, tile_count));
}

TransferScheduler TransferScheduler::create(std::span<const PendingTransfer> transfers,
                                            std::uint16_t tile_count,
                                            ExchangeInputOrder input_order,
                                            const HazardEdges& hazards) {
  TransferScheduler scheduler(transfers, tile_count);
  for (const PendingTransfer& transfer : transfers) {
    // Each tile listed by tiles() accumulates the words of every transfer touching it; the
    // pressure serves as a priority key.
    for (const std::uint16_t tile : transfer.tiles()) {
      TAVIX_INVARIANT(tile < tile_count, "transfer tile {} outside {} tiles", tile, tile_count);
      scheduler.word_pressure_[tile] =
          tavix_platform::must_fit(tavix_platform::checked_add<std::uint64_t>(
                                       scheduler.word_pressure_[tile], transfer.words),
                                   "word pressure overflows u64");
    }
  }

  // Each edge makes `after` wait for `before`. A repeated edge is counted twice in the indegree
  // and listed twice among the dependents, so each copy is also released once.
  for (const auto& [before, after] : hazards) {
    scheduler.dependents_[before].push_back(after);
    scheduler.indegrees_[after] = tavix_platform::must_fit(
        tavix_platform::checked_add<std::uint64_t>(scheduler.indegrees_[after], 1),
        "indegree overflows u64");
  }

  const std::vector<std::uint64_t> sequence =
      input_order_sequence(transfers, tile_count, input_order);
  // Under Original every input rank stays 0, so the input rank never separates two transfers and
  // the source and index decide.
  if (input_order != ExchangeInputOrder::Original) {
    for (std::uint64_t rank = 0; rank < sequence.size(); ++rank)
      scheduler.input_rank_[sequence[rank]] = rank;
  }

  // Pressure changes over time only when some transfer has several destinations; otherwise it
  // stays at its initial value and can be folded into the fixed ranks.
  scheduler.dynamic_word_pressure_ = std::ranges::any_of(
      transfers, [](const PendingTransfer& transfer) { return transfer.destinations.size() > 1; });
  // This must follow the input ranks and the dynamic flag, because prepare_queue reads both.
  scheduler.prepare_queue();

  // Transfers without predecessors start ready at cycle 0, which matches their dependency_ready_
  // value of 0, as push_ready requires.
  for (std::uint64_t index = 0; index < transfers.size(); ++index) {
    if (scheduler.indegrees_[index] == 0)
      scheduler.push_ready(index, 0);
  }
  return scheduler;
}

std::uint64_t TransferScheduler::endpoint_pressure(const PendingTransfer& transfer) const {
  std::uint64_t pressure = 0;
  for (const std::uint16_t tile : transfer.tiles()) {
    TAVIX_INVARIANT(tile < word_pressure_.size(), "transfer tile {} outside {} tiles", tile,
                    word_pressure_.size());
    // The sum counts a tile once for each time tiles() lists it.
    pressure = tavix_platform::must_fit(
        tavix_platform::checked_add<std::uint64_t>(pressure, word_pressure_[tile]),
        "endpoint pressure overflows u64");
  }
  return pressure;
}

namespace {

// Marks an empty link, an empty heap or a missing cohort; the invariant in prepare_queue keeps
// every rank below it.
constexpr std::uint32_t NONE = UINT32_MAX;

// Whether `left` is taken before `right`: the order of their best members' `ReadyTransfer`s.
bool taken_before(const auto& left, const auto& right) {
  // Works on cohort entries: the earlier start wins, then the higher pressure, then the lower
  // rank, and the rank already encodes every other field of the ReadyTransfer order.
  if (left.earliest_start != right.earliest_start)
    return left.earliest_start < right.earliest_start;
  if (left.endpoint_pressure != right.endpoint_pressure)
    return left.endpoint_pressure > right.endpoint_pressure;
  return left.rank < right.rank;
}

// `taken_before` as a type of its own, so that the heap moves inline it.
constexpr auto TAKEN_BEFORE = [](const auto& left, const auto& right) {
  return taken_before(left, right);
};

// For heaps that do not track where their entries are.
constexpr auto IGNORE_PLACE = [](const auto&, std::size_t) {};

} // namespace

void TransferScheduler::prepare_queue() {
  TAVIX_INVARIANT(transfers_.size() < UINT32_MAX, "{} transfers do not fit u32 ranks",
                  transfers_.size());
  // Every entry of one transfer shares these fields, so sorting them by the entries' own order
  // leaves only the start and, in a multicast phase, the pressure to compare.
  std::vector<ReadyTransfer> keys;
  keys.reserve(transfers_.size());
  for (std::uint64_t index = 0; index < transfers_.size(); ++index) {
    const PendingTransfer& transfer = transfers_[index];
    // Starts are all 0 here so they do not affect ranks. Under dynamic pressure the pressure is
    // also 0 here and is compared live in the entries instead; otherwise the fixed pressure goes
    // into the rank.
    keys.push_back(
        ReadyTransfer{.earliest_start = 0,
                      .endpoint_pressure = dynamic_word_pressure_ ? 0 : endpoint_pressure(transfer),
                      .fanout = transfer.destinations.size(),
                      .words = transfer.words,
                      .input_rank = input_rank_[index],
                      .source = transfer.source,
                      .index = index});
  }
  // Sorting descending puts the transfer taken first at rank 0, and since the index is part of the
  // key, the ranks form a permutation.
  std::sort(keys.begin(), keys.end(), std::greater<>());
  rank_.assign(transfers_.size(), 0);
  index_by_rank_.assign(transfers_.size(), 0);
  for (std::uint64_t rank = 0; rank < keys.size(); ++rank) {
    rank_[keys[rank].index] = static_cast<std::uint32_t>(rank);
    index_by_rank_[rank] = static_cast<std::uint32_t>(keys[rank].index);
  }
  // The pairing-heap links are indexed by rank, and every heap starts empty.
  first_child_.assign(transfers_.size(), NONE);
  next_sibling_.assign(transfers_.size(), NONE);

  // Signatures: the source and the destination tiles as a multiset, which is all that the
  // availability and the pressure of a transfer read.
  std::vector<std::uint32_t> tiles;
  std::vector<std::uint32_t> tiles_at;
  tiles_at.reserve(transfers_.size());
  // Each list is laid out as [destination count, source, sorted destinations]: source 3 sending to
  // tiles 5 and 1 gives [2, 3, 1, 5].
  for (const PendingTransfer& transfer : transfers_) {
    TAVIX_INVARIANT(tiles.size() + transfer.destinations.size() + 2 <= UINT32_MAX,
                    "tile lists do not fit u32 offsets");
    tiles_at.push_back(static_cast<std::uint32_t>(tiles.size()));
    tiles.push_back(static_cast<std::uint32_t>(transfer.destinations.size()));
    tiles.push_back(transfer.source);
    for (const TransferDestination& destination : transfer.destinations)
      tiles.push_back(destination.tile);
    // Only the destinations are sorted, so two transfers with the same tiles in a different order
    // share a signature.
    std::sort(tiles.end() - static_cast<std::ptrdiff_t>(transfer.destinations.size()), tiles.end());
  }
  auto list = [&](std::uint32_t index) {
    const std::uint32_t* first = tiles.data() + tiles_at[index];
    // The list spans its count plus 2 entries: the count itself, the source and the destinations.
    return std::span<const std::uint32_t>(first, first[0] + 2);
  };
  // Sorted by the destination count, the source and the first two destinations packed in one
  // integer, and by the whole list only where that leaves a tie.
  struct Headed {
    std::uint64_t head = 0;
    std::uint32_t index = 0;
  };
  std::vector<Headed> by_signature;
  by_signature.reserve(transfers_.size());
  for (std::uint32_t index = 0; index < transfers_.size(); ++index) {
    const std::span<const std::uint32_t> tile_list = list(index);
    // The 16-bit fields hold u16 tile numbers; for the list [2, 3, 1, 5] the head is 2<<48 | 3<<32
    // | 1<<16 | 5.
    const std::uint64_t count = std::min<std::uint64_t>(tile_list[0], 0xFFFF);
    const std::uint64_t first = count > 0 ? tile_list[2] : 0;
    const std::uint64_t second = count > 1 ? tile_list[3] : 0;
    by_signature.push_back(
        Headed{.head = count << 48 | std::uint64_t{tile_list[1]} << 32 | first << 16 | second,
               .index = index});
  }
  auto same_after_head = [&](const Headed& left, const Headed& right) {
    // With at most two destinations the head already holds the whole list, so equal heads mean
    // equal lists and no full comparison is needed.
    return left.head >> 48 <= 2 || std::ranges::equal(list(left.index), list(right.index));
  };
  std::sort(by_signature.begin(), by_signature.end(), [&](const Headed& left, const Headed& right) {
    if (left.head != right.head)
      return left.head < right.head;
    // With at most two destinations, equal heads compare as equal here, which keeps the ordering
    // strict and weak.
    return left.head >> 48 > 2 &&
           std::ranges::lexicographical_compare(list(left.index), list(right.index));
  });
  signature_.assign(transfers_.size(), 0);
  for (std::uint64_t position = 0; position < by_signature.size(); ++position) {
    const Headed& headed = by_signature[position];
    // Equal lists end up adjacent after the sort, so a new signature starts exactly where the head
    // or the full list differs from the previous entry.
    if (position == 0 || by_signature[position - 1].head != headed.head ||
        !same_after_head(by_signature[position - 1], headed)) {
      signature_tiles_at_.push_back(static_cast<std::uint32_t>(signature_tiles_.size()));
      // Each distinct list is stored once, in the same layout of count, source and destinations.
      signature_tiles_.insert(signature_tiles_.end(), list(headed.index).begin(),
                              list(headed.index).end());
    }
    // Signatures are numbered in sorted order, and every transfer sharing a list gets the same
    // number.
    signature_[headed.index] = static_cast<std::uint32_t>(signature_tiles_at_.size() - 1);
  }
  // No signature has an open cohort yet.
  signature_cohort_.assign(signature_tiles_at_.size(), NONE);
}

std::uint64_t TransferScheduler::signature_pressure(std::uint32_t signature) const {
  // Without dynamic pressure every cohort carries pressure 0, because the fixed pressure already
  // lives in the ranks.
  if (!dynamic_word_pressure_)
    return 0;
  const std::uint32_t* tile = signature_tiles_.data() + signature_tiles_at_[signature];
  std::uint64_t pressure = 0;
  // Positions 1 through count+1 are the source and the destinations, and a tile listed twice is
  // added twice.
  for (std::uint32_t position = 1; position <= tile[0] + 1; ++position)
    pressure = tavix_platform::must_fit(
        tavix_platform::checked_add<std::uint64_t>(pressure, word_pressure_[tile[position]]),
        "endpoint pressure overflows u64");
  return pressure;
}

std::uint32_t
TransferScheduler::signature_start(std::uint32_t signature,
                                   std::span<const TileAvailability> tile_availability) const {
  const std::uint32_t* tiles = signature_tiles_.data() + signature_tiles_at_[signature];
  auto availability = [&](std::uint32_t tile) -> const TileAvailability& {
    TAVIX_INVARIANT(tile < tile_availability.size(), "transfer tile {} outside {} tiles", tile,
                    tile_availability.size());
    return tile_availability[tile];
  };
  // A transfer can start once its source can send and every destination can receive: the maximum
  // of the source's send time and each destination's receive time.
  std::uint32_t start = availability(tiles[1]).send;
  for (std::uint32_t position = 2; position <= tiles[0] + 1; ++position)
    start = std::max(start, availability(tiles[position]).receive);
  return start;
}

// Pairing heaps over ranks: the root is the smallest rank, that is the best member.
std::uint32_t TransferScheduler::meld(std::uint32_t left, std::uint32_t right) {
  if (left == NONE)
    return right;
  if (right == NONE)
    return left;
  // The smaller rank becomes the root, and the other heap becomes its first child, ahead of the
  // root's former children.
  if (right < left)
    std::swap(left, right);
  next_sibling_[right] = first_child_[left];
  first_child_[left] = right;
  return left;
}

std::uint32_t TransferScheduler::pop_best(std::uint32_t root) {
  // The root is detached, and its children are then merged in two passes: pairs left to right,
  // then the pair results right to left.
  std::uint32_t child = std::exchange(first_child_[root], NONE);
  pairing_scratch_.clear();
  while (child != NONE) {
    const std::uint32_t second = next_sibling_[child];
    next_sibling_[child] = NONE;
    // An odd last child is kept as is, without a partner.
    if (second == NONE) {
      pairing_scratch_.push_back(child);
      break;
    }
    const std::uint32_t rest = next_sibling_[second];
    next_sibling_[second] = NONE;
    pairing_scratch_.push_back(meld(child, second));
    child = rest;
  }
  std::uint32_t merged = NONE;
  // Merging from the back makes the second pass run right to left.
  for (auto pair = pairing_scratch_.rbegin(); pair != pairing_scratch_.rend(); ++pair)
    merged = meld(*pair, merged);
  return merged;
}

std::uint32_t TransferScheduler::latest_cohort(std::uint32_t signature,
                                               std::uint32_t earliest_start,
                                               std::uint64_t endpoint_pressure) const {
  // Only the signature's most recent cohort is considered for reuse; older cohorts of the same
  // signature are not searched.
  const std::uint32_t latest = signature_cohort_[signature];
  if (latest == NONE)
    return NONE;
  const Cohort& cohort = cohorts_[latest];
  // That cohort is reused only while it is still open and carries the same start and pressure.
  if (cohort.best == NONE || cohort.signature != signature ||
      cohort.earliest_start != earliest_start || cohort.endpoint_pressure != endpoint_pressure)
    return NONE;
  return latest;
}

void TransferScheduler::push_entry(std::uint32_t cohort) {
  const Cohort& queued = cohorts_[cohort];
  // The entry takes a snapshot of the cohort's key, its best rank and its version; any later
  // version bump turns this entry dead.
  ready_.push_back(CohortEntry{.endpoint_pressure = queued.endpoint_pressure,
                               .earliest_start = queued.earliest_start,
                               .rank = queued.best,
                               .cohort = cohort,
                               .version = queued.version});
  sift_up(ready_, ready_.size() - 1, TAKEN_BEFORE, IGNORE_PLACE);
}

void TransferScheduler::remove_entry(std::size_t position) {
  ready_[position] = ready_.back();
  ready_.pop_back();
  // The last entry cannot come before the parent of the hole when that parent is the top.
  TAVIX_INVARIANT(position <= 2, "entry {} removed below the top's children", position);
  // If the removed entry was the last one, nothing is left at `position` to sift.
  if (position < ready_.size())
    sift_down(ready_, position, TAKEN_BEFORE, IGNORE_PLACE);
}

bool TransferScheduler::live(const CohortEntry& entry) const {
  return entry.version == cohorts_[entry.cohort].version;
}

// Merges a heap of ranks into the cohort. A new heap entry is pushed only when the best rank
// improves: with best 7, joining 3 bumps the version and pushes, while joining 9 changes nothing
// in the queue.
void TransferScheduler::join(std::uint32_t cohort, std::uint32_t ranks, std::uint32_t worst) {
  Cohort& joined = cohorts_[cohort];
  joined.worst = std::max(joined.worst, worst);
  const std::uint32_t best = joined.best;
  joined.best = meld(best, ranks);
  if (joined.best == best)
    return;
  joined.version += 1;
  push_entry(cohort);
}

void TransferScheduler::open_cohort(std::uint32_t signature, std::uint32_t earliest_start,
                                    std::uint64_t endpoint_pressure, std::uint32_t ranks,
                                    std::uint32_t worst) {
  std::uint32_t cohort = static_cast<std::uint32_t>(cohorts_.size());
  // A freed slot is reused when available. Its version is not reset, so entries left over from its
  // earlier use stay dead.
  if (free_cohorts_.empty()) {
    cohorts_.emplace_back();
  } else {
    cohort = free_cohorts_.back();
    free_cohorts_.pop_back();
  }
  Cohort& opened = cohorts_[cohort];
  opened.endpoint_pressure = endpoint_pressure;
  opened.earliest_start = earliest_start;
  opened.signature = signature;
  opened.best = ranks;
  opened.worst = worst;
  // The new cohort becomes the one later pushes of this signature can join.
  signature_cohort_[signature] = cohort;
  push_entry(cohort);
}

// Bumping the version kills the cohort's heap entry wherever it sits in the queue.
void TransferScheduler::close_cohort(std::uint32_t cohort) {
  cohorts_[cohort].best = NONE;
  cohorts_[cohort].version += 1;
  free_cohorts_.push_back(cohort);
}

void TransferScheduler::push_ready(std::uint64_t index, std::uint32_t earliest_start) {
  TAVIX_INVARIANT(index < transfers_.size(), "transfer {} outside {} transfers", index,
                  transfers_.size());
  // A stored start at least the dependency-ready cycle is what makes staleness a property of
  // the signature alone.
  TAVIX_INVARIANT(earliest_start == dependency_ready_[index],
                  "transfer {} queued at {} but dependency-ready at {}", index, earliest_start,
                  dependency_ready_[index]);
  const std::uint32_t signature = signature_[index];
  const std::uint64_t pressure = signature_pressure(signature);
  // A transfer joins the signature's latest cohort when the start and pressure match; otherwise it
  // opens a new cohort.
  if (const std::uint32_t cohort = latest_cohort(signature, earliest_start, pressure);
      cohort != NONE) {
    join(cohort, rank_[index], rank_[index]);
    return;
  }
  open_cohort(signature, earliest_start, pressure, rank_[index], rank_[index]);
}

// The top cohort's tiles became busy after its start was stored. One by one, its members would
// each be popped, found stale and queued again at (availability, pressure now) for as long as
// they still come before the next entry of the queue; they move together into the cohort of
// that key instead.
void TransferScheduler::rekey(std::uint32_t cohort, std::uint32_t earliest_start) {
  // A copy, because open_cohort may grow cohorts_ and invalidate references into it.
  const Cohort stale = cohorts_[cohort];
  const std::uint64_t pressure = signature_pressure(stale.signature);
  const std::uint32_t target = latest_cohort(stale.signature, earliest_start, pressure);
  // The next live entry is the better of the top's children once the dead ones are gone. Only
  // one with the same start and pressure can fall between the members, which go by rank.
  bool whole = stale.best == stale.worst;
  std::size_t next = 1;
  if (!whole) {
    // Dead entries at the top's children are removed until both are live, because removing one can
    // move another dead entry into place.
    while (ready_.size() > 1 && !live(ready_[1]))
      remove_entry(1);
    while (ready_.size() > 2 && !live(ready_[2]))
      remove_entry(2);
    if (next + 1 < ready_.size() && taken_before(ready_[next + 1], ready_[next]))
      ++next;
    // The members stay ahead of the next entry when it has a different start or pressure, or when
    // even the worst member's rank is below its rank.
    whole = next >= ready_.size() || ready_[next].earliest_start != stale.earliest_start ||
            ready_[next].endpoint_pressure != stale.endpoint_pressure ||
            stale.worst < ready_[next].rank;
  }
  // Starts only grow and pressures only shrink, so the key only worsens and sifting the top entry
  // down is enough.
  if (whole && target == NONE) {
    // In place of popping the stale entry and pushing the fresh one.
    Cohort& moved = cohorts_[cohort];
    moved.earliest_start = earliest_start;
    moved.endpoint_pressure = pressure;
    ready_.front().earliest_start = earliest_start;
    ready_.front().endpoint_pressure = pressure;
    signature_cohort_[stale.signature] = cohort;
    sift_down(ready_, 0, TAKEN_BEFORE, IGNORE_PLACE);
    return;
  }
  std::uint32_t moved = stale.best;
  std::uint32_t moved_worst = stale.worst;
  std::uint32_t kept = NONE;
  if (!whole) {
    // Members ranked below the next entry's rank are exactly the ones that would still be popped
    // before it.
    const std::uint32_t bound = ready_[next].rank;
    moved = NONE;
    kept = stale.best;
    // Members leave in rank order, so moved_worst ends as the highest rank that moved.
    while (kept != NONE && kept < bound) {
      const std::uint32_t member = kept;
      kept = pop_best(member);
      moved = meld(moved, member);
      moved_worst = member;
    }
    TAVIX_INVARIANT(moved != NONE, "a stale cohort's best member follows the next entry");
  }
  // If every member moved, the cohort closes and its entry leaves; otherwise the remaining members
  // keep the cohort and its entry sinks by the new best rank.
  if (kept == NONE) {
    close_cohort(cohort);
    remove_entry(0);
  } else {
    cohorts_[cohort].best = kept;
    ready_.front().rank = kept;
    sift_down(ready_, 0, TAKEN_BEFORE, IGNORE_PLACE);
  }
  // The moved members join the matching latest cohort if one exists, and otherwise open one at the
  // fresh key.
  if (target == NONE) {
    open_cohort(stale.signature, earliest_start, pressure, moved, moved_worst);
    return;
  }
  join(target, moved, moved_worst);
}

std::optional<NextTransfer>
TransferScheduler::next(std::span<const TileAvailability> tile_availability) {
  while (!ready_.empty()) {
    // Entries whose cohort changed after they were pushed are dropped here.
    if (!live(ready_.front())) {
      remove_entry(0);
      continue;
    }
    const std::uint32_t cohort = ready_.front().cohort;
    Cohort& top = cohorts_[cohort];
    const std::uint32_t start = signature_start(top.signature, tile_availability);
    // Every stored start is at least its transfer's dependency-ready cycle and at most its
    // fresh start, so a start that the tiles' availability does not pass still holds.
    if (start > top.earliest_start) {
      // A stored start that is too early gets the cohort re-keyed, and the loop then looks at the
      // new top.
      rekey(cohort, start);
      continue;
    }
    const std::uint32_t taken = top.best;
    // The best rank maps back to its transfer index, together with the cohort's stored start.
    const NextTransfer answer{.index = index_by_rank_[taken], .earliest_start = top.earliest_start};
    top.best = pop_best(taken);
    // An emptied cohort closes and its entry is removed; otherwise the entry takes the next best
    // rank, which is larger, so it sinks.
    if (top.best == NONE) {
      close_cohort(cohort);
      remove_entry(0);
    } else {
      ready_.front().rank = top.best;
      sift_down(ready_, 0, TAKEN_BEFORE, IGNORE_PLACE);
    }
    return answer;
  }
  return std::nullopt;
}

void TransferScheduler::complete(std::uint64_t index, std::uint32_t completion) {
  TAVIX_INVARIANT(index < transfers_.size(), "transfer {} outside {} transfers", index,
                  transfers_.size());
  completed_ = tavix_platform::must_fit(tavix_platform::checked_add<std::uint64_t>(completed_, 1),
                                        "completed count overflows u64");
  const PendingTransfer& transfer = transfers_[index];
  // Only dynamic pressure changes on completion; a fixed pressure is already part of the ranks.
  if (dynamic_word_pressure_) {
    for (const std::uint16_t tile : transfer.tiles())
      word_pressure_[tile] =
          tavix_platform::saturating_sub<std::uint64_t>(word_pressure_[tile], transfer.words);
  }
  // Taking the list empties it, so completing the same index again releases no dependent a second
  // time.
  const std::vector<std::uint64_t> dependents = std::exchange(dependents_[index], {});
  for (const std::uint64_t dependent : dependents) {
    // A dependent becomes ready at the latest completion among its predecessors.
    dependency_ready_[dependent] = std::max(dependency_ready_[dependent], completion);
    TAVIX_INVARIANT(indegrees_[dependent] > 0, "indegree of transfer {} below zero", dependent);
    indegrees_[dependent] -= 1;
    if (indegrees_[dependent] == 0)
      push_ready(dependent, dependency_ready_[dependent]);
  }
}

} // namespace tavix_codegen::exchange
