// Matrix-product input views: an ordinary value read in place, a rotated piece staged on the tile
// that owns it, and a deferred rearrangement gathered into a staging shard, checked by replaying
// the gathered moves element by element.
#include <gtest/gtest.h>

#include "element_image.hpp"
#include "lowering_support.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;

// Six columns in blocks of four: tile 1 holds two columns and two of padding.
mid::Layout column_blocks_padded() {
  // On a 3 by 6 value, tile 0 gets columns 0 to 4 and tile 1 columns 4 to 6, with its box padded
  // out to column 8.
  return mid::Layout::row_major(mid::TensorTiling{
      .tile_count = 2,
      .replicas = 1,
      .axes = {mid::AxisTiling::create(mid::tensor_axis::FromStart{1}, 2, 4, mid::Padding::Zero)}});
}

// Two rows per tile, padded to four rows in all.
mid::Layout row_pairs_padded() {
  // On a 3 by 6 value, tile 0 gets rows 0 to 2 and tile 1 gets row 2 padded to 4; the assertion in
  // the padding test checks exactly this extent.
  return mid::Layout::row_major(mid::TensorTiling{
      .tile_count = 2,
      .replicas = 1,
      .axes = {mid::AxisTiling::create(mid::tensor_axis::FromStart{0}, 2, 2, mid::Padding::Zero)}});
}

// Holds what one dispatch produced, so the result can be replayed against the seeded source.
struct Gathered {
  ShardView view;
  TransferMap transfers;
  TileLocalCopies copies;
};

// Starts from empty transfer and copy maps, so everything in the result came from this one call.
// An empty range list is forwarded as it stands; the tests that use it expect the tile's whole
// slice.
Gathered gather(LoweringState& state, mid::MidValueId value, std::uint16_t tile,
                std::vector<ViewRange> ranges = {}) {
  Gathered gathered;
  const auto view =
      state.dispatch_input_view(value, tile, ranges, gathered.transfers, gathered.copies);
  // Failure is recorded here with the rendered error. The view is then left default, so the
  // caller's later checks fail rather than read an empty optional.
  EXPECT_TRUE(view.has_value()) << outcome(view);
  if (view)
    gathered.view = *view;
  return gathered;
}

// Replays the moves over the seeded source and checks that every logical element of the gather
// shard holds itself and that nothing else of it was written.
void expect_gathered_exactly(const LoweringState& state, mid::MidValueId source,
                             const Gathered& gathered) {
  ElementImage image(state);
  // Seeds every canonical piece of the source, so any move that reads a source byte finds a label;
  // a read of an unseeded byte fails inside the image.
  for (const LowShardId piece : state.canonical[source.index()])
    image.seed(piece);
  image.replay(gathered.transfers, gathered.copies);
  const LowShard& staging = state.shard(gathered.view.shard);
  std::size_t logical = 0;
  // Walks the staging shard's whole physical box, padding included. Staging is never seeded, so
  // any label in it was written by a replayed move.
  for (const auto& [coordinates, offset] : element_offsets(staging)) {
    const std::optional<Coordinates> held = image.at(staging.id, offset);
    if (!is_logical(staging.extents, coordinates)) {
      EXPECT_FALSE(held.has_value()) << "padding byte " << offset << " was written";
      continue;
    }
    ++logical;
    EXPECT_EQ(held, coordinates) << "byte " << offset;
  }
  // Keeps a staging box with no logical elements from passing vacuously.
  EXPECT_GT(logical, 0u);
}

// With no deferral registered, the value's own shard on tile 1 (rows 2 to 4) is returned with only
// its column extent narrowed to 2 to 6.
TEST(DispatchInputView, AnOrdinaryValueIsTheTilesOwnShardNarrowed) {
  ProgramBuilder program;
  const auto value = program.value({4, 8}, F16, sharded(0, 2));
  LoweringState state = state_of(program.graph, 2);
  // The maps are pre-filled with unrelated entries so the test can show the call neither clears
  // nor adds to them.
  const ShardView unrelated = state.full_view(shard_id(0));
  TransferMap transfers{{unrelated, {unrelated}}};
  TileLocalCopies copies{{0, LocalCopy{}}};
  const TransferMap transfers_before = transfers;
  const TileLocalCopies copies_before = copies;

  const ViewRange columns[] = {{.position = 1, .start = 2, .end = 6}};
  const auto view = state.dispatch_input_view(value, 1, columns, transfers, copies);
  EXPECT_EQ(outcome(view), "ok");
  EXPECT_EQ(view.value_or(ShardView{}),
            (ShardView{.shard = shard_id(1), .extents = {range(0, 2, 4), range(1, 2, 6)}}));
  EXPECT_EQ(transfers, transfers_before);
  EXPECT_EQ(copies, copies_before);
  // No staging shard was created.
  EXPECT_EQ(state.shards.size(), 2u);
}

