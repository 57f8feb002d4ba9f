// The working record of one tile lowering: the shards made so far, the canonical shards of every
// mid value, the work appended so far, the interned kernel metadata, the deferrals and the
// intersection cache. The region loop, the conversions, the deferrals, the repeats and every
// operator lowering of this unit read and extend it; `low::lower_to_tiles` owns one per call.
// Each group of members lives in its own `lowering_state_*.cpp`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/low/exchange_phase.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/low/kernel_run.hpp"
#include "tavix_codegen/low/local_copy.hpp"
#include "tavix_codegen/low/lowering/lowering_error.hpp"
#include "tavix_codegen/low/lowering/span_copies.hpp"
#include "tavix_codegen/low/provenance.hpp"
#include "tavix_codegen/low/repeat_run.hpp"
#include "tavix_codegen/low/shard.hpp"
#include "tavix_codegen/low/tile_work.hpp"
#include "tavix_codegen/mid/deferred_transform.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/mid/value_id.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::low {

struct LowProgram;

// A value left unmaterialized for its one consumer: the staged row-major copies of its source,
// one per source shard in the source's order, and the transform from a slice of the value to
// the source.
struct DeferredValue {
  std::vector<LowShardId> shards;
  mid::DeferredTransform transform;

  bool operator==(const DeferredValue&) const = default;
};
TAVIX_DESCRIBE(DeferredValue, shards, transform)

// One batch of an exchange phase: each source view with the views it is sent to. Ordered by
// source view, which fixes the order of the phase's transfers.
using TransferMap = std::map<ShardView, std::vector<ShardView>>;

// Narrows the extent at list position `position` (not the extent whose axis field equals it)
// to [start, end).
struct ViewRange {
  std::size_t position = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// Data that must reach `destination` from `source`, two views of equal element count.
struct ViewMapping {
  ShardView source;
  ShardView destination;

  bool operator==(const ViewMapping&) const = default;
};
TAVIX_DESCRIBE(ViewMapping, source, destination)

// An answer of `intersecting_shards`: the overlap and the shard chosen to read it from.
struct ShardIntersection {
  std::vector<ShardExtent> extents;
  LowShardId shard;

  bool operator==(const ShardIntersection&) const = default;
};
TAVIX_DESCRIBE(ShardIntersection, extents, shard)

// A cached overlap and every shard of the value that holds it, in canonical order.
struct IntersectionGroup {
  std::vector<ShardExtent> extents;
  std::vector<LowShardId> shards;
};

// One 16-column panel of one head's key or value rows in one key block, gathered row-major and
// packed on its owner tile, from where it reaches the staging shards of every task of the head.
struct PreparedDistributedPanel {
  // Columns [16 x panel, 16 x panel + 16) of the padded width.
  std::uint32_t panel = 0;
  LowShardId row_major;
  LowShardId packed;
  // The owner tile, which holds both buffers.
  std::uint16_t tile = 0;
  // The staging shards of the head's tasks, in task order.
  std::vector<LowShardId> destinations;

  bool operator==(const PreparedDistributedPanel&) const = default;
};
TAVIX_DESCRIBE(PreparedDistributedPanel, panel, row_major, packed, tile, destinations)

// One output shard of a blocked attention, with the buffers its tile works in for every key
// block.
struct AttentionTask {
  std::uint16_t tile = 0;
  // The output shard's first head and first query row.
  std::uint32_t head = 0;
  std::uint32_t query_row_start = 0;
  // Padding rows included.
  std::uint32_t query_rows = 0;
  std::uint32_t query_dimension = 0;
  std::uint32_t value_dimension = 0;
  // The score kernel's left operand.
  LowShardId query;
  // Where a deferred query is gathered before it is rearranged into `query`.
  std::optional<LowShardId> query_receive;
  LowShardId output;
  LowShardId scratch;
  // Probabilities, 16 columns wider than a key block.
  LowShardId weights;
  LowShardId key_staging;
  LowShardId value_staging;

