// Conversions: the local cast with several pieces per tile, the retiling by intersections with
// and without logical staging, replicas read locally, shared sources, and the mapped-view
// assembly's staging by order and by alignment.
#include <gtest/gtest.h>

#include "lowering_support.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;

// Bundles the lowering state with the per-tile work lists that lowering appends to. A test can
// then inspect the shards, copies and phases together with the order of work on each tile.
struct ConversionLowering {
  LoweringState state;
  std::vector<TileWorkList> tiles;
};

// Builds a fresh state for tile_count tiles, with one empty work list per tile, and lowers the
// operation under its own kind. A failed lowering is only recorded through EXPECT_TRUE and does
// not abort, so the caller still gets back whatever the state holds.
ConversionLowering lowered_conversion(const ProgramBuilder& program,
                                      const mid::MidOperation& operation,
                                      std::uint16_t tile_count) {
  // Aggregate initialization follows member order: the state comes first, then the work lists,
  // both sized to the same tile count.
  ConversionLowering lowered{state_of(program.graph, tile_count), work_lists(tile_count)};
  const auto result = lowered.state.lower_conversion(operation, operation.kind, lowered.tiles);
  EXPECT_TRUE(result.has_value()) << outcome(result);
  return lowered;
}

// Pairs a shard with the extents it is viewed through, in the form used for exchange sources and
// destinations.
ShardView view(std::uint32_t shard, std::vector<ShardExtent> extents) {
  return ShardView{.shard = shard_id(shard), .extents = std::move(extents)};
}

// The byte count is derived from the pattern and not passed in. For example, 16 rows of 32 bytes
// give 512 bytes.
LocalCopy strided_copy(std::uint32_t source, std::uint32_t source_offset, std::uint32_t destination,
                       std::uint32_t destination_offset, local_copy_pattern::Strided pattern) {
  return LocalCopy{.source = shard_id(source),
                   .source_offset = source_offset,
                   .destination = shard_id(destination),
                   .destination_offset = destination_offset,
                   .bytes = pattern.rows * pattern.row_bytes,
                   .pattern = pattern};
}

// A contiguous copy takes its byte count directly, since it has no rows to multiply.
LocalCopy contiguous_copy(std::uint32_t source, std::uint32_t source_offset,
                          std::uint32_t destination, std::uint32_t destination_offset,
                          std::uint32_t bytes) {
  return LocalCopy{.source = shard_id(source),
                   .source_offset = source_offset,
                   .destination = shard_id(destination),
                   .destination_offset = destination_offset,
                   .bytes = bytes,
                   .pattern = local_copy_pattern::Contiguous{}};
}

TEST(LocalConversion, EachPieceIsCastFromTheInputPieceWithItsExtents) {
  // Six grains over four tiles: tile 1 holds two pieces of each value.
  ProgramBuilder program;
  const auto input = program.value({2, 6}, F32, mid::Layout::logical_linear(4, 2));
  const auto result = program.value({2, 6}, F16, mid::Layout::logical_linear(4, 2));
  const mid::MidOperation cast =
      conversion(program.graph, 8, input, result, mid::ConversionStrategy::LocalKernel);
  const ConversionLowering lowered = lowered_conversion(program, cast, 4);

  const auto& runs = lowered.state.kernel_runs;
  // There are five runs, one per result piece, so the two pieces on tile 1 get separate runs and
  // are not merged into one.
  ASSERT_EQ(runs.size(), 5u);
  for (std::uint32_t piece = 0; piece < 5; ++piece) {
    // The five input shards come first, so each result piece's shard sits five places after the
    // input piece it is cast from.
    const LowShard& output = lowered.state.shards[5 + piece];
    EXPECT_EQ(runs[piece].inputs,
              (std::vector<KernelOperand>{{.views = {lowered.state.full_view(shard_id(piece))}}}))
        << "piece " << piece;
    EXPECT_EQ(runs[piece].output, lowered.state.full_view(output.id)) << "piece " << piece;
    // The input and output pieces of the same index share a tile, so each cast runs where its data
    // already is.
    EXPECT_EQ(lowered.state.shards[piece].tile, output.tile);
  }
  // Both pieces of tile 1 run there, each reading its own piece.
  EXPECT_EQ(lowered.tiles[1].work,
            (std::vector<TileWork>{tile_work::Kernel{KernelRunId::from_index(1)},
                                   tile_work::Kernel{KernelRunId::from_index(2)}}));
  // The operation gets a single metadata record even though it has five runs. That record names
  // operation 8, the result value and the cast from F32 to F16.
  ASSERT_EQ(lowered.state.kernel_metadata.size(), 1u);
  EXPECT_EQ(
      *lowered.state.kernel_metadata[0],
      (KernelRunMetadata{
          .provenance = {.operation = graph::OperationId{8},
                         .value = result,
                         .reason = work_reason::PrecisionCast{}},
          .kernel = tile_kernel::Planned{mid::tile_kernel_spec::Cast{.from = F32, .to = F16}},
          .requirements = kernel_requirements::Conversion{
              .input = cast.conversion_plan->input, .output = cast.conversion_plan->output}}));
  // A local-kernel conversion produces no exchange phases and no local copies.
  EXPECT_TRUE(lowered.state.phases.empty() && lowered.state.local_copies.empty());
}

