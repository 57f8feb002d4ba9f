// Work assembly: when a batch of transfers joins the previous exchange phase and when it must
// not, the phase's transfer order and provenance, kernel-metadata interning, the view
// constructors, provenance of conversions, and the limits the callers must respect.
#include <gtest/gtest.h>

#include <functional>

#include "lowering_support.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;
using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::Field;
using tavix_platform::log::ScopedSubscriber;

// Builds a WorkProvenance; a given operation number is wrapped as an OperationId, and value stays
// empty unless passed.
WorkProvenance provenance_of(std::optional<std::uint32_t> operation, WorkReason reason,
                             std::optional<mid::MidValueId> value = std::nullopt) {
  WorkProvenance provenance{.operation = std::nullopt, .value = value, .reason = std::move(reason)};
  if (operation)
    provenance.operation = graph::OperationId{*operation};
  return provenance;
}

// Two inputs of operation 5 naming values 1 and 3; the first test joins batches carrying them into
// one phase.
const WorkProvenance FIRST_INPUT = provenance_of(5, work_reason::OperatorInput{0}, value_id(1));
const WorkProvenance SECOND_INPUT = provenance_of(5, work_reason::OperatorInput{1}, value_id(3));

// Six values of two rows, one row on each of two tiles: value v has shards 2v (tile 0) and
// 2v + 1 (tile 1).
struct Fixture {
  LoweringState state;
  // One work list for each of tiles 0 and 1.
  std::vector<TileWorkList> tiles = work_lists(2);

  Fixture() {
    // Six 2x4 F16 values, each declared with sharded(0, 2); the tests below use shard ids 0 to 11.
    ProgramBuilder program;
    for (int value = 0; value < 6; ++value)
      program.value({2, 4}, F16, sharded(0, 2));
    state = state_of(program.graph, 2);
  }

  // Full view of a shard given by index.
  ShardView view(std::uint32_t shard) const { return state.full_view(shard_id(shard)); }

  // Puts every destination under the one source view in the order given, duplicates included, so
  // the sorting test can see what append_phase does with them.
  TransferMap batch(std::uint32_t source, std::vector<std::uint32_t> destinations) const {
    TransferMap transfers;
    for (const std::uint32_t destination : destinations)
      transfers[view(source)].push_back(view(destination));
    return transfers;
  }

  // Counts Exchange entries in one tile's work list; other kinds of work are ignored.
  std::size_t exchanges_on(std::uint16_t tile) const {
    return static_cast<std::size_t>(
        std::count_if(tiles[tile].work.begin(), tiles[tile].work.end(), [](const TileWork& step) {
          return step.kind() == TileWork::Kind::Exchange;
        }));
  }

  // An 8-byte contiguous copy from offset 0 of one shard to offset 0 of another, enough to mark
  // where copies fall in a work list.
  LocalCopy copy(std::uint32_t source, std::uint32_t destination) const {
    return LocalCopy{.source = shard_id(source),
                     .source_offset = 0,
                     .destination = shard_id(destination),
                     .destination_offset = 0,
                     .bytes = 8,
                     .pattern = local_copy_pattern::Contiguous{}};
  }

  // A planned Gelu run reading one shard view and writing another, with the same operand
  // requirement on both sides, built from shard 0's format.
  KernelRun gelu(const WorkProvenance& provenance, std::uint32_t input,
                 std::uint32_t output) const {
    const mid::OperandRequirement requirement =
        mid::OperandRequirement::create(state.shards[0].tensor_type.format, 4);
    return KernelRun::create(
        provenance, tile_kernel::Planned{mid::tile_kernel_spec::Gelu{}},
        {KernelOperand{.views = {view(input)}}}, view(output),
        kernel_requirements::Conversion{.input = requirement, .output = requirement});
  }
};

