/*
 * Exercises `place` and its steps on small programs made with ProgramBuilder. The steps covered
 * are standard range checks, alias groups and their union order, repeat bindings, per-tile event
 * lifetimes, iterated blocks, alignment and distinct-element requirements, the interleaved
 * boundary and the failures with their log. Most tests read the result through `address_of` and
 * `placed` and compare exact addresses counted from BASE. Others call `summarize_shards`,
 * `collect_lifetimes`, `collect_program_requirements` or DisjointSets directly. Errors are
 * compared as text through `outcome`, `error_text` and `out_of_memory`, so a test checks both the
 * error's kind and its fields.
 */
#include "tavix_codegen/place/placement.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "place/placement_steps.hpp"
#include "program_builder.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::place {
namespace {

using testing::aligned;
using testing::error_text;
using testing::INTERLEAVED;
using testing::operator_requirements;
using testing::outcome;
using testing::ProgramBuilder;
using Ranges = std::vector<ByteRange>;

// The failure log below shows the first 16-byte shard at 362208 and the free range after it at
// 362224, so BASE is 0x586E0 in byte terms.
constexpr std::uint32_t BASE = TAVIX21_DATA_BASE;
// The whole standard space on a tile with no interleaved data: two ranges that touch at 0x80000,
// where interleaved shards are placed (see DistinctElementGroupsOwnWholeElements).
const Ranges DEFAULT_STANDARD = {{BASE, 0x80000}, {0x80000, 0xE8000}};

// The placed address of a shard; 0 when it has none (no shard is ever placed at 0).
std::uint32_t address_of(const Placement& placement, low::LowShardId shard) {
  const auto found = placement.shard_addresses.find(shard);
  return found == placement.shard_addresses.end() ? 0 : found->second;
}

// The failed expectation is already recorded, so an empty Placement lets the test go on and report
// its later mismatches instead of stopping.
Placement placed(const low::LowProgram& program) {
  auto result = place(program);
  EXPECT_TRUE(result.has_value()) << outcome(result);
  return result ? *result : Placement{};
}

// Range refusals use this too, with tile 0 and 0 bytes.
std::string out_of_memory(std::uint16_t tile, mid::MemoryClass memory_class, std::uint32_t bytes) {
  return error_text(placement_error::OutOfMemory{tile, memory_class, bytes});
}

TEST(StandardRanges, OnlyAscendingDisjointRangesInsideTheDefaultAreAccepted) {
  const ProgramBuilder builder(1);
  const std::string refused = out_of_memory(0, testing::STANDARD, 0);
  // These are, in turn: no ranges, a start one byte below BASE, an end one byte past 0x80000, an
  // empty range, two overlapping ranges, and two ranges in descending order.
  const Ranges refusals[] = {
      {},
      {{0x586DF, 0x60000}},
      {{0x60000, 0x80001}},
      {{0x60000, 0x60000}},
      {{0x60000, 0x70000}, {0x6FFFF, 0x78000}},
      {{0x70000, 0x78000}, {0x60000, 0x68000}},
  };
  for (const Ranges& ranges : refusals)
    EXPECT_EQ(outcome(place_with_standard_ranges(builder.program, ranges)), refused)
        << tavix_platform::render(ranges);

  // Ranges that only touch are accepted. The result keeps them as given and appends the default
  // range above 0x80000.
  const auto touching =
      place_with_standard_ranges(builder.program, Ranges{{0x60000, 0x70000}, {0x70000, 0x78000}});
  ASSERT_TRUE(touching.has_value()) << outcome(touching);
  EXPECT_EQ(touching->tile_auxiliary_ranges,
            (std::vector<Ranges>{{{0x60000, 0x70000}, {0x70000, 0x78000}, {0x80000, 0xE8000}}}));
}

TEST(StandardRanges, PlaceUsesTheDefaultRangeOnEveryTile) {
  // A shard exists only on tile 2, so tiles 0 and 1 keep the full default and tile 2's first range
  // starts 16 bytes later.
  ProgramBuilder builder(3);
  const low::LowShardId shard = builder.shard(2, 16);
  const Placement placement = placed(builder.program);
  EXPECT_EQ(placement.shard_addresses, (std::map<low::LowShardId, std::uint32_t>{{shard, BASE}}));
  EXPECT_EQ(placement.tile_auxiliary_ranges,
            (std::vector<Ranges>{
                DEFAULT_STANDARD, DEFAULT_STANDARD, {{BASE + 16, 0x80000}, {0x80000, 0xE8000}}}));
}

TEST(AliasGroups, RefusedAliasesAndBindings) {
  struct Case {
    const char* what;
    ProgramBuilder builder;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    ProgramBuilder b(1);
    // The program has one shard, so id 5 names nothing, and the error carries that id.
    b.shard(0, 16, testing::STANDARD, low::shard_definition::Alias{low::LowShardId{5}});
    cases.push_back(
        {"alias beyond the shard list", b, error_text(placement_error::InvalidAlias{5})});
  }
  {
    ProgramBuilder b(2);
    const auto target = b.shard(1, 16);
    b.shard(0, 16, testing::STANDARD, low::shard_definition::WritableAlias{target});
    cases.push_back({"alias on another tile", b, error_text(placement_error::IncompatibleAlias{})});
  }
  {
    ProgramBuilder b(1);
    const auto target = b.shard(0, 16, INTERLEAVED);
    b.shard(0, 16, testing::STANDARD, low::shard_definition::Alias{target});
    cases.push_back(
        {"alias in another memory class", b, error_text(placement_error::IncompatibleAlias{})});
  }
  {
    ProgramBuilder b(1);
    const auto argument = b.shard(0, 16);
    low::RepeatRun run = ProgramBuilder::repeat_on(0);
    // Both bindings 8 and 9 lie outside the list; the error names 8.
    run.carried.push_back(
        low::RepeatCarried{low::LowShardId{8}, argument, low::LowShardId{9}, argument});
    b.repeat(b.tile(0), run);
    cases.push_back(
        {"carried binding beyond the shard list", b, error_text(placement_error::InvalidAlias{8})});
  }
  {
    ProgramBuilder b(2);
    const auto input = b.shard(1, 16);
    const auto argument = b.shard(0, 16);
    low::RepeatRun run = ProgramBuilder::repeat_on(0);
    run.invariants.push_back(low::RepeatInvariant{input, argument});
    b.repeat(b.tile(0), run);
    cases.push_back(
        {"invariant on another tile", b, error_text(placement_error::IncompatibleAlias{})});
  }
  {
    ProgramBuilder b(1);
    low::RepeatRun run = ProgramBuilder::repeat_on(0);
    // An iterated binding with an empty input list is refused as IteratedStride, not as an alias
    // error.
    run.iterated.push_back(low::RepeatIterated{{}, b.shard(0, 16), 16, 8});
    // Inside a repeat body: constraints are collected there too.
    low::RepeatRun outer = ProgramBuilder::repeat_on(0);
    b.repeat(outer.body, run);
    b.repeat(b.tile(0), outer);
    cases.push_back(
        {"iterated binding without inputs", b, error_text(placement_error::IteratedStride{})});
  }
  for (const Case& c : cases)
    EXPECT_EQ(outcome(place(c.builder.program)), c.expected) << c.what;
}

TEST(AliasGroups, UnionDirectionDecidesTheGroupOrder) {
  // In union_(a, b) the root of b ends up under a's root. So after (1, 2) and (3, 1), 2 reaches 3
  // through 1, and union_(4, 4) leaves 4 its own root.
  DisjointSets sets = DisjointSets::create(6);
  sets.union_(1, 2);
  sets.union_(3, 1);
  sets.union_(4, 4);
  EXPECT_EQ(sets.find(2), 3u);
  // The lookup compressed the path.
  EXPECT_EQ(sets.parents[2], 3u);
  EXPECT_EQ(sets.find(4), 4u);

  // Shard 2 aliases shard 0, so the group {0, 2} is rooted at 2 and its request, of the same
  // lifetime as shard 1's, follows the request of the group rooted at 1.
  ProgramBuilder builder(1);
  const auto target = builder.shard(0, 16);
  const auto single = builder.shard(0, 16);
  const auto alias = builder.shard(0, 16, testing::STANDARD, low::shard_definition::Alias{target});
  const Placement placement = placed(builder.program);
  // The single shard's group is placed first at BASE, and the aliased pair shares the next 16
  // bytes.
  EXPECT_EQ(address_of(placement, single), BASE);
  EXPECT_EQ(address_of(placement, target), BASE + 16);
  EXPECT_EQ(address_of(placement, alias), BASE + 16);
}

// One repeat on tile 0 carrying one value and holding one invariant; its body is a chain of
// four kernels through three temporaries.
struct RepeatFixture {
  ProgramBuilder builder{1};
  // Filled in the constructor in this order, so their indices follow the order of the
  // builder.shard calls.
  low::LowShardId initial, argument, yielded, result, invariant_input, invariant_argument;
  low::LowShardId first, second, third;