TEST(LocalConversion, RefusesOperandsItCannotPair) {
  ProgramBuilder program;
  // The input has two row halves on two shards, while `pieces` has five pieces on four tiles. So
  // in the first case some result pieces have no input piece with equal extents.
  const auto halves = program.value({2, 6}, F32, sharded(0, 2));
  const auto pieces = program.value({2, 6}, F16, mid::Layout::logical_linear(4, 2));
  const auto other = program.value({2, 6}, F32, sharded(0, 2));
  const auto cast_halves = program.value({2, 6}, F16, sharded(0, 2));

  struct Case {
    std::string name;
    mid::MidOperation operation;
    LowLoweringError error;
  };
  mid::MidOperation two_inputs =
      conversion(program.graph, 1, halves, cast_halves, mid::ConversionStrategy::LocalKernel);
  // A second input is reported as an invalid plan, not as an arity error.
  two_inputs.inputs.push_back(other);
  mid::MidOperation no_result =
      conversion(program.graph, 1, halves, cast_halves, mid::ConversionStrategy::LocalKernel);
  // A conversion with no result is reported as a result-arity error, not as an unknown value.
  no_result.results.clear();
  const std::vector<Case> cases = {
      // A result piece the input has no piece of equal extents for, on its tile.
      {"unmatched pieces",
       conversion(program.graph, 1, halves, pieces, mid::ConversionStrategy::LocalKernel),
       low_lowering_error::UnknownValue{halves}},
      {"two inputs", two_inputs, low_lowering_error::InvalidConversionPlan{}},
      {"no result", no_result, low_lowering_error::ResultArity{}},
  };
  // Each case gets a fresh state and fresh work lists, so a partial lowering from one case cannot
  // leak into the next.
  for (const Case& each : cases) {
    LoweringState state = state_of(program.graph, 4);
    std::vector<TileWorkList> tiles = work_lists(4);
    EXPECT_EQ(state.lower_conversion(each.operation, each.operation.kind, tiles),
              std::unexpected(each.error))
        << each.name;
  }

  // A local-kernel plan never reaches the intersection path.
  LoweringState state = state_of(program.graph, 4);
  std::vector<TileWorkList> tiles = work_lists(4);
  const mid::MidOperation cast =
      conversion(program.graph, 1, halves, cast_halves, mid::ConversionStrategy::LocalKernel);
  // Calling the intersection path directly with a LocalKernel strategy is refused as an invalid
  // plan instead of being lowered.
  EXPECT_EQ(state.lower_intersection_conversion(cast, cast.kind, *cast.conversion_plan, tiles),
            std::unexpected(LowLoweringError(low_lowering_error::InvalidConversionPlan{})));
}