  bool operator==(const AttentionTask&) const = default;
};
TAVIX_DESCRIBE(AttentionTask, tile, head, query_row_start, query_rows, query_dimension,
               value_dimension, query, query_receive, output, scratch, weights, key_staging,
               value_staging)

// The partial products of one output region, one per inner partition, with the tile that
// computes each, in the order they were made.
using PartialGroup = std::vector<std::pair<std::uint16_t, ShardView>>;
// Keyed by the region's (start, physical end) on every axis.
using PartialGroups = std::map<std::vector<std::pair<std::uint32_t, std::uint32_t>>, PartialGroup>;

// The rectangle of a matrix-product block: half-open column and inner ranges in elements.
struct MatrixBlock {
  std::uint32_t column_start = 0;
  std::uint32_t column_end = 0;
  std::uint32_t inner_start = 0;
  std::uint32_t inner_end = 0;
};

struct LoweringState {
  // Nonzero.
  std::uint16_t tile_count = 0;
  // A shard's id is its position.
  std::vector<LowShard> shards;
  // At each value's position, its canonical shards in logical-shard order. Fixed by `create`;
  // a deferral changes the shards' definitions, never these lists.
  std::vector<std::vector<LowShardId>> canonical;
  // At each value's position, the offset its canonical shards were rotated by from their owner
  // tiles; 0 for a value that is not rotated.
  std::vector<std::uint16_t> rotations;
  std::vector<ExchangePhase> phases;
  std::vector<KernelRun> kernel_runs;
  std::vector<LocalCopy> local_copies;
  std::vector<RepeatRun> repeat_runs;
  // The distinct metadata records of the kernel runs, in first-appearance order.
  std::vector<std::shared_ptr<const KernelRunMetadata>> kernel_metadata;
  // The result of a deferred rearrangement to its input.
  std::map<mid::MidValueId, mid::MidValueId> deferred_conversions;
  std::map<mid::MidValueId, DeferredValue> deferred_values;
  // (value, target rectangle) to the overlaps of the value's shards, ascending. Never
  // invalidated: canonical lists and shard extents do not change.
  std::map<std::pair<mid::MidValueId, std::vector<ShardExtent>>, std::vector<IntersectionGroup>>
      intersection_cache;

  // --- Construction and basic queries (lowering_state.cpp) ---

  // Every value's canonical shards, in value order; parameters and the values of their storage
  // groups rotated across the tiles to balance the parameter bytes per tile.
  [[nodiscard]] static std::expected<LoweringState, LowLoweringError>
  create(const mid::MidGraph& graph, std::uint16_t tile_count);

  // Sets the shard's id to its new position; `IdOverflow` when that does not fit u32.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError> push_shard(LowShard shard);
  // The shard; it must exist.
  [[nodiscard]] const LowShard& shard(LowShardId id) const;
  // The shard that owns the storage, reached through alias targets.
  [[nodiscard]] LowShardId storage_root(LowShardId shard) const;
  // `UnknownValue` for a value without canonical shards.
  [[nodiscard]] std::expected<std::span<const LowShardId>, LowLoweringError>
  value_shards(mid::MidValueId value) const;
  // The value's canonical shard on `tile`, or `UnknownValue`.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError> local_shard(mid::MidValueId value,
                                                                        std::uint16_t tile) const;
  // The tile that holds the piece `owner` owns of the value: the owner itself unless the value
  // was rotated.
  [[nodiscard]] std::uint16_t holding_tile(mid::MidValueId value, std::uint16_t owner) const;
  // The tile that owns the value's pieces held on `tile`, before any rotation.
  [[nodiscard]] std::uint16_t owner_tile(mid::MidValueId value, std::uint16_t tile) const;
  // The deferred value behind `value`: itself, or the start of the chain of deferred
  // conversions that ends in it.
  [[nodiscard]] std::optional<mid::MidValueId> deferred_root(mid::MidValueId value) const;
  [[nodiscard]] bool has_deferred_value(mid::MidValueId value) const;

  // --- Operation-by-operation lowering (lowering_state_region.cpp) ---

