// Attention's deferred-operand panels: gathers replayed element by element against the source,
// the slice coverage rule, the owner rotation with its skipped panels, the broadcasts that
// become copies on the owner and one multicast elsewhere, and the rearrangement run.
#include <gtest/gtest.h>

#include "attention_support.hpp"
#include "element_image.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;

const mid::ElementOrder TRANSPOSED_RIGHT =
    mid::element_order::Panel{mid::PanelOrder::TransposedRight};

// The seeded source after the moves.
ElementImage replayed(const LoweringState& state, const DeferredSplit& split,
                      const TransferMap& transfers, const TileLocalCopies& copies) {
  // The image is built over the whole lowering state, so it can be read at any shard the moves
  // reach, including buffers pushed after the fixture was set up.
  ElementImage image(state);
  // Only the source's canonical pieces are seeded; a destination element that no transfer or copy
  // reaches has no source coordinates to show, and the comparison in `expect_holds_source_block`
  // then fails.
  for (const LowShardId piece : state.canonical[split.source.index()])
    image.seed(piece);
  // Transfers and tile-local copies are applied to the same image, so a buffer filled partly by
  // each is checked as a whole.
  image.replay(transfers, copies);
  return image;
}

// Expects every logical element of the rank-2 `destination` to hold source element
// (0, row_origin + row, column_origin + column).
void expect_holds_source_block(const LoweringState& state, const ElementImage& image,
                               LowShardId destination, std::uint32_t row_origin,
                               std::uint32_t column_origin) {
  const LowShard& buffer = state.shard(destination);
  // Each logical coordinate is paired with its storage offset in the buffer. For example, in the
  // first gather test, element (3, 5) of the buffer must hold source element (0, 19, 45): row 16 +
  // 3 and column 40 + 5.
  for (const auto& [coordinates, offset] : element_offsets(buffer)) {
    ASSERT_TRUE(is_logical(buffer.extents, coordinates)) << "a row-major buffer has no padding";
    EXPECT_EQ(image.at(destination, offset),
              (Coordinates{0, row_origin + coordinates[0], column_origin + coordinates[1]}))
        << "shard " << destination.index() << " element " << coordinates[0] << ", "
        << coordinates[1];
  }
}

// Two heads 32 wide over 64 rows, the source's rows split over tiles 0 and 1.
struct TwoHeadSource {
  ProgramBuilder program;
  DeferredSplit split;
  LoweringState state;

  TwoHeadSource() {
    // Two heads of width 32 give a source of shape [1, 64, 64]. Its rows go to two shards, so rows
    // [32, 64) start the second shard, as the expected transfer below shows. The split itself is
    // replicated on one tile.
    split = deferred_split(program, 2, 64, 32, 2, replicated(1));
    // The state has two tiles, one for each source shard.
    state = state_of(program.graph, 2);
    // The split is deferred here, so its canonical shards are unmaterialized and the gathers must
    // read the source instead.
    defer(state, split);
  }

  LowShardId source_shard(std::size_t index) const {
    // The index follows the order of the source's canonical shards, so 0 is the piece holding rows
    // [0, 32) and 1 is the piece holding rows [32, 64).
    return state.canonical[split.source.index()][index];
  }
};

