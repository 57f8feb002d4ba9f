// Blocked attention: the tasks and their buffers, one exchange phase and four kernels per key
// block, sources read in place on their own tile, deferred key, value and query gathered first,
// and the checks that refuse a plan, including a key source too short for its block.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>

#include "attention_support.hpp"
#include "element_image.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;

// This is the order of the key staging buffers and of the packed key panels.
const mid::ElementOrder KEY_ORDER = mid::element_order::Panel{mid::PanelOrder::TransposedRight};
// This is the order of the value staging buffers and of the packed value panels: blocks of 64 rows
// by 16 columns.
const mid::ElementOrder VALUE_ORDER = mid::element_order::BlockMajor{
    mid::block_major_order::Matrix{.row_block = 64, .column_block = 16}};
// The operation id used both for the operation and for every expected provenance.
constexpr std::uint32_t OPERATION = 7;

// Rounds a width up to a multiple of 16. For example, 24 becomes 32, 40 becomes 48, and 16 stays
// 16.
std::uint32_t padded(std::uint32_t width) {
  return (width + 15) / 16 * 16;
}

// Builds the two products of a key block. The query-key product uses inner block = padded query
// width and output columns = 64. The probability-value product uses inner block = 64 and output
// columns = padded value width.
mid::TileKernelSpec product(std::uint32_t inner, std::uint32_t columns) {
  return mid::tile_kernel_spec::Gemm{.multiply = F16,
                                     .accumulate = mid::AccumulationPrecision::F32,
                                     .mode = mid::GemmKernelMode::Initialize,
                                     .weights = mid::GemmWeightLoad::Standard,
                                     .inner_block = inner,
                                     .output_columns = columns};
}

// Key rows of one head in `blocks` blocks of `rows`, each block on `replicas` tiles of its own.
mid::Layout key_rows_in_blocks_of(std::uint32_t rows, std::uint16_t blocks,
                                  std::uint16_t replicas = 1) {
  // Axis 1 is cut into `blocks` pieces of `rows`, with zero padding. For example, (64, 1, 2) gives
  // one block of 64 rows on 2 tiles, and (32, 2) gives two 32-row blocks on 2 tiles.
  return mid::Layout{
      .order = KEY_ORDER,
      .tiling =
          mid::TensorTiling{.tile_count = static_cast<std::uint16_t>(blocks * replicas),
                            .replicas = replicas,
                            .axes = {mid::AxisTiling::create(mid::tensor_axis::FromStart{1}, blocks,
                                                             rows, mid::Padding::Zero)}},
      .memory_class = mid::MemoryClass::Tavix21Standard};
}

struct AttentionShape {
  std::uint16_t heads = 2;
  std::uint16_t query_partitions = 2;
  std::uint32_t query_rows = 32;
  // With the default of 150 key rows, blocks of 64 give three key blocks holding 64, 64 and 22
  // valid rows.
  std::uint32_t key_rows = 150;
  std::uint32_t query_dimension = 24;
  std::uint32_t value_dimension = 40;
  bool deferred_query = false;
  bool deferred_key = false;
  bool deferred_value = false;
  // Materialized key and value on tiles of their own, after the tasks' tiles.
  bool remote_sources = true;
  // When set, this replaces the default attention key layout. The refusal tests use it to give key
  // sources blocks of the wrong height.
  std::optional<mid::Layout> key_layout;
  std::optional<mid::Layout> value_layout;
};

// The dispatch record's numbers.
struct Blocking {
  // The constructor derives this from the query rows and partitions. Tests may overwrite any field
  // before calling `lower`.
  std::uint32_t query_block_rows = 0;
  std::uint32_t key_block_rows = 64;
  std::uint32_t padded_query_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
};

// One attention of query [heads, query rows, query width], key and value [heads, key rows,
// width] into an F32 output, its tasks on tiles head + heads x query partition.
struct Attention {
  AttentionShape shape;
  ProgramBuilder program;
  mid::MidValueId query;
  mid::MidValueId key;
  mid::MidValueId value;
  mid::MidValueId output;
  std::vector<DeferredSplit> splits;
  // The number of tasks, which is heads × query partitions; the tasks sit on tiles [0,
  // task_tiles).
  std::uint16_t task_tiles = 0;
  std::uint16_t tile_count = 0;
  LoweringState state;
  std::vector<TileWorkList> tiles;
  std::size_t initial_shards = 0;
  mid::MidOperation operation;
  mid::OperatorRequirements requirements;
  Blocking blocking;

