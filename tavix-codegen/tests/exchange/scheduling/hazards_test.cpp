// Memory-hazard edges on hand-worked phases, and on random phases against a plain byte-by-byte
// replay; coalescing of chunks up to one transfer's words.
#include "tavix_codegen/exchange/scheduling/hazards.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "../support.hpp"
#include "tavix_codegen/exchange/scheduling/coalescing.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange {
namespace {

using testing::transfer;

// One hand-worked phase with a name for failure messages and the exact edge set
// `memory_dependencies` must return for it; an edge (a, b) means transfer b must wait for transfer
// a.
struct HazardCase {
  const char* name;
  std::vector<PendingTransfer> transfers;
  HazardEdges expected;
};

// Each word is 4 bytes, so a 4-word transfer covers 16 bytes. In "write over bytes read earlier",
// transfer 0 reads tile 0 at 0x100..0x10F and transfer 1 writes tile 0 at 0x108..0x117. The common
// bytes 0x108..0x10F give the edge (0, 1). In "ranges that only touch end to end", tile 1 takes
// writes at 0x100..0x10F and 0x110..0x11F and a read at 0x0F0..0x0FF, and none of these share a
// byte.
TEST(MemoryDependencies, OrdersWritesAfterEveryAccessAndReadsAfterWritesOnOverlappingBytes) {
  const std::vector<HazardCase> cases = {
      {"empty phase", {}, {}},
      {"two reads of the same bytes",
       {transfer(0, 0x100, {{1, 0x100}}, 4), transfer(0, 0x100, {{2, 0x100}}, 4)},
       {}},
      {"write over bytes read earlier",
       {transfer(0, 0x100, {{1, 0x800}}, 4), transfer(2, 0x100, {{0, 0x108}}, 4)},
       {{0, 1}}},
      {"read of bytes written earlier",
       {transfer(2, 0x100, {{0, 0x100}}, 4), transfer(0, 0x10C, {{1, 0x100}}, 4)},
       {{0, 1}}},
      {"two writes of the same bytes",
       {transfer(0, 0x100, {{1, 0x100}}, 4), transfer(2, 0x100, {{1, 0x10C}}, 4)},
       {{0, 1}}},
      {"ranges that only touch end to end",
       {transfer(0, 0x100, {{1, 0x100}}, 4), transfer(2, 0x100, {{1, 0x110}}, 4),
        transfer(1, 0x0F0, {{2, 0x800}}, 4)},
       {}},
      {"read, write, write: the second write follows only the first",
       {transfer(0, 0x100, {{1, 0x800}}, 4), transfer(1, 0x800, {{0, 0x100}}, 4),
        transfer(2, 0x100, {{0, 0x100}}, 4)},
       {{0, 1}, {1, 2}}},
      {"a receive follows every send since the last receive",
       {transfer(0, 0x100, {{1, 0x800}}, 4), transfer(0, 0x104, {{2, 0x800}}, 4),
        transfer(3, 0x000, {{0, 0x100}}, 4)},
       {{0, 2}, {1, 2}}},
      {"a destination over the transfer's own source",
       {transfer(0, 0x100, {{1, 0x100}}, 8), transfer(1, 0x100, {{1, 0x108}}, 4)},
       {{0, 1}}},
      {"edges on several tiles and segments collapse",
       {transfer(0, 0x100, {{1, 0x100}, {2, 0x100}}, 8),
        transfer(3, 0x000, {{1, 0x100}, {2, 0x104}}, 8)},
       {{0, 1}}},
  };
  // Every case uses only tiles 0 to 3, so a tile count of 4 keeps them all in range.
  for (const HazardCase& hazard : cases) {
    // Without the trace, a failing EXPECT_EQ would not say which case broke.
    SCOPED_TRACE(hazard.name);
    EXPECT_EQ(memory_dependencies(hazard.transfers, 4), hazard.expected);
  }
}

// Every byte replayed on its own: a write follows the byte's last writer and every reader
// since; a read follows the last writer.
HazardEdges byte_replay(const std::vector<PendingTransfer>& transfers) {
  // The state of one byte: its last writer, and every transfer that has read it since that write.
  struct ByteState {
    std::optional<std::uint64_t> writer;
    std::vector<std::uint64_t> readers;
  };
  // Keyed by (tile, byte address). A byte gets an entry the first time any transfer touches it.
  std::map<std::pair<std::uint16_t, std::uint32_t>, ByteState> bytes;
  HazardEdges edges;
  // `words` counts 4-byte words, so the loop below visits 4 * words bytes starting at `address`.
  auto access = [&](std::uint64_t index, std::uint16_t tile, std::uint32_t address,
                    std::uint32_t words, bool write) {
    for (std::uint32_t byte = address; byte < address + 4 * words; ++byte) {
      ByteState& state = bytes[{tile, byte}];
      // A read and a write both wait for the byte's last writer. Comparing against `index` keeps a
      // transfer from depending on itself.
      if (state.writer && *state.writer != index)
        edges.emplace(*state.writer, index);
      // A read does not clear earlier readers, so a later write still follows all of them.
      if (!write) {
        state.readers.push_back(index);
        continue;
      }
      // A write follows every reader since the last write, except the writing transfer itself.
      for (const std::uint64_t reader : state.readers) {
        if (reader != index)
          edges.emplace(reader, index);
      }
      // Clearing the readers makes a second write follow only the first write. That is why "read,
      // write, write" expects {0, 1} and {1, 2} but not {0, 2}.
      state.readers.clear();
      state.writer = index;
    }
  };
  // The source is read before the destinations are written. A destination over the transfer's own
  // source therefore finds the transfer among the byte's readers and adds no self edge.
  for (std::uint64_t index = 0; index < transfers.size(); ++index) {
    const PendingTransfer& pending = transfers[index];
    access(index, pending.source, pending.source_address, pending.words, false);
    for (const TransferDestination& destination : pending.destinations)
      access(index, destination.tile, destination.address, pending.words, true);
  }
  // `emplace` is used for every edge, so a pair found on many bytes or tiles is added once.
  return edges;
}

// The model and `memory_dependencies` must agree exactly on 300 random phases.
TEST(MemoryDependencies, MatchesAByteByByteReplayOnRandomPhases) {
  // A fixed seed makes every run generate the same phases, so a failing iteration can be
  // reproduced.
  tavix_platform::CaseRng rng(0x68617a61);
  std::size_t phases_with_edges = 0;
  for (int iteration = 0; iteration < 300; ++iteration) {
    const auto tile_count = rng.range_inclusive<std::uint16_t>(2, 5);
    const auto count = rng.range_inclusive<std::uint64_t>(1, 24);
    const std::vector<PendingTransfer> phase =
        testing::random_phase(rng, tile_count, count, 0x1000, 256, 24);
    const HazardEdges edges = memory_dependencies(phase, tile_count);
    // ASSERT stops at the first mismatch and reports which iteration produced it.
    ASSERT_EQ(edges, byte_replay(phase)) << "iteration " << iteration;
    // Counts the phases that had at least one edge, for the check below.
    phases_with_edges += edges.empty() ? 0 : 1;
  }
  // The generator must produce hazards for the comparison to mean anything.
  EXPECT_GT(phases_with_edges, 200u);
}

// Tile indices must be below the tile count.
TEST(MemoryDependencies, StopsTheCaseOnATileOutsideTheTileCount) {
  // The destination tile 4 is one past the last valid tile (3) for a tile count of 4.
  const std::vector<PendingTransfer> phase = {transfer(0, 0, {{4, 0}}, 1)};
  EXPECT_THROW((void)memory_dependencies(phase, 4), tavix_platform::InvariantViolation);
}

// Reduces a coalesced result to its word counts, so a test can check only where runs were cut.
std::vector<std::uint32_t> word_counts(const std::vector<PendingTransfer>& transfers) {
  std::vector<std::uint32_t> words;
  for (const PendingTransfer& pending : transfers)
    words.push_back(pending.words);
  return words;
}

// Consecutive chunks of `words` each, contiguous on the shard, the source and both
// destinations.
std::vector<PendingTransfer> contiguous_chunks(std::vector<std::uint32_t> words) {
  // `offset` is in bytes and is shared by the source, both destinations and the shard offset.
  std::vector<PendingTransfer> chunks;
  std::uint32_t offset = 0;
  for (const std::uint32_t count : words) {
    chunks.push_back(transfer(0, 0x1000 + offset, {{1, 0x20000 + offset}, {2, 0x40000 + offset}},
                              count, /*shard=*/7, offset));
    // Each chunk starts 4 * count bytes after the previous one, so consecutive chunks continue
    // each other everywhere.
    offset += 4 * count;
  }
  return chunks;
}

// 2000 + 2000 = 4000 fits in one run, but adding the third chunk would give 6000, so it starts a
// new run. The next two cases pin the cap: 2074 + 2074 = 4148 merges and 2074 + 2075 = 4149 does
// not.
TEST(CoalescePendingTransfers, MergesRunsUpToOneTransfersWords) {
  EXPECT_EQ(word_counts(coalesce_pending_transfers(contiguous_chunks({2000, 2000, 2000}))),
            (std::vector<std::uint32_t>{4000, 2000}));
  EXPECT_EQ(word_counts(coalesce_pending_transfers(contiguous_chunks({2074, 2074}))),
            (std::vector<std::uint32_t>{4148}));
  EXPECT_EQ(word_counts(coalesce_pending_transfers(contiguous_chunks({2074, 2075}))),
            (std::vector<std::uint32_t>{2074, 2075}));
  // A run keeps its first chunk's addresses.
  const std::vector<PendingTransfer> merged =
      coalesce_pending_transfers(contiguous_chunks({1, 2, 3}));
  // The chunks of 1, 2 and 3 words become one 6-word transfer that keeps chunk 0's addresses,
  // shard 7 and offset 0.
  EXPECT_EQ(merged, (std::vector<PendingTransfer>{
                        transfer(0, 0x1000, {{1, 0x20000}, {2, 0x40000}}, 6, 7, 0)}));
  // An empty input yields an empty result.
  EXPECT_EQ(coalesce_pending_transfers({}), std::vector<PendingTransfer>{});
}

// Each breaker changes only the second of two contiguous chunks, so the output must equal the
// input unchanged.
TEST(CoalescePendingTransfers, KeepsChunksApartThatDoNotContinueEachOther) {
  struct Breaker {
    const char* name;
    void (*change)(PendingTransfer&);
  };
  const std::vector<Breaker> breakers = {
      {"another source tile", [](PendingTransfer& next) { next.source = 3; }},
      {"another shard", [](PendingTransfer& next) { next.source_shard = low::LowShardId{8}; }},
      {"a gap in the shard", [](PendingTransfer& next) { next.source_offset += 4; }},
      {"fewer destinations", [](PendingTransfer& next) { next.destinations.pop_back(); }},
      {"a gap on the source", [](PendingTransfer& next) { next.source_address += 4; }},
      {"another destination tile", [](PendingTransfer& next) { next.destinations[1].tile = 3; }},
      {"a gap on one destination",
       [](PendingTransfer& next) { next.destinations[1].address += 4; }},
  };
  for (const Breaker& breaker : breakers) {
    SCOPED_TRACE(breaker.name);
    // Each breaker gets fresh chunks, so one breaker's change does not carry over to the next.
    std::vector<PendingTransfer> chunks = contiguous_chunks({16, 16});
    breaker.change(chunks[1]);
    EXPECT_EQ(coalesce_pending_transfers(chunks), chunks);
  }

  // Addresses that would continue only by wrapping past the u32 range never merge.
  const std::vector<PendingTransfer> wrapping = {transfer(0, 0xFFFFFFF0, {{1, 0x100}}, 4, 0, 0),
                                                 transfer(0, 0, {{1, 0x110}}, 4, 0, 16)};
  EXPECT_EQ(coalesce_pending_transfers(wrapping), wrapping);
}

} // namespace
} // namespace tavix_codegen::exchange
