// Tile-program lowering: the exchange-code region and its limit, the steps of a scheduled tile,
// the inactive mirror of tile 0 on the other execution tiles, every error, and the emission of
// what comes out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/emit.hpp"
#include "tavix_codegen/tile/tile_program_lowering.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"

namespace tavix_codegen::tile {
namespace {

using namespace testing;

constexpr std::uint32_t BASE = 0x4D000;
constexpr const char* GELU = "tavix_stack_gelu_tanh_approx_f16";

[[nodiscard]] std::expected<TileProgramLowering, TileLoweringError>
lowering_of(const Fixture& fixture, std::uint16_t execution_tiles, std::uint32_t base = BASE) {
  return TileProgramLowering::create(fixture.program, fixture.placement, fixture.phases,
                                     fixture.plan, base, execution_tiles, false);
}

// The lowering keeps references to its four inputs, so none of them may be a temporary.
template <typename Program, typename Placement, typename Phases, typename Plan>
concept LowersOver = requires(Program&& program, Placement&& placement, Phases&& phases,
                              Plan&& plan) {
  TileProgramLowering::create(std::forward<Program>(program), std::forward<Placement>(placement),
                              std::forward<Phases>(phases), std::forward<Plan>(plan), 0u,
                              std::uint16_t{1}, false);
};
using PhaseList = std::vector<exchange::PhysicalExchangePhase>;
static_assert(LowersOver<const low::LowProgram&, const place::Placement&, const PhaseList&,
                         const kernel::KernelBuildPlan&>);
static_assert(!LowersOver<low::LowProgram, const place::Placement&, const PhaseList&,
                          const kernel::KernelBuildPlan&>);
static_assert(!LowersOver<const low::LowProgram&, place::Placement, const PhaseList&,
                          const kernel::KernelBuildPlan&>);
static_assert(!LowersOver<const low::LowProgram&, const place::Placement&, PhaseList,
                          const kernel::KernelBuildPlan&>);
static_assert(!LowersOver<const low::LowProgram&, const place::Placement&, const PhaseList&,
                          kernel::KernelBuildPlan>);

std::string error_text(tile_lowering_error::MissingExecutionTiles error) {
  return text(TileLoweringError(error));
}

// Every runtime routine and the GELU kernel, at made-up addresses below the code.
SymbolTable symbols() {
  SymbolTable table;
  std::uint32_t address = 0x30000;
  for (const std::string_view routine : RUNTIME_ROUTINES) {
    table.emplace(std::string(routine), address);
    address += 0x40;
  }
  table.emplace(GELU, address);
  return table;
}

// Renders emission as "ok" on success and as the error's text otherwise, the same way `outcome`
// reports the lowering results, so a test can compare the whole result with one string.
std::string emitted(const TileProgram& program) {
  const auto generated =
      emit(program, symbols(), HostProgram{}, CodegenOptions{.code_address = CODE_BASE});
  return outcome(generated);
}

// Two scheduled tiles. Tile 0 exchanges, copies and runs a GELU, then repeats twice over two
// blocks placed 64 bytes apart: a phase whose row walks a per-iteration value, a copy from and a
// GELU of the iteration's block. A checkpoint ends every list.
struct RepeatProgram {
  // Two scheduled tiles. The lowering tests ask for 3 or 4 execution tiles so that the tiles past
  // 1 take the unscheduled mirror path.
  Fixture fixture{2};
  // Shards are 64 bytes each, so `a` and `b` sit back to back, and `block0` and `block1` are
  // exactly one 64-byte stride apart, as the iterated binding below requires.
  low::LowShardId a = fixture.shard(0, 0x60000);
  low::LowShardId b = fixture.shard(0, 0x60040);
  low::LowShardId out = fixture.shard(0, 0x62000);
  low::LowShardId block0 = fixture.shard(0, 0x61000);
  low::LowShardId block1 = fixture.shard(0, 0x61040);
  // Left unplaced on purpose: inside the body its address comes from the repeat pointer, so steps
  // that read it become pointer-relative instead of absolute.
  low::LowShardId argument = fixture.shard(0, std::nullopt);
  std::vector<std::uint32_t> first_row = row(3, {});
  // Four words with a receive pointer at word 1. The value 0x40 here is the first of the two
  // per-iteration values patched in at word 1.
  std::vector<std::uint32_t> body_row = row(4, {{1, 0x40}});

