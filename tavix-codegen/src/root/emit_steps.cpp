// Emission of a tile's step list: halfword-copy runs with their inline table, exchange phases
// with their patches and boundary words, compute calls, counted loops with their frames, and
// checkpoints.
#include <algorithm>

#include "root/emitter.hpp"
#include "tavix_codegen/tile_code.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tile_program/control_words.hpp"

namespace tavix_codegen {

namespace {

using tavix_platform::checked_add;
using tavix_platform::checked_cast;
using tavix_platform::checked_mul;

// Registers 3 to 5 serve two sets of operands, one for the setup-patch routine and one for the
// per-iteration patch routine. Each set is loaded right before its own call, so the shared numbers
// never hold both at once.
constexpr std::uint8_t SETUP_OFFSETS_REGISTER = 3;
constexpr std::uint8_t SETUP_VALUES_REGISTER = 4;
constexpr std::uint8_t PATCH_TABLE_REGISTER = 3;
constexpr std::uint8_t PATCH_REMAINING_REGISTER = 4;
constexpr std::uint8_t PATCH_COUNT_REGISTER = 5;
constexpr std::uint8_t SETUP_ENTRIES_REGISTER = 5;

// Special registers written through put_special: the incoming base takes the step's value, the
// clear takes zero, and the start takes 1, but only for an active exchange.
constexpr std::uint8_t INCOMING_BASE_SPECIAL = 0xA4;
constexpr std::uint8_t EXCHANGE_START_SPECIAL = 0xA6;
constexpr std::uint8_t EXCHANGE_CLEAR_SPECIAL = 0xA7;

// With no sample requested this emits nothing and succeeds, so callers can pass any optional
// profile point unchecked.
[[nodiscard]] std::expected<void, CodegenError>
emit_sample_if_present(Emission& emission, std::optional<std::uint32_t> sample) {
  if (!sample)
    return {};
  return emit_cycle_sample(emission, *sample);
}

// Only copies whose operands resolve to absolute addresses can be merged. A copy that uses a
// repeat pointer goes through emit_compute with ordinary register setup instead.
bool is_mergeable_halfword_copy(const TileStep& step) {
  const auto* compute = std::get_if<ComputeStep>(&step);
  return compute != nullptr && compute->symbol == COPY_U16_SYMBOL &&
         absolute_u16_copy(*compute).has_value();
}

// One call of the halfword-copy routine for a run of consecutive mergeable copies, the
// copies' (source, destination) words following the call inline. A sample between two copies
// ends the run there. Returns the index of the first step after the run.
[[nodiscard]] std::expected<std::size_t, CodegenError>
emit_halfword_copy_run(Emission& emission, const std::vector<TileStep>& steps, std::size_t first) {
  // The caller has already checked this step with is_mergeable_halfword_copy, so the get and the
  // dereference below cannot fail.
  const auto& first_copy = std::get<ComputeStep>(steps[first]);
  TAVIX_TRY(emit_sample_if_present(emission, first_copy.profile.before));

  std::vector<std::pair<std::uint32_t, std::uint32_t>> copies{*absolute_u16_copy(first_copy)};
  std::size_t last = first;
  // The run ends before a sample boundary. For copies A, B (with a before-sample) and C, A forms a
  // run alone, then B and C form a second run with B's sample emitted ahead of its call.
  while (!std::get<ComputeStep>(steps[last]).profile.after && last + 1 < steps.size() &&
         is_mergeable_halfword_copy(steps[last + 1]) &&
         !std::get<ComputeStep>(steps[last + 1]).profile.before) {
    ++last;
    copies.push_back(*absolute_u16_copy(std::get<ComputeStep>(steps[last])));
  }

  // The run holds at least one copy, so the cast fails only when there are more copies than a
  // 32-bit count can hold.
  const auto count = checked_cast<std::uint32_t>(copies.size());
  if (!count)
    return std::unexpected(invalid("halfword copy table is too large"));
  TileCode& code = emission.code;
  TAVIX_TRY(code.setzi(COPY_COUNT_REGISTER, *count));
  const std::uint32_t routine = TAVIX_TRY(symbol(emission.symbols, COPY_U16_SYMBOL));
  TAVIX_TRY(code.call(routine, CALL_RETURN_REGISTER));
  // The routine consumes the table, so execution continues after it.
  for (const auto& [source, destination] : copies) {
    // Two table words per copy: three merged copies put six words straight after the call.
    code.instruction(source);
    code.instruction(destination);
  }

  // Only the last copy of the run can carry an after-sample, because the loop stops at any copy
  // that has one.
  TAVIX_TRY(emit_sample_if_present(emission, std::get<ComputeStep>(steps[last]).profile.after));
  return last + 1;
}

// Every row an exchange step uses is gathered: the program row, the setup patch's offset and value
// rows, and each repeat patch's value table. emit later merges rows that are equal and fails on
// rows that conflict.
void collect_exchange_rows(const ExchangeStep& step, std::vector<PlacedExchangeRow>& rows) {
  rows.push_back(step.program);
  if (step.setup_patch) {
    rows.push_back(step.setup_patch->offsets);
    rows.push_back(step.setup_patch->values);
  }
  for (const ExchangePatch& patch : step.repeat_patches)
    rows.push_back(patch.values);
}

[[nodiscard]] std::expected<void, CodegenError>
emit_exchange(Emission& emission, const ExchangeStep& step,
              const std::optional<EnclosingRepeat>& repeat) {
  // Both patch kinds rewrite words of the program row, so they must run before the program is
  // called below.
  TAVIX_TRY(emit_sample_if_present(emission, step.profile.before));
  if (step.setup_patch)
    TAVIX_TRY(emit_exchange_setup_patch(emission, step, *step.setup_patch));
  if (!step.repeat_patches.empty()) {
    // Repeat patches read the iteration counter from slot 0 of the frame on top of the stack,
    // which exists only inside a repeat body.
    if (!repeat)
      return std::unexpected(invalid("exchange patches outside repeat"));
    TAVIX_TRY(emit_exchange_patches(emission, step, repeat->count));
  }

  TileCode& code = emission.code;
  // put_special takes its value from a register, so the base goes through the scratch register,
  // while the clear uses the zero register directly.
  TAVIX_TRY(code.setzi(SPECIAL_SCRATCH_REGISTER, step.incoming_base));
  TAVIX_TRY(code.put_special(INCOMING_BASE_SPECIAL, SPECIAL_SCRATCH_REGISTER));
  TAVIX_TRY(code.put_special(EXCHANGE_CLEAR_SPECIAL, ZERO_REGISTER));
  if (step.active) {
    // emit_code looks up the barrier whenever active_exchange finds an active step at any depth,
    // including nested repeat bodies.
    TAVIX_INVARIANT(emission.worker_barrier.has_value(),
                    "the worker barrier is looked up before any active exchange is emitted");
    TAVIX_TRY(code.call(*emission.worker_barrier, BARRIER_RETURN_REGISTER));
    TAVIX_TRY(code.setzi(SPECIAL_SCRATCH_REGISTER, 1));
    TAVIX_TRY(code.put_special(EXCHANGE_START_SPECIAL, SPECIAL_SCRATCH_REGISTER));
    code.instruction(tavix_exchange::SYNC_SUPERVISOR_INSTRUCTION);
  } else {
    // An inactive exchange skips the barrier and the start flag and emits two fixed words in their
    // place.
    code.instruction(INACTIVE_EXCHANGE_BOUNDARY);
    code.instruction(INACTIVE_EXCHANGE_SYNC);
  }
  // The exchange program row is entered as code at its own address.
  TAVIX_TRY(code.call(step.program.address, CALL_RETURN_REGISTER));
  TAVIX_TRY(emit_sample_if_present(emission, step.profile.after));

  // Rows are recorded only once every instruction of the step has been emitted without error.
  collect_exchange_rows(step, emission.exchange_rows);
  return {};
}

// A frame slot as the 12-bit word offset of a load or store; offsets above 4095 reach the
// encoder, which rejects them.
[[nodiscard]] std::expected<std::uint16_t, CodegenError> pointer_slot(std::uint64_t pointer) {
  // Slot 0 holds the loop counter, so pointer i lives in slot i + 1; pointer 2, for example, uses
  // slot 3.
  const auto slot = checked_cast<std::uint16_t>(pointer + 1);
  if (!slot)
    return std::unexpected(invalid("too many repeat pointers"));
  return *slot;
}

// 4 bytes per slot (the counter and one per pointer), rounded up to keep the stack 8-aligned.
[[nodiscard]] std::expected<std::int32_t, CodegenError> repeat_frame_bytes(std::size_t pointers) {
  // Example: two pointers need 3 slots, which is 12 bytes, and (12 + 7) / 8 × 8 gives 16. With no
  // pointers the 4 counter bytes round up to 8.
  const auto slots = checked_add(std::uint64_t{pointers}, std::uint64_t{1});
  if (!slots)
    return std::unexpected(invalid("repeat frame size overflow"));
  const auto bytes = checked_mul(*slots, std::uint64_t{4});
  const auto padded = bytes ? checked_add(*bytes, std::uint64_t{7}) : std::nullopt;
  const auto frame = padded ? checked_cast<std::int32_t>(*padded / 8 * 8) : std::nullopt;
  if (!frame)
    return std::unexpected(invalid("repeat frame is too large"));
  return *frame;
}

} // namespace

[[nodiscard]] std::expected<void, CodegenError>
emit_steps(Emission& emission, const std::vector<TileStep>& steps,
           const std::optional<EnclosingRepeat>& repeat) {
  std::size_t index = 0;
  // A copy run can consume several steps, so its returned index replaces the counter. Every other
  // kind of step advances the index by exactly one.
  while (index < steps.size()) {
    const TileStep& step = steps[index];
    if (is_mergeable_halfword_copy(step)) {
      index = TAVIX_TRY(emit_halfword_copy_run(emission, steps, index));
      continue;
    }
    ++index;

    if (const auto* exchange = std::get_if<ExchangeStep>(&step)) {
      TAVIX_TRY(emit_exchange(emission, *exchange, repeat));
    } else if (const auto* compute = std::get_if<ComputeStep>(&step)) {
      TAVIX_TRY(emit_sample_if_present(emission, compute->profile.before));
      TAVIX_TRY(emit_compute(emission, *compute, repeat));
      TAVIX_TRY(emit_sample_if_present(emission, compute->profile.after));
    } else if (const auto* inner = std::get_if<RepeatStep>(&step)) {
      // The samples sit outside the repeat's frame push and pop, so each one runs once rather than
      // on every iteration.
      TAVIX_TRY(emit_sample_if_present(emission, inner->profile.before));
      TAVIX_TRY(emit_repeat(emission, *inner));
      TAVIX_TRY(emit_sample_if_present(emission, inner->profile.after));
    } else {
      // Only the breakpoint is encoded; the operation and the profile are for other readers.
      const auto& checkpoint = std::get<CheckpointStep>(step);
      emission.code.instruction(CHECKPOINT_INSTRUCTION | checkpoint.breakpoint);
    }
  }
  return {};
}

// Slot 0 of the frame holds the count and each later slot holds a pointer's initial address. The
// body then sees each pointer advanced by its stride per iteration: initial 1000 with stride 16
// over 3 iterations gives 1000, 1016 and 1032.
[[nodiscard]] std::expected<void, CodegenError> emit_repeat(Emission& emission,
                                                            const RepeatStep& repeat) {
  TileCode& code = emission.code;
  const std::vector<RepeatPointer>& pointers = repeat.iterated_pointers;
  const std::int32_t frame = TAVIX_TRY(repeat_frame_bytes(pointers.size()));
  TAVIX_TRY(code.add_immediate(STACK_POINTER, STACK_POINTER, -frame));
  TAVIX_TRY(code.setzi(COUNTER_REGISTER, repeat.count));
  TAVIX_TRY(code.st32(COUNTER_REGISTER, STACK_POINTER, ZERO_REGISTER, 0));
  for (std::size_t pointer = 0; pointer < pointers.size(); ++pointer) {
    // The counter register is only a scratch value here, since the count has already been stored
    // in slot 0.
    TAVIX_TRY(code.setzi(COUNTER_REGISTER, pointers[pointer].initial_address));
    const std::uint16_t slot = TAVIX_TRY(pointer_slot(pointer));
    TAVIX_TRY(code.st32(COUNTER_REGISTER, STACK_POINTER, ZERO_REGISTER, slot));
  }

  // The loop starts after the frame setup, so the initial values are written only once.
  const std::uint32_t loop_start = TAVIX_TRY(code.address(emission.code_address));
  // Only this repeat's pointers are reachable from its body. A nested repeat pushes its own frame
  // on top and passes its own pointer count.
  TAVIX_TRY(emit_steps(emission, repeat.body,
                       EnclosingRepeat{.pointer_count = pointers.size(), .count = repeat.count}));

  for (std::size_t pointer = 0; pointer < pointers.size(); ++pointer) {
    const std::uint16_t slot = TAVIX_TRY(pointer_slot(pointer));
    TAVIX_TRY(code.ld32(COUNTER_REGISTER, STACK_POINTER, ZERO_REGISTER, slot));
    TAVIX_TRY(code.add_unsigned(COUNTER_REGISTER, pointers[pointer].stride_bytes));
    TAVIX_TRY(code.st32(COUNTER_REGISTER, STACK_POINTER, ZERO_REGISTER, slot));
  }
  TAVIX_TRY(close_counted_loop(emission, loop_start));
  // Pops the frame after the exit branch falls through, restoring the enclosing frame at the stack
  // pointer.
  return code.add_immediate(STACK_POINTER, STACK_POINTER, frame);
}

[[nodiscard]] std::expected<void, CodegenError>
emit_compute(Emission& emission, const ComputeStep& step,
             const std::optional<EnclosingRepeat>& repeat) {
  // The output goes in register 2, the inputs in consecutive registers from 3, and the arguments
  // right after them. Two inputs take registers 3 and 4, so the arguments start at 5. The checks
  // fail when any register number would exceed 255.
  const auto inputs = checked_cast<std::uint8_t>(step.input_addresses.size());
  if (!inputs)
    return std::unexpected(invalid("kernel input count exceeds u8"));
  const auto first_argument =
      checked_cast<std::uint8_t>(std::uint32_t{FIRST_INPUT_REGISTER} + *inputs);
  if (!first_argument)
    return std::unexpected(invalid("kernel input register overflow"));
  const auto arguments = checked_cast<std::uint8_t>(step.arguments.size());
  if (!arguments)
    return std::unexpected(invalid("kernel argument count exceeds u8"));

  TAVIX_TRY(emit_address(emission, OUTPUT_REGISTER, step.output_address, repeat));
  for (std::uint8_t input = 0; input < *inputs; ++input)
    TAVIX_TRY(emit_address(emission, static_cast<std::uint8_t>(FIRST_INPUT_REGISTER + input),
                           step.input_addresses[input], repeat));
  for (std::uint8_t argument = 0; argument < *arguments; ++argument) {
    const auto target = checked_cast<std::uint8_t>(std::uint32_t{*first_argument} + argument);
    if (!target)
      return std::unexpected(invalid("kernel input register overflow"));
    TAVIX_TRY(emission.code.setzi(*target, step.arguments[argument]));
  }

  const auto kernel = emission.symbols.find(step.symbol);
  // This error names the tile and the kernel symbol, unlike the error from the symbol helper.
  if (kernel == emission.symbols.end())
    return std::unexpected(invalid(
        fmt::format("tile {} references missing kernel symbol {}", emission.tile, step.symbol)));
  return emission.code.call(kernel->second, CALL_RETURN_REGISTER);
}

[[nodiscard]] std::expected<void, CodegenError>
emit_address(Emission& emission, std::uint8_t target, const TileAddress& address,
             const std::optional<EnclosingRepeat>& repeat) {
  TileCode& code = emission.code;
  // A pointer address loads the pointer's current value from its frame slot and adds the offset:
  // pointer 0 with offset 8 reads slot 1 and then adds 8.
  if (const auto* absolute = std::get_if<AbsoluteAddress>(&address))
    return code.setzi(target, absolute->address);
  const auto& pointer = std::get<RepeatPointerAddress>(address);
  // The pointer must belong to the innermost enclosing repeat, whose frame is on top of the stack.
  if (!repeat)
    return std::unexpected(invalid("repeat pointer used outside repeat body"));
  if (pointer.index >= repeat->pointer_count)
    return std::unexpected(invalid("repeat pointer index is out of range"));
  const std::uint16_t slot = TAVIX_TRY(pointer_slot(pointer.index));
  TAVIX_TRY(code.ld32(target, STACK_POINTER, ZERO_REGISTER, slot));
  return code.add_unsigned(target, pointer.offset);
}

[[nodiscard]] std::expected<void, CodegenError>
emit_exchange_patches(Emission& emission, const ExchangeStep& step, std::uint32_t repeat_count) {
  TileCode& code = emission.code;
  const std::uint32_t routine = TAVIX_TRY(symbol(emission.symbols, PATCH_WORD_SYMBOL));
  for (const ExchangePatch& patch : step.repeat_patches) {
    // The patched word's address is the row address plus 4 × word_offset: a row at 2000 with
    // offset 3 patches 2012. Both steps of the sum are checked for overflow.
    const auto offset = checked_mul(patch.word_offset, std::uint32_t{4});
    if (!offset)
      return std::unexpected(invalid("exchange patch offset overflow"));
    const auto patched_word = checked_add(step.program.address, *offset);
    if (!patched_word)
      return std::unexpected(invalid("exchange patch address overflow"));
    TAVIX_TRY(code.setzi(OUTPUT_REGISTER, *patched_word));
    TAVIX_TRY(code.setzi(PATCH_TABLE_REGISTER, patch.values.address));
    // The iterations still to run and the count let the routine pick this iteration's value.
    TAVIX_TRY(code.ld32(PATCH_REMAINING_REGISTER, STACK_POINTER, ZERO_REGISTER, 0));
    TAVIX_TRY(code.setzi(PATCH_COUNT_REGISTER, repeat_count));
    TAVIX_TRY(code.call(routine, ROUTINE_RETURN_REGISTER));
  }
  return {};
}

[[nodiscard]] std::expected<void, CodegenError>
emit_exchange_setup_patch(Emission& emission, const ExchangeStep& step,
                          const ExchangeSetupPatch& patch) {
  TileCode& code = emission.code;
  // The setup routine receives the program row's address, the offset and value rows, and the
  // number of value words as its entry count.
  TAVIX_TRY(code.setzi(OUTPUT_REGISTER, step.program.address));
  TAVIX_TRY(code.setzi(SETUP_OFFSETS_REGISTER, patch.offsets.address));
  TAVIX_TRY(code.setzi(SETUP_VALUES_REGISTER, patch.values.address));
  const auto entries = checked_cast<std::uint32_t>(patch.values.words.size());
  if (!entries)
    return std::unexpected(invalid("exchange setup patch is too large"));
  TAVIX_TRY(code.setzi(SETUP_ENTRIES_REGISTER, *entries));
  const std::uint32_t routine = TAVIX_TRY(symbol(emission.symbols, PATCH_ROW_SYMBOL));
  return code.call(routine, ROUTINE_RETURN_REGISTER);
}

[[nodiscard]] std::expected<void, CodegenError> close_counted_loop(Emission& emission,
                                                                   std::uint32_t loop_start) {
  TileCode& code = emission.code;
  // The loop decrements the counter before testing it, so a count of 3 runs the body three times
  // and the loop exits once the counter reaches zero.
  TAVIX_TRY(code.ld32(COUNTER_REGISTER, STACK_POINTER, ZERO_REGISTER, 0));
  TAVIX_TRY(code.add_immediate(COUNTER_REGISTER, COUNTER_REGISTER, -1));
  TAVIX_TRY(code.st32(COUNTER_REGISTER, STACK_POINTER, ZERO_REGISTER, 0));
  // The exit branch is encoded once its target, the word after the back jump, is known.
  const std::size_t exit_branch = code.words.size();
  // Emitted with target 0 as a placeholder, because the exit target is the address after the back
  // jump, which is not known yet.
  TAVIX_TRY(code.brz(COUNTER_REGISTER, 0));
  TAVIX_TRY(code.jump(loop_start));
  const std::uint32_t loop_end = TAVIX_TRY(code.address(emission.code_address));
  const auto branch = tavix_exchange::encode_brz_m_immediate(COUNTER_REGISTER, loop_end);
  // On failure the first such error is kept and emission still succeeds, so emit can report the
  // code's room first once the code is complete.
  if (!branch) {
    if (!emission.unencodable_exit)
      emission.unencodable_exit = from_exchange_error(branch.error());
    return {};
  }
  code.words[exit_branch] = *branch;
  return {};
}

// Looks through nested repeat bodies at any depth, so the barrier lookup in emit_code also covers
// exchanges inside loops.
bool active_exchange(const TileStep& step) {
  if (const auto* exchange = std::get_if<ExchangeStep>(&step))
    return exchange->active;
  if (const auto* repeat = std::get_if<RepeatStep>(&step))
    return std::ranges::any_of(repeat->body, active_exchange);
  return false;
}

} // namespace tavix_codegen
