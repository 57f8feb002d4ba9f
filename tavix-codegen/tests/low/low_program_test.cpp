// The low-level program model: the orderings the transfer maps rely on, the packed work step,
// resolving a work list against the program, checkpoints, kernel-run metadata, and the stage
// error's sentences and conversions.
#include "tavix_codegen/low/low_program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tavix_codegen/low/lowering/lowering_error.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low {
namespace {

// Tests the low-level program model: the ordering of shard extents and views, and the eight-byte
// TileWork step with its kind index and rendering. It also covers KernelRun equality over its
// metadata, the resolution of work steps into references to the program's tables, checkpoint
// appending, and the sentences, rendering and propagation of LowLoweringError. small_program
// builds a two-tile program with one record in each table; the resolution tests walk it and then
// add steps that name records it lacks.
ShardExtent extent(std::uint16_t axis, std::uint32_t start, std::uint32_t logical_end,
                   std::uint32_t physical_end) {
  return ShardExtent{
      .axis = axis, .start = start, .logical_end = logical_end, .physical_end = physical_end};
}

TEST(LowModel, ExtentsAndViewsOrderAsTransferMapsNeedThem) {
  // Field by field: axis first, physical end last.
  EXPECT_LT(extent(0, 0, 4, 6), extent(0, 0, 4, 8));
  EXPECT_LT(extent(0, 100, 200, 300), extent(1, 0, 0, 0));
  // Start decides before logical end: 2 < 3 even though 9 > 3.
  EXPECT_LT(extent(1, 2, 9, 9), extent(1, 3, 3, 3));
  EXPECT_LT(extent(1, 2, 4, 9), extent(1, 2, 5, 5));

  // Views compare by shard first, so shard 2 sorts last despite having no extents. Within shard 1,
  // the one-extent prefix sorts before the two-extent list.
  const ShardView high{.shard = LowShardId::from_index(2), .extents = {}};
  const ShardView low_long{.shard = LowShardId::from_index(1),
                           .extents = {extent(0, 9, 9, 9), extent(1, 9, 9, 9)}};
  const ShardView low_prefix{.shard = LowShardId::from_index(1), .extents = {extent(0, 9, 9, 9)}};
  std::vector<ShardView> views = {high, low_long, low_prefix};
  std::sort(views.begin(), views.end());
  EXPECT_EQ(views, (std::vector<ShardView>{low_prefix, low_long, high}));
}

TEST(LowModel, WorkStepsPackIntoEightBytes) {
  // Checked at compile time, so an alternative that widens TileWork past eight bytes stops the
  // build.
  static_assert(sizeof(TileWork) <= 8);
  const std::vector<TileWork> steps = {
      tile_work::Exchange{ExchangePhaseId::from_index(4)},
      tile_work::LocalCopy{LocalCopyId::from_index(0xFFFFFFFF)},
      tile_work::Kernel{KernelRunId::from_index(7)},
      tile_work::Repeat{RepeatRunId::from_index(1)},
      tile_work::Checkpoint{graph::OperationId{5}, 1},
  };
  const std::vector<std::string> rendered = {
      "Exchange(ExchangePhaseId(4))", "LocalCopy(LocalCopyId(4294967295))",
      "Kernel(KernelRunId(7))", "Repeat(RepeatRunId(1))",
      "Checkpoint { operation: OperationId(5), breakpoint: 1 }"};
  // kind() numbers the alternatives 0 to 4 in the order listed, from Exchange to Checkpoint. The
  // local-copy id 0xFFFFFFFF renders in full as 4294967295.
  for (std::size_t index = 0; index < steps.size(); ++index) {
    EXPECT_EQ(static_cast<std::size_t>(steps[index].kind()), index);
    EXPECT_EQ(tavix_platform::render(steps[index]), rendered[index]);
  }
  EXPECT_EQ(steps[4].get_if<tile_work::Checkpoint>(),
            (tile_work::Checkpoint{graph::OperationId{5}, 1}));
  EXPECT_EQ(steps[2].get_if<tile_work::Kernel>(), tile_work::Kernel{KernelRunId::from_index(7)});
  // get_if yields nullopt for any other alternative.
  EXPECT_EQ(steps[2].get_if<tile_work::Repeat>(), std::nullopt);
  // Same id, different alternative; same operation, different breakpoint.
  EXPECT_NE(TileWork(tile_work::Kernel{KernelRunId::from_index(1)}), steps[3]);
  EXPECT_NE(TileWork(tile_work::Checkpoint{graph::OperationId{5}, 0}), steps[4]);
}

// Only the operation varies; value and reason are fixed, so runs built here differ only by
// operation.
WorkProvenance provenance(std::uint32_t operation) {
  return WorkProvenance{.operation = graph::OperationId{operation},
                        .value = mid::MidValueId::from_index(2),
                        .reason = work_reason::OperatorKernel{}};
}

// A gelu run with the same f16 row-sharded conversion requirement on both sides, reading shard 0
// and writing shard 1, with no extents.
KernelRun gelu_run(std::uint32_t operation) {
  const mid::OperandRequirement requirement = mid::OperandRequirement::create(
      mid::TensorFormat{.precision = mid::precision::F16{}, .layout = mid::Layout::row_sharded(2)},
      32);
  return KernelRun::create(
      provenance(operation), tile_kernel::Planned{mid::tile_kernel_spec::Gelu{}},
      {KernelOperand{.views = {ShardView{.shard = LowShardId::from_index(0), .extents = {}}}}},
      ShardView{.shard = LowShardId::from_index(1), .extents = {}},
      kernel_requirements::Conversion{.input = requirement, .output = requirement});
}

// Two runs built alike hold distinct metadata objects with equal contents, and KernelRun equality
// goes by those contents. A different operation in the provenance makes two runs unequal. kernel()
// returns a reference into the run's own metadata.
TEST(LowModel, KernelRunsOwnTheirMetadataUntilInterned) {
  const KernelRun first = gelu_run(3);
  const KernelRun second = gelu_run(3);
  EXPECT_NE(first.metadata, second.metadata);
  EXPECT_EQ(*first.metadata, *second.metadata);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, gelu_run(4));
  EXPECT_EQ(first.provenance(), provenance(3));
  EXPECT_EQ(&first.kernel(), &first.metadata->kernel);
  EXPECT_TRUE(std::holds_alternative<kernel_requirements::Conversion>(first.requirements()));
}

