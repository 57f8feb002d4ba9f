// The emitter's building blocks, private to the root unit: step lists, counted loops,
// compute calls, addresses, exchange patches, host phases and cycle samples, and the
// runtime routines they call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "tavix_codegen/emit.hpp"
#include "tavix_codegen/tile_program.hpp"

namespace tavix_codegen {

struct TileCode;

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

inline constexpr std::string_view COMPLETE_SYMBOL = "tavix_stack_static_complete";
inline constexpr std::string_view WORKER_BARRIER_SYMBOL = "tavix_stack_static_worker_barrier";
inline constexpr std::string_view COPY_U16_SYMBOL = "tavix_stack_static_copy_u16";
inline constexpr std::string_view SAMPLE_CYCLE_SYMBOL = "tavix_stack_static_sample_cycle";
inline constexpr std::string_view PATCH_WORD_SYMBOL = "tavix_stack_static_patch_word";
inline constexpr std::string_view PATCH_ROW_SYMBOL = "tavix_stack_static_patch_row";
inline constexpr std::string_view HOST_RUN_SYMBOL = "tavix_stack_static_host_run";
inline constexpr std::string_view REPEAT_CALL_SYMBOL = "tavix_stack_static_repeat_call";

// Both counts are absent at top level; a repeat body gets its pointer count and its count.
// `worker_barrier` is present whenever the steps hold an active exchange.
[[nodiscard]] std::expected<void, CodegenError>
emit_steps(TileCode& code, std::uint16_t tile, const std::vector<TileStep>& steps,
           const SymbolTable& symbols, std::optional<std::uint32_t> worker_barrier,
           std::vector<PlacedExchangeRow>& exchange_rows,
           std::optional<std::uint64_t> repeat_pointer_count,
           std::optional<std::uint32_t> repeat_count, std::uint32_t code_address);

[[nodiscard]] std::expected<void, CodegenError>
emit_repeat(TileCode& code, std::uint16_t tile, const RepeatStep& repeat,
            const SymbolTable& symbols, std::optional<std::uint32_t> worker_barrier,
            std::vector<PlacedExchangeRow>& exchange_rows, std::uint32_t code_address);

[[nodiscard]] std::expected<void, CodegenError>
emit_compute(TileCode& code, std::uint16_t tile, const ComputeStep& step,
             const SymbolTable& symbols, std::optional<std::uint64_t> repeat_pointer_count);

[[nodiscard]] std::expected<void, CodegenError>
emit_address(TileCode& code, std::uint8_t target, const TileAddress& address,
             std::optional<std::uint64_t> repeat_pointer_count);

[[nodiscard]] std::expected<void, CodegenError> emit_exchange_patches(TileCode& code,
                                                                      const ExchangeStep& step,
                                                                      std::uint32_t repeat_count,
                                                                      const SymbolTable& symbols);

[[nodiscard]] std::expected<void, CodegenError>
emit_exchange_setup_patch(TileCode& code, const ExchangeStep& step, const ExchangeSetupPatch& patch,
                          const SymbolTable& symbols);

[[nodiscard]] std::expected<void, CodegenError>
emit_host_phases(TileCode& code, const SymbolTable& symbols, const std::vector<HostPhase>& phases);

[[nodiscard]] std::expected<void, CodegenError>
emit_cycle_sample(TileCode& code, const SymbolTable& symbols, std::uint32_t sample_address);

// Emits the tail of a counted loop whose counter sits in slot 0 of the frame on top of the
// stack: decrement it, leave the loop when it reaches zero, else jump back to `loop_start`.
[[nodiscard]] std::expected<void, CodegenError>
close_counted_loop(TileCode& code, std::uint32_t loop_start, std::uint32_t code_address);

// True for an active exchange step and for a repeat whose body holds one.
[[nodiscard]] bool active_exchange(const TileStep& step);

// The address of a runtime routine, or "missing runtime symbol {name}".
[[nodiscard]] std::expected<std::uint32_t, CodegenError> symbol(const SymbolTable& symbols,
                                                                std::string_view name);

} // namespace tavix_codegen
