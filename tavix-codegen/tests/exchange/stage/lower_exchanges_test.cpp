// The exchange stage on hand-made programs: repeat inputs and repeat-row patches, the
// large-phase events, the diagnostics switch, programs of more tiles than their topology, the
// errors of one logical exchange, and results, errors and logs that do not depend on the pool's
// thread count.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "../program_support.hpp"
#include "../support.hpp"
#include "exchange/repeat_row_patches.hpp"
#include "support/outcome.hpp"
#include "tavix_codegen/exchange/lower_exchanges.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/parallel_map.hpp"

namespace tavix_codegen::exchange {
namespace {

using namespace testing;
namespace error = exchange_lowering_error;
using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::Event;
using tavix_platform::log::Level;
using tavix_platform::log::ScopedSubscriber;

// The one word a tile's program holds when the tile takes no part in a phase; the tests compare
// against it and reuse it as a program with no message.
constexpr std::uint32_t RETURN_WORD = 0x43A00000;

// Lowers against the whole card's topology; tests that need a smaller topology call
// lower_exchanges directly.
[[nodiscard]] std::expected<LoweredExchanges, ExchangeLoweringError>
lower(const ProgramBuilder& builder, ExchangeLoweringOptions options = {}) {
  return lower_exchanges(builder.program, builder.placement, testing::card(), options);
}

// Renders a result for failure messages, under the label "lowered".
std::string outcome(const std::expected<LoweredExchanges, ExchangeLoweringError>& lowered) {
  return test_support::outcome(lowered, "lowered");
}

// Builds the error the stage reports for one failing logical exchange: the phase id, the
// exchange's index within that phase, its provenance, and the inner error held through a shared
// pointer. Provenance defaults to empty, which matches phases added with builder.phase.
ExchangeLoweringError in_transfer(std::uint32_t phase, std::uint64_t transfer,
                                  ExchangeLoweringError error,
                                  low::WorkProvenance provenance = {}) {
  return error::Transfer{.phase = low::ExchangePhaseId::from_index(phase),
                         .transfer = transfer,
                         .provenance = std::move(provenance),
                         .error = std::make_shared<const ExchangeLoweringError>(std::move(error))};
}

// A run with one iterated binding: one iteration per input, inputs 0x400 bytes apart with
// alignment 8. The count is taken from the list, so three inputs make three iterations; the body
// on tile 0 is empty because only the binding matters here.
low::RepeatRun repeat(low::LowShardId argument, std::vector<low::LowShardId> inputs) {
  const auto count = static_cast<std::uint32_t>(inputs.size());
  return low::RepeatRun{.provenance = {},
                        .count = count,
                        .carried = {},
                        .invariants = {},
                        .iterated = {low::RepeatIterated{.inputs = std::move(inputs),
                                                         .argument = argument,
                                                         .stride_bytes = 0x400,
                                                         .alignment = 8}},
                        .body = low::TileWorkList{.tile = 0, .work = {}}};
}

// Tile 0 sends words 4 to 35 of an iterated argument (three iterations, blocks 0x400 apart,
// the argument at the first block) to tile 1; tile 2 sends a plain shard to tile 0; tile 3
// takes no part.
struct RepeatFixture {
  // Address of iteration 0's block; iteration i sits at FIRST_INPUT + 0x400 * i, which gives
  // 0x60000, 0x60400 and 0x60800.
  static constexpr std::uint32_t FIRST_INPUT = 0x60000;
  ProgramBuilder builder{4};
  low::LowShardId argument;
  std::vector<low::LowShardId> inputs;