  // One work list per tile, list t for tile t. `retained_values` are used after the region
  // (each counts as one more use for the deferrals); `checkpoints` adds the diagnostic
  // checkpoints of operators and repeats.
  [[nodiscard]] std::expected<std::vector<TileWorkList>, LowLoweringError>
  lower_region(std::span<const mid::MidOperation> operations,
               std::span<const mid::MidValueId> retained_values, bool checkpoints);

  // An `Operator` operation by its plan's dispatch (lowering_state_operator.cpp).
  [[nodiscard]] std::expected<void, LowLoweringError>
  lower_operator(const mid::MidOperation& operation, std::span<TileWorkList> tiles);

  // A `Pointwise` plan: one kernel run on the tile of every output shard that is not
  // physically empty, remote input slices staged through one exchange phase
  // (lowering_state_pointwise.cpp).
  [[nodiscard]] std::expected<void, LowLoweringError>
  lower_pointwise(const mid::MidOperation& operation, mid::TileKernelSpec kernel,
                  mid::PointwiseInputMapping input_mapping, mid::OperatorRequirements requirements,
                  std::span<TileWorkList> tiles);
  // The slice of `source` that broadcasts onto the whole of `output`.
  [[nodiscard]] std::optional<ShardView> broadcast_view(LowShardId source, LowShardId output) const;
  // The slice of `source` that broadcasts onto `output_extents` of `output` under numpy rules
  // (trailing axes aligned, size-1 axes read at element 0), without padding; nothing when the
  // source shard does not hold all of it.
  [[nodiscard]] std::optional<ShardView>
  broadcast_view_for_extents(LowShardId source, LowShardId output,
                             std::span<const ShardExtent> output_extents) const;

  // A `SplitHeads` plan as pure data movement into the per-head streams
  // (lowering_state_split_heads.cpp).
  [[nodiscard]] std::expected<void, LowLoweringError>
  lower_split_heads(const mid::MidOperation& operation, const mid::MidOperator& planned_operator,
                    std::span<TileWorkList> tiles);

  // The value's canonical shard that `tile` owns: on the tile, or where a rotation moved it
  // unless the tile holds a piece of the same extents (lowering_state_dispatch_input.cpp).
  [[nodiscard]] std::expected<LowShardId, LowLoweringError> owned_shard(mid::MidValueId value,
                                                                        std::uint16_t tile) const;
  // The view a kernel on `tile` reads for the slice `ranges` of `target`, a canonical shard of a
  // matrix-product input: the target in place when on the tile, else a staging shard on the tile
  // that the caller's exchange phase fills from it; for a deferred rearrangement, a gather shard
  // on the tile that the caller's exchange phase and local copies fill from the conversion's
  // source (lowering_state_dispatch_input.cpp).
  [[nodiscard]] std::expected<ShardView, LowLoweringError>
  dispatch_input_view(mid::MidValueId value, LowShardId target, std::uint16_t tile,
                      std::span<const ViewRange> ranges, TransferMap& transfers,
                      TileLocalCopies& copies);
  // As above, for the value's canonical shard on `tile`; `UnknownValue` when it has none there.
  [[nodiscard]] std::expected<ShardView, LowLoweringError>
  dispatch_input_view(mid::MidValueId value, std::uint16_t tile, std::span<const ViewRange> ranges,
                      TransferMap& transfers, TileLocalCopies& copies);

  // --- Blocked attention (lowering_state_attention.cpp) ---

  // A `BlockedAttention` plan: one task per output shard, and per key block of 64 rows one
  // exchange phase and four kernels per task. Deferred query, key and value are gathered from
  // their sources first.
  [[nodiscard]] std::expected<void, LowLoweringError> lower_blocked_attention(
      const mid::MidOperation& operation, const mid::operator_dispatch::BlockedAttention& dispatch,
      const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles);
  // A padding-free one-tile [rows, columns] shard, written by kernels.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError>
  push_attention_scratch(std::uint16_t tile, std::uint32_t rows, std::uint32_t columns,
                         mid::Precision precision, mid::ElementOrder order,
                         mid::MemoryClass memory_class);

  // --- Attention staging buffers and deferred panels (lowering_state_attention_panels.cpp) ---

