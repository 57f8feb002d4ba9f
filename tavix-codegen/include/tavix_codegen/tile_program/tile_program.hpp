// What one tile runs, in the form the emitter consumes: an address-resolved list of steps,
// the runtime routines they call, the host phases around it, the emitter's options, product
// and error, and the validation of every invariant the emitter relies on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavix_exchange/error.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen {

// Cycle-counter samples stored just before and just after a step.
struct StepProfile {
  std::optional<std::uint32_t> before;
  std::optional<std::uint32_t> after;

  bool operator==(const StepProfile&) const = default;
};
TAVIX_DESCRIBE(StepProfile, before, after)

// Words to be placed in tile memory from `address` on.
struct PlacedExchangeRow {
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;

  bool operator==(const PlacedExchangeRow&) const = default;
};
TAVIX_DESCRIBE(PlacedExchangeRow, address, words)

// One word of an exchange row that takes another value in every iteration of the enclosing
// repeat; `values` holds one word per iteration, in iteration order.
struct ExchangePatch {
  std::uint32_t word_offset = 0;
  PlacedExchangeRow values;

  bool operator==(const ExchangePatch&) const = default;
};
TAVIX_DESCRIBE(ExchangePatch, word_offset, values)

// Words written into a shared row before its phase runs: `values.words[i]` goes to the
// offset `offsets.words[i]` of the row.
struct ExchangeSetupPatch {
  PlacedExchangeRow offsets;
  PlacedExchangeRow values;

  bool operator==(const ExchangeSetupPatch&) const = default;
};
TAVIX_DESCRIBE(ExchangeSetupPatch, offsets, values)

// A tile address known at emission time.
struct AbsoluteAddress {
  std::uint32_t address = 0;

  bool operator==(const AbsoluteAddress&) const = default;
};
TAVIX_DESCRIBE_AS(AbsoluteAddress, "Absolute", address)

// `offset` bytes past the current value of pointer `index` of the enclosing repeat.
struct RepeatPointerAddress {
  std::uint16_t index = 0;
  std::uint32_t offset = 0;

  bool operator==(const RepeatPointerAddress&) const = default;
};
TAVIX_DESCRIBE_AS(RepeatPointerAddress, "RepeatPointer", index, offset)

using TileAddress = std::variant<AbsoluteAddress, RepeatPointerAddress>;

// An address that advances by a fixed stride after every iteration of its repeat.
struct RepeatPointer {
  std::uint32_t initial_address = 0;
  std::uint32_t stride_bytes = 0;

  bool operator==(const RepeatPointer&) const = default;
};
TAVIX_DESCRIBE(RepeatPointer, initial_address, stride_bytes)

// This tile's part in one exchange phase. An inactive tile's row is the single return word.
struct ExchangeStep {
  bool active = false;
  std::uint32_t incoming_base = 0;
  PlacedExchangeRow program;
  std::optional<ExchangeSetupPatch> setup_patch;
  std::vector<ExchangePatch> repeat_patches;
  StepProfile profile;

  bool operator==(const ExchangeStep&) const = default;
};
TAVIX_DESCRIBE(ExchangeStep, active, incoming_base, program, setup_patch, repeat_patches, profile)

// The runtime routines generated code calls besides the kernels, by symbol: the emitter's
// frame and phase calls and the local copies. A symbol table for `emit` holds each of them.
inline constexpr const char* COMPLETE_SYMBOL = "tavix_stack_static_complete";
inline constexpr const char* WORKER_BARRIER_SYMBOL = "tavix_stack_static_worker_barrier";
inline constexpr const char* COPY_U16_SYMBOL = "tavix_stack_static_copy_u16";
inline constexpr const char* COPY_U32_SYMBOL = "tavix_stack_static_copy_u32";
inline constexpr const char* COPY_U64_SYMBOL = "tavix_stack_copy_u64";
inline constexpr const char* COPY_STRIDED_U64_SYMBOL = "tavix_stack_copy_strided_u64";
inline constexpr const char* SAMPLE_CYCLE_SYMBOL = "tavix_stack_static_sample_cycle";
inline constexpr const char* PATCH_WORD_SYMBOL = "tavix_stack_static_patch_word";
inline constexpr const char* PATCH_ROW_SYMBOL = "tavix_stack_static_patch_row";
inline constexpr const char* HOST_RUN_SYMBOL = "tavix_stack_static_host_run";
inline constexpr const char* REPEAT_CALL_SYMBOL = "tavix_stack_static_repeat_call";

// Every routine above; stand-in symbol tables give them addresses in this order.
inline constexpr auto RUNTIME_ROUTINES = std::to_array<std::string_view>(
    {COMPLETE_SYMBOL, WORKER_BARRIER_SYMBOL, COPY_U16_SYMBOL, COPY_U32_SYMBOL, COPY_U64_SYMBOL,
     COPY_STRIDED_U64_SYMBOL, SAMPLE_CYCLE_SYMBOL, PATCH_WORD_SYMBOL, PATCH_ROW_SYMBOL,
     HOST_RUN_SYMBOL, REPEAT_CALL_SYMBOL});

// One call of a kernel or runtime routine: output in register 2, inputs from register 3 on,
// then the scalar arguments.
struct ComputeStep {
  std::string symbol;
  TileAddress output_address;
  std::vector<TileAddress> input_addresses;
  std::vector<std::uint32_t> arguments;
  StepProfile profile;

  bool operator==(const ComputeStep&) const = default;
};
TAVIX_DESCRIBE(ComputeStep, symbol, output_address, input_addresses, arguments, profile)

