// The staging buffers of blocked attention and the deferred-operand panels: a head-split view that
// was never materialized is read straight from the staged shards of its source, one panel of
// 16 columns at a time, packed once on an owner tile and broadcast to every task of its head.
#include <algorithm>

#include "low/lowering/errors.hpp"
#include "low/lowering/lowering_state.hpp"
#include "tavix_codegen/low/lowering/shard_geometry.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::low {

namespace {

using tavix_platform::div_ceil;
using tavix_platform::saturating_add;
using tavix_platform::saturating_mul;
using tavix_platform::saturating_sub;

// Alignment given to both the input and the output requirement of every rearrange conversion built
// below.
constexpr std::uint32_t REARRANGE_ALIGNMENT = 2;

// Counts only logical elements, from start to logical_end; padding up to physical_end is left out,
// so coverage sums ignore it.
std::uint64_t extent_length(const ShardExtent& extent) {
  return extent.logical_end - extent.start;
}

} // namespace

// Registers a two-dimensional F16 staging shard on one tile: logical sizes set the tensor type,
// and the physical sizes give each axis room for padding beyond its logical end. Both extents
// start at 0, so the shard holds a whole tensor rather than a piece of a larger one.
[[nodiscard]] std::expected<LowShardId, LowLoweringError>
LoweringState::push_attention_buffer(std::uint16_t tile, std::uint32_t logical_rows,
                                     std::uint32_t physical_rows, std::uint32_t logical_columns,
                                     std::uint32_t physical_columns, mid::ElementOrder order) {
  const mid::Layout layout{.order = std::move(order),
                           .tiling = mid::TensorTiling::replicated(1),
                           .memory_class = mid::MemoryClass::Tavix21Standard};
  return push_shard(LowShard{.id = {},
                             .tile = tile,
                             .tensor_type = mid::TensorType::create({logical_rows, logical_columns},
                                                                    mid::precision::F16{}, layout),
                             .extents = {ShardExtent{.axis = 0,
                                                     .start = 0,
                                                     .logical_end = logical_rows,
                                                     .physical_end = physical_rows},
                                         ShardExtent{.axis = 1,
                                                     .start = 0,
                                                     .logical_end = logical_columns,
                                                     .physical_end = physical_columns}},
                             .definition = shard_definition::Staging{}});
}

