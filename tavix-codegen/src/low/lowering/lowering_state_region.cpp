// The operation-by-operation lowering of a region (the program's top level or a repeat body):
// each operation is offered to the two deferral rules, then dispatched by kind, with optional
// diagnostic checkpoints and one structured event per operation.
#include <chrono>

#include "log_targets.hpp"
#include "low/lowering/lowering_state.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::low {

namespace {

using tavix_platform::log::field;

std::optional<std::uint32_t> source_number(const mid::MidOperation& operation) {
  if (!operation.source)
    return std::nullopt;
  return operation.source->index;
}

// Whole milliseconds; the figure is only logged.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Lowers the operation by its kind; true for the kinds that take a diagnostic checkpoint
// (operators and repeats, not conversions).
[[nodiscard]] std::expected<bool, LowLoweringError>
lower_by_kind(LoweringState& state, const mid::MidOperation& operation,
              std::span<TileWorkList> tiles) {
  return std::visit(
      [&](const auto& kind) -> std::expected<bool, LowLoweringError> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, mid::mid_operation_kind::Operator>) {
          TAVIX_TRY(state.lower_operator(operation, tiles));
          return true;
        } else if constexpr (std::is_same_v<Kind, mid::mid_operation_kind::Repeat>) {
          TAVIX_TRY(state.lower_repeat(operation, kind.repeat, tiles));
          return true;
        } else {
          TAVIX_TRY(state.lower_conversion(operation, operation.kind, tiles));
          return false;
        }
      },
      operation.kind);
}

// One operation of the region: the fused-output rule first, then the conversion rule, then the
// dispatch by kind, with the operation's checkpoint and event.
[[nodiscard]] std::expected<void, LowLoweringError>
lower_region_operation(LoweringState& state, std::span<const mid::MidOperation> operations,
                       std::size_t index, std::span<const mid::MidValueId> retained_values,
                       bool checkpoints, std::uint8_t& breakpoint, std::span<TileWorkList> tiles) {
  const mid::MidOperation& operation = operations[index];
  const auto started = std::chrono::steady_clock::now();

  if (TAVIX_TRY(state.defer_fused_output(operation, operations, retained_values, tiles))) {
    TAVIX_LOG(Info, LOG_TARGET, "deferred fused-operator materialization",
              field("operation", index), field("source", source_number(operation)),
              field("elapsed_ms", elapsed_ms(started)));
    return {};
  }
  const mid::MidOperation* next = index + 1 < operations.size() ? &operations[index + 1] : nullptr;
  if (TAVIX_TRY(state.defer_conversion(operation, next, operations, retained_values))) {
    TAVIX_LOG(Info, LOG_TARGET, "deferred low-level conversion", field("operation", index),
              field("source", source_number(operation)), field("elapsed_ms", elapsed_ms(started)));
    return {};
  }

  const bool takes_checkpoint = TAVIX_TRY(lower_by_kind(state, operation, tiles));
  if (checkpoints && takes_checkpoint && operation.source) {
    append_checkpoint(tiles, *operation.source, breakpoint);
    breakpoint = static_cast<std::uint8_t>(1 - breakpoint);
  }
  TAVIX_LOG(Info, LOG_TARGET, "lowered mid operation to tile work", field("operation", index),
            field("source", source_number(operation)), field("elapsed_ms", elapsed_ms(started)),
            field("shards", state.shards.size()), field("exchange_phases", state.phases.size()));
  return {};
}

// A refusal of the operation's plan names the operation, so that a user can find it; one from a
// repeat body already names the body's operation and keeps it.
LowLoweringError naming_operation(LowLoweringError error, const mid::MidOperation& operation) {
  std::visit(
      [&](auto& variant) {
        if constexpr (requires { variant.operation; }) {
          if (!variant.operation)
            variant.operation = operation.source;
        }
      },
      error);
  return error;
}

} // namespace

[[nodiscard]] std::expected<std::vector<TileWorkList>, LowLoweringError>
LoweringState::lower_region(std::span<const mid::MidOperation> operations,
                            std::span<const mid::MidValueId> retained_values, bool checkpoints) {
  std::vector<TileWorkList> tiles(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile)
    tiles[tile].tile = tile;
  std::uint8_t breakpoint = 0;

  for (std::size_t index = 0; index < operations.size(); ++index) {
    const std::expected<void, LowLoweringError> lowered = lower_region_operation(
        *this, operations, index, retained_values, checkpoints, breakpoint, tiles);
    if (!lowered)
      return std::unexpected(naming_operation(lowered.error(), operations[index]));
  }
  return tiles;
}

} // namespace tavix_codegen::low
