// Structured per-tile repeats: one run per tile over a body lowered once, carried values in
// place, iterated inputs as equal strided blocks, every argument piece bound, the refusals that
// change nothing, the in-place rule, the storage requirement and stride of a block, and the
// rearrangements of a carried argument that must not be deferred past the yield's producer.
#include <gtest/gtest.h>

#include <functional>

#include "lowering_support.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::low {
namespace {

using namespace testing;
using mid::OperandMaterialization;
using tavix_platform::log::CapturingSubscriber;
using tavix_platform::log::ScopedSubscriber;

// Wraps a repeat into a mid operation. The source becomes the operation id used in provenance and
// checkpoints.
mid::MidOperation repeat_operation(std::optional<std::uint32_t> source,
                                   std::vector<mid::MidValueId> inputs,
                                   std::vector<mid::MidValueId> results, mid::MidRepeat repeat) {
  return operation(source, std::move(inputs), std::move(results),
                   mid::mid_operation_kind::Repeat{std::move(repeat)});
}

// std::get throws bad_variant_access if the operation is not a repeat. The non-const overload lets
// tests edit a built repeat in place.
const mid::MidRepeat& repeat_of(const mid::MidOperation& operation) {
  return std::get<mid::mid_operation_kind::Repeat>(operation.kind).repeat;
}
mid::MidRepeat& repeat_of(mid::MidOperation& operation) {
  return std::get<mid::mid_operation_kind::Repeat>(operation.kind).repeat;
}

// A repeat without values whose body holds the given operations.
mid::MidOperation bare_repeat(std::optional<std::uint32_t> source,
                              std::vector<mid::MidOperation> body) {
  // Two iterations with no carried, invariant or iterated values, so only the body's operations
  // matter to a test.
  mid::MidRepeat repeat;
  repeat.count = 2;
  repeat.body.operations = std::move(body);
  return repeat_operation(source, {}, {}, std::move(repeat));
}

// An operator whose plan lets its output take the storage of inputs as `aliasing` says.
mid::MidOperation aliasing_operator(const mid::MidGraph& graph, std::vector<mid::MidValueId> inputs,
                                    mid::MidValueId result, mid::OutputAliasing aliasing) {
  // Every input is asked for in Complete form and the operator's source is 1. Only the plan's
  // output_aliasing is replaced afterwards.
  std::vector<OperandMaterialization> needs(inputs.size(), OperandMaterialization::Complete);
  mid::MidOperation built = operator_operation(graph, 1, std::move(inputs), result, needs);
  built.operator_plan->requirements.output_aliasing = std::move(aliasing);
  return built;
}

mid::OutputAliasing fresh() {
  return mid::output_aliasing::Fresh{};
}
mid::OutputAliasing must_alias(std::uint16_t input) {
  return mid::output_aliasing::MustAliasInput{input};
}
mid::OutputAliasing may_alias(std::vector<std::uint16_t> inputs) {
  return mid::output_aliasing::MayAliasInputs{std::move(inputs)};
}

// Filters the value's shards by tile while keeping their canonical order, so position i lines up
// across values split the same way. value() throws if the value has no shards.
std::vector<LowShardId> shards_on(const LoweringState& state, mid::MidValueId value,
                                  std::uint16_t tile) {
  std::vector<LowShardId> found;
  const std::span<const LowShardId> canonical = state.value_shards(value).value();
  for (const LowShardId shard : canonical) {
    if (state.shard(shard).tile == tile)
      found.push_back(shard);
  }
  return found;
}

// value() fails when the value has no shard on that tile.
LowShardId piece(const LoweringState& state, mid::MidValueId value, std::uint16_t tile) {
  return state.local_shard(value, tile).value();
}

// The output shard of the kernel run a step names.
LowShardId kernel_output(const LoweringState& state, const TileWork& step) {
  const auto kernel = step.get_if<tile_work::Kernel>();
  EXPECT_TRUE(kernel.has_value()) << tavix_platform::render(step);
  // A step that is not a kernel records a test failure and yields a default id, so the comparison
  // that follows fails instead of indexing kernel_runs.
  return kernel ? state.kernel_runs[kernel->run.index()].output.shard : LowShardId{};
}

// Carries x through argument a, keeps w as argument v and iterates blocks over argument s.
// Each iteration retiles v, then casts v into the next carried value y and s into u, so the
// body has an exchange phase and a kernel per piece on every tile that holds one. Values are
// 4x4, rows split over two tiles, F16 unless named F32.
struct CarriedLoop {
  ProgramBuilder program;
  mid::MidValueId x, w, result, a, v, s, y, u, retiled;
  std::vector<mid::MidValueId> blocks;
  mid::MidOperation repeat;

  // Values are declared in this order, so shard numbers follow it. retiled always splits columns,
  // so retiling v into it needs an exchange whatever layout the loop uses.
  explicit CarriedLoop(std::uint32_t count = 3, mid::Layout layout = sharded(0, 2)) {
    x = program.value({4, 4}, F16, layout);
    w = program.value({4, 4}, F32, layout);
    for (std::uint32_t block = 0; block < count; ++block)
      blocks.push_back(program.value({4, 4}, F16, layout));
    result = program.value({4, 4}, F16, layout);
    a = program.value({4, 4}, F16, layout);
    v = program.value({4, 4}, F32, layout);
    s = program.value({4, 4}, F16, layout);
    y = program.value({4, 4}, F16, layout);
    u = program.value({4, 4}, F32, layout);
    retiled = program.value({4, 4}, F32, sharded(1, 2));

    mid::MidRepeat body_repeat;
    body_repeat.count = count;
    // One carried, one invariant and one iterated slot. The body arguments a, v, s must line up
    // with them in that order, as the "an argument missing" refusal shows.
    body_repeat.carried_inputs = 1;
    body_repeat.invariant_inputs = 1;
    // The iterated list holds count blocks, one per iteration, and none of them is among the
    // repeat's inputs.
    body_repeat.iterated_inputs = {blocks};
    body_repeat.body.arguments = {a, v, s};
    body_repeat.body.operations = {
        conversion(program.graph, 2, v, retiled, mid::ConversionStrategy::DirectRetile),
        conversion(program.graph, 2, v, y, mid::ConversionStrategy::LocalKernel),
        conversion(program.graph, 2, s, u, mid::ConversionStrategy::LocalKernel)};
    // y is cast from v, and a is never read, so a's storage can take the yield.
    body_repeat.body.yields = {y};
    // The repeat's inputs are the initial carried value followed by the invariant one; source 6 is
    // its provenance id.
    repeat = repeat_operation(6, {x, w}, {result}, std::move(body_repeat));
  }