  RepeatFixture() {
    initial = builder.shard(0, 64);
    argument = builder.shard(0, 64);
    yielded = builder.shard(0, 64);
    result = builder.shard(0, 64);
    invariant_input = builder.shard(0, 32);
    invariant_argument = builder.shard(0, 32);
    first = builder.shard(0, 64);
    second = builder.shard(0, 64);
    third = builder.shard(0, 64);
    low::RepeatRun run = ProgramBuilder::repeat_on(0);
    run.carried.push_back(low::RepeatCarried{initial, argument, yielded, result});
    run.invariants.push_back(low::RepeatInvariant{invariant_input, invariant_argument});
    builder.kernel(run.body, {argument, invariant_argument}, first); // event 2
    builder.kernel(run.body, {first}, second);                       // event 3
    builder.kernel(run.body, {second}, third);                       // event 4
    builder.kernel(run.body, {third}, yielded);                      // event 5
    builder.repeat(builder.tile(0), run);
  }
};

TEST(Repeats, BindingsShareStorageAndLiveFromStartToEnd) {
  const RepeatFixture fixture;
  const std::vector<Lifetime> lifetimes =
      collect_lifetimes(fixture.builder.program, summarize_shards(fixture.builder.program).tiles);
  // The carried argument and the invariant input live over the whole repeat, events 1 to 6. The
  // body temporaries live only from their writer to their reader.
  EXPECT_EQ(lifetimes[fixture.argument.index()], (Lifetime{1, 6, true}));
  EXPECT_EQ(lifetimes[fixture.invariant_input.index()], (Lifetime{1, 6, true}));
  EXPECT_EQ(lifetimes[fixture.first.index()], (Lifetime{2, 3, true}));
  EXPECT_EQ(lifetimes[fixture.third.index()], (Lifetime{4, 5, true}));

  const Placement placement = placed(fixture.builder.program);
  const std::uint32_t carried = address_of(placement, fixture.initial);
  // initial, argument, yielded and result are one storage group, so all four sit at one address.
  for (const low::LowShardId shard : {fixture.argument, fixture.yielded, fixture.result})
    EXPECT_EQ(address_of(placement, shard), carried);
  EXPECT_EQ(address_of(placement, fixture.invariant_input),
            address_of(placement, fixture.invariant_argument));
  // The first temporary is dead when the third is made; the second overlaps both.
  EXPECT_EQ(address_of(placement, fixture.third), address_of(placement, fixture.first));
  EXPECT_NE(address_of(placement, fixture.second), address_of(placement, fixture.first));
  // The carried group lives across the whole repeat, so no temporary or invariant may share its
  // storage.
  for (const low::LowShardId shard : {fixture.first, fixture.second, fixture.invariant_input})
    EXPECT_NE(address_of(placement, shard), carried);
}

TEST(Lifetimes, EventsCountPerTileAndExchangesTouchOnlyTheTilesShards) {
  ProgramBuilder builder(2);
  const auto input = builder.shard(0, 16);
  builder.input({input});
  const auto source0 = builder.shard(0, 16);
  const auto destination1 = builder.shard(1, 16);
  const auto source1 = builder.shard(1, 16);
  const auto destination0 = builder.shard(0, 16);
  const auto product = builder.shard(0, 16);
  const auto untouched = builder.shard(0, 16);
  const auto deferred =
      builder.shard(0, 16, testing::STANDARD, low::shard_definition::Unmaterialized{});
  // Tile 1's checkpoint is its event 1, so its share of the exchange is event 2. On tile 0 the
  // exchange is event 1, the checkpoint event 2 and the kernel event 3.
  builder.checkpoint(builder.tile(1));
  builder.exchange({{source0, {destination1}}, {source1, {destination0}}});
  builder.checkpoint(builder.tile(0));
  builder.kernel(builder.tile(0), {input, destination0}, product);

  const std::vector<Lifetime> lifetimes =
      collect_lifetimes(builder.program, summarize_shards(builder.program).tiles);
  // A program input lives from event 0. A destination lives on to its reader, and a source dies at
  // its exchange.
  EXPECT_EQ(lifetimes[input.index()], (Lifetime{0, 3, true}));
  EXPECT_EQ(lifetimes[source0.index()], (Lifetime{1, 1, true}));
  EXPECT_EQ(lifetimes[destination0.index()], (Lifetime{1, 3, true}));
  EXPECT_EQ(lifetimes[source1.index()], (Lifetime{2, 2, true}));
  EXPECT_EQ(lifetimes[destination1.index()], (Lifetime{2, 2, true}));
  EXPECT_EQ(lifetimes[product.index()], (Lifetime{3, 3, true}));
  // A materialized shard that nothing touches still gets event 0, while the untouched
  // Unmaterialized one keeps the default Lifetime.
  EXPECT_EQ(lifetimes[untouched.index()], (Lifetime{0, 0, true}));
  EXPECT_EQ(lifetimes[deferred.index()], Lifetime{});

  // The never-touched unmaterialized shard alone gets no address.
  const Placement placement = placed(builder.program);
  // The untouched plain shard is placed as well, so exactly one shard is left out.
  EXPECT_EQ(placement.shard_addresses.size(), builder.program.shards.size() - 1);
  EXPECT_FALSE(placement.shard_addresses.contains(deferred));
}

// Tiles are walked in parallel, each updating its own shards; what one tile's work does to a
// shard of another tile must still count.
TEST(Lifetimes, UsesInAnotherTilesWorkCount) {
  ProgramBuilder builder(2);
  const auto local = builder.shard(0, 16);
  const auto remote = builder.shard(1, 16);
  const auto argument = builder.shard(0, 16);
  const auto product = builder.shard(1, 16);
  builder.checkpoint(builder.tile(0));
  low::RepeatRun run = ProgramBuilder::repeat_on(0);
  // The iterated inputs lie on tiles 0 and 1, so tile 0's repeat touches a shard of tile 1.
  run.iterated.push_back(low::RepeatIterated{{local, remote}, argument, 16, 8});
  builder.repeat(builder.tile(0), run); // events 2 and 3
  builder.kernel(builder.tile(1), {remote}, product, operator_requirements({aligned(64)}));
  builder.kernel(builder.tile(0), {remote}, argument, operator_requirements({aligned(128, 8)}));

  const std::vector<std::uint16_t> tiles = summarize_shards(builder.program).tiles;
  const std::vector<Lifetime> lifetimes = collect_lifetimes(builder.program, tiles);
  // remote's lifetime spans tile 1's kernel at event 1 and tile 0's last kernel at event 4. Events
  // from either tile's walk are merged into one range.
  EXPECT_EQ(lifetimes[remote.index()], (Lifetime{1, 4, true}));
  EXPECT_EQ(lifetimes[local.index()], (Lifetime{2, 3, true}));
  const std::vector<Requirement> requirements =
      collect_program_requirements(builder.program, tiles);
  // The stronger requirement wins: aligned(128, 8) from tile 0's kernel beats aligned(64) from
  // tile 1's.
  EXPECT_EQ(requirements[remote.index()], (Requirement{128, 8, false}));
}

TEST(Lifetimes, UnmaterializedShardsTakeTheirGroupsStorage) {
  ProgramBuilder builder(1);
  const auto target =
      builder.shard(0, 16, testing::STANDARD, low::shard_definition::Unmaterialized{});
  const auto alias = builder.shard(0, 16, testing::STANDARD, low::shard_definition::Alias{target});
  const auto touched =
      builder.shard(0, 16, testing::STANDARD, low::shard_definition::Unmaterialized{});
  builder.kernel(builder.tile(0), {}, touched);
  const Placement placement = placed(builder.program);
  // The untouched Unmaterialized target still gets storage, because its alias shares its group. A
  // touched Unmaterialized shard is placed like any other.
  EXPECT_EQ(address_of(placement, target), address_of(placement, alias));
  EXPECT_NE(address_of(placement, target), 0u);
  EXPECT_NE(address_of(placement, touched), 0u);
}

// Outputs are read after the tile's last work item, so every output shard on a tile lives to its
// final event: also a second shard of one output on the tile, and never a shard of another tile.
TEST(Lifetimes, EveryOutputShardOnATileLivesToItsFinalEvent) {
  ProgramBuilder builder(2);
  const auto output_first =
      builder.shard(0, 64, testing::STANDARD, low::shard_definition::Value{mid::MidValueId{1}});
  const auto output_second =
      builder.shard(0, 64, testing::STANDARD, low::shard_definition::Value{mid::MidValueId{1}});
  const auto scratch = builder.shard(0, 64);
  const auto remote = builder.shard(1, 64);
  const auto local = builder.shard(0, 64);
  builder.kernel(builder.tile(0), {}, output_second);       // event 1
  builder.kernel(builder.tile(0), {}, scratch);             // event 2
  builder.kernel(builder.tile(0), {scratch}, output_first); // event 3
  builder.checkpoint(builder.tile(0));                      // final event 5
  builder.kernel(builder.tile(1), {}, remote);              // event 1, final event 2
  builder.output({output_first, output_second});
  // Position 0 lies on tile 1 and position 1 on tile 0.
  builder.output({remote, local});

  const std::vector<Lifetime> lifetimes =
      collect_lifetimes(builder.program, summarize_shards(builder.program).tiles);
  // The final event is one past the tile's last work item; tile 1's kernel at event 1 gives final
  // event 2.
  EXPECT_EQ(lifetimes[output_first.index()], (Lifetime{3, 5, true}));
  EXPECT_EQ(lifetimes[output_second.index()], (Lifetime{1, 5, true}));
  EXPECT_EQ(lifetimes[remote.index()], (Lifetime{1, 2, true}));
  // local is never touched but is an output on tile 0, so it lives only at that tile's final
  // event.
  EXPECT_EQ(lifetimes[local.index()], (Lifetime{5, 5, true}));

  const Placement placement = placed(builder.program);
  // scratch dies at event 3, while output_second lives to event 5, so their storage cannot be
  // shared.
  EXPECT_NE(address_of(placement, scratch), address_of(placement, output_second));
}

TEST(IteratedGroups, BlocksLayTheirGroupsOutAtTheStride) {
  ProgramBuilder builder(1);
  const std::vector<low::LowShardId> inputs = {builder.shard(0, 256), builder.shard(0, 256),
                                               builder.shard(0, 200)};
  const auto argument = builder.shard(0, 256);
  const auto product = builder.shard(0, 16);
  low::RepeatRun run = ProgramBuilder::repeat_on(0);
  // The inputs are 256, 256 and 200 bytes, laid at a stride of 256. The argument shares the first
  // input's slot.
  run.iterated.push_back(low::RepeatIterated{inputs, argument, 256, 64});
  builder.kernel(run.body, {argument}, product);
  builder.repeat(builder.tile(0), run);

  const Placement placement = placed(builder.program);
  // The block's alignment: the binding's 64, above the data base's 32.
  const std::uint32_t base = 0x58700;
  // BASE (0x586E0) rounded up to 64 is 0x58700, which leaves a 32-byte gap below the block.
  EXPECT_EQ(address_of(placement, inputs[0]), base);
  EXPECT_EQ(address_of(placement, argument), base);
  EXPECT_EQ(address_of(placement, inputs[1]), base + 256);
  EXPECT_EQ(address_of(placement, inputs[2]), base + 512);
  // The product fits the alignment gap in front of the block most tightly.
  EXPECT_EQ(address_of(placement, product), BASE);
}

TEST(IteratedGroups, RefusedBlocks) {
  // Builds a block with inputs of 4 and `largest` bytes. With `alias` set, a third input joins the
  // first input's alias group.
  const auto iterated_program = [](std::uint32_t largest, std::uint32_t stride, bool alias) {
    ProgramBuilder builder(1);
    std::vector<low::LowShardId> inputs = {builder.shard(0, 4), builder.shard(0, largest)};
    if (alias)
      inputs.push_back(
          builder.shard(0, 4, testing::STANDARD, low::shard_definition::Alias{inputs[0]}));
    low::RepeatRun run = ProgramBuilder::repeat_on(0);
    run.iterated.push_back(low::RepeatIterated{inputs, builder.shard(0, 4), stride, 8});
    builder.repeat(builder.tile(0), run);
    return builder.program;
  };
  // A 300-byte input does not fit a 256-byte stride.
  EXPECT_EQ(outcome(place(iterated_program(300, 256, false))),
            error_text(placement_error::IteratedStride{}));
  // The aliased third input puts one group in the block twice.
  EXPECT_EQ(outcome(place(iterated_program(256, 256, true))),
            error_text(placement_error::IteratedOverlap{}));
  // A stride of 0x80000000 is reported as Overflow, not as a stride fault.
  EXPECT_EQ(outcome(place(iterated_program(4, 0x80000000, false))),
            error_text(placement_error::Overflow{}));
  // Same sizes and stride without the alias: this block is accepted.
  EXPECT_EQ(outcome(place(iterated_program(256, 256, false))), "ok");

  // Two blocks of one tile naming one alias group.
  ProgramBuilder builder(1);
  const auto shared = builder.shard(0, 4);
  // Both repeats iterate `shared`, so one group would need two block positions.
  for (int block = 0; block < 2; ++block) {
    low::RepeatRun run = ProgramBuilder::repeat_on(0);
    run.iterated.push_back(low::RepeatIterated{{shared}, builder.shard(0, 4), 4, 8});
    builder.repeat(builder.tile(0), run);
  }
  EXPECT_EQ(outcome(place(builder.program)), error_text(placement_error::IteratedOverlap{}));
}

TEST(Requirements, AlignmentsTailsAndCopies) {
  ProgramBuilder builder(1);
  const auto odd = builder.shard(0, 3);
  const auto unaligned = builder.shard(0, 4);
  const auto copied = builder.shard(0, 4);
  const auto tailed = builder.shard(0, 16);
  const auto after_tail = builder.shard(0, 4);
  const auto converted = builder.shard(0, 4);
  const auto conversion_output = builder.shard(0, 4);
  // Every shard lives at event 1, in this shard order.
  builder.kernel(builder.tile(0), {odd, unaligned, tailed, after_tail}, copied,
                 operator_requirements({{}, {}, aligned(0, 16)}));
  builder.copy(builder.tile(0), copied, copied);
  builder.kernel(builder.tile(0), {converted}, conversion_output,
                 low::kernel_requirements::Conversion{aligned(128), aligned(256)});
  builder.kernel(builder.tile(0), {odd, unaligned, copied, tailed, after_tail, converted}, odd);

  const Placement placement = placed(builder.program);
  EXPECT_EQ(address_of(placement, odd), BASE);
  // Alias groups are aligned to at least 4.
  EXPECT_EQ(address_of(placement, unaligned), BASE + 4);
  // A local copy asks for 8.
  EXPECT_EQ(address_of(placement, copied), BASE + 8);
  // tailed starts right after copied's 4 bytes.
  EXPECT_EQ(address_of(placement, tailed), BASE + 12);
  // after_tail lies 32 bytes past tailed: tailed's 16 bytes plus the 16 bytes that aligned(0, 16)
  // keeps behind it.
  EXPECT_EQ(address_of(placement, after_tail), BASE + 12 + 16 + 16);
  // A conversion's requirements: its output, dying first, is placed first.
  EXPECT_EQ(address_of(placement, conversion_output), 0x58800u);
  // The only 128-aligned start in the gap [0x58710, 0x58800) is 0x58780. The 4-byte converted
  // shard fits there below the conversion output.
  EXPECT_EQ(address_of(placement, converted), 0x58780u);
}

TEST(Requirements, DistinctElementGroupsOwnWholeElements) {
  const auto distinct = [](std::vector<mid::MemoryOperand> operands) {
    return operator_requirements({}, {},
                                 {mid::memory_relation::DistinctElements{std::move(operands)}});
  };
  ProgramBuilder builder(1);
  const auto input = builder.shard(0, 100);
  const auto output = builder.shard(0, 100);
  const auto interleaved_first = builder.shard(0, 100, INTERLEAVED);
  const auto interleaved_second = builder.shard(0, 100, INTERLEAVED);
  // Input 3 does not exist and is ignored.
  builder.kernel(builder.tile(0), {input}, output,
                 distinct({mid::memory_operand::Output{}, mid::memory_operand::Input{3}}));
  builder.kernel(builder.tile(0), {interleaved_first}, interleaved_second,
                 distinct({mid::memory_operand::Input{0}, mid::memory_operand::Output{}}));

  const Placement placement = placed(builder.program);
  // The input is in the first relation only under an input index that does not exist. So it is
  // placed plainly at BASE, and only the output takes a whole element.
  EXPECT_EQ(address_of(placement, input), BASE);
  // The output's element ends at 0x60000, since the free range resumes there. That makes a
  // standard element 0x4000 bytes here, and interleaved ones 0x8000 apart.
  EXPECT_EQ(address_of(placement, output), 0x5C000u);
  EXPECT_EQ(address_of(placement, interleaved_first), 0x80000u);
  EXPECT_EQ(address_of(placement, interleaved_second), 0x88000u);
  // Two whole interleaved elements, so the standard arena starts at 0x90000; the standard
  // element is taken whole as well.
  EXPECT_EQ(placement.tile_auxiliary_ranges[0],
            (Ranges{{BASE + 100, 0x5C000}, {0x60000, 0x80000}, {0x90000, 0xE8000}}));
}

TEST(TileArenas, TheInterleavedBoundaryRoundsUpToWholeBanks) {
  struct Case {
    std::uint32_t interleaved_bytes;
    std::uint32_t boundary;
  };
  // The interleaved size rounds up to whole 0x8000 banks above 0x80000. For example, 0x8001 bytes
  // take two banks, ending at 0x90000. 0x68000 bytes reach 0xE8000 and leave no standard range
  // above.
  for (const Case c :
       {Case{1, 0x88000}, Case{0x8000, 0x88000}, Case{0x8001, 0x90000}, Case{0x68000, 0xE8000}}) {
    ProgramBuilder builder(1);
    builder.shard(0, c.interleaved_bytes, INTERLEAVED);
    const Placement placement = placed(builder.program);
    const Ranges expected = c.boundary == 0xE8000 ? Ranges{{BASE, 0x80000}}
                                                  : Ranges{{BASE, 0x80000}, {c.boundary, 0xE8000}};
    EXPECT_EQ(placement.tile_auxiliary_ranges[0], expected) << c.interleaved_bytes;
  }
}

TEST(TileArenas, StandardGroupsMaySpanTheInterleavedBaseAfterARelease) {
  // Without interleaved data the first release joins [.., 0x80000) and [0x80000, ..).
  ProgramBuilder builder(1);
  // The filler exactly fills the range below 0x80000. It dies at event 1, so the 0x70000-byte
  // shard fits at event 2 across the joined ranges.
  const auto filler = builder.shard(0, 0x80000 - BASE);
  const auto large = builder.shard(0, 0x70000);
  builder.kernel(builder.tile(0), {}, filler);
  builder.kernel(builder.tile(0), {}, large);
  const Placement placement = placed(builder.program);
  EXPECT_EQ(address_of(placement, filler), BASE);
  EXPECT_EQ(address_of(placement, large), BASE);

  // Alive together they do not fit.
  builder.kernel(builder.tile(0), {filler, large}, filler);
  EXPECT_EQ(outcome(place(builder.program)), out_of_memory(0, testing::STANDARD, 0x70000));
}

TEST(Failures, OutOfMemoryIsLoggedWithTheArenaState) {
  tavix_platform::log::CapturingSubscriber capture;
  tavix_platform::log::ScopedSubscriber guard(capture);
  ProgramBuilder builder(2);
  const auto small = builder.shard(1, 16);
  // 0x90000 bytes (589824) exceed the whole standard space of 0xE8000 minus BASE, so the failure
  // is certain.
  const auto huge = builder.shard(1, 0x90000);
  builder.kernel(builder.tile(1), {}, small);
  builder.kernel(builder.tile(1), {small}, huge);
  EXPECT_EQ(outcome(place(builder.program)), out_of_memory(1, testing::STANDARD, 0x90000));

  const auto events = capture.events_named("tile allocation does not fit");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(event.level, tavix_platform::log::Level::Error);
  EXPECT_EQ(event.target, "tavix_codegen::place");
  std::vector<std::string> names;
  for (const auto& field : event.fields)
    names.push_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string>{"tile", "class", "bytes", "alignment", "first", "last",
                                             "free", "active", "tensor_type"}));
  EXPECT_EQ(*event.find("tile"), "1");
  EXPECT_EQ(*event.find("class"), "Tavix21Standard");
  EXPECT_EQ(*event.find("bytes"), "589824");
  EXPECT_EQ(*event.find("alignment"), "4");
  // huge is first written by the kernel at tile 1's event 2, and nothing reads it later.
  EXPECT_EQ(*event.find("first"), "2");
  EXPECT_EQ(*event.find("last"), "2");
  // The small shard, last used at event 2, is still active.
  EXPECT_EQ(*event.find("free"), "[(362224, 524288), (524288, 950272)]");
  // The active entry shows small's last event 2, its address BASE (362208) and its 16 bytes.
  EXPECT_EQ(*event.find("active"), "[(2, 362208, 16)]");
  EXPECT_EQ(*event.find("tensor_type"),
            tavix_platform::render(builder.program.shards[huge.index()].tensor_type));
}

