// Emission cases: the emitter on hand-built tile programs, without any earlier stage. They
// check the code of a resolved exchange and kernel call, the rejection of a malformed row,
// and that a repeat's per-iteration patch changes its table but not the code size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "root/cases/root_cases.hpp"
#include "tavix_codegen/emit.hpp"
#include "tavix_codegen/exchange/inactive.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::tests {

// The runtime and kernel addresses every emission case links against. It has no entry for
// the halfword-copy or row-patch routines: an emitter that looks either up without need
// fails these cases.
SymbolTable symbols() {
  return {
      {"tavix_stack_static_worker_barrier", 0x50000},
      {"tavix_stack_static_complete", 0x50004},
      {"tavix_stack_static_host_run", 0x50008},
      {"tavix_stack_static_repeat_call", 0x5000C},
      {"tavix_stack_static_sample_cycle", 0x50010},
      {"tavix_stack_static_patch_word", 0x50014},
      {"gemm", 0x51000},
  };
}

namespace {

std::vector<std::uint32_t> code_words(const std::vector<std::uint8_t>& bytes) {
  TAVIX_INVARIANT(bytes.size() % 4 == 0, "code of {} bytes is not whole words", bytes.size());
  std::vector<std::uint32_t> words;
  for (std::size_t offset = 0; offset < bytes.size(); offset += 4) {
    std::uint32_t word = 0;
    for (std::size_t byte = 0; byte < 4; ++byte)
      word |= std::uint32_t{bytes[offset + byte]} << (8 * byte);
    words.push_back(word);
  }
  return words;
}

// One repeat of `count` iterations around an active exchange whose word 0 takes the next of
// `values` in every iteration.
TileProgram patched_repeat_program(std::uint32_t count, const std::vector<std::uint32_t>& values) {
  ExchangeStep exchange;
  exchange.active = true;
  exchange.incoming_base = 0x70000;
  exchange.program.address = 0x60000;
  exchange.program.words = {0, tavix_exchange::RETURN_INSTRUCTION};
  exchange.repeat_patches.push_back(
      ExchangePatch{.word_offset = 0, .values = {.address = 0x61000, .words = values}});

  RepeatStep repeat;
  repeat.count = count;
  repeat.iterated_pointers.push_back(RepeatPointer{.initial_address = 0x70000, .stride_bytes = 64});
  repeat.body.emplace_back(std::move(exchange));
  return TileProgram{.tile = 0, .steps = {std::move(repeat)}};
}

} // namespace

TAVIX_CASE(emits_resolved_exchange_and_compute_steps) {
  const TileProgram program{
      .tile = 7,
      .steps =
          {
              ExchangeStep{
                  .active = false,
                  .incoming_base = 0,
                  .program = {.address = 0x60000, .words = exchange::inactive_exchange_program()}},
              ComputeStep{.symbol = "gemm",
                          .output_address = AbsoluteAddress{0x70000},
                          .input_addresses = {AbsoluteAddress{0x71000}, AbsoluteAddress{0x72000}},
                          .arguments = {64}},
          },
  };
  const auto generated =
      emit(program, symbols(), HostProgram{}, CodegenOptions{.code_address = 0x52000});
  TAVIX_INVARIANT(generated.has_value(), "emission failed: {}",
                  tavix_platform::render(generated.error()));
  TAVIX_INVARIANT(!generated->bytes.empty(), "the code is empty");
  TAVIX_INVARIANT_EQ(generated->exchange_rows.size(), std::size_t{1}, "exchange rows");
  TAVIX_INVARIANT_EQ(generated->exchange_rows.front().address, std::uint32_t{0x60000},
                     "address of the inactive row");

  const std::vector<std::uint32_t> expected{
      0x19800000, 0x438080A4, 0x43F080A7, // incoming base 0 to 0xA4; 0xA7 = 0
      0x40C00000, 0x41800001,             // inactive phase boundary
      0x18A18000,                         // call the row at 0x60000
      0x19270000, 0x19371000, 0x19472000, // output and inputs
      0x19500040,                         // argument 64
      0x18A14400,                         // call "gemm"
      0x19050004, 0x43000000,             // jump to the completion routine
  };
  TAVIX_INVARIANT_EQ(code_words(generated->bytes), expected, "code words");
}

TAVIX_CASE(rejects_unresolved_or_malformed_inputs) {
  // Misaligned and without the return word: validation must reject it before any encoder
  // sees it.
  const TileProgram program{
      .tile = 0,
      .steps = {ExchangeStep{.active = false, .incoming_base = 0, .program = {.address = 3}}},
  };
  const auto generated = emit(program, symbols(), HostProgram{}, CodegenOptions{});
  TAVIX_INVARIANT(!generated.has_value(), "a malformed exchange row was emitted");
  TAVIX_INVARIANT(std::holds_alternative<InvalidProgram>(generated.error()),
                  "expected an Invalid error, got {}", tavix_platform::render(generated.error()));
}

TAVIX_CASE(randomized_repeat_patch_code_is_independent_of_iteration_count) {
  // The ASCII codes of "patch_re", most significant byte first.
  tavix_platform::CaseRng rng(0x70617463685F7265);
  std::optional<std::size_t> first_code_bytes;
  for (int iteration = 0; iteration < 64; ++iteration) {
    const auto count = rng.range_inclusive<std::uint32_t>(2, 128);
    std::vector<std::uint32_t> values;
    for (std::uint32_t value = 0; value < count; ++value)
      values.push_back(rng.next_u32());

    const TileProgram program = patched_repeat_program(count, values);
    const auto generated =
        emit(program, symbols(), HostProgram{}, CodegenOptions{.code_address = 0x52000});
    TAVIX_INVARIANT(generated.has_value(), "case {}: emission failed: {}", iteration,
                    tavix_platform::render(generated.error()));

    const auto& rows = generated->exchange_rows;
    TAVIX_INVARIANT_EQ(rows.size(), std::size_t{2}, "case {}: exchange rows", iteration);
    TAVIX_INVARIANT_EQ(rows[1].address, std::uint32_t{0x61000}, "case {}: table address",
                       iteration);
    TAVIX_INVARIANT_EQ(rows[1].words, values, "case {}: patch table of {} values", iteration,
                       count);

    // The loop body runs `count` times, but the synchronisation word is emitted once.
    const auto words = code_words(generated->bytes);
    const auto sync_words = std::ranges::count(words, tavix_exchange::SYNC_SUPERVISOR_INSTRUCTION);
    TAVIX_INVARIANT_EQ(sync_words, std::ptrdiff_t{1}, "case {}: synchronisation words", iteration);

    if (!first_code_bytes)
      first_code_bytes = generated->bytes.size();
    TAVIX_INVARIANT_EQ(generated->bytes.size(), *first_code_bytes,
                       "case {}: code length with count {}", iteration, count);
  }
}

} // namespace tavix_codegen::tests
