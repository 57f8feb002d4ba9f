// The greedy list scheduler that builds the first schedule of every phase: a ready queue of
// the transfers whose hazard predecessors are done, taken by earliest start and then a fixed
// chain of tie-breaks, and re-keyed lazily when a popped entry's tiles have become busy.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/options.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/tile_availability.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

// An entry of the ready queue. The greater entry is taken first: the smaller earliest start,
// then the larger endpoint pressure, fanout and word count, then the smaller input rank, source
// tile and index. The index makes entries of different transfers unequal.
struct ReadyTransfer {
  std::uint32_t earliest_start = 0;
  // The words still to move through the transfer's tiles, summed over them.
  std::uint64_t endpoint_pressure = 0;
  // The number of destinations.
  std::uint64_t fanout = 0;
  std::uint32_t words = 0;
  std::uint64_t input_rank = 0;
  std::uint16_t source = 0;
  std::uint64_t index = 0;

  friend std::strong_ordering operator<=>(const ReadyTransfer& left, const ReadyTransfer& right);
  bool operator==(const ReadyTransfer&) const = default;
};
TAVIX_DESCRIBE(ReadyTransfer, earliest_start, endpoint_pressure, fanout, words, input_rank, source,
               index)

// The transfer to schedule next and the cycle before which it cannot start.
struct NextTransfer {
  std::uint64_t index = 0;
  std::uint32_t earliest_start = 0;
  bool operator==(const NextTransfer&) const = default;
};
TAVIX_DESCRIBE(NextTransfer, index, earliest_start)

// Lives for one greedy pass over one phase and views its pending list, which must outlive it.
// Call `next`, and `complete` for each transfer it returns before calling `next` again; once
// `next` returns nothing, `is_complete` tells whether every transfer was handed out. The
// availability handed to `next` never falls from one call to the next, as a schedule's does not.
// Broken arithmetic, a tile outside the tile count and an index outside the list stop the case.
class TransferScheduler {
public:
  // Pushes every transfer without hazard predecessors with earliest start 0.
  [[nodiscard]] static TransferScheduler create(std::span<const PendingTransfer> transfers,
                                                std::uint16_t tile_count,
                                                ExchangeInputOrder input_order);
  // The same with the phase's hazard edges, `memory_dependencies` (transfers, tile_count),
  // which the caller computed once for every schedule of the phase.
  [[nodiscard]] static TransferScheduler create(std::span<const PendingTransfer> transfers,
                                                std::uint16_t tile_count,
                                                ExchangeInputOrder input_order,
                                                const HazardEdges& hazards);

  // `earliest_start` is the transfer's dependency-ready cycle.
  void push_ready(std::uint64_t index, std::uint32_t earliest_start);
  // `tile_availability` is the schedule's, one entry per tile.
  [[nodiscard]] std::optional<NextTransfer>
  next(std::span<const TileAvailability> tile_availability);
  void complete(std::uint64_t index, std::uint32_t completion);
  [[nodiscard]] bool is_complete() const { return completed_ == transfers_.size(); }