// A program with one record of each kind; tile 0 runs a repeat whose body ends in a
// checkpoint.
LowProgram small_program() {
  LowProgram program;
  program.tile_count = 2;
  program.exchange_phases.push_back(ExchangePhase{
      .id = ExchangePhaseId::from_index(0), .provenance = provenance(1), .transfers = {}});
  program.local_copies.push_back(LocalCopy{.source = LowShardId::from_index(0),
                                           .source_offset = 0,
                                           .destination = LowShardId::from_index(1),
                                           .destination_offset = 8,
                                           .bytes = 16,
                                           .pattern = local_copy_pattern::Contiguous{}});
  program.kernel_runs.push_back(gelu_run(1));
  // The repeat's body is a separate work list for tile 0, and its kernel step refers to kernel run
  // 0.
  program.repeat_runs.push_back(
      RepeatRun{.provenance = provenance(2),
                .count = 3,
                .carried = {},
                .invariants = {},
                .iterated = {},
                .body = TileWorkList{.tile = 0,
                                     .work = {tile_work::Kernel{KernelRunId::from_index(0)},
                                              tile_work::Checkpoint{graph::OperationId{9}, 0}}}});
  // Tile 0 steps through each record kind once and ends with its own checkpoint; tile 1 only joins
  // the exchange phase.
  program.tiles = {
      TileWorkList{.tile = 0,
                   .work = {tile_work::Exchange{ExchangePhaseId::from_index(0)},
                            tile_work::LocalCopy{LocalCopyId::from_index(0)},
                            tile_work::Repeat{RepeatRunId::from_index(0)},
                            tile_work::Checkpoint{graph::OperationId{5}, 1}}},
      TileWorkList{.tile = 1, .work = {tile_work::Exchange{ExchangePhaseId::from_index(0)}}}};
  return program;
}

