// Lowering a tile's work list into steps. Kernel runs are materialized from the kernel plan;
// inside a repeat body, the shards an iterated binding reads are addressed through the repeat's
// pointers, for kernel runs and local copies alike, so every iteration sees its own block.
#include "tile/work_lowering.hpp"

#include <utility>

#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/kernel/materialization.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tile/local_copy.hpp"

namespace tavix_codegen::tile {

namespace {

using tavix_platform::checked_add;
using tavix_platform::checked_cast;
using tavix_platform::checked_mul;

// A phase needs both an entry in the phase map and a placed row; if either is missing the result
// is UnknownExchange. The row's address, words and setup patch are copied into the step as they
// are.
[[nodiscard]] std::expected<TileStep, TileLoweringError>
exchange_step(const WorkLowering& lowering, low::ExchangePhaseId phase, bool inside_repeat) {
  const auto placed = lowering.rows.find(phase);
  if (!lowering.phases.contains(phase) || placed == lowering.rows.end())
    return std::unexpected(tile_lowering_error::UnknownExchange{});
  const PlacedExchange& row = placed->second;
  // Only a repeat walks a row's per-iteration values.
  return ExchangeStep{.active = row.active,
                      .incoming_base = row.incoming_base,
                      .program = row.program,
                      .setup_patch = row.setup_patch,
                      .repeat_patches =
                          inside_repeat ? row.repeat_patches : std::vector<ExchangePatch>{},
                      .profile = {}};
}

// Addresses are resolved before the routine is chosen, so an unplaced endpoint is reported even
// when the size also fits no routine. The destination becomes the output address and the source
// becomes the single input, followed by the routine's arguments.
[[nodiscard]] std::expected<TileStep, TileLoweringError>
local_copy_step(const WorkLowering& lowering, std::uint16_t tile, const low::LocalCopy& copy,
                const AddressOverrides& overrides) {
  LocalCopyAddresses addresses =
      TAVIX_TRY(placed_local_copy(lowering.program, lowering.placement, copy, overrides));
  std::optional<LocalCopyCall> call = local_copy_call(copy);
  if (!call)
    return std::unexpected(invalid_local_copy(tile, copy));
  return ComputeStep{.symbol = std::move(call->symbol),
                     .output_address = std::move(addresses.destination),
                     .input_addresses = {std::move(addresses.source)},
                     .arguments = std::move(call->arguments),
                     .profile = {}};
}

// The breakpoint is passed through unchecked here; validation later accepts only 0 or 1.
[[nodiscard]] TileStep checkpoint_step(const low::tile_work_ref::Checkpoint& checkpoint) {
  return CheckpointStep{
      .operation = checkpoint.operation.index, .breakpoint = checkpoint.breakpoint, .profile = {}};
}

// The placement address of `shard`, when it has one.
[[nodiscard]] std::optional<std::uint32_t> placed_address(const place::Placement& placement,
                                                          low::LowShardId shard) {
  const auto found = placement.shard_addresses.find(shard);
  if (found == placement.shard_addresses.end())
    return std::nullopt;
  return found->second;
}

// The first input's address, after checking that input j lies j strides past it.
[[nodiscard]] std::expected<std::uint32_t, TileLoweringError>
iterated_initial_address(const place::Placement& placement, const low::RepeatIterated& binding) {
  if (binding.inputs.empty())
    return std::unexpected(tile_lowering_error::InvalidRepeat{});
  const std::optional<std::uint32_t> initial = placed_address(placement, binding.inputs.front());
  if (!initial)
    return std::unexpected(tile_lowering_error::InvalidRepeat{});
  // Example: with the first input at 0x1000 and a stride of 64, inputs 1 and 2 must sit at 0x1040
  // and 0x1080. An unplaced input compares unequal and gives InvalidRepeat, while an overflowing
  // product or sum gives Overflow instead. Position 0 always matches.
  for (std::size_t position = 0; position < binding.inputs.size(); ++position) {
    const auto index = checked_cast<std::uint32_t>(position);
    const auto distance = index ? checked_mul(*index, binding.stride_bytes) : std::nullopt;
    const auto expected = distance ? checked_add(*initial, *distance) : std::nullopt;
    if (!expected)
      return std::unexpected(tile_lowering_error::Overflow{});
    if (placed_address(placement, binding.inputs[position]) != *expected)
      return std::unexpected(tile_lowering_error::InvalidRepeat{});
  }
  return *initial;
}

// Each repeat patch of each exchange step directly in the body must hold one value word per
// iteration; with a count of 4, each patch needs 4 words. Steps inside nested repeats are not
// looked at.
[[nodiscard]] std::expected<void, TileLoweringError>
check_body_patches(const std::vector<TileStep>& body, std::uint32_t count) {
  for (const TileStep& step : body) {
    const auto* exchange = std::get_if<ExchangeStep>(&step);
    if (exchange == nullptr)
      continue;
    for (const ExchangePatch& patch : exchange->repeat_patches) {
      if (patch.values.words.size() != count)
        return std::unexpected(tile_lowering_error::InvalidRepeat{});
    }
  }
  return {};
}

[[nodiscard]] std::expected<TileStep, TileLoweringError>
lower_entry(const WorkLowering& lowering, std::uint16_t tile, const low::TileWorkRef& entry,
            const AddressOverrides& overrides, bool inside_repeat) {
  // Exchange steps receive inside_repeat so their per-iteration patches are kept only within a
  // body; local copies and kernel runs receive the overrides instead.
  if (const auto* exchange = std::get_if<low::tile_work_ref::Exchange>(&entry))
    return exchange_step(lowering, exchange->phase, inside_repeat);
  if (const auto* copy = std::get_if<low::tile_work_ref::LocalCopy>(&entry))
    return local_copy_step(lowering, tile, copy->copy, overrides);
  if (const auto* kernel_run = std::get_if<low::tile_work_ref::Kernel>(&entry)) {
    // The overrides make a kernel run read an iterated binding's shard through its repeat pointer
    // rather than through the placement.
    ComputeStep compute = TAVIX_TRY(kernel::materialize_kernel_run(
        kernel_run->run, lowering.program.shards, lowering.placement.shard_addresses,
        lowering.kernels, overrides));
    return compute;
  }
  // A repeat inside a repeat body is NestedRepeat, so lower_repeat recurses at most one level.
  if (const auto* repeat = std::get_if<low::tile_work_ref::Repeat>(&entry)) {
    if (inside_repeat)
      return std::unexpected(tile_lowering_error::NestedRepeat{});
    RepeatStep lowered = TAVIX_TRY(lower_repeat(lowering, repeat->run));
    return lowered;
  }
  // Any entry that is not an exchange, copy, kernel run or repeat is read as a checkpoint.
  return checkpoint_step(std::get<low::tile_work_ref::Checkpoint>(entry));
}

} // namespace

// The entries come from program.work(work), and every entry is lowered for the list's own tile;
// TAVIX_TRY stops at the first failing entry.
[[nodiscard]] std::expected<std::vector<TileStep>, TileLoweringError>
lower_work(const WorkLowering& lowering, const low::TileWorkList& work,
           const AddressOverrides& overrides, bool inside_repeat) {
  std::vector<TileStep> steps;
  steps.reserve(work.work.size());
  for (const low::TileWorkRef entry : lowering.program.work(work))
    steps.push_back(TAVIX_TRY(lower_entry(lowering, work.tile, entry, overrides, inside_repeat)));
  return steps;
}

// Binding j becomes repeat pointer j. Its argument shard is overridden to that pointer at offset
// 0, and the pointer starts at the first input's address and advances by the binding's stride. The
// placement check runs first, then the index check (more than u16 bindings is Overflow), then the
// stride check, which rejects strides not divisible by 4. If two bindings name the same argument,
// the later one wins in the overrides, while both pointers stay in the list.
[[nodiscard]] std::expected<RepeatStep, TileLoweringError>
lower_repeat(const WorkLowering& lowering, const low::RepeatRun& run) {
  AddressOverrides overrides;
  std::vector<RepeatPointer> pointers;
  pointers.reserve(run.iterated.size());
  for (std::size_t position = 0; position < run.iterated.size(); ++position) {
    const low::RepeatIterated& binding = run.iterated[position];
    const std::uint32_t initial = TAVIX_TRY(iterated_initial_address(lowering.placement, binding));
    const auto index = checked_cast<std::uint16_t>(position);
    if (!index)
      return std::unexpected(tile_lowering_error::Overflow{});
    if (binding.stride_bytes % 4 != 0)
      return std::unexpected(tile_lowering_error::InvalidRepeat{});
    overrides.insert_or_assign(binding.argument,
                               RepeatPointerAddress{.index = *index, .offset = 0});
    pointers.push_back(
        RepeatPointer{.initial_address = initial, .stride_bytes = binding.stride_bytes});
  }
  // The body is lowered with the overrides and inside_repeat set; its patches are then checked
  // against the repeat count.
  std::vector<TileStep> body = TAVIX_TRY(lower_work(lowering, run.body, overrides, true));
  TAVIX_TRY(check_body_patches(body, run.count));
  return RepeatStep{.count = run.count,
                    .iterated_pointers = std::move(pointers),
                    .body = std::move(body),
                    .profile = {}};
}

// Each exchange becomes an inactive step that uses its phase's placed row words. Each repeat keeps
// its count but has no pointers, and its body is mirrored recursively without a nesting check.
// Checkpoints are kept as they are, and local copies and kernel runs produce no step.
[[nodiscard]] std::expected<std::vector<TileStep>, TileLoweringError>
lower_inactive_work(const low::LowProgram& program, const low::TileWorkList& work,
                    const RowMap& rows) {
  std::vector<TileStep> steps;
  for (const low::TileWorkRef entry : program.work(work)) {
    if (const auto* exchange = std::get_if<low::tile_work_ref::Exchange>(&entry)) {
      // The same error a scheduled tile gives for the phase.
      const auto placed = rows.find(exchange->phase);
      if (placed == rows.end())
        return std::unexpected(tile_lowering_error::UnknownExchange{});
      steps.push_back(ExchangeStep{.active = false,
                                   .incoming_base = 0,
                                   .program = placed->second.program,
                                   .setup_patch = std::nullopt,
                                   .repeat_patches = {},
                                   .profile = {}});
    } else if (const auto* repeat = std::get_if<low::tile_work_ref::Repeat>(&entry)) {
      std::vector<TileStep> body = TAVIX_TRY(lower_inactive_work(program, repeat->run.body, rows));
      steps.push_back(RepeatStep{.count = repeat->run.count,
                                 .iterated_pointers = {},
                                 .body = std::move(body),
                                 .profile = {}});
    } else if (const auto* checkpoint = std::get_if<low::tile_work_ref::Checkpoint>(&entry)) {
      steps.push_back(checkpoint_step(*checkpoint));
    }
  }
  return steps;
}

} // namespace tavix_codegen::tile
