// Blocked attention: every output shard is a task on its own tile; the key sequence is taken in
// blocks of 64 rows, each brought to every task in one exchange phase and consumed by four
// kernels (scores, softmax, probability-value product, merge into the output). Deferred head-split
// operands are gathered from their sources first.
#include <algorithm>

#include "low/lowering/errors.hpp"
#include "low/lowering/lowering_state.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::low {

namespace {

using tavix_platform::div_ceil;
using tavix_platform::saturating_add;
using tavix_platform::saturating_mul;
using tavix_platform::saturating_sub;

// The layout of every task's key staging shard and of the packed key panels a deferred key is
// prepared into, so a broadcast panel lands in a buffer with the same element order.
const mid::ElementOrder KEY_ORDER = mid::element_order::Panel{mid::PanelOrder::TransposedRight};
// The value staging layout, blocked by whole key blocks of rows and by panel-wide columns;
// `blocked_attention_shape` insists on this same key block size, so a staging shard of one key
// block holds exactly one row block.
const mid::ElementOrder VALUE_ORDER = mid::element_order::BlockMajor{mid::block_major_order::Matrix{
    .row_block = mid::ATTENTION_KEY_BLOCK_ROWS, .column_block = mid::ATTENTION_PANEL_COLUMNS}};

// The operands one task reads in one key block.
struct BlockOperands {
  // The shard the score kernel reads as its right operand: the key source in place when it already
  // lies on the task's tile, else the task's key staging shard.
  LowShardId key;
  LowShardId value;
  // How many rows of the block hold keys; it is below the block size only for a last, partial
  // block, and it is passed to the softmax as its column count.
  std::uint32_t valid_rows = 0;
};

// The prepared panels of one key block of a deferred key and value.
struct DeferredBlock {
  // The key panels are prepared with the round-robin offset of the block, the value panels with
  // that offset plus the key panel count, so the two lists never start on the same owner.
  std::vector<PreparedDistributedPanel> key_panels;
  std::vector<PreparedDistributedPanel> value_panels;
  // Shared by every task of the block, since deferred panels are cut from the whole key sequence
  // and not from per-task sources.
  std::uint32_t valid_rows = 0;
};

// The first shard of `candidates` that starts at `head` on axis 0 and `block_start` on axis 1.
std::optional<LowShardId> block_source(const LoweringState& state,
                                       std::span<const LowShardId> candidates, std::uint32_t head,
                                       std::uint32_t block_start) {
  // Only the starts are compared; whether the candidate reaches the block's last valid row is left
  // to the caller. Shards of rank below 2 never match.
  for (const LowShardId candidate : candidates) {
    const std::vector<ShardExtent>& extents = state.shard(candidate).extents;
    if (extents.size() >= 2 && extents[0].start == head && extents[1].start == block_start)
      return candidate;
  }
  // Callers treat no match as an invalid plan, since then no key or value shard begins at the
  // block.
  return std::nullopt;
}

// Per head, the given staging shard of each of its tasks, in task order.
std::map<std::uint32_t, std::vector<LowShardId>>
staging_by_head(std::span<const AttentionTask> tasks, LowShardId AttentionTask::*staging) {
  // A std::map, so heads come out in ascending order; within a head the shards keep the order of
  // `tasks`, which is the output shard order. The member pointer picks key or value staging.
  std::map<std::uint32_t, std::vector<LowShardId>> heads;
  for (const AttentionTask& task : tasks)
    heads[task.head].push_back(task.*staging);
  return heads;
}

// What the lowering validates and reads before it makes any buffer.
struct BlockedAttentionShape {
  // The query, key and value are inputs 0, 1 and 2 of the operation; `result` is its first result.
  mid::MidValueId query;
  mid::MidValueId key;
  mid::MidValueId value;
  mid::MidValueId result;
  // The canonical shard lists of the result, key and value; `create` fixes these lists, so the
  // spans are not disturbed when the lowering pushes new shards.
  std::span<const LowShardId> outputs;
  std::span<const LowShardId> key_shards;
  std::span<const LowShardId> value_shards;
  bool deferred_query = false;
  // Also stands for the value: `make_task` rejects a plan whose key and value differ in being
  // deferred.
  bool deferred_key = false;
};

// Validation from the operand counts on: the block sizes, then the operands' shards. The
// operand counts have been checked by the caller.
[[nodiscard]] std::expected<BlockedAttentionShape, LowLoweringError>
blocked_attention_shape(const LoweringState& state, const mid::MidOperation& operation,
                        const mid::operator_dispatch::BlockedAttention& dispatch) {
  // The key block size must match the one `VALUE_ORDER` blocks by; a zero query block size would
  // reject every output shard in `make_task` anyway.
  if (dispatch.key_block_rows != mid::ATTENTION_KEY_BLOCK_ROWS || dispatch.query_block_rows == 0)
    return invalid_plan();
  BlockedAttentionShape shape{.query = operation.inputs[0],
                              .key = operation.inputs[1],
                              .value = operation.inputs[2],
                              .result = operation.results.front()};
  shape.outputs = TAVIX_TRY(state.value_shards(shape.result));
  shape.key_shards = TAVIX_TRY(state.value_shards(shape.key));
  shape.value_shards = TAVIX_TRY(state.value_shards(shape.value));
  // Blocks are later found by head and block start in both lists independently; equal counts are
  // the only pairing checked here.
  if (shape.key_shards.size() != shape.value_shards.size())
    return invalid_plan();
  // Whether an operand is deferred is read once, here, and the same answer steers both the buffers
  // made per task and the gathers.
  shape.deferred_query = state.has_deferred_value(shape.query);
  shape.deferred_key = state.has_deferred_value(shape.key);
  return shape;
}

// One lowering call: the plan, its shape, the tasks and the key blocks.
class BlockedAttentionLowering {
public:
  // Exchange phases are attributed to the key value and kernels to the result, both under the
  // operation's source.
  BlockedAttentionLowering(LoweringState& state, const mid::MidOperation& operation,
                           const mid::operator_dispatch::BlockedAttention& dispatch,
                           const mid::OperatorRequirements& requirements,
                           BlockedAttentionShape shape)
      : state_(state), dispatch_(dispatch), requirements_(requirements),
        shape_(shape), exchange_provenance_{.operation = operation.source,
                                            .value = shape.key,
                                            .reason = work_reason::OperatorInputs{}},
        kernel_provenance_{.operation = operation.source,
                           .value = shape.result,
                           .reason = work_reason::OperatorKernel{}} {}