// Builds a Rearrange kernel from the source shard's layout to the destination shard's layout over
// full views of both, and queues it on the given tile's work list; both shards must already be
// registered.
[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::append_attention_rearrange(std::span<TileWorkList> tiles, std::uint16_t tile,
                                          LowShardId source, LowShardId destination,
                                          WorkProvenance provenance) {
  const mid::TensorFormat& from = shard(source).tensor_type.format;
  const mid::TensorFormat& to = shard(destination).tensor_type.format;
  KernelRun run = KernelRun::create(
      std::move(provenance),
      tile_kernel::Planned{mid::tile_kernel_spec::Rearrange{.from = from.layout, .to = to.layout}},
      {KernelOperand{.views = {full_view(source)}}}, full_view(destination),
      kernel_requirements::Conversion{
          .input = mid::OperandRequirement::create(from, REARRANGE_ALIGNMENT),
          .output = mid::OperandRequirement::create(to, REARRANGE_ALIGNMENT)});
  return append_kernel(tiles, tile, std::move(run));
}

// Fills the destination with a [rows, columns] window of one stream of a deferred value, read
// straight from the staged source shards. The transform maps the slice into source coordinates;
// each source shard is intersected with that range, and every overlap is sent either to a
// same-tile local copy or to the transfer map. It fails unless the overlaps cover the window
// exactly once.
[[nodiscard]] std::expected<void, LowLoweringError> LoweringState::gather_deferred_panel(
    mid::MidValueId value, std::uint32_t stream, std::uint32_t row_start, std::uint32_t rows,
    std::uint32_t column_start, std::uint32_t columns, LowShardId destination,
    TransferMap& transfers, TileLocalCopies& local_copies) {
  const std::optional<mid::MidValueId> root = deferred_root(value);
  if (!root)
    return invalid_plan();
  // The record must hold at least one shard, since the first one supplies the source shape below.
  const auto record = deferred_values.find(*root);
  if (record == deferred_values.end() || record->second.shards.empty())
    return invalid_plan();
  const DeferredValue& deferred = record->second;

  const std::span<const LowShardId> value_pieces = TAVIX_TRY(value_shards(value));
  const graph::TensorShape& logical_shape = shard(value_pieces.front()).tensor_type.shape;
  const graph::TensorShape& source_shape = shard(deferred.shards.front()).tensor_type.shape;
  const auto stream_end = checked_add(stream, std::uint32_t{1});
  const auto row_end = checked_add(row_start, rows);
  const auto column_end = checked_add(column_start, columns);
  // An end past u32 lies outside every view: the mapping would refuse it.
  if (!stream_end || !row_end || !column_end)
    return invalid_plan();
  // The slice is one stream wide. For example, stream 2, rows 32 to 42 and columns 16 to 32 give
  // {2,3}, {32,42}, {16,32}.
  const mid::ElementRange slice[] = {
      {stream, *stream_end}, {row_start, *row_end}, {column_start, *column_end}};
  const std::optional<mid::DeferredSliceMapping> mapping =
      mid::deferred_transform::map_slice(deferred.transform, source_shape, logical_shape, slice);
  if (!mapping)
    return invalid_plan();

  // Source-space request: logical and physical ends are equal, because the request itself carries
  // no padding.
  std::vector<ShardExtent> target;
  target.reserve(mapping->source_ranges.size());
  for (std::size_t axis = 0; axis < mapping->source_ranges.size(); ++axis) {
    const auto number = checked_cast<std::uint16_t>(axis);
    if (!number)
      return id_overflow();
    const auto [start, end] = mapping->source_ranges[axis];
    target.push_back(
        ShardExtent{.axis = *number, .start = start, .logical_end = end, .physical_end = end});
  }

  // The coverage count reads the row and column axes of a [batch, rows, columns] source.
  if (target.size() != 3)
    return invalid_plan();

  const std::uint16_t destination_tile = shard(destination).tile;
  std::uint64_t covered = 0;
  for (const LowShardId source : deferred.shards) {
    const std::optional<std::vector<ShardExtent>> overlap =
        intersect_extents(shard(source).extents, target);
    // A source shard that does not touch the requested range contributes nothing.
    if (!overlap)
      continue;
    std::vector<ShardExtent> into;
    into.reserve(mapping->destination_source_axes.size());
    // Destination axis i takes its range from source axis destination_source_axes[i], moved so
    // that the start of the request becomes 0. For example, if the request on that axis starts at
    // 48 and the overlap spans 56 to 64, the destination gets 8 to 16.
    for (std::size_t axis = 0; axis < mapping->destination_source_axes.size(); ++axis) {
      const std::uint64_t source_axis = mapping->destination_source_axes[axis];
      const auto number = checked_cast<std::uint16_t>(axis);
      if (!number)
        return id_overflow();
      if (source_axis >= overlap->size())
        return invalid_plan();
      const ShardExtent& piece = (*overlap)[source_axis];
      const std::uint32_t origin = target[source_axis].start;
      const std::uint32_t end = piece.logical_end - origin;
      into.push_back(ShardExtent{
          .axis = *number, .start = piece.start - origin, .logical_end = end, .physical_end = end});
    }
    // Counting the pieces' elements finds a slice covered twice as surely as one with a gap.
    covered = saturating_add(
        covered, saturating_mul(extent_length((*overlap)[1]), extent_length((*overlap)[2])));

    ShardView from{.shard = source, .extents = std::move(*overlap)};
    ShardView to{.shard = destination, .extents = std::move(into)};
    // A piece already on the destination's tile becomes tile-local copies. Any other piece goes
    // into the transfer map, keyed by its source view, so destinations that read the same view
    // share one entry.
    if (shard(source).tile == destination_tile) {
      TAVIX_TRY(append_logical_span_copies(shards, from, to, destination_tile, local_copies));
      continue;
    }
    transfers[std::move(from)].push_back(std::move(to));
  }
  // Two u32 factors always fit in u64. For example, 10 rows by 16 columns must add up to exactly
  // 160 covered elements.
  if (covered != std::uint64_t{rows} * columns)
    return invalid_plan();
  return {};
}

// For each head in key order, and for each panel of the physical width, picks an owner staging
// shard in rotation and registers a row-major buffer on the owner's tile. It gathers the deferred
// slice into that buffer, queues the resulting same-tile copies, and registers a packed buffer in
// the requested order. The returned records drive append_prepared_panel_broadcasts.
[[nodiscard]] std::expected<std::vector<PreparedDistributedPanel>, LowLoweringError>
LoweringState::prepare_distributed_attention_panels(
    mid::MidValueId value, const std::map<std::uint32_t, std::vector<LowShardId>>& destinations,
    std::uint32_t block_start, std::uint32_t valid_rows, std::uint32_t logical_columns,
    std::uint32_t physical_columns, const mid::ElementOrder& order, std::uint32_t owner_offset,
    TransferMap& gathers, std::span<TileWorkList> tiles) {
  // For example, a physical width of 40 gives three panels of 16 columns: 0 to 16, 16 to 32 and 32
  // to 48.
  const std::uint32_t panels = div_ceil(physical_columns, mid::ATTENTION_PANEL_COLUMNS);
  if (panels == 0 || valid_rows == 0)
    return invalid_plan();

  std::vector<PreparedDistributedPanel> prepared;
  for (const auto& [head, staging] : destinations) {
    if (staging.empty())
      return invalid_plan();
    for (std::uint32_t panel = 0; panel < panels; ++panel) {
      // Below the physical width, which is a u32.
      const std::uint32_t column_start = panel * mid::ATTENTION_PANEL_COLUMNS;
      // For example, with 36 logical columns the panels carry 16, 16 and 4 columns. With 30
      // logical columns and a physical width of 48, panel 2 starts at 32, so its width comes out
      // as 0.
      const std::uint32_t columns =
          std::min(saturating_sub(logical_columns, column_start), mid::ATTENTION_PANEL_COLUMNS);
      // A panel wholly in the padding moves nothing, but it keeps its turn in the rotation.
      if (columns == 0)
        continue;
      // For example, an owner_offset of 1, three staging shards and panel 2 pick index 0. The
      // panel number still counts skipped panels, so skipping never shifts the owners of later
      // panels.
      const LowShardId owner = staging[saturating_add(owner_offset, panel) % staging.size()];
      const std::uint16_t tile = shard(owner).tile;

      // An unpadded valid_rows by columns buffer, which serves as the gather target.
      const LowShardId row_major = TAVIX_TRY(push_attention_buffer(
          tile, valid_rows, valid_rows, columns, columns, mid::element_order::RowMajor{}));
      TileLocalCopies copies;
      TAVIX_TRY(gather_deferred_panel(value, head, block_start, valid_rows, column_start, columns,
                                      row_major, gathers, copies));
      for (auto& [copy_tile, copy] : copies)
        TAVIX_TRY(append_local_copy(tiles, copy_tile, std::move(copy)));
      // A packed panel holds a whole key block of rows; those past the valid ones are padding.
      const LowShardId packed =
          TAVIX_TRY(push_attention_buffer(tile, valid_rows, mid::ATTENTION_KEY_BLOCK_ROWS, columns,
                                          mid::ATTENTION_PANEL_COLUMNS, order));
      prepared.push_back(PreparedDistributedPanel{.panel = panel,
                                                  .row_major = row_major,
                                                  .packed = packed,
                                                  .tile = tile,
                                                  .destinations = staging});
    }
  }
  return prepared;
}

[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::append_prepared_panel_broadcasts(std::span<const PreparedDistributedPanel> panels,
                                                TransferMap& broadcasts,
                                                std::span<TileWorkList> tiles) {
  // Every panel's packed buffer goes to every destination of its head, narrowed to that panel's
  // column window.
  for (const PreparedDistributedPanel& panel : panels) {
    const ShardView source = full_view(panel.packed);
    // The window always spans a full panel width, even for a partial last panel, because the
    // packed buffer's physical width is one full panel.
    const auto column_start =
        tavix_platform::checked_mul(panel.panel, mid::ATTENTION_PANEL_COLUMNS);
    const auto column_end =
        column_start ? checked_add(*column_start, mid::ATTENTION_PANEL_COLUMNS) : std::nullopt;
    if (!column_end)
      return invalid_plan();
    const ViewRange window[] = {
        ViewRange{.position = 1, .start = *column_start, .end = *column_end}};
    for (const LowShardId destination : panel.destinations) {
      ShardView into = TAVIX_TRY(narrow_view(destination, window));
      // Remote destinations are grouped under the packed view, so one source fans out to many
      // tiles. A destination on the owner's own tile gets a direct span copy instead.
      if (shard(destination).tile != panel.tile) {
        broadcasts[source].push_back(std::move(into));
        continue;
      }
      // Padding included: the packed panel is copied as it lies.
      TileLocalCopies copies;
      TAVIX_TRY(append_span_copies(shards, source, into, panel.tile, copies));
      for (auto& [copy_tile, copy] : copies)
        TAVIX_TRY(append_local_copy(tiles, copy_tile, std::move(copy)));
    }
  }
  return {};
}

} // namespace tavix_codegen::low