  mid::MidRegion& body() { return repeat_of(repeat).body; }
  // The plan of the cast that reads the iterated argument.
  mid::ConversionPlan& block_reader() { return *body().operations[2].conversion_plan; }
};

struct RepeatLowering {
  LoweringState state;
  std::vector<TileWorkList> tiles;
  std::expected<void, LowLoweringError> outcome;
};

// Lowers the repeat into fresh state and work lists and keeps the outcome, so callers can inspect
// partial state after a refusal.
RepeatLowering lowered_repeat(const ProgramBuilder& program, const mid::MidOperation& repeat,
                              std::uint16_t tile_count) {
  RepeatLowering lowered{state_of(program.graph, tile_count), work_lists(tile_count), {}};
  lowered.outcome = lowered.state.lower_repeat(repeat, repeat_of(repeat), lowered.tiles);
  return lowered;
}

TEST(LowerRepeat, EveryTileRunsTheBodyOnceWithItsValuesBoundInPlace) {
  CarriedLoop loop;
  // Three tiles: the loop's values lie on the first two only.
  RepeatLowering lowered = lowered_repeat(loop.program, loop.repeat, 3);
  ASSERT_TRUE(lowered.outcome.has_value()) << to_string(lowered.outcome.error());
  const LoweringState& state = lowered.state;

  // One run per tile, tile 0 first, each the only work of its tile.
  ASSERT_EQ(state.repeat_runs.size(), 3u);
  for (std::uint16_t tile = 0; tile < 3; ++tile) {
    EXPECT_EQ(lowered.tiles[tile].work,
              (std::vector<TileWork>{tile_work::Repeat{RepeatRunId::from_index(tile)}}));
  }
  // The body was lowered once: one retiling phase, one kernel per cast piece.
  EXPECT_EQ(state.phases.size(), 1u);
  EXPECT_EQ(state.kernel_runs.size(), 4u);

  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    SCOPED_TRACE(::testing::Message() << "tile " << tile);
    const RepeatRun& run = state.repeat_runs[tile];
    EXPECT_EQ(run.provenance, (WorkProvenance{.operation = graph::OperationId{6},
                                              .value = loop.result,
                                              .reason = work_reason::Repeat{}}));
    // The count is copied from the repeat; the loop is not unrolled.
    EXPECT_EQ(run.count, 3u);
    const LowShardId initial = piece(state, loop.x, tile);
    const LowShardId argument = piece(state, loop.a, tile);
    const LowShardId yielded = piece(state, loop.y, tile);
    const LowShardId result = piece(state, loop.result, tile);
    // Each carried binding lists, for this tile, the initial piece, the argument, the yielded
    // value and the result.
    EXPECT_EQ(run.carried, (std::vector<RepeatCarried>{{initial, argument, yielded, result}}));
    EXPECT_EQ(run.invariants, (std::vector<RepeatInvariant>{
                                  {piece(state, loop.w, tile), piece(state, loop.v, tile)}}));
    // Two rows of four F16 elements: 16 bytes a block.
    EXPECT_EQ(run.iterated,
              (std::vector<RepeatIterated>{{.inputs = {piece(state, loop.blocks[0], tile),
                                                       piece(state, loop.blocks[1], tile),
                                                       piece(state, loop.blocks[2], tile)},
                                            .argument = piece(state, loop.s, tile),
                                            .stride_bytes = 16,
                                            .alignment = 8}}));

    // All four carried shards share the initial shard's storage.
    EXPECT_EQ(state.shard(argument).definition, ShardDefinition(shard_definition::Alias{initial}));
    // The yield is a writable alias of the argument, since the cast writes over it, and it chains
    // back to the initial shard, as storage_root shows.
    EXPECT_EQ(state.shard(yielded).definition,
              ShardDefinition(shard_definition::WritableAlias{argument}));
    EXPECT_EQ(state.shard(result).definition, ShardDefinition(shard_definition::Alias{initial}));
    EXPECT_EQ(state.storage_root(yielded), initial);
    EXPECT_EQ(state.storage_root(result), initial);
    EXPECT_EQ(state.shard(initial).definition, ShardDefinition(shard_definition::Value{loop.x}));
    // Invariant and iterated bindings rewrite nothing.
    EXPECT_EQ(state.shard(piece(state, loop.v, tile)).definition,
              ShardDefinition(shard_definition::Value{loop.v}));
    EXPECT_EQ(state.shard(piece(state, loop.s, tile)).definition,
              ShardDefinition(shard_definition::Value{loop.s}));

    // The body: the retiling's phase, then the two casts of this tile's pieces.
    const std::vector<TileWork>& body = run.body.work;
    EXPECT_EQ(run.body.tile, tile);
    // The exchange may sit anywhere in the body. Only the last two steps are pinned: the casts
    // into y and then u, in body order.
    EXPECT_NE(std::find(body.begin(), body.end(),
                        TileWork(tile_work::Exchange{ExchangePhaseId::from_index(0)})),
              body.end());
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(kernel_output(state, body[body.size() - 2]), yielded);
    EXPECT_EQ(kernel_output(state, body.back()), piece(state, loop.u, tile));
  }

  // A tile without any argument piece still runs the body, and so takes part in its phase.
  const RepeatRun& idle = state.repeat_runs[2];
  EXPECT_EQ(idle.count, 3u);
  EXPECT_TRUE(idle.carried.empty());
  EXPECT_TRUE(idle.invariants.empty());
  EXPECT_TRUE(idle.iterated.empty());
  EXPECT_EQ(idle.body.tile, 2);
  EXPECT_EQ(idle.body.work,
            (std::vector<TileWork>{tile_work::Exchange{ExchangePhaseId::from_index(0)}}));
}

