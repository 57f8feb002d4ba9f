// The strides of iterated blocks against placement, their one reader that sizes them: a block
// that placement takes keeps its stride, and one whose member's storage outgrows the stride, by
// what work outside the loop or an alias asks of it, gets a stride placement takes.
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "low/lowering/lowering_state.hpp"
#include "place/program_builder.hpp"
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/place/placement.hpp"

// A namespace of its own: the unit's tests compile as one translation unit, and another of them
// has a program builder of its own.
namespace tavix_codegen::low::iterated_stride_tests {

using place::testing::aligned;
using place::testing::operator_requirements;
using place::testing::ProgramBuilder;

// Two 100-byte blocks at a stride of 104, as the loop body asks for them, and the loop's
// argument, which the body reads.
struct IteratedBlocks {
  std::vector<LowShardId> inputs;
  LowShardId argument;
  RepeatRun run;
};

// Kernel requirements with the one given operand requirement and a DistinctElements relation on
// input 0. Every case using it expects the stride to grow to a whole memory element of the block's
// class.
KernelRequirements distinct_input(mid::OperandRequirement requirement = {}) {
  return operator_requirements(
      {requirement}, {}, {mid::memory_relation::DistinctElements{{mid::memory_operand::Input{0}}}});
}

struct WideningCase {
  // Shown through SCOPED_TRACE, so a failing expectation names its case.
  const char* story;
  // Memory class of both blocks and of the argument.
  mid::MemoryClass memory_class;
  // Adds work around the loop; `blocks.run` is appended to tile 0 after it.
  std::function<void(ProgramBuilder&, IteratedBlocks&)> around;
  // Expected stride after widening. 104 means the stride is kept and placement already accepts the
  // unwidened program; any other value means placement refuses the unwidened program with
  // IteratedStride.
  std::uint32_t stride;
  // What every block's address must be a multiple of.
  std::uint32_t alignment;
};

TEST(WidenIteratedStrides, ABlockPlacementTakesKeepsItsStrideAndOneItRefusesIsWidened) {
  const std::vector<WideningCase> cases = {
      {"only the loop reads the blocks", place::testing::STANDARD,
       [](ProgramBuilder&, IteratedBlocks&) {}, 104, 8},
      {"an access tail outside the loop that the stride's padding covers", place::testing::STANDARD,
       [](ProgramBuilder& builder, IteratedBlocks& blocks) {
         // Reads the second block on tile 0. Taking aligned's arguments as alignment and tail,
         // which the expected numbers fit, 100 bytes plus a 4-byte tail is 104, inside the stride.
         builder.kernel(builder.tile(0), {blocks.inputs[1]}, builder.shard(0, 4),
                        operator_requirements({aligned(8, 4)}));
       },
       104, 8},
      {"an access tail outside the loop beyond the stride", place::testing::STANDARD,
       [](ProgramBuilder& builder, IteratedBlocks& blocks) {
         // Here 100 plus a 16-byte tail is 116, which rounded up to the alignment of 8 gives the
         // expected 120.
         builder.kernel(builder.tile(0), {blocks.inputs[1]}, builder.shard(0, 4),
                        operator_requirements({aligned(8, 16)}));
       },
       120, 8},
      {"an access tail and a wider alignment outside the loop", place::testing::STANDARD,
       [](ProgramBuilder& builder, IteratedBlocks& blocks) {
         // The same 116 bytes rounded up to an alignment of 64 give 128, and the first block's
         // address must then be a multiple of 64.
         builder.kernel(builder.tile(0), {blocks.inputs[0]}, builder.shard(0, 4),
                        operator_requirements({aligned(64, 16)}));
       },
       128, 64},
      {"elements of its own asked outside the loop", place::testing::STANDARD,
       [](ProgramBuilder& builder, IteratedBlocks& blocks) {
         // Distinct elements give the block a whole standard memory element, so both stride and
         // alignment become that element size.
         builder.kernel(builder.tile(0), {blocks.inputs[0]}, builder.shard(0, 4),
                        distinct_input(aligned(8, 16)));
       },
       mid::STANDARD_MEMORY_ELEMENT_BYTES, mid::STANDARD_MEMORY_ELEMENT_BYTES},
      {"elements of its own for interleaved blocks", place::testing::INTERLEAVED,
       [](ProgramBuilder& builder, IteratedBlocks& blocks) {
         // Only the default operand requirement; the interleaved class alone sets the element size
         // the stride grows to.
         builder.kernel(builder.tile(0), {blocks.inputs[1]}, builder.shard(0, 4), distinct_input());
       },
       mid::INTERLEAVED_MEMORY_ELEMENT_BYTES, mid::INTERLEAVED_MEMORY_ELEMENT_BYTES},
      {"elements of its own asked by the loop body of its argument", place::testing::STANDARD,
       [](ProgramBuilder& builder, IteratedBlocks& blocks) {
         // A second body kernel asks distinct elements of the argument, and the request reaches
         // the blocks the argument stands for.
         builder.kernel(blocks.run.body, {blocks.argument}, builder.shard(0, 4), distinct_input());
       },
       mid::STANDARD_MEMORY_ELEMENT_BYTES, mid::STANDARD_MEMORY_ELEMENT_BYTES},
      {"elements of its own asked through another loop's invariant argument",
       place::testing::STANDARD,
       [](ProgramBuilder& builder, IteratedBlocks& blocks) {
         // A second loop on tile 0 holds the second block as an invariant bound to its own
         // 100-byte argument, and its body's distinct request reaches the block through that
         // binding.
         RepeatRun other = ProgramBuilder::repeat_on(0);
         const LowShardId argument = builder.shard(0, 100);
         other.invariants.push_back(
             RepeatInvariant{.input = blocks.inputs[1], .argument = argument});
         builder.kernel(other.body, {argument}, builder.shard(0, 4), distinct_input());
         // Repeated here, before `blocks.run` is appended, so the run under test stays the last in
         // `repeat_runs`.
         builder.repeat(builder.tile(0), std::move(other));
       },
       mid::STANDARD_MEMORY_ELEMENT_BYTES, mid::STANDARD_MEMORY_ELEMENT_BYTES},
      {"an alias of a block larger than the stride", place::testing::STANDARD,
       [](ProgramBuilder& builder, IteratedBlocks& blocks) {
         // A 200-byte alias of the first block makes that block's storage span 200 bytes, so the
         // stride becomes 200 while the alignment stays 8.
         const LowShardId alias = builder.shard(0, 200, place::testing::STANDARD,
                                                shard_definition::Alias{blocks.inputs[0]});
         // A reader of the alias on tile 0, so the alias takes part in the program.
         builder.kernel(builder.tile(0), {alias}, builder.shard(0, 4));
       },
       200, 8},
  };
  for (const WideningCase& each : cases) {
    SCOPED_TRACE(each.story);
    ProgramBuilder builder(1);
    // Three 100-byte shards on tile 0 in the case's memory class: the two blocks, then the
    // argument.
    IteratedBlocks blocks{.inputs = {builder.shard(0, 100, each.memory_class),
                                     builder.shard(0, 100, each.memory_class)},
                          .argument = builder.shard(0, 100, each.memory_class),
                          .run = ProgramBuilder::repeat_on(0)};
    // The starting stride of 104, 4 bytes over each block, with alignment 8; each case's `stride`
    // is compared with what widening leaves here.
    blocks.run.iterated.push_back(RepeatIterated{
        .inputs = blocks.inputs, .argument = blocks.argument, .stride_bytes = 104, .alignment = 8});
    // The body's own reader of the argument, the loop's only use of the blocks in the first case.
    builder.kernel(blocks.run.body, {blocks.argument}, builder.shard(0, 4));
    each.around(builder, blocks);
    builder.repeat(builder.tile(0), std::move(blocks.run));
    // Kept unchanged both to compare against after widening and to see how placement treats the
    // unwidened program.
    const LowProgram before = builder.program;

    LowProgram program = before;
    // Rewrites the program in place.
    widen_iterated_strides(program);
    // The last repeat run is `blocks.run`, since it is repeated after any loop a case adds, and
    // its one iterated entry is at the front.
    const RepeatIterated& widened = program.repeat_runs.back().iterated.front();
    EXPECT_EQ(widened.stride_bytes, each.stride);
    // Nothing but the stride changes.
    LowProgram restored = program;
    // Putting the old stride back must reproduce `before` exactly, so a change to any other field
    // fails this check.
    restored.repeat_runs.back().iterated.front().stride_bytes = 104;
    EXPECT_EQ(restored, before);

    // Placed as well, to check that the original stride is refused just when widening changed it.
    const auto placed_before = place::place(before);
    const auto placed = place::place(program);
    // ASSERT rather than EXPECT, because the address checks below dereference `placed`.
    ASSERT_TRUE(placed.has_value()) << place::testing::outcome(placed);
    if (each.stride == 104) {
      EXPECT_EQ(place::testing::outcome(placed_before), "ok");
    } else {
      EXPECT_EQ(place::testing::outcome(placed_before),
                place::testing::error_text(place::placement_error::IteratedStride{}));
    }
    // `at` throws if a block was given no address.
    const std::uint32_t first = placed->shard_addresses.at(blocks.inputs[0]);
    EXPECT_EQ(placed->shard_addresses.at(blocks.inputs[1]), first + each.stride);
    // With both the first address and the stride multiples of the alignment, every later block's
    // address is one too.
    EXPECT_EQ(first % each.alignment, 0u);
    EXPECT_EQ(each.stride % each.alignment, 0u);
  }
}

} // namespace tavix_codegen::low::iterated_stride_tests