  // The steps run in a fixed order: tasks and their buffers first, since every later step reads
  // `tasks_`; then the query pieces and the deferred operands that every block needs; then the
  // blocks in ascending order, which the merge kernel's first- and last-block flags depend on.
  [[nodiscard]] std::expected<void, LowLoweringError> run(std::span<TileWorkList> tiles) {
    tasks_.reserve(shape_.outputs.size());
    for (const LowShardId output : shape_.outputs)
      TAVIX_TRY(make_task(output));
    // All rotated query pieces return in one phase, appended only when rotation moved at least one
    // away.
    if (!rotated_queries_.empty())
      TAVIX_TRY(state_.append_phase(std::move(rotated_queries_), exchange_provenance_, tiles));
    TAVIX_TRY(count_key_blocks());
    if (shape_.deferred_query)
      TAVIX_TRY(gather_deferred_query(tiles));
    // Must precede the block loop: `bring_key_block` indexes `deferred_blocks_` by block number.
    if (shape_.deferred_key)
      TAVIX_TRY(prepare_deferred_key_blocks(tiles));
    for (std::uint32_t block = 0; block < blocks_; ++block) {
      const std::vector<BlockOperands> operands = TAVIX_TRY(bring_key_block(block, tiles));
      TAVIX_TRY(consume_key_block(block, operands, tiles));
    }
    return {};
  }

private:
  // The task of one output shard with the buffers its tile works in.
  [[nodiscard]] std::expected<void, LowLoweringError> make_task(LowShardId output) {
    const std::uint32_t key_block_rows = dispatch_.key_block_rows;
    // Copied: the buffers pushed below may move the shard list.
    const std::uint16_t tile = state_.shard(output).tile;
    const std::vector<ShardExtent> extents = state_.shard(output).extents;
    if (extents.size() != 3)
      return invalid_plan();
    // Padding rows count: an extent starting at 32 with physical end 64 gives a 32-row task.
    const std::uint32_t rows = extents[1].physical_end - extents[1].start;
    // Held as a reference only until `value_dimension` is copied out, before any shard is pushed.
    const std::vector<std::uint32_t>& output_shape =
        state_.shard(output).tensor_type.shape.dimensions;
    if (output_shape.empty())
      return invalid_plan();
    const std::uint32_t value_dimension = output_shape.back();
    // E.g. with 64-row query blocks an output shard of 80 rows is refused, and so is an empty one.
    if (rows == 0 || rows > dispatch_.query_block_rows)
      return invalid_plan();
    // The query piece this tile owns, which after a parameter rotation may lie on another tile.
    const LowShardId canonical_query = TAVIX_TRY(state_.owned_shard(shape_.query, tile));
    // Like `output_shape`, read before any shard is pushed on this path.
    const std::vector<std::uint32_t>& query_shape =
        state_.shard(canonical_query).tensor_type.shape.dimensions;
    if (query_shape.empty())
      return invalid_plan();
    const std::uint32_t query_dimension = query_shape.back();

    LowShardId task_query = canonical_query;
    std::optional<LowShardId> query_receive;
    // A deferred query gets two buffers: an unpadded row-major one that the gather fills, and a
    // Left-panel one padded to the plan's query width that a rearrange kernel fills from it before
    // the blocks.
    if (shape_.deferred_query) {
      task_query = TAVIX_TRY(state_.push_attention_buffer(
          tile, rows, rows, query_dimension, dispatch_.padded_query_dimension,
          mid::element_order::Panel{mid::PanelOrder::Left}));
      query_receive = TAVIX_TRY(state_.push_attention_buffer(
          tile, rows, rows, query_dimension, query_dimension, mid::element_order::RowMajor{}));
    } else if (state_.shard(canonical_query).tile != tile) {
      // Rotation moved the tile's piece of a parameter away: it comes back before the blocks.
      task_query = TAVIX_TRY(
          state_.push_shard(LowShard{.id = {},
                                     .tile = tile,
                                     .tensor_type = state_.shard(canonical_query).tensor_type,
                                     .extents = state_.shard(canonical_query).extents,
                                     .definition = shard_definition::ExchangeStaging{}}));
      // Keyed by the canonical piece's full view, so a piece that several tasks need is sent once
      // to every destination in the same batch.
      rotated_queries_[state_.full_view(canonical_query)].push_back(state_.full_view(task_query));
    }
    // One scratch holds the scores of a block and later the probability-value product, so it is as
    // wide as the wider of the two: with 64-row key blocks and a padded value width of 128 it has
    // 128 columns.
    const LowShardId scratch = TAVIX_TRY(state_.push_attention_scratch(
        tile, rows, std::max(key_block_rows, dispatch_.padded_value_dimension),
        mid::precision::F16{}, mid::element_order::Panel{mid::PanelOrder::Output},
        mid::MemoryClass::Tavix21Interleaved));
    // Written whole by the softmax and read whole by the merge; the probability-value kernel reads
    // only its first key-block columns.
    const LowShardId weights = TAVIX_TRY(state_.push_attention_scratch(
        tile, rows, saturating_add(key_block_rows, mid::ATTENTION_WEIGHTS_EXTRA_COLUMNS),
        mid::precision::F16{}, mid::element_order::Panel{mid::PanelOrder::Left},
        mid::MemoryClass::Tavix21Standard));
    // One key block of rows, the query width logically and the padded query width physically, in
    // the score kernel's right-operand layout.
    const LowShardId key_staging = TAVIX_TRY(
        state_.push_attention_buffer(tile, key_block_rows, key_block_rows, query_dimension,
                                     dispatch_.padded_query_dimension, KEY_ORDER));
    const LowShardId value_staging = TAVIX_TRY(
        state_.push_attention_buffer(tile, key_block_rows, key_block_rows, value_dimension,
                                     dispatch_.padded_value_dimension, VALUE_ORDER));
    // Filled by exchange phases (or by copies on the panel owner), never by a kernel.
    state_.shards[key_staging.index()].definition = shard_definition::ExchangeStaging{};
    state_.shards[value_staging.index()].definition = shard_definition::ExchangeStaging{};

    // A single deferred path prepares panels of both key and value, so either both are deferred or
    // neither is.
    if (shape_.deferred_key != state_.has_deferred_value(shape_.value))
      return invalid_plan();
    // The head and first query row come from the starts of axes 0 and 1 of the output shard, which
    // the per-block source search and the deferred gathers look up by.
    tasks_.push_back(AttentionTask{.tile = tile,
                                   .head = extents[0].start,
                                   .query_row_start = extents[1].start,
                                   .query_rows = rows,
                                   .query_dimension = query_dimension,
                                   .value_dimension = value_dimension,
                                   .query = task_query,
                                   .query_receive = query_receive,
                                   .output = output,
                                   .scratch = scratch,
                                   .weights = weights,
                                   .key_staging = key_staging,
                                   .value_staging = value_staging});
    return {};
  }

