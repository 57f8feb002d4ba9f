// Transfers the exchange cannot carry as they lie (pieces of part words, payloads that end
// inside a word) go through compact buffers. Each case follows every byte of the source through
// the copies into the compact buffer, the exchange's own pieces and the copies out of it, and
// checks that the destination holds the source's element at every logical position and nothing
// outside its view changed; the copy counts show that runs move whole where the layouts allow.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "lowering_support.hpp"
#include "tavix_codegen/low/exchange_payload.hpp"
#include "tavix_codegen/storage/view_spans.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;
using storage::ByteSpan;

// Every shard's bytes, by shard id; 0 is a byte nobody wrote.
using Memory = std::map<LowShardId, std::vector<std::uint32_t>>;

// Replays one LocalCopy on the simulated memory byte by byte. A Strided pattern moves rows of
// row_bytes each, stepping source and destination by their own strides; any other pattern is taken
// as a single row of copy.bytes. For example rows 2, row_bytes 4 and source_stride 16 read
// source_offset to +3, then source_offset+16 to +19. Every access goes through at(), so a copy
// that reaches past a shard's storage throws and fails the test instead of writing somewhere else.
void apply_copy(Memory& memory, const LocalCopy& copy) {
  const auto* strided = std::get_if<local_copy_pattern::Strided>(&copy.pattern);
  const std::uint32_t rows = strided ? strided->rows : 1;
  const std::uint32_t row_bytes = strided ? strided->row_bytes : copy.bytes;
  for (std::uint32_t row = 0; row < rows; ++row)
    for (std::uint32_t byte = 0; byte < row_bytes; ++byte)
      memory[copy.destination].at(copy.destination_offset +
                                  row * (strided ? strided->destination_stride : 0) + byte) =
          memory[copy.source].at(copy.source_offset + row * (strided ? strided->source_stride : 0) +
                                 byte);
}

// The view's bytes in logical element order.
std::vector<std::uint32_t> logical_bytes(const LoweringState& state, Memory& memory,
                                         const ShardView& view) {
  // Walks the spans that logical_view_byte_spans returns, in the order returned, and collects each
  // byte; value() throws when the storage layer rejects the view, which fails the test. Two views
  // whose results here are equal hold the same elements at the same logical positions.
  std::vector<std::uint32_t> bytes;
  const std::vector<ByteSpan> spans =
      storage::logical_view_byte_spans(state.shard(view.shard), view).value();
  for (const ByteSpan& span : spans)
    for (std::uint32_t offset = span.offset; offset < span.offset + span.bytes; ++offset)
      bytes.push_back(memory[view.shard].at(offset));
  return bytes;
}

// One end of a transfer: the shard's whole shape, its element order and the tile it lives on, plus
// an optional box that narrows the view.
struct Side {
  graph::TensorShape shape;
  mid::ElementOrder order;
  std::uint16_t tile = 0;
  // (start, end) per axis; the whole shard when empty.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> box;
};

// One staging scenario: a single source view sent to every destination view.
struct Case {
  std::string name;
  Side source;
  std::vector<Side> destinations;
  // Copies on both sides together at most; none for a transfer the exchange carries as it lies.
  std::size_t copies_at_most = 0;
};

// Adds an F16 staging shard over the side's whole shape, one extent per axis from 0 to that
// dimension, replicated with the side's element order; value() fails the test if the state refuses
// the shard. Memory and views are keyed by the returned id.
LowShardId push(LoweringState& state, const Side& side) {
  std::vector<ShardExtent> extents;
  for (std::size_t axis = 0; axis < side.shape.dimensions.size(); ++axis)
    extents.push_back(range(static_cast<std::uint16_t>(axis), 0, side.shape.dimensions[axis]));
  return state
      .push_shard(LowShard{.id = {},
                           .tile = side.tile,
                           .tensor_type = mid::TensorType::create(
                               side.shape, F16, with_order(replicated(1), side.order)),
                           .extents = std::move(extents),
                           .definition = shard_definition::Staging{}})
      .value();
}

