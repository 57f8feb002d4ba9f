// Deferred materialization: a claimed head-split output, and a rearrangement that its next
// operation reads only as dispatched slices, are left unmaterialized for their one consumer,
// which later reads the staged source or the conversion's input instead. Any unmet condition is
// an answer, not an error: the operation is then lowered in full.
#include <algorithm>

#include "low/lowering/lowering_state.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::low {

namespace {

// The panel width of the head-split source's local columns that the staging kernel handles.
constexpr std::uint32_t FUSED_SOURCE_COLUMN_GRANULE = 16;
// The alignment that both operand requirements of every staging conversion below are created with.
constexpr std::uint32_t FUSED_STAGING_ALIGNMENT = 4;

// Occurrences among the inputs of the region's operations (twice for an operation taking it
// twice), plus one per appearance among the values kept after the region.
std::size_t use_count(mid::MidValueId value, std::span<const mid::MidOperation> operations,
                      std::span<const mid::MidValueId> retained_values) {
  std::size_t uses =
      static_cast<std::size_t>(std::count(retained_values.begin(), retained_values.end(), value));
  for (const mid::MidOperation& operation : operations)
    uses += static_cast<std::size_t>(
        std::count(operation.inputs.begin(), operation.inputs.end(), value));
  return uses;
}

// Whether any one of the consumer's deferred input slots names this exact producer, source and
// transform. A consumer without an operator plan claims nothing, and empty slots are skipped.
bool claims(const mid::MidOperation& consumer, mid::MidValueId producer, mid::MidValueId source,
            const mid::DeferredTransform& transform) {
  if (!consumer.operator_plan)
    return false;
  return std::any_of(consumer.operator_plan->deferred_inputs.begin(),
                     consumer.operator_plan->deferred_inputs.end(),
                     [&](const std::optional<mid::DeferredInputPlan>& input) {
                       return input && input->producer == producer && input->source == source &&
                              input->transform == transform;
                     });
}

// Every alternative of the transform carries a `parts` field, so the visit reads it whichever
// alternative is held.
std::uint32_t part_count(const mid::DeferredTransform& transform) {
  return std::visit([](const auto& variant) { return variant.parts; }, transform);
}

// What the row-major staging kernel can read: an F16 [batch, rows, columns] output panel whose
// columns split evenly into the parts and whose local columns are whole panel widths.
bool stageable(const LowShard& source, std::uint32_t parts) {
  const mid::TensorType& type = source.tensor_type;
  // Rejecting zero parts here keeps the divisibility test below from dividing by zero.
  if (type.shape.rank() != 3 || source.extents.size() != 3 || parts == 0)
    return false;
  if (!std::holds_alternative<mid::precision::F16>(type.format.precision) ||
      type.format.layout.order !=
          mid::ElementOrder(mid::element_order::Panel{mid::PanelOrder::Output}))
    return false;
  // Columns are the last axis. For example, 12 columns in 3 parts pass the first test. A local
  // span of 32 columns is two granules of 16 and passes, while a span of 40 fails.
  const ShardExtent& columns = source.extents[2];
  return type.shape.dimensions[2] % parts == 0 &&
         (columns.physical_end - columns.start) % FUSED_SOURCE_COLUMN_GRANULE == 0;
}

} // namespace