  // The argument defaults to the first input's address; passing any other address makes the
  // binding disagree with its inputs, which the refusal test relies on.
  explicit RepeatFixture(std::uint32_t argument_address = FIRST_INPUT) {
    argument = builder.shard({.tile = 0, .widths = {64}, .address = argument_address});
    for (std::uint32_t iteration = 0; iteration < 3; ++iteration)
      inputs.push_back(
          builder.shard({.tile = 0, .widths = {64}, .address = FIRST_INPUT + 0x400 * iteration}));
    const low::LowShardId received = builder.shard({.tile = 1, .widths = {32}, .address = 0x70000});
    const low::LowShardId plain = builder.shard({.tile = 2, .widths = {8}, .address = 0x61000});
    const low::LowShardId staged = builder.shard({.tile = 0, .widths = {8}, .address = 0x72000});
    // Phase 0 holds two exchanges: argument words 4 to 35 into tile 1, and tile 2's plain shard
    // into tile 0. Only the first reads a repeat argument.
    builder.phase({exchange(view(argument, {{4, 36}}), {view(received, {{0, 32}})}),
                   exchange(view(plain, {{0, 8}}), {view(staged, {{0, 8}})})});
    builder.program.repeat_runs.push_back(repeat(argument, inputs));
  }
};

// The byte address held in bits 3 to 20 of a send word.
std::uint32_t send_address(std::uint32_t word) {
  // Bits 3 to 20 hold an address counted in words, and multiplying by 4 gives bytes. Example: a
  // field value of 0x18004 gives 0x60010, which is FIRST_INPUT + 16.
  return ((word >> 3) & 0x3FFFF) * 4;
}

TEST(LowerExchanges, RepeatRowPatchesGiveEveryIterationItsOwnSourceAddress) {
  RepeatFixture fixture;
  const auto lowered = lower(fixture.builder);
  ASSERT_TRUE(lowered) << outcome(lowered);
  const PhysicalExchangePhase& phase = lowered->phases.at(0);

  EXPECT_TRUE(phase.repeat_patches[1].empty()) << "a receiver has nothing to patch";
  EXPECT_TRUE(phase.repeat_patches[2].empty()) << "a plain shard's sender has nothing to patch";
  const std::vector<ExchangeRowPatch>& patches = phase.repeat_patches[0];
  ASSERT_FALSE(patches.empty());
  // The message starts at byte 16 of the argument.
  EXPECT_EQ(send_address(patches.front().values.at(0)), RepeatFixture::FIRST_INPUT + 16);
  for (std::size_t index = 0; index < patches.size(); ++index) {
    const ExchangeRowPatch& patch = patches[index];
    SCOPED_TRACE(tavix_platform::render(patch));
    // Patches must come in strictly increasing word offset order.
    if (index > 0) {
      EXPECT_LT(patches[index - 1].word_offset, patch.word_offset);
    }
    ASSERT_EQ(patch.values.size(), 3u);
    // Iteration 0's value equals the word already in the program, so the lowered row serves
    // iteration 0 without patching.
    EXPECT_EQ(patch.values[0], phase.programs[0].at(patch.word_offset));
    // Later iterations move the address by the stride, so iteration 2 sends from 0x800 bytes
    // further on, and every bit outside the address field stays as it was.
    for (std::uint32_t iteration = 1; iteration < 3; ++iteration) {
      EXPECT_EQ(send_address(patch.values[iteration]) - send_address(patch.values[0]),
                0x400 * iteration);
      EXPECT_EQ(patch.values[iteration] & ~(0x3FFFFu << 3), patch.values[0] & ~(0x3FFFFu << 3))
          << "only the address field changes";
    }
  }

  // Tile 3 takes no part: it is inactive, its program is the single return word, and it has no
  // event cycles, activities or patches.
  EXPECT_FALSE(phase.active[3]);
  EXPECT_EQ(phase.programs[3], std::vector<std::uint32_t>{RETURN_WORD});
  EXPECT_EQ(phase.tile_event_cycles[3], 0u);
  EXPECT_TRUE(phase.activities[3].empty());
  EXPECT_TRUE(phase.repeat_patches[3].empty());
}

// Each refusal leaves everything else valid. An argument at FIRST_INPUT + 0x2000 is not at input
// 0's address, and an input removed from placement has no address; neither error is wrapped in a
// Transfer error naming an exchange.
TEST(LowerExchanges, RefusesRowsThatCannotServeEveryIteration) {
  {
    SCOPED_TRACE("an argument that is not at its first input's address");
    RepeatFixture fixture(RepeatFixture::FIRST_INPUT + 0x2000);
    const auto lowered = lower(fixture.builder);
    ASSERT_FALSE(lowered);
    EXPECT_EQ(lowered.error(), ExchangeLoweringError{error::IncompatibleRepeatRows{}});
  }
  {
    SCOPED_TRACE("an unplaced input");
    RepeatFixture fixture;
    fixture.builder.placement.shard_addresses.erase(fixture.inputs[2]);
    const auto lowered = lower(fixture.builder);
    ASSERT_FALSE(lowered);
    EXPECT_EQ(lowered.error(), ExchangeLoweringError{error::UnplacedShard{}});
  }
}

// Phase 1 is made to fail so that the order of the checks shows. A second run with the same inputs
// still reaches phase 1 and fails there, so equal duplicate bindings are accepted; a third run
// with inputs 1 and 2 swapped gives IncompatibleRepeatRows instead, so bindings are compared
// before any phase is lowered.
TEST(LowerExchanges, ChecksRepeatBindingsBeforeAnyPhase) {
  RepeatFixture fixture;
  // A phase that cannot be lowered: its source has no address.
  const low::LowShardId lost = fixture.builder.shard({.tile = 2, .widths = {4}, .address = {}});
  const low::LowShardId target = fixture.builder.shard({.tile = 3, .widths = {4}, .address = 0});
  fixture.builder.phase({exchange(view(lost, {{0, 4}}), {view(target, {{0, 4}})})});

  fixture.builder.program.repeat_runs.push_back(repeat(fixture.argument, fixture.inputs));
  const auto agreeing = lower(fixture.builder);
  ASSERT_FALSE(agreeing);
  EXPECT_EQ(agreeing.error(), in_transfer(1, 0, error::UnplacedShard{}))
      << "equal bindings are accepted and the phases run";

  std::vector<low::LowShardId> other = fixture.inputs;
  std::swap(other[1], other[2]);
  fixture.builder.program.repeat_runs.push_back(repeat(fixture.argument, other));
  const auto disagreeing = lower(fixture.builder);
  ASSERT_FALSE(disagreeing);
  EXPECT_EQ(disagreeing.error(), ExchangeLoweringError{error::IncompatibleRepeatRows{}});
}

TEST(RepeatRowPatches, NeedOneScheduledSendPerMessage) {
  RepeatFixture fixture;
  const auto lowered = lower(fixture.builder);
  ASSERT_TRUE(lowered) << outcome(lowered);
  const std::vector<std::uint32_t>& program = lowered->phases.at(0).programs[0];
  // Collects the repeat bindings from the program, so the direct call below works from the same
  // inputs the stage used.
  const auto inputs = collect_repeat_inputs(fixture.builder.program);
  ASSERT_TRUE(inputs);
  using Sends = std::vector<std::pair<low::LowShardId, std::uint32_t>>;
  // One send of the argument at offset 16 matches the single message that tile 0's program
  // carries.
  const Sends one{{fixture.argument, 16}};

  // Called directly on tile 0's lowered program, it must reproduce the stage's patches exactly.
  const auto patches = repeat_row_patches(*inputs, fixture.builder.placement, program, one);
  ASSERT_TRUE(patches) << tavix_platform::render(patches.error());
  EXPECT_EQ(*patches, lowered->phases.at(0).repeat_patches[0]);

  const Sends two{{fixture.argument, 16}, {fixture.argument, 48}};
  const std::vector<std::uint32_t> inactive{RETURN_WORD};
  // Any mismatch between the messages in a program and the sends listed is refused with the same
  // error: a message with no send, a message with two sends, or an inactive program with one send.
  const struct {
    const char* name;
    std::span<const std::uint32_t> program;
    Sends sends;
  } mismatches[] = {{"one message, no send", program, {}},
                    {"one message, two sends", program, two},
                    {"no message, one send", inactive, one}};
  for (const auto& mismatch : mismatches) {
    const auto refused =
        repeat_row_patches(*inputs, fixture.builder.placement, mismatch.program, mismatch.sends);
    ASSERT_FALSE(refused) << mismatch.name;
    EXPECT_EQ(refused.error(), ExchangeLoweringError{error::IncompatibleRepeatRows{}})
        << mismatch.name;
  }
}

// `count` one-word exchanges from tile 0 to tile 1, the i-th to the (count - 1 - i)-th word so
// that neighbours never merge; with `repeated`, the second writes the first one's word again.
ProgramBuilder one_word_phase(std::uint32_t count, bool repeated) {
  ProgramBuilder builder(2);
  const low::LowShardId source = builder.shard({.tile = 0, .widths = {count}, .address = 0x60000});
  const low::LowShardId target = builder.shard({.tile = 1, .widths = {count}, .address = 0x60000});
  std::vector<low::LogicalExchange> transfers;
  for (std::uint32_t index = 0; index < count; ++index) {
    // Example with count 3: exchanges 0, 1 and 2 write target words 2, 1 and 0; with repeated,
    // exchange 1 writes word 2 as well, so two exchanges share one destination.
    const std::uint32_t word = repeated && index == 1 ? count - 1 : count - 1 - index;
    transfers.push_back(
        exchange(view(source, {{index, index + 1}}), {view(target, {{word, word + 1}})}));
  }
  builder.phase(std::move(transfers));
  return builder;
}

// Field names in logged order, so each event's exact field list can be compared.
std::vector<std::string> field_names(const Event& event) {
  std::vector<std::string> names;
  for (const auto& field : event.fields)
    names.push_back(field.name);
  return names;
}

// A missing field reads as <missing>, so the comparison fails with a readable value instead of
// throwing.
std::string field_value(const Event& event, std::string_view name) {
  const std::string* value = event.find(name);
  return value ? *value : "<missing>";
}

// The table pins where the large-phase events start: 1000 plain exchanges log none, 1000 with one
// repeated destination log only the prepared event, and 1001 log all three. identical is the most
// exchanges writing one destination, which is 2 when a destination repeats.
TEST(LowerExchanges, LogsLargePhasesAndRepeatedDestinations) {
  const struct {
    std::uint32_t transfers;
    bool repeated;
    std::uint64_t prepared, optimized, finished;
    const char* identical;
  } cases[] = {
      {1000, false, 0, 0, 0, "1"}, {1000, true, 1, 0, 0, "2"}, {1001, false, 1, 1, 1, "1"}};
  for (const auto& test : cases) {
    SCOPED_TRACE(
        fmt::format("{} transfers, repeated destination {}", test.transfers, test.repeated));
    // The subscriber captures INFO and above, and only while guard is alive.
    CapturingSubscriber capture(Level::Info);
    ScopedSubscriber guard(capture);
    const auto lowered = lower(one_word_phase(test.transfers, test.repeated));
    ASSERT_TRUE(lowered) << outcome(lowered);
    const PhysicalExchangePhase& phase = lowered->phases.at(0);
    // The snapshot keeps every exchange as its own transfer, none merged, which is what the word
    // order in one_word_phase is chosen to ensure.
    ASSERT_EQ(lowered->schedule_snapshot.phases.at(0).transfers.size(), test.transfers);

    const auto prepared = capture.events_named("prepared large physical exchange phase");
    const auto optimized = capture.events_named("optimized physical exchange schedule");
    const auto finished = capture.events_named("finished large physical exchange phase");
    ASSERT_EQ(prepared.size(), test.prepared);
    ASSERT_EQ(optimized.size(), test.optimized);
    ASSERT_EQ(finished.size(), test.finished);
    for (const Event& event : prepared) {
      EXPECT_EQ(event.target, "tavix_codegen::exchange");
      EXPECT_EQ(field_names(event),
                (std::vector<std::string>{"phase", "transfers", "maximum_identical_destinations"}));
      EXPECT_EQ(field_value(event, "transfers"), std::to_string(test.transfers));
      EXPECT_EQ(field_value(event, "maximum_identical_destinations"), test.identical);
    }
    for (const Event& event : optimized) {
      EXPECT_EQ(field_names(event),
                (std::vector<std::string>{"phase", "initial_horizon", "selected_horizon",
                                          "endpoint_lower_bound", "lower_bound_gap",
                                          "selected_kind", "neighborhood_improvements"}));
      // The selected horizon must equal the phase's event cycles, and the gap is the horizon minus
      // the endpoint lower bound, clamped to 0: a horizon of 120 and a bound of 100 give 20.
      const std::uint64_t selected = std::stoull(field_value(event, "selected_horizon"));
      EXPECT_EQ(selected, phase.event_cycles);
      const std::uint64_t bound = std::stoull(field_value(event, "endpoint_lower_bound"));
      EXPECT_EQ(std::stoull(field_value(event, "lower_bound_gap")),
                selected > bound ? selected - bound : 0);
    }
    for (const Event& event : finished) {
      EXPECT_EQ(field_names(event),
                (std::vector<std::string>{"phase", "tile", "row_words", "horizon"}));
      // Finds the tile with the longest program; because of >=, a tie goes to the highest tile
      // index, and that is the tile the event must name.
      std::size_t longest = 0;
      for (std::size_t tile = 0; tile < phase.programs.size(); ++tile)
        if (phase.programs[tile].size() >= phase.programs[longest].size())
          longest = tile;
      EXPECT_EQ(field_value(event, "tile"), std::to_string(longest));
      EXPECT_EQ(field_value(event, "row_words"), std::to_string(phase.programs[longest].size()));
      EXPECT_EQ(field_value(event, "horizon"), std::to_string(phase.event_cycles));
    }
  }
}

TEST(LowerExchanges, LogsSchedulerDiagnosticsOnlyWhenAsked) {
  // The one-phase fixture logs the diagnostics event once with the switch on and never with it
  // off.
  for (const bool diagnostics : {false, true}) {
    CapturingSubscriber capture(Level::Info);
    ScopedSubscriber guard(capture);
    RepeatFixture fixture;
    const auto lowered =
        lower(fixture.builder, ExchangeLoweringOptions{.diagnostics = diagnostics});
    ASSERT_TRUE(lowered) << outcome(lowered);
    EXPECT_EQ(capture.events_named("exchange scheduler diagnostics").size(), diagnostics ? 1u : 0u);
  }
}

// Eight tiles, `phases` phases: every tile sends rows of its matrix to two others, in a few
// pieces.
ProgramBuilder busy_program(std::uint32_t phases = 3) {
  // Each tile owns a 16 by 32 source and target at the same addresses. A phase has 32 exchanges,
  // numbered tile * 4 + piece, so exchange 5 is tile 1's piece 1 and exchange 30 is tile 7's piece
  // 2.
  constexpr std::uint16_t TILES = 8;
  ProgramBuilder builder(TILES);
  std::vector<low::LowShardId> sources;
  std::vector<low::LowShardId> targets;
  for (std::uint16_t tile = 0; tile < TILES; ++tile) {
    sources.push_back(builder.shard({.tile = tile, .widths = {16, 32}, .address = 0x60000}));
    targets.push_back(builder.shard({.tile = tile, .widths = {16, 32}, .address = 0x68000}));
  }
  for (std::uint32_t phase = 0; phase < phases; ++phase) {
    std::vector<low::LogicalExchange> transfers;
    // Phases 0 to 3 read columns starting at 0, 8, 16 and 24, and phase 4 starts over at 0.
    const std::uint32_t columns = 8 * (phase % 4);
    for (std::uint16_t tile = 0; tile < TILES; ++tile) {
      for (std::uint32_t piece = 0; piece < 4; ++piece) {
        const std::uint32_t rows = 4 * piece;
        const auto first = static_cast<std::uint16_t>((tile + 1 + phase % 7) % TILES);
        const auto second = static_cast<std::uint16_t>((tile + 3 + piece) % TILES);
        std::vector<low::ShardView> destinations{
            view(targets[first], {{rows, rows + 4}, {columns, columns + 8}})};
        // Piece p sends rows 4p to 4p + 3 to tile (tile + 1 + phase % 7) % 8, and columns 24 to 31
        // of the same rows to (tile + 3 + p) % 8 unless that tile is the first destination or the
        // sender. Example: in phase 2, tile 0's piece 0 gets 3 both times, so it keeps a single
        // destination.
        if (second != first && second != tile)
          destinations.push_back(view(targets[second], {{rows, rows + 4}, {24, 32}}));
        std::sort(destinations.begin(), destinations.end());
        transfers.push_back(
            exchange(view(sources[tile], {{rows, rows + 4}, {columns, columns + 8}}),
                     std::move(destinations)));
      }
    }
    builder.phase(std::move(transfers));
  }
  return builder;
}

TEST(LowerExchanges, GivesTheSameResultWithOneThreadAndWithMany) {
  const ProgramBuilder builder = busy_program();
  std::optional<std::expected<LoweredExchanges, ExchangeLoweringError>> alone;
  std::optional<std::expected<LoweredExchanges, ExchangeLoweringError>> many;
  // with_pool_threads runs the lowering with the given pool size; the two results are compared
  // whole, and the snapshot must then show schema 1, 8 tiles and phases numbered 0 to 2.
  tavix_platform::with_pool_threads(1, [&] { alone = lower(builder); });
  tavix_platform::with_pool_threads(8, [&] { many = lower(builder); });
  ASSERT_TRUE(*alone) << outcome(*alone);
  ASSERT_TRUE(*many) << outcome(*many);
  EXPECT_TRUE(**alone == **many);

  const ExchangeScheduleSnapshot& snapshot = (*alone)->schedule_snapshot;
  EXPECT_EQ(snapshot.schema_version, 1u);
  EXPECT_EQ(snapshot.tile_count, 8u);
  ASSERT_EQ(snapshot.phases.size(), 3u);
  ASSERT_EQ((*alone)->phases.size(), 3u);
  for (std::uint32_t phase = 0; phase < 3; ++phase) {
    EXPECT_EQ(snapshot.phases[phase].phase, phase);
    EXPECT_EQ((*alone)->phases[phase].id, low::ExchangePhaseId::from_index(phase));
  }
}

// Phase 1 is broken twice, at exchange 5 and at exchange 30. The 8-thread runs are repeated
// because the work may finish in a different order each time, yet the lowest index must always be
// the one reported.
TEST(LowerExchanges, ReportsTheLowestFailingLogicalExchangeWhateverTheThreadCount) {
  ProgramBuilder builder = busy_program();
  std::vector<low::LogicalExchange>& transfers = builder.program.exchange_phases[1].transfers;
  // Exchange 5 carries 6 bytes; exchange 30 writes into a read-only alias.
  const low::LowShardId odd_source =
      builder.shard({.tile = 0, .widths = {3}, .address = 0x70000, .precision = F16});
  const low::LowShardId odd_target =
      builder.shard({.tile = 1, .widths = {3}, .address = 0x70000, .precision = F16});
  transfers[5] = exchange(view(odd_source, {{0, 3}}), {view(odd_target, {{0, 3}})});
  const low::LowShardId alias =
      builder.shard({.tile = 2,
                     .widths = {16, 32},
                     .address = 0x68000,
                     .definition = low::shard_definition::Alias{transfers[30].source.shard}});
  transfers[30].destinations = {view(alias, {{0, 4}, {0, 8}})};
  // The source is cut to rows 0 to 3, so both the source and the alias view cover 4 rows.
  transfers[30].source.extents[0] = {.axis = 0, .start = 0, .logical_end = 4, .physical_end = 4};

  const ExchangeLoweringError lowest = in_transfer(1, 5, error::UnalignedPayload{});
  for (const std::size_t threads : {1, 8, 8, 8, 8}) {
    std::optional<std::expected<LoweredExchanges, ExchangeLoweringError>> lowered;
    tavix_platform::with_pool_threads(threads, [&] { lowered = lower(builder); });
    ASSERT_FALSE(*lowered) << threads << " threads";
    EXPECT_EQ(lowered->error(), lowest) << threads << " threads: " << outcome(*lowered);
  }
  // busy_program is deterministic, so a fresh copy restores exchange 5 unchanged; the stage then
  // reports exchange 30, which shows that fault was present all along and only outranked.
  transfers[5] = busy_program().program.exchange_phases[1].transfers[5];
  const auto later = lower(builder);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), in_transfer(1, 30, error::InvalidDestination{}))
      << "the later failure is real";
}