// A diagnostic checkpoint; only `breakpoint` reaches the code.
struct CheckpointStep {
  std::uint32_t operation = 0;
  std::uint8_t breakpoint = 0;
  StepProfile profile;

  bool operator==(const CheckpointStep&) const = default;
};
TAVIX_DESCRIBE(CheckpointStep, operation, breakpoint, profile)

struct RepeatStep;
using TileStep = std::variant<ExchangeStep, ComputeStep, RepeatStep, CheckpointStep>;

// A counted loop on the tile; its body addresses `iterated_pointers` by position.
struct RepeatStep {
  std::uint32_t count = 0;
  std::vector<RepeatPointer> iterated_pointers;
  std::vector<TileStep> body;
  StepProfile profile;

  bool operator==(const RepeatStep&) const = default;
};
TAVIX_DESCRIBE(RepeatStep, count, iterated_pointers, body, profile)

struct TileProgram {
  std::uint16_t tile = 0;
  std::vector<TileStep> steps;

  bool operator==(const TileProgram&) const = default;
};
TAVIX_DESCRIBE(TileProgram, tile, steps)

// One host phase the tile takes part in; an active phase needs its run table.
struct HostPhase {
  std::uint32_t address = 0;
  bool active = false;
  std::optional<std::uint32_t> run_table;

  bool operator==(const HostPhase&) const = default;
};
TAVIX_DESCRIBE(HostPhase, address, active, run_table)

// `initialize` runs once before the first invocation, `inputs` at the start and `outputs`
// at the end of every invocation.
struct HostProgram {
  std::vector<HostPhase> initialize;
  std::vector<HostPhase> inputs;
  std::vector<HostPhase> outputs;

  bool operator==(const HostProgram&) const = default;
};
TAVIX_DESCRIBE(HostProgram, initialize, inputs, outputs)

struct CodegenOptions {
  // The code runs only at this address: every branch target is absolute.
  std::uint32_t code_address = 0;
  std::uint32_t invocations = 1;
  std::optional<std::uint32_t> initial_profile_address;
  std::optional<std::uint32_t> final_profile_address;
  // The end of the room the code is loaded into (the end of the tile-program lowering's
  // `code_region()`); the code must end at or below it. Without it the code is still kept clear
  // of the exchange rows it is loaded beside.
  std::optional<std::uint32_t> code_limit;

  bool operator==(const CodegenOptions&) const = default;
};
TAVIX_DESCRIBE(CodegenOptions, code_address, invocations, initial_profile_address,
               final_profile_address, code_limit)

struct GeneratedProgram {
  // Every instruction word stored little-endian.
  std::vector<std::uint8_t> bytes;
  // One row per distinct address, in ascending address order.
  std::vector<PlacedExchangeRow> exchange_rows;

  bool operator==(const GeneratedProgram&) const = default;
};
TAVIX_DESCRIBE(GeneratedProgram, bytes, exchange_rows)

// An instruction encoder rejected an operand.
struct ExchangeEncoderError {
  tavix_exchange::ExchangeError error;

  bool operator==(const ExchangeEncoderError&) const = default;
};
TAVIX_DESCRIBE_AS(ExchangeEncoderError, "Exchange", error)

// The program or the emitter's inputs break a rule; the text names it.
struct InvalidProgram {
  std::string message;

  bool operator==(const InvalidProgram&) const = default;
};
TAVIX_DESCRIBE_AS(InvalidProgram, "Invalid", message)

namespace codegen_error {
// The tile's code, loaded at `start`, would reach past `limit`: the end of its room, or the first
// exchange row it is loaded beside at or above `start` (`start` itself when a row below reaches
// into the code).
struct CodeMemory {
  std::uint16_t tile = 0;
  std::uint32_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t limit = 0;

  bool operator==(const CodeMemory&) const = default;
};
TAVIX_DESCRIBE(CodeMemory, tile, start, end, limit)
} // namespace codegen_error

using CodegenError = std::variant<ExchangeEncoderError, InvalidProgram, codegen_error::CodeMemory>;

[[nodiscard]] CodegenError invalid(std::string message);

[[nodiscard]] inline CodegenError from_exchange_error(tavix_exchange::ExchangeError error) {
  return ExchangeEncoderError{std::move(error)};
}

// Checks `program.steps` as a top-level step list; the first broken rule in step order
// (depth first into repeat bodies) is reported.
[[nodiscard]] std::expected<void, CodegenError> validate(const TileProgram& program);

// Both counts are absent at top level; inside a repeat body they are the repeat's number of
// iterated pointers and its iteration count.
[[nodiscard]] std::expected<void, CodegenError>
validate_steps(const std::vector<TileStep>& steps,
               std::optional<std::uint64_t> repeat_pointer_count,
               std::optional<std::uint32_t> repeat_count);

// The row-shape and participation checks of one exchange step.
[[nodiscard]] std::expected<void, CodegenError> validate_exchange_program(const ExchangeStep& step);

[[nodiscard]] std::expected<void, CodegenError>
validate_address(const TileAddress& address, std::optional<std::uint64_t> repeat_pointer_count);

// (source, destination) of a call that copies one halfword between absolute addresses: one
// absolute input, an absolute output and the single argument 1. The symbol is not looked at.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>>
absolute_u16_copy(const ComputeStep& step);

// The profile of a compute step; nothing for every other step.
[[nodiscard]] std::optional<StepProfile> step_compute_profile(const TileStep& step);

} // namespace tavix_codegen