// When a is yielded straight back, the binding's yielded and argument are the same shard, which
// stays a plain alias of the initial piece.
TEST(LowerRepeat, AYieldThatIsTheArgumentItselfNeedsNoWritableAlias) {
  CarriedLoop loop;
  loop.body().yields = {loop.a};
  RepeatLowering lowered = lowered_repeat(loop.program, loop.repeat, 2);
  ASSERT_TRUE(lowered.outcome.has_value()) << to_string(lowered.outcome.error());
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const RepeatCarried& binding = lowered.state.repeat_runs[tile].carried.at(0);
    EXPECT_EQ(binding.yielded, binding.argument);
    EXPECT_EQ(lowered.state.shard(binding.argument).definition,
              ShardDefinition(shard_definition::Alias{binding.initial}));
    // The cast's result is no longer the carried value and keeps storage of its own.
    EXPECT_EQ(lowered.state.shard(piece(lowered.state, loop.y, tile)).definition,
              ShardDefinition(shard_definition::Value{loop.y}));
  }
}

TEST(LowerRepeat, CountZeroRunsNothingButStillNeedsBlocksToPlaceIterations) {
  // Without iterated inputs a loop of no iterations is still a run on every tile, bound as usual.
  CarriedLoop empty(0);
  mid::MidRepeat& repeat = repeat_of(empty.repeat);
  // Removes the iterated slot entirely: its list, the argument s, and the cast that reads s.
  repeat.iterated_inputs.clear();
  repeat.body.arguments.pop_back();
  repeat.body.operations.pop_back();
  RepeatLowering lowered = lowered_repeat(empty.program, empty.repeat, 2);
  ASSERT_TRUE(lowered.outcome.has_value()) << to_string(lowered.outcome.error());
  ASSERT_EQ(lowered.state.repeat_runs.size(), 2u);
  for (const RepeatRun& run : lowered.state.repeat_runs) {
    EXPECT_EQ(run.count, 0u);
    EXPECT_EQ(run.carried.size(), 1u);
    EXPECT_EQ(run.invariants.size(), 1u);
    // The body still holds the retiling and the cast into y, so a count of zero still lowers it.
    EXPECT_FALSE(run.body.work.empty());
  }

  // With one, its empty list has no block whose stride could place the argument. The argument
  // lies on tile 1 only, so tile 0 gets its run before tile 1 fails.
  CarriedLoop iterated(0);
  // This time only the cast of s is removed; s stays an argument whose block list is empty.
  repeat_of(iterated.repeat).body.operations.pop_back();
  LoweringState state = state_of(iterated.program.graph, 2);
  // Moving s's tile-0 piece onto tile 1 leaves tile 0 with no iterated binding to size, so only
  // tile 1 needs a stride.
  state.shards[piece(state, iterated.s, 0).index()].tile = 1;
  std::vector<TileWorkList> tiles = work_lists(2);
  EXPECT_EQ(state.lower_repeat(iterated.repeat, repeat_of(iterated.repeat), tiles),
            std::unexpected(LowLoweringError(low_lowering_error::InvalidIteratedBlocks{0})));
  // The run pushed for tile 0 stays after the failure: a refusal that comes after binding does not
  // roll back.
  ASSERT_EQ(state.repeat_runs.size(), 1u);
  EXPECT_TRUE(state.repeat_runs[0].iterated.empty());
}

TEST(LowerRepeat, IteratedBlocksMustShareOneStride) {
  // Blocks of F16 then F32 with the argument's extents: 16 and 32 bytes, unless the body's
  // alignment rounds both up to one stride.
  struct Case {
    std::string name;
    std::uint32_t alignment;
    std::uint32_t access_tail;
    std::expected<std::uint32_t, LowLoweringError> stride;
  };
  const std::vector<Case> cases = {
      {"unequal sizes", 8, 0, std::unexpected(low_lowering_error::InvalidIteratedBlocks{0})},
      {"unequal sizes under a tail", 8, 16,
       std::unexpected(low_lowering_error::InvalidIteratedBlocks{0})},
      {"rounded to one stride", 32, 0, 32},
      {"rounded with the tail", 64, 8, 64},
  };
  for (const Case& each : cases) {
    CarriedLoop loop(2);
    // Makes the second block F32: 2 rows × 4 × 4 bytes = 32, against 16 for F16.
    loop.program.graph.values[loop.blocks[1].index()].tensor_type.format.precision = F32;
    // The stride is the size plus the tail, rounded up to this alignment. At 8 with a tail of 16,
    // 16+16=32 and 32+16=48 still differ. At 64 with a tail of 8, 24 and 40 both round to 64.
    loop.block_reader().input.alignment = each.alignment;
    loop.block_reader().input.access_tail_bytes = each.access_tail;
    RepeatLowering lowered = lowered_repeat(loop.program, loop.repeat, 2);
    if (!each.stride) {
      EXPECT_EQ(lowered.outcome, std::unexpected(each.stride.error())) << each.name;
      continue;
    }
    ASSERT_TRUE(lowered.outcome.has_value()) << each.name << ": " << outcome(lowered.outcome);
    // Only tile 1's run is checked, since both tiles hold pieces with the same extents.
    const RepeatIterated& binding = lowered.state.repeat_runs[1].iterated.at(0);
    EXPECT_EQ(binding.stride_bytes, *each.stride) << each.name;
    EXPECT_EQ(binding.alignment, each.alignment) << each.name;
  }
}