  // The key sequence's rows and the number of key blocks over them.
  [[nodiscard]] std::expected<void, LowLoweringError> count_key_blocks() {
    // The key sequence length is dimension 1 of the first key shard's tensor type.
    const std::vector<std::uint32_t>& key_shape =
        state_.shard(shape_.key_shards.front()).tensor_type.shape.dimensions;
    if (key_shape.size() < 2)
      return invalid_plan();
    key_rows_ = key_shape[1];
    // E.g. 200 key rows in 64-row blocks give 4 blocks, the last holding 8 valid rows.
    blocks_ = div_ceil(key_rows_, dispatch_.key_block_rows);
    // Zero only when there are no key rows.
    if (blocks_ == 0)
      return invalid_plan();
    return {};
  }

  // Every task's query rows, gathered from the deferred query's source in one exchange phase
  // and rearranged into the score kernel's layout.
  [[nodiscard]] std::expected<void, LowLoweringError>
  gather_deferred_query(std::span<TileWorkList> tiles) {
    TransferMap transfers;
    TileLocalCopies copies;
    // `query_receive` is set for every task on this path, as `make_task` pushes it whenever the
    // query is deferred. Each task takes rows [query_row_start, query_row_start + query_rows) of
    // stream `head`, all logical columns.
    for (const AttentionTask& task : tasks_)
      TAVIX_TRY(state_.gather_deferred_panel(shape_.query, task.head, task.query_row_start,
                                             task.query_rows, 0, task.query_dimension,
                                             *task.query_receive, transfers, copies));
    // Same-tile pieces are copied and remote ones arrive through the single phase below; both are
    // appended before the rearrange kernels, which read the whole receive buffer.
    for (auto& [tile, copy] : copies)
      TAVIX_TRY(state_.append_local_copy(tiles, tile, std::move(copy)));
    TAVIX_TRY(state_.append_phase(std::move(transfers), exchange_provenance_, tiles));
    // Converts each gathered row-major query into the Left-panel layout the score kernel reads.
    for (const AttentionTask& task : tasks_)
      TAVIX_TRY(state_.append_attention_rearrange(tiles, task.tile, *task.query_receive, task.query,
                                                  kernel_provenance_));
    return {};
  }