TEST(LowModel, WorkResolvesStepsInOrder) {
  const LowProgram program = small_program();
  std::vector<TileWorkRef> steps;
  // work() yields references to the program's records in list order and does not expand the
  // repeat, so tile 0 gives four steps.
  for (const TileWorkRef step : program.work(program.tiles[0]))
    steps.push_back(step);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(std::get<tile_work_ref::Exchange>(steps[0]).phase, ExchangePhaseId::from_index(0));
  EXPECT_EQ(&std::get<tile_work_ref::LocalCopy>(steps[1]).copy, &program.local_copies[0]);
  const RepeatRun& repeat = std::get<tile_work_ref::Repeat>(steps[2]).run;
  EXPECT_EQ(&repeat, &program.repeat_runs[0]);
  const auto& checkpoint = std::get<tile_work_ref::Checkpoint>(steps[3]);
  EXPECT_EQ(checkpoint.operation, graph::OperationId{5});
  EXPECT_EQ(checkpoint.breakpoint, 1);

  // A repeat is walked through its body.
  std::vector<std::string> body;
  // The body's steps render as variant indices 2 and 4, Kernel and Checkpoint, which matches the
  // TileWork kind order.
  for (const TileWorkRef step : program.work(repeat.body))
    body.push_back(tavix_platform::render(step.index()));
  EXPECT_EQ(body, (std::vector<std::string>{"2", "4"}));
  // resolve maps a single step to the same reference that work() yields.
  EXPECT_EQ(&std::get<tile_work_ref::Kernel>(program.resolve(repeat.body.work[0])).run,
            &program.kernel_runs[0]);
}

TEST(LowModel, ResolvingAMissingRecordIsABrokenInvariant) {
  LowProgram program = small_program();
  // Only kernel run 0 and exchange phase 0 exist, so kernel id 1 and phase id 1 name records that
  // are not there. Resolving either one throws InvariantViolation instead of returning an error.
  // Index 0 of tile 1 holds its original exchange, so the new steps are at 1 and 2.
  program.tiles[1].work.push_back(tile_work::Kernel{KernelRunId::from_index(1)});
  program.tiles[1].work.push_back(tile_work::Exchange{ExchangePhaseId::from_index(1)});
  EXPECT_THROW((void)program.resolve(program.tiles[1].work[1]), tavix_platform::InvariantViolation);
  EXPECT_THROW((void)program.resolve(program.tiles[1].work[2]), tavix_platform::InvariantViolation);
}

TEST(LowModel, CheckpointsGoAtTheEndOfEveryList) {
  std::vector<TileWorkList> none;
  // With no lists there is nowhere to append, so nothing is added.
  append_checkpoint(none, graph::OperationId{1}, 0);
  EXPECT_TRUE(none.empty());

  LowProgram program = small_program();
  std::vector<TileWorkList> tiles = program.tiles;
  // Lists that start empty, for tiles 2 and 3, receive the checkpoint as their only step.
  tiles.push_back(TileWorkList{.tile = 2, .work = {}});
  tiles.push_back(TileWorkList{.tile = 3, .work = {}});
  const std::vector<TileWorkList> before = tiles;
  append_checkpoint(tiles, graph::OperationId{8}, 1);
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    ASSERT_EQ(tiles[tile].work.size(), before[tile].work.size() + 1);
    EXPECT_TRUE(
        std::equal(before[tile].work.begin(), before[tile].work.end(), tiles[tile].work.begin()));
    EXPECT_EQ(tiles[tile].work.back(), TileWork(tile_work::Checkpoint{graph::OperationId{8}, 1}));
  }
}

