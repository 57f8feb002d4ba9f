// The layout of one tile's exchange rows: shared rows and their setup patches, repeat-patch
// tables, the inactive row, and the placement check against the phase's data.
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"
#include "tile/exchange_row_layout.hpp"

namespace tavix_codegen::tile {
namespace {

using namespace testing;
using Phases = std::vector<exchange::PhysicalExchangePhase>;

// Wraps a plain index as the phase id that the layout's `rows` map is keyed by.
low::ExchangePhaseId phase_id(std::uint32_t index) {
  return low::ExchangePhaseId::from_index(index);
}

// Lays out with the placement check off. A failure is recorded as a non-fatal expectation, and an
// empty layout is returned so the test can go on to report what it then finds missing.
ExchangeRowLayout laid_out(const Phases& phases, std::uint16_t tile, std::uint16_t scheduled,
                           std::uint32_t base) {
  auto layout = layout_exchange_rows(phases, tile, scheduled, base, false);
  EXPECT_TRUE(layout.has_value()) << outcome(layout);
  return layout.value_or(ExchangeRowLayout{});
}

// The words a phase's row holds in tile memory once its setup patch has run over `memory`, the
// row as the previous phases left it.
std::vector<std::uint32_t> patched(std::vector<std::uint32_t> memory,
                                   const PlacedExchange& placed) {
  // A phase without a setup patch runs its row as it stands, so memory is left as the previous
  // phases left it.
  if (!placed.setup_patch)
    return memory;
  const ExchangeSetupPatch& patch = *placed.setup_patch;
  // The offsets and values tables pair entry by entry. Offsets are byte offsets, so each one is
  // divided by 4 to reach the word it rewrites, and `at` throws if an offset points past the row.
  EXPECT_EQ(patch.offsets.words.size(), patch.values.words.size());
  for (std::size_t entry = 0; entry < patch.offsets.words.size(); ++entry)
    memory.at(patch.offsets.words[entry] / 4) = patch.values.words[entry];
  return memory;
}

// Traced from 0x4D000: the shared row is 5 words and ends at 0x4D014. The offsets table follows
// with one word, 8, the byte offset of word 2, and ends at 0x4D018. Phase 0's values take 0x4D018,
// the inactive row aligns up to 0x4D020, and phase 2's values take the unaligned 0x4D024, giving
// an end of 0x4D028.
TEST(ExchangeRowLayout, SharesRowsThatDifferOnlyInAddresses) {
  // Phases 0 and 2 differ in word 2 alone, their only address word; tile 0 idles in phase 1.
  const std::vector<std::uint32_t> first = row(5, {{2, 0x100}});
  const std::vector<std::uint32_t> third = row(5, {{2, 0x280}});
  const std::vector<std::uint32_t> normalized = row(5, {{2, 0}});
  const Phases phases{physical(0, {first}), physical(1, {{RETURN_WORD}}), physical(2, {third})};

  // Tile 0 of one scheduled tile, so every phase's row comes from `programs[0]`.
  const ExchangeRowLayout layout = laid_out(phases, 0, 1, 0x4D000);
  // Both sharing phases point at one row holding the normalized words and at one offsets table;
  // only their values tables differ.
  const PlacedExchangeRow shared{0x4D000, normalized};
  const PlacedExchangeRow offsets{0x4D014, {8}};
  EXPECT_EQ(layout.rows.at(phase_id(0)).program, shared);
  EXPECT_EQ(layout.rows.at(phase_id(0)).setup_patch,
            (ExchangeSetupPatch{offsets, {0x4D018, {first[2]}}}));
  // The inactive row starts at the next multiple of 8.
  EXPECT_EQ(layout.rows.at(phase_id(1)), (PlacedExchange{.active = false,
                                                         .incoming_base = 0,
                                                         .program = {0x4D020, {RETURN_WORD}},
                                                         .setup_patch = std::nullopt,
                                                         .repeat_patches = {}}));
  EXPECT_EQ(layout.rows.at(phase_id(2)).program, shared);
  EXPECT_EQ(layout.rows.at(phase_id(2)).setup_patch,
            (ExchangeSetupPatch{offsets, {0x4D024, {third[2]}}}));
  EXPECT_TRUE(layout.rows.at(phase_id(2)).active);
  EXPECT_EQ(layout.end, 0x4D028u);
}

// With no second phase of its key there is nothing to restore, so the row keeps its address word
// and carries no setup patch. 4 words from 0x1000 end at 0x1010.
TEST(ExchangeRowLayout, ARowOfOnePhaseKeepsItsOwnWords) {
  const std::vector<std::uint32_t> words = row(4, {{1, 0x40}});
  const ExchangeRowLayout layout = laid_out({physical(0, {words})}, 0, 1, 0x1000);
  EXPECT_EQ(layout.rows.at(phase_id(0)).program, (PlacedExchangeRow{0x1000, words}));
  EXPECT_FALSE(layout.rows.at(phase_id(0)).setup_patch.has_value());
  EXPECT_EQ(layout.end, 0x1010u);
}

// The offsets table holds byte offsets 4 and 12, the union of the words any sharing phase changes.
// It sits at 24, just past the 6-word row.
TEST(ExchangeRowLayout, EverySharingPhaseRestoresEveryWordAnyOfThemChanges) {
  // Three phases of one key: one with no address set, and two that set different words. Each
  // must find its own row whatever ran before it, and all pair their values with one offsets
  // row.
  const std::vector<std::vector<std::uint32_t>> programs{
      row(6, {{1, 0}, {3, 0}}), row(6, {{1, 0x10}, {3, 0}}), row(6, {{1, 0}, {3, 0x20}})};
  Phases phases;
  for (std::uint32_t index = 0; index < programs.size(); ++index)
    phases.push_back(physical(index, {programs[index]}));

  const ExchangeRowLayout layout = laid_out(phases, 0, 1, 0);
  const PlacedExchangeRow offsets{24, {4, 12}};
  for (std::uint32_t index = 0; index < programs.size(); ++index) {
    SCOPED_TRACE(index);
    const PlacedExchange& placed = layout.rows.at(phase_id(index));
    // The shared row holds the normalized words, which equal phase 0's own here.
    EXPECT_EQ(placed.program, (PlacedExchangeRow{0, programs[0]}));
    ASSERT_TRUE(placed.setup_patch.has_value());
    EXPECT_EQ(placed.setup_patch->offsets, offsets);
    EXPECT_EQ(placed.setup_patch->values.words,
              (std::vector<std::uint32_t>{programs[index][1], programs[index][3]}));
  }

  // Runs the setup patches in an arbitrary order, repeats included. Each must leave exactly its
  // own phase's row, which holds only because every sharing phase writes every word in the offsets
  // table, not just the ones it changes.
  std::vector<std::uint32_t> memory = layout.rows.at(phase_id(0)).program.words;
  for (const std::uint32_t index : {1u, 2u, 0u, 2u, 1u, 1u, 0u}) {
    SCOPED_TRACE(index);
    memory = patched(memory, layout.rows.at(phase_id(index)));
    EXPECT_EQ(memory, programs[index]);
  }
}

// Repeat patches keep even identical rows apart, since each phase must walk its own values. From
// 0x100: the 3-word row ends at 0x10C, its 2-entry table runs to 0x114, and the next row aligns to
// 0x118. That row ends at 0x124, and its 3-entry table runs to 0x130.
TEST(ExchangeRowLayout, RowsWithRepeatPatchesAreNeverShared) {
  // Equal words in both phases, but each walks its own per-iteration values.
  const std::vector<std::uint32_t> words = row(3, {{1, 0x40}});
  Phases phases{physical(0, {words}), physical(1, {words})};
  phases[0].repeat_patches[0] = {{.word_offset = 1, .values = {0x40, 0x48}}};
  phases[1].repeat_patches[0] = {{.word_offset = 1, .values = {0x80, 0x88, 0x90}}};

  const ExchangeRowLayout layout = laid_out(phases, 0, 1, 0x100);
  const PlacedExchange& first = layout.rows.at(phase_id(0));
  const PlacedExchange& second = layout.rows.at(phase_id(1));
  EXPECT_EQ(first.program, (PlacedExchangeRow{0x100, words}));
  EXPECT_FALSE(first.setup_patch.has_value());
  // A patch table follows its row without padding; the next row is aligned again.
  EXPECT_EQ(first.repeat_patches, (std::vector<ExchangePatch>{{1, {0x10C, {0x40, 0x48}}}}));
  EXPECT_EQ(second.program, (PlacedExchangeRow{0x118, words}));
  EXPECT_EQ(second.repeat_patches, (std::vector<ExchangePatch>{{1, {0x124, {0x80, 0x88, 0x90}}}}));
  EXPECT_EQ(layout.end, 0x130u);
}

// Tile 1 idles in phases 0 and 2. Their identical return rows share one row at 0 with no setup
// patch, since no word differs from the normalized one. Phase 1's 4-word row aligns to 8 and ends
// at 24.
TEST(ExchangeRowLayout, InactivePhasesOfAScheduledTileShareTheReturnRow) {
  const Phases phases{physical(0, {row(3, {}), {RETURN_WORD}}),
                      physical(1, {row(3, {}), row(4, {{2, 0x30}})}),
                      physical(2, {row(3, {}), {RETURN_WORD}})};
  const ExchangeRowLayout layout = laid_out(phases, 1, 2, 0);
  EXPECT_EQ(layout.rows.at(phase_id(0)).program, (PlacedExchangeRow{0, {RETURN_WORD}}));
  EXPECT_EQ(layout.rows.at(phase_id(2)).program, (PlacedExchangeRow{0, {RETURN_WORD}}));
  EXPECT_FALSE(layout.rows.at(phase_id(0)).setup_patch.has_value());
  EXPECT_FALSE(layout.rows.at(phase_id(2)).setup_patch.has_value());
  EXPECT_EQ(layout.rows.at(phase_id(1)).program.address, 8u);
  EXPECT_EQ(layout.end, 24u);
}

// Tile 3 lies past the one scheduled tile, so its phases' rows, repeat patches and incoming bases
// are all ignored. Every phase runs the single inactive row at the base aligned up to 0x4D008,
// ending at 0x4D00C.
TEST(ExchangeRowLayout, ATileWithoutAScheduleRunsOneInactiveRowFromTheAlignedBase) {
  Phases phases{physical(0, {row(5, {{2, 0x100}})}), physical(1, {row(3, {})})};
  phases[0].repeat_patches[0] = {{.word_offset = 2, .values = {1, 2}}};
  phases[0].incoming_bases[0] = 0x60000;

  const ExchangeRowLayout layout = laid_out(phases, 3, 1, 0x4D004);
  const PlacedExchange inactive{.active = false,
                                .incoming_base = 0,
                                .program = {0x4D008, {RETURN_WORD}},
                                .setup_patch = std::nullopt,
                                .repeat_patches = {}};
  EXPECT_EQ(layout.rows.at(phase_id(0)), inactive);
  EXPECT_EQ(layout.rows.at(phase_id(1)), inactive);
  EXPECT_EQ(layout.end, 0x4D00Cu);

  // With no phases at all, only the alignment of the base moves the end.
  const ExchangeRowLayout empty = laid_out({}, 0, 1, 0x4D004);
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.end, 0x4D008u);
}

// The active flag and incoming base come from the tile's own entries in the phase, tile 1 here,
// not tile 0's.
TEST(ExchangeRowLayout, ScheduledTileTakesItsActiveFlagAndIncomingBase) {
  Phases phases{physical(0, {row(3, {}), row(3, {})})};
  phases[0].incoming_bases[1] = 0x61000;
  const ExchangeRowLayout layout = laid_out(phases, 1, 2, 0);
  EXPECT_TRUE(layout.rows.at(phase_id(0)).active);
  EXPECT_EQ(layout.rows.at(phase_id(0)).incoming_base, 0x61000u);
}

// A phase whose programs, or whose active flags, stop before the tile is refused with
// MissingExchangeRow for that tile.
TEST(ExchangeRowLayout, RefusesPhasesWithoutTheTilesRowAndTablesPastTheAddressSpace) {
  Phases short_programs{physical(0, {row(3, {})})};
  EXPECT_EQ(outcome(layout_exchange_rows(short_programs, 1, 2, 0, false)),
            text(TileLoweringError(tile_lowering_error::MissingExchangeRow{1})));

  Phases short_flags{physical(0, {row(3, {}), row(3, {})})};
  short_flags[0].active.pop_back();
  EXPECT_EQ(outcome(layout_exchange_rows(short_flags, 1, 2, 0, false)),
            text(TileLoweringError(tile_lowering_error::MissingExchangeRow{1})));

  const Phases phases{physical(0, {row(3, {})})};
  const std::string overflow = text(TileLoweringError(tile_lowering_error::Overflow{}));
  // A 12-byte row from 0xFFFFFFF8 passes 2^32. 0xFFFFFFF9 cannot even be aligned up. From
  // 0xFFFFFFF0 the row ends at 0xFFFFFFFC and fits.
  EXPECT_EQ(outcome(layout_exchange_rows(phases, 0, 1, 0xFFFFFFF8, false)), overflow);
  EXPECT_EQ(outcome(layout_exchange_rows(phases, 0, 1, 0xFFFFFFF9, false)), overflow);
  EXPECT_EQ(outcome(layout_exchange_rows(phases, 0, 1, 0xFFFFFFF0, false)), "ok");
}

TEST(ExchangeRowLayout, AlignsUpWithinThirtyTwoBits) {
  EXPECT_EQ(align_up(0, 8), 0u);
  EXPECT_EQ(align_up(1, 8), 8u);
  EXPECT_EQ(align_up(0x4D000, 8), 0x4D000u);
  EXPECT_EQ(align_up(0xFFFFFFF8, 8), 0xFFFFFFF8u);
  // 0xFFFFFFF9 plus 7 passes 32 bits, so the alignment is refused rather than wrapped to 0.
  EXPECT_EQ(outcome(align_up(0xFFFFFFF9, 8)),
            text(TileLoweringError(tile_lowering_error::Overflow{})));
}

// Tile 1 receives 16 words into the element at 0x40000 and sends 8 from the one at 0x48000.
exchange::PhysicalExchangePhase scheduled_phase() {
  // Schedules a phase numbered 2 on 3 tiles. Tile 1 both receives from tile 0 and sends to tile 2,
  // so it is active with a Receive and a Send activity. On failure an empty phase is returned
  // after the expectation records it.
  const exchange::ExchangeScheduleProblem problem{
      .phase = 2,
      .transfers = {
          {.source = 0, .source_address = 0x10000, .destinations = {{1, 0x40000}}, .words = 16},
          {.source = 1, .source_address = 0x48000, .destinations = {{2, 0x10000}}, .words = 8}}};
  auto run = exchange::schedule_exchange_problem(3, problem);
  EXPECT_TRUE(run.has_value()) << outcome(run);
  return run.has_value() ? run->phase : exchange::PhysicalExchangePhase{};
}

TEST(ExchangeRowLayout, PlacementCheckRefusesARowInTheElementOfItsPhasesData) {
  const Phases phases{scheduled_phase()};
  ASSERT_TRUE(phases[0].active[1]);
  // The conflict the check reports is the first Receive activity listed for tile 1. The expected
  // error carries its transfer.
  const exchange::ExchangeActivity& receive =
      *std::ranges::find(phases[0].activities[1], exchange::ExchangeActivityKind::Receive,
                         &exchange::ExchangeActivity::kind);

  // A row at 0x40400 lies in the element of the data received at 0x40000, so with the check on it
  // is refused.
  EXPECT_EQ(outcome(layout_exchange_rows(phases, 1, 3, 0x40400, true)),
            text(TileLoweringError(tile_lowering_error::ExchangeRowDataConflict{
                .tile = 1,
                .phase = phase_id(2),
                .row_address = 0x40400,
                .transfer = receive.transfer,
                .kind = exchange::ExchangeActivityKind::Receive,
                .data_address = 0x40000})));
  // Off, or in an element of its own, the row is accepted.
  EXPECT_EQ(outcome(layout_exchange_rows(phases, 1, 3, 0x40400, false)), "ok");
  EXPECT_EQ(outcome(layout_exchange_rows(phases, 1, 3, 0x44000, true)), "ok");
}

// Cutting the activity lists to tile 0's leaves nothing to diagnose for tile 1. The diagnostic's
// own error is returned, wrapped, rather than the row being accepted.
TEST(ExchangeRowLayout, PlacementCheckReportsARowItCannotDiagnose) {
  Phases phases{scheduled_phase()};
  phases[0].activities.resize(1);
  EXPECT_EQ(outcome(layout_exchange_rows(phases, 1, 3, 0x44000, true)),
            text(TileLoweringError(tile_lowering_error::ExchangeDiagnostic{
                exchange::exchange_lowering_error::DiagnosticTile{1}})));
  // An inactive tile is not checked.
  phases[0].active[1] = false;
  // The tile's row is made the return word too, so it looks like any idle tile.
  phases[0].programs[1] = {RETURN_WORD};
  EXPECT_EQ(outcome(layout_exchange_rows(phases, 1, 3, 0x44000, true)), "ok");
}

} // namespace
} // namespace tavix_codegen::tile