TEST(GatherDeferredPanel, MovesExactlyTheSliceLocalPiecesByCopiesRemoteOnesByTransfer) {
  TwoHeadSource fixture;
  LoweringState& state = fixture.state;
  // The buffer is 32 rows by 16 columns on tile 0, with its physical extents equal to its logical
  // ones, so it has no padding.
  const LowShardId buffer =
      state.push_attention_buffer(0, 32, 32, 16, 16, mid::element_order::RowMajor{}).value();
  TransferMap transfers;
  TileLocalCopies copies;
  // Head 1, rows [16, 48) across both source shards, columns [8, 24) of the head.
  ASSERT_EQ(outcome(state.gather_deferred_panel(fixture.split.split, 1, 16, 32, 8, 16, buffer,
                                                transfers, copies)),
            "ok");

  // Head 1 begins at source column 32, so head columns [8, 24) are source columns [40, 56). Rows
  // [32, 48) lie in the second shard, which is on tile 1, so they arrive by one transfer into
  // buffer rows [16, 32). Rows [16, 32) come from the first shard on tile 0, the buffer's own
  // tile.
  const TransferMap expected_transfers = {
      {ShardView{.shard = fixture.source_shard(1),
                 .extents = {range(0, 0, 1), range(1, 32, 48), range(2, 40, 56)}},
       {ShardView{.shard = buffer, .extents = {range(0, 16, 32), range(1, 0, 16)}}}}};
  EXPECT_EQ(transfers, expected_transfers);
  ASSERT_FALSE(copies.empty());
  // Every copy must run on tile 0 and go from the first source shard into the buffer. The remote
  // half must never be copied.
  for (const auto& [tile, copy] : copies) {
    EXPECT_EQ(tile, 0);
    EXPECT_EQ(copy.source, fixture.source_shard(0));
    EXPECT_EQ(copy.destination, buffer);
  }
  // The column origin is the head's start (32) plus the offset within the head (8).
  expect_holds_source_block(state, replayed(state, fixture.split, transfers, copies), buffer, 16,
                            32 + 8);
}

TEST(GatherDeferredPanel, RefusesASliceCoveredTwiceWithAGapOrOutsideTheView) {
  struct Case {
    std::string name;
    std::vector<std::size_t> record_shards;
    // By default each case gathers head 1, rows [16, 48) and columns [8, 24), the same request the
    // first test accepts. Only the field a case names differs from that.
    std::uint32_t stream = 1;
    std::uint32_t row_start = 16;
    bool deferred = true;
  };
  const std::vector<Case> cases = {
      {"a piece listed twice", {0, 0, 1}},    {"a piece missing", {0}},
      {"rows past the view", {0, 1}, 1, 48},  {"a stream past the view", {0, 1}, 2},
      {"not deferred", {0, 1}, 1, 16, false},
  };
  for (const Case& each : cases) {
    // Each case gets a fresh fixture, so one case's edits to the deferred record cannot leak into
    // the next.
    TwoHeadSource fixture;
    LoweringState& state = fixture.state;
    if (each.deferred) {
      // The deferred record's shard list is replaced while its transform is kept, so the coverage
      // check sees exactly the listed pieces.
      DeferredValue& record = state.deferred_values.at(fixture.split.split);
      record.shards.clear();
      for (const std::size_t index : each.record_shards)
        record.shards.push_back(fixture.source_shard(index));
    } else {
      // Clearing every record leaves the split with no deferral, which must also be refused.
      state.deferred_values.clear();
    }
    const LowShardId buffer =
        state.push_attention_buffer(0, 32, 32, 16, 16, mid::element_order::RowMajor{}).value();
    TransferMap transfers;
    TileLocalCopies copies;
    EXPECT_EQ(state.gather_deferred_panel(fixture.split.split, each.stream, each.row_start, 32, 8,
                                          16, buffer, transfers, copies),
              std::unexpected(INVALID))
        << each.name;
  }
}

// Head 0 has three tasks on tiles 2, 3 and 4, head 1 a single task on tile 5; the key source,
// 150 rows of two heads 40 wide, lies on tiles 0 and 1.
struct KeyPanels {
  ProgramBuilder program;
  DeferredSplit split;
  LoweringState state;
  // Six work lists, one for each tile of the state built below.
  std::vector<TileWorkList> tiles = work_lists(6);
  // The key is the head index, and each entry lists that head's destination buffers in task order.
  std::map<std::uint32_t, std::vector<LowShardId>> destinations;