// Starts from the full view and overwrites only the first box.size() axes; physical_end is set to
// the logical end, so a narrowed view carries no padding. Axes past the box keep their full
// extent, and an empty box leaves the whole shard.
ShardView view_of(const LoweringState& state, LowShardId shard, const Side& side) {
  ShardView view = state.full_view(shard);
  for (std::size_t axis = 0; axis < side.box.size(); ++axis) {
    view.extents[axis].start = side.box[axis].first;
    view.extents[axis].logical_end = side.box[axis].second;
    view.extents[axis].physical_end = side.box[axis].second;
  }
  return view;
}

const mid::ElementOrder ROW_MAJOR = mid::element_order::RowMajor{};

TEST(StagedTransfers, EveryElementReachesItsLogicalPlace) {
  // In the first case columns 2 to 6 of an 8-wide row are 4 F16 elements, 8 bytes per row starting
  // 4 bytes in, and a bound of 0 requires the map back unchanged. The transposed-panel case allows
  // one copy per element of its 32 by 16 box, so it checks placement more than consolidation.
  const std::vector<Case> cases = {
      {"whole words travel as they lie",
       {{4, 8}, ROW_MAJOR, 0, {{0, 4}, {2, 6}}},
       {{{4, 4}, ROW_MAJOR, 1, {}}},
       0},
      {"an odd element count, padded to the word",
       {{3, 5}, ROW_MAJOR, 0, {}},
       {{{3, 5}, ROW_MAJOR, 1, {}}},
       2},
      {"one odd element",
       {{1, 3}, ROW_MAJOR, 0, {{0, 1}, {1, 2}}},
       {{{1, 1}, ROW_MAJOR, 1, {}}, {{1, 3}, ROW_MAJOR, 2, {{0, 1}, {2, 3}}}},
       3},
      {"rows that start inside a word, into a whole destination",
       {{4, 12}, ROW_MAJOR, 0, {{0, 4}, {3, 10}}},
       {{{4, 7}, ROW_MAJOR, 1, {}}},
       4},
      {"transposed panels into row-major rows",
       {{32, 32}, panel(mid::PanelOrder::TransposedLeft), 0, {{0, 32}, {5, 21}}},
       {{{32, 16}, ROW_MAJOR, 1, {}}},
       32 * 16},
      // Per row one copy out of the source and one for each partial panel; each whole panel is
      // one strided copy over all rows.
      {"row-major rows into panels cut at odd columns",
       {{32, 80}, ROW_MAJOR, 0, {{0, 32}, {3, 77}}},
       {{{32, 80}, panel(mid::PanelOrder::Left), 1, {{0, 32}, {3, 77}}}},
       32 + 3 + 2 * 32},
      {"one destination as it lies, one through a buffer",
       {{2, 16}, panel(mid::PanelOrder::Left), 0, {}},
       {{{2, 16}, ROW_MAJOR, 1, {}}, {{4, 18}, ROW_MAJOR, 2, {{1, 3}, {1, 17}}}},
       1 + 2},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    ProgramBuilder program;
    LoweringState state = state_of(program.graph, 3);
    // The source is pushed first and each destination after it in case order; any shards that
    // staging adds get later ids.
    const LowShardId source_shard = push(state, each.source);
    const ShardView source = view_of(state, source_shard, each.source);
    std::vector<ShardView> destinations;
    for (const Side& side : each.destinations)
      destinations.push_back(view_of(state, push(state, side), side));

    TileLocalCopies before;
    TileLocalCopies after;
    // The call returns the map the exchange should carry instead, and appends to before the copies
    // into compact buffers and to after the copies out of them, each paired with the tile it runs
    // on.
    const auto staged =
        state.stage_uncarried_transfers(TransferMap{{source, destinations}}, before, after);
    ASSERT_TRUE(staged.has_value()) << to_string(staged.error());
    EXPECT_LE(before.size() + after.size(), each.copies_at_most);
    // A zero bound also requires the returned map to equal the input exactly, so no buffer may be
    // put in between.
    if (each.copies_at_most == 0) {
      EXPECT_EQ(*staged, (TransferMap{{source, destinations}}));
    }

    Memory memory;
    // Every shard the state now holds, including any added during staging, gets zeroed storage
    // sized by shard_storage_bytes.
    for (const LowShard& shard : state.shards)
      memory[shard.id].assign(storage::shard_storage_bytes(shard).value(), 0);
    // Source byte b holds b + 1, so each source byte is distinct and non-zero: a destination byte
    // still reading 0 was missed, and one with the wrong number was misplaced.
    for (std::uint32_t byte = 0; byte < memory[source_shard].size(); ++byte)
      memory[source_shard][byte] = byte + 1;
    // The expected destination content: the source view's bytes in logical order, taken before any
    // copy runs.
    const std::vector<std::uint32_t> sent = logical_bytes(state, memory, source);
    // Snapshots each destination's whole storage before any copy, for the later check that only
    // bytes inside the view change.
    std::map<LowShardId, std::vector<std::uint32_t>> untouched;
    for (const ShardView& destination : destinations)
      untouched[destination.shard] = memory[destination.shard];

    // The before copies run first because the exchange reads the compact buffers they fill; each
    // must run on the source's tile.
    for (const auto& [tile, copy] : before) {
      EXPECT_EQ(tile, each.source.tile);
      apply_copy(memory, copy);
    }
    // The exchange moves the pieces it cuts, and refuses what it cannot cut.
    for (const auto& [from, receivers] : *staged) {
      // Payloads come from the staged map, so they read and write the buffers staging put in
      // between.
      const auto payload = exchange_payload(state.shards, from, receivers, ExchangeOrder::Semantic);
      ASSERT_TRUE(payload.has_value()) << tavix_platform::render(payload.error());
      // destination_offsets holds one offset per piece per receiver, piece-major: with 2
      // receivers, piece 1's offset for receiver 0 sits at index 2. Each piece copies its bytes
      // from source_offset to that offset in every receiver.
      for (std::size_t index = 0; index < payload->pieces.size(); ++index) {
        const PayloadPiece& piece = payload->pieces[index];
        for (std::size_t position = 0; position < receivers.size(); ++position)
          for (std::uint32_t byte = 0; byte < piece.bytes; ++byte)
            memory[receivers[position].shard].at(
                payload->destination_offsets[index * receivers.size() + position] + byte) =
                memory[from.shard].at(piece.source_offset + byte);
      }
    }
    // The after copies run last, moving buffered bytes into the real destinations.
    for (const auto& [tile, copy] : after)
      apply_copy(memory, copy);

    // Each destination must read back exactly the source's logical bytes.
    for (const ShardView& destination : destinations) {
      EXPECT_EQ(logical_bytes(state, memory, destination), sent)
          << "shard " << destination.shard.index();
      // Outside the view nothing changed.
      std::vector<std::uint32_t> expected = untouched[destination.shard];
      // Rebuilds the expected storage from the snapshot with every byte inside the view's spans
      // taken from current memory, so the comparison can only fail on bytes outside the view.
      const std::vector<ByteSpan> spans =
          storage::view_byte_spans(state.shard(destination.shard), destination).value();
      for (const ByteSpan& span : spans)
        for (std::uint32_t offset = span.offset; offset < span.offset + span.bytes; ++offset)
          expected[offset] = memory[destination.shard][offset];
      EXPECT_EQ(memory[destination.shard], expected) << "shard " << destination.shard.index();
    }
  }
}

