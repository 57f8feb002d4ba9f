// Head splits: [batch, rows, channels] becomes [batch x heads, rows, channels / heads] without a
// kernel. Each output shard reads one stream's rectangle of the input; the mapped-view mover
// turns the pieces into local copies, one exchange phase and any staging the destination's
// element order needs.
#include "low/lowering/lowering_state.hpp"
#include "tavix_codegen/low/lowering/shard_geometry.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::low {

// Collects one view mapping for each overlap between an output shard and the input shards that
// cover its source rectangle, then lowers all of them in a single lower_mapped_views call. A
// malformed plan or shard geometry returns an error before any work is appended.
[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::lower_split_heads(const mid::MidOperation& operation,
                                 const mid::MidOperator& planned_operator,
                                 std::span<TileWorkList> tiles) {
  const LowLoweringError invalid = low_lowering_error::InvalidOperatorPlan{};
  const auto* split = std::get_if<mid::mid_operator::SplitHeads>(&planned_operator);
  if (split == nullptr || operation.inputs.size() != 1)
    return std::unexpected(invalid);
  if (operation.results.size() != 1)
    return std::unexpected(low_lowering_error::ResultArity{});
  const mid::MidValueId input = operation.inputs.front();
  const mid::MidValueId result = operation.results.front();

  const std::span<const LowShardId> input_shards = TAVIX_TRY(value_shards(input));
  // The tensor shape is read from the first input shard, so every input shard is taken to carry
  // the same tensor type.
  const std::vector<std::uint32_t>& shape =
      shard(input_shards.front()).tensor_type.shape.dimensions;
  const std::uint32_t heads = split->options.heads;
  if (shape.size() != 3 || heads == 0)
    return std::unexpected(invalid);
  // Heads must divide the channel count exactly. With 96 channels and 4 heads, head_width is 24,
  // and 24 * 4 == 96 passes. With 100 channels and 3 heads, 33 * 3 == 99 is refused. More heads
  // than channels gives 0, which is also refused.
  const std::uint32_t head_width = shape[2] / heads;
  if (head_width == 0 || head_width * heads != shape[2])
    return std::unexpected(invalid);

  std::vector<ViewMapping> mappings;
  for (const LowShardId output : TAVIX_TRY(value_shards(result))) {
    const LowShard& piece = shard(output);
    const std::vector<ShardExtent>& extents = piece.extents;
    // Each output shard must span exactly one stream on axis 0. The first comparison keeps the
    // subtraction from wrapping below zero.
    if (extents.size() != 3 || extents[0].logical_end < extents[0].start ||
        extents[0].logical_end - extents[0].start != 1)
      return std::unexpected(invalid);
    const SplitHeadSource source = TAVIX_TRY(split_head_source_extents(extents, heads, head_width));
    const std::uint16_t tile = piece.tile;
    const ShardExtent streams = extents[0];

    // An output shard whose rectangle meets no input shard on its tile adds no mapping.
    for (ShardIntersection& overlap : TAVIX_TRY(intersecting_shards(input, source.extents, tile))) {
      const ShardExtent& columns = overlap.extents[2];
      // The rectangle starts at the head's first column, so these never go below 0.
      const std::uint32_t start = columns.start - source.column_base;
      // Columns shift by the head's base into output coordinates. With column_base 48, input
      // columns [56,64) land at [8,16). physical_end equals the logical end, so the destination
      // extent carries no padding.
      const std::uint32_t end = columns.logical_end - source.column_base;
      // Axis 0 keeps the output's single stream, and the overlap's row extent is reused unchanged
      // on axis 1.
      mappings.push_back(ViewMapping{
          .source = ShardView{.shard = overlap.shard, .extents = overlap.extents},
          .destination = ShardView{.shard = output,
                                   .extents = {streams, overlap.extents[1],
                                               ShardExtent{.axis = 2,
                                                           .start = start,
                                                           .logical_end = end,
                                                           .physical_end = end}}},
      });
    }
  }
  return lower_mapped_views(std::move(mappings), true,
                            WorkProvenance{.operation = operation.source,
                                           .value = result,
                                           .reason = work_reason::OperatorInputs{}},
                            tiles);
}

} // namespace tavix_codegen::low
