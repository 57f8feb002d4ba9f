// Inputs tile-program lowering must refuse with an error value: work lists naming a phase the
// physical phases lack, on scheduled and filler tiles alike, and an exchange-code region laid
// over the bytes of a placed shard, whichever side the shard comes from.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/tile/tile_program_lowering.hpp"

namespace tavix_codegen::tile {
namespace {

using namespace testing;

[[nodiscard]] std::expected<TileProgramLowering, TileLoweringError>
refusal_lowering(const Fixture& fixture, std::uint16_t execution_tiles, std::uint32_t base) {
  return TileProgramLowering::create(fixture.program, fixture.placement, fixture.phases,
                                     fixture.plan, base, execution_tiles, false);
}

std::string code_memory_error(std::uint32_t start, std::uint32_t end, std::uint32_t limit) {
  return text(TileLoweringError(
      tile_lowering_error::ExchangeCodeMemory{.start = start, .end = end, .limit = limit}));
}

TEST(TileLoweringRefusals, AMissingPhaseIsUnknownOnScheduledAndFillerTiles) {
  const std::string unknown = text(TileLoweringError(tile_lowering_error::UnknownExchange{}));
  for (const bool in_repeat : {false, true}) {
    SCOPED_TRACE(in_repeat ? "inside a repeat" : "at top level");
    Fixture fixture(2);
    fixture.phase({row(3, {}), {RETURN_WORD}});
    const low::ExchangePhaseId missing = fixture.phase({row(3, {}), {RETURN_WORD}}, false);
    fixture.phases.pop_back();
    for (low::TileWorkList& list : fixture.program.tiles) {
      const low::TileWork exchange = low::tile_work::Exchange{missing};
      list.work.push_back(
          in_repeat ? fixture.repeat(Fixture::repeat_on(list.tile, 2, {}, {exchange})) : exchange);
    }
    // Tiles 0 and 1 are scheduled; tiles 2 and 3 mirror tile 0's list.
    const auto lowering = refusal_lowering(fixture, 4, 0x4D000);
    ASSERT_TRUE(lowering.has_value()) << outcome(lowering);
    for (std::uint16_t tile = 0; tile < 4; ++tile)
      EXPECT_EQ(outcome(lowering->lower_tile(tile)), unknown) << "tile " << tile;
  }
}

struct RegionCase {
  const char* name;
  std::uint32_t base;
  // (address, rows of 64 bytes) of each placed shard.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> shards;
  // Words of the one phase's row on the one tile; 0 for no phase.
  std::size_t row_words;
  // Empty when the region is accepted.
  std::string error;
};

TEST(TileLoweringRefusals, TheRegionMayNotOverlapAnyPlacedShard) {
  const std::vector<RegionCase> cases = {
      {"a shard at [0x586E0, 0x596E0) under a base inside it",
       0x58EE0,
       {{0x586E0, 64}},
       5,
       code_memory_error(0x58EE0, 0x58EF4, 0x58EE0)},
      {"a shard reaching one row into the region",
       0x58EE0,
       {{0x58EC0, 2}},
       5,
       code_memory_error(0x58EE0, 0x58EF4, 0x58EE0)},
      {"a shard ending where the region starts", 0x58EE0, {{0x586E0, 32}}, 5, ""},
      // The rows lie from the base rounded up to 8, past the shard's end.
      {"a shard ending between the base and the aligned start", 0x58EDC, {{0x58EA0, 1}}, 5, ""},
      {"shards below reaching in and above inside: the start is the limit",
       0x58EE0,
       {{0x58EF0, 1}, {0x58EC0, 2}},
       5,
       code_memory_error(0x58EE0, 0x58EF4, 0x58EE0)},
      {"a shard above inside the region",
       0x58EE0,
       {{0x58EF0, 1}},
       5,
       code_memory_error(0x58EE0, 0x58EF4, 0x58EF0)},
      {"an empty region over a shard", 0x58EE0, {{0x586E0, 64}}, 0, ""},
  };
  for (const RegionCase& region : cases) {
    SCOPED_TRACE(region.name);
    Fixture fixture(1);
    for (const auto& [address, rows] : region.shards)
      fixture.shard(0, address, rows);
    if (region.row_words > 0)
      fixture.phase({row(region.row_words, {})});
    const auto lowering = refusal_lowering(fixture, 1, region.base);
    EXPECT_EQ(outcome(lowering), region.error.empty() ? "ok" : region.error);
  }
}

} // namespace
} // namespace tavix_codegen::tile