TEST(AppendPhase, IndependentBatchesOfOneOperationShareAPhase) {
  Fixture fixture;
  CapturingSubscriber subscriber(tavix_platform::log::Level::Debug);
  ScopedSubscriber scope(subscriber);
  // The first batch moves shard 0 (value 0, tile 0) to shard 3 (value 1, tile 1), the second moves
  // shard 4 to shard 7; they share no shard and both belong to operation 5, so the second joins
  // phase 0 although it is physical.
  ASSERT_TRUE(fixture.state.append_phase(fixture.batch(0, {3}), FIRST_INPUT, fixture.tiles));
  ASSERT_TRUE(
      fixture.state.append_physical_phase(fixture.batch(4, {7}), SECOND_INPUT, fixture.tiles));

  ASSERT_EQ(fixture.state.phases.size(), 1u);
  const ExchangePhase& phase = fixture.state.phases[0];
  EXPECT_EQ(phase.transfers, (std::vector<LogicalExchange>{
                                 {fixture.view(0), {fixture.view(3)}, ExchangeOrder::Semantic},
                                 {fixture.view(4), {fixture.view(7)}, ExchangeOrder::Physical}}));
  // Different inputs of the one operation: the phase serves both.
  EXPECT_EQ(phase.provenance, provenance_of(5, work_reason::OperatorInputs{}));
  // Joining adds no second Exchange entry to either tile.
  EXPECT_EQ(fixture.exchanges_on(0), 1u);
  EXPECT_EQ(fixture.exchanges_on(1), 1u);

  // Scheduling is logged once, with the first batch's provenance as it stood before the merge.
  const auto scheduled = subscriber.events_named("scheduled exchange phase");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].level, tavix_platform::log::Level::Debug);
  EXPECT_EQ(scheduled[0].fields, (std::vector<Field>{{"phase", "0"},
                                                     {"operation", "Some(5)"},
                                                     {"value", "Some(1)"},
                                                     {"reason", "OperatorInput { input: 0 }"}}));
  // The join is logged as its own event, naming only the phase and the operation.
  const auto consolidated = subscriber.events_named("consolidated independent exchange transfers");
  ASSERT_EQ(consolidated.size(), 1u);
  EXPECT_EQ(consolidated[0].fields, (std::vector<Field>{{"phase", "0"}, {"operation", "Some(5)"}}));

  // A third batch with the stored provenance keeps it; copies of other storage in between do
  // not close the phase.
  ASSERT_TRUE(fixture.state.append_local_copy(fixture.tiles, 0, fixture.copy(8, 10)));
  ASSERT_TRUE(fixture.state.append_phase(
      fixture.batch(2, {5}), provenance_of(5, work_reason::OperatorInputs{}), fixture.tiles));
  ASSERT_EQ(fixture.state.phases.size(), 1u);
  EXPECT_EQ(fixture.state.phases[0].transfers.size(), 3u);
  EXPECT_EQ(fixture.state.phases[0].provenance, provenance_of(5, work_reason::OperatorInputs{}));
  // Tile 0 keeps the phase's single Exchange entry ahead of the copy: the third batch joined the
  // phase instead of adding an entry after the copy.
  EXPECT_EQ(fixture.tiles[0].work,
            (std::vector<TileWork>{tile_work::Exchange{ExchangePhaseId::from_index(0)},
                                   tile_work::LocalCopy{LocalCopyId::from_index(0)}}));
}