  explicit Attention(AttentionShape attention_shape) : shape(std::move(attention_shape)) {
    const std::uint16_t heads = shape.heads;
    // The key rows are rounded up to whole blocks of 64: 150 rows give 3 blocks.
    const auto key_partitions = static_cast<std::uint16_t>((shape.key_rows + 63) / 64);
    task_tiles = static_cast<std::uint16_t>(heads * shape.query_partitions);
    // The defaults give 4 + 2 × 3 + 2 = 12 tiles.
    tile_count = static_cast<std::uint16_t>(task_tiles + heads * key_partitions + 2);
    // A deferred operand becomes a split over a two-tile source, and the layout only shapes the
    // split's canonical shards. Splits are appended in query, key, value order, so `splits[0]` is
    // the query whenever the query is deferred.
    const auto operand = [&](bool deferred, std::uint32_t rows, std::uint32_t width,
                             mid::Layout layout) {
      if (!deferred)
        return program.value({heads, rows, width}, F16, std::move(layout));
      splits.push_back(deferred_split(program, heads, rows, width, 2, std::move(layout)));
      return splits.back().split;
    };
    query = operand(shape.deferred_query, shape.query_rows, shape.query_dimension,
                    mid::Layout::attention_query(heads, shape.query_partitions));
    key = operand(shape.deferred_key, shape.key_rows, shape.query_dimension,
                  shape.key_layout.value_or(mid::Layout::attention_key(heads, key_partitions)));
    value = operand(shape.deferred_value, shape.key_rows, shape.value_dimension,
                    shape.value_layout.value_or(
                        mid::Layout::attention_block_major_key_value(heads, key_partitions)));
    output = program.value({heads, shape.query_rows, shape.value_dimension}, F32,
                           mid::Layout::attention_output(heads, shape.query_partitions));

    state = state_of(program.graph, tile_count);
    for (const DeferredSplit& split : splits)
      defer(state, split);
    // Each materialized key and value shard moves up by `task_tiles`, so none shares a tile with a
    // task. For example, with the defaults a key shard on tile 1 moves to tile 5. Deferred
    // operands are left alone, since the lowering reads their sources instead.
    if (shape.remote_sources) {
      for (const auto& [source, deferred] :
           {std::pair{key, shape.deferred_key}, std::pair{value, shape.deferred_value}})
        if (!deferred)
          for (const LowShardId piece : state.canonical[source.index()])
            state.shards[piece.index()].tile =
                static_cast<std::uint16_t>(state.shards[piece.index()].tile + task_tiles);
    }
    tiles = work_lists(tile_count);
    // The count is taken after the setup, so the shards the lowering creates can be counted and
    // addressed by `buffer`.
    initial_shards = state.shards.size();

    // The operation takes query, key and value in that order and gives one result.
    operation = testing::operation(OPERATION, {query, key, value}, {output},
                                   mid::mid_operation_kind::Operator{});
    requirements = mid::OperatorRequirements{.inputs = {requirement(program.graph, query),
                                                        requirement(program.graph, key),
                                                        requirement(program.graph, value)},
                                             .output = requirement(program.graph, output),
                                             .output_aliasing = mid::output_aliasing::Fresh{},
                                             .memory_relations = {}};
    // 32 query rows over 2 partitions give blocks of 16. The widths are rounded up to multiples of
    // 16: 24 becomes 32, and 40 becomes 48.
    blocking = Blocking{.query_block_rows = (shape.query_rows + shape.query_partitions - 1) /
                                            shape.query_partitions,
                        .key_block_rows = 64,
                        .padded_query_dimension = padded(shape.query_dimension),
                        .padded_value_dimension = padded(shape.value_dimension)};
  }

  [[nodiscard]] std::expected<void, LowLoweringError> lower() {
    // The dispatch is rebuilt from `blocking` on every call, so edits made to `blocking` after
    // construction reach the lowering.
    const mid::operator_dispatch::BlockedAttention dispatch{
        .query_key = product(blocking.padded_query_dimension, 64),
        .probability_value = product(64, blocking.padded_value_dimension),
        .query_block_rows = blocking.query_block_rows,
        .key_block_rows = blocking.key_block_rows,
        .padded_query_dimension = blocking.padded_query_dimension,
        .padded_value_dimension = blocking.padded_value_dimension};
    return state.lower_blocked_attention(operation, dispatch, requirements, tiles);
  }

  // These are the output's canonical shards in task order; each task writes one.
  std::span<const LowShardId> outputs() const { return state.canonical[output.index()]; }

  // The canonical shard of `source` holding rows from `row` of `head`.
  LowShardId block_source(mid::MidValueId source, std::uint32_t head, std::uint32_t row) const {
    // Shards are matched by the start of their head axis and of their row axis only.
    for (const LowShardId piece : state.canonical[source.index()]) {
      const std::vector<ShardExtent>& extents = state.shard(piece).extents;
      if (extents[0].start == head && extents[1].start == row)
        return piece;
    }
    // A miss is recorded as a test failure, and the default id is returned so the caller's checks
    // can still run.
    ADD_FAILURE() << "no shard at head " << head << ", row " << row;
    return LowShardId{};
  }