TEST(LowerExchanges, NamesThePhaseExchangeAndProvenanceOfAFailingExchange) {
  // busy_program(2) fills phases 0 and 1, so add_phase creates phase 2, carrying the rearrangement
  // provenance.
  ProgramBuilder builder = busy_program(2);
  const low::WorkProvenance rearrangement{.operation = graph::OperationId{7},
                                          .value = mid::MidValueId{12},
                                          .reason = low::work_reason::LayoutRearrangement{}};
  const low::LowShardId six_bytes =
      builder.shard({.tile = 0, .widths = {3}, .address = 0x70000, .precision = F16});
  const low::LowShardId received =
      builder.shard({.tile = 1, .widths = {3}, .address = 0x70000, .precision = F16});
  const low::LowShardId unplaced = builder.shard({.tile = 2, .widths = {4}, .address = {}});
  const low::LowShardId sent = builder.shard({.tile = 3, .widths = {4}, .address = 0x70000});
  const low::LowShardId target = builder.shard({.tile = 2, .widths = {4}, .address = 0x71000});
  // The first exchange is sound, the second carries 6 bytes, the third has no source address.
  builder.add_phase(rearrangement, {exchange(view(sent, {{0, 4}}), {view(target, {{0, 4}})}),
                                    exchange(view(six_bytes, {{0, 3}}), {view(received, {{0, 3}})}),
                                    exchange(view(unplaced, {{0, 4}}), {view(target, {{0, 4}})})});

  const auto lowered = lower(builder);
  ASSERT_FALSE(lowered);
  // Exchange 1 (6 bytes) is reported rather than exchange 2 (no source address), and the wrapper
  // carries the phase's provenance.
  EXPECT_EQ(lowered.error(), in_transfer(2, 1, error::UnalignedPayload{}, rearrangement));
  EXPECT_EQ(tavix_platform::render(lowered.error()),
            "Transfer { phase: ExchangePhaseId(2), transfer: 1, provenance: WorkProvenance { "
            "operation: Some(OperationId(7)), value: Some(MidValueId(12)), reason: "
            "LayoutRearrangement }, error: UnalignedPayload }");
}