  // The panels of every key block of a deferred key and value, gathered in one exchange phase
  // and packed on their owners before the first block.
  [[nodiscard]] std::expected<void, LowLoweringError>
  prepare_deferred_key_blocks(std::span<TileWorkList> tiles) {
    const std::uint32_t key_block_rows = dispatch_.key_block_rows;
    const auto key_destinations = staging_by_head(tasks_, &AttentionTask::key_staging);
    const auto value_destinations = staging_by_head(tasks_, &AttentionTask::value_staging);
    // E.g. a padded query width of 64 gives 4 panels of 16 columns.
    const std::uint32_t key_panels =
        div_ceil(dispatch_.padded_query_dimension, mid::ATTENTION_PANEL_COLUMNS);
    const std::uint32_t value_panels =
        div_ceil(dispatch_.padded_value_dimension, mid::ATTENTION_PANEL_COLUMNS);
    // Gathers of every block and both operands share one map, so they cost one exchange phase in
    // all.
    TransferMap gathers;
    for (std::uint32_t block = 0; block < blocks_; ++block) {
      const std::uint32_t block_start = block * key_block_rows;
      // E.g. 200 key rows, block 3: start 192, and min(200 - 192, 64) = 8 valid rows.
      const std::uint32_t valid = std::min(saturating_sub(key_rows_, block_start), key_block_rows);
      // Panel owners rotate across blocks too, so no one task packs every block.
      const std::uint32_t owner_offset =
          saturating_mul(block, saturating_add(key_panels, value_panels));
      DeferredBlock prepared{.key_panels = {}, .value_panels = {}, .valid_rows = valid};
      // The logical width is taken from the first task; the panels reach every task of each head
      // through `key_destinations`.
      prepared.key_panels = TAVIX_TRY(state_.prepare_distributed_attention_panels(
          shape_.key, key_destinations, block_start, valid, tasks_.front().query_dimension,
          dispatch_.padded_query_dimension, KEY_ORDER, owner_offset, gathers, tiles));
      prepared.value_panels = TAVIX_TRY(state_.prepare_distributed_attention_panels(
          shape_.value, value_destinations, block_start, valid, tasks_.front().value_dimension,
          dispatch_.padded_value_dimension, VALUE_ORDER, saturating_add(owner_offset, key_panels),
          gathers, tiles));
      // Stored in block order, the index `bring_key_block` reads them back by.
      deferred_blocks_.push_back(std::move(prepared));
    }
    // The row-major panel buffers are filled before any packing kernel is appended below.
    TAVIX_TRY(state_.append_phase(std::move(gathers), exchange_provenance_, tiles));
    // Each panel is packed on its owner tile, from its row-major buffer into the layout of the
    // staging shards it is later broadcast to.
    for (const DeferredBlock& prepared : deferred_blocks_) {
      for (const auto* panels : {&prepared.key_panels, &prepared.value_panels}) {
        for (const PreparedDistributedPanel& panel : *panels)
          TAVIX_TRY(state_.append_attention_rearrange(tiles, panel.tile, panel.row_major,
                                                      panel.packed, kernel_provenance_));
      }
    }
    return {};
  }