  // The buffers of task `task` in creation order: scratch, weights, key and value staging (after
  // the two query buffers of a deferred query).
  LowShardId buffer(std::size_t task, std::size_t position) const {
    // Buffers are addressed by counting from `initial_shards`. This relies on the lowering making
    // each task's buffers together and in task order. For example, with the defaults task 2's
    // value staging is `initial_shards + 8 + 3`.
    const std::size_t per_task = shape.deferred_query ? 6 : 4;
    return shard_id(static_cast<std::uint32_t>(initial_shards + task * per_task + position));
  }

  WorkProvenance exchange_provenance() const {
    // Every exchange phase, including a deferred query's gather phase, is expected to name the key
    // as its value.
    return WorkProvenance{.operation = graph::OperationId{OPERATION},
                          .value = key,
                          .reason = work_reason::OperatorInputs{}};
  }
  WorkProvenance kernel_provenance() const {
    return WorkProvenance{.operation = graph::OperationId{OPERATION},
                          .value = output,
                          .reason = work_reason::OperatorKernel{}};
  }
};

ShardView narrowed(const LoweringState& state, LowShardId shard, std::uint32_t end) {
  // The view narrows position 1, the columns, to [0, end). `value()` throws if the narrowing is
  // refused.
  const ViewRange columns[] = {ViewRange{.position = 1, .start = 0, .end = end}};
  return state.narrow_view(shard, columns).value();
}

LowShard expected_buffer(LowShardId id, std::uint16_t tile, std::uint32_t rows,
                         std::uint32_t physical_rows, std::uint32_t columns,
                         std::uint32_t physical_columns, mid::Precision precision,
                         mid::ElementOrder order, mid::MemoryClass memory_class,
                         ShardDefinition definition) {
  // A rank-2 buffer on one tile with a replicated layout. `rows` and `columns` are its logical
  // sizes, and the physical ends add any padding.
  return LowShard{
      .id = id,
      .tile = tile,
      .tensor_type = mid::TensorType::create({rows, columns}, precision,
                                             mid::Layout{.order = std::move(order),
                                                         .tiling = mid::TensorTiling::replicated(1),
                                                         .memory_class = memory_class}),
      .extents =
          {ShardExtent{.axis = 0, .start = 0, .logical_end = rows, .physical_end = physical_rows},
           ShardExtent{
               .axis = 1, .start = 0, .logical_end = columns, .physical_end = physical_columns}},
      .definition = std::move(definition)};
}

// Checks the four runs of task `task` in key block `block`, which start at `first_run`.
void expect_block_runs(const Attention& attention, std::size_t task, std::uint32_t block,
                       std::size_t first_run, LowShardId key, LowShardId value,
                       std::uint32_t valid_rows, LowShardId query) {
  const LoweringState& state = attention.state;
  const Blocking& blocking = attention.blocking;
  // With a deferred query, the two query buffers come first, so scratch and weights move from
  // positions 0 and 1 to positions 2 and 3.
  const LowShardId scratch = attention.buffer(task, attention.shape.deferred_query ? 2 : 0);
  const LowShardId weights = attention.buffer(task, attention.shape.deferred_query ? 3 : 1);
  // The block count is rounded up, so only the run for the last block, block 2 of 3 with the
  // defaults, has `final_block` set.
  const std::uint32_t blocks = (attention.shape.key_rows + 63) / 64;
  // One scratch buffer holds both the scores and the block product. The scores use its first 64
  // columns, and the block product uses the first padded-value-width columns.
  const ShardView scores = narrowed(state, scratch, 64);
  const ShardView block_product = narrowed(state, scratch, blocking.padded_value_dimension);
  const auto run = [&](mid::TileKernelSpec kernel, std::vector<ShardView> inputs,
                       ShardView output) {
    std::vector<KernelOperand> operands;
    for (ShardView& input : inputs)
      operands.push_back(KernelOperand{.views = {std::move(input)}});
    // Every run carries the kernel provenance and the operator's own requirements.
    return KernelRun::create(attention.kernel_provenance(), tile_kernel::Planned{std::move(kernel)},
                             std::move(operands), std::move(output),
                             kernel_requirements::Operator{attention.requirements});
  };
  // Per block the order is: query × key into scores, then softmax over the valid key columns into
  // weights, then the first 64 weight columns × value into the block product, then a merge into
  // the task's output shard. The merge starts fresh on block 0 and finishes on the last block.
  const std::vector<KernelRun> expected = {
      run(product(blocking.padded_query_dimension, 64),
          {state.full_view(query), state.full_view(key)}, scores),
      run(mid::tile_kernel_spec::AttentionSoftmax{.head_dimension = attention.shape.query_dimension,
                                                  .key_block_columns = valid_rows},
          {scores}, state.full_view(weights)),
      run(product(64, blocking.padded_value_dimension),
          {narrowed(state, weights, 64), state.full_view(value)}, block_product),
      run(mid::tile_kernel_spec::AttentionMerge{.value_dimension = attention.shape.value_dimension,
                                                .padded_value_dimension =
                                                    blocking.padded_value_dimension,
                                                .key_block_columns = 64,
                                                .initial = block == 0,
                                                .final_block = block + 1 == blocks},
          {block_product, state.full_view(weights)}, state.full_view(attention.outputs()[task])),
  };
  // This guard keeps the indexing below within the recorded runs.
  ASSERT_LE(first_run + 4, state.kernel_runs.size());
  for (std::size_t step = 0; step < 4; ++step)
    EXPECT_EQ(state.kernel_runs[first_run + step], expected[step])
        << "task " << task << ", block " << block << ", step " << step;
}