// Checks exchange_payload on its own: where it cuts pieces, where each piece lands in each
// destination, and which fault it reports when it cannot carry a transfer.
TEST(ExchangePayload, CutsAtEverySpanEndAndNamesWhatItCannotCarry) {
  ProgramBuilder program;
  LoweringState state = state_of(program.graph, 2);
  const Side row_major{{4, 8}, ROW_MAJOR, 0, {}};
  // Only the element order of blocked is used.
  const Side blocked{
      {4, 8}, mid::element_order::BlockMajor{mid::block_major_order::Matrix{16, 4}}, 1, {}};
  // wide is a 4x8 row-major shard on tile 0, so a row is 16 bytes; other and narrow are row-major
  // on tile 1, 4x8 and 8x4; padded_rows is 16x8 in block-major order.
  const LowShardId wide = push(state, row_major);
  const LowShardId other = push(state, {{4, 8}, ROW_MAJOR, 1, {}});
  const LowShardId narrow = push(state, {{8, 4}, ROW_MAJOR, 1, {}});
  const LowShardId padded_rows = push(state, {{16, 8}, blocked.order, 1, {}});
  // view_of uses only the Side's box, so the shape is left empty.
  const auto view = [&](LowShardId shard,
                        std::vector<std::pair<std::uint32_t, std::uint32_t>> box) {
    return view_of(state, shard, Side{{}, ROW_MAJOR, 0, std::move(box)});
  };

  struct PayloadCase {
    std::string name;
    ShardView source;
    std::vector<ShardView> destinations;
    ExchangeOrder order = ExchangeOrder::Semantic;
    std::variant<ExchangePayload, PayloadFault> expected;
  };
  // First case: each source row is 4 elements, 8 bytes, at a 16-byte row stride, giving pieces at
  // 0 and 16; narrow's rows are 8 bytes, so they land back to back at 0 and 8. Second case: the
  // 16-byte source row goes to narrow as 4 bytes per row at 0, 8, 16, 24, and those boundaries cut
  // the pieces for other too, which receives its row 1 at 16, 20, 24, 28.
  const std::vector<PayloadCase> cases = {
      {"two rows of 8 bytes into one run",
       view(wide, {{0, 2}, {0, 4}}),
       {view(narrow, {{0, 2}, {0, 4}})},
       ExchangeOrder::Semantic,
       ExchangePayload{.pieces = {{0, 8}, {16, 8}}, .destination_offsets = {0, 8}}},
      {"two destinations cut each other's pieces",
       view(wide, {{0, 1}, {0, 8}}),
       {view(other, {{1, 2}, {0, 8}}), view(narrow, {{0, 4}, {0, 2}})},
       ExchangeOrder::Semantic,
       ExchangePayload{.pieces = {{0, 4}, {4, 4}, {8, 4}, {12, 4}},
                       .destination_offsets = {16, 0, 20, 8, 24, 16, 28, 24}}},
      {"a row that starts inside a word",
       view(wide, {{0, 2}, {1, 3}}),
       {view(other, {{0, 2}, {0, 2}})},
       ExchangeOrder::Semantic,
       payload_fault::PartWords{}},
      {"a payload that ends inside a word",
       view(wide, {{0, 1}, {0, 3}}),
       {view(other, {{0, 1}, {0, 3}})},
       ExchangeOrder::Semantic,
       payload_fault::PartWords{}},
      {"another element order pairs logical positions",
       view(padded_rows, {{0, 4}, {0, 8}}),
       {view(wide, {{0, 4}, {0, 8}})},
       ExchangeOrder::Semantic,
       payload_fault::PartWords{}},
      {"a physical transfer moves storage order",
       view(padded_rows, {{0, 16}, {0, 2}}),
       {view(wide, {{0, 4}, {0, 8}})},
       ExchangeOrder::Physical,
       ExchangePayload{.pieces = {{0, 64}}, .destination_offsets = {0}}},
      {"unequal sizes",
       view(wide, {{0, 1}, {0, 8}}),
       {view(other, {{0, 1}, {0, 4}})},
       ExchangeOrder::Semantic,
       payload_fault::SizeMismatch{}},
      {"no destination",
       view(wide, {{0, 1}, {0, 8}}),
       {},
       ExchangeOrder::Semantic,
       payload_fault::SizeMismatch{}},
      {"a view outside its shard",
       view(wide, {{0, 1}, {0, 8}}),
       {view(other, {{0, 1}, {4, 12}})},
       ExchangeOrder::Semantic,
       payload_fault::Storage{storage::storage_error::InvalidView{}}},
  };
  // Among the faults, unequal sizes sends 16 bytes into 8, an empty destination list also counts
  // as a size mismatch, and columns 4 to 12 pass the 8 columns of other, which the storage layer
  // reports as an invalid view.
  for (const PayloadCase& each : cases) {
    const auto payload = exchange_payload(state.shards, each.source, each.destinations, each.order);
    // An expected payload must match exactly, pieces and offsets alike; otherwise the call must
    // fail with exactly the expected fault.
    if (const auto* expected = std::get_if<ExchangePayload>(&each.expected)) {
      ASSERT_TRUE(payload.has_value())
          << each.name << ": " << tavix_platform::render(payload.error());
      EXPECT_EQ(*payload, *expected) << each.name;
      continue;
    }
    ASSERT_FALSE(payload.has_value()) << each.name;
    EXPECT_EQ(payload.error(), std::get<PayloadFault>(each.expected)) << each.name;
  }
}

} // namespace
} // namespace tavix_codegen::low