TEST(IntersectionConversion, EqualPiecesOnEqualTilesAreCopiedLocally) {
  ProgramBuilder program;
  const auto input = program.value({2, 4}, F16, sharded(0, 2));
  // The result differs from the input only in memory class, so each result piece lines up with an
  // input piece of the same extents.
  const auto result =
      program.value({2, 4}, F16, with_memory(sharded(0, 2), mid::MemoryClass::Tavix21Interleaved));
  const ConversionLowering lowered = lowered_conversion(
      program, conversion(program.graph, 2, input, result, mid::ConversionStrategy::DirectRetile),
      2);
  EXPECT_TRUE(lowered.state.phases.empty());
  EXPECT_TRUE(lowered.state.kernel_runs.empty());
  // Each piece is one row of four F16 elements, 4 × 2 = 8 bytes. It is copied whole, at offset
  // zero, from input shard 0 or 1 into result shard 2 or 3.
  EXPECT_EQ(lowered.state.local_copies, (std::vector<LocalCopy>{contiguous_copy(0, 0, 2, 0, 8),
                                                                contiguous_copy(1, 0, 3, 0, 8)}));
  // Tile 1 does only its own copy; with no transfers, its work holds no exchange phase.
  EXPECT_EQ(lowered.tiles[1].work,
            (std::vector<TileWork>{tile_work::LocalCopy{LocalCopyId::from_index(1)}}));
}

TEST(IntersectionConversion, ReplicasAreReadFromTheResultsTile) {
  ProgramBuilder program;
  // There are two replicas of the whole 2×4 value. Each is 16 bytes, and each row is 8 bytes.
  const auto input = program.value({2, 4}, F16, replicated(2));
  const auto result = program.value({2, 4}, F16, sharded(0, 2));
  const ConversionLowering lowered = lowered_conversion(
      program, conversion(program.graph, 2, input, result, mid::ConversionStrategy::DirectRetile),
      2);
  // Every result row finds a replica on its own tile, so no data crosses tiles.
  EXPECT_TRUE(lowered.state.phases.empty());
  // The second row comes from the replica on tile 1, not from the first replica.
  EXPECT_EQ(lowered.state.local_copies, (std::vector<LocalCopy>{contiguous_copy(0, 0, 2, 0, 8),
                                                                contiguous_copy(1, 8, 3, 0, 8)}));
}

TEST(IntersectionConversion, RemoteDestinationsOfOneSourceShareATransfer) {
  ProgramBuilder program;
  // One input copy lives on three tiles, feeding three result replicas. One destination is on the
  // source's tile and two are not.
  const auto input = program.value({2, 4}, F16, replicated(1));
  const auto result = program.value({2, 4}, F16, replicated(3));
  const ConversionLowering lowered = lowered_conversion(
      program, conversion(program.graph, 2, input, result, mid::ConversionStrategy::DirectRetile),
      3);
  // The whole value, as half-open ranges: rows 0 to 2 and columns 0 to 4.
  const std::vector<ShardExtent> whole = {range(0, 0, 2), range(1, 0, 4)};
  ASSERT_EQ(lowered.state.phases.size(), 1u);
  // Both remote replicas, shards 2 and 3, are listed as destinations of a single exchange from
  // source shard 0, not as one transfer each.
  EXPECT_EQ(lowered.state.phases[0].transfers,
            (std::vector<LogicalExchange>{
                {view(0, whole), {view(2, whole), view(3, whole)}, ExchangeOrder::Semantic}}));
  // The phase is attributed to operation 2 and its result, with a layout rearrangement as the
  // reason.
  EXPECT_EQ(lowered.state.phases[0].provenance,
            (WorkProvenance{.operation = graph::OperationId{2},
                            .value = result,
                            .reason = work_reason::LayoutRearrangement{}}));
  // The local piece is copied after the phase.
  EXPECT_EQ(lowered.tiles[0].work,
            (std::vector<TileWork>{tile_work::Exchange{ExchangePhaseId::from_index(0)},
                                   tile_work::LocalCopy{LocalCopyId::from_index(0)}}));
  // Tile 2 only receives, so the phase is its only work.
  EXPECT_EQ(lowered.tiles[2].work,
            (std::vector<TileWork>{tile_work::Exchange{ExchangePhaseId::from_index(0)}}));
}

// Rows split over two tiles become column panels of the matrix unit: each result piece takes a
// quarter from its own tile and a quarter from the other.
struct PanelRetiling {
  ProgramBuilder program;
  mid::MidValueId input;
  mid::MidValueId result;

  // Input rows 0–15 sit on shard 0 and rows 16–31 on shard 1. The result splits by columns
  // instead, so each result piece is 32 rows by 16 columns. That piece is made of two 16×16
  // quarters of 512 bytes each in F16.
  PanelRetiling() {
    input = program.value({32, 32}, F16, sharded(0, 2));
    result = program.value({32, 32}, F16, with_order(sharded(1, 2), panel(mid::PanelOrder::Left)));
  }
};

