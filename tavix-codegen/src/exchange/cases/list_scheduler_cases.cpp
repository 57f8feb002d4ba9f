// Scenario cases of the greedy list scheduler: the input order changes nothing but the
// tie-break ranks, and in a multicast phase the per-tile word pressure always equals the words
// still to move through each tile.
#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "exchange/cases/exchange_cases.hpp"
#include "tavix_codegen/exchange/hazards.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/transfer_scheduler.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange::tests {

TAVIX_CASE(experimental_input_rank_does_not_renumber_semantic_transfers) {
  // One word from tile 0 to the same address on tile 1; the two transfers touch disjoint words.
  auto transfer = [](std::uint32_t address) {
    return PendingTransfer{.source = 0,
                           .source_shard = low::LowShardId::from_index(0),
                           .source_offset = 0,
                           .destinations = {{1, address}},
                           .source_address = address,
                           .words = 1};
  };
  const std::vector<PendingTransfer> transfers = {transfer(8), transfer(4)};

  const TransferScheduler original =
      TransferScheduler::create(transfers, 2, ExchangeInputOrder::Original);
  TAVIX_INVARIANT_EQ(original.input_rank(), (std::vector<std::uint64_t>{0, 0}),
                     "the original order ranks nothing, although the addresses descend");
  const TransferScheduler by_source_address =
      TransferScheduler::create(transfers, 2, ExchangeInputOrder::SourceAddress);
  TAVIX_INVARIANT_EQ(by_source_address.input_rank(), (std::vector<std::uint64_t>{1, 0}),
                     "source-address ranks");
  TAVIX_INVARIANT_EQ(memory_dependencies(transfers, 2), HazardEdges{},
                     "transfers of disjoint words have no hazard edge");
}

TAVIX_CASE(randomized_multicast_pressure_tracks_remaining_endpoint_work) {
  constexpr int ITERATIONS = 64;
  tavix_platform::CaseRng rng(0x7072657373757265); // "pressure"
  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    const auto tile_count = rng.range_inclusive<std::uint16_t>(3, 24);
    const auto transfer_count = rng.range_inclusive<std::uint64_t>(2, 128);

    std::vector<PendingTransfer> transfers;
    for (std::uint64_t index = 0; index < transfer_count; ++index) {
      const auto source = rng.range<std::uint16_t>(0, tile_count);
      // The first transfer always multicasts, so every phase here has dynamic pressure.
      const auto receivers =
          index == 0
              ? std::uint16_t{2}
              : rng.range_inclusive<std::uint16_t>(
                    1, static_cast<std::uint16_t>(std::min<std::uint16_t>(tile_count, 6) - 1));
      std::set<std::uint16_t> chosen;
      while (chosen.size() < receivers) {
        const auto tile = rng.range<std::uint16_t>(0, tile_count);
        if (tile != source)
          chosen.insert(tile);
      }
      PendingTransfer transfer{.source = source,
                               .source_shard = low::LowShardId::from_index(source),
                               .source_offset = 0,
                               .destinations = {},
                               .source_address = 0,
                               .words = rng.range_inclusive<std::uint32_t>(1, 4148)};
      for (const std::uint16_t tile : chosen)
        transfer.destinations.push_back(TransferDestination{.tile = tile, .address = 0});
      transfers.push_back(std::move(transfer));
    }

    std::vector<std::uint64_t> expected(tile_count, 0);
    for (const PendingTransfer& transfer : transfers) {
      for (const std::uint16_t tile : transfer.tiles()) {
        const auto sum = tavix_platform::checked_add<std::uint64_t>(expected[tile], transfer.words);
        TAVIX_INVARIANT(sum.has_value(), "case {}: expected pressure overflows", iteration);
        expected[tile] = *sum;
      }
    }

    TransferScheduler scheduler =
        TransferScheduler::create(transfers, tile_count, ExchangeInputOrder::Original);
    TAVIX_INVARIANT(scheduler.dynamic_word_pressure(),
                    "case {}: a phase with a multicast transfer has dynamic pressure", iteration);
    TAVIX_INVARIANT_EQ(scheduler.word_pressure(), expected, "case {}: initial pressure", iteration);
    for (std::uint64_t index = 0; index < transfers.size(); ++index) {
      scheduler.complete(index, 0);
      for (const std::uint16_t tile : transfers[index].tiles())
        expected[tile] =
            tavix_platform::saturating_sub<std::uint64_t>(expected[tile], transfers[index].words);
      TAVIX_INVARIANT_EQ(scheduler.word_pressure(), expected,
                         "case {}: pressure after completing transfer {}", iteration, index);
    }
    TAVIX_INVARIANT(std::ranges::all_of(expected, [](std::uint64_t words) { return words == 0; }),
                    "case {}: work remains after every transfer completed", iteration);
  }
}

} // namespace tavix_codegen::exchange::tests