  // The key block brought to every task in one exchange phase: what each task reads.
  [[nodiscard]] std::expected<std::vector<BlockOperands>, LowLoweringError>
  bring_key_block(std::uint32_t block, std::span<TileWorkList> tiles) {
    const std::uint32_t key_block_rows = dispatch_.key_block_rows;
    const std::uint32_t block_start = block * key_block_rows;
    TransferMap transfers;
    std::vector<BlockOperands> operands;
    operands.reserve(tasks_.size());
    // Deferred operands need no per-task source search: the packed panels of this block are
    // broadcast into every task's staging shards, with copies for the owner's own tasks, in one
    // phase.
    if (shape_.deferred_key) {
      if (block >= deferred_blocks_.size())
        return invalid_plan();
      const DeferredBlock& prepared = deferred_blocks_[block];
      TAVIX_TRY(state_.append_prepared_panel_broadcasts(prepared.key_panels, transfers, tiles));
      TAVIX_TRY(state_.append_prepared_panel_broadcasts(prepared.value_panels, transfers, tiles));
      TAVIX_TRY(state_.append_phase(std::move(transfers), exchange_provenance_, tiles));
      for (const AttentionTask& task : tasks_)
        operands.push_back(BlockOperands{.key = task.key_staging,
                                         .value = task.value_staging,
                                         .valid_rows = prepared.valid_rows});
      return operands;
    }

    // A source must hold every valid row of the block: a shorter one, as under a finer key
    // tiling, would leave the rows it lacks out of the attention without a word.
    const std::uint32_t required_end =
        block_start + std::min(key_block_rows, key_rows_ - block_start);
    // Indexing axis 1 is sound because `block_source` only returns shards of rank 2 or more. E.g.
    // 200 key rows, block 3: the source must reach 192 + min(64, 8) = 200.
    const auto reaches_block_end = [&](LowShardId source) {
      return state_.shard(source).extents[1].logical_end >= required_end;
    };
    // Key and value sources are looked up separately, each by the task's head and the block start.
    for (const AttentionTask& task : tasks_) {
      const std::optional<LowShardId> key_source =
          block_source(state_, shape_.key_shards, task.head, block_start);
      if (!key_source || !reaches_block_end(*key_source))
        return invalid_plan();
      const std::optional<LowShardId> value_source =
          block_source(state_, shape_.value_shards, task.head, block_start);
      if (!value_source || !reaches_block_end(*value_source))
        return invalid_plan();
      // Counted from the key source alone, so with the check above it is at least the block's
      // valid rows: 200 - 192 = 8 for the last block of 200 keys.
      const std::uint32_t valid =
          saturating_sub(state_.shard(*key_source).extents[1].logical_end, block_start);

      // A source on the task's tile is read in place with no transfer; otherwise its whole view is
      // sent into the staging shard, and tasks sharing a source add destinations under one map
      // key.
      const auto operand = [&](LowShardId source, LowShardId staging) {
        if (state_.shard(source).tile == task.tile)
          return source;
        transfers[state_.full_view(source)].push_back(state_.full_view(staging));
        return staging;
      };
      const LowShardId key_operand = operand(*key_source, task.key_staging);
      const LowShardId value_operand = operand(*value_source, task.value_staging);
      operands.push_back(
          BlockOperands{.key = key_operand, .value = value_operand, .valid_rows = valid});
    }
    // All tasks' transfers of this block go into one phase, appended before this block's kernels.
    TAVIX_TRY(state_.append_phase(std::move(transfers), exchange_provenance_, tiles));
    return operands;
  }