// Returns true once the result is left unmaterialized for its consumer. Every false return happens
// before any shard is pushed, so the state is then unchanged. Errors come only from the shard
// lookups and the pushes.
[[nodiscard]] std::expected<bool, LowLoweringError> LoweringState::defer_fused_output(
    const mid::MidOperation& operation, std::span<const mid::MidOperation> operations,
    std::span<const mid::MidValueId> retained_values, std::span<TileWorkList> tiles) {
  if (!operation.operator_plan || !operation.operator_plan->deferred_output)
    return false;
  const mid::DeferredOutputPlan& offered = *operation.operator_plan->deferred_output;
  // Only a single-result operation qualifies, and only when its offered index names a real input.
  if (operation.results.size() != 1 || offered.source_input >= operation.inputs.size())
    return false;
  const mid::MidValueId result = operation.results.front();
  const mid::MidValueId source = operation.inputs[offered.source_input];
  // The result must have exactly one use, and some operation in the region must claim it with the
  // same source and transform. A retained result counts as a use, so it can never be deferred:
  // with a consumer it has two uses, and without one there is no claim.
  if (use_count(result, operations, retained_values) != 1 ||
      std::none_of(operations.begin(), operations.end(), [&](const mid::MidOperation& consumer) {
        return claims(consumer, result, source, offered.transform);
      }))
    return false;

  const std::uint32_t parts = part_count(offered.transform);
  const std::span<const LowShardId> source_shards = TAVIX_TRY(value_shards(source));
  // A single source shard that the staging kernel cannot read keeps the whole operation on full
  // lowering.
  if (!std::all_of(source_shards.begin(), source_shards.end(),
                   [&](LowShardId piece) { return stageable(shard(piece), parts); }))
    return false;

  // Every staging shard gets this one row-major layout with replicated tiling.
  const mid::Layout staging_layout = mid::Layout::row_major(mid::TensorTiling::replicated(1));
  DeferredValue deferred{.shards = {}, .transform = offered.transform};
  deferred.shards.reserve(source_shards.size());
  // Each source shard gets a staging shard on its own tile, with the same extents and the
  // row-major layout. A Rearrange kernel on that tile fills it. `deferred.shards` lists these
  // staging shards in the source shards' order.
  for (const LowShardId piece : source_shards) {
    // Copied: pushing the staging shard may move the shard list.
    const LowShard original = shard(piece);
    mid::TensorType staging_type = original.tensor_type;
    staging_type.format.layout = staging_layout;
    const LowShardId staging =
        TAVIX_TRY(push_shard(LowShard{.id = {},
                                      .tile = original.tile,
                                      .tensor_type = staging_type,
                                      .extents = original.extents,
                                      .definition = shard_definition::Staging{}}));
    deferred.shards.push_back(staging);
    // The provenance names the deferred result, not the source it reads, so this work is counted
    // as the operation's own kernel.
    TAVIX_TRY(append_kernel(
        tiles, original.tile,
        KernelRun::create(WorkProvenance{.operation = operation.source,
                                         .value = result,
                                         .reason = work_reason::OperatorKernel{}},
                          tile_kernel::Planned{mid::tile_kernel_spec::Rearrange{
                              .from = original.tensor_type.format.layout, .to = staging_layout}},
                          {KernelOperand{.views = {full_view(piece)}}}, full_view(staging),
                          kernel_requirements::Conversion{
                              .input = mid::OperandRequirement::create(original.tensor_type.format,
                                                                       FUSED_STAGING_ALIGNMENT),
                              .output = mid::OperandRequirement::create(
                                  staging_type.format, FUSED_STAGING_ALIGNMENT)})));
  }

  const std::span<const LowShardId> result_shards = TAVIX_TRY(value_shards(result));
  // Any earlier deferral recorded for this result is replaced.
  deferred_values.insert_or_assign(result, std::move(deferred));
  // The result's own shards are marked unmaterialized, so nothing is expected to define them.
  for (const LowShardId piece : result_shards)
    shards[piece.index()].definition = shard_definition::Unmaterialized{};
  return true;
}

// Defers a single-input rearrangement whose only reader, `next`, takes it as dispatched slices;
// that reader then gathers its slices from the source. The missing conversion plan is the only
// error raised directly here.
[[nodiscard]] std::expected<bool, LowLoweringError>
LoweringState::defer_conversion(const mid::MidOperation& operation, const mid::MidOperation* next,
                                std::span<const mid::MidOperation> operations,
                                std::span<const mid::MidValueId> retained_values) {
  // Without a following operation, nothing could take over reading the slices.
  if (!std::holds_alternative<mid::mid_operation_kind::Rearrange>(operation.kind) ||
      next == nullptr)
    return false;
  if (!operation.conversion_plan)
    return std::unexpected(low_lowering_error::MissingConversionPlan{});
  const mid::ConversionPlan& plan = *operation.conversion_plan;
  // The plan must compute by intersections and produce dispatched slices. Any other strategy is
  // lowered in full.
  if (!mid::conversion_strategy::uses_intersections(plan.strategy) ||
      plan.output.materialization != mid::OperandMaterialization::DispatchSlices)
    return false;
  if (operation.inputs.size() != 1 || operation.results.size() != 1)
    return false;
  const mid::MidValueId source = operation.inputs.front();
  const mid::MidValueId result = operation.results.front();
  // With one use and that use found in `next` below, `next` is the only reader.
  if (use_count(result, operations, retained_values) != 1)
    return false;
  // `std::find` returns the first position. The single use makes it the only one.
  const auto consumed = std::find(next->inputs.begin(), next->inputs.end(), result);
  if (consumed == next->inputs.end() || !next->operator_plan)
    return false;
  // The position indexes the consumer's input requirements. For example, a result that is `next`'s
  // second input is checked against `requirements[1]`, and a shorter list rejects the deferral.
  const auto input = static_cast<std::size_t>(consumed - next->inputs.begin());
  const std::vector<mid::OperandRequirement>& requirements =
      next->operator_plan->requirements.inputs;
  if (input >= requirements.size() ||
      requirements[input].materialization != mid::OperandMaterialization::DispatchSlices)
    return false;

  const std::span<const LowShardId> result_shards = TAVIX_TRY(value_shards(result));
  // The source is recorded here, so the consumer's dispatch reads slices of the source instead of
  // this result.
  deferred_conversions.insert_or_assign(result, source);
  for (const LowShardId piece : result_shards)
    shards[piece.index()].definition = shard_definition::Unmaterialized{};
  return true;
}

} // namespace tavix_codegen::low