TEST(AppendPhase, BatchesThatATileCouldTellApartGetPhasesOfTheirOwn) {
  // Each case appends shard 0 to 3 for operation 5, runs between, then appends second; the second
  // batch must open phase 1, and each tile must list two exchanges.
  struct Case {
    std::string name;
    // Done between the first batch (shard 0 to shard 3, operation 5) and the second.
    std::function<void(Fixture&)> between;
    std::function<TransferMap(Fixture&)> second;
    WorkProvenance provenance;
  };
  // nothing serves cases where the second batch itself conflicts; disjoint moves shard 4 to 7,
  // which shares no shard with the first batch.
  const auto nothing = [](Fixture&) {};
  const auto disjoint = [](Fixture& fixture) { return fixture.batch(4, {7}); };
  const std::vector<Case> cases = {
      {"a kernel run on one tile",
       [](Fixture& fixture) {
         // Shards 9 and 11 are in neither batch, so the kernel entry alone keeps the batches
         // apart.
         ASSERT_TRUE(
             fixture.state.append_kernel(fixture.tiles, 1, fixture.gelu(SECOND_INPUT, 9, 11)));
       },
       disjoint, SECOND_INPUT},
      {"a checkpoint",
       [](Fixture& fixture) { append_checkpoint(fixture.tiles, graph::OperationId{5}, 0); },
       disjoint, SECOND_INPUT},
      {"a local copy reading a root the batch writes",
       [](Fixture& fixture) {
         // Shard 7 is what the disjoint batch writes.
         ASSERT_TRUE(fixture.state.append_local_copy(fixture.tiles, 1, fixture.copy(7, 9)));
       },
       disjoint, SECOND_INPUT},
      {"a local copy writing a root the batch reads",
       [](Fixture& fixture) {
         // Shard 4 is what the disjoint batch reads.
         ASSERT_TRUE(fixture.state.append_local_copy(fixture.tiles, 0, fixture.copy(8, 4)));
       },
       disjoint, SECOND_INPUT},
      {"the same source read again", nothing,
       [](Fixture& fixture) { return fixture.batch(0, {7}); }, SECOND_INPUT},
      {"an alias of the same source",
       [](Fixture& fixture) {
         // A copy of shard 0 redefined as an alias of it; with shards 0 to 11 present it gets id
         // 12, and the second batch reads from that alias.
         LowShard alias = fixture.state.shards[0];
         alias.definition = shard_definition::Alias{shard_id(0)};
         ASSERT_EQ(fixture.state.push_shard(std::move(alias)), shard_id(12));
       },
       [](Fixture& fixture) { return fixture.batch(12, {7}); }, SECOND_INPUT},
      {"the same destination written again", nothing,
       [](Fixture& fixture) { return fixture.batch(4, {3}); }, SECOND_INPUT},
      {"another operation", nothing, disjoint, provenance_of(6, work_reason::OperatorInput{1})},
      {"no operation", nothing, disjoint,
       provenance_of(std::nullopt, work_reason::OperatorInputs{})},
  };
  for (const Case& each : cases) {
    Fixture fixture;
    ASSERT_TRUE(fixture.state.append_phase(fixture.batch(0, {3}), FIRST_INPUT, fixture.tiles));
    each.between(fixture);
    ASSERT_TRUE(fixture.state.append_phase(each.second(fixture), each.provenance, fixture.tiles));
    EXPECT_EQ(fixture.state.phases.size(), 2u) << each.name;
    EXPECT_EQ(fixture.state.phases[0].transfers.size(), 1u) << each.name;
    EXPECT_EQ(fixture.state.phases[1].provenance, each.provenance) << each.name;
    EXPECT_EQ(fixture.state.phases[1].id, ExchangePhaseId::from_index(1)) << each.name;
    EXPECT_EQ(fixture.exchanges_on(0), 2u) << each.name;
    EXPECT_EQ(fixture.exchanges_on(1), 2u) << each.name;
  }

  // Without an operation even a first phase's successor of the same (absent) operation is new.
  Fixture fixture;
  const WorkProvenance anonymous = provenance_of(std::nullopt, work_reason::PrecisionCast{});
  ASSERT_TRUE(fixture.state.append_phase(fixture.batch(0, {3}), anonymous, fixture.tiles));
  // Both batches share no shard and carry equal provenance, yet without an operation they still
  // get two phases.
  ASSERT_TRUE(fixture.state.append_phase(fixture.batch(4, {7}), anonymous, fixture.tiles));
  EXPECT_EQ(fixture.state.phases.size(), 2u);
}

TEST(AppendPhase, EmptyBatchesAddNothingAndDestinationsAreSortedOnce) {
  Fixture fixture;
  // An empty map changes neither the phases nor any work list.
  ASSERT_TRUE(fixture.state.append_phase({}, FIRST_INPUT, fixture.tiles));
  EXPECT_TRUE(fixture.state.phases.empty());
  EXPECT_TRUE(fixture.tiles[0].work.empty() && fixture.tiles[1].work.empty());

  // Shard 7 appears twice; the stored destinations come out ascending with the duplicate dropped.
  ASSERT_TRUE(
      fixture.state.append_phase(fixture.batch(0, {7, 3, 7, 5}), FIRST_INPUT, fixture.tiles));
  ASSERT_EQ(fixture.state.phases.size(), 1u);
  EXPECT_EQ(fixture.state.phases[0].transfers[0].destinations,
            (std::vector<ShardView>{fixture.view(3), fixture.view(5), fixture.view(7)}));
  // Every tile lists the phase, whether or not it sends or receives.
  EXPECT_EQ(fixture.tiles[0].work, fixture.tiles[1].work);
  // One entry on each tile.
  EXPECT_EQ(fixture.tiles[0].work.size(), 1u);
}