TEST(LowerRepeat, RefusalsBeforeTheBodyChangeNothing) {
  // Each body holds an operator, which cannot be lowered yet: a refusal that came after the body
  // would report that instead.
  struct Case {
    std::string name;
    std::function<void(CarriedLoop&)> change;
    LowLoweringError error;
  };
  const auto in_place = [](std::uint64_t index) {
    return LowLoweringError(low_lowering_error::RepeatRequiresInPlace{index});
  };
  const LowLoweringError invalid = low_lowering_error::InvalidRepeat{};
  // Shape faults come out as InvalidRepeat, including an iterated list whose length differs from
  // the count of 3. A yield that cannot overwrite its carried argument gives RepeatRequiresInPlace
  // with the carried index, which is 0 here.
  const std::vector<Case> cases = {
      {"iterated values among the inputs",
       [](CarriedLoop& loop) {
         for (const mid::MidValueId block : loop.blocks)
           loop.repeat.inputs.push_back(block);
       },
       invalid},
      {"an iterated list one short",
       [](CarriedLoop& loop) { repeat_of(loop.repeat).iterated_inputs[0].pop_back(); }, invalid},
      {"an iterated list one long",
       [](CarriedLoop& loop) { repeat_of(loop.repeat).iterated_inputs[0].push_back(loop.x); },
       invalid},
      {"no result", [](CarriedLoop& loop) { loop.repeat.results.clear(); }, invalid},
      {"no yield", [](CarriedLoop& loop) { loop.body().yields.clear(); }, invalid},
      {"an argument missing", [](CarriedLoop& loop) { loop.body().arguments.pop_back(); }, invalid},
      {"a yield that is the invariant argument",
       [](CarriedLoop& loop) { loop.body().yields = {loop.v}; }, in_place(0)},
      {"a yield from outside the body", [](CarriedLoop& loop) { loop.body().yields = {loop.x}; },
       in_place(0)},
      {"a yield computed fresh from the argument",
       [](CarriedLoop& loop) {
         // The yield now comes from an operator that reads a with Fresh aliasing, so it cannot
         // take a's storage.
         loop.body().operations[1] =
             aliasing_operator(loop.program.graph, {loop.a}, loop.y, fresh());
       },
       in_place(0)},
      {"the argument read after the yield's producer",
       [](CarriedLoop& loop) {
         // The yield still comes from v, but a now has a read after the yield's producer, which
         // rules out writing the yield over a.
         loop.body().operations.push_back(
             aliasing_operator(loop.program.graph, {loop.a}, loop.u, fresh()));
       },
       in_place(0)},
  };
  for (const Case& each : cases) {
    CarriedLoop loop;
    each.change(loop);
    // An operator that would fail if the body were lowered.
    loop.body().operations.insert(
        loop.body().operations.begin(),
        aliasing_operator(loop.program.graph, {loop.v}, loop.retiled, fresh()));
    RepeatLowering lowered = lowered_repeat(loop.program, loop.repeat, 2);
    EXPECT_EQ(lowered.outcome, std::unexpected(each.error)) << each.name;
    // Comparing against a freshly built state shows that no shard was added or redefined, not even
    // by the alias rewrites a successful bind makes.
    const LoweringState untouched = state_of(loop.program.graph, 2);
    EXPECT_EQ(lowered.state.shards, untouched.shards) << each.name;
    EXPECT_TRUE(lowered.state.repeat_runs.empty()) << each.name;
    EXPECT_TRUE(lowered.state.kernel_runs.empty()) << each.name;
    // The work lists stay exactly as created, empty on every tile.
    EXPECT_EQ(lowered.tiles, work_lists(2)) << each.name;
  }
}

TEST(LowerRepeat, TheLowestCarriedValueThatCannotBeOverwrittenIsNamed) {
  // Two carried values p and q through arguments a and b.
  struct Case {
    std::string name;
    std::vector<std::size_t> yields; // positions among a, b, then the fresh results c, d
    std::uint64_t index;
  };
  // "Swapped": a's slot yields b, another argument, so index 0 fails first. "Only the second": a
  // yields itself, while b's yield d is fresh from b, so index 1 is named.
  const std::vector<Case> cases = {
      {"swapped arguments", {1, 0}, 0},
      {"both computed fresh from their own argument", {2, 3}, 0},
      {"only the second breaks", {0, 3}, 1},
  };
  for (const Case& each : cases) {
    ProgramBuilder program;
    const auto p = program.value({4}, F16, sharded(0, 2));
    const auto q = program.value({4}, F16, sharded(0, 2));
    const auto p_out = program.value({4}, F16, sharded(0, 2));
    const auto q_out = program.value({4}, F16, sharded(0, 2));
    const auto a = program.value({4}, F16, sharded(0, 2));
    const auto b = program.value({4}, F16, sharded(0, 2));
    const auto c = program.value({4}, F16, sharded(0, 2));
    const auto d = program.value({4}, F16, sharded(0, 2));
    const std::vector<mid::MidValueId> candidates = {a, b, c, d};
    mid::MidRepeat repeat;
    repeat.count = 1;
    repeat.carried_inputs = 2;
    repeat.body.arguments = {a, b};
    repeat.body.operations = {aliasing_operator(program.graph, {a}, c, fresh()),
                              aliasing_operator(program.graph, {b}, d, fresh())};
    for (const std::size_t position : each.yields)
      repeat.body.yields.push_back(candidates[position]);
    // One result per carried value, in the same order as the initial values p and q.
    const mid::MidOperation looped = repeat_operation(1, {p, q}, {p_out, q_out}, repeat);
    EXPECT_EQ(
        lowered_repeat(program, looped, 2).outcome,
        std::unexpected(LowLoweringError(low_lowering_error::RepeatRequiresInPlace{each.index})))
        << each.name;
  }
}

TEST(LowerRepeat, ValuesWithoutAShardOfTheArgumentsExtentsAreUnknown) {
  struct Case {
    std::string name;
    std::function<mid::MidValueId(CarriedLoop&)> change;
  };
  // Each change leaves one value without a shard whose extents match the argument it binds to, and
  // that value is the one named.
  const std::vector<Case> cases = {
      {"an initial value split the other way",
       [](CarriedLoop& loop) {
         // With columns split instead of rows, x's pieces no longer share a's extents.
         loop.program.graph.values[loop.x.index()].tensor_type.format.layout = sharded(1, 2);
         return loop.x;
       }},
      {"an iterated block split the other way",
       [](CarriedLoop& loop) {
         loop.program.graph.values[loop.blocks[1].index()].tensor_type.format.layout =
             sharded(1, 2);
         return loop.blocks[1];
       }},
      {"an invariant input split the other way",
       [](CarriedLoop& loop) {
         loop.program.graph.values[loop.w.index()].tensor_type.format.layout = sharded(1, 2);
         return loop.w;
       }},
      {"a result split the other way",
       [](CarriedLoop& loop) {
         loop.program.graph.values[loop.result.index()].tensor_type.format.layout = sharded(1, 2);
         return loop.result;
       }},
      {"an argument outside the program",
       [](CarriedLoop& loop) {
         loop.body().arguments[0] = value_id(99);
         return value_id(99);
       }},
  };
  for (const Case& each : cases) {
    CarriedLoop loop;
    const mid::MidValueId unknown = each.change(loop);
    EXPECT_EQ(lowered_repeat(loop.program, loop.repeat, 2).outcome,
              std::unexpected(LowLoweringError(low_lowering_error::UnknownValue{unknown})))
        << each.name;
  }
}

