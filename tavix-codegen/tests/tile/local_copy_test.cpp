// Local copies as runtime calls: the routine each pattern and size takes, and the endpoint
// addresses from the placement or, inside a repeat body, from the repeat's pointers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tile/local_copy.hpp"

namespace tavix_codegen::tile {
namespace {

using namespace testing;
using AddressOverrides = std::map<low::LowShardId, TileAddress>;

// A contiguous copy from shard 0 to shard 1 at offset 0 on both sides; only its size varies
// between cases.
low::LocalCopy contiguous(std::uint32_t bytes) {
  return {.source = low::LowShardId::from_index(0),
          .source_offset = 0,
          .destination = low::LowShardId::from_index(1),
          .destination_offset = 0,
          .bytes = bytes,
          .pattern = low::local_copy_pattern::Contiguous{}};
}

// The strides are fixed at 96 and 128 and reappear as the last two arguments of the strided
// routine.
low::LocalCopy strided(std::uint32_t bytes, std::uint32_t rows, std::uint32_t row_bytes) {
  low::LocalCopy copy = contiguous(bytes);
  copy.pattern = low::local_copy_pattern::Strided{
      .rows = rows, .row_bytes = row_bytes, .source_stride = 96, .destination_stride = 128};
  return copy;
}

// Renders the chosen routine as its symbol followed by its arguments, or "none" when no routine
// fits.
std::string call_of(const low::LocalCopy& copy) {
  const std::optional<LocalCopyCall> call = local_copy_call(copy);
  if (!call)
    return "none";
  return call->symbol + " " + tavix_platform::render(call->arguments);
}

struct CallCase {
  low::LocalCopy copy;
  std::string call;
};

// Contiguous sizes that are zero or odd get no routine. Below 48 bytes, or when not a multiple of
// 8, a size uses 4-byte words, and otherwise 2-byte halfwords. 6 bytes gives three halfwords, and
// 52 bytes gives 13 words since 52 % 8 is 4. From 48 bytes the 8-byte routine takes the word count
// split by six. 16384 bytes is 2048 words, so 341 rounds of six with 2 left over. The strided
// routine's first argument is `row_bytes / 8`, so 16 gives 2.
TEST(LocalCopyCall, PicksTheRoutineByPatternAndSize) {
  const std::vector<CallCase> cases{
      {contiguous(0), "none"},
      {contiguous(3), "none"},
      {contiguous(5), "none"},
      {contiguous(2), "tavix_stack_static_copy_u16 [1]"},
      {contiguous(6), "tavix_stack_static_copy_u16 [3]"},
      {contiguous(40), "tavix_stack_static_copy_u32 [10]"},
      {contiguous(44), "tavix_stack_static_copy_u32 [11]"},
      // Six 8-byte words give each of the six workers one.
      {contiguous(48), "tavix_stack_copy_u64 [1, 0]"},
      {contiguous(52), "tavix_stack_static_copy_u32 [13]"},
      {contiguous(56), "tavix_stack_copy_u64 [1, 1]"},
      {contiguous(96), "tavix_stack_copy_u64 [2, 0]"},
      {contiguous(16384), "tavix_stack_copy_u64 [341, 2]"},
      {strided(64, 4, 16), "tavix_stack_copy_strided_u64 [2, 4, 96, 128]"},
      {strided(16, 2, 8), "tavix_stack_copy_strided_u64 [1, 2, 96, 128]"},
      // A strided copy never falls back to a contiguous routine.
      {strided(16, 1, 16), "none"},
      {strided(64, 4, 8), "none"},
      {strided(48, 4, 12), "none"},
      {strided(0, 4, 0), "none"},
      {strided(0, 0x10000, 0x10000), "none"},
  };
  for (const CallCase& each : cases) {
    SCOPED_TRACE(tavix_platform::render(each.copy));
    EXPECT_EQ(call_of(each.copy), each.call);
  }
}

// All four shards are on tile 1. `unplaced` has no address, and `top` sits 16 bytes below 2^32, so
// an offset of 0x10 takes it past 32 bits.
struct CopyFixture {
  Fixture fixture{2};
  low::LowShardId source = fixture.shard(1, 0x60000);
  low::LowShardId destination = fixture.shard(1, 0x61000);
  low::LowShardId unplaced = fixture.shard(1, std::nullopt);
  low::LowShardId top = fixture.shard(1, 0xFFFFFFF0);