TEST(LowerBlockedAttention, TwoHeadsOfTwoTasksOverThreeRemoteKeyBlocks) {
  Attention attention(AttentionShape{});
  ASSERT_EQ(outcome(attention.lower()), "ok");
  const LoweringState& state = attention.state;

  // Four tasks, four buffers each, on the output shards' tiles.
  ASSERT_EQ(attention.outputs().size(), 4u);
  // Four tasks with four buffers each add 16 shards.
  ASSERT_EQ(state.shards.size(), attention.initial_shards + 16);
  for (std::size_t task = 0; task < 4; ++task) {
    const std::uint16_t tile = state.shard(attention.outputs()[task]).tile;
    // Scratch is 16 × 64. Key staging is a 64 × 24 block padded to 32 columns, and value staging
    // is 64 × 40 padded to 48. Both staging buffers are exchange staging, while scratch and
    // weights are plain staging.
    const std::vector<LowShard> expected = {
        expected_buffer(attention.buffer(task, 0), tile, 16, 16, 64, 64, F16,
                        panel(mid::PanelOrder::Output), mid::MemoryClass::Tavix21Interleaved,
                        shard_definition::Staging{}),
        expected_buffer(attention.buffer(task, 1), tile, 16, 16, 80, 80, F16,
                        panel(mid::PanelOrder::Left), mid::MemoryClass::Tavix21Standard,
                        shard_definition::Staging{}),
        expected_buffer(attention.buffer(task, 2), tile, 64, 64, 24, 32, F16, KEY_ORDER,
                        mid::MemoryClass::Tavix21Standard, shard_definition::ExchangeStaging{}),
        expected_buffer(attention.buffer(task, 3), tile, 64, 64, 40, 48, F16, VALUE_ORDER,
                        mid::MemoryClass::Tavix21Standard, shard_definition::ExchangeStaging{}),
    };
    for (std::size_t position = 0; position < 4; ++position)
      EXPECT_EQ(state.shard(attention.buffer(task, position)), expected[position])
          << "task " << task << ", buffer " << position;
  }

  // One phase per block: the key and value block of both heads, each to both tasks of its head.
  const std::vector<std::uint32_t> valid_rows = {64, 64, 22};
  ASSERT_EQ(state.phases.size(), 3u);
  for (std::uint32_t block = 0; block < 3; ++block) {
    const ExchangePhase& phase = state.phases[block];
    EXPECT_EQ(phase.provenance, attention.exchange_provenance());
    TransferMap expected;
    for (std::size_t task = 0; task < 4; ++task) {
      // A task's head is the start of its output shard's head axis.
      const std::uint32_t head = state.shard(attention.outputs()[task]).extents[0].start;
      // Each head's key block and value block are sources, and every task of that head is a
      // destination. So each phase has four transfers of two destinations each.
      expected[state.full_view(attention.block_source(attention.key, head, 64 * block))].push_back(
          state.full_view(attention.buffer(task, 2)));
      expected[state.full_view(attention.block_source(attention.value, head, 64 * block))]
          .push_back(state.full_view(attention.buffer(task, 3)));
    }
    ASSERT_EQ(phase.transfers.size(), 4u) << "block " << block;
    for (const LogicalExchange& transfer : phase.transfers) {
      EXPECT_EQ(transfer.destinations.size(), 2u);
      std::vector<ShardView> destinations = expected.at(transfer.source);
      // Destinations are compared after sorting, so the expectation does not depend on task order.
      std::sort(destinations.begin(), destinations.end());
      EXPECT_EQ(transfer.destinations, destinations) << "block " << block;
    }
  }

  // Four runs per task and block, the tasks of a block after its phase.
  ASSERT_EQ(state.kernel_runs.size(), 48u);
  for (std::uint32_t block = 0; block < 3; ++block)
    for (std::size_t task = 0; task < 4; ++task)
      expect_block_runs(attention, task, block, block * 16 + task * 4, attention.buffer(task, 2),
                        attention.buffer(task, 3), valid_rows[block],
                        state.canonical[attention.query.index()][task]);
  // Every tile records each of the three phases, including tiles that only send or that hold
  // nothing at all. Only task tiles follow each phase with their four kernels.
  for (std::uint16_t tile = 0; tile < attention.tile_count; ++tile)
    EXPECT_EQ(work_letters(attention.tiles[tile]),
              tile < attention.task_tiles ? "XKKKKXKKKKXKKKK" : "XXX")
        << "tile " << tile;
  // Every source lies on a tile of its own, so nothing is copied locally.
  EXPECT_TRUE(state.local_copies.empty());
}

