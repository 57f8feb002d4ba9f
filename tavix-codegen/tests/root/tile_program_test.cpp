// Validation of tile programs, the halfword-copy recogniser and the rendering of the
// emitter's error.
#include "tavix_codegen/tile_program/tile_program.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen {
namespace {

using namespace testing;

// Expected outcomes, rendered once here so that each table row only has to name the rule it
// expects to break.
const std::string OK = "ok";
const std::string BOUNDARY =
    invalid_text("exchange phase has an invalid boundary or timed program");
const std::string PARTICIPATION =
    invalid_text("exchange participation does not match timed program");
const std::string SETUP_SHAPE = invalid_text("exchange setup patch has an invalid shape");
const std::string PATCH_SHAPE = invalid_text("exchange patch has invalid shape or address");
const std::string UNAVAILABLE_POINTER =
    invalid_text("compute address refers to an unavailable repeat pointer");
const std::string NESTED = invalid_text("nested finalized repeats are not yet supported");
const std::string ZERO_COUNT = invalid_text("repeat count must be nonzero");
const std::string BREAKPOINT = invalid_text("checkpoint breakpoint must be zero or one");

// Embeds the kernel symbol and the count of inputs plus arguments; for example, 1 input and 7
// arguments render as 8.
std::string registers_text(std::string_view symbol, std::size_t registers) {
  return invalid_text(fmt::format(
      "kernel {} needs {} input/argument registers; 1..=7 are supported", symbol, registers));
}

// An active exchange step with a setup patch. Its offsets table sits at offsets_address and its
// values table at 0x63000. The two lists are taken separately so rows can give them unequal
// lengths.
ExchangeStep with_setup(std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> values,
                        std::uint32_t offsets_address = 0x62000) {
  ExchangeStep step = active_exchange_step();
  step.setup_patch =
      ExchangeSetupPatch{{offsets_address, std::move(offsets)}, {0x63000, std::move(values)}};
  return step;
}

// An active exchange step with one repeat patch holding `values` entries of 7 aimed at
// word_offset. The entry count is what validation compares with the enclosing repeat's count.
ExchangeStep with_patch(std::size_t values, std::uint32_t word_offset = 0,
                        std::uint32_t table_address = 0x61000) {
  ExchangeStep step = active_exchange_step();
  step.repeat_patches.push_back(
      ExchangePatch{word_offset, {table_address, std::vector<std::uint32_t>(values, 7)}});
  return step;
}

// A compute step with `inputs` absolute inputs and `arguments` arguments of 1, for probing the
// register budget, which counts both together.
ComputeStep with_arguments(std::size_t inputs, std::size_t arguments) {
  return compute("kernel", std::vector<TileAddress>(inputs, AbsoluteAddress{0x71000}),
                 std::vector<std::uint32_t>(arguments, 1));
}

// A compute step whose only input is pointer `index` of the enclosing repeat, so it is valid only
// where such a pointer exists.
ComputeStep reading_pointer(std::uint16_t index) {
  return compute("kernel", {RepeatPointerAddress{index, 0}}, {});
}

// Two pointers, so inside a repeat using them indices 0 and 1 resolve and 2 does not.
const std::vector<RepeatPointer> TWO_POINTERS{{0x70000, 64}, {0x74000, 32}};

struct ValidationCase {
  std::string_view name;
  std::vector<TileStep> steps;
  std::string expected;
};

// Exchange rows: row addresses 2 and 3 fail the boundary check. So do an empty row, a row whose
// last word is not the return word, and an active row holding the sync or inactive-boundary word.
// Other emitter words are allowed. A lone return word must be inactive, and a longer row must be
// active.
TEST(Validate, ReportsEachBrokenRule) {
  // A setup patch needs at least one entry and no more values than offsets, and its offsets are
  // not checked for alignment. A repeat patch is valid only inside a repeat. It needs exactly as
  // many values as the repeat count (5 passes, 4 and 6 fail), a word offset inside the row (1
  // passes, 2 fails) and a table at 0x61000 rather than 0x61002. Inputs plus arguments must total
  // 1 to 7.
  const std::vector<ValidationCase> cases = {
      {"empty program", {}, OK},
      // Exchange rows.
      {"inactive single return word", {inactive_exchange()}, OK},
      {"row address 3", {inactive_exchange(3)}, BOUNDARY},
      {"row address 2", {inactive_exchange(2)}, BOUNDARY},
      {"empty row",
       {[] {
         // With every word removed there is no return word at the end, so the boundary rule fails
         // before participation is looked at.
         auto s = inactive_exchange();
         s.program.words.clear();
         return s;
       }()},
       BOUNDARY},
      {"row without return word at its end",
       {active_exchange_step(0x60000, {RETURN, 0})},
       BOUNDARY},
      {"active row holding the sync word",
       {active_exchange_step(0x60000, {0x41800003, 0, RETURN})},
       BOUNDARY},
      {"active row holding the inactive boundary word",
       {active_exchange_step(0x60000, {0, 0x40C00000, RETURN})},
       BOUNDARY},
      {"other emitter words are allowed in a row",
       {active_exchange_step(0x60000, {0x41800001, 0x41801000, RETURN})},
       OK},
      {"active single return word",
       {[] {
         // Only the flag changes, so the one-word row still passes the boundary check and the
         // participation mismatch is what gets reported.
         auto s = inactive_exchange();
         s.active = true;
         return s;
       }()},
       PARTICIPATION},
      {"inactive two-word row",
       {[] {
         auto s = active_exchange_step();
         s.active = false;
         return s;
       }()},
       PARTICIPATION},
      // Setup patches.
      {"setup patch", {with_setup({0, 4}, {1, 2})}, OK},
      {"setup patch offsets are not checked for alignment",
       {with_setup({3, 7}, {1, 2}, 0x62001)},
       OK},
      {"setup patch without entries", {with_setup({}, {})}, SETUP_SHAPE},
      {"setup patch values longer than offsets", {with_setup({0}, {1, 2})}, SETUP_SHAPE},
      // Repeat patches.
      {"repeat patch outside a repeat", {with_patch(1)}, PATCH_SHAPE},
      {"repeat patch of count values", {repeat(5, {}, {with_patch(5)})}, OK},
      {"repeat patch with too few values", {repeat(5, {}, {with_patch(4)})}, PATCH_SHAPE},
      {"repeat patch with too many values", {repeat(5, {}, {with_patch(6)})}, PATCH_SHAPE},
      {"repeat patch of the last word", {repeat(5, {}, {with_patch(5, 1)})}, OK},
      {"repeat patch past the row", {repeat(5, {}, {with_patch(5, 2)})}, PATCH_SHAPE},
      {"repeat patch table at address 2",
       {repeat(5, {}, {with_patch(5, 0, 0x61002)})},
       PATCH_SHAPE},
      // Compute steps.
      {"compute with empty symbol",
       {compute("", {AbsoluteAddress{0x71000}}, {})},
       invalid_text("compute symbol is empty")},
      {"1 input and 6 arguments", {with_arguments(1, 6)}, OK},
      {"7 inputs", {with_arguments(7, 0)}, OK},
      {"1 input and 7 arguments", {with_arguments(1, 7)}, registers_text("kernel", 8)},
      {"no inputs and 1 argument", {with_arguments(0, 1)}, registers_text("kernel", 1)},
      {"no inputs and no arguments", {with_arguments(0, 0)}, registers_text("kernel", 0)},
      // Addresses.
      {"repeat pointer input at top level", {reading_pointer(0)}, UNAVAILABLE_POINTER},
      {"repeat pointer output at top level",
       {compute("kernel", {AbsoluteAddress{0x71000}}, {}, RepeatPointerAddress{0, 0})},
       UNAVAILABLE_POINTER},
      {"last pointer of the repeat", {repeat(3, TWO_POINTERS, {reading_pointer(1)})}, OK},
      {"pointer past the repeat's pointers",
       {repeat(3, TWO_POINTERS, {reading_pointer(2)})},
       UNAVAILABLE_POINTER},
      {"pointer of a repeat without pointers",
       {repeat(3, {}, {reading_pointer(0)})},
       UNAVAILABLE_POINTER},
      // Repeats.
      {"nested repeat", {repeat(2, TWO_POINTERS, {repeat(2, {}, {})})}, NESTED},
      {"nested repeat in a repeat without pointers", {repeat(2, {}, {repeat(2, {}, {})})}, NESTED},
      {"zero count is reported before the body",
       {repeat(0, {}, {compute("", {AbsoluteAddress{0}}, {})})},
       ZERO_COUNT},
      // Checkpoints.
      {"checkpoint breakpoint 1", {checkpoint(1)}, OK},
      {"checkpoint breakpoint 2", {checkpoint(2)}, BREAKPOINT},
  };
  // Pointer addresses resolve only inside a repeat and below its pointer count. Any repeat nested
  // in a repeat is rejected, with or without pointers. The zero-count row also holds an empty
  // symbol, yet the count error wins, so a repeat's count is checked before its body.
  for (const ValidationCase& test : cases)
    EXPECT_EQ(outcome(validate(program_of(test.steps))), test.expected) << test.name;
}

// Where several rules are broken, only one error comes back: steps are checked in order, and a
// repeat's body is checked before the step after the repeat.
TEST(Validate, ReportsTheFirstFaultInStepOrder) {
  // Within one step the checks run in a fixed sequence. For an exchange step: row shape,
  // participation, setup patch, repeat patches. For a compute step: symbol, register budget,
  // addresses. For a repeat: nesting before the count.
  const std::vector<ValidationCase> cases = {
      {"earlier step first", {checkpoint(2), inactive_exchange(3)}, BREAKPOINT},
      {"depth first into a repeat body",
       {repeat(2, {}, {checkpoint(2)}), inactive_exchange(3)},
       BREAKPOINT},
      {"row shape before participation",
       {[] {
         // Row address 3 breaks the shape rule, and setting active on it also breaks
         // participation; only the shape error is expected.
         auto s = inactive_exchange(3);
         s.active = true;
         return s;
       }()},
       BOUNDARY},
      {"participation before the setup patch",
       {[] {
         // Empty setup lists plus a cleared flag break two rules; participation is the one
         // reported.
         auto s = with_setup({}, {});
         s.active = false;
         return s;
       }()},
       PARTICIPATION},
      {"setup patch before repeat patches",
       {[] {
         // The copied repeat patch would also fail here outside a repeat, so the expected setup
         // error shows setup patches are checked first.
         auto s = with_setup({}, {});
         s.repeat_patches = with_patch(1).repeat_patches;
         return s;
       }()},
       SETUP_SHAPE},
      {"empty symbol before the register budget",
       {compute("", {}, {})},
       invalid_text("compute symbol is empty")},
      {"register budget before addresses",
       {compute("kernel", {}, {1}, RepeatPointerAddress{0, 0})},
       registers_text("kernel", 1)},
      {"nesting before the zero count", {repeat(2, {}, {repeat(0, {}, {})})}, NESTED},
  };
  for (const ValidationCase& test : cases)
    EXPECT_EQ(outcome(validate(program_of(test.steps))), test.expected) << test.name;
}

// validate_exchange_program checks one exchange step's row without the step list around it.
// validate_address takes the enclosing repeat's pointer count, or nullopt where there is no
// repeat.
TEST(Validate, ChecksOneExchangeRowAndOneAddressOnTheirOwn) {
  EXPECT_EQ(outcome(validate_exchange_program(inactive_exchange())), OK);
  // Patches are the step list's business, not the row's.
  EXPECT_EQ(outcome(validate_exchange_program(with_patch(1))), OK);
  // Row address 6 fails the same boundary rule that rejected 2 and 3 in full validation.
  EXPECT_EQ(outcome(validate_exchange_program(inactive_exchange(6))), BOUNDARY);

  // Absolute addresses pass up to 0xFFFFFFFF with no repeat in scope.
  EXPECT_EQ(outcome(validate_address(AbsoluteAddress{0xFFFFFFFF}, std::nullopt)), OK);
  EXPECT_EQ(outcome(validate_address(RepeatPointerAddress{0, 0}, std::nullopt)),
            UNAVAILABLE_POINTER);
  // A count of 0 resolves no pointer, just like nullopt; index 0 needs a count of at least 1.
  EXPECT_EQ(outcome(validate_address(RepeatPointerAddress{0, 0}, 0)), UNAVAILABLE_POINTER);
  EXPECT_EQ(outcome(validate_address(RepeatPointerAddress{0, 0}, 1)), OK);
}

// A (input, output) pair comes back only for a compute step with exactly one absolute input,
// exactly one argument equal to 1 and an absolute output; anything else gives nullopt.
TEST(AbsoluteU16Copy, RecognisesOnlyOneAbsoluteHalfwordBetweenAbsoluteAddresses) {
  using Pair = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(absolute_u16_copy(halfword_copy(0x100, 0x200)), Pair({0x100, 0x200}));
  // The symbol is not looked at.
  EXPECT_EQ(absolute_u16_copy(compute("gemm", {AbsoluteAddress{4}}, {1}, AbsoluteAddress{8})),
            Pair({4, 8}));

  // Each row breaks exactly one of those conditions and keeps the rest, so every rejection pins
  // down that condition alone.
  const std::vector<std::pair<std::string_view, ComputeStep>> rejected = {
      {"argument 2", compute("c", {AbsoluteAddress{4}}, {2}, AbsoluteAddress{8})},
      {"two arguments", compute("c", {AbsoluteAddress{4}}, {1, 1}, AbsoluteAddress{8})},
      {"no arguments", compute("c", {AbsoluteAddress{4}}, {}, AbsoluteAddress{8})},
      {"two inputs",
       compute("c", {AbsoluteAddress{4}, AbsoluteAddress{12}}, {1}, AbsoluteAddress{8})},
      {"pointer input", compute("c", {RepeatPointerAddress{0, 0}}, {1}, AbsoluteAddress{8})},
      {"pointer output", compute("c", {AbsoluteAddress{4}}, {1}, RepeatPointerAddress{0, 0})},
  };
  for (const auto& [name, step] : rejected)
    EXPECT_EQ(absolute_u16_copy(step), std::nullopt) << name;
}

// A step's profile is returned only when the step is a compute step.
TEST(StepComputeProfile, IsTheProfileOfComputeStepsOnly) {
  ComputeStep step = halfword_copy(0, 4);
  // A profile with only `before` set must come back unchanged, including its empty `after`.
  step.profile = StepProfile{.before = 0x7000, .after = std::nullopt};
  EXPECT_EQ(step_compute_profile(step), step.profile);

  ExchangeStep exchange = inactive_exchange();
  // A profile is set on the exchange step here so that the nullopt result below shows the step
  // kind decides, not whether a profile exists.
  exchange.profile.before = 0x7000;
  EXPECT_EQ(step_compute_profile(exchange), std::nullopt);
  EXPECT_EQ(step_compute_profile(checkpoint(0)), std::nullopt);
}

// render prints the variant name and its field in parentheses, with strings quoted. Errors from
// the exchange layer nest inside Exchange(...).
TEST(CodegenError, RendersAsVariantNameAndField) {
  EXPECT_EQ(tavix_platform::render(invalid("repeat count must be nonzero")),
            "Invalid(\"repeat count must be nonzero\")");
  // This is the form the TileCode operand checks are compared against.
  EXPECT_EQ(schedule_text("call operand"), "Exchange(Schedule(\"call operand\"))");
  // An exchange Address error keeps its numeric field, 12, without quotes.
  EXPECT_EQ(
      tavix_platform::render(from_exchange_error(tavix_exchange::exchange_error::Address{12})),
      "Exchange(Address(12))");
}

} // namespace
} // namespace tavix_codegen