  low::LocalCopy copy(low::LowShardId from, std::uint32_t from_offset, low::LowShardId to,
                      std::uint32_t to_offset) const {
    return {.source = from,
            .source_offset = from_offset,
            .destination = to,
            .destination_offset = to_offset,
            .bytes = 8,
            .pattern = low::local_copy_pattern::Contiguous{}};
  }

  // Renders either the two endpoint addresses or the lowering error, so one string comparison
  // covers both.
  std::string placed(const low::LocalCopy& local, const AddressOverrides& overrides = {}) const {
    const auto addresses = placed_local_copy(fixture.program, fixture.placement, local, overrides);
    if (!addresses)
      return outcome(addresses);
    return text(*addresses);
  }

  // The expected refusal names tile 1, the tile of the copy's source shard.
  std::string invalid(const low::LocalCopy& local) const {
    return text(TileLoweringError(invalid_local_copy(1, local)));
  }
};

TEST(PlacedLocalCopy, AddsTheOffsetsToThePlacedShards) {
  const CopyFixture copies;
  EXPECT_EQ(copies.placed(copies.copy(copies.source, 8, copies.destination, 0x20)),
            text(LocalCopyAddresses{AbsoluteAddress{0x60008}, AbsoluteAddress{0x61020}}));
}

// Each copy has one bad endpoint: unplaced, or `top` pushed to 2^32 by its offset. Whichever side
// fails, the error names the source's tile.
TEST(PlacedLocalCopy, RefusesUnplacedAndOverflowingEndpointsNamingTheSourceTile) {
  const CopyFixture copies;
  for (const low::LocalCopy& local : {copies.copy(copies.unplaced, 0, copies.destination, 0),
                                      copies.copy(copies.source, 0, copies.unplaced, 0),
                                      copies.copy(copies.top, 0x10, copies.destination, 0),
                                      copies.copy(copies.source, 0, copies.top, 0x20)}) {
    SCOPED_TRACE(tavix_platform::render(local));
    EXPECT_EQ(copies.placed(local), copies.invalid(local));
  }
}

// Each overridden endpoint keeps its repeat pointer and adds the copy's offset to the pointer's.
// Pointer 1 at 0 plus 8 gives pointer 1 at 8, and pointer 0 at 0x10 plus 0x20 gives 0x30.
// Endpoints without an override still come from the placement.
TEST(PlacedLocalCopy, ReadsAnIteratedShardThroughItsRepeatPointer) {
  // Inside a repeat body the source is the iteration's block, not the first one; the argument
  // shard itself need not be placed.
  const CopyFixture copies;
  const AddressOverrides overrides{
      {copies.unplaced, RepeatPointerAddress{.index = 1, .offset = 0}},
      {copies.destination, RepeatPointerAddress{.index = 0, .offset = 0x10}}};
  EXPECT_EQ(copies.placed(copies.copy(copies.unplaced, 8, copies.source, 4), overrides),
            text(LocalCopyAddresses{RepeatPointerAddress{1, 8}, AbsoluteAddress{0x60004}}));
  EXPECT_EQ(copies.placed(copies.copy(copies.source, 0, copies.destination, 0x20), overrides),
            text(LocalCopyAddresses{AbsoluteAddress{0x60000}, RepeatPointerAddress{0, 0x30}}));

  // 0xFFFFFFF8 plus the copy's 0x10 passes 32 bits in the pointer offset, so the copy is refused
  // just as an overflowing placed address would be.
  const AddressOverrides far{
      {copies.unplaced, RepeatPointerAddress{.index = 0, .offset = 0xFFFFFFF8}}};
  const low::LocalCopy past = copies.copy(copies.unplaced, 0x10, copies.destination, 0);
  EXPECT_EQ(copies.placed(past, far), copies.invalid(past));
}

} // namespace
} // namespace tavix_codegen::tile