  // Per tile: the words of every transfer not yet completed that uses the tile, as far as
  // completions lower it (only in a phase with a multicast transfer).
  [[nodiscard]] const std::vector<std::uint64_t>& word_pressure() const { return word_pressure_; }
  [[nodiscard]] bool dynamic_word_pressure() const { return dynamic_word_pressure_; }
  // Per transfer: its position under the input order; all 0 under `Original`.
  [[nodiscard]] const std::vector<std::uint64_t>& input_rank() const { return input_rank_; }

private:
  TransferScheduler(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

  // Transfers with the same source and destination tiles (a signature) share the tiles'
  // availability and their summed pressure, so whether a stored start is stale and what it is
  // re-keyed to depend only on the signature and the stored start. The queue therefore holds
  // cohorts: a signature's ready transfers with one stored start and pressure, their ranks in a
  // pairing heap (nodes are ranks, `best` its root, NONE once the cohort is empty, and `worst`
  // the largest rank it holds). `rank` is a
  // transfer's place among all transfers by the fields of its `ReadyTransfer` that never
  // change, the endpoint pressure among them when no multicast lowers it; the stored pressure
  // is then 0.
  struct Cohort {
    std::uint64_t endpoint_pressure = 0;
    std::uint32_t earliest_start = 0;
    std::uint32_t signature = 0;
    std::uint32_t best = 0;
    std::uint32_t worst = 0;
    // The version of the cohort's one live queue entry; entries of other versions are dead.
    std::uint32_t version = 0;
  };
  // A cohort's queue entry, keyed by its best member.
  struct CohortEntry {
    std::uint64_t endpoint_pressure = 0;
    std::uint32_t earliest_start = 0;
    std::uint32_t rank = 0;
    std::uint32_t cohort = 0;
    std::uint32_t version = 0;
  };

  [[nodiscard]] std::uint64_t endpoint_pressure(const PendingTransfer& transfer) const;
  void prepare_queue();
  [[nodiscard]] std::uint64_t signature_pressure(std::uint32_t signature) const;
  [[nodiscard]] std::uint32_t
  signature_start(std::uint32_t signature,
                  std::span<const TileAvailability> tile_availability) const;
  void rekey(std::uint32_t cohort, std::uint32_t earliest_start);
  // The live cohort of the signature with this start and pressure, if it is the signature's
  // latest; otherwise NONE.
  [[nodiscard]] std::uint32_t latest_cohort(std::uint32_t signature, std::uint32_t earliest_start,
                                            std::uint64_t endpoint_pressure) const;
  // Adds the members under `ranks`, of which `worst` is the largest, to a queued cohort.
  void join(std::uint32_t cohort, std::uint32_t ranks, std::uint32_t worst);
  void open_cohort(std::uint32_t signature, std::uint32_t earliest_start,
                   std::uint64_t endpoint_pressure, std::uint32_t ranks, std::uint32_t worst);
  void close_cohort(std::uint32_t cohort);
  void push_entry(std::uint32_t cohort);
  // Removes the entry at the top or at one of its children.
  void remove_entry(std::size_t position);
  [[nodiscard]] bool live(const CohortEntry& entry) const;
  [[nodiscard]] std::uint32_t meld(std::uint32_t left, std::uint32_t right);
  [[nodiscard]] std::uint32_t pop_best(std::uint32_t root);

  std::span<const PendingTransfer> transfers_;
  std::vector<std::uint64_t> word_pressure_;
  bool dynamic_word_pressure_ = false;
  // Per transfer, the transfers with a hazard edge from it, ascending.
  std::vector<std::vector<std::uint64_t>> dependents_;
  // Per transfer, its hazard predecessors not yet completed.
  std::vector<std::uint64_t> indegrees_;
  // Per transfer, the latest completion reported for any of its hazard predecessors.
  std::vector<std::uint32_t> dependency_ready_;
  std::vector<std::uint64_t> input_rank_;
  std::vector<std::uint32_t> rank_;
  std::vector<std::uint32_t> index_by_rank_;
  std::vector<std::uint32_t> signature_;
  // Every signature's destination count, source and destination tiles (sorted), one after
  // another; per signature, where its list starts and its latest cohort.
  std::vector<std::uint32_t> signature_tiles_;
  std::vector<std::uint32_t> signature_tiles_at_;
  std::vector<std::uint32_t> signature_cohort_;
  // The pairing heaps' links, by rank.
  std::vector<std::uint32_t> first_child_;
  std::vector<std::uint32_t> next_sibling_;
  std::vector<std::uint32_t> pairing_scratch_;
  std::vector<Cohort> cohorts_;
  std::vector<std::uint32_t> free_cohorts_;
  // A binary heap whose top is the entry taken first, live or dead.
  std::vector<CohortEntry> ready_;
  std::uint64_t completed_ = 0;
};

} // namespace tavix_codegen::exchange