TEST(LowerRepeat, EveryPieceOfAnArgumentOnATileIsBound) {
  // A linear tiling deals 3x8 elements to two tiles in grains of four: each tile holds two row
  // pieces of every value, one of eight elements and one of four.
  CarriedLoop loop(2, mid::Layout::logical_linear(2, 4));
  // Every value except retiled is reshaped to 3x8; retiled keeps its 4x4 shape.
  for (mid::MidValue& value : loop.program.graph.values) {
    if (value.id != loop.retiled)
      value.tensor_type.shape = {3, 8};
  }
  // Drops the retiling, the only operation that uses retiled, which leaves the two casts.
  loop.body().operations.erase(loop.body().operations.begin());
  RepeatLowering lowered = lowered_repeat(loop.program, loop.repeat, 2);
  ASSERT_TRUE(lowered.outcome.has_value()) << to_string(lowered.outcome.error());
  const LoweringState& state = lowered.state;

  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    SCOPED_TRACE(::testing::Message() << "tile " << tile);
    const RepeatRun& run = state.repeat_runs[tile];
    const std::vector<LowShardId> arguments = shards_on(state, loop.a, tile);
    // Each tile holds two pieces of a, matched to the other values' pieces by canonical position.
    ASSERT_EQ(arguments.size(), 2u);
    std::vector<RepeatCarried> carried;
    std::vector<RepeatInvariant> invariants;
    std::vector<RepeatIterated> iterated;
    for (std::size_t index = 0; index < 2; ++index) {
      carried.push_back({shards_on(state, loop.x, tile)[index], arguments[index],
                         shards_on(state, loop.y, tile)[index],
                         shards_on(state, loop.result, tile)[index]});
      invariants.push_back(
          {shards_on(state, loop.w, tile)[index], shards_on(state, loop.v, tile)[index]});
      // Each piece's blocks have its own stride: 8 or 4 F16 elements.
      const ShardExtent& columns = state.shard(arguments[index]).extents[1];
      iterated.push_back({.inputs = {shards_on(state, loop.blocks[0], tile)[index],
                                     shards_on(state, loop.blocks[1], tile)[index]},
                          .argument = shards_on(state, loop.s, tile)[index],
                          .stride_bytes = (columns.physical_end - columns.start) * 2,
                          .alignment = 8});
    }
    EXPECT_EQ(run.carried, carried);
    EXPECT_EQ(run.invariants, invariants);
    EXPECT_EQ(run.iterated, iterated);
    // Strides are set per piece, so two pieces of one argument can differ.
    EXPECT_NE(iterated[0].stride_bytes, iterated[1].stride_bytes);
    // No piece of the carried value keeps storage the loop would leave unwritten.
    for (const RepeatCarried& binding : carried) {
      EXPECT_EQ(state.storage_root(binding.argument), binding.initial);
      EXPECT_EQ(state.storage_root(binding.yielded), binding.initial);
      EXPECT_EQ(state.storage_root(binding.result), binding.initial);
    }
  }
}

TEST(LowerRepeat, ABindingTakesTheCorrespondingPieceFromAnotherTileWhenItsOwnTileHasNone) {
  // The initial value's two row pieces lie on the other tile from the argument's.
  CarriedLoop loop;
  LoweringState state = state_of(loop.program.graph, 2);
  const LowShardId first_rows = piece(state, loop.x, 0);
  const LowShardId last_rows = piece(state, loop.x, 1);
  // Swaps the tiles of the two x pieces, so neither run finds an x piece with its argument's
  // extents on its own tile.
  state.shards[first_rows.index()].tile = 1;
  state.shards[last_rows.index()].tile = 0;
  std::vector<TileWorkList> tiles = work_lists(2);
  ASSERT_TRUE(state.lower_repeat(loop.repeat, repeat_of(loop.repeat), tiles).has_value());
  // Kept as built: memory placement refuses an alias across tiles.
  EXPECT_EQ(state.repeat_runs[0].carried.at(0).initial, first_rows);
  EXPECT_EQ(state.repeat_runs[1].carried.at(0).initial, last_rows);
  // Tile 0's argument aliases first_rows even though that shard now sits on tile 1.
  EXPECT_EQ(state.shard(state.repeat_runs[0].carried[0].argument).definition,
            ShardDefinition(shard_definition::Alias{first_rows}));
}

TEST(LowerRepeat, NestedRunsComeFirstAndLandInTheOuterBody) {
  // The outer loop iterates s, which only the inner loop's body reads, as an invariant.
  CarriedLoop loop;
  ProgramBuilder& program = loop.program;
  const auto inner_argument = program.value({4, 4}, F16, sharded(0, 2));
  const auto inner_read = program.value({4, 4}, F32, sharded(0, 2));
  mid::MidRepeat inner;
  inner.count = 5;
  inner.invariant_inputs = 1;
  inner.body.arguments = {inner_argument};
  inner.body.operations = {conversion(program.graph, 3, inner_argument, inner_read,
                                      mid::ConversionStrategy::LocalKernel)};
  // The inner body asks for a 16-byte tail and 32-byte alignment on its own argument.
  inner.body.operations[0].conversion_plan->input =
      inner.body.operations[0].conversion_plan->input.with_access_tail(16);
  inner.body.operations[0].conversion_plan->input.alignment = 32;
  // The inner repeat replaces the cast of s and takes s as its invariant input.
  loop.body().operations.back() = repeat_operation(4, {loop.s}, {}, inner);

  RepeatLowering lowered = lowered_repeat(program, loop.repeat, 2);
  ASSERT_TRUE(lowered.outcome.has_value()) << to_string(lowered.outcome.error());
  const LoweringState& state = lowered.state;
  // Four runs: the inner runs are pushed first, as 0 and 1 for the two tiles, before the outer
  // runs 2 and 3.
  ASSERT_EQ(state.repeat_runs.size(), 4u);
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    SCOPED_TRACE(::testing::Message() << "tile " << tile);
    const RepeatRun& inner_run = state.repeat_runs[tile];
    const RepeatRun& outer_run = state.repeat_runs[2 + tile];
    EXPECT_EQ(inner_run.count, 5u);
    EXPECT_EQ(inner_run.invariants,
              (std::vector<RepeatInvariant>{
                  {piece(state, loop.s, tile), piece(state, inner_argument, tile)}}));
    // A tile's work holds only the outer run; the inner run is the last step of the outer body.
    EXPECT_EQ(lowered.tiles[tile].work,
              (std::vector<TileWork>{tile_work::Repeat{RepeatRunId::from_index(2 + tile)}}));
    EXPECT_EQ(outer_run.body.work.back(),
              TileWork(tile_work::Repeat{RepeatRunId::from_index(tile)}));
    // The inner body's demands stay with the inner argument.
    EXPECT_EQ(outer_run.iterated.at(0).alignment, 8u);
    EXPECT_EQ(outer_run.iterated.at(0).stride_bytes, 16u);
  }
}