  // A one-tile F16 [logical_rows, logical_columns] shard in standard memory, padded to the
  // physical sizes, written by kernels or copies.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError>
  push_attention_buffer(std::uint16_t tile, std::uint32_t logical_rows, std::uint32_t physical_rows,
                        std::uint32_t logical_columns, std::uint32_t physical_columns,
                        mid::ElementOrder order);
  // One kernel on `tile` rearranging the whole of `source` into the layout of `destination`.
  [[nodiscard]] std::expected<void, LowLoweringError>
  append_attention_rearrange(std::span<TileWorkList> tiles, std::uint16_t tile, LowShardId source,
                             LowShardId destination, WorkProvenance provenance);
  // Moves rows [row_start, row_start + rows) and columns [column_start, column_start + columns)
  // of one stream of the deferred `value` into the rank-2 `destination`, straight from the
  // staged source shards: remote pieces into `transfers`, same-tile pieces into `local_copies`.
  // The source shards must cover the slice exactly once.
  [[nodiscard]] std::expected<void, LowLoweringError>
  gather_deferred_panel(mid::MidValueId value, std::uint32_t stream, std::uint32_t row_start,
                        std::uint32_t rows, std::uint32_t column_start, std::uint32_t columns,
                        LowShardId destination, TransferMap& transfers,
                        TileLocalCopies& local_copies);
  // Cuts one key block of every head of `destinations` (head to its tasks' staging shards) into
  // panels of 16 columns, each gathered and packed on the task that `owner_offset` + panel
  // selects round-robin. Remote gathers go into `gathers`; same-tile copies are appended.
  [[nodiscard]] std::expected<std::vector<PreparedDistributedPanel>, LowLoweringError>
  prepare_distributed_attention_panels(
      mid::MidValueId value, const std::map<std::uint32_t, std::vector<LowShardId>>& destinations,
      std::uint32_t block_start, std::uint32_t valid_rows, std::uint32_t logical_columns,
      std::uint32_t physical_columns, const mid::ElementOrder& order, std::uint32_t owner_offset,
      TransferMap& gathers, std::span<TileWorkList> tiles);
  // Sends every packed panel into its 16-column window of each destination: one multicast per
  // panel in `broadcasts`, copies on the owner tile appended at once.
  [[nodiscard]] std::expected<void, LowLoweringError>
  append_prepared_panel_broadcasts(std::span<const PreparedDistributedPanel> panels,
                                   TransferMap& broadcasts, std::span<TileWorkList> tiles);

  // --- Matrix products (lowering_state_blocked_gemm.cpp, lowering_state_parallel_gemm.cpp,
  // lowering_state_packed_reduction.cpp) ---

  // A `BlockedGemm` plan. Parallel reductions go to their own lowering; what remains is
  // output-stationary: every output shard accumulates its column blocks over the inner blocks,
  // one exchange phase per inner block. Weights split on the inner axis arrive block by block
  // into one staging shard per (tile, column block) that every inner block refills.
  [[nodiscard]] std::expected<void, LowLoweringError>
  lower_blocked_gemm(const mid::MidOperation& operation,
                     const mid::operator_dispatch::BlockedGemm& dispatch,
                     const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles);
  // Partial products of every left piece over its inner range, one partial group per output
  // region, then their packed reduction where the output lives. The caller has checked the
  // operand counts and that the plan has the weights' requirement.
  [[nodiscard]] std::expected<void, LowLoweringError> lower_parallel_reduction_gemm(
      const mid::MidOperation& operation, const mid::operator_dispatch::BlockedGemm& dispatch,
      const mid::gemm_distribution::ParallelReduction& distribution,
      const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles);
  // Sums every partial group into the output shards it overlaps, stage by stage over packed
  // buffers on the output's tiles. `requirements` are the plan's, never exchanged.
  [[nodiscard]] std::expected<void, LowLoweringError> lower_packed_parallel_reduction(
      std::optional<graph::OperationId> source, mid::MidValueId output,
      const PartialGroups& partials, std::span<const LowShardId> output_shards,
      const mid::gemm_distribution::ParallelReduction& distribution,
      const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles);
  // A one-dimensional buffer of `elements` elements on `tile`, row-major on one tile.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError>
  push_packed_buffer(std::uint16_t tile, std::uint32_t elements, mid::Precision precision,
                     ShardDefinition definition);

