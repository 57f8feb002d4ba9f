// Work assembly: every exchange phase, kernel run, local copy and repeat run of the lowering
// enters the program here, and the operator lowerings address shards through the two view
// constructors. The appenders only grow the state; work entries only go to the end of a list.
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "log_targets.hpp"
#include "low/lowering/errors.hpp"
#include "low/lowering/lowering_state.hpp"
#include "tavix_codegen/low/exchange_payload.hpp"
#include "tavix_codegen/low/lowering/span_copies.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/parallel_map.hpp"

namespace tavix_codegen::low {

namespace {

using tavix_platform::log::field;

// The id a record pushed now receives.
[[nodiscard]] std::expected<std::uint32_t, LowLoweringError> next_id(std::size_t length) {
  const auto id = checked_cast<std::uint32_t>(length);
  if (!id)
    return id_overflow();
  return *id;
}

TileWorkList& list_of(std::span<TileWorkList> tiles, std::uint16_t tile) {
  TAVIX_INVARIANT(tile < tiles.size(), "tile {} has no work list ({} lists)", tile, tiles.size());
  return tiles[tile];
}

std::optional<std::uint32_t> operation_number(const WorkProvenance& provenance) {
  if (!provenance.operation)
    return std::nullopt;
  return provenance.operation->index;
}

std::optional<std::uint32_t> value_number(const WorkProvenance& provenance) {
  if (!provenance.value)
    return std::nullopt;
  return provenance.value->position;
}

// Whether the tile's work since the last entry of `phase` is only local copies that touch none
// of `roots`; false when the list holds no entry of the phase.
bool only_independent_copies_since(const LoweringState& state, const TileWorkList& list,
                                   ExchangePhaseId phase, const std::set<LowShardId>& roots) {
  for (auto step = list.work.rbegin(); step != list.work.rend(); ++step) {
    if (const auto exchange = step->get_if<tile_work::Exchange>())
      return exchange->phase == phase;
    const auto copy_step = step->get_if<tile_work::LocalCopy>();
    if (!copy_step)
      return false;
    TAVIX_INVARIANT(copy_step->copy.index() < state.local_copies.size(),
                    "local copy {} does not exist", copy_step->copy.index());
    const LocalCopy& copy = state.local_copies[copy_step->copy.index()];
    if (roots.contains(state.storage_root(copy.source)) ||
        roots.contains(state.storage_root(copy.destination)))
      return false;
  }
  return false;
}

void insert_roots(const LoweringState& state, const LogicalExchange& transfer,
                  std::set<LowShardId>& roots) {
  roots.insert(state.storage_root(transfer.source.shard));
  for (const ShardView& destination : transfer.destinations)
    roots.insert(state.storage_root(destination.shard));
}

bool whole_words(std::span<const storage::ByteSpan> spans) {
  return std::ranges::all_of(spans, [](const storage::ByteSpan& span) {
    return span.bytes != 0 && span.offset % EXCHANGE_WORD_BYTES == 0 &&
           span.bytes % EXCHANGE_WORD_BYTES == 0;
  });
}

std::uint32_t total_bytes(std::span<const storage::ByteSpan> spans) {
  std::uint32_t total = 0;
  // The spans of one view, inside a shard whose size fits u32.
  for (const storage::ByteSpan& span : spans)
    total += span.bytes;
  return total;
}

} // namespace

[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::append_phase(TransferMap transfers, WorkProvenance provenance,
                            std::span<TileWorkList> tiles) {
  TileLocalCopies copies_before;
  TileLocalCopies copies_after;
  transfers =
      TAVIX_TRY(stage_uncarried_transfers(std::move(transfers), copies_before, copies_after));
  for (auto& [tile, copy] : copies_before)
    TAVIX_TRY(append_local_copy(tiles, tile, std::move(copy)));
  TAVIX_TRY(append_ordered_phase(std::move(transfers), std::move(provenance),
                                 ExchangeOrder::Semantic, tiles));
  for (auto& [tile, copy] : copies_after)
    TAVIX_TRY(append_local_copy(tiles, tile, std::move(copy)));
  return {};
}

[[nodiscard]] std::expected<TransferMap, LowLoweringError>
LoweringState::stage_uncarried_transfers(TransferMap transfers, TileLocalCopies& copies_before,
                                         TileLocalCopies& copies_after) {
  // The staged transfers take the place of their originals once every transfer is judged; the
  // rest stay where they are.
  std::vector<ShardView> staged_sources;
  std::vector<std::pair<ShardView, std::vector<ShardView>>> staged;
  // Judging a transfer walks the spans of all its views, so the transfers are judged on the pool.
  std::vector<const TransferMap::value_type*> entries;
  entries.reserve(transfers.size());
  for (const auto& entry : transfers)
    entries.push_back(&entry);
  const std::vector<char> needs_staging =
      tavix_platform::parallel_map_range(entries.size(), [&](std::size_t index) -> char {
        const auto& [source, destinations] = *entries[index];
        // Views whose bytes cannot be told, or that differ in size, are left to the exchange
        // stage to refuse.
        const auto payload =
            exchange_payload(shards, source, destinations, ExchangeOrder::Semantic);
        return !payload && std::holds_alternative<payload_fault::PartWords>(payload.error());
      });
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if (!needs_staging[index])
      continue;
    const auto& [source, destinations] = *entries[index];
    // The source goes row-major, so every view is walked in logical order (row-major views are
    // walked alike either way); each side whose spans still hold part words goes through a
    // compact row-major buffer of the payload, one run of whole words. A payload that ends
    // inside a word is padded to the word on every side, so no side is sent or received as it
    // lies; the padding is sent but never copied out.
    const LowShard& held = shard(source.shard);
    const std::uint16_t source_tile = held.tile;
    const mid::Precision precision = held.tensor_type.format.precision;
    const std::vector<storage::ByteSpan> source_spans =
        TAVIX_TRY(storage::logical_view_byte_spans(held, source));
    const std::uint32_t payload_bytes = total_bytes(source_spans);
    const auto element_bytes = static_cast<std::uint32_t>(mid::precision::bytes(precision));
    const auto padded_bytes =
        checked_add(payload_bytes, (EXCHANGE_WORD_BYTES - payload_bytes % EXCHANGE_WORD_BYTES) %
                                       EXCHANGE_WORD_BYTES);
    if (!padded_bytes)
      return id_overflow();
    const std::uint32_t compact_elements = (*padded_bytes + element_bytes - 1) / element_bytes;
    const bool padded = *padded_bytes != payload_bytes;
    ShardView sent = source;
    if (padded ||
        !std::holds_alternative<mid::element_order::RowMajor>(
            held.tensor_type.format.layout.order) ||
        !whole_words(source_spans)) {
      const LowShardId compact = TAVIX_TRY(push_packed_buffer(
          source_tile, compact_elements, precision, shard_definition::Staging{}));
      TAVIX_TRY(append_compact_copies(shards, source, compact, CompactCopy::IntoCompact,
                                      source_tile, copies_before));
      sent = full_view(compact);
    }
    std::vector<ShardView> receivers;
    for (const ShardView& destination : destinations) {
      if (!padded && whole_words(TAVIX_TRY(storage::logical_view_byte_spans(
                         shard(destination.shard), destination)))) {
        receivers.push_back(destination);
        continue;
      }
      const std::uint16_t tile = shard(destination.shard).tile;
      const LowShardId compact = TAVIX_TRY(push_packed_buffer(tile, compact_elements, precision,
                                                              shard_definition::ExchangeStaging{}));
      TAVIX_TRY(append_compact_copies(shards, destination, compact, CompactCopy::OutOfCompact, tile,
                                      copies_after));
      receivers.push_back(full_view(compact));
    }
    const bool carried =
        exchange_payload(shards, sent, receivers, ExchangeOrder::Semantic).has_value();
    // An empty view has no logical spans but may still lie in storage as a span of no bytes,
    // which no exchange carries; with nothing to move and nothing staged, the transfer goes.
    if (!carried && payload_bytes == 0 && sent == source && receivers == destinations) {
      staged_sources.push_back(source);
      continue;
    }
    TAVIX_INVARIANT(carried, "the staged transfer from shard {} is not carried",
                    source.shard.index());
    staged_sources.push_back(source);
    staged.emplace_back(std::move(sent), std::move(receivers));
  }
  for (const ShardView& source : staged_sources)
    transfers.erase(source);
  for (auto& [sent, receivers] : staged)
    transfers.emplace(std::move(sent), std::move(receivers));
  return transfers;
}

[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::append_physical_phase(TransferMap transfers, WorkProvenance provenance,
                                     std::span<TileWorkList> tiles) {
  return append_ordered_phase(std::move(transfers), std::move(provenance), ExchangeOrder::Physical,
                              tiles);
}

[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::append_ordered_phase(TransferMap transfers, WorkProvenance provenance,
                                    ExchangeOrder order, std::span<TileWorkList> tiles) {
  if (transfers.empty())
    return {};
  std::vector<LogicalExchange> batch;
  batch.reserve(transfers.size());
  for (auto& [source, destinations] : transfers) {
    std::sort(destinations.begin(), destinations.end());
    destinations.erase(std::unique(destinations.begin(), destinations.end()), destinations.end());
    batch.push_back(
        LogicalExchange{.source = source, .destinations = std::move(destinations), .order = order});
  }

  // The batch joins the previous phase when no tile could tell the difference: same operation,
  // disjoint storage, and nothing in between on any tile but copies of other storage. Two reads
  // of one root also block, so a phase never names a shard in two batches.
  if (!phases.empty() && provenance.operation &&
      phases.back().provenance.operation == provenance.operation) {
    ExchangePhase& previous = phases.back();
    std::set<LowShardId> batch_roots;
    for (const LogicalExchange& transfer : batch)
      insert_roots(*this, transfer, batch_roots);
    std::set<LowShardId> previous_roots;
    for (const LogicalExchange& transfer : previous.transfers)
      insert_roots(*this, transfer, previous_roots);
    const bool disjoint =
        std::none_of(batch_roots.begin(), batch_roots.end(),
                     [&](LowShardId root) { return previous_roots.contains(root); });
    const bool independent =
        disjoint && std::all_of(tiles.begin(), tiles.end(), [&](const TileWorkList& list) {
          return only_independent_copies_since(*this, list, previous.id, batch_roots);
        });
    if (independent) {
      for (LogicalExchange& transfer : batch)
        previous.transfers.push_back(std::move(transfer));
      if (previous.provenance != provenance)
        previous.provenance = WorkProvenance{.operation = provenance.operation,
                                             .value = std::nullopt,
                                             .reason = work_reason::OperatorInputs{}};
      TAVIX_LOG(Debug, LOG_TARGET, "consolidated independent exchange transfers",
                field("phase", previous.id.index()),
                field("operation", operation_number(provenance)));
      return {};
    }
  }

  const std::uint32_t id = TAVIX_TRY(next_id(phases.size()));
  TAVIX_LOG(Debug, LOG_TARGET, "scheduled exchange phase", field("phase", id),
            field("operation", operation_number(provenance)),
            field("value", value_number(provenance)), field("reason", provenance.reason));
  phases.push_back(ExchangePhase{.id = ExchangePhaseId::from_index(id),
                                 .provenance = std::move(provenance),
                                 .transfers = std::move(batch)});
  for (TileWorkList& list : tiles)
    list.work.push_back(tile_work::Exchange{ExchangePhaseId::from_index(id)});
  return {};
}

[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::append_kernel(std::span<TileWorkList> tiles, std::uint16_t tile, KernelRun run) {
  TileWorkList& list = list_of(tiles, tile);
  TAVIX_INVARIANT(run.metadata != nullptr, "a kernel run without metadata");
  // The interned records are pairwise distinct, so the scan may start at the back, where the
  // records of the operation being lowered are.
  const auto interned = std::find_if(kernel_metadata.rbegin(), kernel_metadata.rend(),
                                     [&](const std::shared_ptr<const KernelRunMetadata>& record) {
                                       return *record == *run.metadata;
                                     });
  if (interned != kernel_metadata.rend())
    run.metadata = *interned;
  else
    kernel_metadata.push_back(run.metadata);

  const std::uint32_t id = TAVIX_TRY(next_id(kernel_runs.size()));
  kernel_runs.push_back(std::move(run));
  list.work.push_back(tile_work::Kernel{KernelRunId::from_index(id)});
  return {};
}

[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::append_local_copy(std::span<TileWorkList> tiles, std::uint16_t tile,
                                 LocalCopy copy) {
  TileWorkList& list = list_of(tiles, tile);
  const std::uint32_t id = TAVIX_TRY(next_id(local_copies.size()));
  local_copies.push_back(std::move(copy));
  list.work.push_back(tile_work::LocalCopy{LocalCopyId::from_index(id)});
  return {};
}

[[nodiscard]] std::expected<void, LowLoweringError>
LoweringState::append_repeat(std::span<TileWorkList> tiles, std::uint16_t tile, RepeatRun repeat) {
  TileWorkList& list = list_of(tiles, tile);
  const std::uint32_t id = TAVIX_TRY(next_id(repeat_runs.size()));
  repeat_runs.push_back(std::move(repeat));
  list.work.push_back(tile_work::Repeat{RepeatRunId::from_index(id)});
  return {};
}

ShardView LoweringState::full_view(LowShardId shard_id) const {
  return ShardView{.shard = shard_id, .extents = shard(shard_id).extents};
}

[[nodiscard]] std::expected<ShardView, LowLoweringError>
LoweringState::narrow_view(LowShardId shard_id, std::span<const ViewRange> ranges) const {
  ShardView view = full_view(shard_id);
  for (const ViewRange& range : ranges) {
    if (range.position >= view.extents.size())
      return std::unexpected(low_lowering_error::InvalidOperatorPlan{});
    ShardExtent& extent = view.extents[range.position];
    if (range.start < extent.start || range.end > extent.physical_end || range.start >= range.end)
      return std::unexpected(low_lowering_error::InvalidOperatorPlan{});
    // A range wholly in the padding keeps no logical part; one reaching into it keeps the
    // padding as padding.
    extent.logical_end = std::max(range.start, std::min(range.end, extent.logical_end));
    extent.start = range.start;
    extent.physical_end = range.end;
  }
  return view;
}

WorkProvenance operation_provenance(const mid::MidOperation& operation,
                                    const mid::MidOperationKind& kind) {
  WorkReason reason = std::visit(
      [](const auto& variant) -> WorkReason {
        using Kind = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Kind, mid::mid_operation_kind::Operator>)
          return work_reason::OperatorKernel{};
        else if constexpr (std::is_same_v<Kind, mid::mid_operation_kind::CastPrecision>)
          return work_reason::PrecisionCast{};
        else if constexpr (std::is_same_v<Kind, mid::mid_operation_kind::Rearrange>)
          return work_reason::LayoutRearrangement{};
        else
          return work_reason::Repeat{};
      },
      kind);
  return WorkProvenance{.operation = operation.source,
                        .value = operation.results.empty()
                                     ? std::nullopt
                                     : std::optional<mid::MidValueId>(operation.results.front()),
                        .reason = std::move(reason)};
}

} // namespace tavix_codegen::low