TEST(LowerBlockedAttention, ASourceOnTheTasksTileIsReadInPlace) {
  // One task on tile 0; key and value blocks 0 on tile 0 with it, blocks 1 on tile 1.
  Attention attention(AttentionShape{.heads = 1,
                                     .query_partitions = 1,
                                     .query_rows = 16,
                                     .key_rows = 128,
                                     .remote_sources = false});
  ASSERT_EQ(outcome(attention.lower()), "ok");
  const LoweringState& state = attention.state;
  // Staging is made all the same.
  EXPECT_EQ(state.shards.size(), attention.initial_shards + 4);

  // Block 0 moves nothing and appends no phase; block 1 brings both of its blocks.
  ASSERT_EQ(state.phases.size(), 1u);
  const LowShardId key_far = attention.block_source(attention.key, 0, 64);
  const LowShardId value_far = attention.block_source(attention.value, 0, 64);
  EXPECT_EQ(
      state.phases[0].transfers,
      (std::vector<LogicalExchange>{{.source = state.full_view(key_far),
                                     .destinations = {state.full_view(attention.buffer(0, 2))},
                                     .order = ExchangeOrder::Semantic},
                                    {.source = state.full_view(value_far),
                                     .destinations = {state.full_view(attention.buffer(0, 3))},
                                     .order = ExchangeOrder::Semantic}}));
  // Block 0 needs no exchange, so the task's list opens with kernels.
  EXPECT_EQ(work_letters(attention.tiles[0]), "KKKKXKKKK");
  const LowShardId query = state.canonical[attention.query.index()][0];
  // Block 0 reads the key and value source shards themselves. Block 1 reads the staging buffers
  // that its phase filled.
  expect_block_runs(attention, 0, 0, 0, attention.block_source(attention.key, 0, 0),
                    attention.block_source(attention.value, 0, 0), 64, query);
  expect_block_runs(attention, 0, 1, 4, attention.buffer(0, 2), attention.buffer(0, 3), 64, query);
}

TEST(LowerBlockedAttention, OneKeyBlockIsBothTheFirstAndTheLast) {
  // 40 key rows make one block, with 40 valid columns in the softmax and both `initial` and
  // `final_block` set on the merge.
  Attention attention(AttentionShape{.heads = 1, .query_partitions = 1, .key_rows = 40});
  ASSERT_EQ(outcome(attention.lower()), "ok");
  ASSERT_EQ(attention.state.kernel_runs.size(), 4u);
  expect_block_runs(attention, 0, 0, 0, attention.buffer(0, 2), attention.buffer(0, 3), 40,
                    attention.state.canonical[attention.query.index()][0]);
}