  RepeatProgram() {
    fixture.phase({first_row, {RETURN_WORD}});
    // Kept out of the work lists because tile 0 must reach it only through the repeat body, while
    // tile 1 gets it directly below.
    const low::ExchangePhaseId body_phase = fixture.phase({body_row, {RETURN_WORD}}, false);
    // One patch value per iteration of the two-iteration repeat, both for word 1 of tile 0's row.
    fixture.phases.back().repeat_patches[0] = {{.word_offset = 1, .values = {0x40, 0x50}}};

    std::vector<low::TileWork>& tile0 = fixture.program.tiles[0].work;
    tile0.push_back(fixture.contiguous_copy(a, b, 64));
    tile0.push_back(fixture.gelu(a, out));
    const std::vector<low::TileWork> body{low::tile_work::Exchange{body_phase},
                                          fixture.contiguous_copy(argument, b, 2, 8),
                                          fixture.gelu(argument, out)};
    // The binding makes the argument walk `block0` then `block1`, 64 bytes apart with 8-byte
    // alignment, for a count of 2.
    tile0.push_back(fixture.repeat(Fixture::repeat_on(
        0, 2,
        {{.inputs = {block0, block1}, .argument = argument, .stride_bytes = 64, .alignment = 8}},
        body)));
    // Tile 1 runs the body's phase once at top level. Its row is only the return word, so it is
    // scheduled but inactive there.
    fixture.program.tiles[1].work.push_back(low::tile_work::Exchange{body_phase});
    for (low::TileWorkList& list : fixture.program.tiles)
      list.work.push_back(low::tile_work::Checkpoint{graph::OperationId{7}, 1});
  }
};

TEST(TileProgramLowering, LowersEveryKindOfWorkToAddressResolvedSteps) {
  const RepeatProgram repeat;
  const auto lowering = lowering_of(repeat.fixture, 3);
  ASSERT_TRUE(lowering.has_value()) << outcome(lowering);
  // Tile 0: the first row, then the body's row and its two-value table.
  EXPECT_EQ(lowering->exchange_code_end(), 0x4D028u);

  const auto program = lowering->lower_tile(0);
  ASSERT_TRUE(program.has_value()) << outcome(program);
  EXPECT_EQ(program->tile, 0);
  // Exchange, copy, GELU, repeat and checkpoint, in that order. Index 3, the repeat, is checked
  // last because it has the most to look at.
  ASSERT_EQ(program->steps.size(), 5u);
  EXPECT_EQ(program->steps[0], TileStep(ExchangeStep{.active = true,
                                                     .incoming_base = 0,
                                                     .program = {BASE, repeat.first_row},
                                                     .setup_patch = std::nullopt,
                                                     .repeat_patches = {},
                                                     .profile = {}}));
  // A 64-byte copy between two placed shards lowers to a call on absolute addresses through the
  // u64 routine.
  EXPECT_EQ(program->steps[1], TileStep(ComputeStep{.symbol = "tavix_stack_copy_u64",
                                                    .output_address = AbsoluteAddress{0x60040},
                                                    .input_addresses = {AbsoluteAddress{0x60000}},
                                                    .arguments = {1, 2},
                                                    .profile = {}}));
  const auto& gelu = std::get<ComputeStep>(program->steps[2]);
  EXPECT_EQ(gelu.symbol, GELU);
  EXPECT_EQ(gelu.output_address, TileAddress(AbsoluteAddress{0x62000}));
  EXPECT_EQ(gelu.input_addresses, std::vector<TileAddress>{AbsoluteAddress{0x60000}});
  EXPECT_EQ(program->steps[4], TileStep(CheckpointStep{.operation = 7, .breakpoint = 1}));

  const auto& loop = std::get<RepeatStep>(program->steps[3]);
  EXPECT_EQ(loop.count, 2u);
  // The pointer starts at `block0` and advances one stride per iteration. `block1`'s address is
  // not stored but follows from the stride.
  EXPECT_EQ(loop.iterated_pointers,
            (std::vector<RepeatPointer>{{.initial_address = 0x61000, .stride_bytes = 64}}));
  ASSERT_EQ(loop.body.size(), 3u);
  // The first row takes 12 bytes from 0x4D000, so the body's row starts at 0x4D010. Its 16 bytes
  // end at 0x4D020, where the two-value table for word 1 is laid out, ending at 0x4D028.
  EXPECT_EQ(loop.body[0], TileStep(ExchangeStep{.active = true,
                                                .incoming_base = 0,
                                                .program = {0x4D010, repeat.body_row},
                                                .setup_patch = std::nullopt,
                                                .repeat_patches = {{1, {0x4D020, {0x40, 0x50}}}},
                                                .profile = {}}));
  // The copy reads the iteration's block, and is an ordinary call even at one halfword.
  const auto& copy = std::get<ComputeStep>(loop.body[1]);
  // The copy's source is the argument at byte 8, which lowers to repeat pointer 0 plus 8 instead
  // of an absolute address.
  EXPECT_EQ(copy, (ComputeStep{.symbol = "tavix_stack_static_copy_u16",
                               .output_address = AbsoluteAddress{0x60040},
                               .input_addresses = {RepeatPointerAddress{0, 8}},
                               .arguments = {1},
                               .profile = {}}));
  EXPECT_FALSE(absolute_u16_copy(copy).has_value());
  EXPECT_EQ(std::get<ComputeStep>(loop.body[2]).input_addresses,
            (std::vector<TileAddress>{RepeatPointerAddress{0, 0}}));

  // Every execution tile must emit: scheduled tile 0, scheduled tile 1 with its inactive phase,
  // and tile 2, which only mirrors tile 0.
  for (std::uint16_t tile = 0; tile < 3; ++tile) {
    SCOPED_TRACE(tile);
    const auto lowered = lowering->lower_tile(tile);
    ASSERT_TRUE(lowered.has_value()) << outcome(lowered);
    EXPECT_EQ(emitted(*lowered), "ok");
  }
}

TEST(TileProgramLowering, TilesWithoutAScheduleMirrorTileZerosPhasesInactive) {
  const RepeatProgram repeat;
  // Four execution tiles over two scheduled ones, so tile 3 has no list of its own.
  const auto lowering = lowering_of(repeat.fixture, 4);
  ASSERT_TRUE(lowering.has_value()) << outcome(lowering);
  // Each of tile 0's phases becomes this step: inactive, no pointers, a lone return word at the
  // region's base.
  const ExchangeStep inactive{.active = false,
                              .incoming_base = 0,
                              .program = {BASE, {RETURN_WORD}},
                              .setup_patch = std::nullopt,
                              .repeat_patches = {},
                              .profile = {}};
  // Tile 0's copy and GELUs are dropped. Its top-level phase, the repeat with its count but no
  // iterated pointers, the body's phase and the checkpoint are all kept, so the tile reaches the
  // same phases the same number of times.
  const TileProgram expected{
      .tile = 3,
      .steps = {inactive,
                RepeatStep{.count = 2, .iterated_pointers = {}, .body = {inactive}, .profile = {}},
                CheckpointStep{.operation = 7, .breakpoint = 1}}};
  const auto program = lowering->lower_tile(3);
  ASSERT_TRUE(program.has_value()) << outcome(program);
  EXPECT_EQ(*program, expected);
}

TEST(TileProgramLowering, TopLevelExchangeStepsCarryNoRepeatPatches) {
  // One tile, and a phase entered directly in its list rather than inside a repeat body.
  Fixture fixture(1);
  fixture.phase({row(3, {{1, 0x40}})});
  // A patch is given even though no repeat surrounds the phase. The lowered step must leave it
  // out.
  fixture.phases.back().repeat_patches[0] = {{.word_offset = 1, .values = {0x40, 0x50}}};
  const auto program = lowering_of(fixture, 1)->lower_tile(0);
  ASSERT_TRUE(program.has_value()) << outcome(program);
  EXPECT_TRUE(std::get<ExchangeStep>(program->steps.at(0)).repeat_patches.empty());
}

TEST(TileProgramLowering, SharedRowsEmitWithTheirSetupPatches) {
  Fixture fixture(1);
  // The three rows are equal except for the pointer fields at words 1 and 3. Each lowered step
  // must carry a setup patch, and the emitted program must still build.
  fixture.phase({row(5, {{1, 0x10}, {3, 0}})});
  fixture.phase({row(5, {{1, 0}, {3, 0x20}})});
  fixture.phase({row(5, {{1, 0x30}, {3, 0x40}})});
  const auto lowering = lowering_of(fixture, 1);
  ASSERT_TRUE(lowering.has_value()) << outcome(lowering);
  const auto program = lowering->lower_tile(0);
  ASSERT_TRUE(program.has_value()) << outcome(program);
  for (const TileStep& step : program->steps)
    EXPECT_TRUE(std::get<ExchangeStep>(step).setup_patch.has_value());
  EXPECT_EQ(emitted(*program), "ok");
}

TEST(TileProgramLowering, AProgramWithoutPhasesHasAnEmptyRegion) {
  // No phase anywhere, so the exchange-code region must be empty.
  Fixture fixture(1);
  const low::LowShardId source = fixture.shard(0, 0x60000);
  const low::LowShardId destination = fixture.shard(0, 0x60100);
  fixture.program.tiles[0].work.push_back(fixture.contiguous_copy(source, destination, 4));
  const auto lowering = lowering_of(fixture, 2);
  ASSERT_TRUE(lowering.has_value()) << outcome(lowering);
  // An empty region ends where it starts, at the base.
  EXPECT_EQ(lowering->exchange_code_end(), BASE);
  const auto scheduled = lowering->lower_tile(0);
  ASSERT_TRUE(scheduled.has_value()) << outcome(scheduled);
  ASSERT_EQ(scheduled->steps.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ComputeStep>(scheduled->steps[0]));
  // Tile 1 is an execution tile but is not scheduled. With no phase of tile 0 to mirror, its
  // program has no steps at all.
  EXPECT_EQ(lowering->lower_tile(1), (TileProgram{.tile = 1, .steps = {}}));
}

TEST(TileProgramLowering, RefusesTooFewExecutionTilesAndTilesBeyondThem) {
  const RepeatProgram repeat;
  // Two scheduled tiles cannot run on one execution tile. `create` refuses, reporting both counts.
  EXPECT_EQ(outcome(lowering_of(repeat.fixture, 1)), error_text({.scheduled = 2, .execution = 1}));
  const auto lowering = lowering_of(repeat.fixture, 3);
  ASSERT_TRUE(lowering.has_value()) << outcome(lowering);
  // Asking for tile 3 needs four execution tiles, so the error reports 4 scheduled against the 3
  // there are.
  EXPECT_EQ(outcome(lowering->lower_tile(3)), error_text({.scheduled = 4, .execution = 3}));
  // The lowering stays usable after a refused tile.
  EXPECT_EQ(outcome(lowering->lower_tile(2)), "ok");

  // At the widest 16-bit count, tile index 65535 is itself out of range, and the reported count is
  // expected to stay 65535 rather than wrap to zero.
  const auto widest = lowering_of(repeat.fixture, 65535);
  ASSERT_TRUE(widest.has_value()) << outcome(widest);
  EXPECT_EQ(outcome(widest->lower_tile(65535)),
            error_text({.scheduled = 65535, .execution = 65535}));
}

// One tile, one phase whose row has `words` words, and a shard at 0x80000 so nothing placed
// lies below the end of standard memory.
Fixture region_fixture(std::size_t words) {
  Fixture fixture(1);
  fixture.shard(0, 0x80000);
  fixture.phase({row(words, {})});
  return fixture;
}

std::string region_error(std::uint32_t start, std::uint32_t end, std::uint32_t limit) {
  return text(TileLoweringError(
      tile_lowering_error::ExchangeCodeMemory{.start = start, .end = end, .limit = limit}));
}

TEST(TileProgramLowering, TheRegionEndsAtOrBelowTheEndOfStandardMemory) {
  // Four words are 16 bytes, so rows from 0x7FFF0 end exactly at the limit, 0x80000, which is
  // accepted.
  const auto exact = lowering_of(region_fixture(4), 1, 0x7FFF0);
  ASSERT_TRUE(exact.has_value()) << outcome(exact);
  EXPECT_EQ(exact->exchange_code_end(), 0x80000u);
  // Five words end at 0x80004, four bytes past the limit, and the error reports the base, that end
  // and the limit.
  EXPECT_EQ(outcome(lowering_of(region_fixture(5), 1, 0x7FFF0)),
            region_error(0x7FFF0, 0x80004, 0x80000));
  // Twenty bytes from 0xFFFFFFF0 pass 2^32, which is reported as overflow rather than as a region
  // over the limit.
  EXPECT_EQ(outcome(lowering_of(region_fixture(5), 1, 0xFFFFFFF0)),
            text(TileLoweringError(tile_lowering_error::Overflow{})));
}

TEST(TileProgramLowering, TheRegionIsMeasuredFromTheAlignedBaseWhereTheRowsLie) {
  // From 0x7FFEC the rows start at 0x7FFF0: a 16-byte table just fits, a 20-byte one does not.
  const Fixture small = region_fixture(4);
  const auto fits = lowering_of(small, 1, 0x7FFEC);
  ASSERT_TRUE(fits.has_value()) << outcome(fits);
  EXPECT_EQ(fits->exchange_code_end(), 0x80000u);
  const auto program = fits->lower_tile(0);
  ASSERT_TRUE(program.has_value()) << outcome(program);
  EXPECT_EQ(std::get<ExchangeStep>(program->steps.at(0)).program.address, 0x7FFF0u);
  // The error still reports the base as given, 0x7FFEC, while its end of 0x80004 is counted from
  // the aligned start.
  EXPECT_EQ(outcome(lowering_of(region_fixture(5), 1, 0x7FFEC)),
            region_error(0x7FFEC, 0x80004, 0x80000));
}

TEST(TileProgramLowering, TheRegionEndsBelowTheLowestShardPlacedAboveItsStart) {
  Fixture fixture = region_fixture(5);
  // Shards hold 64 bytes, so this one ends at 0x4C040, still below the base.
  fixture.shard(0, 0x4C000); // below the region: not a limit
  fixture.shard(0, 0x4D014); // exactly at the end: accepted
  const auto fits = lowering_of(fixture, 1);
  ASSERT_TRUE(fits.has_value()) << outcome(fits);
  // The five-word row takes 20 bytes from 0x4D000, so the region ends at 0x4D014, exactly where
  // the second added shard begins.
  EXPECT_EQ(fits->exchange_code_end(), 0x4D014u);

  // This shard starts inside the row's 20 bytes, so the limit drops to 0x4D010 and `create`
  // refuses.
  fixture.shard(1, 0x4D010);
  EXPECT_EQ(outcome(lowering_of(fixture, 1)), region_error(BASE, 0x4D014, 0x4D010));
}

// The code starts at `CODE_BASE` and ends where the first thing laid out above it begins: the
// rows, or a placed shard, or standard memory's end; whatever reaches over its start leaves it no
// room, whatever ends at its start does not.
TEST(TileProgramLowering, TheCodeRegionEndsBelowTheRowsAndTheData) {
  // Each case lays out one tile's shards and, optionally, one phase's row. It then names where the
  // code region, which starts at `CODE_BASE`, must end.
  struct CodeRegionCase {
    std::string_view name;
    // No phase at all when empty; one phase of a row of this many words otherwise.
    std::size_t row_words;
    std::uint32_t base;
    std::vector<std::uint32_t> shard_addresses;
    std::uint32_t expected_end;
  };
  // From the cases' own numbers: a 64-byte shard at 0x3FFC0 ends at 0x40000, and 8 bytes of rows
  // from 0x3FFF8 end there too. Both are the "end at the code's start" cases and leave the end
  // unaffected, while one more word of rows, or a shard at 0x3FFF0, empties the region.
  const std::vector<CodeRegionCase> cases = {
      {"rows above the data's start", 5, BASE, {0x586E0}, BASE},
      {"a shard between the code and the rows", 5, BASE, {0x586E0, 0x48000}, 0x48000},
      {"a shard that reaches over the code's start", 5, BASE, {0x3FFF0}, CODE_BASE},
      {"a shard that ends at the code's start", 5, BASE, {0x3FFC0, 0x586E0}, BASE},
      {"rows below the code", 5, 0x30000, {0x586E0}, 0x586E0},
      {"rows that end at the code's start", 2, 0x3FFF8, {0x586E0}, 0x586E0},
      {"rows that reach over the code's start", 3, 0x3FFF8, {0x586E0}, CODE_BASE},
      {"no rows: up to the data", 0, BASE, {0x586E0}, 0x586E0},
      {"nothing placed in standard memory", 5, 0x30000, {0x80000}, EXCHANGE_CODE_MEMORY_LIMIT},
  };
  for (const CodeRegionCase& test : cases) {
    Fixture fixture(1);
    for (const std::uint32_t address : test.shard_addresses)
      fixture.shard(0, address);
    if (test.row_words != 0)
      fixture.phase({row(test.row_words, {})});
    const auto lowering = lowering_of(fixture, 1, test.base);
    ASSERT_TRUE(lowering.has_value()) << test.name << ": " << outcome(lowering);
    // An empty region shows as an end equal to `CODE_BASE`.
    EXPECT_EQ(lowering->code_region(),
              (memory::AddressRange{.start = CODE_BASE, .end = test.expected_end}))
        << test.name;
  }
}

struct WorkErrorCase {
  std::string name;
  std::string error;
};

TEST(TileProgramLowering, RefusesWorkItCannotLower) {
  // Each case owns its fixture, because the lowering keeps references into it for as long as the
  // loop below uses it.
  std::vector<std::pair<Fixture, WorkErrorCase>> cases;
  // Adds one repeat on tile 0 of `count` iterations with an empty body. Its single binding has an
  // unplaced argument and one input shard per entry of `addresses`, placed at that address or left
  // unplaced on `nullopt`.
  const auto iterated = [](Fixture& fixture, std::vector<std::optional<std::uint32_t>> addresses,
                           std::uint32_t stride, std::uint32_t count = 2) {
    low::RepeatIterated binding{.inputs = {},
                                .argument = fixture.shard(0, std::nullopt),
                                .stride_bytes = stride,
                                .alignment = 8};
    for (const std::optional<std::uint32_t> address : addresses)
      binding.inputs.push_back(fixture.shard(0, address));
    fixture.program.tiles[0].work.push_back(
        fixture.repeat(Fixture::repeat_on(0, count, {binding}, {})));
  };
  const std::string invalid_repeat = text(TileLoweringError(tile_lowering_error::InvalidRepeat{}));

  {
    Fixture fixture(1);
    fixture.phase({row(3, {})});
    fixture.phase({row(3, {})});
    // The work lists still name the second phase, since `phase` entered it in every list, but the
    // physical phase list no longer has it.
    fixture.phases.pop_back();
    cases.emplace_back(
        std::move(fixture),
        WorkErrorCase{"a phase without a physical phase",
                      text(TileLoweringError(tile_lowering_error::UnknownExchange{}))});
  }
  {
    Fixture fixture(2);
    const low::LowShardId source = fixture.shard(0, 0x60000);
    const low::LowShardId destination = fixture.shard(0, 0x60100);
    // A copy of an odd 3 bytes between placed shards. The error echoes every field of the copy
    // back.
    const low::TileWork copy = fixture.contiguous_copy(source, destination, 3);
    fixture.program.tiles[0].work.push_back(copy);
    cases.emplace_back(std::move(fixture),
                       WorkErrorCase{"a copy of 3 bytes",
                                     text(TileLoweringError(tile_lowering_error::InvalidLocalCopy{
                                         .tile = 0,
                                         .source_shard = source,
                                         .source_offset = 0,
                                         .destination_shard = destination,
                                         .destination_offset = 0,
                                         .bytes = 3}))});
  }
  {
    Fixture fixture(1);
    const low::LowShardId input = fixture.shard(0, 0x60000);
    const low::LowShardId output = fixture.shard(0, std::nullopt);
    fixture.program.tiles[0].work.push_back(fixture.gelu(input, output));
    cases.emplace_back(
        std::move(fixture),
        WorkErrorCase{"a kernel writing an unplaced shard",
                      text(TileLoweringError(tile_lowering_error::Kernel{
                          kernel::kernel_materialization_error::UnplacedShard{output.index()}}))});
  }
  {
    Fixture fixture(1);
    const low::TileWork inner = fixture.repeat(Fixture::repeat_on(0, 2, {}, {}));
    fixture.program.tiles[0].work.push_back(fixture.repeat(Fixture::repeat_on(0, 2, {}, {inner})));
    cases.emplace_back(std::move(fixture),
                       WorkErrorCase{"a repeat in a repeat body",
                                     text(TileLoweringError(tile_lowering_error::NestedRepeat{}))});
  }
  {
    Fixture fixture(1);
    // A stride of 6 with an alignment of 8 is refused, even though the inputs lie exactly one
    // stride apart.
    iterated(fixture, {0x61000, 0x61006}, 6);
    cases.emplace_back(std::move(fixture), WorkErrorCase{"a stride of 6", invalid_repeat});
  }
  {
    Fixture fixture(1);
    // The inputs are 8 bytes apart, but the declared stride is 16.
    iterated(fixture, {0x61000, 0x61008}, 16);
    cases.emplace_back(std::move(fixture),
                       WorkErrorCase{"inputs 8 bytes apart with stride 16", invalid_repeat});
  }
  {
    Fixture fixture(1);
    iterated(fixture, {}, 16);
    cases.emplace_back(std::move(fixture), WorkErrorCase{"no iterated input", invalid_repeat});
  }
  {
    Fixture fixture(1);
    iterated(fixture, {std::nullopt, 0x61010}, 16);
    cases.emplace_back(std::move(fixture),
                       WorkErrorCase{"an unplaced first input", invalid_repeat});
  }
  {
    Fixture fixture(1);
    iterated(fixture, {0x61000, std::nullopt}, 16);
    cases.emplace_back(std::move(fixture),
                       WorkErrorCase{"an unplaced later input", invalid_repeat});
  }
  {
    Fixture fixture(1);
    // 0xFFFFFF00 plus one stride of 0x100 reaches 2^32, past the 32-bit address space. The case
    // expects `Overflow` rather than `InvalidRepeat`, even though the second input does not lie a
    // stride away.
    iterated(fixture, {0xFFFFFF00, 0xFFFFFF00}, 0x100);
    cases.emplace_back(std::move(fixture),
                       WorkErrorCase{"a block past the address space",
                                     text(TileLoweringError(tile_lowering_error::Overflow{}))});
  }
  {
    Fixture fixture(1);
    const low::ExchangePhaseId phase = fixture.phase({row(3, {{1, 0x40}})}, false);
    // Only two patch values for a body run three times.
    fixture.phases.back().repeat_patches[0] = {{.word_offset = 1, .values = {0x40, 0x50}}};
    fixture.program.tiles[0].work.push_back(
        fixture.repeat(Fixture::repeat_on(0, 3, {}, {low::tile_work::Exchange{phase}})));
    cases.emplace_back(std::move(fixture),
                       WorkErrorCase{"two patch values for three iterations", invalid_repeat});
  }

  // Every case must pass `create` and fail only in `lower_tile(0)`, so work errors show up per
  // tile and do not stop the lowering from being built.
  for (const auto& [fixture, expected] : cases) {
    SCOPED_TRACE(expected.name);
    const auto lowering = lowering_of(fixture, 2);
    ASSERT_TRUE(lowering.has_value()) << outcome(lowering);
    EXPECT_EQ(outcome(lowering->lower_tile(0)), expected.error);
  }
}

// Tile 0 nests one repeat inside another, with a phase kept out of the lists so that only the
// inner body reaches it.
TEST(TileProgramLowering, ATileWithoutAScheduleMirrorsNestedRepeats) {
  Fixture fixture(1);
  const low::ExchangePhaseId phase = fixture.phase({row(3, {})}, false);
  const low::TileWork inner =
      fixture.repeat(Fixture::repeat_on(0, 3, {}, {low::tile_work::Exchange{phase}}));
  fixture.program.tiles[0].work.push_back(fixture.repeat(Fixture::repeat_on(0, 2, {}, {inner})));
  const auto lowering = lowering_of(fixture, 2);
  ASSERT_TRUE(lowering.has_value()) << outcome(lowering);
  // The scheduled tile refuses the nesting.
  EXPECT_EQ(outcome(lowering->lower_tile(0)),
            text(TileLoweringError(tile_lowering_error::NestedRepeat{})));

  const ExchangeStep inactive{.active = false,
                              .incoming_base = 0,
                              .program = {BASE, {RETURN_WORD}},
                              .setup_patch = std::nullopt,
                              .repeat_patches = {},
                              .profile = {}};
  const RepeatStep inner_step{
      .count = 3, .iterated_pointers = {}, .body = {inactive}, .profile = {}};
  // The unscheduled mirror rebuilds the nesting as it stands: an outer count of 2 around an inner
  // count of 3, with the phase reduced to the inactive return word.
  EXPECT_EQ(lowering->lower_tile(1),
            (TileProgram{
                .tile = 1,
                .steps = {RepeatStep{
                    .count = 2, .iterated_pointers = {}, .body = {inner_step}, .profile = {}}}}));
}

} // namespace
} // namespace tavix_codegen::tile
