// The emitter's building blocks, private to the root unit: the per-call emission record, step
// lists, counted loops, compute calls, addresses, exchange patches, host phases and cycle
// samples, and the runtime routines they call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "tavix_codegen/emit.hpp"
#include "tavix_codegen/tile_code.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"

namespace tavix_codegen {

// Registers of the generated code that the runtime and the kernels rely on.
inline constexpr std::uint8_t COUNTER_REGISTER = 0;
inline constexpr std::uint8_t OUTPUT_REGISTER = 2;
inline constexpr std::uint8_t FIRST_INPUT_REGISTER = 3;
inline constexpr std::uint8_t COPY_COUNT_REGISTER = 4;
inline constexpr std::uint8_t BARRIER_RETURN_REGISTER = 7;
inline constexpr std::uint8_t SPECIAL_SCRATCH_REGISTER = 8;
inline constexpr std::uint8_t ROUTINE_RETURN_REGISTER = 9;
inline constexpr std::uint8_t CALL_RETURN_REGISTER = 10;
inline constexpr std::uint8_t STACK_POINTER = 11;
// Always zero: the delta register of every frame access.
inline constexpr std::uint8_t ZERO_REGISTER = 15;

// One call of `emit`: the code and the exchange rows it collects, with what every step reads.
struct Emission {
  std::uint16_t tile = 0;
  const SymbolTable& symbols;
  // The tile address of the code's first word.
  std::uint32_t code_address = 0;
  // Looked up before the steps, and only when they hold an active exchange.
  std::optional<std::uint32_t> worker_barrier;
  TileCode code;
  // The rows the emitted exchange steps call, merged once the code is complete.
  std::vector<PlacedExchangeRow> exchange_rows;
  // The first loop exit whose branch could not be encoded. Code that grows past the branch range
  // has mostly outgrown its room too, which only the complete code shows: the emission goes on,
  // and `emit` reports this unless it refuses the code for its room.
  std::optional<CodegenError> unencodable_exit;
};

// The repeat whose body is being emitted: its iterated pointers live in its frame, and its
// count lets a patch routine pick the iteration's value. Absent at top level.
struct EnclosingRepeat {
  std::uint64_t pointer_count = 0;
  std::uint32_t count = 0;
};

[[nodiscard]] std::expected<void, CodegenError>
emit_steps(Emission& emission, const std::vector<TileStep>& steps,
           const std::optional<EnclosingRepeat>& repeat);

[[nodiscard]] std::expected<void, CodegenError> emit_repeat(Emission& emission,
                                                            const RepeatStep& repeat);

[[nodiscard]] std::expected<void, CodegenError>
emit_compute(Emission& emission, const ComputeStep& step,
             const std::optional<EnclosingRepeat>& repeat);

[[nodiscard]] std::expected<void, CodegenError>
emit_address(Emission& emission, std::uint8_t target, const TileAddress& address,
             const std::optional<EnclosingRepeat>& repeat);

[[nodiscard]] std::expected<void, CodegenError>
emit_exchange_patches(Emission& emission, const ExchangeStep& step, std::uint32_t repeat_count);

[[nodiscard]] std::expected<void, CodegenError>
emit_exchange_setup_patch(Emission& emission, const ExchangeStep& step,
                          const ExchangeSetupPatch& patch);

[[nodiscard]] std::expected<void, CodegenError>
emit_host_phases(Emission& emission, const std::vector<HostPhase>& phases);

[[nodiscard]] std::expected<void, CodegenError> emit_cycle_sample(Emission& emission,
                                                                  std::uint32_t sample_address);

// Emits the tail of a counted loop whose counter sits in slot 0 of the frame on top of the
// stack: decrement it, leave the loop when it reaches zero, else jump back to `loop_start`. An
// exit branch that cannot be encoded is kept as a placeholder and recorded in `emission`.
[[nodiscard]] std::expected<void, CodegenError> close_counted_loop(Emission& emission,
                                                                   std::uint32_t loop_start);

// True for an active exchange step and for a repeat whose body holds one.
[[nodiscard]] bool active_exchange(const TileStep& step);

// The address of a runtime routine, or "missing runtime symbol {name}".
[[nodiscard]] std::expected<std::uint32_t, CodegenError> symbol(const SymbolTable& symbols,
                                                                std::string_view name);

} // namespace tavix_codegen