  // --- Structured per-tile repeats (lowering_state_repeat.cpp) ---

  // A `Repeat` operation as one counted run per tile, its body lowered once and its carried
  // values updated in place.
  [[nodiscard]] std::expected<void, LowLoweringError>
  lower_repeat(const mid::MidOperation& operation, const mid::MidRepeat& repeat,
               std::span<TileWorkList> tiles);
  // The shard takes the storage of `target`; it must exist.
  void alias_shard(LowShardId shard, LowShardId target);
  // The value's first canonical shard on `tile`; none when no canonical shard lies there.
  [[nodiscard]] std::expected<std::optional<LowShardId>, LowLoweringError>
  find_local_shard(mid::MidValueId value, std::uint16_t tile) const;
  // The value's canonical shard with exactly the extents of `target`: the first on the
  // target's tile, else the first on any tile; `UnknownValue` when none has them.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError>
  corresponding_shard(mid::MidValueId value, LowShardId target) const;
  // The shard's storage (padding included) plus `access_tail`, rounded up to `alignment`: the
  // distance between consecutive blocks of an iterated input. `IdOverflow` beyond u32.
  [[nodiscard]] std::expected<std::uint32_t, LowLoweringError>
  shard_stride(LowShardId shard, std::uint32_t alignment, std::uint32_t access_tail) const;

  // --- Work assembly (lowering_state_work.cpp) ---
  // The work lists hold one list per tile; a tile number at or past their length, or a shard
  // id that does not exist, is a broken invariant.

  // The transfers, each that the exchange stage cannot send as it lies (spans of part words)
  // sent instead from a compact row-major buffer of its payload, filled by `copies_before`,
  // where the source's own spans do not serve, and into compact buffers wherever a
  // destination's do not, emptied by `copies_after`. A payload that ends inside a word is
  // padded to the word in every buffer.
  [[nodiscard]] std::expected<TransferMap, LowLoweringError>
  stage_uncarried_transfers(TransferMap transfers, TileLocalCopies& copies_before,
                            TileLocalCopies& copies_after);
  // A `Semantic` phase, merged into the previous phase where no tile could tell, with the
  // local copies around it that `stage_uncarried_transfers` asks for.
  [[nodiscard]] std::expected<void, LowLoweringError>
  append_phase(TransferMap transfers, WorkProvenance provenance, std::span<TileWorkList> tiles);
  // A `Physical` phase: the source bytes move as they lie.
  [[nodiscard]] std::expected<void, LowLoweringError>
  append_physical_phase(TransferMap transfers, WorkProvenance provenance,
                        std::span<TileWorkList> tiles);
  // Nothing for an empty map. The batch joins the last phase when that phase serves the same
  // operation, shares no storage root with the batch, and every tile has done nothing since it
  // but local copies that touch none of the batch's roots; otherwise it becomes a new phase,
  // which every tile's list receives.
  [[nodiscard]] std::expected<void, LowLoweringError>
  append_ordered_phase(TransferMap transfers, WorkProvenance provenance, ExchangeOrder order,
                       std::span<TileWorkList> tiles);
  // Interns the run's metadata: an equal record appended earlier is shared.
  [[nodiscard]] std::expected<void, LowLoweringError>
  append_kernel(std::span<TileWorkList> tiles, std::uint16_t tile, KernelRun run);
  [[nodiscard]] std::expected<void, LowLoweringError>
  append_local_copy(std::span<TileWorkList> tiles, std::uint16_t tile, LocalCopy copy);
  [[nodiscard]] std::expected<void, LowLoweringError>
  append_repeat(std::span<TileWorkList> tiles, std::uint16_t tile, RepeatRun repeat);