// The card's first `tiles` tiles, numbered as on the card.
tavix_exchange::Topology first_tiles_of_card(std::uint16_t tiles) {
  // Maps logical tiles 0 to tiles - 1 to their card numbers, so the smaller topology agrees with
  // the card on those tiles; value() assumes creation succeeds.
  std::vector<std::uint16_t> physical;
  for (std::uint16_t tile = 0; tile < tiles; ++tile)
    physical.push_back(tavix_exchange::k720_logical_to_physical(tile));
  return tavix_exchange::Topology::create(std::move(physical)).value();
}

// A program of `tiles` tiles in which tile 0 sends eight words to `receiver`.
ProgramBuilder eight_words(std::uint16_t tiles, std::uint16_t receiver) {
  ProgramBuilder builder(tiles);
  const low::LowShardId source = builder.shard({.tile = 0, .widths = {8}, .address = 0x60000});
  const low::LowShardId target =
      builder.shard({.tile = receiver, .widths = {8}, .address = 0x60000});
  builder.phase({exchange(view(source, {{0, 8}}), {view(target, {{0, 8}})})});
  return builder;
}

// The error names the first tile beyond the topology: 4 for the four-tile topology however many
// tiles the program has, and K720_TILE_COUNT for the card. 65535 is the largest count a uint16_t
// holds. The exchange uses only tiles 0 and 1, so the error can only come from a check on the
// program's tile count.
TEST(LowerExchanges, RefusesProgramsOfMoreTilesThanTheTopologyBeforeSchedulingAnything) {
  const tavix_exchange::Topology four = first_tiles_of_card(4);
  const ExchangeLoweringError off_four = error::Exchange(tavix_exchange::exchange_error::Tile{4});
  const ExchangeLoweringError off_card =
      error::Exchange(tavix_exchange::exchange_error::Tile{tavix_exchange::K720_TILE_COUNT});
  // The exchange keeps to tiles 0 and 1: no phase would notice the tiles off the topology.
  const struct {
    const char* name;
    std::uint16_t tiles;
    const tavix_exchange::Topology& topology;
    const ExchangeLoweringError& expected;
  } cases[] = {
      {"one tile more than four", 5, four, off_four},
      {"many more than four", 1000, four, off_four},
      {"one tile more than the card", tavix_exchange::K720_TILE_COUNT + 1, card(), off_card},
      {"the most tiles a program can have", 65535, card(), off_card}};
  for (const auto& test : cases) {
    const ProgramBuilder builder = eight_words(test.tiles, 1);
    const auto lowered = lower_exchanges(builder.program, builder.placement, test.topology, {});
    ASSERT_FALSE(lowered) << test.name;
    EXPECT_EQ(lowered.error(), test.expected) << test.name << ": " << outcome(lowered);
  }
  // The card's tile count renders as 1472.
  EXPECT_EQ(shown(off_card), "Exchange(Tile(1472))");
}