TEST(LowerBlockedAttention, RefusedPlansAndOperands) {
  struct Case {
    std::string name;
    std::function<void(Attention&)> change;
    // Most refusals are an invalid plan; a case names another error only where it differs.
    LowLoweringError error = INVALID;
    // Shards the lowering made before it stopped.
    std::size_t new_shards = 0;
  };
  // Sets each output shard's physical row count and clamps the logical end into it, so padding
  // rows count toward the total.
  const auto set_output_rows = [](Attention& attention, std::uint32_t rows) {
    for (const LowShardId piece : attention.state.canonical[attention.output.index()]) {
      ShardExtent& extent = attention.state.shards[piece.index()].extents[1];
      extent.physical_end = extent.start + rows;
      extent.logical_end = std::min(extent.logical_end, extent.physical_end);
    }
  };
  const std::vector<Case> cases = {
      {"two inputs", [](Attention& attention) { attention.operation.inputs.pop_back(); }},
      {"two results",
       [](Attention& attention) { attention.operation.results.push_back(attention.output); },
       low_lowering_error::ResultArity{}},
      {"key blocks of 32 rows",
       [](Attention& attention) { attention.blocking.key_block_rows = 32; }},
      {"key blocks of 128 rows",
       [](Attention& attention) { attention.blocking.key_block_rows = 128; }},
      {"no query block rows",
       [](Attention& attention) { attention.blocking.query_block_rows = 0; }},
      {"a result without shards",
       [](Attention& attention) { attention.operation.results = {value_id(40)}; },
       low_lowering_error::UnknownValue{value_id(40)}},
      {"a value without shards",
       [](Attention& attention) { attention.operation.inputs[2] = value_id(40); },
       low_lowering_error::UnknownValue{value_id(40)}},
      {"key and value shard counts differ",
       [](Attention& attention) { attention.operation.inputs[2] = attention.output; }},
      {"an output shard of rank 2",
       [](Attention& attention) {
         // Removing the row axis leaves the first output shard with only two axes.
         attention.state.shards[attention.outputs()[0].index()].extents.pop_back();
       }},
      {"an output shard without rows",
       [=](Attention& attention) { set_output_rows(attention, 0); }},
      // Padding rows count.
      {"more output rows than a query block",
       [=](Attention& attention) { set_output_rows(attention, 17); }},
      {"no query shard on a task's tile",
       [](Attention& attention) {
         // Tile 9 is none of the task tiles 0–3, so no task finds its query shard there.
         for (const LowShardId piece : attention.state.canonical[attention.query.index()])
           attention.state.shards[piece.index()].tile = 9;
       },
       low_lowering_error::UnknownValue{value_id(0)}},
      // Refused once the first task's buffers exist.
      {"a deferred key with a materialized value",
       [](Attention& attention) {
         // The key is marked deferred over the value's shards while the value stays materialized.
         attention.state.deferred_values.insert_or_assign(
             attention.key,
             DeferredValue{.shards = attention.state.canonical[attention.value.index()],
                           .transform = mid::deferred_transform::SplitLastAxisIntoLeading{2}});
       },
       INVALID, 4},
  };
  for (const Case& each : cases) {
    // Each case gets a fresh default attention, so earlier edits cannot carry over.
    Attention attention(AttentionShape{});
    each.change(attention);
    EXPECT_EQ(attention.lower(), std::unexpected(each.error)) << each.name;
    EXPECT_EQ(attention.state.shards.size(), attention.initial_shards + each.new_shards)
        << each.name;
    // A refusal leaves no kernel run and no phase behind.
    EXPECT_TRUE(attention.state.kernel_runs.empty() && attention.state.phases.empty()) << each.name;
  }
}

TEST(LowerBlockedAttention, EveryKeyAndValueSourceMustHoldItsWholeBlock) {
  struct Case {
    std::string name;
    std::uint32_t key_rows;
    mid::Layout key_layout;
    mid::Layout value_layout;
    // Kernel runs of the blocks lowered before the refusal.
    std::size_t runs = 0;
    // The value's last row plus one, when it holds fewer rows than the key.
    std::optional<std::uint32_t> value_end;
  };
  // Two blocks of 64 rows, each on a tile of its own.
  const mid::Layout whole_blocks = key_rows_in_blocks_of(64, 2);
  const std::vector<Case> cases = {
      // Rows 32 to 63 would be left out of block 0 without a word.
      // Two replicas of the other operand keep the shard counts equal.
      {"key in blocks of 32 rows", 64, key_rows_in_blocks_of(32, 2),
       key_rows_in_blocks_of(64, 1, 2)},
      {"value in blocks of 32 rows", 64, key_rows_in_blocks_of(64, 1, 2),
       key_rows_in_blocks_of(32, 2)},
      // Block 0 reads rows [0, 128) of the first shard; no shard starts at row 64.
      {"key and value in blocks of 128 rows", 256, key_rows_in_blocks_of(128, 2),
       key_rows_in_blocks_of(128, 2), 4},
      // The last block may be short, but its source must still reach the key's end.
      {"last value block cut short", 100, whole_blocks, whole_blocks, 4, 90},
  };
  for (const Case& each : cases) {
    Attention attention(AttentionShape{.heads = 1,
                                       .query_partitions = 1,
                                       .query_rows = 16,
                                       .key_rows = each.key_rows,
                                       .key_layout = each.key_layout,
                                       .value_layout = each.value_layout});
    if (each.value_end) {
      const LowShardId last = attention.state.canonical[attention.value.index()].back();
      // This changes only the logical end of the last value shard's row axis.
      attention.state.shards[last.index()].extents[1].logical_end = *each.value_end;
    }
    // The sources are remote, so every block lowered before the refusal had its own exchange
    // phase.
    const std::size_t phases_before_refusal = each.runs == 0 ? 0 : 1;
    EXPECT_EQ(attention.lower(), std::unexpected(INVALID)) << each.name;
    EXPECT_EQ(attention.state.kernel_runs.size(), each.runs) << each.name;
    EXPECT_EQ(attention.state.phases.size(), phases_before_refusal) << each.name;
  }
}

