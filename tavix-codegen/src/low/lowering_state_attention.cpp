// Blocked attention: every output shard is a task on its own tile; the key sequence is taken in
// blocks of 64 rows, each brought to every task in one exchange phase and consumed by four
// kernels (scores, softmax, probability-value product, merge into the output). Deferred head-split
// operands are gathered from their sources first.
#include <algorithm>

#include "low/lowering_state.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::low {

namespace {

using tavix_platform::div_ceil;
using tavix_platform::saturating_add;
using tavix_platform::saturating_mul;
using tavix_platform::saturating_sub;

// Rows per key block; lower_blocked_attention rejects any other key_block_rows. For example, 150
// key rows make 3 blocks with 64, 64 and 22 valid rows.
constexpr std::uint32_t KEY_BLOCK_ROWS = 64;
// Column width of one distributed panel of a deferred key or value. For example, a padded
// dimension of 80 gives div_ceil(80,16) = 5 panels.
constexpr std::uint32_t PANEL_COLUMNS = 16;
// The softmax writes 16 columns beyond the key block.
constexpr std::uint32_t WEIGHTS_EXTRA_COLUMNS = 16;

std::unexpected<LowLoweringError> invalid_plan() {
  return std::unexpected<LowLoweringError>(low_lowering_error::InvalidOperatorPlan{});
}

// The key staging buffers and the prepared key panels are both laid out in this order.
const mid::ElementOrder KEY_ORDER = mid::element_order::Panel{mid::PanelOrder::TransposedRight};
// The 64-row by 16-column blocks have the same sizes as KEY_BLOCK_ROWS and PANEL_COLUMNS.
const mid::ElementOrder VALUE_ORDER = mid::element_order::BlockMajor{
    mid::block_major_order::Matrix{.row_block = 64, .column_block = 16}};

// The operands one task reads in one key block.
struct BlockOperands {
  // This is either a key shard that already sits on the task's tile or the task's key staging
  // shard.
  LowShardId key;
  LowShardId value;
  // Key rows of this block that hold data; the softmax receives this count as key_block_columns.
  std::uint32_t valid_rows = 0;
};

// The prepared panels of one key block of a deferred key and value.
struct DeferredBlock {
  // These are built for every block before the block loop, and each block's exchange phase then
  // broadcasts them.
  std::vector<PreparedDistributedPanel> key_panels;
  std::vector<PreparedDistributedPanel> value_panels;
  // For example, with 150 key rows the last block has 150 - 128 = 22 valid rows.
  std::uint32_t valid_rows = 0;
};

// The first shard of `candidates` that starts at `head` on axis 0 and `block_start` on axis 1.
std::optional<LowShardId> block_source(const LoweringState& state,
                                       std::span<const LowShardId> candidates, std::uint32_t head,
                                       std::uint32_t block_start) {
  // Shards with fewer than two extents are skipped; when no shard matches, the result is nullopt.
  for (const LowShardId candidate : candidates) {
    const std::vector<ShardExtent>& extents = state.shard(candidate).extents;
    if (extents.size() >= 2 && extents[0].start == head && extents[1].start == block_start)
      return candidate;
  }
  return std::nullopt;
}

// Per head, the given staging shard of each of its tasks, in task order.
std::map<std::uint32_t, std::vector<LowShardId>>
staging_by_head(std::span<const AttentionTask> tasks, LowShardId AttentionTask::*staging) {
  // The map orders heads ascending, and each head lists its tasks' staging shards in the order the
  // tasks were built. The member pointer picks either key_staging or value_staging.
  std::map<std::uint32_t, std::vector<LowShardId>> heads;
  for (const AttentionTask& task : tasks)
    heads[task.head].push_back(task.*staging);
  return heads;
}

} // namespace

