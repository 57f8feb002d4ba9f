// The tile-code emitter: exact code of each step form, the invocation and repeat frames, host
// phases, symbol lookups, the merge of exchange rows and the emitter's failures.
#include "tavix_codegen/emit.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "root/emitter.hpp"
#include "support/tile_program_steps.hpp"
#include "tavix_codegen/tile_code.hpp"

namespace tavix_codegen {
namespace {

using namespace testing;

// Together with BRANCH_TO_REGISTER_0 this word forms the two-word tail that `with_final_jump`
// adds. It matches only while the completion routine stays at 0x50004; at 0x100000 the
// empty-program test expects four different words instead.
constexpr std::uint32_t JUMP_TO_COMPLETE_HIGH = 0x19050004; // register 0 = 0x50004
constexpr std::uint32_t BRANCH_TO_REGISTER_0 = 0x43000000;
// Each call word's target is an address in `all_symbols`, so these constants hold only while that
// table keeps those addresses.
constexpr std::uint32_t CALL_SAMPLE = 0x18A14004;      // call 0x50010, return register 10
constexpr std::uint32_t CALL_COPY_U16 = 0x18A14008;    // call 0x50020, return register 10
constexpr std::uint32_t CALL_GEMM = 0x18A14400;        // call 0x51000, return register 10
constexpr std::uint32_t CALL_HOST_RUN = 0x18914002;    // call 0x50008, return register 9
constexpr std::uint32_t CALL_REPEAT_CALL = 0x18914003; // call 0x5000C, return register 9
constexpr std::uint32_t CALL_PATCH_ROW = 0x18914009;   // call 0x50024, return register 9

// Every runtime routine the emitter may call, plus one kernel, "gemm". Tests drop one name with
// `without` to provoke its missing-symbol failure; "softmax" is deliberately absent.
SymbolTable all_symbols() {
  return {
      {"tavix_stack_static_worker_barrier", 0x50000},
      {"tavix_stack_static_complete", 0x50004},
      {"tavix_stack_static_host_run", 0x50008},
      {"tavix_stack_static_repeat_call", 0x5000C},
      {"tavix_stack_static_sample_cycle", 0x50010},
      {"tavix_stack_static_patch_word", 0x50014},
      {"tavix_stack_static_copy_u16", 0x50020},
      {"tavix_stack_static_patch_row", 0x50024},
      {"gemm", 0x51000},
  };
}

// A full table minus one name, so exactly one lookup can fail.
SymbolTable without(std::string_view name) {
  SymbolTable symbols = all_symbols();
  symbols.erase(std::string(name));
  return symbols;
}

// Every program here is built for tile 5, which is why failures below name "tile 5". Defaults are
// default options, an empty host program and the full symbol table.
[[nodiscard]] std::expected<GeneratedProgram, CodegenError>
emit_with(const std::vector<TileStep>& steps, CodegenOptions options = {},
          const HostProgram& host = {}, const SymbolTable& symbols = all_symbols()) {
  return emit(program_of(steps, 5), symbols, host, options);
}

// The code words, or no words with the failure shown by the test's expectation.
std::vector<std::uint32_t> words_of(const std::expected<GeneratedProgram, CodegenError>& result) {
  // EXPECT rather than ASSERT, so the caller's own comparison still runs and reports its mismatch
  // against the empty list.
  EXPECT_TRUE(result.has_value()) << outcome(result);
  return result ? code_words(result->bytes) : std::vector<std::uint32_t>{};
}

// Every successful emission ends with the jump to the completion routine, so expected word lists
// are written without it and completed here.
std::vector<std::uint32_t> with_final_jump(std::vector<std::uint32_t> words) {
  words.push_back(JUMP_TO_COMPLETE_HIGH);
  words.push_back(BRANCH_TO_REGISTER_0);
  return words;
}

// A reference program: one repeat of `count` iterations with one
// pointer around an active exchange whose word 0 is patched per iteration.
TileProgram worked_example(std::uint32_t count) {
  // A one-row active exchange at 0x60000 whose word 0 is replaced on each iteration.
  ExchangeStep exchange = active_exchange_step(0x60000, {0, RETURN});
  // The patch table at 0x61000 holds `count` values, one per iteration of the repeat.
  exchange.repeat_patches.push_back(
      ExchangePatch{0, {0x61000, std::vector<std::uint32_t>(count, 0xAB)}});
  // One repeat pointer starting at 0x70000 with stride 64, matching the "pointer += 64" words
  // below.
  return program_of({repeat(count, {{0x70000, 64}}, {exchange})});
}

TEST(Emit, WorkedExampleWordForWord) {
  // Only the three routines this program calls are present. The emitter looks up nothing else, so
  // any other lookup would fail the test.
  const SymbolTable symbols{{"tavix_stack_static_worker_barrier", 0x50000},
                            {"tavix_stack_static_complete", 0x50004},
                            {"tavix_stack_static_patch_word", 0x50014}};
  // The count ranges from 1 to 0xFFFFF. It is OR'd into the two load words for slot 0 and the
  // patch call, and no other word depends on it.
  for (const std::uint32_t count : {1u, 2u, 128u, 0xFFFFFu}) {
    // A fixed code address fixes every absolute branch target. The loop start S is word 5 at
    // 0x52014, which is the address that appears in the jump-back word.
    const auto generated = emit(worked_example(count), symbols, HostProgram{},
                                CodegenOptions{.code_address = 0x52000});
    const std::vector<std::uint32_t> expected{
        0x22BBFFF8,                     // push the 8-byte repeat frame
        0x19000000 | count, 0x4FB0F000, // slot 0 = count
        0x19070000,         0x4FB0F001, // slot 1 = 0x70000
        0x19260000,         0x19361000, 0x01B4F000, 0x19500000 | count, 0x18914005, // patch word 0
        0x19870000,         0x438080A4, 0x43F080A7,             // incoming base; 0xA7 = 0
        0x18714000,         0x19800001, 0x438080A6, 0x41800003, // barrier, 0xA6 = 1, sync
        0x18A18000,                                             // call the row
        0x01B0F001,         0x22000040, 0x4FB0F001,             // pointer += 64
        0x01B0F000,         0x2200FFFF, 0x4FB0F000,             // slot 0 -= 1
        0x1301481B,         0x19052014, 0x43000000,             // exit or jump back to S
        0x22BB0008,                                             // pop the frame
        0x19050004,         0x43000000,                         // jump to the completion routine
    };
    EXPECT_EQ(words_of(generated), expected) << "count " << count;
    ASSERT_TRUE(generated.has_value());
    // Two rows are placed: the exchange row itself and the per-iteration patch table at 0x61000.
    ASSERT_EQ(generated->exchange_rows.size(), 2u);
    EXPECT_EQ(generated->exchange_rows[0], (PlacedExchangeRow{0x60000, {0, RETURN}}));
    EXPECT_EQ(generated->exchange_rows[1].address, 0x61000u);
  }
}

TEST(Emit, EmptyProgramIsAJumpToTheCompletionRoutine) {
  EXPECT_EQ(words_of(emit_with({})), with_final_jump({}));
  EXPECT_TRUE(emit_with({})->exchange_rows.empty());

  // Moving the completion routine to 0x100000 turns the final jump into a different four-word
  // sequence.
  SymbolTable far_symbols = all_symbols();
  far_symbols["tavix_stack_static_complete"] = 0x100000;
  EXPECT_EQ(words_of(emit_with({}, {}, {}, far_symbols)),
            (std::vector<std::uint32_t>{0x19000100, 0x4200A00C, 0x22000000, 0x43000000}));

  // Even an empty program needs the completion routine, because every emission ends with the jump
  // to it.
  EXPECT_EQ(outcome(emit_with({}, {}, {}, without("tavix_stack_static_complete"))),
            invalid_text("missing runtime symbol tavix_stack_static_complete"));
}

// checkpoint(2) fails validation, so these two checks fix the order. A zero invocation count is
// reported before validation, and validation is reported before the empty symbol table can fail
// any lookup.
TEST(Emit, ChecksInvocationsThenValidationBeforeAnySymbol) {
  EXPECT_EQ(outcome(emit_with({checkpoint(2)}, {.invocations = 0})),
            invalid_text("invocation count must be nonzero"));
  EXPECT_EQ(outcome(emit_with({checkpoint(2)}, {}, {}, SymbolTable{})),
            invalid_text("checkpoint breakpoint must be zero or one"));
}

// With several invocations the body is emitted once inside a counted loop. A is word 3 (0x5200C)
// after the frame push and the slot-0 store, and D is word 10 (0x52028).
TEST(Emit, SeveralInvocationsLoopOverTheBodyOnce) {
  const auto generated = emit_with({checkpoint(0)}, {.code_address = 0x52000, .invocations = 3});
  EXPECT_EQ(words_of(generated),
            with_final_jump({
                0x22BBFFF8, 0x19000003, 0x4FB0F000, // push the frame, slot 0 = 3
                0x41801000,                         // A (0x5200C): the body
                0x01B0F000, 0x2200FFFF, 0x4FB0F000, // slot 0 -= 1
                0x1301480A,                         // exit to D (0x52028)
                0x1905200C, 0x43000000,             // jump back to A
                0x22BB0008,                         // D: pop the frame
            }));
}

// `initialize` runs once before the invocation frame, while `inputs` and `outputs` run on every
// iteration, around the (here empty) body.
TEST(Emit, HostPhasesFrameTheInvocationLoop) {
  const HostProgram host{.initialize = {{0x100, false, std::nullopt}},
                         .inputs = {{0x200, false, std::nullopt}},
                         .outputs = {{0x300, false, std::nullopt}}};
  EXPECT_EQ(
      words_of(emit_with({}, {.invocations = 2}, host)),
      with_final_jump({
          0x19200001, 0x19300100, CALL_REPEAT_CALL, // initialize, once
          0x22BBFFF8, 0x19000002, 0x4FB0F000,       // push the invocation frame
          0x19200001, 0x19300200, CALL_REPEAT_CALL, // A (0x18): inputs
          0x19200001, 0x19300300, CALL_REPEAT_CALL, // outputs
          0x01B0F000, 0x2200FFFF, 0x4FB0F000,       0x13000012, 0x19000018, 0x43000000, 0x22BB0008,
      }));
}

// Each phase is an address, whether it is active, and an optional run table. Consecutive phases
// merge into one call when they can run together.
TEST(Emit, HostPhaseRuns) {
  const HostPhase inactive_a{0x1000, false, std::nullopt};
  const HostPhase inactive_b{0x2000, false, std::nullopt};
  const HostPhase inactive_c{0x3000, false, std::nullopt};
  const HostPhase active_a{0x1000, true, 0x8000};
  const HostPhase active_a_again{0x1000, true, 0x8800};
  const HostPhase active_b{0x2000, true, 0x9000};
  struct RunCase {
    std::string_view name;
    std::vector<HostPhase> phases;
    std::vector<std::uint32_t> words;
  };
  // Inactive phases merge whatever their addresses. Active phases merge only at the same address
  // and then use the first phase's run table (0x8000, not 0x8800). Any change between active and
  // inactive starts a new run.
  const std::vector<RunCase> cases = {
      {"inactive phases run together whatever their addresses",
       {inactive_a, inactive_b, inactive_c},
       {0x19200003, 0x19301000, CALL_REPEAT_CALL}},
      {"active phases at different addresses run apart",
       {active_a, active_b},
       {0x19200001, 0x19308000, 0x19401000, CALL_HOST_RUN, 0x19200001, 0x19309000, 0x19402000,
        CALL_HOST_RUN}},
      {"active phases at one address run together with the first run table",
       {active_a, active_a_again},
       {0x19200002, 0x19308000, 0x19401000, CALL_HOST_RUN}},
      {"a change of activity ends a run",
       {active_a, inactive_b, inactive_c, active_a},
       {0x19200001, 0x19308000, 0x19401000, CALL_HOST_RUN, 0x19200002, 0x19302000, CALL_REPEAT_CALL,
        0x19200001, 0x19308000, 0x19401000, CALL_HOST_RUN}},
  };
  for (const RunCase& test : cases)
    EXPECT_EQ(words_of(emit_with({}, {}, {.initialize = test.phases})), with_final_jump(test.words))
        << test.name;

  // The check applies to `outputs` as well as `initialize`: an active phase must carry a run
  // table.
  EXPECT_EQ(outcome(emit_with({}, {}, {.outputs = {{0x1000, true, std::nullopt}}})),
            invalid_text("active host phase has no run table"));
}

// Each routine is needed only by its own user. The barrier is needed by an active exchange in a
// repeat, host_run by an active host phase, repeat_call by inactive host phases, and sample_cycle
// by a profile address.
TEST(Emit, LooksUpRuntimeRoutinesOnlyWhenCalled) {
  // Only inactive host phases and exchanges: neither the host-run routine nor the barrier.
  SymbolTable minimal{{"tavix_stack_static_complete", 0x50004},
                      {"tavix_stack_static_repeat_call", 0x5000C}};
  // An inactive exchange plus an inactive host phase need nothing beyond completion and
  // repeat_call.
  EXPECT_EQ(outcome(emit_with({inactive_exchange()}, {},
                              {.inputs = {{0x1000, false, std::nullopt}}}, minimal)),
            "ok");

  EXPECT_EQ(outcome(emit_with({repeat(2, {}, {active_exchange_step()})}, {}, {},
                              without("tavix_stack_static_worker_barrier"))),
            invalid_text("missing runtime symbol tavix_stack_static_worker_barrier"));
  EXPECT_EQ(outcome(emit_with({}, {}, {.inputs = {{0x1000, true, 0x8000}}},
                              without("tavix_stack_static_host_run"))),
            invalid_text("missing runtime symbol tavix_stack_static_host_run"));
  EXPECT_EQ(outcome(emit_with({}, {}, {.inputs = {{0x1000, false, std::nullopt}}},
                              without("tavix_stack_static_repeat_call"))),
            invalid_text("missing runtime symbol tavix_stack_static_repeat_call"));
  EXPECT_EQ(outcome(emit_with({}, {.initial_profile_address = 0x7E000}, {},
                              without("tavix_stack_static_sample_cycle"))),
            invalid_text("missing runtime symbol tavix_stack_static_sample_cycle"));
}

// Consecutive halfword copies merge into one copy_u16 call followed by their (source, destination)
// pairs in step order. A profile sample or any other step splits the run.
TEST(Emit, HalfwordCopyRuns) {
  const StepProfile sample_before{.before = 0x7F000, .after = std::nullopt};
  const StepProfile sample_after{.before = std::nullopt, .after = 0x7F000};
  // `halfword_copy` yields a ComputeStep, so a profile is attached the same way as for a kernel
  // call.
  const auto profiled = [](ComputeStep step, StepProfile profile) {
    step.profile = profile;
    return step;
  };
  struct CopyCase {
    std::string_view name;
    std::vector<TileStep> steps;
    std::vector<std::uint32_t> words;
  };
  const std::vector<CopyCase> cases = {
      {"three copies in one call with their table",
       {halfword_copy(0x100, 0x200), halfword_copy(0x104, 0x204), halfword_copy(0x108, 0x208)},
       {0x19400003, CALL_COPY_U16, 0x100, 0x200, 0x104, 0x204, 0x108, 0x208}},
      {"a sample before the second copy starts a new run",
       {halfword_copy(0x100, 0x200), profiled(halfword_copy(0x104, 0x204), sample_before),
        halfword_copy(0x108, 0x208)},
       {0x19400001, CALL_COPY_U16, 0x100, 0x200, 0x1927F000, CALL_SAMPLE, 0x19400002, CALL_COPY_U16,
        0x104, 0x204, 0x108, 0x208}},
      {"a sample after the second copy ends the run there",
       {halfword_copy(0x100, 0x200), profiled(halfword_copy(0x104, 0x204), sample_after),
        halfword_copy(0x108, 0x208)},
       {0x19400002, CALL_COPY_U16, 0x100, 0x200, 0x104, 0x204, 0x1927F000, CALL_SAMPLE, 0x19400001,
        CALL_COPY_U16, 0x108, 0x208}},
      {"another step ends the run",
       {halfword_copy(0x100, 0x200), checkpoint(0), halfword_copy(0x104, 0x204)},
       {0x19400001, CALL_COPY_U16, 0x100, 0x200, 0x41801000, 0x19400001, CALL_COPY_U16, 0x104,
        0x204}},
      {"a copy of two halfwords is an ordinary call",
       {compute("tavix_stack_static_copy_u16", {AbsoluteAddress{0x100}}, {2},
                AbsoluteAddress{0x200})},
       {0x19200200, 0x19300100, 0x19400002, CALL_COPY_U16}},
  };
  for (const CopyCase& test : cases)
    EXPECT_EQ(words_of(emit_with(test.steps)), with_final_jump(test.words)) << test.name;

  // A missing copy_u16 is reported as a runtime symbol for a halfword copy, but as a missing
  // kernel symbol of tile 5 when it is called as an ordinary compute step.
  const SymbolTable no_copy = without("tavix_stack_static_copy_u16");
  EXPECT_EQ(outcome(emit_with({halfword_copy(0x100, 0x200)}, {}, {}, no_copy)),
            invalid_text("missing runtime symbol tavix_stack_static_copy_u16"));
  EXPECT_EQ(outcome(emit_with({compute("tavix_stack_static_copy_u16", {AbsoluteAddress{0x100}}, {2},
                                       AbsoluteAddress{0x200})},
                              {}, {}, no_copy)),
            invalid_text("tile 5 references missing kernel symbol tavix_stack_static_copy_u16"));
}

TEST(Emit, ComputeCallsWithRepeatPointersAndCycleSamples) {
  // Pointer 0 starts at 0x70000 with stride 0; pointer 1 starts at 0x74000 with stride 0x10000.
  // The output address is pointer 1 plus 0x10.
  ComputeStep kernel = compute("gemm", {RepeatPointerAddress{0, 0}, AbsoluteAddress{0x72000}},
                               {64, 0x12345678}, RepeatPointerAddress{1, 0x10});
  // The frame is 8 bytes with one pointer, as in the worked example, and 16 with two.
  const auto generated = emit_with({repeat(2, {{0x70000, 0}, {0x74000, 0x10000}}, {kernel})},
                                   {.code_address = 0x52000});
  // The zero stride still reloads and stores pointer 0 with no add, while the stride of 0x10000
  // takes three add words. The small argument 64 loads in one word; 0x12345678 takes three.
  EXPECT_EQ(words_of(generated),
            with_final_jump({
                0x22BBFFF0,                         // a 16-byte frame for two pointers
                0x19000002, 0x4FB0F000,             // slot 0 = 2
                0x19070000, 0x4FB0F001,             // slot 1 = 0x70000
                0x19074000, 0x4FB0F002,             // slot 2 = 0x74000
                0x01B2F002, 0x22220010,             // S: output = pointer 1 + 0x10
                0x01B3F001,                         // input 0 = pointer 0
                0x19472000,                         // input 1
                0x19500040,                         // argument 64
                0x19612345, 0x4266A00C, 0x22660678, // argument 0x12345678
                CALL_GEMM,  0x01B0F001, 0x4FB0F001, // stride 0: no add
                0x01B0F002, 0x22007FFF, 0x22007FFF, 0x22000002, 0x4FB0F002, // stride 0x10000
                0x01B0F000, 0x2200FFFF, 0x4FB0F000,                         // slot 0 -= 1
                0x1301481D, 0x1905201C, 0x43000000, // exit to D (0x52074) or back to S
                0x22BB0010,                         // pop the frame
            }));

  kernel = compute("gemm", {AbsoluteAddress{0x71000}}, {});
  // Samples come in this order: initial profile address, the step's before, the call, the step's
  // after, the final profile address, then the completion jump.
  kernel.profile = {.before = 0x7F000, .after = 0x7F004};
  EXPECT_EQ(
      words_of(emit_with({kernel},
                         {.initial_profile_address = 0x7E000, .final_profile_address = 0x7E004})),
      with_final_jump({0x1927E000, CALL_SAMPLE, 0x1927F000, CALL_SAMPLE, 0x19270000, 0x19371000,
                       CALL_GEMM, 0x1927F004, CALL_SAMPLE, 0x1927E004, CALL_SAMPLE}));

  // Names absent from the table fail as missing kernel symbols of the tile.
  EXPECT_EQ(outcome(emit_with({compute("softmax", {AbsoluteAddress{0x71000}}, {})})),
            invalid_text("tile 5 references missing kernel symbol softmax"));
}

TEST(Emit, CheckpointIsOneWordWithItsBreakpoint) {
  CheckpointStep step = checkpoint(1);
  // An operation number and a profile change nothing: a checkpoint emits one word with no sample
  // calls.
  step.operation = 42;
  step.profile = {.before = 0x7F000, .after = 0x7F004};
  EXPECT_EQ(words_of(emit_with({step})), with_final_jump({0x41801001}));
}

// The setup patch is called through patch_row after the before-sample and ahead of the exchange
// itself.
TEST(Emit, SetupPatchBeforeAnInactiveExchange) {
  ExchangeStep step = inactive_exchange(0x60000);
  step.setup_patch = ExchangeSetupPatch{{0x62000, {0, 4}}, {0x63000, {7, 8}}};
  step.profile = {.before = 0x7F000, .after = std::nullopt};
  const auto generated = emit_with({step});
  EXPECT_EQ(words_of(generated),
            with_final_jump({
                0x1927F000, CALL_SAMPLE,                                        // before
                0x19260000, 0x19362000, 0x19463000, 0x19500002, CALL_PATCH_ROW, // setup patch
                0x19800000, 0x438080A4, 0x43F080A7,                             // 0xA4, 0xA7
                0x40C00000, 0x41800001,                                         // inactive
                0x18A18000,                                                     // call the row
            }));
  ASSERT_TRUE(generated.has_value());
  // Both setup tables are placed as rows beside the exchange row, in ascending address order.
  EXPECT_EQ(
      generated->exchange_rows,
      (std::vector<PlacedExchangeRow>{{0x60000, {RETURN}}, {0x62000, {0, 4}}, {0x63000, {7, 8}}}));

  EXPECT_EQ(outcome(emit_with({step}, {}, {}, without("tavix_stack_static_patch_row"))),
            invalid_text("missing runtime symbol tavix_stack_static_patch_row"));
}

// Rows placed by a list of exchange steps: their addresses in product order, or the failure.
std::string placed_rows(const std::vector<TileStep>& steps) {
  const auto generated = emit_with(steps);
  if (!generated)
    return outcome(generated);
  std::string addresses;
  for (const PlacedExchangeRow& row : generated->exchange_rows)
    addresses += fmt::format("{:#x} ", row.address);
  return addresses;
}

// The offsets table starts at the unaligned 0x61002 with one word, the values table is at 0x63000,
// and the exchange row is at 0x64000.
ExchangeStep with_unaligned_setup_offsets(std::uint32_t offsets_word) {
  ExchangeStep step = inactive_exchange(0x64000);
  step.setup_patch = ExchangeSetupPatch{{0x61002, {offsets_word}}, {0x63000, {1}}};
  return step;
}

TEST(Emit, MergesExchangeRowsByAddress) {
  const std::string conflict = invalid_text("different exchange rows share an address");
  struct RowCase {
    std::string_view name;
    std::vector<TileStep> steps;
    std::string expected;
  };
  // A row of n words covers 4n bytes from its address. {1, RETURN} at 0x60000 ends at 0x60008, so
  // a row there abuts it; {1, 2, RETURN} reaches 0x6000C, so a row at 0x60004 must write 2 and
  // then RETURN.
  const std::vector<RowCase> cases = {
      {"a shared row is placed once",
       {inactive_exchange(0x60000), inactive_exchange(0x60000)},
       "0x60000 "},
      {"rows in ascending address order",
       {inactive_exchange(0x64000), inactive_exchange(0x60000)},
       "0x60000 0x64000 "},
      {"different words at one address",
       {inactive_exchange(0x60000), active_exchange_step(0x60000, {0, RETURN})},
       conflict},
      {"a row that is a prefix of another at its address",
       {active_exchange_step(0x60000, {5, RETURN}),
        active_exchange_step(0x60000, {5, RETURN, 6, RETURN})},
       conflict},
      // Rows at different addresses that write one word differently cannot both be placed.
      {"overlap with a conflicting word",
       {active_exchange_step(0x60000, {1, 2, RETURN}), active_exchange_step(0x60004, {9, RETURN})},
       conflict},
      {"overlap that agrees on every shared word",
       {active_exchange_step(0x60000, {1, 2, RETURN}), active_exchange_step(0x60004, {2, RETURN})},
       "0x60000 0x60004 "},
      {"abutting rows",
       {active_exchange_step(0x60000, {1, RETURN}), active_exchange_step(0x60008, {5, RETURN})},
       "0x60000 0x60008 "},
      // The long first row reaches past the second into the third.
      {"conflict with a row two places back",
       {active_exchange_step(0x60000, {1, RETURN, 3, RETURN, 5, 6, 7, RETURN}),
        active_exchange_step(0x60008, {3, RETURN}), active_exchange_step(0x60010, {9, RETURN})},
       conflict},
      {"agreement with a row two places back",
       {active_exchange_step(0x60000, {1, RETURN, 3, RETURN, 5, 6, 7, RETURN}),
        active_exchange_step(0x60008, {3, RETURN}),
        active_exchange_step(0x60010, {5, 6, 7, RETURN})},
       "0x60000 0x60008 0x60010 "},
      // Setup-patch rows need not be aligned: the shared bytes are what must agree.
      {"unaligned overlap with agreeing bytes",
       {active_exchange_step(0x61000, {0x11223344, RETURN}), with_unaligned_setup_offsets(0x1122)},
       "0x61000 0x61002 0x63000 0x64000 "},
      {"unaligned overlap with a conflicting byte",
       {active_exchange_step(0x61000, {0x11223344, RETURN}), with_unaligned_setup_offsets(0x1123)},
       conflict},
  };
  for (const RowCase& test : cases)
    EXPECT_EQ(placed_rows(test.steps), test.expected) << test.name;
}

// The code is loaded at its address beside the rows it returns: every row it would cover, the
// patch tables included, and the caller's limit bound it; a row that only abuts it does not.
TEST(Emit, RefusesCodeThatLeavesItsRoom) {
  constexpr std::uint32_t START = 0x52000;
  // One exchange, through a setup patch whose tables lie where each case puts them: ten words.
  const auto patched_exchange = [](std::uint32_t row, std::uint32_t offsets,
                                   std::uint32_t values) -> std::vector<TileStep> {
    ExchangeStep step = active_exchange_step(row, {1, RETURN});
    step.setup_patch = ExchangeSetupPatch{{offsets, {0}}, {values, {1}}};
    return {step};
  };
  // Every row lies above 0x60000, well clear of the code from 0x52000, so only an explicit limit
  // can refuse it.
  const auto far = patched_exchange(0x60000, 0x61000, 0x62000);
  const auto generated = emit_with(far, {.code_address = START});
  ASSERT_TRUE(generated.has_value()) << outcome(generated);
  // `end` is one past the last code byte, so a limit equal to `end` still fits.
  const auto end = static_cast<std::uint32_t>(START + generated->bytes.size());
  // The refusal reports the lowest address that bounds the code: a covered row, a covered table or
  // the caller's limit.
  const auto refused = [&](std::uint32_t limit) {
    return tavix_platform::render(CodegenError{
        codegen_error::CodeMemory{.tile = 5, .start = START, .end = end, .limit = limit}});
  };

  struct RoomCase {
    std::string_view name;
    std::vector<TileStep> steps;
    std::optional<std::uint32_t> code_limit;
    std::string expected;
  };
  // A row starting at `end`, or one below that ends exactly at START, is accepted. One reaching
  // START - 4 with two words overlaps the code and is reported at START.
  const std::vector<RoomCase> cases = {
      {"rows far above, no limit", far, std::nullopt, "ok"},
      {"a limit at the code's end", far, end, "ok"},
      {"a limit one word short", far, end - 4, refused(end - 4)},
      {"a row right behind the code", patched_exchange(end, 0x61000, 0x62000), std::nullopt, "ok"},
      {"a row on the code's last word", patched_exchange(end - 4, 0x61000, 0x62000), std::nullopt,
       refused(end - 4)},
      {"an offsets table inside the code", patched_exchange(0x60000, START + 8, 0x62000),
       std::nullopt, refused(START + 8)},
      {"a values table at the code's start", patched_exchange(0x60000, 0x61000, START),
       std::nullopt, refused(START)},
      {"a row below that ends where the code starts", patched_exchange(START - 8, 0x61000, 0x62000),
       std::nullopt, "ok"},
      {"a row below that reaches into the code", patched_exchange(START - 4, 0x61000, 0x62000),
       std::nullopt, refused(START)},
      {"the lower of a row and the limit", patched_exchange(end - 4, 0x61000, 0x62000), end - 8,
       refused(end - 8)},
  };
  for (const RoomCase& test : cases)
    EXPECT_EQ(
        outcome(emit_with(test.steps, {.code_address = START, .code_limit = test.code_limit})),
        test.expected)
        << test.name;
  EXPECT_EQ(refused(START), fmt::format("CodeMemory {{ tile: 5, start: {}, end: {}, limit: {} }}",
                                        START, end, START));
}

// A loop's exit branch past the branch range cannot be encoded, but code that reaches so far has
// usually outgrown its room, and the room is the refusal that says so. Any later failure still
// yields to the branch, the first.
TEST(Emit, TheRoomComesBeforeAnExitBranchPastTheBranchRange) {
  // A loop of 12 words from 0x1FFFF0 exits at 0x20001C; the final jump takes two words more.
  constexpr std::uint32_t START = 0x1FFFF0;
  // An empty repeat with no pointers, here 12 words, whose exit branch target lies at or past
  // 0x200000.
  const std::vector<TileStep> loop = {repeat(2, {}, {})};
  const std::string past_range = schedule_text("brz operand");
  const auto refused = [](std::uint32_t start, std::uint32_t end, std::uint32_t limit) {
    return tavix_platform::render(CodegenError{
        codegen_error::CodeMemory{.tile = 5, .start = start, .end = end, .limit = limit}});
  };

  struct ExitCase {
    std::string_view name;
    std::vector<TileStep> steps;
    CodegenOptions options;
    std::string expected;
  };
  // With a limit, the room refusal replaces the branch failure. In the last case a later call also
  // cannot be encoded, and the reported failure goes back to the exit branch.
  const std::vector<ExitCase> cases = {
      {"no room to outgrow", loop, {.code_address = START}, past_range},
      {"a limit at the branch range",
       loop,
       {.code_address = START, .code_limit = 0x200000},
       refused(START, 0x200028, 0x200000)},
      // Six words of exchange after the loop.
      {"a row the code covers",
       {repeat(2, {}, {}), inactive_exchange(0x1FFFF8)},
       {.code_address = START},
       refused(START, 0x200040, 0x1FFFF8)},
      {"an invocation loop and a limit",
       {},
       {.code_address = 0x1FFFF8, .invocations = 2, .code_limit = 0x200000},
       refused(0x1FFFF8, 0x200030, 0x200000)},
      {"a later call that cannot be encoded",
       {repeat(2, {}, {}), inactive_exchange(0x200000)},
       {.code_address = START, .code_limit = 0x200000},
       past_range},
  };
  for (const ExitCase& test : cases)
    EXPECT_EQ(outcome(emit_with(test.steps, test.options)), test.expected) << test.name;
}

TEST(Emit, RepeatFramesUpToTheEncodableSlots) {
  struct FrameCase {
    std::size_t pointers;
    std::string expected;
  };
  // Slot 4096 cannot be stored; beyond 8191 pointers the frame push cannot be encoded.
  const std::vector<FrameCase> cases = {
      {4095, "ok"},
      {4096, schedule_text("st32 operand")},
      {8191, schedule_text("st32 operand")},
      {8192, schedule_text("add immediate operand")},
  };
  for (const FrameCase& test : cases) {
    const std::vector<RepeatPointer> pointers(test.pointers, RepeatPointer{0x70000, 4});
    EXPECT_EQ(outcome(emit_with({repeat(2, pointers, {})})), test.expected)
        << test.pointers << " pointers";
  }
}

TEST(Emit, FailuresOfAddressesAndEncoders) {
  // The row at 0xFFFFFFFC patched at word 1 would need address 0x100000000, which wraps 32 bits.
  ExchangeStep patched = active_exchange_step(0xFFFFFFFC, {0, RETURN});
  patched.repeat_patches.push_back(ExchangePatch{1, {0x61000, {5}}});
  EXPECT_EQ(outcome(emit_with({repeat(1, {}, {patched})})),
            invalid_text("exchange patch address overflow"));

  // Branch targets are absolute, so misplaced code fails at the first conditional branch.
  EXPECT_EQ(outcome(emit_with({repeat(2, {}, {})}, {.code_address = 0x52002})),
            schedule_text("brz operand"));
  EXPECT_EQ(outcome(emit_with({}, {.code_address = 0x1FFFF0, .invocations = 2})),
            schedule_text("brz operand"));
  // An initialize phase makes the code grow past 0xFFFFFFFF from its start at 0xFFFFFFFC.
  EXPECT_EQ(outcome(emit_with({}, {.code_address = 0xFFFFFFFC},
                              {.initialize = {{0x1000, false, std::nullopt}}})),
            invalid_text("generated code address overflow"));

  SymbolTable misaligned = all_symbols();
  // A kernel at a non-word-aligned address cannot be a call operand.
  misaligned["gemm"] = 0x51002;
  EXPECT_EQ(
      outcome(emit_with({compute("gemm", {AbsoluteAddress{0x71000}}, {})}, {}, {}, misaligned)),
      schedule_text("call operand"));
  // The row is called directly, and its address 0x200000 is outside what a call can encode.
  EXPECT_EQ(outcome(emit_with({inactive_exchange(0x200000)})), schedule_text("call operand"));
}

// Validation rejects these first when they come through `emit`; the step emitter guards
// against them on its own.
TEST(EmitSteps, RecheckConditionsValidationRejects) {
  const SymbolTable symbols = all_symbols();
  // Built by hand with the barrier address filled in, so the step helpers run without `emit`'s
  // validation in front of them.
  Emission emission{.tile = 0, .symbols = symbols, .code_address = 0, .worker_barrier = 0x50000};
  ExchangeStep patched = active_exchange_step();
  patched.repeat_patches.push_back(ExchangePatch{0, {0x61000, {5}}});
  EXPECT_EQ(outcome(emit_steps(emission, {patched}, std::nullopt)),
            invalid_text("exchange patches outside repeat"));
  EXPECT_EQ(outcome(emit_address(emission, 2, RepeatPointerAddress{0, 0}, std::nullopt)),
            invalid_text("repeat pointer used outside repeat body"));
  // Pointer indices run from 0 to pointer_count - 1, so index 1 of a single pointer is out of
  // range.
  EXPECT_EQ(outcome(emit_address(emission, 2, RepeatPointerAddress{1, 0},
                                 EnclosingRepeat{.pointer_count = 1, .count = 1})),
            invalid_text("repeat pointer index is out of range"));
}

// Guards of the helpers' own arithmetic, which validation keeps `emit` from reaching.
TEST(EmitSteps, GuardsTheirRegisterAndOffsetArithmetic) {
  struct GuardCase {
    std::string_view name;
    std::size_t inputs;
    std::size_t arguments;
    std::string expected;
  };
  // 253 inputs still fit a u8 count, yet they push the input registers past their range. 256 of
  // either kind exceeds the u8 count itself.
  const std::vector<GuardCase> cases = {
      {"256 inputs", 256, 0, invalid_text("kernel input count exceeds u8")},
      {"253 inputs", 253, 0, invalid_text("kernel input register overflow")},
      {"256 arguments", 1, 256, invalid_text("kernel argument count exceeds u8")},
  };
  const SymbolTable symbols = all_symbols();
  for (const GuardCase& test : cases) {
    Emission emission{.tile = 0, .symbols = symbols};
    const ComputeStep step =
        compute("gemm", std::vector<TileAddress>(test.inputs, AbsoluteAddress{0x71000}),
                std::vector<std::uint32_t>(test.arguments, 1));
    EXPECT_EQ(outcome(emit_compute(emission, step, std::nullopt)), test.expected) << test.name;
  }

  Emission emission{.tile = 0, .symbols = symbols};
  ExchangeStep patched = active_exchange_step();
  // Word 0x40000000 lies at byte offset 0x40000000 × 4 = 0x100000000, which needs more than 32
  // bits.
  patched.repeat_patches.push_back(ExchangePatch{0x40000000, {0x61000, {5}}});
  EXPECT_EQ(outcome(emit_exchange_patches(emission, patched, 1)),
            invalid_text("exchange patch offset overflow"));
}

} // namespace
} // namespace tavix_codegen