TEST(IntersectionConversion, LogicalStagingGathersThenRearrangesEachPiece) {
  PanelRetiling fixture;
  const mid::MidOperation rearrange =
      conversion(fixture.program.graph, 6, fixture.input, fixture.result,
                 mid::ConversionStrategy::StageLogicalThenTransform);
  const ConversionLowering lowered = lowered_conversion(fixture.program, rearrange, 2);
  const LoweringState& state = lowered.state;

  // One padding-free row-major staging shard per result piece, on its tile.
  ASSERT_EQ(state.shards.size(), 6u);
  const mid::Layout row_major = mid::Layout::row_major(mid::TensorTiling::replicated(1));
  for (std::uint32_t piece = 0; piece < 2; ++piece) {
    const LowShard& staging = state.shards[4 + piece];
    const LowShard& destination = state.shards[2 + piece];
    EXPECT_EQ(staging.tile, destination.tile);
    EXPECT_EQ(staging.extents, destination.extents);
    // Each staging shard is typed with the full 32×32 shape in row-major order. Its extents,
    // however, cover only its own result piece.
    EXPECT_EQ(staging.tensor_type, mid::TensorType::create({32, 32}, F16, row_major));
    EXPECT_EQ(staging.definition, ShardDefinition(shard_definition::Staging{}));
  }
  // The local quarter is gathered before the phase: 16 rows of 32 bytes, 512 bytes in all.
  EXPECT_EQ(
      state.local_copies,
      (std::vector<LocalCopy>{
          strided_copy(
              0, 0, 4, 0,
              {.rows = 16, .row_bytes = 32, .source_stride = 64, .destination_stride = 32}),
          strided_copy(
              1, 32, 5, 512,
              {.rows = 16, .row_bytes = 32, .source_stride = 64, .destination_stride = 32})}));
  // The gathers above work as follows. Source stride 64 is one full input row of 32 F16 columns.
  // Row_bytes and destination stride 32 are 16 columns. The second copy starts 32 bytes into each
  // source row, which is column 16. It lands 512 bytes into staging shard 5, which is row 16 × 32
  // bytes.
  const std::vector<ShardExtent> top_right = {range(0, 0, 16), range(1, 16, 32)};
  // The top-right quarter lives on input shard 0 but belongs to result piece 1. The bottom-left
  // quarter lives on shard 1 but belongs to piece 0. So each of them crosses tiles.
  const std::vector<ShardExtent> bottom_left = {range(0, 16, 32), range(1, 0, 16)};
  ASSERT_EQ(state.phases.size(), 1u);
  // Both exchanges land in staging shards 5 and 4, not in the result shards, and the kernels below
  // read them from there.
  EXPECT_EQ(state.phases[0].transfers,
            (std::vector<LogicalExchange>{
                {view(0, top_right), {view(5, top_right)}, ExchangeOrder::Semantic},
                {view(1, bottom_left), {view(4, bottom_left)}, ExchangeOrder::Semantic}}));
  // Then one rearrange kernel per piece, from the staging shard into the panel order.
  ASSERT_EQ(state.kernel_runs.size(), 2u);
  const LowShard& panel_piece = state.shards[3];
  // Run 1 reads staging shard 5 whole and writes result shard 3.
  EXPECT_EQ(state.kernel_runs[1].inputs,
            (std::vector<KernelOperand>{{.views = {state.full_view(shard_id(5))}}}));
  EXPECT_EQ(state.kernel_runs[1].output, state.full_view(panel_piece.id));
  // The kernel converts from the staging row-major layout into the result piece's own panel
  // layout.
  EXPECT_EQ(state.kernel_runs[1].kernel(),
            TileKernel(tile_kernel::Planned{mid::tile_kernel_spec::Rearrange{
                .from = row_major, .to = panel_piece.tensor_type.format.layout}}));
  EXPECT_EQ(state.kernel_runs[1].requirements(),
            KernelRequirements(kernel_requirements::Conversion{
                .input = mid::OperandRequirement::create(
                    mid::TensorFormat{.precision = F16, .layout = row_major}, 2),
                .output = mid::OperandRequirement::create(panel_piece.tensor_type.format, 2)}));
  // Tile 1 first gathers its local quarter, then joins the exchange, then rearranges. Both
  // quarters are in staging before the kernel reads it.
  EXPECT_EQ(lowered.tiles[1].work,
            (std::vector<TileWork>{tile_work::LocalCopy{LocalCopyId::from_index(1)},
                                   tile_work::Exchange{ExchangePhaseId::from_index(0)},
                                   tile_work::Kernel{KernelRunId::from_index(1)}}));
}