TEST(DispatchInputView, RefusesSlicesItCannotServe) {
  ProgramBuilder program;
  const auto value = program.value({4, 8}, F16, sharded(0, 2));
  const auto source = program.value({3, 6}, F16, column_blocks_padded());
  const auto deferred = program.value({3, 6}, F16, row_pairs_padded());
  struct Case {
    std::string name;
    mid::MidValueId value;
    std::uint16_t tile;
    ViewRange range;
    LowLoweringError error;
  };
  const std::vector<Case> cases = {
      {"no shard on the tile",
       value,
       2,
       {.position = 0, .start = 0, .end = 1},
       low_lowering_error::UnknownValue{value}},
      {"range past the physical end",
       value,
       0,
       {.position = 1, .start = 6, .end = 9},
       low_lowering_error::InvalidOperatorPlan{}},
      {"empty range",
       value,
       0,
       {.position = 1, .start = 3, .end = 3},
       low_lowering_error::InvalidOperatorPlan{}},
      {"position past the rank",
       value,
       0,
       {.position = 2, .start = 0, .end = 1},
       low_lowering_error::InvalidOperatorPlan{}},
      // Row 3 is padding of the deferred value: its source has nothing there.
      {"deferred slice in padding only",
       deferred,
       1,
       {.position = 0, .start = 3, .end = 4},
       low_lowering_error::InvalidConversionPlan{}},
  };
  for (const Case& each : cases) {
    // Each case gets a fresh state, so a staging shard left by one case cannot affect the next.
    // Three tiles make tile 2 exist while holding no piece of the two-way value.
    LoweringState state = state_of(program.graph, 3);
    // Registered in every case, but only the last case reads it.
    state.deferred_conversions.emplace(deferred, source);
    TransferMap transfers;
    TileLocalCopies copies;
    const ViewRange ranges[] = {each.range};
    const auto view = state.dispatch_input_view(each.value, each.tile, ranges, transfers, copies);
    // Errors are compared by their rendered text.
    EXPECT_EQ(outcome(view), tavix_platform::render(each.error)) << each.name;
    // A refused view must leave no partial moves behind.
    EXPECT_TRUE(transfers.empty()) << each.name;
    EXPECT_TRUE(copies.empty()) << each.name;
  }
}

// Source and deferred value share one row split and differ only in memory class, so tile 1 already
// holds every element it needs.
TEST(DispatchInputView, ADeferredSliceHeldOnTheTileIsGatheredByLocalCopiesOnly) {
  ProgramBuilder program;
  const auto source = program.value({4, 8}, F16, sharded(0, 2));
  const auto deferred =
      program.value({4, 8}, F16, with_memory(sharded(0, 2), mid::MemoryClass::Tavix21Interleaved));
  LoweringState state = state_of(program.graph, 2);
  state.deferred_conversions.emplace(deferred, source);

  const Gathered gathered = gather(state, deferred, 1, {{.position = 1, .start = 0, .end = 4}});
  // Four canonical shards exist before the gather, so the single new staging shard sits at index
  // 4.
  ASSERT_EQ(state.shards.size(), 5u);
  const LowShard& staging = state.shards[4];
  EXPECT_EQ(gathered.view, state.full_view(staging.id));
  EXPECT_EQ(staging.tile, 1);
  EXPECT_EQ(staging.tensor_type, program.graph.values[deferred.index()].tensor_type);
  // The staging extents are tile 1's rows (2 to 4) by the requested columns (0 to 4).
  EXPECT_EQ(staging.extents, (std::vector<ShardExtent>{range(0, 2, 4), range(1, 0, 4)}));
  EXPECT_EQ(staging.definition, ShardDefinition(shard_definition::ExchangeStaging{}));
  EXPECT_TRUE(gathered.transfers.empty());
  ASSERT_FALSE(gathered.copies.empty());
  for (const auto& [tile, copy] : gathered.copies) {
    EXPECT_EQ(tile, 1);
    EXPECT_EQ(copy.source, shard_id(1));
  }
  expect_gathered_exactly(state, source, gathered);
}