// The tile of every kernel run, read from the work lists.
std::map<std::uint32_t, std::uint16_t> run_tiles(const std::vector<TileWorkList>& tiles) {
  // Maps each kernel run's index to the tile whose work list holds it.
  std::map<std::uint32_t, std::uint16_t> found;
  for (const TileWorkList& list : tiles)
    for (const TileWork& step : list.work)
      if (const auto kernel = step.get_if<tile_work::Kernel>())
        found[kernel->run.index()] = list.tile;
  return found;
}

TEST(LowerBlockedAttention, DeferredKeyAndValuePanelsArePackedByRotatingOwners) {
  // Query width 40 padded to 64: four key panels, the last one all padding; one value panel.
  // Three tasks per head.
  Attention attention(AttentionShape{.heads = 2,
                                     .query_partitions = 3,
                                     .query_rows = 48,
                                     .key_rows = 150,
                                     .query_dimension = 40,
                                     .value_dimension = 16,
                                     .deferred_key = true,
                                     .deferred_value = true});
  // This overrides the padding of 48 that the constructor derives, so the fourth key panel, [48,
  // 64), lies wholly in padding.
  attention.blocking.padded_query_dimension = 64;
  ASSERT_EQ(outcome(attention.lower()), "ok");
  const LoweringState& state = attention.state;

  // The gather phase, then one phase per block.
  ASSERT_EQ(state.phases.size(), 4u);
  for (const ExchangePhase& phase : state.phases)
    EXPECT_EQ(phase.provenance, attention.exchange_provenance());
  // Every gather must read from a deferred source's canonical shards, never from the
  // unmaterialized splits.
  std::set<LowShardId> sources;
  for (const DeferredSplit& split : attention.splits)
    sources.insert(state.canonical[split.source.index()].begin(),
                   state.canonical[split.source.index()].end());
  for (const LogicalExchange& gather : state.phases[0].transfers)
    EXPECT_TRUE(sources.contains(gather.source.shard));

  // Key panel p of block b is packed by task (b x 5 + p) mod 3 of its head, value panel 0 by
  // task (b x 5 + 4) mod 3: the skipped key panel keeps its turn.
  const std::map<std::uint32_t, std::uint16_t> tiles_of_runs = run_tiles(attention.tiles);
  // With two heads, task position p of head h sits on tile h + 2 × (p mod 3).
  const auto task_tile = [](std::uint32_t head, std::uint32_t position) {
    return static_cast<std::uint16_t>(head + 2 * (position % 3));
  };
  std::vector<std::uint16_t> expected_owners;
  // Each block adds three key panels per head and then one value panel per head, 8 rearrangements
  // in all. For example, in block 1 key panel 0 goes to position 5 mod 3 = 2, which is tile h + 4.
  for (std::uint32_t block = 0; block < 3; ++block) {
    for (std::uint32_t head = 0; head < 2; ++head)
      for (std::uint32_t key_panel = 0; key_panel < 3; ++key_panel)
        expected_owners.push_back(task_tile(head, block * 5 + key_panel));
    for (std::uint32_t head = 0; head < 2; ++head)
      expected_owners.push_back(task_tile(head, block * 5 + 4));
  }
  const std::size_t rearrangements = expected_owners.size();
  // 24 rearrangements plus 3 blocks × 6 tasks × 4 runs = 96 runs.
  ASSERT_EQ(state.kernel_runs.size(), rearrangements + 3 * 6 * 4);
  for (std::uint32_t run = 0; run < rearrangements; ++run) {
    const KernelRun& rearrange = state.kernel_runs[run];
    EXPECT_EQ(tiles_of_runs.at(run), expected_owners[run]) << "rearrangement " << run;
    EXPECT_TRUE(std::holds_alternative<kernel_requirements::Conversion>(rearrange.requirements()));
    ASSERT_EQ(rearrange.inputs.size(), 1u);
    EXPECT_EQ(state.shard(rearrange.inputs[0].views[0].shard).tensor_type.format.layout.order,
              mid::ElementOrder(mid::element_order::RowMajor{}));
    // In each group of 8, the last two are the value panels of heads 0 and 1.
    const bool value_panel = run % 8 >= 6;
    EXPECT_EQ(state.shard(rearrange.output.shard).tensor_type.format.layout.order,
              value_panel ? VALUE_ORDER : KEY_ORDER)
        << "rearrangement " << run;
  }

  // Every task reads its own staging in every block.
  const std::vector<std::uint32_t> valid_rows = {64, 64, 22};
  for (std::uint32_t block = 0; block < 3; ++block)
    for (std::size_t task = 0; task < 6; ++task)
      expect_block_runs(attention, task, block, rearrangements + block * 24 + task * 4,
                        attention.buffer(task, 2), attention.buffer(task, 3), valid_rows[block],
                        state.canonical[attention.query.index()][task]);
  for (std::uint16_t tile = 0; tile < attention.task_tiles; ++tile)
    EXPECT_TRUE(
        std::regex_match(work_letters(attention.tiles[tile]), std::regex("C*XK*(C*XKKKK){3}")))
        << "tile " << tile << ": " << work_letters(attention.tiles[tile]);
}