// A program with exactly as many tiles as the topology lowers. The four-tile topology numbers its
// tiles as on the card, so lowering on it and on the whole card gives equal results; on the whole
// card, the last tile receives and is active.
TEST(LowerExchanges, LowersProgramsAsLargeAsTheTopologyAsOnTheWholeCard) {
  const ProgramBuilder four_tiles = eight_words(4, 3);
  const auto on_four =
      lower_exchanges(four_tiles.program, four_tiles.placement, first_tiles_of_card(4), {});
  const auto on_card = lower(four_tiles);
  ASSERT_TRUE(on_four) << outcome(on_four);
  ASSERT_TRUE(on_card) << outcome(on_card);
  EXPECT_TRUE(*on_four == *on_card);

  constexpr std::uint16_t LAST = tavix_exchange::K720_TILE_COUNT - 1;
  const auto whole_card = lower(eight_words(tavix_exchange::K720_TILE_COUNT, LAST));
  ASSERT_TRUE(whole_card) << outcome(whole_card);
  EXPECT_TRUE(whole_card->phases.at(0).active[LAST]);
}

// Every event in the order logged: the stage's own and the encoding library's DEBUG events from
// inside the phases, which the pool runs side by side.
std::vector<std::string> logged_events(const CapturingSubscriber& capture) {
  // Flattens each event to its target, its message, then name=value for each field, so whole logs
  // compare as lists of strings.
  std::vector<std::string> logged;
  for (const Event& event : capture.events()) {
    std::string line = event.target + " " + event.message;
    for (const auto& field : event.fields)
      line += " " + field.name + "=" + field.value;
    logged.push_back(std::move(line));
  }
  return logged;
}