TEST(Failures, EachErrorOfTheTiles) {
  {
    ProgramBuilder builder(1);
    // The interleaved space is 0xE8000 minus 0x80000, which is 0x68000, so one extra byte fails.
    builder.shard(0, 0x68001, INTERLEAVED);
    EXPECT_EQ(outcome(place(builder.program)),
              out_of_memory(0, mid::MemoryClass::Tavix21Interleaved, 0x68001));
  }
  {
    // 2^16 x 2^16 one-byte elements do not fit u32.
    ProgramBuilder builder(1);
    const auto shard = builder.shard(0, 0x10000);
    // A second axis of 0x10000 makes the byte count 2^32, which overflows u32 and is reported as a
    // Storage error.
    builder.program.shards[shard.index()].extents.push_back(
        low::ShardExtent{.axis = 1, .start = 0, .logical_end = 0x10000, .physical_end = 0x10000});
    const auto result = place(builder.program);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<placement_error::Storage>(result.error()))
        << outcome(result);
  }
  {
    // Of several failing tiles the lowest is reported, whatever the threads.
    ProgramBuilder builder(8);
    for (std::uint16_t tile = 0; tile < 8; ++tile)
      builder.shard(tile, tile % 3 == 1 ? 0x90000 + tile : 16);
    // The run is repeated because tiles are placed on threads, and the reported tile must not
    // depend on which thread finishes first.
    for (int round = 0; round < 20; ++round)
      EXPECT_EQ(outcome(place(builder.program)), out_of_memory(1, testing::STANDARD, 0x90001));
  }
}

} // namespace
} // namespace tavix_codegen::place