  explicit KeyPanels(std::uint32_t padded_width) {
    // The source is [1, 150, 80], and its rows lie on tiles 0 and 1.
    split = deferred_split(program, 2, 150, 40, 2, replicated(1));
    state = state_of(program.graph, 6);
    defer(state, split);
    // Every destination has 64 rows and 40 logical columns. Its physical width is `padded_width`,
    // so widths 48 and 64 differ only in trailing padding.
    for (const std::uint16_t tile : {std::uint16_t{2}, std::uint16_t{3}, std::uint16_t{4}})
      destinations[0].push_back(
          state.push_attention_buffer(tile, 64, 64, 40, padded_width, TRANSPOSED_RIGHT).value());
    destinations[1].push_back(
        state.push_attention_buffer(5, 64, 64, 40, padded_width, TRANSPOSED_RIGHT).value());
  }
};

TEST(PrepareDistributedAttentionPanels, PanelsRotateOverTheHeadsTasksAndPaddingPanelsAreSkipped) {
  // Both widths must give the same six panels: 40 columns make panels [0, 16), [16, 32) and [32,
  // 40).
  for (const std::uint32_t padded_width : {48u, 64u}) {
    KeyPanels fixture(padded_width);
    LoweringState& state = fixture.state;
    const std::size_t shards_before = state.shards.size();
    TransferMap gathers;
    // The last key block: rows [128, 150).
    const auto panels = state.prepare_distributed_attention_panels(
        fixture.split.split, fixture.destinations, 128, 22, 40, padded_width, TRANSPOSED_RIGHT, 1,
        gathers, fixture.tiles);
    ASSERT_TRUE(panels.has_value()) << outcome(panels);

    // Owners (1 + p) mod 3 for head 0; the panel past column 40 of a 64-column width has no
    // buffers and no entry.
    const std::vector<std::pair<std::uint32_t, std::uint16_t>> expected = {{0, 3}, {1, 4}, {2, 2},
                                                                           {0, 5}, {1, 5}, {2, 5}};
    ASSERT_EQ(panels->size(), expected.size()) << padded_width;
    const ElementImage image = replayed(state, fixture.split, gathers, {});
    // Each panel adds two shards, its row-major gather buffer and its packed buffer, so six panels
    // add twelve.
    EXPECT_EQ(state.shards.size(), shards_before + 2 * expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
      const PreparedDistributedPanel& panel = (*panels)[index];
      const auto [panel_index, tile] = expected[index];
      const std::uint32_t head = index < 3 ? 0 : 1;
      // The last panel covers only columns [32, 40), which is 8 logical columns.
      const std::uint32_t columns = panel_index == 2 ? 8 : 16;
      EXPECT_EQ(panel.panel, panel_index);
      EXPECT_EQ(panel.tile, tile);
      EXPECT_EQ(panel.destinations, fixture.destinations.at(head));

      const LowShard& row_major = state.shard(panel.row_major);
      EXPECT_EQ(row_major.tile, tile);
      EXPECT_EQ(row_major.tensor_type.format.layout.order,
                mid::ElementOrder(mid::element_order::RowMajor{}));
      EXPECT_EQ(row_major.extents, (std::vector{range(0, 0, 22), range(1, 0, columns)}));
      const LowShard& packed = state.shard(panel.packed);
      EXPECT_EQ(packed.tile, tile);
      EXPECT_EQ(packed.tensor_type.format.layout.order, TRANSPOSED_RIGHT);
      // The packed panel is always 64 rows by 16 columns in storage. Only rows [0, 22) and its
      // logical columns hold data.
      EXPECT_EQ(
          packed.extents,
          (std::vector{
              ShardExtent{.axis = 0, .start = 0, .logical_end = 22, .physical_end = 64},
              ShardExtent{.axis = 1, .start = 0, .logical_end = columns, .physical_end = 16}}));
      // The source column is the head's start plus the panel's start. For example, head 1, panel 2
      // begins at 40 + 32 = 72.
      expect_holds_source_block(state, image, panel.row_major, 128, head * 40 + panel_index * 16);
    }
    // Every source shard lies off the owners' tiles.
    for (const TileWorkList& list : fixture.tiles)
      EXPECT_TRUE(list.work.empty());
  }
}