TEST(IntersectionConversion, WithoutLogicalOrderNothingIsStaged) {
  PanelRetiling fixture;
  const ConversionLowering lowered =
      lowered_conversion(fixture.program,
                         conversion(fixture.program.graph, 6, fixture.input, fixture.result,
                                    mid::ConversionStrategy::DirectRetile),
                         2);
  // Only the input and result shards exist; DirectRetile adds no staging shard.
  EXPECT_EQ(lowered.state.shards.size(), 4u);
  EXPECT_TRUE(lowered.state.kernel_runs.empty());
  ASSERT_EQ(lowered.state.phases.size(), 1u);
  // The exchange writes the top-right extents straight into result shard 3.
  EXPECT_EQ(lowered.state.phases[0].transfers[0].destinations,
            (std::vector<ShardView>{view(3, {range(0, 0, 16), range(1, 16, 32)})}));
  // Without staging, tile 0 copies its local quarter after the phase, the reverse of the staged
  // order above.
  EXPECT_EQ(lowered.tiles[0].work,
            (std::vector<TileWork>{tile_work::Exchange{ExchangePhaseId::from_index(0)},
                                   tile_work::LocalCopy{LocalCopyId::from_index(0)}}));
}

TEST(LowerMappedViews, MisalignedLogicalSpansAreStagedAndCopiedBackWithoutAKernel) {
  ProgramBuilder program;
  // Two one-tile values, shards 0 and 1, each holding 2 rows of 8 bytes.
  program.value({2, 4}, F16, replicated(1));
  program.value({2, 4}, F16, replicated(1));
  // Rows 0–1 and columns 1–2. In bytes, that is 4 bytes per row starting 2 bytes in, so the row
  // offsets are 2 and 10.
  const std::vector<ShardExtent> middle = {range(0, 0, 2), range(1, 1, 3)};
  const WorkProvenance provenance{
      .operation = std::nullopt, .value = std::nullopt, .reason = work_reason::OperatorKernel{}};

  // The destination's rows start 2 bytes into a word: staged.
  LoweringState staged = state_of(program.graph, 1);
  std::vector<TileWorkList> tiles = work_lists(1);
  ASSERT_TRUE(
      staged.lower_mapped_views({{view(0, middle), view(1, middle)}}, true, provenance, tiles));
  ASSERT_EQ(staged.shards.size(), 3u);
  EXPECT_EQ(staged.shards[2].definition, ShardDefinition(shard_definition::Staging{}));
  // The two row spans are copied into staging shard 2 at the same offsets they have in the source.
  // Then all 16 bytes of the staging shard are copied into shard 1.
  EXPECT_EQ(staged.local_copies, (std::vector<LocalCopy>{contiguous_copy(0, 2, 2, 2, 4),
                                                         contiguous_copy(0, 10, 2, 10, 4),
                                                         contiguous_copy(2, 0, 1, 0, 16)}));
  EXPECT_TRUE(staged.kernel_runs.empty() && staged.phases.empty());
  // The one tile gets three work items, one per local copy.
  EXPECT_EQ(tiles[0].work.size(), 3u);

  // In storage order the same mapping is copied directly.
  LoweringState direct = state_of(program.graph, 1);
  tiles = work_lists(1);
  ASSERT_TRUE(
      direct.lower_mapped_views({{view(0, middle), view(1, middle)}}, false, provenance, tiles));
  EXPECT_EQ(direct.shards.size(), 2u);
  EXPECT_EQ(direct.local_copies, (std::vector<LocalCopy>{contiguous_copy(0, 2, 1, 2, 4),
                                                         contiguous_copy(0, 10, 1, 10, 4)}));
}

} // namespace
} // namespace tavix_codegen::low