// Pushes a 2-D rows by columns shard on one tile, with a replicated tiling of 1. Its extents span
// the whole shape with no padding, and it is defined as Staging.
[[nodiscard]] std::expected<LowShardId, LowLoweringError>
LoweringState::push_attention_scratch(std::uint16_t tile, std::uint32_t rows, std::uint32_t columns,
                                      mid::Precision precision, mid::ElementOrder order,
                                      mid::MemoryClass memory_class) {
  const mid::Layout layout{.order = std::move(order),
                           .tiling = mid::TensorTiling::replicated(1),
                           .memory_class = memory_class};
  return push_shard(LowShard{
      .id = {},
      .tile = tile,
      .tensor_type = mid::TensorType::create({rows, columns}, precision, layout),
      .extents = {ShardExtent{.axis = 0, .start = 0, .logical_end = rows, .physical_end = rows},
                  ShardExtent{
                      .axis = 1, .start = 0, .logical_end = columns, .physical_end = columns}},
      .definition = shard_definition::Staging{}});
}

// The method first checks arity and block sizes. It then builds one task with its buffers per
// output shard and gathers a deferred query. Deferred key and value panels are gathered and packed
// once for all blocks. Each key block then gets one exchange phase, followed by four kernels per
// task. Because phases and kernels are appended to the tile work lists in this order, the merge of
// block N runs after that of block N-1.
[[nodiscard]] std::expected<void, LowLoweringError> LoweringState::lower_blocked_attention(
    const mid::MidOperation& operation, mid::TileKernelSpec query_key,
    mid::TileKernelSpec probability_value, std::uint32_t query_block_rows,
    std::uint32_t key_block_rows, std::uint32_t padded_query_dimension,
    std::uint32_t padded_value_dimension, mid::OperatorRequirements requirements,
    std::span<TileWorkList> tiles) {
  if (operation.inputs.size() != 3)
    return invalid_plan();
  if (operation.results.size() != 1)
    return std::unexpected(low_lowering_error::ResultArity{});
  // query_block_rows is only an upper bound on each output's rows.
  if (key_block_rows != KEY_BLOCK_ROWS || query_block_rows == 0)
    return invalid_plan();
  const mid::MidValueId query = operation.inputs[0];
  const mid::MidValueId key = operation.inputs[1];
  const mid::MidValueId value = operation.inputs[2];
  const mid::MidValueId result = operation.results.front();

  const std::span<const LowShardId> outputs = TAVIX_TRY(value_shards(result));
  const std::span<const LowShardId> key_shards = TAVIX_TRY(value_shards(key));
  const std::span<const LowShardId> value_shards_of_value = TAVIX_TRY(value_shards(value));
  // Key and value shards are paired by head and block start, so their counts must match.
  if (key_shards.size() != value_shards_of_value.size())
    return invalid_plan();

  const bool deferred_query = has_deferred_value(query);
  const bool deferred_key = has_deferred_value(key);
  std::vector<AttentionTask> tasks;
  tasks.reserve(outputs.size());
  for (const LowShardId output : outputs) {
    // Copied: the buffers pushed below may move the shard list.
    const std::uint16_t tile = shard(output).tile;
    const std::vector<ShardExtent> extents = shard(output).extents;
    if (extents.size() != 3)
      return invalid_plan();
    // The row count includes padding rows, since it uses physical_end, and must lie within
    // 1..query_block_rows.
    const std::uint32_t rows = extents[1].physical_end - extents[1].start;
    const std::vector<std::uint32_t>& output_shape = shard(output).tensor_type.shape.dimensions;
    if (output_shape.empty())
      return invalid_plan();
    const std::uint32_t value_dimension = output_shape.back();
    if (rows == 0 || rows > query_block_rows)
      return invalid_plan();
    const LowShardId canonical_query = TAVIX_TRY(local_shard(query, tile));
    const std::vector<std::uint32_t>& query_shape =
        shard(canonical_query).tensor_type.shape.dimensions;
    if (query_shape.empty())
      return invalid_plan();
    const std::uint32_t query_dimension = query_shape.back();

    LowShardId task_query = canonical_query;
    std::optional<LowShardId> query_receive;
    // A deferred query gets two buffers on the tile. The row-major one receives the gathered rows
    // at their true width. The Left-panel one, padded to padded_query_dimension, is the one the
    // score kernel reads after the rearrange below.
    if (deferred_query) {
      task_query =
          TAVIX_TRY(push_attention_buffer(tile, rows, rows, query_dimension, padded_query_dimension,
                                          mid::element_order::Panel{mid::PanelOrder::Left}));
      query_receive = TAVIX_TRY(push_attention_buffer(
          tile, rows, rows, query_dimension, query_dimension, mid::element_order::RowMajor{}));
    }
    // The scratch holds the scores in its first 64 columns and later the probability-value product
    // in its first padded_value_dimension columns, so its width is the larger of the two. For
    // example, a padded value dimension of 128 gives 128 columns.
    const LowShardId scratch = TAVIX_TRY(push_attention_scratch(
        tile, rows, std::max(key_block_rows, padded_value_dimension), mid::precision::F16{},
        mid::element_order::Panel{mid::PanelOrder::Output}, mid::MemoryClass::Tavix21Interleaved));
    // The weights are 64 + 16 = 80 columns wide, which leaves room for the softmax's extra columns
    // that the merge reads through its full view.
    const LowShardId weights = TAVIX_TRY(push_attention_scratch(
        tile, rows, saturating_add(key_block_rows, WEIGHTS_EXTRA_COLUMNS), mid::precision::F16{},
        mid::element_order::Panel{mid::PanelOrder::Left}, mid::MemoryClass::Tavix21Standard));
    const LowShardId key_staging = TAVIX_TRY(push_attention_buffer(
        tile, key_block_rows, key_block_rows, query_dimension, padded_query_dimension, KEY_ORDER));
    const LowShardId value_staging =
        TAVIX_TRY(push_attention_buffer(tile, key_block_rows, key_block_rows, value_dimension,
                                        padded_value_dimension, VALUE_ORDER));
    // Filled by exchange phases (or by copies on the panel owner), never by a kernel.
    shards[key_staging.index()].definition = shard_definition::ExchangeStaging{};
    shards[value_staging.index()].definition = shard_definition::ExchangeStaging{};

    // The key and value must either both be deferred or both not be, because the block loop treats
    // them as a pair.
    if (deferred_key != has_deferred_value(value))
      return invalid_plan();
    // The output's axis-0 start is the head that block_source and staging_by_head match on.
    tasks.push_back(AttentionTask{.tile = tile,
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
  }

  const std::vector<std::uint32_t>& key_shape =
      shard(key_shards.front()).tensor_type.shape.dimensions;
  if (key_shape.size() < 2)
    return invalid_plan();
  // Axis 1 of the first key shard's shape gives the key sequence length that is cut into blocks.
  const std::uint32_t key_rows = key_shape[1];
  // For example, div_ceil(150, 64) = 3, and zero key rows give zero blocks, which is rejected.
  const std::uint32_t blocks = div_ceil(key_rows, key_block_rows);
  if (blocks == 0)
    return invalid_plan();

  const WorkProvenance exchange_provenance{
      .operation = operation.source, .value = key, .reason = work_reason::OperatorInputs{}};
  const WorkProvenance kernel_provenance{
      .operation = operation.source, .value = result, .reason = work_reason::OperatorKernel{}};

  // Every task's query gather goes into one transfer map. The local copies are appended first,
  // then the single exchange phase, and after it each task rearranges its received rows into the
  // panel query.
  if (deferred_query) {
    TransferMap transfers;
    TileLocalCopies copies;
    for (const AttentionTask& task : tasks)
      TAVIX_TRY(gather_deferred_panel(query, task.head, task.query_row_start, task.query_rows, 0,
                                      task.query_dimension, *task.query_receive, transfers,
                                      copies));
    for (auto& [tile, copy] : copies)
      TAVIX_TRY(append_local_copy(tiles, tile, std::move(copy)));
    TAVIX_TRY(append_phase(std::move(transfers), exchange_provenance, tiles));
    for (const AttentionTask& task : tasks)
      TAVIX_TRY(append_attention_rearrange(tiles, task.tile, *task.query_receive, task.query,
                                           kernel_provenance));
  }

  std::vector<DeferredBlock> deferred_blocks;
  if (deferred_key) {
    const auto key_destinations = staging_by_head(tasks, &AttentionTask::key_staging);
    const auto value_destinations = staging_by_head(tasks, &AttentionTask::value_staging);
    const std::uint32_t key_panels = div_ceil(padded_query_dimension, PANEL_COLUMNS);
    const std::uint32_t value_panels = div_ceil(padded_value_dimension, PANEL_COLUMNS);
    TransferMap gathers;
    // Every block's gathers share one phase that comes before any block's broadcasts, so all
    // panels are packed before the first score kernel.
    for (std::uint32_t block = 0; block < blocks; ++block) {
      const std::uint32_t block_start = block * key_block_rows;
      const std::uint32_t valid = std::min(saturating_sub(key_rows, block_start), key_block_rows);
      // Panel owners rotate across blocks too, so no one task packs every block.
      const std::uint32_t owner_offset =
          saturating_mul(block, saturating_add(key_panels, value_panels));
      DeferredBlock prepared{.key_panels = {}, .value_panels = {}, .valid_rows = valid};
      // The key and value widths are taken from the first task and used for every head.
      prepared.key_panels = TAVIX_TRY(prepare_distributed_attention_panels(
          key, key_destinations, block_start, valid, tasks.front().query_dimension,
          padded_query_dimension, KEY_ORDER, owner_offset, gathers, tiles));
      prepared.value_panels = TAVIX_TRY(prepare_distributed_attention_panels(
          value, value_destinations, block_start, valid, tasks.front().value_dimension,
          padded_value_dimension, VALUE_ORDER, saturating_add(owner_offset, key_panels), gathers,
          tiles));
      deferred_blocks.push_back(std::move(prepared));
    }
    TAVIX_TRY(append_phase(std::move(gathers), exchange_provenance, tiles));
    for (const DeferredBlock& prepared : deferred_blocks) {
      for (const auto* panels : {&prepared.key_panels, &prepared.value_panels}) {
        for (const PreparedDistributedPanel& panel : *panels)
          TAVIX_TRY(append_attention_rearrange(tiles, panel.tile, panel.row_major, panel.packed,
                                               kernel_provenance));
      }
    }
  }

  // Scores and probabilities are narrowed to columns [0,64) of axis 1, and the product to [0,
  // padded_value_dimension).
  const ViewRange score_columns[] = {ViewRange{.position = 1, .start = 0, .end = key_block_rows}};
  const ViewRange product_columns[] = {
      ViewRange{.position = 1, .start = 0, .end = padded_value_dimension}};
  for (std::uint32_t block = 0; block < blocks; ++block) {
    const std::uint32_t block_start = block * key_block_rows;
    TransferMap transfers;
    std::vector<BlockOperands> operands;
    operands.reserve(tasks.size());
    if (deferred_key) {
      if (block >= deferred_blocks.size())
        return invalid_plan();
      const DeferredBlock& prepared = deferred_blocks[block];
      // The key and value panels of one block travel together in a single phase.
      TAVIX_TRY(append_prepared_panel_broadcasts(prepared.key_panels, transfers, tiles));
      TAVIX_TRY(append_prepared_panel_broadcasts(prepared.value_panels, transfers, tiles));
      TAVIX_TRY(append_phase(std::move(transfers), exchange_provenance, tiles));
      for (const AttentionTask& task : tasks)
        operands.push_back(BlockOperands{.key = task.key_staging,
                                         .value = task.value_staging,
                                         .valid_rows = prepared.valid_rows});
    } else {
      // A source must hold every valid row of the block: a shorter one, as under a finer key
      // tiling, would leave the rows it lacks out of the attention without a word.
      const std::uint32_t required_end =
          block_start + std::min(key_block_rows, key_rows - block_start);
      const auto reaches_block_end = [&](LowShardId source) {
        return shard(source).extents[1].logical_end >= required_end;
      };
      for (const AttentionTask& task : tasks) {
        const std::optional<LowShardId> key_source =
            block_source(*this, key_shards, task.head, block_start);
        if (!key_source || !reaches_block_end(*key_source))
          return invalid_plan();
        const std::optional<LowShardId> value_source =
            block_source(*this, value_shards_of_value, task.head, block_start);
        if (!value_source || !reaches_block_end(*value_source))
          return invalid_plan();
        // The valid rows come from the key source's logical end, measured from the block start.
        const std::uint32_t valid =
            saturating_sub(shard(*key_source).extents[1].logical_end, block_start);

        // A source on the task's tile is read in place with no transfer. Otherwise its full view
        // is sent into the task's staging, and the map key lets one source feed several tasks'
        // staging shards.
        const auto operand = [&](LowShardId source, LowShardId staging) {
          if (shard(source).tile == task.tile)
            return source;
          transfers[full_view(source)].push_back(full_view(staging));
          return staging;
        };
        const LowShardId key_operand = operand(*key_source, task.key_staging);
        const LowShardId value_operand = operand(*value_source, task.value_staging);
        operands.push_back(
            BlockOperands{.key = key_operand, .value = value_operand, .valid_rows = valid});
      }
      TAVIX_TRY(append_phase(std::move(transfers), exchange_provenance, tiles));
    }

    for (std::size_t index = 0; index < tasks.size(); ++index) {
      const AttentionTask& task = tasks[index];
      const BlockOperands& reads = operands[index];
      // Each input becomes a single-view operand of a planned kernel on the task's tile, carrying
      // the operator's requirements.
      const auto run = [&](mid::TileKernelSpec kernel, std::vector<ShardView> inputs,
                           ShardView output) {
        std::vector<KernelOperand> operand_list;
        operand_list.reserve(inputs.size());
        for (ShardView& input : inputs)
          operand_list.push_back(KernelOperand{.views = {std::move(input)}});
        return append_kernel(tiles, task.tile,
                             KernelRun::create(kernel_provenance,
                                               tile_kernel::Planned{std::move(kernel)},
                                               std::move(operand_list), std::move(output),
                                               kernel_requirements::Operator{requirements}));
      };
      // The query-key product of this block fills the first 64 scratch columns.
      const ShardView scores = TAVIX_TRY(narrow_view(task.scratch, score_columns));
      TAVIX_TRY(run(query_key, {full_view(task.query), full_view(reads.key)}, scores));
      // The softmax is given the block's valid row count and writes all of the weights.
      TAVIX_TRY(run(mid::tile_kernel_spec::AttentionSoftmax{.head_dimension = task.query_dimension,
                                                            .key_block_columns = reads.valid_rows},
                    {scores}, full_view(task.weights)));
      const ShardView probabilities = TAVIX_TRY(narrow_view(task.weights, score_columns));
      // The product overwrites the scores in the scratch, so it must come after the softmax has
      // consumed them.
      const ShardView product = TAVIX_TRY(narrow_view(task.scratch, product_columns));
      TAVIX_TRY(run(probability_value, {probabilities, full_view(reads.value)}, product));
      // The merge folds the product into the output, and the block number sets its flags. With 3
      // blocks, block 0 is initial and block 2 is final; a single block is both.
      TAVIX_TRY(run(
          mid::tile_kernel_spec::AttentionMerge{.value_dimension = task.value_dimension,
                                                .padded_value_dimension = padded_value_dimension,
                                                .key_block_columns = key_block_rows,
                                                .initial = block == 0,
                                                .final_block = block + 1 == blocks},
          {product, full_view(task.weights)}, full_view(task.output)));
    }
  }
  return {};
}

} // namespace tavix_codegen::low