TEST(LowerRegion, RepeatsTakeAlternatingCheckpointsAndTheirBodiesNone) {
  ProgramBuilder program;
  const auto wide = program.value({2, 4}, F32, sharded(0, 2));
  const auto narrow = program.value({2, 4}, F16, sharded(0, 2));
  const auto narrower = program.value({2, 4}, F16, sharded(0, 2));
  // Repeat 4 has a cast in its body, conversion 5 sits at top level, and repeats 7, the sourceless
  // one, and 9 have empty bodies.
  const std::vector<mid::MidOperation> operations = {
      bare_repeat(
          4, {conversion(program.graph, 4, wide, narrow, mid::ConversionStrategy::LocalKernel)}),
      conversion(program.graph, 5, wide, narrower, mid::ConversionStrategy::LocalKernel),
      bare_repeat(7, {}),
      bare_repeat(std::nullopt, {}),
      bare_repeat(9, {}),
  };
  LoweringState state = state_of(program.graph, 2);
  CapturingSubscriber subscriber(tavix_platform::log::Level::Info);
  ScopedSubscriber scope(subscriber);
  const auto tiles = state.lower_region(operations, {}, true);
  ASSERT_TRUE(tiles.has_value()) << to_string(tiles.error());

  const auto checkpoint = [](std::uint32_t operation, std::uint8_t breakpoint) {
    return TileWork(tile_work::Checkpoint{graph::OperationId{operation}, breakpoint});
  };
  const auto run = [](std::uint32_t id) {
    return TileWork(tile_work::Repeat{RepeatRunId::from_index(id)});
  };
  // A conversion and a repeat without a source take none and leave the alternation alone.
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    // Breakpoints alternate 0, 1, 0 over repeats 4, 7 and 9. Body work is lowered first, so repeat
    // 4's body kernel is run tile and conversion 5's kernel is run 2 + tile. The repeat runs are
    // numbered tile, 2 + tile, 4 + tile and 6 + tile.
    EXPECT_EQ((*tiles)[tile].work,
              (std::vector<TileWork>{run(tile), checkpoint(4, 0),
                                     tile_work::Kernel{KernelRunId::from_index(2u + tile)},
                                     run(2u + tile), checkpoint(7, 1), run(4u + tile),
                                     run(6u + tile), checkpoint(9, 0)}))
        << "tile " << tile;
    // Repeat 4's body holds only its cast's kernel, with no checkpoint inside.
    EXPECT_EQ(state.repeat_runs[tile].body.work,
              (std::vector<TileWork>{tile_work::Kernel{KernelRunId::from_index(tile)}}));
  }

  // The body's operation is logged first, counted within the body.
  const auto lowered = subscriber.events_named("lowered mid operation to tile work");
  // Six events: the body's cast first, then the five top-level operations. Operation indices
  // restart at 0 inside a body, and the source is rendered as Some(4).
  ASSERT_EQ(lowered.size(), 6u);
  EXPECT_EQ(*lowered[0].find("operation"), "0");
  EXPECT_EQ(*lowered[0].find("source"), "Some(4)");
  EXPECT_EQ(*lowered[1].find("operation"), "0");
  EXPECT_EQ(*lowered[2].find("operation"), "1");
  EXPECT_EQ(*lowered[5].find("operation"), "4");
}

TEST(LowerRegion, ARefusalInABodyNamesTheBodysOperationOrElseTheRepeat) {
  ProgramBuilder program;
  const auto wide = program.value({2, 4}, F32, sharded(0, 2));
  const auto narrow = program.value({2, 4}, F16, sharded(0, 2));
  mid::MidOperation unplanned =
      conversion(program.graph, 4, wide, narrow, mid::ConversionStrategy::LocalKernel);
  // Without a conversion plan, the cast inside the body cannot be lowered.
  unplanned.conversion_plan.reset();
  mid::MidOperation sourceless = unplanned;
  sourceless.source.reset();
  // With a source, the error names the body operation's 4; without one, it falls back to the
  // enclosing repeat's 9.
  for (const auto& [body, named] : {std::pair{unplanned, 4u}, std::pair{sourceless, 9u}}) {
    LoweringState state = state_of(program.graph, 2);
    const std::vector<mid::MidOperation> operations = {bare_repeat(9, {body})};
    const auto lowered = state.lower_region(operations, {}, false);
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error(), LowLoweringError(low_lowering_error::MissingConversionPlan{
                                   graph::OperationId{named}}));
  }
}