  // The key block consumed by four kernels per task: scores, softmax, probability-value
  // product, merge into the output.
  [[nodiscard]] std::expected<void, LowLoweringError>
  consume_key_block(std::uint32_t block, std::span<const BlockOperands> operands,
                    std::span<TileWorkList> tiles) {
    // Scores fill the first key-block columns of axis 1 of the scratch; the product fills the
    // first padded-value-width columns of the same scratch.
    const ViewRange score_columns[] = {
        ViewRange{.position = 1, .start = 0, .end = dispatch_.key_block_rows}};
    const ViewRange product_columns[] = {
        ViewRange{.position = 1, .start = 0, .end = dispatch_.padded_value_dimension}};
    // `operands` was built in task order, so its entries line up with `tasks_` by index.
    for (std::size_t index = 0; index < tasks_.size(); ++index) {
      const AttentionTask& task = tasks_[index];
      const BlockOperands& reads = operands[index];
      // Every input becomes its own single-view operand; the kernel runs on the task's tile under
      // the operator's requirements.
      const auto run = [&](mid::TileKernelSpec kernel, std::vector<ShardView> inputs,
                           ShardView output) {
        std::vector<KernelOperand> operand_list;
        operand_list.reserve(inputs.size());
        for (ShardView& input : inputs)
          operand_list.push_back(KernelOperand{.views = {std::move(input)}});
        return state_.append_kernel(
            tiles, task.tile,
            KernelRun::create(kernel_provenance_, tile_kernel::Planned{std::move(kernel)},
                              std::move(operand_list), std::move(output),
                              kernel_requirements::Operator{requirements_}));
      };
      const ShardView scores = TAVIX_TRY(state_.narrow_view(task.scratch, score_columns));
      TAVIX_TRY(run(dispatch_.query_key,
                    {state_.full_view(task.query), state_.full_view(reads.key)}, scores));
      // Gets the block's valid rows as its column count: 8 for the last block of 200 keys, 64 for
      // the others.
      TAVIX_TRY(run(mid::tile_kernel_spec::AttentionSoftmax{.head_dimension = task.query_dimension,
                                                            .key_block_columns = reads.valid_rows},
                    {scores}, state_.full_view(task.weights)));
      const ShardView probabilities = TAVIX_TRY(state_.narrow_view(task.weights, score_columns));
      // Reuses the scratch columns that held the scores, which the softmax appended just before
      // has already read.
      const ShardView product = TAVIX_TRY(state_.narrow_view(task.scratch, product_columns));
      TAVIX_TRY(run(dispatch_.probability_value, {probabilities, state_.full_view(reads.value)},
                    product));
      // The first block starts the output and the last finishes it; these flags depend on
      // `blocks_` and on blocks being consumed in ascending order. The column count is always the
      // full block size.
      TAVIX_TRY(
          run(mid::tile_kernel_spec::AttentionMerge{.value_dimension = task.value_dimension,
                                                    .padded_value_dimension =
                                                        dispatch_.padded_value_dimension,
                                                    .key_block_columns = dispatch_.key_block_rows,
                                                    .initial = block == 0,
                                                    .final_block = block + 1 == blocks_},
              {product, state_.full_view(task.weights)}, state_.full_view(task.output)));
    }
    return {};
  }