TEST(LowerExchanges, LogsTheSameEventsInTheSameOrderWhateverTheThreadCount) {
  constexpr std::uint32_t PHASES = 12;
  // Phase 7's exchange 9 carries 6 bytes, so in the failing program only phases 0 to 6 log
  // diagnostics.
  ProgramBuilder failing = busy_program(PHASES);
  // Phase 7 cannot be lowered: the phases before it log, the ones after it do not.
  const low::LowShardId odd_source =
      failing.shard({.tile = 0, .widths = {3}, .address = 0x70000, .precision = F16});
  const low::LowShardId odd_target =
      failing.shard({.tile = 1, .widths = {3}, .address = 0x70000, .precision = F16});
  failing.program.exchange_phases[7].transfers[9] =
      exchange(view(odd_source, {{0, 3}}), {view(odd_target, {{0, 3}})});

  const struct {
    const char* name;
    ProgramBuilder builder;
    std::uint32_t logged_phases;
  } cases[] = {{"every phase lowers", busy_program(PHASES), PHASES}, {"phase 7 fails", failing, 7}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> products;
    std::vector<std::vector<std::string>> events;
    // One thread, then many a few times over: the phases finish in another order each time.
    for (const std::size_t threads : {1, 8, 8, 8, 3}) {
      // TRACE captures everything, including the library's DEBUG events, so the comparison covers
      // them too.
      CapturingSubscriber capture(Level::Trace);
      {
        // The guard is scoped so the subscriber detaches before its events are read.
        const ScopedSubscriber guard(capture);
        tavix_platform::with_pool_threads(threads, [&] {
          products.push_back(
              outcome(lower(test.builder, ExchangeLoweringOptions{.diagnostics = true})));
        });
      }
      events.push_back(logged_events(capture));

      // Diagnostics events must name phases from 0 upward in order, whatever order the pool
      // finished them in.
      std::vector<std::string> phases;
      for (const Event& event : capture.events_named("exchange scheduler diagnostics"))
        phases.push_back(field_value(event, "phase"));
      std::vector<std::string> expected;
      for (std::uint32_t phase = 0; phase < test.logged_phases; ++phase)
        expected.push_back(std::to_string(phase));
      EXPECT_EQ(phases, expected) << threads << " threads: " << products.back();
    }
    // Checks that the library's events were captured, so the equality of logs below is not
    // vacuous.
    ASSERT_TRUE(std::ranges::any_of(events[0], [](const std::string& line) {
      return line.starts_with("tavix_exchange ");
    })) << "the comparison covers the library's events";
    // Every run must match the single-thread run, both in the rendered result and in the full
    // ordered event log.
    for (std::size_t run = 1; run < products.size(); ++run) {
      EXPECT_EQ(products[run], products[0]) << "run " << run;
      EXPECT_EQ(events[run], events[0]) << "run " << run;
    }
  }
}

} // namespace
} // namespace tavix_codegen::exchange