TEST(PrepareDistributedAttentionPanels, NoPanelsOrNoValidRowsAreRefused) {
  KeyPanels fixture(48);
  TransferMap gathers;
  // Zero valid rows are refused.
  EXPECT_EQ(fixture.state.prepare_distributed_attention_panels(
                fixture.split.split, fixture.destinations, 128, 0, 40, 48, TRANSPOSED_RIGHT, 0,
                gathers, fixture.tiles),
            std::unexpected(INVALID));
  // A padded width of 0 leaves no panel at all and is refused.
  EXPECT_EQ(fixture.state.prepare_distributed_attention_panels(
                fixture.split.split, fixture.destinations, 128, 22, 40, 0, TRANSPOSED_RIGHT, 0,
                gathers, fixture.tiles),
            std::unexpected(INVALID));
}

TEST(AppendPreparedPanelBroadcasts, OneMulticastPerPanelAndCopiesOnTheOwner) {
  KeyPanels fixture(48);
  LoweringState& state = fixture.state;
  TransferMap gathers;
  // Rows [0, 64) at width 48 give three panels for each head: head 0's first, then head 1's.
  const std::vector<PreparedDistributedPanel> panels =
      state
          .prepare_distributed_attention_panels(fixture.split.split, fixture.destinations, 0, 64,
                                                40, 48, TRANSPOSED_RIGHT, 0, gathers, fixture.tiles)
          .value();
  const std::span<const PreparedDistributedPanel> head_zero(panels.data(), 3);
  const std::span<const PreparedDistributedPanel> head_one(panels.data() + 3, 3);

  // A head with one task owns all its panels: everything stays on its tile.
  TransferMap broadcasts;
  // Head 1's single task owns every one of its panels, so each panel is only a local copy into
  // that task's destination.
  ASSERT_EQ(outcome(state.append_prepared_panel_broadcasts(head_one, broadcasts, fixture.tiles)),
            "ok");
  EXPECT_TRUE(broadcasts.empty());
  // Tile 5's list holds one copy step for each local copy recorded so far, and nothing else.
  EXPECT_EQ(work_letters(fixture.tiles[5]), std::string(state.local_copies.size(), 'C'));
  std::uint64_t copied = 0;
  for (const LocalCopy& copy : state.local_copies) {
    EXPECT_EQ(copy.destination, fixture.destinations.at(1).front());
    const auto* strided = std::get_if<local_copy_pattern::Strided>(&copy.pattern);
    // A strided copy counts rows times row bytes, and any other copy counts its plain byte size.
    copied += strided ? std::uint64_t{strided->rows} * strided->row_bytes : copy.bytes;
  }
  // Three whole packed panels, padding included.
  EXPECT_EQ(copied, 3u * 64 * 16 * 2);

  // Head 0: the owner copies, the two other tasks receive one multicast.
  const std::size_t copies_before = state.local_copies.size();
  ASSERT_EQ(outcome(state.append_prepared_panel_broadcasts(head_zero, broadcasts, fixture.tiles)),
            "ok");
  // There is one entry for each head-0 panel, keyed by the full view of its packed buffer.
  ASSERT_EQ(broadcasts.size(), 3u);
  for (const PreparedDistributedPanel& panel : head_zero) {
    // The two receivers are the destinations of the two tasks that do not own the panel. Each
    // receives only the panel's column window.
    const std::vector<ShardView>& receivers = broadcasts.at(state.full_view(panel.packed));
    ASSERT_EQ(receivers.size(), 2u);
    for (const ShardView& receiver : receivers) {
      EXPECT_NE(state.shard(receiver.shard).tile, panel.tile);
      // Panel p writes destination columns [16p, 16p + 16). For example, panel 2 writes [32, 48).
      EXPECT_EQ(receiver.extents[1].start, panel.panel * 16);
      EXPECT_EQ(receiver.extents[1].physical_end, panel.panel * 16 + 16);
    }
  }
  // The owner's own copies, added after `copies_before`, never cross tiles.
  for (std::size_t index = copies_before; index < state.local_copies.size(); ++index) {
    const LocalCopy& copy = state.local_copies[index];
    EXPECT_EQ(state.shard(copy.source).tile, state.shard(copy.destination).tile);
  }
}

