// Inputs tile-program lowering must refuse with an error value: work lists naming a phase the
// physical phases lack, on scheduled and filler tiles alike.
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

} // namespace
} // namespace tavix_codegen::tile