TEST(AppendKernel, EqualMetadataIsInternedOnce) {
  Fixture fixture;
  const WorkProvenance kernel = provenance_of(5, work_reason::OperatorKernel{}, value_id(2));
  // Runs 0, 1 and 3 share provenance and kernel but differ in tile and views; run 2 differs only
  // in provenance. Two metadata entries result, so metadata equality covers provenance but not
  // views or tile.
  ASSERT_TRUE(fixture.state.append_kernel(fixture.tiles, 0, fixture.gelu(kernel, 0, 4)));
  ASSERT_TRUE(fixture.state.append_kernel(fixture.tiles, 1, fixture.gelu(kernel, 1, 5)));
  ASSERT_TRUE(fixture.state.append_kernel(fixture.tiles, 1, fixture.gelu(FIRST_INPUT, 1, 5)));
  ASSERT_TRUE(fixture.state.append_kernel(fixture.tiles, 0, fixture.gelu(kernel, 0, 6)));

  ASSERT_EQ(fixture.state.kernel_metadata.size(), 2u);
  const auto& runs = fixture.state.kernel_runs;
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].metadata, fixture.state.kernel_metadata[0]);
  EXPECT_EQ(runs[1].metadata, runs[0].metadata);
  EXPECT_EQ(runs[3].metadata, runs[0].metadata);
  EXPECT_EQ(runs[2].metadata, fixture.state.kernel_metadata[1]);
  // Run 2 still reports its own provenance through the interned metadata.
  EXPECT_EQ(runs[2].provenance(), FIRST_INPUT);
  EXPECT_EQ(runs[3].output, fixture.view(6));
  // Tile 1's list holds runs 1 and 2 in append order; runs 0 and 3 went to tile 0.
  EXPECT_EQ(fixture.tiles[1].work,
            (std::vector<TileWork>{tile_work::Kernel{KernelRunId::from_index(1)},
                                   tile_work::Kernel{KernelRunId::from_index(2)}}));
}

TEST(WorkAssembly, TilesAndShardsOutsideTheStateAreBrokenInvariants) {
  using tavix_platform::InvariantViolation;
  Fixture fixture;
  // Tiles 2 and 7 are past the two work lists, and shards 12 and 40 past the twelve shards, so
  // each call throws InvariantViolation rather than returning an error.
  EXPECT_THROW((void)fixture.state.append_kernel(fixture.tiles, 2, fixture.gelu(FIRST_INPUT, 0, 4)),
               InvariantViolation);
  EXPECT_THROW((void)fixture.state.append_local_copy(fixture.tiles, 2, fixture.copy(0, 2)),
               InvariantViolation);
  EXPECT_THROW((void)fixture.state.append_repeat(fixture.tiles, 7, RepeatRun{}),
               InvariantViolation);
  EXPECT_THROW((void)fixture.state.full_view(shard_id(12)), InvariantViolation);
  EXPECT_THROW((void)fixture.state.narrow_view(shard_id(40), {}), InvariantViolation);
  // The throwing calls recorded nothing.
  EXPECT_TRUE(fixture.state.kernel_runs.empty() && fixture.state.local_copies.empty() &&
              fixture.state.repeat_runs.empty());

  // On a valid tile the repeat run is recorded and listed.
  ASSERT_TRUE(fixture.state.append_repeat(fixture.tiles, 1, RepeatRun{.count = 3}));
  EXPECT_EQ(fixture.tiles[1].work,
            (std::vector<TileWork>{tile_work::Repeat{RepeatRunId::from_index(0)}}));
}