TEST(RepeatYieldCanAlias, TheArgumentIsLastReadBeforeTheYieldOrTheYieldAliasesIt) {
  // Carried argument a, another argument b, intermediates t and z, yield y.
  ProgramBuilder program;
  const auto a = program.value({4}, F16, sharded(0, 2));
  const auto b = program.value({4}, F16, sharded(0, 2));
  const auto t = program.value({4}, F16, sharded(0, 2));
  const auto z = program.value({4}, F16, sharded(0, 2));
  const auto y = program.value({4}, F16, sharded(0, 2));
  const auto outside = program.value({4}, F16, sharded(0, 2));
  const mid::MidGraph& graph = program.graph;
  const auto producing = [&](std::vector<mid::MidValueId> inputs, mid::MidValueId result,
                             mid::OutputAliasing aliasing) {
    return aliasing_operator(graph, std::move(inputs), result, std::move(aliasing));
  };
  struct Case {
    std::string name;
    mid::MidValueId yield;
    std::vector<mid::MidOperation> operations;
    bool accepted;
  };
  // A yield is accepted when it is a itself, or when its producer must or may alias an input that
  // traces back to a, or when a's last read comes before that producer. may_alias({0}) on inputs
  // {b, a} points only at b, and must_alias(3) names an input position the operator lacks, so both
  // fail.
  const std::vector<Case> cases = {
      {"the argument itself", a, {}, true},
      {"another argument", b, {}, false},
      {"a value from outside the body", outside, {}, false},
      {"fresh from the argument", y, {producing({a}, y, fresh())}, false},
      {"a cast of the argument",
       y,
       {conversion(graph, 1, a, y, mid::ConversionStrategy::LocalKernel)},
       false},
      {"written over the argument", y, {producing({a}, y, must_alias(0))}, true},
      {"possibly over the argument", y, {producing({b, a}, y, may_alias({0, 1}))}, true},
      {"possibly over the other input only", y, {producing({b, a}, y, may_alias({0}))}, false},
      {"over an input position it does not have", y, {producing({a}, y, must_alias(3))}, false},
      {"through a chain of aliasing outputs",
       y,
       {producing({a}, t, must_alias(0)), producing({b, t}, y, may_alias({1}))},
       true},
      {"after a cast, which never aliases",
       y,
       {conversion(graph, 1, a, t, mid::ConversionStrategy::LocalKernel),
        producing({t}, y, fresh())},
       true},
      {"after the last read", y, {producing({a}, t, fresh()), producing({t}, y, fresh())}, true},
      {"read again after the yield",
       y,
       {producing({b}, y, fresh()), producing({a}, z, fresh())},
       false},
      {"an operation that feeds itself ends the search",
       y,
       {producing({y, a}, y, may_alias({0}))},
       false},
  };
  for (const Case& each : cases) {
    // The yield, the argument and the operation list alone decide the answer; no lowering state is
    // involved.
    EXPECT_EQ(repeat_yield_can_alias(each.yield, a, each.operations), each.accepted) << each.name;
  }
}

TEST(BodyStorageRequirement, TheLargestDemandOfTheBodysOwnPlans) {
  ProgramBuilder program;
  const auto s = program.value({4}, F16, sharded(0, 2));
  const auto other = program.value({4}, F16, sharded(0, 2));
  const auto out = program.value({4}, F32, sharded(0, 2));
  const mid::MidGraph& graph = program.graph;
  // Builds an operator that reads the given inputs into out, giving every input entry the same
  // tail and alignment.
  const auto reading = [&](std::vector<mid::MidValueId> inputs, std::uint32_t alignment,
                           std::uint32_t tail) {
    mid::MidOperation built = aliasing_operator(graph, inputs, out, fresh());
    for (mid::OperandRequirement& requirement : built.operator_plan->requirements.inputs)
      requirement = requirement.with_access_tail(tail);
    for (mid::OperandRequirement& requirement : built.operator_plan->requirements.inputs)
      requirement.alignment = alignment;
    return built;
  };
  mid::MidOperation cast = conversion(graph, 1, s, out, mid::ConversionStrategy::LocalKernel);
  cast.conversion_plan->input = cast.conversion_plan->input.with_access_tail(24);
  mid::MidOperation short_plan = reading({other, s}, 64, 64);
  // Drops the entry for s, so this plan states no requirement for its second input.
  short_plan.operator_plan->requirements.inputs.pop_back();
  mid::MidRepeat nested;
  // The nested body reads other through its own argument; s would reach it only as the repeat's
  // input.
  nested.invariant_inputs = 1;
  nested.body.arguments = {other};
  nested.body.operations = {reading({other}, 32, 16)};

  struct Case {
    std::string name;
    std::vector<mid::MidOperation> operations;
    BodyStorageRequirement requirement;
  };
  // Only plans that read s directly count. The largest alignment and the largest tail are taken
  // separately, never below alignment 8 with no tail; for example, 32 from one read and a tail of
  // 24 from the cast give {32, 24}.
  const std::vector<Case> cases = {
      {"no use", {reading({other}, 32, 16)}, {8, 0}},
      {"a kernel's demand", {reading({s}, 32, 16)}, {32, 16}},
      {"below the minimum", {reading({s}, 4, 0)}, {8, 0}},
      {"the largest of each", {reading({s}, 32, 0), cast}, {32, 24}},
      {"read twice by one operation", {reading({s, s}, 16, 4)}, {16, 4}},
      {"a plan without an entry for it", {short_plan}, {8, 0}},
      {"only inside a nested repeat", {repeat_operation(2, {s}, {}, nested)}, {8, 0}},
  };
  for (const Case& each : cases)
    EXPECT_EQ(body_storage_requirement(s, each.operations), each.requirement) << each.name;
}