  // The whole shard, its extents as stored.
  [[nodiscard]] ShardView full_view(LowShardId shard) const;
  // The full view narrowed range by range; `InvalidOperatorPlan` for a position past the rank,
  // an empty range or one outside the extent's start and physical end. Padding stays padding.
  [[nodiscard]] std::expected<ShardView, LowLoweringError>
  narrow_view(LowShardId shard, std::span<const ViewRange> ranges) const;

  // --- Shard queries of the operator lowerings (lowering_state_queries.cpp) ---

  // The first of `shards` on `tile`, else the first; none for an empty list.
  [[nodiscard]] std::optional<LowShardId> prefer_local_shard(std::span<const LowShardId> shards,
                                                             std::uint16_t tile) const;
  // Every distinct overlap of the value's shards with `target`, ascending, each read from a
  // holder on `local_tile` where there is one, else from its first holder.
  [[nodiscard]] std::expected<std::vector<ShardIntersection>, LowLoweringError>
  intersecting_shards(mid::MidValueId source, std::span<const ShardExtent> target,
                      std::uint16_t local_tile);

  // The shards, in the given order, whose last extent (columns) and second-to-last extent
  // (inner) cover the block up to their physical ends.
  [[nodiscard]] auto right_shards_for_block(std::span<const LowShardId> right_shards,
                                            std::uint32_t column_start, std::uint32_t column_end,
                                            std::uint32_t inner_start,
                                            std::uint32_t inner_end) const {
    const MatrixBlock block{column_start, column_end, inner_start, inner_end};
    return std::views::filter(right_shards, [this, block](LowShardId shard) {
      return right_block_covered(shard, block);
    });
  }
  // The first of them on `tile`, else the first.
  [[nodiscard]] std::optional<LowShardId>
  right_shard_for_block(std::span<const LowShardId> right_shards, std::uint16_t tile,
                        std::uint32_t column_start, std::uint32_t column_end,
                        std::uint32_t inner_start, std::uint32_t inner_end) const;
  // As `right_shards_for_block`, with the column and inner extents at the given positions.
  [[nodiscard]] auto matrix_shards_for_block(std::span<const LowShardId> candidates,
                                             std::size_t column_axis, std::size_t inner_axis,
                                             std::uint32_t column_start, std::uint32_t column_end,
                                             std::uint32_t inner_start,
                                             std::uint32_t inner_end) const {
    const MatrixBlock block{column_start, column_end, inner_start, inner_end};
    return std::views::filter(candidates, [this, block, column_axis, inner_axis](LowShardId shard) {
      return block_covered(shard, column_axis, inner_axis, block);
    });
  }
  // Whether the tile's interleaved memory takes one more block of `bytes`: every counted shard
  // and the new block each reserve `access_tail` behind them, within 13 banks.
  [[nodiscard]] std::expected<bool, LowLoweringError>
  interleaved_capacity_available(std::uint16_t tile, std::uint32_t bytes,
                                 std::uint32_t access_tail) const;
  // Whether every output tile can stage its weight block (inner x columns of a local F16 right
  // shard, not already one contiguous span) in its interleaved memory; all or nothing.
  [[nodiscard]] std::expected<bool, LowLoweringError> use_uniform_interleaved_gemm_staging(
      std::span<const LowShardId> output_shards, std::span<const LowShardId> right_shards,
      mid::ElementRange columns, mid::ElementRange inner, std::uint32_t access_tail) const;

  // The block tests behind the lazy sequences.
  [[nodiscard]] bool right_block_covered(LowShardId shard, const MatrixBlock& block) const;
  [[nodiscard]] bool block_covered(LowShardId shard, std::size_t column_axis,
                                   std::size_t inner_axis, const MatrixBlock& block) const;

  // --- Conversions and mapped views (lowering_state_conversion.cpp) ---