TEST(AppendPreparedPanelBroadcasts, AWindowPastTheDestinationsWidthIsRefused) {
  // A padded width of 40 is no multiple of 16: the third panel's window ends at 48.
  KeyPanels fixture(40);
  TransferMap gathers;
  // Preparation itself accepts the width of 40; only the broadcast of panel 2 is refused.
  const auto panels = fixture.state.prepare_distributed_attention_panels(
      fixture.split.split, fixture.destinations, 0, 64, 40, 40, TRANSPOSED_RIGHT, 0, gathers,
      fixture.tiles);
  ASSERT_TRUE(panels.has_value());
  ASSERT_EQ((*panels)[2].panel, 2u);
  TransferMap broadcasts;
  // Only panel 2 is passed, so the refusal comes from its window and not from an earlier panel.
  EXPECT_EQ(fixture.state.append_prepared_panel_broadcasts(std::span(panels->data() + 2, 1),
                                                           broadcasts, fixture.tiles),
            std::unexpected(INVALID));
}

TEST(AppendAttentionRearrange, OneInputAndConversionRequirements) {
  ProgramBuilder program;
  LoweringState state = state_of(program.graph, 2);
  std::vector<TileWorkList> tiles = work_lists(2);
  // The source is a row-major 22 × 8 buffer on tile 1.
  const LowShardId source =
      state.push_attention_buffer(1, 22, 22, 8, 8, mid::element_order::RowMajor{}).value();
  // The packed buffer has the same 22 × 8 logical shape, padded to 64 × 16 in the key panel order.
  const LowShardId packed = state.push_attention_buffer(1, 22, 64, 8, 16, TRANSPOSED_RIGHT).value();
  const WorkProvenance provenance{.operation = graph::OperationId{9},
                                  .value = value_id(4),
                                  .reason = work_reason::OperatorKernel{}};
  // A work provenance with made-up operation and value ids is passed; the run's metadata must
  // carry it unchanged.
  ASSERT_EQ(outcome(state.append_attention_rearrange(tiles, 1, source, packed, provenance)), "ok");

  ASSERT_EQ(state.kernel_runs.size(), 1u);
  // Tile 1 gets exactly one kernel step, and no copy or exchange.
  EXPECT_EQ(work_letters(tiles[1]), "K");
  const KernelRun& run = state.kernel_runs[0];
  EXPECT_EQ(run.inputs, (std::vector<KernelOperand>{{.views = {state.full_view(source)}}}));
  EXPECT_EQ(run.output, state.full_view(packed));
  const mid::TensorFormat& from = state.shard(source).tensor_type.format;
  const mid::TensorFormat& to = state.shard(packed).tensor_type.format;
  // The kernel is a rearrangement from the source's layout to the packed one. Its requirements are
  // a conversion built from the two formats.
  EXPECT_EQ(*run.metadata,
            (KernelRunMetadata{.provenance = provenance,
                               .kernel = tile_kernel::Planned{mid::tile_kernel_spec::Rearrange{
                                   .from = from.layout, .to = to.layout}},
                               .requirements = kernel_requirements::Conversion{
                                   .input = mid::OperandRequirement::create(from, 2),
                                   .output = mid::OperandRequirement::create(to, 2)}}));
}

} // namespace
} // namespace tavix_codegen::low