// Tile 1's slice is row 2, with columns 0 to 6 only. Columns 0 to 4 live in shard 0 on tile 0, and
// columns 4 to 6 in shard 1 on tile 1.
TEST(DispatchInputView, RemotePiecesJoinTheCallersPhaseAndPaddingNeverMoves) {
  // The source splits the columns, the deferred value the rows, both with padding: the slice of
  // tile 1 is one row, its first four columns remote.
  ProgramBuilder program;
  const auto source = program.value({3, 6}, F16, column_blocks_padded());
  const auto deferred = program.value({3, 6}, F16, row_pairs_padded());
  LoweringState state = state_of(program.graph, 2);
  state.deferred_conversions.emplace(deferred, source);
  ASSERT_EQ(state.shards[3].extents[0],
            (ShardExtent{.axis = 0, .start = 2, .logical_end = 3, .physical_end = 4}));

  const Gathered gathered = gather(state, deferred, 1);
  const LowShardId staging = gathered.view.shard;
  EXPECT_EQ(state.shard(staging).extents, state.shards[3].extents);
  // The row extent ends at 3, so the padding row 3 of the deferred layout is never sent.
  const std::vector<ShardExtent> remote_piece = {range(0, 2, 3), range(1, 0, 4)};
  EXPECT_EQ(gathered.transfers,
            (TransferMap{{ShardView{.shard = shard_id(0), .extents = remote_piece},
                          {ShardView{.shard = staging, .extents = remote_piece}}}}));
  // The local columns 4 to 6 arrive by copies from shard 1 only. The replay below also confirms
  // that the source's padding columns 6 to 8 are not copied.
  ASSERT_FALSE(gathered.copies.empty());
  for (const auto& [tile, copy] : gathered.copies) {
    EXPECT_EQ(tile, 1);
    EXPECT_EQ(copy.source, shard_id(1));
    EXPECT_EQ(copy.destination, staging);
  }
  expect_gathered_exactly(state, source, gathered);
}

// A replicated source puts a full copy on every tile, so each tile's slice is filled from a shard
// on that same tile.
TEST(DispatchInputView, AReplicaOnTheTileIsReadWithoutATransfer) {
  ProgramBuilder program;
  const auto source = program.value({4, 8}, F16, replicated(2));
  const auto deferred = program.value({4, 8}, F16, sharded(0, 2));
  LoweringState state = state_of(program.graph, 2);
  state.deferred_conversions.emplace(deferred, source);

  // Both tiles are gathered on one state, so the second gather runs after the first one's staging
  // shard exists.
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const Gathered gathered = gather(state, deferred, tile);
    EXPECT_TRUE(gathered.transfers.empty()) << "tile " << tile;
    ASSERT_FALSE(gathered.copies.empty());
    for (const auto& [copy_tile, copy] : gathered.copies) {
      EXPECT_EQ(copy_tile, tile);
      EXPECT_EQ(state.shard(copy.source).tile, tile);
    }
    expect_gathered_exactly(state, source, gathered);
  }
}

// Here the piece of a value is held on one tile and owned by another, and staging goes to the
// owner.
TEST(DispatchInputView, ARotatedPieceIsStagedOnTheTileThatOwnsIt) {
  ProgramBuilder program;
  // The first parameter loads tiles 0 and 1, so the second is rotated onto tiles 2 and 3.
  const auto first = program.value({2, 8}, F32, sharded(0, 2));
  const auto second = program.value({2, 8}, F32, sharded(0, 2));
  program.input("w0", graph::GraphInputKind::Parameter, first);
  program.input("w1", graph::GraphInputKind::Parameter, second);
  LoweringState state = state_of(program.graph, 4);
  // Shard 3 is the second parameter's piece 1, placed on tile 3 by the rotation.
  ASSERT_EQ(state.shards[3].tile, 3);
  EXPECT_EQ(state.holding_tile(second, 1), 3);
  EXPECT_EQ(state.owner_tile(second, 3), 1);
  EXPECT_EQ(state.owner_tile(second, 2), 0);
  EXPECT_EQ(state.holding_tile(first, 1), 1);
  EXPECT_EQ(state.owned_shard(first, 1), shard_id(1));

  // Tile 1 owns the second row, which tile 3 holds.
  const auto owned = state.owned_shard(second, 1);
  ASSERT_EQ(owned, shard_id(3));
  TransferMap transfers;
  TileLocalCopies copies;
  const ViewRange columns[] = {{.position = 1, .start = 2, .end = 6}};
  // This overload takes the owned shard explicitly and serves it on tile 1.
  const auto view = state.dispatch_input_view(second, *owned, 1, columns, transfers, copies);
  ASSERT_EQ(outcome(view), "ok");
  ASSERT_EQ(state.shards.size(), 5u);
  const LowShard& staging = state.shards[4];
  EXPECT_EQ(*view, state.full_view(staging.id));
  EXPECT_EQ(staging.tile, 1);
  // The staging extents are row 1 by the requested columns 2 to 6.
  EXPECT_EQ(staging.extents, (std::vector<ShardExtent>{range(0, 1, 2), range(1, 2, 6)}));
  EXPECT_EQ(staging.definition, ShardDefinition(shard_definition::ExchangeStaging{}));
  const ShardView source{.shard = shard_id(3), .extents = staging.extents};
  // A single transfer sends the narrowed piece from tile 3 into the whole staging shard. No copies
  // are needed because nothing of the piece is on tile 1.
  EXPECT_EQ(transfers, (TransferMap{{source, {state.full_view(staging.id)}}}));
  EXPECT_TRUE(copies.empty());
}

} // namespace
} // namespace tavix_codegen::low