TEST(LowerBlockedAttention, ADeferredQueryIsGatheredAndRearrangedBeforeTheBlocks) {
  Attention attention(AttentionShape{.deferred_query = true});
  ASSERT_EQ(outcome(attention.lower()), "ok");
  const LoweringState& state = attention.state;

  // The query phase, then one per block; the query's phase carries the key like all others.
  ASSERT_EQ(state.phases.size(), 4u);
  EXPECT_EQ(state.phases[0].provenance, attention.exchange_provenance());
  // Only the query is deferred, so `splits[0]` is its split. The query's source rows are seeded.
  ElementImage image(state);
  for (const LowShardId piece : state.canonical[attention.splits[0].source.index()])
    image.seed(piece);
  // The gather phase is replayed before the local copies, so the receive buffers show what both of
  // them deliver.
  image.replay(state.phases[0]);
  for (const LocalCopy& copy : state.local_copies)
    image.replay(copy);

  // One rearrangement per task, then the 48 block runs.
  ASSERT_EQ(state.kernel_runs.size(), 4u + 48u);
  for (std::size_t task = 0; task < 4; ++task) {
    const LowShard& output = state.shard(attention.outputs()[task]);
    const std::uint32_t head = output.extents[0].start;
    const std::uint32_t first_row = output.extents[1].start;
    const LowShardId query = attention.buffer(task, 0);
    const LowShardId receive = attention.buffer(task, 1);
    // The packed query is 16 × 24, padded to 32 columns in the left panel order.
    EXPECT_EQ(state.shard(query),
              expected_buffer(query, output.tile, 16, 16, 24, 32, F16, panel(mid::PanelOrder::Left),
                              mid::MemoryClass::Tavix21Standard, shard_definition::Staging{}));
    // The receive buffer is row-major and unpadded.
    EXPECT_EQ(state.shard(receive),
              expected_buffer(receive, output.tile, 16, 16, 24, 24, F16,
                              mid::element_order::RowMajor{}, mid::MemoryClass::Tavix21Standard,
                              shard_definition::Staging{}));
    // Each query head spans 24 source columns. For example, for a task of head 1 whose rows start
    // at 16, element (2, 3) holds (0, 18, 27).
    for (const auto& [coordinates, offset] : element_offsets(state.shard(receive)))
      EXPECT_EQ(image.at(receive, offset),
                (Coordinates{0, first_row + coordinates[0], head * 24 + coordinates[1]}))
          << "task " << task;

    // The first four runs are the rearrangements, one per task in task order.
    const KernelRun& rearrange = state.kernel_runs[task];
    EXPECT_EQ(rearrange.inputs,
              (std::vector<KernelOperand>{{.views = {state.full_view(receive)}}}));
    EXPECT_EQ(rearrange.output, state.full_view(query));
    EXPECT_EQ(rearrange.provenance(), attention.kernel_provenance());
    EXPECT_TRUE(std::holds_alternative<kernel_requirements::Conversion>(rearrange.requirements()));
    // The score kernels read the rearranged buffer, never the receive buffer.
    for (std::uint32_t block = 0; block < 3; ++block)
      expect_block_runs(attention, task, block, 4 + block * 16 + task * 4,
                        attention.buffer(task, 4), attention.buffer(task, 5), block == 2 ? 22 : 64,
                        query);
    EXPECT_TRUE(
        std::regex_match(work_letters(attention.tiles[output.tile]), std::regex("C*XK(XKKKK){3}")))
        << work_letters(attention.tiles[output.tile]);
  }
}

} // namespace
} // namespace tavix_codegen::low
