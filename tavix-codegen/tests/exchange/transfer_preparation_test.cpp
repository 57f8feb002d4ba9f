// Logical exchanges cut into chunks: where the cuts fall (message limit, source and destination
// span boundaries, logical or storage order) and which check refuses a broken exchange.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_support.hpp"
#include "tavix_codegen/exchange/transfer_preparation.hpp"

namespace tavix_codegen::exchange {
namespace {

using namespace testing;
namespace error = exchange_lowering_error;

// Source and destination shards sit at fixed bases, so each expected address is a base plus a byte
// offset. The second destination base lies 0x8000 bytes above the first.
constexpr std::uint32_t SOURCE_BASE = 0x60000;
constexpr std::uint32_t DESTINATION_BASE = 0x70000;
constexpr std::uint32_t SECOND_DESTINATION_BASE = 0x78000;

// A chunk of the source shard (id 0, tile 0) at a byte offset, with destination addresses
// relative to the destination bases (tiles 1 and 2).
struct Chunk {
  // Byte offset into the source shard. The expected source address is SOURCE_BASE plus this
  // offset.
  std::uint32_t source_offset = 0;
  // One offset per destination, in destination order. The first is added to DESTINATION_BASE for
  // tile 1 and the second to SECOND_DESTINATION_BASE for tile 2, so at most two entries fit.
  std::vector<std::uint32_t> destination_offsets;
  // Length of the chunk in 4-byte words.
  std::uint32_t words = 0;
};

// Builds the pending transfers a cut must produce, in the order of `chunks`, since the vector
// comparison is order-sensitive. Every one reads from tile 0 and shard index 0.
std::vector<PendingTransfer> expected_chunks(const std::vector<Chunk>& chunks) {
  std::vector<PendingTransfer> result;
  for (const Chunk& chunk : chunks) {
    PendingTransfer transfer{.source = 0,
                             .source_shard = low::LowShardId::from_index(0),
                             .source_offset = chunk.source_offset,
                             .destinations = {},
                             .source_address = SOURCE_BASE + chunk.source_offset,
                             .words = chunk.words};
    // The base is picked by destination position, so destination i goes to tile i + 1.
    const std::uint32_t bases[] = {DESTINATION_BASE, SECOND_DESTINATION_BASE};
    for (std::size_t index = 0; index < chunk.destination_offsets.size(); ++index)
      transfer.destinations.push_back(
          TransferDestination{.tile = static_cast<std::uint16_t>(index + 1),
                              .address = bases[index] + chunk.destination_offsets[index]});
    result.push_back(std::move(transfer));
  }
  return result;
}

// One exchange to cut: shard layouts, a box per view, the exchange order, and the chunks expected
// in emission order.
struct CutCase {
  std::string name;
  ShardSpec source;
  // Half-open [start, end) element ranges, one pair per axis in axis order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> source_box;
  std::vector<ShardSpec> destinations;
  // One box list per destination, matched by index with `destinations`.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> destination_boxes;
  low::ExchangeOrder order = low::ExchangeOrder::Semantic;
  std::vector<Chunk> chunks;
};

// Views a shard through a box. Pair i bounds axis i, and the logical and physical ends are both
// the pair's end.
low::ShardView box_view(low::LowShardId shard,
                        const std::vector<std::pair<std::uint32_t, std::uint32_t>>& boxes) {
  // Starts from a view with no extents and appends one extent per pair.
  low::ShardView result = view(shard, {});
  std::uint16_t axis = 0;
  for (const auto& [start, end] : boxes)
    result.extents.push_back(
        low::ShardExtent{.axis = axis++, .start = start, .logical_end = end, .physical_end = end});
  return result;
}

// A staging shard of F32 elements, row-major unless another element order is given. Widths are
// element counts per axis.
ShardSpec on_tile(std::uint16_t tile, std::vector<std::uint32_t> widths, std::uint32_t address,
                  mid::ElementOrder order = ROW_MAJOR) {
  return ShardSpec{.tile = tile,
                   .widths = std::move(widths),
                   .address = address,
                   .order = std::move(order),
                   .precision = F32,
                   .definition = low::shard_definition::Staging{}};
}

// Registers the source before any destination, because the expected chunks take the source to be
// shard index 0. It then prepares the exchange and returns its chunks.
std::vector<PendingTransfer> cut(const CutCase& test) {
  ProgramBuilder builder(3);
  const low::LowShardId source = builder.shard(test.source);
  std::vector<low::ShardView> destinations;
  for (std::size_t index = 0; index < test.destinations.size(); ++index)
    destinations.push_back(
        box_view(builder.shard(test.destinations[index]), test.destination_boxes[index]));
  const auto chunks =
      prepare_transfer(builder.program, builder.placement,
                       exchange(box_view(source, test.source_box), destinations, test.order));
  // gtest only evaluates the streamed message when the check fails, so error() is never read from
  // a success.
  EXPECT_TRUE(chunks) << test.name << ": " << tavix_platform::render(chunks.error());
  // On failure an empty list is returned, so the comparison with the expected chunks fails as
  // well.
  return chunks ? *chunks : std::vector<PendingTransfer>{};
}

// A square F32 matrix into a block-major one of a single block, which stores it column by
// column: in logical order every element is its own span.
std::vector<Chunk> transposed_words(std::uint32_t side) {
  // The row-major source offset of (row, column) is 4*(row*side+column), and its destination
  // offset is 4*(column*side+row). For side 8, element (1, 0) goes from byte 32 to byte 4.
  std::vector<Chunk> chunks;
  for (std::uint32_t row = 0; row < side; ++row)
    for (std::uint32_t column = 0; column < side; ++column)
      chunks.push_back(Chunk{.source_offset = 4 * (row * side + column),
                             .destination_offsets = {4 * (column * side + row)},
                             .words = 1});
  return chunks;
}

// 4149 F32 elements make 16596 bytes; the cut after 4148 words puts the last word at byte 16592
// (4148 * 4), while exactly 4148 words stay one message.
TEST(PrepareTransfer, CutsAtTheMessageLimitAndAtEverySpanBoundary) {
  // In the 2 by 4 source, the rows of a 2 by 2 box start at bytes 0 and 16. A box over columns 2
  // to 4 of a 2 by 4 destination puts its rows at bytes 8 and 24. The second destination's rows at
  // bytes 16 and 48 split the first destination's contiguous 32 bytes at byte 16.
  const std::vector<CutCase> cases{
      {.name = "16596 contiguous bytes",
       .source = on_tile(0, {4149}, SOURCE_BASE),
       .source_box = {{0, 4149}},
       .destinations = {on_tile(1, {4149}, DESTINATION_BASE)},
       .destination_boxes = {{{0, 4149}}},
       .chunks = {{0, {0}, 4148}, {16592, {16592}, 1}}},
      {.name = "exactly one message",
       .source = on_tile(0, {4148}, SOURCE_BASE),
       .source_box = {{0, 4148}},
       .destinations = {on_tile(1, {4148}, DESTINATION_BASE)},
       .destination_boxes = {{{0, 4148}}},
       .chunks = {{0, {0}, 4148}}},
      {.name = "two 8-byte source spans into one 16-byte span",
       .source = on_tile(0, {2, 4}, SOURCE_BASE),
       .source_box = {{0, 2}, {0, 2}},
       .destinations = {on_tile(1, {4}, DESTINATION_BASE)},
       .destination_boxes = {{{0, 4}}},
       .chunks = {{0, {0}, 2}, {16, {8}, 2}}},
      {.name = "one source span into two destination spans",
       .source = on_tile(0, {4}, SOURCE_BASE),
       .source_box = {{0, 4}},
       .destinations = {on_tile(1, {2, 4}, DESTINATION_BASE)},
       .destination_boxes = {{{0, 2}, {2, 4}}},
       .chunks = {{0, {8}, 2}, {8, {24}, 2}}},
      {.name = "the second destination's boundaries cut the first's span too",
       .source = on_tile(0, {8}, SOURCE_BASE),
       .source_box = {{0, 8}},
       .destinations = {on_tile(1, {8}, DESTINATION_BASE),
                        on_tile(2, {2, 8}, SECOND_DESTINATION_BASE)},
       .destination_boxes = {{{0, 8}}, {{0, 2}, {4, 8}}},
       .chunks = {{0, {0, 16}, 4}, {16, {16, 48}, 4}}},
      {.name = "semantic into another element order follows logical order",
       .source = on_tile(0, {8, 8}, SOURCE_BASE),
       .source_box = {{0, 8}, {0, 8}},
       .destinations = {on_tile(1, {8, 8}, DESTINATION_BASE, block_major(8, 8))},
       .destination_boxes = {{{0, 8}, {0, 8}}},
       .chunks = transposed_words(8)},
      {.name = "physical into another element order follows storage order",
       .source = on_tile(0, {8, 8}, SOURCE_BASE),
       .source_box = {{0, 8}, {0, 8}},
       .destinations = {on_tile(1, {8, 8}, DESTINATION_BASE, block_major(8, 8))},
       .destination_boxes = {{{0, 8}, {0, 8}}},
       .order = low::ExchangeOrder::Physical,
       .chunks = {{0, {0}, 64}}},
      {.name = "semantic between equal element orders follows storage order",
       .source = on_tile(0, {8, 8}, SOURCE_BASE, block_major(8, 8)),
       .source_box = {{0, 8}, {0, 8}},
       .destinations = {on_tile(1, {8, 8}, DESTINATION_BASE, block_major(8, 8))},
       .destination_boxes = {{{0, 8}, {0, 8}}},
       .chunks = {{0, {0}, 64}}},
  };
  // Each case builds its own program, and a mismatch names the failing case.
  for (const CutCase& test : cases)
    EXPECT_EQ(cut(test), expected_chunks(test.chunks)) << test.name;
}

// Like a cut case without order or chunks. An empty error means the exchange must be accepted.
struct RefusalCase {
  std::string name;
  ShardSpec source;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> source_box;
  std::vector<ShardSpec> destinations;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> destination_boxes;
  std::optional<ExchangeLoweringError> error;
};

// F16 elements take 2 bytes, so spans and offsets can miss a 4-byte boundary. Three elements make
// 6 bytes, and element 1 starts at byte 2.
ShardSpec f16_on_tile(std::uint16_t tile, std::uint32_t elements, std::uint32_t address) {
  return ShardSpec{.tile = tile,
                   .widths = {elements},
                   .address = address,
                   .order = ROW_MAJOR,
                   .precision = F16,
                   .definition = low::shard_definition::Staging{}};
}

// Copies the spec with another shard definition.
ShardSpec defined_as(ShardSpec spec, low::ShardDefinition definition) {
  spec.definition = std::move(definition);
  return spec;
}

// Clears the optional address, so the shard is registered without a place.
ShardSpec unplaced(ShardSpec spec) {
  spec.address.reset();
  return spec;
}

// The cases pin the check order: an unplaced source is reported before an alias destination is. A
// destination box starting at element 4 of a shard at 0xFFFFFFF0 begins at byte 0xFFFFFFF0 + 16,
// one past the u32 range.
TEST(PrepareTransfer, RefusesBrokenExchangesWithTheFirstFailingCheck) {
  // Index 0 is the index expected_chunks gives the source shard, so both alias kinds name it.
  const auto target = low::LowShardId::from_index(0);
  // Size cases compare byte counts: a box of {0, 3} F32 holds 12 bytes and one of {0, 5} holds 20,
  // against the source's 16.
  const std::vector<RefusalCase> cases{
      {.name = "read-only alias destination",
       .source = on_tile(0, {4}, SOURCE_BASE),
       .source_box = {{0, 4}},
       .destinations = {defined_as(on_tile(1, {4}, DESTINATION_BASE),
                                   low::shard_definition::Alias{target})},
       .destination_boxes = {{{0, 4}}},
       .error = error::InvalidDestination{}},
      {.name = "writable alias destination",
       .source = on_tile(0, {4}, SOURCE_BASE),
       .source_box = {{0, 4}},
       .destinations = {defined_as(on_tile(1, {4}, DESTINATION_BASE),
                                   low::shard_definition::WritableAlias{target})},
       .destination_boxes = {{{0, 4}}},
       .error = std::nullopt},
      {.name = "no destination",
       .source = on_tile(0, {4}, SOURCE_BASE),
       .source_box = {{0, 4}},
       .destinations = {},
       .destination_boxes = {},
       .error = error::SizeMismatch{}},
      {.name = "destination with fewer bytes",
       .source = on_tile(0, {4}, SOURCE_BASE),
       .source_box = {{0, 4}},
       .destinations = {on_tile(1, {4}, DESTINATION_BASE)},
       .destination_boxes = {{{0, 3}}},
       .error = error::SizeMismatch{}},
      {.name = "destination with more bytes",
       .source = on_tile(0, {4}, SOURCE_BASE),
       .source_box = {{0, 4}},
       .destinations = {on_tile(1, {8}, DESTINATION_BASE)},
       .destination_boxes = {{{0, 5}}},
       .error = error::SizeMismatch{}},
      {.name = "a 6-byte span",
       .source = f16_on_tile(0, 3, SOURCE_BASE),
       .source_box = {{0, 3}},
       .destinations = {f16_on_tile(1, 3, DESTINATION_BASE)},
       .destination_boxes = {{{0, 3}}},
       .error = error::UnalignedPayload{}},
      {.name = "a source span at byte 2",
       .source = f16_on_tile(0, 8, SOURCE_BASE),
       .source_box = {{1, 3}},
       .destinations = {f16_on_tile(1, 8, DESTINATION_BASE)},
       .destination_boxes = {{{0, 2}}},
       .error = error::UnalignedPayload{}},
      {.name = "a destination span at byte 6",
       .source = f16_on_tile(0, 8, SOURCE_BASE),
       .source_box = {{0, 2}},
       .destinations = {f16_on_tile(1, 8, DESTINATION_BASE)},
       .destination_boxes = {{{3, 5}}},
       .error = error::UnalignedPayload{}},
      {.name = "unplaced destination",
       .source = on_tile(0, {4}, SOURCE_BASE),
       .source_box = {{0, 4}},
       .destinations = {unplaced(on_tile(1, {4}, DESTINATION_BASE))},
       .destination_boxes = {{{0, 4}}},
       .error = error::UnplacedShard{}},
      {.name = "unplaced source before an alias destination",
       .source = unplaced(on_tile(0, {4}, SOURCE_BASE)),
       .source_box = {{0, 4}},
       .destinations = {defined_as(on_tile(1, {4}, DESTINATION_BASE),
                                   low::shard_definition::Alias{target})},
       .destination_boxes = {{{0, 4}}},
       .error = error::UnplacedShard{}},
      {.name = "a destination address past the u32 range",
       .source = on_tile(0, {8}, SOURCE_BASE),
       .source_box = {{0, 4}},
       .destinations = {on_tile(1, {8}, 0xFFFFFFF0)},
       .destination_boxes = {{{4, 8}}},
       .error = error::Overflow{}},
  };
  // A fresh builder per case, so no case sees another's shards.
  for (const RefusalCase& test : cases) {
    ProgramBuilder builder(3);
    const low::LowShardId source = builder.shard(test.source);
    std::vector<low::ShardView> destinations;
    for (std::size_t index = 0; index < test.destinations.size(); ++index)
      destinations.push_back(
          box_view(builder.shard(test.destinations[index]), test.destination_boxes[index]));
    const auto chunks = prepare_transfer(builder.program, builder.placement,
                                         exchange(box_view(source, test.source_box), destinations));
    // A case without an error only has to be accepted; its chunks are not compared.
    if (!test.error) {
      EXPECT_TRUE(chunks) << test.name << ": " << tavix_platform::render(chunks.error());
      continue;
    }
    // The ASSERT ends the test here, so error() is never read from a success.
    ASSERT_FALSE(chunks) << test.name;
    EXPECT_EQ(chunks.error(), *test.error)
        << test.name << ": " << tavix_platform::render(chunks.error());
  }
}

} // namespace
} // namespace tavix_codegen::exchange