TEST(LowLoweringError, Sentences) {
  using namespace low_lowering_error;
  // to_string gives each error's sentence, including errors wrapped from the layout and storage
  // units, while render gives the structured field form.
  const std::vector<std::pair<LowLoweringError, std::string>> cases = {
      {EmptyTileGroup{}, "low-level lowering requires a nonzero tile count"},
      {TileCountMismatch{.value = mid::MidValueId::from_index(3), .declared = 8, .scheduled = 4},
       "value MidValueId(3) declares 8 tiles, but the schedule capacity is 4"},
      {UnknownValue{mid::MidValueId::from_index(12)}, "value MidValueId(12) does not exist"},
      {ResultArity{}, "operation must have exactly one result"},
      {MissingOperatorPlan{}, "operator operation is missing its selected whole-device plan"},
      {InvalidOperatorPlan{}, "operator plan is incompatible with its values or block dimensions"},
      {MissingConversionPlan{}, "conversion operation is missing its selected plan"},
      {InvalidConversionPlan{}, "conversion plan is incompatible with its input or output"},
      {InvalidRepeat{},
       "repeat structure is inconsistent with its inputs, arguments, yields, or results"},
      {RepeatRequiresInPlace{2}, "repeat carried value 2 cannot alias its body argument"},
      {InvalidIteratedBlocks{1},
       "repeat iterated input 1 cannot be represented as equal contiguous blocks"},
      {IdOverflow{}, "too many logical shards or exchange phases"},
      {mid::LayoutError{mid::layout_error::TileCountMismatch{.declared = 4, .implied = 8}},
       "invalid tensor layout: layout declares 4 tiles but its tiling implies 8"},
      {storage::StorageError{storage::storage_error::PanelBlock{mid::PanelOrder::Left}},
       "invalid tensor storage view: panel Left storage dimensions are incompatible with its "
       "block shape"},
  };
  for (const auto& [error, sentence] : cases)
    EXPECT_EQ(to_string(error), sentence);
  EXPECT_EQ(tavix_platform::render(cases[1].first),
            "TileCountMismatch { value: MidValueId(3), declared: 8, scheduled: 4 }");
  EXPECT_EQ(tavix_platform::render(WorkReason{work_reason::OperatorInput{1}}),
            "OperatorInput { input: 1 }");
}

[[nodiscard]] std::expected<int, LowLoweringError> through_layout(const mid::Layout& layout) {
  // TAVIX_TRY returns early with the layout error converted into LowLoweringError; on success its
  // value is discarded and 1 is returned.
  TAVIX_TRY(layout.padded_shape(graph::TensorShape{6, 10}));
  return 1;
}

[[nodiscard]] std::expected<int, LowLoweringError>
through_storage(std::expected<int, storage::StorageError> result) {
  // On success TAVIX_TRY yields the contained int, so 2 becomes 3.
  return TAVIX_TRY(std::move(result)) + 1;
}

TEST(LowLoweringError, LayoutAndStorageErrorsPropagateUnchanged) {
  const auto layout = through_layout(mid::Layout::row_sharded(4));
  EXPECT_EQ(layout, 1);
  // One axis tiled in blocks of 4 with padding rejected. The error lands on axis 1, whose extent
  // 10 is not a multiple of 4, and comes back unchanged inside the Layout alternative.
  const auto indivisible = through_layout(mid::Layout::row_major(
      mid::TensorTiling{.tile_count = 1,
                        .replicas = 1,
                        .axes = {mid::AxisTiling::create(mid::tensor_axis::FromEnd{1}, 1, 4,
                                                         mid::Padding::Reject)}}));
  ASSERT_FALSE(indivisible.has_value());
  EXPECT_EQ(indivisible.error(),
            LowLoweringError(low_lowering_error::Layout{
                mid::layout_error::IndivisibleAxis{.axis = 1, .extent = 10, .block_size = 4}}));
  // The storage error comes back unchanged inside the Storage alternative.
  const auto storage = through_storage(std::unexpected(storage::storage_error::Overflow{}));
  ASSERT_FALSE(storage.has_value());
  EXPECT_EQ(storage.error(),
            LowLoweringError(low_lowering_error::Storage{storage::storage_error::Overflow{}}));
  EXPECT_EQ(through_storage(2), 3);
}

} // namespace
} // namespace tavix_codegen::low