  // A `CastPrecision` or `Rearrange` operation by its plan's strategy.
  [[nodiscard]] std::expected<void, LowLoweringError>
  lower_conversion(const mid::MidOperation& operation, const mid::MidOperationKind& kind,
                   std::span<TileWorkList> tiles);
  // One conversion kernel per result shard, reading the input's piece with the same extents on
  // the same tile.
  [[nodiscard]] std::expected<void, LowLoweringError>
  lower_local_conversion(const mid::MidOperation& operation, const mid::MidOperationKind& kind,
                         const mid::ConversionPlan& plan, std::span<TileWorkList> tiles);
  // Every result shard assembled from the overlapping pieces of the input's shards.
  [[nodiscard]] std::expected<void, LowLoweringError>
  lower_intersection_conversion(const mid::MidOperation& operation,
                                const mid::MidOperationKind& kind, const mid::ConversionPlan& plan,
                                std::span<TileWorkList> tiles);
  // Same-tile pieces as local copies, remote pieces through one exchange phase and, with
  // `logical_order`, a row-major staging shard for destinations that need one.
  [[nodiscard]] std::expected<void, LowLoweringError>
  lower_mapped_views(std::vector<ViewMapping> mappings, bool logical_order,
                     const WorkProvenance& provenance, std::span<TileWorkList> tiles);
  // A padding-free row-major staging shard on the destination's tile with its extents.
  [[nodiscard]] std::expected<LowShardId, LowLoweringError>
  push_conversion_staging(LowShardId destination);
  // The full view without padding.
  [[nodiscard]] ShardView logical_view(LowShardId shard) const;

  // --- Deferred materialization (lowering_state_deferral.cpp) ---

  // Leaves a claimed head-split output unmaterialized, its source staged row-major.
  [[nodiscard]] std::expected<bool, LowLoweringError> defer_fused_output(
      const mid::MidOperation& operation, std::span<const mid::MidOperation> operations,
      std::span<const mid::MidValueId> retained_values, std::span<TileWorkList> tiles);
  // Leaves a rearrangement to the next operation, which reads its input as dispatched slices.
  [[nodiscard]] std::expected<bool, LowLoweringError>
  defer_conversion(const mid::MidOperation& operation, const mid::MidOperation* next,
                   std::span<const mid::MidOperation> operations,
                   std::span<const mid::MidValueId> retained_values);
};

// What a body demands of an argument's storage, in bytes.
struct BodyStorageRequirement {
  std::uint32_t alignment = 8;
  std::uint32_t access_tail = 0;

  bool operator==(const BodyStorageRequirement&) const = default;
};
TAVIX_DESCRIBE(BodyStorageRequirement, alignment, access_tail)

// Whether `value` is `target` or may share its storage through the output aliasing of the
// operator plans that produce it.
[[nodiscard]] bool value_can_alias(mid::MidValueId value, mid::MidValueId target,
                                   std::span<const mid::MidOperation> operations);
// Whether a repeat's yield may overwrite its carried argument: it aliases the argument, or
// the argument is last read strictly before the yield's producer.
[[nodiscard]] bool repeat_yield_can_alias(mid::MidValueId value, mid::MidValueId carried,
                                          std::span<const mid::MidOperation> operations);
// The largest alignment (at least 8) and access tail that the operations' own plans ask of
// `value`; uses inside nested repeat bodies do not count.
[[nodiscard]] BodyStorageRequirement
body_storage_requirement(mid::MidValueId value, std::span<const mid::MidOperation> operations);

// Widens the stride of every iterated binding with an input whose storage group needs more
// bytes than the stride, as placement sizes the group from all of the program's work: a value
// also read outside the loop may be asked for a longer access tail or for memory elements of
// its own. A binding whose inputs fit keeps its stride, and so does one whose sizes cannot be
// computed (placement reports those).
void widen_iterated_strides(LowProgram& program);

// The check every matrix-product and attention lowering opens with: `inputs` inputs (else
// `InvalidOperatorPlan`) and one result (else `ResultArity`).
[[nodiscard]] std::expected<void, LowLoweringError>
check_operand_counts(const mid::MidOperation& operation, std::size_t inputs);

// The provenance of a conversion's work: its source operation, its first result, and the
// reason of its kind.
[[nodiscard]] WorkProvenance operation_provenance(const mid::MidOperation& operation,
                                                  const mid::MidOperationKind& kind);

} // namespace tavix_codegen::low