TEST(ShardStride, StorageAndTailRoundedUpToTheAlignment) {
  LoweringState state = state_of(mid::MidGraph{}, 1);
  const auto block = [&](mid::Precision precision, std::vector<ShardExtent> extents) {
    return state
        .push_shard(
            LowShard{.id = {},
                     .tile = 0,
                     .tensor_type = mid::TensorType::create({4, 10}, precision, replicated(1)),
                     .extents = std::move(extents),
                     .definition = shard_definition::Staging{}})
        .value();
  };
  // 40 stored elements, the padding row included: 80 bytes.
  const LowShardId padded =
      block(F16, {ShardExtent{.axis = 0, .start = 0, .logical_end = 3, .physical_end = 4},
                  range(1, 0, 10)});
  // 0xFFFF'FFFF squared, times 4 bytes, exceeds 64 bits.
  const LowShardId huge = block(F32, {range(0, 0, 0xFFFF'FFFF), range(1, 0, 0xFFFF'FFFF)});
  // 2^30 elements of 4 bytes make exactly 2^32 bytes, one past the u32 range.
  const LowShardId past_u32 = block(F32, {range(0, 0, 0x4000'0000), range(1, 0, 1)});
  // 0x7FFF'FFFF F16 elements make 0xFFFF'FFFE bytes, the largest even u32.
  const LowShardId at_u32 = block(F16, {range(0, 0, 0x7FFF'FFFF), range(1, 0, 1)});

  struct Case {
    std::string name;
    LowShardId shard;
    std::uint32_t alignment;
    std::uint32_t tail;
    std::expected<std::uint32_t, LowLoweringError> stride;
  };
  const LowLoweringError overflow = low_lowering_error::IdOverflow{};
  // 80 bytes plus a tail of 4 gives 84, which rounds to 96 at alignment 32. Alignment 0 leaves 81
  // unrounded. Rounding 0xFFFF'FFFE up to 4 reaches 2^32 and overflows.
  const std::vector<Case> cases = {
      {"a tail and a wide alignment", padded, 32, 4, 96},
      {"already aligned", padded, 8, 0, 80},
      {"no alignment", padded, 0, 1, 81},
      {"a product past u64", huge, 8, 0, std::unexpected(overflow)},
      {"a stride past u32", past_u32, 8, 0, std::unexpected(overflow)},
      {"the last u32 multiple", at_u32, 2, 0, 0xFFFF'FFFE},
      {"rounded past u32", at_u32, 4, 0, std::unexpected(overflow)},
  };
  for (const Case& each : cases)
    EXPECT_EQ(state.shard_stride(each.shard, each.alignment, each.tail), each.stride) << each.name;
}

TEST(RepeatShards, LocalAndCorrespondingShardsPreferTheTileInCanonicalOrder) {
  ProgramBuilder program;
  const auto rows = program.value({4, 4}, F16, sharded(0, 2));
  const auto copies = program.value({4, 4}, F16, replicated(2));
  const auto columns = program.value({4, 4}, F16, sharded(1, 2));
  const auto solo = program.value({4, 4}, F16, replicated(2));
  // There are three tiles, but every value lies on tiles 0 and 1 only.
  LoweringState state = state_of(program.graph, 3);

  EXPECT_EQ(state.find_local_shard(rows, 1).value(), piece(state, rows, 1));
  // A known value with no piece on the tile gives an empty optional; only an unknown value is an
  // error.
  EXPECT_EQ(state.find_local_shard(rows, 2).value(), std::nullopt);
  EXPECT_EQ(state.find_local_shard(value_id(9), 0),
            std::unexpected(LowLoweringError(low_lowering_error::UnknownValue{value_id(9)})));

  // Both replicas have the extents of the whole value: the one on the target's tile wins, and
  // without one there the first.
  const LowShardId whole = piece(state, copies, 1);
  EXPECT_EQ(state.corresponding_shard(copies, piece(state, solo, 1)), whole);
  // With solo's piece moved to tile 2, where copies has no replica, the first canonical replica,
  // on tile 0, is chosen.
  state.shards[piece(state, solo, 1).index()].tile = 2;
  EXPECT_EQ(state.corresponding_shard(copies, piece(state, solo, 2)), piece(state, copies, 0));
  // Nothing of the value has the target's extents.
  EXPECT_EQ(state.corresponding_shard(columns, piece(state, rows, 0)),
            std::unexpected(LowLoweringError(low_lowering_error::UnknownValue{columns})));

  // After aliasing, the columns piece's storage root is the copies shard.
  state.alias_shard(piece(state, columns, 0), whole);
  EXPECT_EQ(state.storage_root(piece(state, columns, 0)), whole);
}

TEST(LowerRepeat, ARearrangementOfTheCarriedArgumentIsReadBeforeTheYieldIsWritten) {
  // Carried a and invariant w; r is a streamed rearrangement that the next operation reads as
  // dispatched slices, the way a matrix product gathers its operand block by block.
  struct Case {
    std::string name;
    bool of_carried;  // r rearranges a, else w
    bool feeds_yield; // r's consumer produces the yield, else an earlier value
    bool deferred;
  };
  // Only a rearrangement of the carried argument that the yield's producer reads is materialized.
  // The invariant case and the earlier-consumer case stay deferred.
  const std::vector<Case> cases = {
      {"carried argument read by the yield's producer", true, true, false},
      {"invariant argument read by the yield's producer", false, true, true},
      {"carried argument read before the yield's producer", true, false, true},
  };
  for (const Case& each : cases) {
    ProgramBuilder program;
    const auto x = program.value({4, 4}, F16, sharded(0, 2));
    const auto outer = program.value({4, 4}, F16, sharded(0, 2));
    const auto result = program.value({4, 4}, F16, sharded(0, 2));
    const auto a = program.value({4, 4}, F16, sharded(0, 2));
    const auto w = program.value({4, 4}, F16, sharded(0, 2));
    const auto r = program.value({4, 4}, F16, sharded(1, 2));
    const auto t = program.value({4, 4}, F16, sharded(0, 2));
    const auto y = program.value({4, 4}, F16, sharded(0, 2));
    const mid::MidGraph& graph = program.graph;
    // r retiles to columns and is read as dispatch slices, while w is always read complete.
    const auto slices = OperandMaterialization::DispatchSlices;
    const auto complete = OperandMaterialization::Complete;

    mid::MidRepeat repeat;
    repeat.count = 4;
    repeat.carried_inputs = 1;
    repeat.invariant_inputs = 1;
    repeat.body.arguments = {a, w};
    repeat.body.yields = {y};
    std::vector<mid::MidOperation>& body = repeat.body.operations;
    body.push_back(conversion(graph, 1, each.of_carried ? a : w, r,
                              mid::ConversionStrategy::DirectRetile, slices));
    if (each.feeds_yield) {
      body.push_back(operator_operation(graph, 2, {r, w}, y, {slices, complete}));
    } else {
      body.push_back(operator_operation(graph, 2, {r}, t, {slices}));
      body.push_back(operator_operation(graph, 3, {t, w}, y, {complete, complete}));
    }
    // The initial carried value x feeds a, and the invariant outer feeds w.
    const mid::MidOperation looped = repeat_operation(4, {x, outer}, {result}, repeat);

    // The operators that follow cannot be lowered yet; what matters is what became of r.
    RepeatLowering lowered = lowered_repeat(program, looped, 2);
    // Deferral is recorded per value whatever the outcome; the outcome is ignored because the
    // operators that follow fail.
    EXPECT_EQ(lowered.state.deferred_conversions.contains(r), each.deferred) << each.name;
    const std::span<const LowShardId> rearranged = lowered.state.value_shards(r).value();
    for (const LowShardId shard : rearranged) {
      // Deferred shards stay Unmaterialized; otherwise the retiling has given them content.
      EXPECT_EQ(std::holds_alternative<shard_definition::Unmaterialized>(
                    lowered.state.shard(shard).definition),
                each.deferred)
          << each.name;
    }
    // RepeatLowering in full, the retiling moved the argument's pieces into r.
    EXPECT_EQ(lowered.state.phases.empty() && lowered.state.local_copies.empty(), each.deferred)
        << each.name;
  }
}

} // namespace
} // namespace tavix_codegen::low