  // The dispatch and requirements are referenced, not copied, so the object must not outlive the
  // `lower_blocked_attention` call that builds it.
  LoweringState& state_;
  const mid::operator_dispatch::BlockedAttention& dispatch_;
  const mid::OperatorRequirements& requirements_;
  BlockedAttentionShape shape_;
  WorkProvenance exchange_provenance_;
  WorkProvenance kernel_provenance_;
  // In output shard order; filled only by `make_task`.
  std::vector<AttentionTask> tasks_;
  // The query pieces that rotation moved off their tasks' tiles.
  TransferMap rotated_queries_;
  // Both set by `count_key_blocks`, before any gather or block reads them.
  std::uint32_t key_rows_ = 0;
  std::uint32_t blocks_ = 0;
  // Deferred key and value: the prepared panels of every key block.
  std::vector<DeferredBlock> deferred_blocks_;
};

} // namespace

// The scratch is unpadded, its logical and physical ends both equal to rows and columns, and it
// lies on one tile through a tiling replicated once.
[[nodiscard]] std::expected<LowShardId, LowLoweringError>
LoweringState::push_attention_scratch(std::uint16_t tile, std::uint32_t rows, std::uint32_t columns,
                                      mid::Precision precision, mid::ElementOrder order,
                                      mid::MemoryClass memory_class) {
  const mid::Layout layout{.order = std::move(order),
                           .tiling = mid::TensorTiling::replicated(1),
                           .memory_class = memory_class};
  // Marked `Staging`; only the shard id, set by `push_shard`, fails with `IdOverflow` when it does
  // not fit.
  return push_shard(LowShard{
      .id = {},
      .tile = tile,
      .tensor_type = mid::TensorType::create({rows, columns}, precision, layout),
      .extents = {ShardExtent{.axis = 0, .start = 0, .logical_end = rows, .physical_end = rows},
                  ShardExtent{
                      .axis = 1, .start = 0, .logical_end = columns, .physical_end = columns}},
      .definition = shard_definition::Staging{}});
}

[[nodiscard]] std::expected<void, LowLoweringError> LoweringState::lower_blocked_attention(
    const mid::MidOperation& operation, const mid::operator_dispatch::BlockedAttention& dispatch,
    const mid::OperatorRequirements& requirements, std::span<TileWorkList> tiles) {
  // Three inputs (query, key, value) and one result, or the matching error before anything is
  // read.
  TAVIX_TRY(check_operand_counts(operation, 3));
  // Validation that needs no buffers runs first, so these failures push no shards.
  const BlockedAttentionShape shape =
      TAVIX_TRY(blocked_attention_shape(*this, operation, dispatch));
  // Built and run within this call; the object holds this state, the dispatch and the requirements
  // by reference throughout.
  BlockedAttentionLowering lowering(*this, operation, dispatch, requirements, shape);
  return lowering.run(tiles);
}

} // namespace tavix_codegen::low