TEST(NarrowView, RangesNarrowByListPositionAndKeepPaddingAsPadding) {
  Fixture fixture;
  // A copy of shard 0 whose axis 0 has logical end 4 but physical end 8, four rows of padding, and
  // whose axis 1 runs from 2 to 10; push_shard assigns its id.
  LowShard padded = fixture.state.shards[0];
  padded.extents = {ShardExtent{.axis = 0, .start = 0, .logical_end = 4, .physical_end = 8},
                    range(1, 2, 10)};
  const LowShardId shard = *fixture.state.push_shard(std::move(padded));

  struct Case {
    std::vector<ViewRange> ranges;
    std::optional<std::vector<ShardExtent>> extents;
  };
  const auto extent = [](std::uint16_t axis, std::uint32_t start, std::uint32_t logical_end,
                         std::uint32_t physical_end) {
    return ShardExtent{
        .axis = axis, .start = start, .logical_end = logical_end, .physical_end = physical_end};
  };
  // Each range is axis, start, end in shard coordinates. 1 to 3 lies in the logical part, so
  // padding drops; 2 to 6 keeps logical end 4 and physical end 6; 5 to 8 gets a logical end equal
  // to its start. Later ranges must fall inside earlier ones, so 3 to 6 after 4 to 9 is refused.
  // Also refused: empty 3 to 3, axis 1 from 1 below its start 2, axis 0 to 9 past physical end 8,
  // and axis 2, which the shard lacks.
  const std::vector<Case> cases = {
      {{}, std::vector{extent(0, 0, 4, 8), range(1, 2, 10)}},
      {{{0, 1, 3}}, std::vector{range(0, 1, 3), range(1, 2, 10)}},
      {{{0, 2, 6}}, std::vector{extent(0, 2, 4, 6), range(1, 2, 10)}},
      // Wholly in the padding: no logical part.
      {{{0, 5, 8}}, std::vector{extent(0, 5, 5, 8), range(1, 2, 10)}},
      // Twice, the second time within the first.
      {{{1, 4, 9}, {1, 5, 6}, {0, 0, 8}}, std::vector{extent(0, 0, 4, 8), range(1, 5, 6)}},
      {{{1, 4, 9}, {1, 3, 6}}, std::nullopt},
      {{{0, 3, 3}}, std::nullopt},
      {{{1, 1, 4}}, std::nullopt},
      {{{0, 0, 9}}, std::nullopt},
      {{{2, 0, 1}}, std::nullopt},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const auto view = fixture.state.narrow_view(shard, cases[index].ranges);
    // A refused range list yields InvalidOperatorPlan, not a throw.
    if (!cases[index].extents) {
      EXPECT_EQ(view, std::unexpected(LowLoweringError(low_lowering_error::InvalidOperatorPlan{})))
          << "case " << index;
      continue;
    }
    ASSERT_TRUE(view.has_value()) << "case " << index;
    EXPECT_EQ(view->shard, shard);
    EXPECT_EQ(view->extents, *cases[index].extents) << "case " << index;
  }
}

TEST(OperationProvenance, NamesTheSourceTheFirstResultAndTheKindsReason) {
  ProgramBuilder program;
  const auto input = program.value({2, 4}, F32, sharded(0, 2));
  const auto result = program.value({2, 4}, F16, sharded(1, 2));
  // With no operation and the DirectRetile strategy, the reason is a layout rearrangement, the
  // operation stays empty and the value is the result.
  const mid::MidOperation rearrange =
      conversion(program.graph, std::nullopt, input, result, mid::ConversionStrategy::DirectRetile);
  EXPECT_EQ(operation_provenance(rearrange, rearrange.kind),
            provenance_of(std::nullopt, work_reason::LayoutRearrangement{}, result));
  // LocalKernel with operation 7 is reported as a precision cast.
  const mid::MidOperation cast =
      conversion(program.graph, 7, input, result, mid::ConversionStrategy::LocalKernel);
  EXPECT_EQ(operation_provenance(cast, cast.kind),
            provenance_of(7, work_reason::PrecisionCast{}, result));
  // The kind passed in decides the reason: the same conversion under an Operator kind reads as an
  // operator kernel.
  EXPECT_EQ(operation_provenance(cast, mid::mid_operation_kind::Operator{}),
            provenance_of(7, work_reason::OperatorKernel{}, result));
  // Built with an empty second list, the repeat's provenance carries no value.
  const mid::MidOperation repeat = operation(2, {input}, {}, mid::mid_operation_kind::Repeat{});
  EXPECT_EQ(operation_provenance(repeat, repeat.kind), provenance_of(2, work_reason::Repeat{}));
}

} // namespace
} // namespace tavix_codegen::low
